// The runtime's allocator hands small freed blocks out again: every block
// must still hold what was asked for, be zero-filled from mg_calloc, and be
// a block of its own.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <uko/memory.h>

namespace {

struct Block {
    uint8_t* p;
    std::size_t n;
    uint8_t mark;
};

// Fills each live block with its own mark; a block handed out twice, or one
// smaller than asked for, shows as another block's mark.
void fill(const Block& b) { std::memset(b.p, b.mark, b.n); }
bool intact(const Block& b) {
    for (std::size_t i = 0; i < b.n; ++i)
        if (b.p[i] != b.mark) return false;
    return true;
}

TEST(Memory, ReusedBlocksHoldTheirSizeAndStaySeparate) {
    const std::size_t sizes[] = {0, 1, 7, 8, 23, 24, 25, 39, 40, 41, 55, 56, 57, 100, 4000};
    std::vector<Block> live;
    uint8_t mark = 1;
    for (std::size_t round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < 300; ++i) {
            const std::size_t n = sizes[(i * 7 + round) % std::size(sizes)];
            auto* p = static_cast<uint8_t*>(i % 3 == 0 ? mg_calloc(1, n) : mg_malloc(n));
            ASSERT_NE(p, nullptr);
            if (i % 3 == 0) {
                for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(p[k], 0) << "calloc of " << n << " not zero-filled";
            }
            EXPECT_GE(malloc_usable_size(p), n);
            live.push_back({p, n, mark});
            fill(live.back());
            mark = static_cast<uint8_t>(mark % 250 + 1);
        }
        // Free every other block, in an order unlike the allocation's.
        std::vector<Block> kept;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if ((i + round) % 2 == 0) {
                ASSERT_TRUE(intact(live[i])) << "block of " << live[i].n << " bytes overwritten";
                mg_free(live[i].p);
            } else {
                kept.push_back(live[i]);
            }
        }
        live.swap(kept);
    }
    for (const Block& b : live) {
        EXPECT_TRUE(intact(b)) << "block of " << b.n << " bytes overwritten";
        mg_free(b.p);
    }
}

// A recycled block is cleared by mg_calloc, whatever it held.
TEST(Memory, CallocClearsARecycledBlock) {
    for (std::size_t n : {1u, 24u, 40u, 56u}) {
        auto* p = static_cast<uint8_t*>(mg_malloc(n));
        std::memset(p, 0xEE, n);
        mg_free(p);
        auto* q = static_cast<uint8_t*>(mg_calloc(n, 1));
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(q[k], 0) << n;
        mg_free(q);
    }
}

// Blocks may move between threads: freed by one and kept there, half of
// them handed out again there, the other half given back when that thread
// ends, and the first half freed by the first thread (a block given back
// twice, or one given back while in use, aborts or shows in the C
// allocator).
TEST(Memory, BlocksCrossThreads) {
    std::vector<void*> made;
    for (int i = 0; i < 1000; ++i) made.push_back(mg_malloc(16));
    std::thread t([&] {
        for (void* p : made) mg_free(p);
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = i % 2 ? nullptr : mg_malloc(16);
    });
    t.join();
    std::vector<void*> fresh;
    for (int i = 0; i < 1000; ++i) fresh.push_back(mg_malloc(16));
    for (void* p : made) {
        if (p == nullptr) continue;
        std::memset(p, 0xAB, 16);
        for (void* q : fresh) ASSERT_NE(p, q) << "a block in use handed out again";
        mg_free(p);
    }
    for (void* q : fresh) mg_free(q);
}

}  // namespace
