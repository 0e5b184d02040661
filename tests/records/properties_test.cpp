// The property list: kinds, gets and puts, replacement, removal, comparison.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/util.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "records_support.hpp"

namespace {

using fanout2_test::expect_catalog;
using fanout2_test::ListPtr;
using fanout2_test::new_list;
using fanout2_test::raised_by;

// Puts a value into mg_malloc memory, which the plain puts need because the list takes over the
// pointer and releases it later. A stack address would break that release. The value stored for a
// text is the address of a char pointer, so heap(mg_strdup("text")) makes two allocations. The
// slot is raw memory filled by assignment, so T has to be a plain C type.
template <class T>
T* heap(T value) {
    T* slot = static_cast<T*>(mg_malloc(sizeof(T)));
    *slot = value;
    return slot;
}

// The caller owns the result and either wraps it in a ListPtr or hands it over with a plain put.
Properties* inner_list() {
    Properties* inner = properties_new();
    properties_put_long_dup(inner, "inner", 1);
    return inner;
}

// Null counts as "no": the defaulted gets are called with a null default, so a missing list fails
// the check instead of crashing it. The length is tested before the get, because a get of an
// absent key raises.
bool is_inner_list(const Properties* list) {
    return list != nullptr && list->_length == 1 && properties_get_long(list, "inner") == 1;
}

// Builds a sequence of two lists, the first from inner_list and the second holding only "id". The
// caller owns the sequence and all it contains.
PropertiesList* list_of_two() {
    PropertiesList* lists = properties_list_new();
    ListPtr a(inner_list());
    ListPtr b = new_list();
    properties_put_string_dup(b.get(), "id", "seg");
    // seq_add copies the record itself but not what it points to, so for a moment the keys and
    // values are reachable from both `a` and `lists`.
    seq_add(lists, a.get(), sizeof(Properties));
    seq_add(lists, b.get(), sizeof(Properties));
    // release() first takes the record away from its smart pointer, then mg_free gives back just
    // the outer struct. Leaving the cleanup to ListPtr would free contents that `lists` still
    // uses.
    mg_free(a.release());  // contents now belong to `lists`
    mg_free(b.release());
    return lists;
}

// Checks by position, so the order in which list_of_two adds its elements matters.
bool is_list_of_two(const PropertiesList* lists) {
    return lists != nullptr && lists->_length == 2 && is_inner_list(&lists->_buffer[0]) &&
           std::strcmp(properties_get_string(&lists->_buffer[1], "id"), "seg") == 0;
}

// The samples have fixed addresses, so a get can show that a put made a copy: equal contents at a
// different address.
const uint8_t kOctets[] = {1, 2, 3};
int32_t any_value = 42;
const any kAny{&TC_long, &any_value};

// One row per value kind: how to store the kind's sample value (copying
// and plain puts) and how to read it back (mandatory and defaulted gets).
struct KindCase {
    const char* name;
    // The copying form: the sample stays with the row, which releases it itself where it was
    // allocated.
    std::function<void(Properties*, const char*)> put_dup;
    // The plain form: the sample is allocated with mg_malloc or a helper built on it, and belongs
    // to the list after the call.
    std::function<void(Properties*, const char*)> put_plain;
    // The mandatory get, which raises 36 when the key is absent. Tests also call it just to
    // provoke an error and then ignore the result.
    std::function<bool(const Properties*, const char*)> get_is_sample;
    std::function<bool(const Properties*, const char*)> get2_is_sample;
    // For the kinds returned by pointer this compares addresses, so the caller's own default has
    // to come back, not an equal copy of it.
    std::function<bool(const Properties*, const char*)> get2_absent_gives_default;
};

// The table is built on the first call and every caller gets the same vector. The test of
// mismatched kinds relies on that when it compares rows by address. A new row is picked up by the
// tests that loop over the table, and its type must differ from that of the other rows.
const std::vector<KindCase>& kinds() {
    static const std::vector<KindCase> cases = {
        {"string", [](Properties* l, const char* k) { properties_put_string_dup(l, k, "text"); },
         [](Properties* l, const char* k) { properties_put_string(l, k, heap(mg_strdup("text"))); },
         [](const Properties* l, const char* k) { return std::strcmp(properties_get_string(l, k), "text") == 0; },
         [](const Properties* l, const char* k) {
             // A writable array, because the get takes its default as a non-const char pointer.
             char def[] = "def";
             return std::strcmp(properties_get_string2(l, k, def), "text") == 0;
         },
         [](const Properties* l, const char* k) {
             char def[] = "def";
             return properties_get_string2(l, k, def) == def;
         }},
        {"any", [](Properties* l, const char* k) { properties_put_any_dup(l, k, &kAny); },
         [](Properties* l, const char* k) {
             // Two allocations change hands here, the any record and the number it points to; the
             // list has to release both.
             properties_put_any(l, k, heap(any{&TC_long, heap<int32_t>(42)}));
         },
         [](const Properties* l, const char* k) {
             any* a = properties_get_any(l, k);
             // The last condition rules out a shallow copy, in which the stored any would still
             // point at any_value.
             return a->_type == &TC_long && *static_cast<int32_t*>(a->_value) == 42 && a->_value != &any_value;
         },
         [](const Properties* l, const char* k) {
             any def{};
             any* a = properties_get_any2(l, k, &def);
             return a != &def && *static_cast<int32_t*>(a->_value) == 42;
         },
         [](const Properties* l, const char* k) {
             any def{};
             return properties_get_any2(l, k, &def) == &def;
         }},
        {"object", [](Properties* l, const char* k) { properties_put_object_dup(l, k, 77); },
         [](Properties* l, const char* k) { properties_put_object(l, k, heap<Object>(77)); },
         [](const Properties* l, const char* k) { return properties_get_object(l, k) == 77; },
         [](const Properties* l, const char* k) { return properties_get_object2(l, k, 5) == 77; },
         [](const Properties* l, const char* k) { return properties_get_object2(l, k, 5) == 5; }},
        {"short", [](Properties* l, const char* k) { properties_put_short_dup(l, k, -2); },
         [](Properties* l, const char* k) { properties_put_short(l, k, heap<int16_t>(-2)); },
         [](const Properties* l, const char* k) { return int32_t{properties_get_short(l, k)} == -2; },
         [](const Properties* l, const char* k) { return properties_get_short2(l, k, 9) == -2; },
         [](const Properties* l, const char* k) { return properties_get_short2(l, k, 9) == 9; }},
        {"long", [](Properties* l, const char* k) { properties_put_long_dup(l, k, -100000); },
         [](Properties* l, const char* k) { properties_put_long(l, k, heap<int32_t>(-100000)); },
         [](const Properties* l, const char* k) { return properties_get_long(l, k) == -100000; },
         [](const Properties* l, const char* k) { return properties_get_long2(l, k, 9) == -100000; },
         [](const Properties* l, const char* k) { return properties_get_long2(l, k, 9) == 9; }},
        {"ulong", [](Properties* l, const char* k) { properties_put_ulong_dup(l, k, 4000000000u); },
         [](Properties* l, const char* k) { properties_put_ulong(l, k, heap<uint32_t>(4000000000u)); },
         [](const Properties* l, const char* k) { return properties_get_ulong(l, k) == 4000000000u; },
         [](const Properties* l, const char* k) { return properties_get_ulong2(l, k, 9) == 4000000000u; },
         [](const Properties* l, const char* k) { return properties_get_ulong2(l, k, 9) == 9; }},
        {"boolean", [](Properties* l, const char* k) { properties_put_boolean_dup(l, k, 1); },
         [](Properties* l, const char* k) { properties_put_boolean(l, k, heap<uint8_t>(1)); },
         [](const Properties* l, const char* k) { return properties_get_boolean(l, k) == 1; },
         [](const Properties* l, const char* k) { return properties_get_boolean2(l, k, 0) == 1; },
         [](const Properties* l, const char* k) { return properties_get_boolean2(l, k, 0) == 0; }},
        {"OctetList",
         [](Properties* l, const char* k) {
             QRV_Types_OctetList octets{3, 3, const_cast<uint8_t*>(kOctets)};
             properties_put_OctetList_dup(l, k, &octets);
         },
         [](Properties* l, const char* k) {
             // The buffer needs its own allocation: the list frees it along with the record, which
             // it could not do with the static kOctets.
             auto* buffer = static_cast<uint8_t*>(mg_malloc(3));
             std::memcpy(buffer, kOctets, 3);
             properties_put_OctetList(l, k, heap(QRV_Types_OctetList{3, 3, buffer}));
         },
         [](const Properties* l, const char* k) {
             QRV_Types_OctetList* o = properties_get_OctetList(l, k);
             return o->_length == 3 && o->_buffer != kOctets && std::memcmp(o->_buffer, kOctets, 3) == 0;
         },
         [](const Properties* l, const char* k) {
             QRV_Types_OctetList def{};
             QRV_Types_OctetList* o = properties_get_OctetList2(l, k, &def);
             return o != &def && o->_length == 3;
         },
         [](const Properties* l, const char* k) {
             QRV_Types_OctetList def{};
             return properties_get_OctetList2(l, k, &def) == &def;
         }},
        {"properties",
         [](Properties* l, const char* k) {
             // The copying put leaves `inner` with this function, so the ListPtr has to release
             // it. The plain put below passes inner_list() straight on and must not wrap it.
             ListPtr inner(inner_list());
             properties_put_properties_dup(l, k, inner.get());
         },
         [](Properties* l, const char* k) { properties_put_properties(l, k, inner_list()); },
         [](const Properties* l, const char* k) { return is_inner_list(properties_get_properties(l, k)); },
         [](const Properties* l, const char* k) { return is_inner_list(properties_get_properties2(l, k, nullptr)); },
         [](const Properties* l, const char* k) {
             // Stays empty, as only its address is compared.
             Properties def{};
             return properties_get_properties2(l, k, &def) == &def;
         }},
        {"properties_list",
         [](Properties* l, const char* k) {
             fanout2_test::ListListPtr lists(list_of_two());
             properties_put_properties_list_dup(l, k, lists.get());
         },
         [](Properties* l, const char* k) { properties_put_properties_list(l, k, list_of_two()); },
         [](const Properties* l, const char* k) { return is_list_of_two(properties_get_properties_list(l, k)); },
         [](const Properties* l, const char* k) {
             return is_list_of_two(properties_get_properties_list2(l, k, nullptr));
         },
         [](const Properties* l, const char* k) {
             PropertiesList def{};
             return properties_get_properties_list2(l, k, &def) == &def;
         }},
    };
    return cases;
}

// Both forms of put go into one list under different keys, and the same check reads them back, so
// a value that was copied and one that was handed over must look alike to a reader.
TEST(PropertyKinds, EveryKindRoundTripsThroughCopyingAndPlainPuts) {
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.name);
        ListPtr list = new_list();
        c.put_dup(list.get(), "dup");
        c.put_plain(list.get(), "plain");
        EXPECT_TRUE(c.get_is_sample(list.get(), "dup"));
        EXPECT_TRUE(c.get_is_sample(list.get(), "plain"));
        EXPECT_TRUE(c.get2_is_sample(list.get(), "dup"));
        EXPECT_TRUE(c.get2_absent_gives_default(list.get(), "absent"));
        expect_catalog([&] { c.get_is_sample(list.get(), "absent"); }, 36, {"absent"});
    }
}

// Tries each ordered pair of different rows: ten kinds give 10 * 9 = 90 pairs. Nothing is
// converted between kinds, not even between numbers, so a short read as a long raises just as a
// text read as a list does.
TEST(PropertyKinds, AGetOfAnotherKindRaises37WhetherMandatoryOrNot) {
    for (const KindCase& stored : kinds()) {
        ListPtr list = new_list();
        stored.put_dup(list.get(), "v");
        for (const KindCase& asked : kinds()) {
            // Both loops walk the same static vector, so equal addresses mean the same row, whose
            // read would succeed.
            if (&asked == &stored) continue;
            SCOPED_TRACE(std::string(stored.name) + " read as " + asked.name);
            expect_catalog([&] { asked.get_is_sample(list.get(), "v"); }, 37, {"v"});
            // The default replaces only an absent key. A key present with another kind raises
            // rather than quietly giving the default.
            expect_catalog([&] { asked.get2_is_sample(list.get(), "v"); }, 37, {"v"});
        }
    }
}

TEST(PropertyKinds, CopyingPutsLeaveTheCallersValue) {
    ListPtr inner(inner_list());
    ListPtr list = new_list();
    properties_put_properties_dup(list.get(), "p", inner.get());
    // The get returns the stored list itself, so this put changes the copy held in `list`. If the
    // put had kept the caller's keys and values, the change would show up in `inner`.
    properties_put_long_dup(properties_get_properties(list.get(), "p"), "inner", 2);
    EXPECT_EQ(properties_get_long(inner.get(), "inner"), 1);

    char text[] = "abc";
    properties_put_string_dup(list.get(), "s", text);
    text[0] = 'x';
    EXPECT_STREQ(properties_get_string(list.get(), "s"), "abc");
}

TEST(PropertyKinds, AFailedDeepCopyRaisesAndPutsNothing) {
    ListPtr list = new_list();
    properties_put_long_dup(list.get(), "keep", 1);
    int32_t orphan = 3;
    const any broken{nullptr, &orphan};  // a value without a type cannot be copied
    // Checks only that something was raised, not which error it was.
    EXPECT_NE(raised_by([&] { properties_put_any_dup(list.get(), "a", &broken); }).key, -1);
    // The copy has to succeed before the list is touched. If the entry were added first, the
    // length would be 2 and "a" would be found without a usable value.
    EXPECT_EQ(list->_length, 1u);
    EXPECT_EQ(properties_find(list.get(), "a"), 0);
}

TEST(PropertiesGet, AbsentKeyWithoutMustGivesNullAndWrongTypeStillRaises) {
    ListPtr list = new_list();
    properties_put_string_dup(list.get(), "s", "x");
    // The last argument says whether the key must be present. With 0, absence gives null; with 1
    // it raises 36. A value of another type raises 37 even with 0, so null here means absent, not
    // mismatched.
    EXPECT_EQ(properties_get(list.get(), "none", &TC_long, 0), nullptr);
    expect_catalog([&] { properties_get(list.get(), "none", &TC_long, 1); }, 36, {"none"});
    expect_catalog([&] { properties_get(list.get(), "s", &TC_long, 0); }, 37, {"s"});
    EXPECT_EQ(properties_get_long2(list.get(), "none", 17), 17);
    expect_catalog([&] { properties_get_long2(list.get(), "s", 17); }, 37, {"s"});
}

TEST(PropertiesPut, ReplacingKeepsThePlaceAndReleasesTheOldValue) {
    ListPtr list = new_list();
    properties_put_string_dup(list.get(), "a", "first");
    properties_put_long_dup(list.get(), "b", 2);
    // The new value also has another kind, so type and value must be exchanged together, while the
    // entry stays at index 0 instead of moving to the end.
    properties_put_properties(list.get(), "a", inner_list());  // old text released (ASan)
    ASSERT_EQ(list->_length, 2u);
    EXPECT_STREQ(list->_buffer[0].key, "a");
    EXPECT_STREQ(list->_buffer[1].key, "b");
    EXPECT_TRUE(is_inner_list(properties_get_properties(list.get(), "a")));
    // The key given to a put is copied: the caller may pass the stored key itself.
    properties_put_long_dup(list.get(), list->_buffer[1].key, 3);
    EXPECT_EQ(properties_get_long(list.get(), "b"), 3);
}

// Large lists are looked up through a key index kept beside them. Whatever
// else changes the list between puts (removals, appends and reorderings
// done directly on the sequence, decoding into the record, release and
// reuse), a put must still find the first property with its key, as a scan
// does. A plain vector is the model.
class LargeListModel {
public:
    // Borrows the list, which must outlive the model. It also has to be empty at this point,
    // because the model starts empty and the two are compared entry by entry.
    explicit LargeListModel(Properties* list) : list_(list) {}

    // Mirrors the rule for puts: the first entry with the key gets the new value in its place, and
    // a key not found is appended at the end. Later duplicates stay untouched.
    void put(const std::string& key, int32_t value) {
        properties_put_long_dup(list_, key.c_str(), value);
        for (auto& e : model_)
            if (e.first == key) {
                e.second = value;
                return;
            }
        model_.emplace_back(key, value);
    }
    // Removes the first match in both, and the entries behind it move up by one. With an absent
    // key, both stay as they are.
    void remove(const std::string& key) {
        properties_remove_and_destroy(list_, key.c_str());
        for (auto it = model_.begin(); it != model_.end(); ++it)
            if (it->first == key) {
                model_.erase(it);
                return;
            }
    }
    void append_directly(const std::string& key, int32_t value) {  // may repeat a key
        // The list will own this entry, so key and value are allocated separately. A pointer into
        // the std::string would dangle and could not be released with the list.
        Property p{mg_strdup(key.c_str()), {&TC_long, heap<int32_t>(value)}};
        seq_add(list_, &p, sizeof p);
        model_.emplace_back(key, value);
    }
    void swap_directly(uint32_t i, uint32_t j) {
        // Without this return, the modulo below would divide by zero. Testing the model is enough,
        // as its size equals the list's length after each checked operation.
        if (model_.empty()) return;
        // Brings an arbitrary number into range: with 5 entries, 12 becomes index 2. Both indexes
        // may come out equal, and the swap then changes nothing.
        i %= list_->_length;
        j %= list_->_length;
        // Exchanges whole entries, so each key keeps its value and nothing is allocated or
        // released. The length stays the same too, so it gives no hint that positions have
        // changed.
        std::swap(list_->_buffer[i], list_->_buffer[j]);
        std::swap(model_[i], model_[j]);
    }
    // Encodes the list, empties it and decodes the bytes into the same record. The model is left
    // alone on purpose: order, values and repeated keys must all survive the round trip.
    void decode_into_record() {
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        properties_encode(TC_QRV_Fanout2_Properties, list_, &bytes, &length);
        // Releases the entries but keeps the record. Without this call, decoding would overwrite
        // the pointers to the old entries and leak them.
        properties_delete(list_);
        properties_decode(TC_QRV_Fanout2_Properties, bytes, length, list_);
        // The encoded bytes belong to the caller of properties_encode.
        mg_free(bytes);
    }
    void release_and_reuse() {
        properties_delete(list_);
        model_.clear();
    }
    // Compares position by position, so a wrong order fails as well as a wrong value. A failed
    // ASSERT leaves only this function, so the caller has to look for the failure itself.
    void check() const {
        // Comes first because the loop indexes both sides by the list's length, and a shorter
        // model would be read past its end.
        ASSERT_EQ(list_->_length, model_.size());
        for (uint32_t i = 0; i < list_->_length; ++i) {
            ASSERT_STREQ(list_->_buffer[i].key, model_[i].first.c_str()) << i;
            ASSERT_EQ(*static_cast<int32_t*>(list_->_buffer[i].value._value), model_[i].second) << i;
        }
    }

private:
    Properties* list_;
    // Key and value pairs in list order. A vector rather than a map, because keys may repeat and
    // positions count.
    std::vector<std::pair<std::string, int32_t>> model_;
};

TEST(PropertiesPut, LargeListsAgreeWithAScanUnderEveryKindOfChange) {
    // The seed is fixed and the standard defines the generator's sequence, so a failure at a given
    // operation comes back on each run.
    std::mt19937 rng(6007);
    ListPtr list = new_list();
    LargeListModel model(list.get());
    // With only 300 possible keys, puts and removals often meet a key that is already in the list.
    auto key = [&] { return "key-" + std::to_string(rng() % 300); };
    for (int op = 0; op < 6000; ++op) {
        const auto kind = static_cast<unsigned>(rng() % 100);
        // The limits set the mix: 70% puts, 10% removals, 8% swaps, 7% direct appends, 4% round
        // trips through the encoder and 1% releases. The two random numbers passed to a swap may
        // be drawn in either order, which makes no difference as swapping i with j equals swapping
        // j with i.
        if (kind < 70) model.put(key(), int32_t(op));
        else if (kind < 80) model.remove(key());
        else if (kind < 88) model.swap_directly(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()));
        else if (kind < 95) model.append_directly(key(), int32_t(op));
        else if (kind < 99) model.decode_into_record();
        else model.release_and_reuse();
        // Checking after each operation names the one that broke the list. The wrapper ends the
        // test when check() has failed; otherwise the loop would go on with a list and a model
        // that disagree.
        ASSERT_NO_FATAL_FAILURE(model.check()) << "after operation " << op << " of kind " << kind;
    }
}

// More lists built side by side than the index keeps, and a record
// released and built again from scratch through the sequence services.
TEST(PropertiesPut, ManyLargeListsSideBySideAndARecordBuiltAgain) {
    std::vector<ListPtr> lists;
    for (int i = 0; i < 7; ++i) lists.push_back(new_list());
    // The inner loop runs over the lists, so each put goes to a different list than the one
    // before. Keys repeat after 150, so k = 150 to 199 replace the first 50 values: "k7" is stored
    // as 7 and later becomes 157, and the length stays at 150.
    for (int k = 0; k < 200; ++k)
        for (auto& l : lists) properties_put_long_dup(l.get(), ("k" + std::to_string(k % 150)).c_str(), k);
    for (auto& l : lists) {
        ASSERT_EQ(l->_length, 150u);
        EXPECT_EQ(properties_get_long(l.get(), "k7"), 157);
    }

    Properties* record = lists[0].get();
    for (int round = 0; round < 3; ++round) {
        // Empties the record in place, so the next entries live under the same record address as
        // the old ones. What was remembered about the earlier contents no longer holds.
        properties_delete(record);
        for (int k = 0; k < 150; ++k) {
            // Each round shifts the keys by one place: position 3 holds "k3" in round 0 but "k4"
            // in round 1. A position kept from the round before would therefore make the put below
            // replace the wrong entry.
            Property p{mg_strdup(("k" + std::to_string((k + round) % 150)).c_str()), {&TC_long, heap<int32_t>(-k)}};
            seq_add(record, &p, sizeof p);
        }
        properties_put_long_dup(record, "k3", 99);  // present: replaced in its place
        ASSERT_EQ(record->_length, 150u);
        // The key at position k is (k + round) % 150, so "k3" sits at 3, 2 and 1 in the three
        // rounds. Adding 150 keeps the left side from going negative if more rounds are added.
        EXPECT_EQ(properties_get_property_index(record, "k3"), (3 - round + 150) % 150);
        EXPECT_EQ(properties_get_long(record, "k3"), 99);
    }
}

TEST(PropertiesLookup, EmptyListAndExactKeys) {
    ListPtr list = new_list();
    // The two lookups report absence differently: find gives 0, while the index gives -1, since 0
    // is a valid position.
    EXPECT_EQ(properties_find(list.get(), "a"), 0);
    EXPECT_EQ(properties_get_property_index(list.get(), "a"), -1);
    // Keys that differ only in case are two separate properties, and a mere prefix such as "ke"
    // finds nothing.
    properties_put_long_dup(list.get(), "Key", 1);
    properties_put_long_dup(list.get(), "key", 2);
    EXPECT_EQ(properties_get_property_index(list.get(), "key"), 1);
    EXPECT_EQ(properties_find(list.get(), "ke"), 0);
    EXPECT_EQ(properties_find(list.get(), "KEY"), 0);
}

TEST(PropertiesLookup, WithDuplicateKeysTheFirstCounts) {
    // Lists decoded from elsewhere may repeat a key.
    ListPtr list = new_list();
    properties_put_long_dup(list.get(), "k", 1);
    properties_put_long_dup(list.get(), "other", 0);
    // Added through the sequence because a put would replace the first "k" and never create a
    // duplicate. The list now reads k=1, other=0, k=2.
    Property second{mg_strdup("k"), {&TC_long, heap<int32_t>(2)}};
    seq_add(list.get(), &second, sizeof second);

    EXPECT_EQ(properties_get_property_index(list.get(), "k"), 0);
    EXPECT_EQ(properties_get_long(list.get(), "k"), 1);
    properties_put_long_dup(list.get(), "k", 5);  // replaces the first
    // Read from the buffer directly, since a get by key reaches only the first of the two entries.
    EXPECT_EQ(*static_cast<int32_t*>(list->_buffer[0].value._value), 5);
    EXPECT_EQ(*static_cast<int32_t*>(list->_buffer[2].value._value), 2);
    // Leaves other=0, k=2, so the entry that was hidden until now becomes the one a get finds.
    properties_remove_and_destroy(list.get(), "k");  // removes the first
    EXPECT_EQ(properties_get_long(list.get(), "k"), 2);
}

TEST(PropertiesRemove, ReturnsTheRemovedPropertyAndKeepsTheOrder) {
    ListPtr list = new_list();
    for (const char* key : {"a", "b", "c"}) properties_put_string_dup(list.get(), key, key);
    // The entry is handed to the caller, who must release it; the list no longer refers to it.
    Property* removed = properties_remove(list.get(), "b");
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed->key, "b");
    // A text is stored as the address of a char pointer, hence the cast to char** and the extra
    // dereference.
    EXPECT_STREQ(*static_cast<char**>(removed->value._value), "b");
    // Two steps are needed: this frees the key and the value inside the entry, and mg_free then
    // frees the entry itself.
    qrv_free_generic(removed, &TC_QRV_Fanout2_Property);
    mg_free(removed);
    ASSERT_EQ(list->_length, 2u);
    EXPECT_STREQ(list->_buffer[0].key, "a");
    EXPECT_STREQ(list->_buffer[1].key, "c");

    EXPECT_EQ(properties_remove(list.get(), "b"), nullptr);
    properties_remove_and_destroy(list.get(), "b");  // absent: nothing
    properties_remove_and_destroy(list.get(), "a");
    EXPECT_EQ(list->_length, 1u);
}

TEST(PropertiesLifecycle, DeleteCloneFreeAndReuse) {
    // Both deletes accept null and do nothing.
    properties_delete(nullptr);
    properties_list_delete(nullptr);

    ListPtr list = new_list();
    properties_put_properties(list.get(), "p", inner_list());
    properties_put_string_dup(list.get(), "s", "x");
    // The clone is examined only after the original has been emptied, so any key or value shared
    // by the two would be read after its release.
    ListPtr copy(properties_clone(list.get()));
    // Releases the entries and resets the record without freeing it. That is why the record can be
    // read and filled again below, and why the ListPtr still has to free it.
    properties_delete(list.get());
    EXPECT_EQ(list->_length, 0u);
    EXPECT_EQ(list->_buffer, nullptr);
    properties_put_long_dup(list.get(), "again", 1);  // the record is reusable
    EXPECT_EQ(list->_length, 1u);

    EXPECT_TRUE(is_inner_list(properties_get_properties(copy.get(), "p")));
    EXPECT_STREQ(properties_get_string(copy.get(), "s"), "x");

    fanout2_test::ListListPtr lists(list_of_two());
    fanout2_test::ListListPtr lists_copy(properties_list_clone(lists.get()));
    properties_list_delete(lists.get());
    EXPECT_TRUE(is_list_of_two(lists_copy.get()));

    // Holds indeterminate values until properties_init sets it up, so it must not be read or put
    // into before that.
    Properties stack_list;
    properties_init(&stack_list);
    EXPECT_EQ(stack_list._length, 0u);
}

TEST(PropertiesLifecycle, FreeReleasesKeysButNotValues) {
    int32_t values[2] = {1, 2};  // values owned by the caller
    Properties* list = properties_new();
    // The basic put stores the pointer it is given without copying. The values here lie on the
    // stack, so this list must go through properties_free; properties_delete would try to release
    // them.
    properties_put(list, "a", &TC_long, &values[0]);
    properties_put(list, "b", &TC_long, &values[1]);
    properties_free(list);
    EXPECT_EQ(list->_length, 0u);
    // properties_free leaves the record itself, which properties_new allocated, to the caller.
    mg_free(list);
    EXPECT_EQ(values[1], 2);
}

// Builds a text property whose key and text are borrowed literals; only the slot holding the text
// pointer is on the heap. Callers therefore free value._value with mg_free and nothing else, as
// releasing the whole property would try to free the literals.
Property text_property(const char* key, const char* text) {
    return Property{const_cast<char*>(key), {&TC_string, heap(const_cast<char*>(text))}};
}

TEST(PropertyCompare, EqualNeedsSameKeyTypeAndValue) {
    int32_t five = 5;
    uint32_t ufive = 5;
    int32_t six = 6;
    Property a{const_cast<char*>("n"), {&TC_long, &five}};
    // The 5 lives in separate memory, so equality has to come from comparing the values and not
    // the addresses.
    Property same{const_cast<char*>("n"), {&TC_long, heap<int32_t>(5)}};
    // The same number under another type code: the type is part of the comparison, so it is not
    // equal to the long 5.
    Property as_ulong{const_cast<char*>("n"), {&TC_ulong, &ufive}};
    Property other_key{const_cast<char*>("m"), {&TC_long, &five}};
    Property other_value{const_cast<char*>("n"), {&TC_long, &six}};
    EXPECT_EQ(property_equal(&a, &same), 1);
    EXPECT_EQ(property_equal(&a, &as_ulong), 0);
    EXPECT_EQ(property_equal(&a, &other_key), 0);
    EXPECT_EQ(property_equal(&a, &other_value), 0);
    // For values that are not texts, a match comes down to the same test of key, type and value.
    EXPECT_EQ(property_match(&a, &same), 1);
    EXPECT_EQ(property_match(&a, &as_ulong), 0);
    mg_free(same.value._value);
}

TEST(PropertyCompare, MatchTakesTheFirstTextAsAPattern) {
    struct Case {
        const char* key_b;
        const char* pattern;
        const char* text;
        int expected;
    };
    // A pattern has to cover the whole text: "*.toc" takes "x.toc" but not "x.tocs". In "[a-c]?"
    // the b falls in the range and the z fills the question mark. The row with key "g" shows that
    // the keys must agree even if the text fits.
    const Case cases[] = {
        {"f", "*.toc", "x.toc", 1}, {"f", "*.toc", "x.tocs", 0}, {"g", "*.toc", "x.toc", 0}, {"f", "x.toc", "x.toc", 1},
        {"f", "[a-c]?", "bz", 1},   {"f", "[", "x", 0},  // a malformed pattern matches nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        Property a = text_property("f", c.pattern);
        Property b = text_property(c.key_b, c.text);
        // The order of the arguments matters: the first one supplies the pattern, the second the
        // text to be tested.
        EXPECT_EQ(property_match(&a, &b), c.expected);
        mg_free(a.value._value);
        mg_free(b.value._value);
    }
    // A text pattern against a value that is not a text never matches.
    int32_t n = 1;
    // "*" would match any text and the keys are equal, so only the kind of the second value can
    // make this fail.
    Property a = text_property("f", "*");
    Property number{const_cast<char*>("f"), {&TC_long, &n}};
    EXPECT_EQ(property_match(&a, &number), 0);
    mg_free(a.value._value);
}

}  // namespace
