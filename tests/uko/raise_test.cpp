// Raising, rendering, try frames and environments.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

namespace {

// Follows exception records from vaThrow and eh_throw to where they end up: a C++ handler, the out
// pointer of uko_try, or an Environment that holds one until it is raised or cleared. catch_raise
// moves the exception out of its handler so that a test can inspect the record afterwards; if
// nothing was raised, it reports a failure and returns an exception without a record. Frame tests
// cover the releases that run as scopes end, and they share a global pointer that must be set to a
// live vector before any release runs. The closing tests cover a derived record type and running
// out of memory.
uko::Exception catch_raise(void (*raise)()) {
    try {
        raise();
    } catch (uko::Exception& e) {
        return std::move(e);
    }
    ADD_FAILURE() << "nothing was raised";
    return uko::Exception(nullptr);
}

// The loop is bounded by arg_count because arg() returns null out of range, and a std::string must
// not be built from null. The strings are copies, so they don't depend on the record.
std::vector<std::string> args_of(const uko::Exception& e) {
    std::vector<std::string> out;
    for (int i = 0; i < e.arg_count(); ++i) out.emplace_back(e.arg(i));
    return out;
}

TEST(VaThrow, RecordCarriesCatalogKeyTextAndArguments) {
    auto e =
        catch_raise([] { vaThrow("Cat", 12, "Cannot create the file %1$s. The error code is %2$d.\n", "/x", 13); });
    // The record still belongs to e, so it is valid only while e lives and must not be freed here.
    const ExException* r = e.record();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->type_name, "SysAdminException::ExErrorMsg");
    EXPECT_STREQ(r->catalog, "Cat");
    EXPECT_EQ(r->key, 12);
    EXPECT_STREQ(r->default_msg, "Cannot create the file %1$s. The error code is %2$d.\n");
    EXPECT_GT(r->time_stamp, 0);
    EXPECT_EQ(r->msg_context._length, 0u);
    ASSERT_EQ(r->emsg._length, 1u);
    const QRV_Types_MessageEntry& m = r->emsg._buffer[0];
    EXPECT_STREQ(m.catalog, "Cat");
    EXPECT_STREQ(m.text, r->default_msg);
    EXPECT_EQ(m.key, 12);
    // The arguments sit in an any, and its type pointer is what justifies the cast of the value on
    // the next line.
    EXPECT_EQ(m.args._type, &TC_QRV_Types_StringList);
    auto* list = static_cast<const QRV_Types_StringList*>(m.args._value);
    EXPECT_EQ(list->_maximum, list->_length);
    EXPECT_EQ(e.key(), 12);
    EXPECT_STREQ(e.catalog(), "Cat");
    EXPECT_EQ(args_of(e), (std::vector<std::string>{"/x", "13"}));
    EXPECT_STREQ(e.what(), "Cannot create the file /x. The error code is 13.\n");
    // Two arguments make 0 and 1 the valid indexes; either side of that range gives null.
    EXPECT_EQ(e.arg(2), nullptr);
    EXPECT_EQ(e.arg(-1), nullptr);
}

// Stored arguments and rendered text are listed separately because they can differ: -1 is stored
// as "4294967295" yet rendered as "-1".
struct Conversion {
    const char* name;
    void (*raise)();
    std::vector<std::string> args;
    const char* rendered;
};

TEST(VaThrow, ArgumentConversions) {
    // Arguments are stored by position, not by appearance. In "[%2$d] %3$s %1$s" the type of the
    // first argument is only known from the last conversion, so the whole format must be scanned
    // before any argument is read. A position used several times is stored once: 255 is kept as
    // "255" and then rendered as ff, FF, 377 and 255.
    const Conversion cases[] = {
        {"negative integer as unsigned text", [] { vaThrow("C", 1, "%1$d", -1); }, {"4294967295"}, "-1"},
        {"hex letter stores decimal", [] { vaThrow("C", 1, "%1$x/%1$X/%1$o/%1$u", 255); }, {"255"}, "ff/FF/377/255"},
        {"order of appearance", [] { vaThrow("C", 1, "%2$s before %1$s", "a", "b"); }, {"a", "b"}, "b before a"},
        {"percent signs", [] { vaThrow("C", 1, "100%% of %1$s%%", "x"); }, {"x"}, "100% of x%"},
        {"no conversion", [] { vaThrow("C", 1, "plain"); }, {}, "plain"},
        {"mixed kinds out of order",
         [] { vaThrow("C", 60, "[%2$d] %3$s %1$s", "first", 7, "third"); },
         {"first", "7", "third"},
         "[7] third first"},
        {"a position named twice reads one argument", [] { vaThrow("C", 1, "%1$s=%1$s", "v"); }, {"v"}, "v=v"},
        {"NULL text", [] { vaThrow("C", 1, "<%1$s>", static_cast<const char*>(nullptr)); }, {"(null)"}, "<(null)>"},
        {"eleven conversions",
         [] { vaThrow("C", 1, "%1$d%2$d%3$d%4$d%5$d%6$d%7$d%8$d%9$d%10$d%11$s", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "k"); },
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "k"},
         "12345678910k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = catch_raise(c.raise);
        EXPECT_EQ(args_of(e), c.args);
        EXPECT_STREQ(e.what(), c.rendered);
    }
}

// The four formats have a conversion without a position, an unsupported letter, a length modifier
// and a lone percent sign. None of the calls passes an argument, so reading even one would be
// undefined behaviour.
TEST(VaThrow, IllegalFormatReadsNoArgumentAndKeepsTheFormat) {
    // The unary plus turns each lambda into a plain function pointer, giving the list one common
    // element type.
    for (auto raise : {+[] { vaThrow("C", 116, "stream type (%d).\n"); }, +[] { vaThrow("C", 5, "%1$c"); },
                       +[] { vaThrow("C", 5, "%1$ld"); }, +[] { vaThrow("C", 5, "tail %"); }}) {
        auto e = catch_raise(raise);
        const ExException* r = e.record();
        ASSERT_EQ(r->emsg._length, 1u);
        EXPECT_STREQ(r->emsg._buffer[0].text, "Format has illegal types (%1$s)");
        ASSERT_EQ(e.arg_count(), 1);
        // The message entry gets a replacement text with the rejected format as its only argument,
        // while default_msg and the key keep what the caller passed.
        EXPECT_STREQ(e.arg(0), r->default_msg);
        EXPECT_EQ(e.key(), r->key);
    }
}

TEST(EhThrow, RaisesTheGivenRecordAndOwnsIt) {
    auto* r = static_cast<ExException*>(mg_calloc(1, sizeof(ExException)));
    // The record's strings are freed along with it, so they must come from the runtime's
    // allocator; a literal would not do here.
    r->default_msg = mg_strdup("plain default");
    try {
        eh_throw("QRV_Fanout2::ExSendError", r);
    } catch (uko::Exception& e) {
        EXPECT_EQ(e.record(), r);
        // The zeroed record had no type name, so this one was filled in by eh_throw from its first
        // argument.
        EXPECT_STREQ(e.record()->type_name, "QRV_Fanout2::ExSendError");
        // With no message entries in the record, the text comes from default_msg.
        EXPECT_STREQ(e.what(), "plain default");
        char* text = uko_exception_render(e.record());
        EXPECT_STREQ(text, "plain default");
        mg_free(text);
    }
}

// Frames

std::vector<int>* order = nullptr;
// Logs the number behind the object, so the vector shows both which releases ran and in what
// order.
void note(void* object) { order->push_back(*static_cast<int*>(object)); }

TEST(Frame, ReleasesRunInReverseOrderOnNormalEnd) {
    std::vector<int> seen;
    order = &seen;
    int a = 1, b = 2, c = 3;
    {
        uko::Frame f;
        ex_delegate(&a, note);
        {
            // A registration goes to the innermost frame, so c is released when this block ends,
            // while a and b wait for the outer frame.
            uko::Frame inner;
            ex_delegate(&c, note);
        }
        EXPECT_EQ(seen, std::vector<int>{3});
        ex_delegate(&b, note);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
}

TEST(Frame, ReleasesRunWhenRaised) {
    std::vector<int> seen;
    order = &seen;
    int a = 1, b = 2;
    try {
        uko::Frame f;
        ex_delegate(&a, note);
        ex_delegate(&b, note);
        vaThrow("C", 1, "boom");
    } catch (const uko::Exception& e) {
        // Unwinding destroys the frame before the handler body starts, so both releases have
        // already run here.
        EXPECT_EQ(seen, (std::vector<int>{2, 1}));
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(Frame, UndelegateHandsTheObjectBack) {
    std::vector<int> seen;
    order = &seen;
    int a = 1, b = 2;
    {
        uko::Frame f;
        ex_delegate(&a, note);
        ex_delegate(&b, note);
        {
            uko::Frame inner;
            ex_undelegate(&a, 0);  // held by the enclosing frame
        }
        // Taking b back does not run its release, which is why the vector is still empty after the
        // frame ends.
        ex_undelegate(&b, 0);
        ex_undelegate(&b, 0);  // no longer registered: nothing
    }
    EXPECT_TRUE(seen.empty());
    ex_delegate(&a, note);  // no frame: nothing registered
    EXPECT_TRUE(seen.empty());
}

// uko_try, written as a C caller would use it.

struct Job {
    int step;
    // Points to a counter owned by the test, so the count can be read after the body has been
    // unwound.
    int* released;
};

void release_counter(void* p) { ++*static_cast<int*>(p); }

// No frame is opened here. The release still runs once, so uko_try must supply the frame; without
// one, ex_delegate would register nothing.
void c_body(void* context) {
    auto* job = static_cast<Job*>(context);
    ex_delegate(job->released, release_counter);
    job->step = 1;
    vaThrow("Fanout2Catalog", 36, "Unable to find the property associated with the key %1$s.\n", "depot_dir");
}

void quiet_body(void* context) { ++static_cast<Job*>(context)->step; }
void foreign_body(void*) { throw std::runtime_error("not ours"); }

TEST(UkoTry, HandsBackTheRaisedRecord) {
    int released = 0;
    Job job{0, &released};
    // The pointer starts out as a non-null value that is no record, so uko_try must overwrite it
    // without reading or freeing what it held.
    ExException* caught = reinterpret_cast<ExException*>(&job);
    EXPECT_EQ(uko_try(c_body, &job, &caught), 1);
    EXPECT_EQ(job.step, 1);
    EXPECT_EQ(released, 1);
    ASSERT_NE(caught, nullptr);
    EXPECT_STREQ(caught->catalog, "Fanout2Catalog");
    EXPECT_EQ(caught->key, 36);
    ASSERT_EQ(caught->emsg._length, 1u);
    auto* list = static_cast<QRV_Types_StringList*>(caught->emsg._buffer[0].args._value);
    ASSERT_EQ(list->_length, 1u);
    EXPECT_STREQ(list->_buffer[0], "depot_dir");
    char* text = uko_exception_render(caught);
    EXPECT_STREQ(text, "Unable to find the property associated with the key depot_dir.\n");
    mg_free(text);
    uko_exception_free(caught);

    // A body that ends normally gives 0 and sets the out pointer to null. The pointer still held
    // the record freed above, so here too the old value must not be touched. The step goes from 1
    // to 2.
    EXPECT_EQ(uko_try(quiet_body, &job, &caught), 0);
    EXPECT_EQ(caught, nullptr);
    EXPECT_EQ(job.step, 2);
    EXPECT_EQ(uko_try(c_body, &job, nullptr), 1);  // record discarded
}

// An exception from outside the runtime must not pass through uko_try to a C caller. Its what()
// text becomes the text of a new record, which the caller frees like any other.
TEST(UkoTry, OtherExceptionsBecomeRecords) {
    ExException* caught = nullptr;
    EXPECT_EQ(uko_try(foreign_body, nullptr, &caught), 1);
    ASSERT_NE(caught, nullptr);
    char* text = uko_exception_render(caught);
    EXPECT_STREQ(text, "not ours");
    mg_free(text);
    uko_exception_free(caught);
}

// Environments

TEST(Environment, HoldsAndRaisesOneException) {
    Environment env{};
    ev_to_exception(&env);  // empty: nothing raised
    // Unlike vaThrow, this stores the exception in env and returns normally.
    vaRaiseException(&env, 0, -1, "first (%1$d)", 1);
    vaRaiseException(&env, 0, -1, "Marshalling error (%1$d)", 4);  // replaces, frees the first
    EXPECT_NE(env._major, 0);
    try {
        ev_to_exception(&env);
        ADD_FAILURE() << "not raised";
    } catch (const uko::Exception& e) {
        EXPECT_STREQ(e.what(), "Marshalling error (4)");
        // Raising moves the record out of env, so the handler already sees it empty and the record
        // has a single owner.
        EXPECT_EQ(env._major, 0);
        EXPECT_EQ(env._exception, nullptr);
    }
    vaRaiseException(&env, 0, -1, "dropped", 0);
    uko_env_clear(&env);
    EXPECT_EQ(env._major, 0);
    EXPECT_EQ(env._exception, nullptr);
}

}  // namespace

namespace {

// A registered derived exception type: freeing its record releases the
// members after the seven common ones too (the sanitizer build sees a leak
// otherwise).
const void* const kNoteParams[] = {"Test::ExWithNote",
                                   "type_name",
                                   &TC_string,
                                   "catalog",
                                   &TC_string,
                                   "key",
                                   &TC_long,
                                   "default_msg",
                                   &TC_string,
                                   "time_stamp",
                                   &TC_long,
                                   "msg_context",
                                   &TC__sequence_any_MsgContext,
                                   "emsg",
                                   &TC_QRV_Types_XOpenMessage,
                                   "note",
                                   &TC_string,
                                   "Exception:UserException:SysAdminException::ExException:ExErrorMsg:Test::ExWithNote",
                                   nullptr};
// The count of 17 covers the type name and eight pairs of member name and type (1 + 2 * 8). The
// inheritance string and the closing null that follow are not part of it, so another member would
// raise it by two.
const uko_typecode TC_ExWithNote = {"Test::ExWithNote", 1, tk_struct, 48, nullptr, 17, kNoteParams};
const uko_type_pair kNoteLookup[] = {{"Test::ExWithNote", &TC_ExWithNote}, {"", nullptr}};
const uko_type_repository* const kNoteIncludes[] = {&stypes_type_repository, nullptr};
const uko_type_repository kNoteRepo = {kNoteLookup, kNoteIncludes};

TEST(EhThrow, DerivedRecordIsFreedByItsTypeCode) {
    const uko_type_repository* const repos[] = {&kNoteRepo, &type_repository_null};
    // Registration has to come before the throw: eh_throw receives only a name and an untyped
    // pointer, so the type code can only be found by that name.
    adr_type_init(repos);
    // Must list its members in the same order as kNoteParams, since the runtime works out offsets
    // from the type code alone.
    struct WithNote {
        ExException base;
        char* note;
    };
    // The size worked out from the type code has to agree with the compiler's layout, padding
    // included; otherwise writing note below could run past the block.
    EXPECT_EQ(uko_type_host_size(&TC_ExWithNote), sizeof(WithNote));
    const char* type = "Test::ExWithNote";
    const char* msg = "derived";
    const char* note = "a note that must be freed";
    // A null string is still a member here, because what gets passed is the address of this
    // variable. Only a null argument ends the list.
    const char* catalog = nullptr;
    int32_t zero = 0;
    void* r = generic_create(&TC_ExWithNote, &type, &catalog, &zero, &msg, &zero, nullptr);
    EXPECT_EQ(static_cast<WithNote*>(r)->note, nullptr);  // members after a NULL stay zero
    // The record owns this copy, and only a release guided by the derived type code reaches it, as
    // it lies behind the common members.
    static_cast<WithNote*>(r)->note = mg_strdup(note);
    try {
        eh_throw(type, r);
    } catch (const uko::Exception& e) {
        EXPECT_STREQ(e.what(), "derived");
    }
}

// The product does not fit in size_t, so the request can't be met. The runtime then aborts instead
// of returning null. EXPECT_DEATH runs the call in a child process, so the test program itself
// survives.
TEST(Memory, ExhaustionLogsAndAborts) { EXPECT_DEATH(mg_calloc(SIZE_MAX / 2, 4), "uko: out of memory"); }

}  // namespace
