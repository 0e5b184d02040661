// Type registration and lookup by name: the runtime's own repository first,
// then every registered repository with its includes.
#include "registry.hpp"

#include <uko/generic.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.hpp"

namespace {

std::vector<const uko_type_repository*>& registered() {
    static std::vector<const uko_type_repository*> repos;
    return repos;
}

// Includes may repeat (every module includes stypes) or even loop: each
// repository is visited once, and at most kMaxVisits of them per lookup.
constexpr std::size_t kMaxVisits = 64;

// Only the first `count` entries are ever read, so the list is not cleared.
struct Visited {
    std::array<const uko_type_repository*, kMaxVisits> repos;
    std::size_t count = 0;

    // False when `r` was seen already or the bound is reached.
    bool add(const uko_type_repository* r) {
        for (std::size_t i = 0; i < count; ++i)
            if (repos[i] == r) return false;
        if (count == kMaxVisits) return false;
        repos[count++] = r;
        return true;
    }
};

bool same_name(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '\0';
}

// `name` holds no NUL (a NUL would end every entry's name before it).
const uko_type_pair* find(const uko_type_repository* repo, std::string_view name, Visited& seen) {
    if (repo == nullptr || !seen.add(repo)) return nullptr;
    if (repo->lookup != nullptr) {
        for (const uko_type_pair* p = repo->lookup; p->type != nullptr; ++p)
            if (p->name != nullptr && same_name(p->name, name)) return p;
    }
    if (repo->includes != nullptr) {
        for (auto* const* inc = repo->includes; *inc != nullptr; ++inc)
            if (const uko_type_pair* p = find(*inc, name, seen)) return p;
    }
    return nullptr;
}

const uko_type_pair* search(std::string_view name) {
    Visited seen;
    if (const uko_type_pair* p = find(&stypes_type_repository, name, seen)) return p;
    for (auto* r : registered())
        if (const uko_type_pair* p = find(r, name, seen)) return p;
    return nullptr;
}

// The last names found: decoding looks up the type of every value of an
// any, and a list holds only a few different ones. An entry remembers the
// repository's own pair, which lives as long as the program, and the
// length of its name, packed into one word (the pair's address in the low
// 48 bits) that is read and written whole, so that threads may share the
// memo without a lock; a pair whose address or name does not fit is not
// remembered. An entry never goes out of date: registrations only add
// repositories after the ones searched before, so the pair found first for
// a name stays the one found first. Each hit is checked against the name.
class Memo {
public:
    struct Entry {
        const uko_type_pair* pair;  // NULL: nothing remembered
        std::size_t length;
    };

    Entry get(std::string_view name) const noexcept {
        const uint64_t w = entries_[slot(name)].load(std::memory_order_acquire);
        return {reinterpret_cast<const uko_type_pair*>(static_cast<uintptr_t>(w & kAddressMask)),
                static_cast<std::size_t>(w >> kAddressBits)};
    }

    void put(std::string_view name, const uko_type_pair* pair) noexcept {
        const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pair));
        if ((a & ~kAddressMask) != 0 || name.size() >= (uint64_t{1} << (64 - kAddressBits))) return;
        entries_[slot(name)].store(static_cast<uint64_t>(name.size()) << kAddressBits | a, std::memory_order_release);
    }

private:
    static constexpr int kAddressBits = 48;
    static constexpr uint64_t kAddressMask = (uint64_t{1} << kAddressBits) - 1;
    static constexpr std::size_t kSlots = 64;

    // Length and the last two bytes tell the names of a repository apart
    // well enough for a memo.
    static std::size_t slot(std::string_view name) {
        const std::size_t n = name.size();
        const std::size_t last = static_cast<unsigned char>(name[n - 1]);
        const std::size_t before = static_cast<unsigned char>(name[n > 1 ? n - 2 : 0]);
        return (n * 7 + last * 31 + before) % kSlots;
    }

    std::array<std::atomic<uint64_t>, kSlots> entries_{};
};

Memo memo;

}  // namespace

namespace uko::registry {

TypeCode lookup(std::string_view name) noexcept {
    if (name.empty()) return nullptr;
    const Memo::Entry hit = memo.get(name);
    // The remembered name has exactly hit.length bytes, so comparing that
    // many never reads past it, and a name with a NUL never matches.
    if (hit.pair != nullptr && hit.length == name.size() &&
        bytes::same_bytes(reinterpret_cast<const uint8_t*>(hit.pair->name),
                          reinterpret_cast<const uint8_t*>(name.data()), name.size()))
        return hit.pair->type;
    // No entry's name holds a NUL (it would end the name before it).
    if (name.find('\0') != std::string_view::npos) return nullptr;
    const uko_type_pair* p = search(name);
    if (p == nullptr) return nullptr;
    memo.put(name, p);
    return p->type;
}

}  // namespace uko::registry

extern "C" {

UKO_API void adr_type_init(const uko_type_repository* const* repos) {
    if (repos == nullptr) return;
    try {
        auto& list = registered();
        for (; *repos != nullptr && *repos != &type_repository_null; ++repos) {
            bool known = false;
            for (auto* r : list) known = known || r == *repos;
            if (!known) list.push_back(*repos);
        }
    } catch (...) {
    }
}

UKO_API TypeCode uko_type_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    return uko::registry::lookup(name);
}

}  // extern "C"
