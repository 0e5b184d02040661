// Type codes, repositories and glue routines of module QRV_Fanout2.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/types.h>
#include <uko/adr.h>
#include <uko/generic.h>
#include <uko/memory.h>

// Counts registrations while forwarding to the runtime, so that the test
// below can see how often fanout_init registers.
static int adr_type_init_calls = 0;
// C linkage and default visibility give this function the plain symbol name that callers of
// adr_type_init look up, so their calls can bind here instead of to the runtime's own definition.
extern "C" __attribute__((visibility("default"))) void adr_type_init(const uko_type_repository* const* repos) {
    // Only a call whose first repository is this module's adds to the count; registrations that
    // other modules make pass through uncounted. The null test must come first because repos[0] is
    // read right after it.
    if (repos != nullptr && repos[0] == &Fanout2_type_repository) ++adr_type_init_calls;
    using Fn = void (*)(const uko_type_repository* const*);
    // RTLD_NEXT searches the objects after this one, so it finds the runtime's definition; calling
    // adr_type_init by name would come back here and recurse without end. The static keeps the
    // address, so the search runs once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "adr_type_init"));
    ASSERT_NE(real, nullptr);
    real(repos);
}

namespace {

// The inheritance text of ExFanOutException itself. A derived exception's text is this one plus a
// colon and its full name, so ExSendError's ends in "ExFanOutException:QRV_Fanout2::ExSendError".
const char* const kBase =
    "Exception:UserException:SysAdminException::ExException:ExErrorMsg:QRV_Fanout2::ExFanOutException";

// The 22 derived exceptions in repository order.
const std::vector<std::string> kDerived = {"ExDepotNoSpace",
                                           "ExLargeSegment",
                                           "ExSegmentLocked",
                                           "ExInvalidSegment",
                                           "ExSegmentNotFound",
                                           "ExClientUnreachable",
                                           "ExSendInterrupted",
                                           "ExClientNotServiced",
                                           "ExClientFailedToConnect",
                                           "ExClientExitedEarly",
                                           "ExClientFailedToStart",
                                           "ExClientForcedToStop",
                                           "ExMsgFormatError",
                                           "ExSendError",
                                           "ExDepotFilesystem",
                                           "ExEndpointNotMobile",
                                           "ExDistExists",
                                           "ExRepeaterNotRunning",
                                           "ExFailedToSetChkpt",
                                           "ExDistributionRejected",
                                           "ExDistributionDeferred",
                                           "ExInvalidCall"};

// The base goes in front of the derived names because the lookup table test compares by position;
// the result has 1 + 22 = 23 names.
std::vector<std::string> all_exceptions() {
    std::vector<std::string> names{"ExFanOutException"};
    names.insert(names.end(), kDerived.begin(), kDerived.end());
    return names;
}

// The words of a type code are untyped pointers, some to text and some to other type codes. The
// position alone tells which, so use this only on a word known to be text.
const char* text(const void* word) { return static_cast<const char*>(word); }

TEST(TypeRepository, LookupTableHoldsTheModulePairsInOrder) {
    // An alias and its sequence share one code: Properties and _sequence_Property_Properties both
    // expect the same address.
    std::vector<std::pair<std::string, TypeCode>> expected = {
        {"QRV_Fanout2::Property", &TC_QRV_Fanout2_Property},
        {"QRV_Fanout2::_sequence_Property_Properties", &TC_QRV_Fanout2__sequence_Property_Properties},
        {"QRV_Fanout2::Properties", &TC_QRV_Fanout2__sequence_Property_Properties},
        {"QRV_Fanout2::_sequence_Properties_PropertiesList", &TC_QRV_Fanout2__sequence_Properties_PropertiesList},
        {"QRV_Fanout2::PropertiesList", &TC_QRV_Fanout2__sequence_Properties_PropertiesList},
        {"QRV_Fanout2::_sequence_PropertiesList_PropertiesListList",
         &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList},
        {"QRV_Fanout2::PropertiesListList", &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList},
    };
    // A null address marks an exception entry, which the loop below checks by the name inside its
    // code instead of by address.
    for (const auto& name : all_exceptions()) expected.push_back({"QRV_Fanout2::" + name, nullptr});
    expected.push_back({"QRV_Fanout2::_sequence_octet_StreamKey", &TC_QRV_Fanout2__sequence_octet_StreamKey});
    expected.push_back({"QRV_Fanout2::StreamKey", &TC_QRV_Fanout2__sequence_octet_StreamKey});
    expected.push_back({"QRV_Fanout2::Repeater", &TC_QRV_Fanout2_Repeater});
    // 7 pairs from the list above, 23 exceptions and 3 closing pairs make 33.
    ASSERT_EQ(expected.size(), 33u);

    const uko_type_pair* pair = Fanout2_type_repository.lookup;
    // The pair pointer moves in step with the index, so after the last expected entry it stands on
    // the table's terminator, which is checked after the loop.
    for (size_t i = 0; i < expected.size(); ++i, ++pair) {
        // This has to be an ASSERT: a table that ends early shows a null type here, and going on
        // would read past its end.
        ASSERT_NE(pair->type, nullptr) << "entry " << i;
        EXPECT_EQ(expected[i].first, pair->name) << "entry " << i;
        // Entries with a known address are compared by address, since an alias differs in name
        // from its code: the pair "Properties" leads to a code named
        // "_sequence_Property_Properties".
        if (expected[i].second != nullptr) {
            EXPECT_EQ(expected[i].second, pair->type) << pair->name;
        } else {
            EXPECT_STREQ(pair->name, pair->type->name);  // an exception's own code
        }
    }
    // An empty name with a null type ends the table; the search in the exception test below relies
    // on that null type to stop.
    EXPECT_STREQ(pair->name, "");
    EXPECT_EQ(pair->type, nullptr);

    EXPECT_EQ(Fanout2_type_repository.includes[0], &stypes_type_repository);
    EXPECT_EQ(Fanout2_type_repository.includes[1], nullptr);
    // The _imp_ repository has the terminator as its very first pair and a null first include, so
    // it adds no types.
    EXPECT_STREQ(_imp_Fanout2_type_repository.lookup[0].name, "");
    EXPECT_EQ(_imp_Fanout2_type_repository.lookup[0].type, nullptr);
    EXPECT_EQ(_imp_Fanout2_type_repository.includes[0], nullptr);
}

TEST(TypeCodes, AliasPointersNameTheSequenceCodes) {
    // The alias names are pointers that hold the address of a sequence code, not codes of their
    // own, which is why the left side takes no address operator here.
    EXPECT_EQ(TC_QRV_Fanout2_Properties, &TC_QRV_Fanout2__sequence_Property_Properties);
    EXPECT_EQ(TC_QRV_Fanout2_PropertiesList, &TC_QRV_Fanout2__sequence_Properties_PropertiesList);
    EXPECT_EQ(TC_QRV_Fanout2_PropertiesListList, &TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList);
    EXPECT_EQ(TC_QRV_Fanout2_StreamKey, &TC_QRV_Fanout2__sequence_octet_StreamKey);
}

TEST(TypeCodes, PropertyAndRepeaterWords) {
    const uko_typecode& p = TC_QRV_Fanout2_Property;
    EXPECT_STREQ(p.name, "QRV_Fanout2::Property");
    EXPECT_EQ(p.flag, 1);
    EXPECT_EQ(p.kind, 15);
    // With four-byte pointers, the key takes 4 bytes and the type and value pointers of the any
    // take 8, which makes 12.
    EXPECT_EQ(p.size32, 12);
    EXPECT_EQ(p.marshal, &adr_v_QRV_Fanout2_Property);
    // One word for the type name and two for each of the two members give 5; the closing null at
    // index 5 is not counted.
    EXPECT_EQ(p.param_count, 5);
    EXPECT_STREQ(text(p.params[0]), "QRV_Fanout2::Property");
    EXPECT_STREQ(text(p.params[1]), "key");
    EXPECT_EQ(p.params[2], &TC_string);
    EXPECT_STREQ(text(p.params[3]), "value");
    EXPECT_EQ(p.params[4], &TC_any);
    EXPECT_EQ(p.params[5], nullptr);

    const uko_typecode& r = TC_QRV_Fanout2_Repeater;
    EXPECT_STREQ(r.name, "QRV_Fanout2::Repeater");
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.kind, 14);
    EXPECT_EQ(r.size32, 4);
    EXPECT_EQ(r.marshal, &adr_v_Object);
    // The count is 1 although two words stand before the null, so it does not give the index of
    // the terminator as it does for Property.
    EXPECT_EQ(r.param_count, 1);
    EXPECT_STREQ(text(r.params[0]), "QRV_Fanout2::Repeater");
    EXPECT_STREQ(text(r.params[1]), "QRV_Fanout2::Repeater");
    EXPECT_EQ(r.params[2], nullptr);
}

TEST(TypeCodes, SequenceWords) {
    struct Case {
        const uko_typecode* code;
        const char* name;
        const void* element;
    };
    // The first three cases nest: each list's element is the sequence code of the case before it,
    // not the alias pointer to that code.
    const Case cases[] = {
        {&TC_QRV_Fanout2__sequence_Property_Properties, "QRV_Fanout2::_sequence_Property_Properties",
         &TC_QRV_Fanout2_Property},
        {&TC_QRV_Fanout2__sequence_Properties_PropertiesList, "QRV_Fanout2::_sequence_Properties_PropertiesList",
         &TC_QRV_Fanout2__sequence_Property_Properties},
        {&TC_QRV_Fanout2__sequence_PropertiesList_PropertiesListList,
         "QRV_Fanout2::_sequence_PropertiesList_PropertiesListList",
         &TC_QRV_Fanout2__sequence_Properties_PropertiesList},
        {&TC_QRV_Fanout2__sequence_octet_StreamKey, "QRV_Fanout2::_sequence_octet_StreamKey", &TC_octet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.code->name, c.name);
        EXPECT_EQ(c.code->flag, 1);
        EXPECT_EQ(c.code->kind, 19);
        EXPECT_EQ(c.code->size32, 12);
        EXPECT_EQ(c.code->marshal, &adr_v_dummy);
        EXPECT_EQ(c.code->param_count, 2);
        EXPECT_EQ(c.code->params[0], c.element);
        // The bound word is compared by address, so it must be the shared _any_bound_zero object
        // itself and not another word with the same value.
        EXPECT_EQ(c.code->params[1], &_any_bound_zero);
        EXPECT_EQ(c.code->params[2], nullptr);
    }
}

TEST(TypeCodes, ExceptionWordsAndInheritanceTexts) {
    // This array and member_types are read with the same index, so a change to one needs the
    // matching change in the other.
    const char* const members[] = {"type_name", "catalog", "key", "default_msg", "time_stamp", "msg_context", "emsg"};
    const TypeCode member_types[] = {&TC_string,
                                     &TC_string,
                                     &TC_long,
                                     &TC_string,
                                     &TC_long,
                                     &TC__sequence_any_MsgContext,
                                     &TC_QRV_Types_XOpenMessage};
    for (const std::string& name : all_exceptions()) {
        SCOPED_TRACE(name);
        const std::string full = "QRV_Fanout2::" + name;
        TypeCode code = nullptr;
        for (const uko_type_pair* p = Fanout2_type_repository.lookup; p->type; ++p)
            if (full == p->name) code = p->type;
        // The search leaves code null when the table lacks the name. The ASSERT then ends the
        // whole test, not just this name, before the null is dereferenced.
        ASSERT_NE(code, nullptr);
        const bool deferred = name == "ExDistributionDeferred";
        EXPECT_EQ(full, code->name);
        EXPECT_EQ(code->flag, 1);
        EXPECT_EQ(code->kind, 15);
        // With four-byte words, five single members take 20 bytes and the two sequences 12 each,
        // which makes 44; defer_time adds 4 more for 48.
        EXPECT_EQ(code->size32, deferred ? 48 : 44);
        // One name word and two words for each of 7 members make 15; defer_time brings 2 more. The
        // inheritance text that follows is not counted.
        EXPECT_EQ(code->param_count, deferred ? 17 : 15);
        // The routine's name is put together at run time, so it is found through the dynamic
        // symbol table; the routine must be exported there or the lookup yields null.
        void* marshal = dlsym(RTLD_DEFAULT, ("adr_v_QRV_Fanout2_" + name).c_str());
        ASSERT_NE(marshal, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(code->marshal), marshal);

        EXPECT_EQ(full, text(code->params[0]));
        for (int m = 0; m < 7; ++m) {
            // Member m has its name at 1 + 2m and its type at 2 + 2m, so the last one, emsg with m
            // = 6, uses words 13 and 14.
            EXPECT_STREQ(text(code->params[1 + 2 * m]), members[m]);
            EXPECT_EQ(code->params[2 + 2 * m], member_types[m]);
        }
        // Index of the first word after the members, where the inheritance text stands: 15, or 17
        // when defer_time occupies words 15 and 16.
        int next = 15;
        if (deferred) {
            EXPECT_STREQ(text(code->params[15]), "defer_time");
            EXPECT_EQ(code->params[16], &TC_long);
            next = 17;
        }
        const std::string inheritance = name == "ExFanOutException" ? kBase : std::string(kBase) + ":" + full;
        EXPECT_EQ(inheritance, text(code->params[next]));
        EXPECT_EQ(code->params[next + 1], nullptr);
    }
}

TEST(TypeCodes, HostLayoutAgreesWithTheCTypes) {
    // Unlike the fixed size32 words checked above, the host size has to follow the pointer size
    // and padding of this build, so it is compared with sizeof.
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Fanout2_Property), sizeof(QRV_Fanout2_Property));
    EXPECT_EQ(uko_type_host_size(TC_QRV_Fanout2_Properties), sizeof(QRV_Fanout2_Properties));
    EXPECT_EQ(uko_type_host_size(TC_QRV_Fanout2_StreamKey), sizeof(QRV_Fanout2_StreamKey));
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Fanout2_Repeater), sizeof(QRV_Fanout2_Repeater));
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Fanout2_ExSendError), sizeof(QRV_Fanout2_ExSendError));
    EXPECT_EQ(sizeof(QRV_Fanout2_ExSendError), sizeof(ExException));
    EXPECT_EQ(uko_type_host_size(&TC_QRV_Fanout2_ExDistributionDeferred), sizeof(QRV_Fanout2_ExDistributionDeferred));
}

TEST(Glue, CopyOfAPropertyIsDeepAndEqual) {
    int32_t five = 5;
    // The source points at a literal and a local integer, so it must never be given to
    // qrv_free_generic; only the copies are released below.
    QRV_Fanout2_Property source{const_cast<char*>("count"), {&TC_long, &five}};
    Environment env{};
    QRV_Fanout2_Property copy = _copy_QRV_Fanout2_Property(&env, &source);
    ASSERT_EQ(env._major, 0);
    EXPECT_NE(copy.key, source.key);
    EXPECT_NE(copy.value._value, source.value._value);
    EXPECT_STREQ(copy.key, "count");
    EXPECT_EQ(_equal_QRV_Fanout2_Property(&env, &copy, &source), 1);
    EXPECT_EQ(_t_equal_QRV_Fanout2_Property(&env, &copy, &source), 1);

    // Writing through the second copy proves that its value is separate: the copy now holds 6 and
    // compares unequal, while five keeps its 5.
    QRV_Fanout2_Property t_copy = _t_copy_QRV_Fanout2_Property(&env, &source);
    *static_cast<int32_t*>(t_copy.value._value) = 6;
    EXPECT_EQ(_equal_QRV_Fanout2_Property(&env, &t_copy, &source), 0);
    EXPECT_EQ(five, 5);
    // This releases what the copy points to. The struct itself is a local, so no mg_free follows,
    // in contrast to the records made by the _create_ routines.
    qrv_free_generic(&copy, &TC_QRV_Fanout2_Property);
    qrv_free_generic(&t_copy, &TC_QRV_Fanout2_Property);
}

TEST(Glue, SequenceCopyAndCompare) {
    uint8_t octets[] = {2, 0, 1, 'd', 0};
    QRV_Fanout2_StreamKey key{5, 5, octets};
    Environment env{};
    QRV_Fanout2_StreamKey copy = _copy_QRV_Fanout2__sequence_octet_StreamKey(&env, &key);
    ASSERT_EQ(copy._length, 5u);
    EXPECT_NE(copy._buffer, octets);
    EXPECT_EQ(_t_equal_QRV_Fanout2__sequence_octet_StreamKey(&env, &copy, &key), 1);
    // The length stays 5 and one octet changes, so only a comparison of the contents can tell the
    // two keys apart.
    copy._buffer[3] = 'e';
    EXPECT_EQ(_equal_QRV_Fanout2__sequence_octet_StreamKey(&env, &copy, &key), 0);
    qrv_free_generic(&copy, TC_QRV_Fanout2_StreamKey);
}

// A record with every common member filled, for the create and marshal tests.
struct SampleMessage {
    // Later members point at earlier ones (arg, args_buffer, args, entry, emsg), and members are
    // initialized in the order of declaration. A copy of this struct would still point into the
    // original, so the tests build it in place and pass addresses.
    char catalog[16] = "Fanout2Catalog";
    char text[8] = "%1$s";
    char arg[4] = "abc";
    char* args_buffer[1] = {arg};
    QRV_Types_StringList args{1, 1, args_buffer};
    QRV_Types_MessageEntry entry{catalog, text, 36, {&TC_QRV_Types_StringList, &args}};
    QRV_Types_XOpenMessage emsg{1, 1, &entry};
    _sequence_any_MsgContext context{0, 0, nullptr};
};

TEST(Glue, CreateCopiesEveryMember) {
    SampleMessage m;
    QRV_Fanout2_ExSendError* e =
        _create_QRV_Fanout2_ExSendError("QRV_Fanout2::ExSendError", "cat", 21, "%7$M", 1234, &m.context, &m.emsg);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->type_name, "QRV_Fanout2::ExSendError");
    EXPECT_STREQ(e->catalog, "cat");
    EXPECT_EQ(e->key, 21);
    EXPECT_STREQ(e->default_msg, "%7$M");
    EXPECT_EQ(e->time_stamp, 1234);
    EXPECT_EQ(e->msg_context._length, 0u);
    ASSERT_EQ(e->emsg._length, 1u);
    // A different buffer address shows that the entries were copied; the sample's arrays are
    // locals that the record must not hold, since it is freed below.
    EXPECT_NE(e->emsg._buffer, &m.entry);
    EXPECT_STREQ(e->emsg._buffer[0].text, "%1$s");
    EXPECT_EQ(e->emsg._buffer[0].key, 36);
    // Members first, then the record: qrv_free_generic still has to read the pointers inside the
    // block that mg_free gives back.
    qrv_free_generic(e, &TC_QRV_Fanout2_ExSendError);
    mg_free(e);

    QRV_Fanout2_ExDistributionDeferred* d =
        _create_QRV_Fanout2_ExDistributionDeferred("QRV_Fanout2::ExDistributionDeferred", nullptr, 0, "%7$M", 5,
                                                   &m.context, &m.emsg, 3600);
    ASSERT_NE(d, nullptr);
    // A null catalog stays null in the record and is not turned into an empty string.
    EXPECT_EQ(d->catalog, nullptr);
    EXPECT_EQ(d->time_stamp, 5);
    EXPECT_EQ(d->defer_time, 3600);
    qrv_free_generic(d, &TC_QRV_Fanout2_ExDistributionDeferred);
    mg_free(d);
}

// A NULL msg_context or emsg stands for an empty sequence; the members
// after it are still copied.
TEST(Glue, CreateWithoutContextOrMessagesKeepsTheLaterMembers) {
    SampleMessage m;
    QRV_Fanout2_ExSendError* e =
        _create_QRV_Fanout2_ExSendError("QRV_Fanout2::ExSendError", nullptr, 21, "%7$M", 1234, nullptr, &m.emsg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->msg_context._length, 0u);
    // emsg comes after the missing context, so its one entry shows that the copying did not stop
    // at the null argument.
    ASSERT_EQ(e->emsg._length, 1u);
    EXPECT_STREQ(e->emsg._buffer[0].text, "%1$s");
    qrv_free_generic(e, &TC_QRV_Fanout2_ExSendError);
    mg_free(e);

    QRV_Fanout2_ExDistributionDeferred* d =
        _create_QRV_Fanout2_ExDistributionDeferred("QRV_Fanout2::ExDistributionDeferred", nullptr, 0, "%7$M", 5,
                                                   nullptr, nullptr, 3600);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->emsg._length, 0u);
    // defer_time is the last member, behind two null sequences, so it is the one lost if either
    // null ended the copying early.
    EXPECT_EQ(d->defer_time, 3600);
    qrv_free_generic(d, &TC_QRV_Fanout2_ExDistributionDeferred);
    mg_free(d);
}

std::vector<uint8_t> encode_with(adr_routine routine, void* value) {
    adr_buf* buf = adr_init_encode_buffer();
    EXPECT_EQ(routine(buf, value), 0);
    // The octets are copied out before the buffer is freed, so the result does not depend on the
    // buffer's storage.
    std::vector<uint8_t> bytes(buf->bytes, buf->bytes + buf->count);
    adr_free_buf(buf);
    return bytes;
}

TEST(Glue, DeferredMarshalsDeferTimeAfterEmsg) {
    SampleMessage m;
    QRV_Fanout2_ExFanOutException base{};
    // The base record carries the derived type's name, because the name is part of the encoding
    // and both encodings must agree up to defer_time.
    base.type_name = const_cast<char*>("QRV_Fanout2::ExDistributionDeferred");
    base.default_msg = const_cast<char*>("%7$M");
    base.key = 7;
    base.time_stamp = 99;
    base.emsg = m.emsg;
    QRV_Fanout2_ExDistributionDeferred deferred{};
    // This works because the derived record starts with the same layout as the base and adds
    // defer_time behind it. The copy is shallow: both records share the sample's pointers, and
    // neither is freed.
    std::memcpy(&deferred, &base, sizeof base);
    deferred.defer_time = 0x01020304;

    std::vector<uint8_t> expected = encode_with(adr_v_QRV_Fanout2_ExFanOutException, &base);
    // Four different octets make the byte order visible: 0x01020304 must appear as 1, 2, 3, 4,
    // most significant first, directly after the base encoding.
    for (uint8_t b : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}}) expected.push_back(b);
    EXPECT_EQ(encode_with(adr_v_QRV_Fanout2_ExDistributionDeferred, &deferred), expected);

    // And it decodes back to the same record.
    adr_buf* in = adr_init_decode_buffer(expected.data(), static_cast<uint32_t>(expected.size()));
    // The record starts zeroed, so its pointers are null when decoding begins and no stray value
    // can be taken for existing storage.
    QRV_Fanout2_ExDistributionDeferred back{};
    ASSERT_EQ(marshal_item(in, &TC_QRV_Fanout2_ExDistributionDeferred, &back), 0);
    // The buffer goes before the record is examined, so the strings checked below must lie in
    // storage of their own.
    adr_free_buf(in);
    EXPECT_EQ(back.defer_time, 0x01020304);
    EXPECT_STREQ(back.emsg._buffer[0].catalog, "Fanout2Catalog");
    qrv_free_generic(&back, &TC_QRV_Fanout2_ExDistributionDeferred);
}

TEST(FanoutInit, RegistersOnceAndMakesTheNamesKnown) {
    fanout_init();
    fanout_init();
    EXPECT_EQ(adr_type_init_calls, 1);  // once per process, whichever test came first
    // Looking up the alias name yields the sequence's code, the same address the repository pairs
    // with it.
    EXPECT_EQ(uko_type_lookup("QRV_Fanout2::Properties"), &TC_QRV_Fanout2__sequence_Property_Properties);
    EXPECT_EQ(uko_type_lookup("QRV_Fanout2::ExInvalidCall"), &TC_QRV_Fanout2_ExInvalidCall);
}

}  // namespace
