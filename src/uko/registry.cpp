// Type registration and lookup by name: the runtime's own repository first,
// then every registered repository with its includes.
#include <uko/generic.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

std::vector<const uko_type_repository*>& registered() {
    static std::vector<const uko_type_repository*> repos;
    return repos;
}

// Includes may repeat (every module includes stypes) or even loop: each
// repository is visited once, and at most kMaxVisits of them per lookup.
constexpr std::size_t kMaxVisits = 64;

struct Visited {
    std::array<const uko_type_repository*, kMaxVisits> repos{};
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

TypeCode find(const uko_type_repository* repo, const char* name, Visited& seen) {
    if (repo == nullptr || !seen.add(repo)) return nullptr;
    if (repo->lookup != nullptr) {
        for (const uko_type_pair* p = repo->lookup; p->type != nullptr; ++p)
            if (p->name != nullptr && std::strcmp(p->name, name) == 0) return p->type;
    }
    if (repo->includes != nullptr) {
        for (auto* const* inc = repo->includes; *inc != nullptr; ++inc)
            if (TypeCode t = find(*inc, name, seen)) return t;
    }
    return nullptr;
}

}  // namespace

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
    if (name == nullptr || *name == '\0') return nullptr;
    Visited seen;
    if (TypeCode t = find(&stypes_type_repository, name, seen)) return t;
    for (auto* r : registered())
        if (TypeCode t = find(r, name, seen)) return t;
    return nullptr;
}

}  // extern "C"
