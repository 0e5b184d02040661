// Key index of large property lists (see key_index.hpp for when it is
// trusted).
#include "records/key_index.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace fanout2::records::key_index {
namespace {

// A null key equals nothing, not even another null key, so a property without a key is never
// found.
bool same_key(const char* a, const char* b) noexcept { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The reference answer the index has to reproduce, and the fallback whenever no index can be used.
int32_t scan(const Properties* list, const char* key) noexcept {
    for (uint32_t i = 0; i < list->_length; ++i)
        if (same_key(list->_buffer[i].key, key)) return static_cast<int32_t>(i);
    return -1;
}

// `key` must not be null. Bytes are taken as unsigned so that the hash does not depend on the
// signedness of char; an empty key gives the start value, 2166136261.
uint32_t hash_of(const char* key) noexcept {
    uint32_t h = 2166136261u;  // FNV-1a
    for (auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) h = (h ^ *p) * 16777619u;
    return h;
}

// Written into the first unused slot of an indexed list's buffer.
struct Mark {
    // Compared by address; the value of kMarkTag does not matter.
    const void* tag;  // &kMarkTag
    uint64_t stamp;   // the index's stamp
    const Properties* list;
};
static_assert(sizeof(Mark) <= sizeof(Property));
constexpr char kMarkTag = 0;
// Shared by all threads, so each build gets its own stamp and a mark left by another thread's
// index does not match. Only uniqueness counts, hence the relaxed order.
std::atomic<uint64_t> next_stamp{1};

struct Slot {
    uint32_t hash;
    uint32_t place;  // position + 1; 0 for an empty slot
};

// Distinct from -1, which is a valid answer.
constexpr int32_t kStale = -2;

class Index {
public:
    const Properties* list = nullptr;
    uint64_t last_use = 0;

    bool trusted(const Properties* l) const noexcept {
        // A full list has no unused slot for a mark, so its index is not trusted. This test also
        // keeps the read of slot `length_` below within the buffer.
        if (list != l || l->_buffer != buffer_ || l->_length != length_ || length_ == 0 || length_ >= l->_maximum)
            return false;
        const char* last = l->_buffer[length_ - 1].key;
        // The hash catches a last key whose text was rewritten at the same address.
        if (last != last_key_ || (last != nullptr && hash_of(last) != last_hash_)) return false;
        Mark m;
        std::memcpy(&m, &l->_buffer[length_], sizeof m);
        return m.tag == &kMarkTag && m.stamp == stamp_ && m.list == l;
    }

    // Indexes every key of `l`; false when memory ran out (nothing kept).
    bool build(Properties* l) noexcept {
        drop();
        // A power of two, at least twice the length: 64 properties give 128 slots, 65 give 256.
        uint32_t size = 128;
        while (size < 2 * l->_length) size *= 2;
        try {
            slots_.assign(size, Slot{0, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Ascending order lets the first of several equal keys take the slot, as a scan would find
        // it.
        for (uint32_t i = 0; i < l->_length; ++i) add(l, i);
        list = l;
        // Has to precede settle, which writes the stamp into the mark.
        stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
        settle(l);
        return true;
    }

    // Position of the first `key`, -1 when absent, kStale when the list no
    // longer holds what the index says.
    int32_t find(const Properties* l, const char* key) const noexcept {
        const uint32_t h = hash_of(key);
        const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
        // Linear probing; it ends because at least half of the slots are empty.
        for (uint32_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.place == 0) return -1;
            if (s.hash != h) continue;
            const uint32_t at = s.place - 1;
            const char* there = at < l->_length ? l->_buffer[at].key : nullptr;
            if (same_key(there, key)) return static_cast<int32_t>(at);
            // Another key with the same hash is a real collision and the probe goes on. A null key
            // or a different hash means the list changed.
            if (there == nullptr || hash_of(there) != h) return kStale;
        }
    }

    // The property at `length_` was appended to `l`.
    void appended(Properties* l) noexcept {
        if (l->_length != length_ + 1) return drop();
        // Grows before more than half of the slots are used: with 128 slots, the 65th distinct key
        // gives 260 > 256.
        if (4 * (std::size_t{count_} + 1) > 2 * slots_.size() && !grow()) return drop();
        // `length_` is still the old length, and so the new property's position; settle then
        // advances it.
        add(l, length_);
        settle(l);
    }

    // A property was replaced by one with the same key.
    void replaced(Properties* l) noexcept {
        if (l->_buffer != buffer_ || l->_length != length_) return drop();
        // The slots stay valid, but a replaced last property has a new key pointer that must be
        // recorded.
        settle(l);
    }

    void drop() noexcept {
        list = nullptr;
        buffer_ = nullptr;
        length_ = count_ = 0;
        last_key_ = nullptr;
    }

private:
    // Records the list's state and marks its first unused slot.
    void settle(Properties* l) noexcept {
        buffer_ = l->_buffer;
        length_ = l->_length;
        last_key_ = length_ > 0 ? l->_buffer[length_ - 1].key : nullptr;
        last_hash_ = last_key_ != nullptr ? hash_of(last_key_) : 0;
        if (length_ > 0 && length_ < l->_maximum) {
            const Mark m{&kMarkTag, stamp_, l};
            std::memcpy(&l->_buffer[length_], &m, sizeof m);
        }
    }

    // Adds the key at `at` unless an earlier property has it.
    void add(const Properties* l, uint32_t at) noexcept {
        const char* key = l->_buffer[at].key;
        if (key == nullptr) return;
        const uint32_t h = hash_of(key);
        const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
        uint32_t i = h & mask;
        // The load limit guarantees an empty slot, so this loop ends.
        for (; slots_[i].place != 0; i = (i + 1) & mask)
            if (slots_[i].hash == h && same_key(l->_buffer[slots_[i].place - 1].key, key)) return;
        slots_[i] = Slot{h, at + 1};
        ++count_;
    }

    // Fills a second table and swaps it in last, so a failure leaves the old one intact. Stored
    // hashes are reused and no key text is read.
    bool grow() noexcept {
        std::vector<Slot> bigger;
        try {
            bigger.assign(slots_.size() * 2, Slot{0, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        const uint32_t mask = static_cast<uint32_t>(bigger.size()) - 1;
        for (const Slot& s : slots_) {
            if (s.place == 0) continue;
            uint32_t i = s.hash & mask;
            while (bigger[i].place != 0) i = (i + 1) & mask;
            bigger[i] = s;
        }
        slots_.swap(bigger);
        return true;
    }

    Property* buffer_ = nullptr;
    uint32_t length_ = 0;
    const char* last_key_ = nullptr;
    uint32_t last_hash_ = 0;
    uint64_t stamp_ = 0;
    uint32_t count_ = 0;
    std::vector<Slot> slots_;
};

// A few lists per thread: building one large list, or a few side by side.
struct Indexes {
    // A fifth list takes over the least recently used index.
    std::array<Index, 4> all;
    uint64_t clock = 0;
    Index* current = nullptr;  // the one the last find_for_put used

    Index* of(const Properties* l) noexcept {
        for (Index& ix : all)
            if (ix.list == l) return &ix;
        return nullptr;
    }
    Index* oldest() noexcept {
        Index* o = all.data();
        for (Index& ix : all)
            if (ix.last_use < o->last_use) o = &ix;
        return o;
    }
};

Indexes& indexes() noexcept {
    thread_local Indexes state;
    return state;
}

}  // namespace

int32_t find_for_put(Properties* list, const char* key) noexcept {
    Indexes& st = indexes();
    // Cleared first, so that after any fallback to a scan the following appended or replaced does
    // nothing.
    st.current = nullptr;
    if (key == nullptr || list->_length < kIndexedFrom) {
        forget(list);
        return scan(list, key);
    }
    Index* ix = st.of(list);
    if (ix == nullptr || !ix->trusted(list)) {
        // A list that already has an index rebuilds that one, so no list occupies two.
        if (ix == nullptr) ix = st.oldest();
        if (!ix->build(list)) return scan(list, key);
    }
    ix->last_use = ++st.clock;
    int32_t at = ix->find(list, key);
    if (at == kStale) {
        if (!ix->build(list)) return scan(list, key);
        at = ix->find(list, key);
        // Still stale right after a rebuild: the scan decides.
        if (at == kStale) at = scan(list, key);
    }
    st.current = ix;
    return at;
}

void appended(Properties* list) noexcept {
    Indexes& st = indexes();
    if (st.current != nullptr && st.current->list == list) st.current->appended(list);
    st.current = nullptr;
}

void replaced(Properties* list) noexcept {
    Indexes& st = indexes();
    if (st.current != nullptr && st.current->list == list) st.current->replaced(list);
    st.current = nullptr;
}

// Reaches only the calling thread's index; one held by another thread is left to the checks in
// trusted.
void forget(const Properties* list) noexcept {
    Indexes& st = indexes();
    if (Index* ix = st.of(list)) ix->drop();
}

}  // namespace fanout2::records::key_index
