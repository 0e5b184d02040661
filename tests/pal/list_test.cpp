// Growable list: descriptor reuse, growth, iteration order and a randomized
// comparison against a simple model.
#include <fanout2/pal_list.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "pal/alloc_fault.hpp"

namespace {

// Owns a list for one test.
class ListTest : public ::testing::Test {
protected:
    // Runs after every test, also those that already destroyed their list: Destroy leaves list_
    // null, and an empty handle is accepted here.
    void TearDown() override { PalList1Destroy(&list_); }

    // Overwrites list_, so a test that wants a second list destroys the first one beforehand. A
    // failed ASSERT_EQ returns from make() only; the calling test goes on.
    void make(int32_t count, int32_t step) { ASSERT_EQ(PalList1Create(&list_, count, step), 0); }

    // Walks the list with its iterator: descriptors from newest to oldest.
    std::vector<int32_t> walk() {
        // A list without elements still gets an iterator; it reports the end at its first step.
        // The checks are EXPECT_ because ASSERT_ cannot be used in a function that returns a
        // value.
        PalList1Iterator it{};
        EXPECT_EQ(PalList1IteratorCreate(&list_, &it).code, PAL_SUCCESS);
        std::vector<int32_t> seen;
        for (;;) {
            // Preset to a number that is no descriptor, so a step that succeeds without storing
            // one shows up as -7 in the returned vector.
            int32_t d = -7;
            void* v = nullptr;
            const PalError e = it.next(&it.state, &d, &v);
            if (e.code == PAL_END_OF_LIST) {
                EXPECT_EQ(e.location, 4);
                break;
            }
            EXPECT_EQ(e.code, PAL_SUCCESS);
            EXPECT_EQ(v, PalList1Access(&list_, d));
            seen.push_back(d);
        }
        EXPECT_EQ(it.end(&it.state).code, PAL_SUCCESS);
        EXPECT_EQ(it.state, nullptr);
        return seen;
    }

    // Null until make() runs; the argument tests use it in that state as an empty handle.
    PalList1* list_ = nullptr;
    // Only the addresses of these bytes matter: they are distinct values to store and compare, and
    // the contents are not read.
    char items_[16] = {};
};

TEST_F(ListTest, GrowsByItsStep) {
    // Four slots and a step of 4: additions 0 to 3 fill the list, and the fifth grows it to 4 + 4
    // = 8 while returning the next descriptor, 4.
    make(4, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PalList1Add(&list_, &items_[i]), i);
    EXPECT_EQ(PalList1GetSize(&list_), 4);
    EXPECT_EQ(PalList1Add(&list_, &items_[4]), 4);
    EXPECT_EQ(PalList1GetSize(&list_), 8);
    // Growth must keep every descriptor already given out, with its value.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(PalList1Access(&list_, i), &items_[i]);
    PalList1SetSize(&list_, 1);  // no effect
    EXPECT_EQ(PalList1GetSize(&list_), 8);
    EXPECT_EQ(PalList1Access(&list_, 4), &items_[4]);
    EXPECT_EQ(PalList1Add(&list_, &items_[5]), 5);
}

TEST_F(ListTest, ReusesLastRemovedFirst) {
    make(4, 4);
    for (int i = 0; i < 4; ++i) PalList1Add(&list_, &items_[i]);
    // A removed descriptor reads as null and cannot be removed twice. The next addition takes it
    // again, so descriptor 1 now stands for a different value.
    EXPECT_EQ(PalList1Remove(&list_, 1), 0);
    EXPECT_EQ(PalList1Access(&list_, 1), nullptr);
    EXPECT_EQ(PalList1Remove(&list_, 1), -1);
    EXPECT_EQ(PalList1Add(&list_, &items_[9]), 1);
    // Removing 2 and then 0 leaves 0 on top of the freed descriptors, so the additions return 0
    // and then 2. With all four slots taken again, the next addition grows the list and returns 4.
    EXPECT_EQ(PalList1Remove(&list_, 2), 0);
    EXPECT_EQ(PalList1Remove(&list_, 0), 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[10]), 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[11]), 2);
    EXPECT_EQ(PalList1Add(&list_, &items_[12]), 4);  // then never-used slots, in order
    EXPECT_EQ(PalList1GetSize(&list_), 8);
}

TEST_F(ListTest, IteratesNewestToOldest) {
    make(4, 4);
    char a = 'a', b = 'b', c = 'c';
    PalList1Add(&list_, &a);
    PalList1Add(&list_, &b);
    PalList1Add(&list_, &c);
    PalList1Iterator it{};
    PalError e = PalList1IteratorCreate(&list_, &it);
    EXPECT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(e.location, 4);
    std::string order;
    int32_t d;
    void* v;
    // The record is assigned inside the condition, so after the loop e still holds the end-of-list
    // record that the checks below examine.
    while ((e = it.next(&it.state, &d, &v)).code == PAL_SUCCESS) {
        EXPECT_EQ(e.location, 5);
        order += *static_cast<char*>(v);
    }
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(e.code, PAL_END_OF_LIST);
    EXPECT_EQ(e.location, 4);
    EXPECT_EQ(e.nativeError, 0);
    e = it.end(&it.state);
    EXPECT_EQ(e.code, PAL_SUCCESS);
    EXPECT_EQ(e.location, 1);

    PalList1Remove(&list_, 0);
    PalList1Remove(&list_, 1);
    PalList1Remove(&list_, 2);
    EXPECT_TRUE(walk().empty());  // empty list: -6 at the first step
}

TEST_F(ListTest, IteratorReadsTheListLive) {
    make(8, 8);
    // Descriptors 0 to 5 are live, so the first step yields 5, the newest.
    for (int i = 0; i < 6; ++i) PalList1Add(&list_, &items_[i]);
    PalList1Iterator it{};
    ASSERT_EQ(PalList1IteratorCreate(&list_, &it).code, PAL_SUCCESS);
    int32_t d;
    void* v;
    ASSERT_EQ(it.next(&it.state, &d, &v).code, PAL_SUCCESS);
    EXPECT_EQ(d, 5);
    PalList1Add(&list_, &items_[6]);  // newer than the position: not visited
    PalList1Remove(&list_, 3);        // older, removed before reached: skipped
    std::vector<int32_t> rest;
    while (it.next(&it.state, &d, &v).code == PAL_SUCCESS) rest.push_back(d);
    // From 5 the walk goes on to 4, skips the removed 3 and ends with 2, 1, 0. Descriptor 6 is
    // absent because it was added behind the position.
    EXPECT_EQ(rest, (std::vector<int32_t>{4, 2, 1, 0}));
    it.end(&it.state);

    // Removing the element the iterator stands on ends the walk without
    // following the free chain.
    ASSERT_EQ(PalList1IteratorCreate(&list_, &it).code, PAL_SUCCESS);
    ASSERT_EQ(it.next(&it.state, &d, &v).code, PAL_SUCCESS);
    // Here d is 6, the newest. Descriptors 5, 4, 2, 1 and 0 are still live, so the end reported
    // next comes from the lost position and not from an empty list.
    ASSERT_EQ(PalList1Remove(&list_, d), 0);
    EXPECT_EQ(it.next(&it.state, &d, &v).code, PAL_END_OF_LIST);
    it.end(&it.state);
}

// The whole record: code, native error (always 0 here) and location.
void expect_record(PalError e, int32_t code, int32_t location, const char* what) {
    // The label tells which call failed, since the failure itself is reported at these shared
    // lines.
    EXPECT_EQ(e.code, code) << what;
    EXPECT_EQ(e.nativeError, 0) << what;
    EXPECT_EQ(e.location, location) << what;
}

TEST_F(ListTest, IteratorArgumentErrors) {
    PalList1Iterator it{};
    // make() has not run, so list_ is an empty handle as well. Location 0 shows that the iterator
    // argument is judged before the handle.
    expect_record(PalList1IteratorCreate(&list_, nullptr), PAL_INVALID_ARGUMENT, 0, "NULL iterator");
    expect_record(PalList1IteratorCreate(&list_, &it), PAL_INVALID_ARGUMENT, 1, "empty handle");
    expect_record(PalList1IteratorCreate(nullptr, &it), PAL_INVALID_ARGUMENT, 1, "NULL handle address");
    make(2, 2);
    PalError e;
    {
        // The first allocation inside this scope fails. Leaving the scope disarms the fault, so
        // the creation further down can succeed; e is declared outside to outlive it.
        fanout2::pal::AllocationFault fault(1);
        e = PalList1IteratorCreate(&list_, &it);
    }
    expect_record(e, PAL_NO_MEMORY, 3, "state allocation");

    ASSERT_EQ(PalList1IteratorCreate(&list_, &it).code, PAL_SUCCESS);
    int32_t d;
    void* v;
    // Each row spoils one argument of an otherwise valid call, and location names the one that was
    // refused.
    struct Case {
        PalList1IteratorState** state;
        int32_t* d;
        void** v;
        int32_t location;
    };
    // A valid address that holds a null state is told apart from a null address: location 3
    // instead of 0.
    PalList1IteratorState* none = nullptr;
    for (const Case& c : {Case{nullptr, &d, &v, 0}, Case{&it.state, nullptr, &v, 1}, Case{&it.state, &d, nullptr, 2},
                          Case{&none, &d, &v, 3}}) {
        expect_record(PalList1IteratorNext(c.state, c.d, c.v), PAL_INVALID_ARGUMENT, c.location, "next");
    }
    expect_record(PalList1IteratorEnd(nullptr), PAL_INVALID_ARGUMENT, 0, "end of NULL");
    expect_record(PalList1IteratorEnd(&it.state), PAL_SUCCESS, 1, "end");
    EXPECT_EQ(it.state, nullptr);
}

TEST_F(ListTest, CreateAndEmptyHandleRules) {
    // A marker that is only compared, never used as a list. It shows whether Create wrote to the
    // handle: still the marker means untouched, null means cleared.
    PalList1* const sentinel = reinterpret_cast<PalList1*>(&items_);
    PalList1* handle = sentinel;
    EXPECT_EQ(PalList1Create(&handle, 4, -1), -1);
    EXPECT_EQ(handle, sentinel);  // negative step: handle as it was
    EXPECT_EQ(PalList1Create(&handle, -1, 4), -1);
    EXPECT_EQ(handle, nullptr);  // negative count: handle cleared
    EXPECT_EQ(PalList1Create(nullptr, 4, 4), -1);
    for (int n = 1; n <= 2; ++n) {  // the record, then the slot array
        // Set again in each round, otherwise the null left by the round before would satisfy the
        // last check even if Create wrote nothing.
        handle = sentinel;
        fanout2::pal::AllocationFault fault(n);
        EXPECT_EQ(PalList1Create(&handle, 4, 4), -1);
        // Proves that Create really reached its n-th allocation, so the -1 comes from the injected
        // failure and not from an earlier refusal.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(handle, nullptr);
    }

    // Every operation on an empty handle (and on a NULL address).
    for (PalList1** h : {&list_, static_cast<PalList1**>(nullptr)}) {
        // list_ has not been created yet, so the first round passes the address of a null handle
        // and the second a null address. Both give the same results.
        EXPECT_EQ(PalList1Add(h, items_), -1);
        EXPECT_EQ(PalList1Remove(h, 0), -1);
        EXPECT_EQ(PalList1Access(h, 0), nullptr);
        EXPECT_EQ(PalList1GetSize(h), 0);
        PalList1SetSize(h, 4);
        PalList1Destroy(h);
    }

    make(2, 2);
    // With two slots the valid range is 0 to 1: one value below it, the first one past it and one
    // far outside.
    for (int32_t bad : {-1, 2, 1000}) {
        EXPECT_EQ(PalList1Remove(&list_, bad), -1);
        EXPECT_EQ(PalList1Access(&list_, bad), nullptr);
    }
    PalList1Destroy(&list_);
    EXPECT_EQ(list_, nullptr);
}

TEST_F(ListTest, ListsThatCannotTakeTheSlotRefuseAdditions) {
    // Growth step 0, full; initial count 0 with step 0. The sanitizer build
    // checks that nothing is written outside the array.
    make(2, 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[0]), 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[1]), 1);
    // Both slots are taken and the step is 0, so there is nothing to grow by: the addition is
    // refused and the size stays 2.
    EXPECT_EQ(PalList1Add(&list_, &items_[2]), -1);
    EXPECT_EQ(PalList1GetSize(&list_), 2);
    EXPECT_EQ(PalList1Remove(&list_, 0), 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[3]), 0);  // a freed slot still works
    // The order follows the additions, not the numbers: descriptor 0 was freed and added again
    // after 1, so it is the newest.
    EXPECT_EQ(walk(), (std::vector<int32_t>{0, 1}));
    PalList1Destroy(&list_);

    make(0, 0);
    EXPECT_EQ(PalList1GetSize(&list_), 0);
    EXPECT_EQ(PalList1Add(&list_, &items_[0]), -1);
    EXPECT_EQ(PalList1Access(&list_, 0), nullptr);
    EXPECT_TRUE(walk().empty());
    PalList1Destroy(&list_);

    make(0, 3);  // count 0 with a step grows on the first addition
    EXPECT_EQ(PalList1Add(&list_, &items_[0]), 0);
    EXPECT_EQ(PalList1GetSize(&list_), 3);
}

TEST_F(ListTest, FailedGrowthLeavesTheListUnchanged) {
    make(1, 1);
    ASSERT_EQ(PalList1Add(&list_, &items_[0]), 0);
    {
        // The only slot is taken, so the addition has to grow the array, and that allocation is
        // the one that fails.
        fanout2::pal::AllocationFault fault(1);
        EXPECT_EQ(PalList1Add(&list_, &items_[1]), -1);
    }
    EXPECT_EQ(PalList1GetSize(&list_), 1);
    EXPECT_EQ(walk(), (std::vector<int32_t>{0}));
    // The repeated addition gets descriptor 1, so the failed attempt used up no descriptor.
    EXPECT_EQ(PalList1Add(&list_, &items_[1]), 1);
    EXPECT_EQ(walk(), (std::vector<int32_t>{1, 0}));
}

// Slots added by growth hold no element until an addition takes them. The
// allocator often hands a growing array the memory of a list destroyed
// before, whose slots were in use: none of that may show through.
TEST_F(ListTest, GrownSlotsHoldNoStaleElements) {
    // Large enough for the biggest step: 4 * 256 = 1024 additions, each with its own address.
    static char items[1024];
    for (int32_t step : {4, 16, 64, 256}) {
        for (int round = 0; round < 5; ++round) {
            PalList1* old = nullptr;
            ASSERT_EQ(PalList1Create(&old, step, step), 0);
            // Fills 4 * step slots, so the blocks released by Destroy held live elements in every
            // slot.
            for (int32_t i = 0; i < 4 * step; ++i) PalList1Add(&old, &items[i % 1024]);
            PalList1Destroy(&old);

            make(step, step);
            // step + 1 additions force exactly one growth, to 2 * step slots. For step 4 that
            // leaves descriptors 5, 6 and 7 never used, and those are the ones checked below.
            for (int32_t i = 0; i <= step; ++i) ASSERT_EQ(PalList1Add(&list_, &items[i % 1024]), i);
            ASSERT_EQ(PalList1GetSize(&list_), 2 * step);
            for (int32_t d = step + 1; d < 2 * step; ++d) {
                ASSERT_EQ(PalList1Access(&list_, d), nullptr) << "step " << step << ", descriptor " << d;
                ASSERT_EQ(PalList1Remove(&list_, d), -1) << "step " << step << ", descriptor " << d;
            }
            EXPECT_EQ(walk().size(), static_cast<size_t>(step) + 1);
            PalList1Destroy(&list_);
        }
    }
}

TEST_F(ListTest, RandomSequenceMatchesModel) {
    // Model: descriptor -> value in order of addition, a LIFO stack of freed
    // descriptors, and the count of slots ever used.
    std::mt19937 rng(20261222);
    for (int32_t step : {1, 3, 64}) {
        // Step 1 starts from an empty array and grows at nearly every new slot; the other steps
        // start with 5 slots.
        make(step == 1 ? 0 : 5, step);
        std::vector<std::pair<int32_t, void*>> live;  // oldest first
        std::vector<int32_t> freed;
        int32_t used = 0;
        static char pool[512];
        for (int op = 0; op < 4000; ++op) {
            // An empty list forces an addition. Otherwise 55 of 100 operations add, so the list
            // tends to grow while freed descriptors are reused all the time.
            const bool add = live.empty() || rng() % 100 < 55;
            if (add) {
                // The pool has 512 addresses, so the same value can be stored under several
                // descriptors; elements must be told apart by descriptor alone.
                void* value = &pool[rng() % sizeof pool];
                int32_t expect;
                if (!freed.empty()) {
                    // The most recently freed descriptor comes back first; a new one is taken only
                    // when none is free.
                    expect = freed.back();
                    freed.pop_back();
                } else {
                    expect = used++;
                }
                ASSERT_EQ(PalList1Add(&list_, value), expect) << "op " << op;
                live.emplace_back(expect, value);
            } else {
                const size_t i = rng() % live.size();
                const int32_t d = live[i].first;
                ASSERT_EQ(PalList1Remove(&list_, d), 0);
                // Erasing keeps the others in order of addition, which the reversed comparison
                // with walk() relies on.
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                freed.push_back(d);
                ASSERT_EQ(PalList1Access(&list_, d), nullptr);
            }
            ASSERT_GE(PalList1GetSize(&list_), used);
            // A full walk visits every live element, so it is done on every 97th operation only,
            // starting with the first.
            if (op % 97 == 0) {
                std::vector<int32_t> expect;
                for (auto it = live.rbegin(); it != live.rend(); ++it) expect.push_back(it->first);
                ASSERT_EQ(walk(), expect) << "op " << op;
                for (auto& [d, v] : live) ASSERT_EQ(PalList1Access(&list_, d), v);
            }
        }
        // The next round's make() overwrites list_, so this list has to go first.
        PalList1Destroy(&list_);
    }
}

}  // namespace
