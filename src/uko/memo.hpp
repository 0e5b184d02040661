// A small table of remembered (address, length) pairs for the encoding's
// lookups: a type code's name length, a name's repository pair. Each entry
// is one word, the address in the low 48 bits and the length above it, read
// and written whole, so that threads may share the table without a lock.
// An address or length that does not fit is not remembered; a slot holds
// the last pair put into it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace uko {

class PackedMemo {
public:
    static constexpr std::size_t kSlots = 64;

    struct Entry {
        const void* address;  // NULL: nothing remembered
        std::size_t length;
    };

    Entry get(std::size_t slot) const noexcept {
        const uint64_t w = entries_[slot % kSlots].load(std::memory_order_acquire);
        return {reinterpret_cast<const void*>(static_cast<uintptr_t>(w & kAddressMask)),
                static_cast<std::size_t>(w >> kAddressBits)};
    }

    void put(std::size_t slot, const void* address, std::size_t length) noexcept {
        const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
        if ((a & ~kAddressMask) != 0 || length >= (uint64_t{1} << (64 - kAddressBits))) return;
        entries_[slot % kSlots].store(static_cast<uint64_t>(length) << kAddressBits | a,
                                      std::memory_order_release);
    }

private:
    static constexpr int kAddressBits = 48;
    static constexpr uint64_t kAddressMask = (uint64_t{1} << kAddressBits) - 1;
    std::array<std::atomic<uint64_t>, kSlots> entries_{};
};

}  // namespace uko
