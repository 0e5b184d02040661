// Generic copy, free, equality, creation, type codes, registration and
// sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

namespace {

// Drives the type-code runtime from outside: the tests hand a type code and raw pointers to the
// generic calls, then check the resulting memory, ownership and error state. Exception records
// come from throwing and catching one, and the test that takes a record must free it. A failed
// copy or comparison lands in an Environment, which must be raised or cleared before it is empty
// again. The union type code serves as a kind that copying and encoding refuse. Registration has
// no handle to undo it, so the tables given to it are static.
const uko_typecode TC_Union = {"Test::Union", 1, tk_union, 8, nullptr, 0, nullptr};

// Calling release() takes the record out of the caught exception, so it outlives the handler and
// the caller must pass it to uko_exception_free. The number is stored as text: raised("arg", 3)
// yields the arguments "arg" and "3".
ExException* raised(const char* a, int32_t n) {
    try {
        vaThrow("Cat", 7, "%1$s #%2$d", a, n);
    } catch (uko::Exception& e) {
        return e.release();
    }
    return nullptr;
}

TEST(GenericCopy, DeepCopyIsEqualAndShareNothing) {
    ExException* r = raised("arg", 3);
    ASSERT_NE(r, nullptr);
    ExException copy{};
    Environment env{};
    _t_generic_copy(&TC_SysAdminException_ExErrorMsg, &env, r, &copy);
    EXPECT_EQ(env._major, 0);
    EXPECT_EQ(_generic_equal(&TC_SysAdminException_ExErrorMsg, &env, r, &copy), 1);
    // Each level of nesting is checked for its own storage, down to the strings in the argument
    // list. A pointer shared at any level would be freed twice by the two frees at the end.
    EXPECT_NE(copy.type_name, r->type_name);
    EXPECT_NE(copy.emsg._buffer, r->emsg._buffer);
    EXPECT_NE(copy.emsg._buffer[0].args._value, r->emsg._buffer[0].args._value);
    auto* l1 = static_cast<QRV_Types_StringList*>(r->emsg._buffer[0].args._value);
    auto* l2 = static_cast<QRV_Types_StringList*>(copy.emsg._buffer[0].args._value);
    EXPECT_NE(l1->_buffer[0], l2->_buffer[0]);
    EXPECT_STREQ(l2->_buffer[0], "arg");

    // A change anywhere makes them differ.
    l2->_buffer[1][0] = '4';
    // The second argument "3" has become "4" with its length unchanged, so only a comparison that
    // reaches the innermost characters can return 0.
    EXPECT_EQ(_t_generic_equal(&TC_SysAdminException_ExErrorMsg, &env, r, &copy), 0);

    // The copy lives on the stack, so this frees what its members own and zeroes them, but not the
    // structure itself. The heap record r is freed whole below.
    qrv_free_generic(&copy, &TC_SysAdminException_ExErrorMsg);
    EXPECT_EQ(copy.type_name, nullptr);
    EXPECT_EQ(copy.default_msg, nullptr);
    EXPECT_EQ(copy.emsg._buffer, nullptr);
    EXPECT_EQ(copy.emsg._length, 0u);
    EXPECT_EQ(copy.emsg._maximum, 0u);
    uko_exception_free(r);
}

TEST(GenericCopy, FailureIsStoredInTheEnvironmentNotRaised) {
    int32_t x = 1;
    // The element that can be copied comes first, so the failure occurs part way through the
    // sequence.
    any a[2] = {{&TC_long, &x}, {&TC_Union, &x}};
    _sequence_any_MsgContext src{2, 2, a}, dst{};
    Environment env{};
    EXPECT_NO_THROW(_generic_copy(&TC__sequence_any_MsgContext, &env, &src, &dst));
    EXPECT_NE(env._major, 0);
    ASSERT_NE(env._exception, nullptr);
    // After a failure the target is empty, which leaves the caller no partial copy to free.
    EXPECT_EQ(dst._buffer, nullptr);
    EXPECT_EQ(dst._length, 0u);
    try {
        ev_to_exception(&env);
        ADD_FAILURE() << "not raised";
    } catch (const uko::Exception& e) {
        EXPECT_STREQ(e.what(), "Copy error (8)");
    }

    // Raising emptied env, so it can be used again here. A failed comparison also returns 0, so
    // only env tells it apart from values that differ.
    EXPECT_EQ(_generic_equal(&TC__sequence_any_MsgContext, &env, &src, &dst), 0);
    ASSERT_NE(env._exception, nullptr);
    char* text = uko_exception_render(env._exception);
    EXPECT_STREQ(text, "Marshalling error (8)");
    mg_free(text);
    uko_env_clear(&env);
    EXPECT_EQ(_generic_equal(&TC_Union, &env, &x, &x), 1);  // one address: equal without encoding
}

TEST(GenericCreate, MembersAreDeepCopiesAndMissingOnesStayZero) {
    const char* type = "QRV_Fanout2::ExSendError";
    const char* def = "%7$M";
    const char* catalog = "Cat";
    int32_t key = 0, stamp = 99;
    // Each argument is the address of a member's value, in member order, and a null pointer ends
    // the list. It stops after the fifth member here, so msg_context and emsg stay zero.
    auto* r = static_cast<ExException*>(
        generic_create(&TC_SysAdminException_ExErrorMsg, &type, &catalog, &key, &def, &stamp, nullptr));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->type_name, type);
    EXPECT_NE(r->type_name, type);
    EXPECT_STREQ(r->catalog, "Cat");
    EXPECT_STREQ(r->default_msg, "%7$M");
    EXPECT_EQ(r->time_stamp, 99);
    EXPECT_EQ(r->emsg._length, 0u);

    ExException* full = raised("x", 1);
    auto* again = static_cast<ExException*>(
        generic_create(&TC_SysAdminException_ExErrorMsg, &full->type_name, &full->catalog, &full->key,
                       &full->default_msg, &full->time_stamp, &full->msg_context, &full->emsg, nullptr));
    EXPECT_EQ(_generic_equal(&TC_SysAdminException_ExErrorMsg, nullptr, full, again), 1);
    uko_exception_free(again);
    uko_exception_free(full);
    uko_exception_free(r);
}

TEST(TypeCodeEqual, SamePointerOrSameNameAndKind) {
    const uko_typecode twin = {"long", 0, tk_long, 4, nullptr, 0, nullptr};
    const uko_typecode other_kind = {"long", 0, tk_ulong, 4, nullptr, 0, nullptr};
    EXPECT_EQ(TypeCode_equal(&TC_long, nullptr, &TC_long), 1);
    EXPECT_EQ(TypeCode_equal(&TC_long, nullptr, &twin), 1);
    EXPECT_EQ(TypeCode_equal(&TC_long, nullptr, &other_kind), 0);
    EXPECT_EQ(TypeCode_equal(&TC_long, nullptr, &TC_ulong), 0);
    EXPECT_EQ(TypeCode_equal(&TC_long, nullptr, nullptr), 0);
}

TEST(Registry, LookupFollowsIncludesOnceAndIgnoresRepeats) {
    static const uko_typecode t_a = {"Test::A", 0, tk_long, 4, nullptr, 0, nullptr};
    static const uko_typecode t_b = {"Test::B", 0, tk_long, 4, nullptr, 0, nullptr};
    static const uko_type_pair lookup_a[] = {{"Test::A", &t_a}, {"Test::AliasA", &t_a}, {"", nullptr}};
    static const uko_type_pair lookup_b[] = {{"Test::B", &t_b}, {"", nullptr}};
    // B includes A, and A includes B: the loop must not hang.
    static const uko_type_repository* inc_a[2] = {nullptr, nullptr};
    static const uko_type_repository b = {lookup_b, inc_a};
    static const uko_type_repository* const inc_b[] = {&b, nullptr};
    static const uko_type_repository a = {lookup_a, inc_b};
    // This closes the loop a, inc_b, b, inc_a, a. It has to be done late because a can only be
    // built once b exists.
    inc_a[0] = &a;

    EXPECT_EQ(uko_type_lookup("string"), &TC_string);
    EXPECT_EQ(uko_type_lookup("QRV_Types::OctetList"), &TC_QRV_Types_OctetList);
    EXPECT_EQ(uko_type_lookup("Test::B"), nullptr);
    const uko_type_repository* const repos[] = {&a, &type_repository_null};
    adr_type_init(repos);
    adr_type_init(repos);
    EXPECT_EQ(uko_type_lookup("Test::AliasA"), &t_a);
    // Test::B was never registered directly; it is found only through the include list of a.
    EXPECT_EQ(uko_type_lookup("Test::B"), &t_b);
    EXPECT_EQ(uko_type_lookup("Test::None"), nullptr);
    EXPECT_EQ(uko_type_lookup(""), nullptr);
}

TEST(Sequence, AddGrowsRemoveKeepsOrderFreeEmpties) {
    uko_sequence seq{};
    for (int32_t i = 0; i < 100; ++i) seq_add(&seq, &i, sizeof i);
    ASSERT_EQ(seq._length, 100u);
    EXPECT_GE(seq._maximum, 100u);
    EXPECT_LE(seq._maximum, 200u);
    auto* v = static_cast<int32_t*>(seq._buffer);
    for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(v[i], i);

    // The removed element comes back as a separate heap block that the caller frees. Later
    // elements move down one place, so index 10 now holds 11 and index 98 holds 99.
    auto* removed = static_cast<int32_t*>(seq_remove(&seq, 10, sizeof(int32_t)));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(*removed, 10);
    mg_free(removed);
    EXPECT_EQ(seq._length, 99u);
    v = static_cast<int32_t*>(seq._buffer);
    EXPECT_EQ(v[9], 9);
    EXPECT_EQ(v[10], 11);
    EXPECT_EQ(v[98], 99);
    removed = static_cast<int32_t*>(seq_remove(&seq, 98, sizeof(int32_t)));
    EXPECT_EQ(*removed, 99);
    mg_free(removed);
    // The length is now 98, so index 98 is one past the end and yields null.
    EXPECT_EQ(seq_remove(&seq, 98, sizeof(int32_t)), nullptr);

    seq_free_buffer(&seq);
    EXPECT_EQ(seq._buffer, nullptr);
    EXPECT_EQ(seq._length, 0u);
    EXPECT_EQ(seq._maximum, 0u);
}

}  // namespace
