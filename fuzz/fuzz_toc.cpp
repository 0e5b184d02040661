// The depot's TOC document: arbitrary text is parsed into an entry
// (DepotEntryNewFromToc); an entry that comes out is rendered
// (DepotEntrySetProperties) and the rendering parsed again, which must give
// the same entry, and rendering that entry must give the same document.
// The entry is then refreshed from the input text
// (DepotEntryReloadFromToc_internal), which must leave it the same too.
//
// Documents carry no escaping, so the round trip is checked only for
// entries whose texts hold no "<" or ">" (the depot never stores such an
// identifier, version or path); the others are rendered and parsed all the
// same, for the sanitizers.
//
// Input: the document (read up to its first NUL, as the depot reads a TOC
// file). The depot's handle lives in a temporary working directory made at
// start-up, whose semaphores and files are removed at exit.
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fanout2/depot.h>
#include <fanout2/pal_memory.h>

namespace {

[[noreturn]] void fault(const char* what, std::string_view document) {
    std::fprintf(stderr, "fuzz_toc: %s\ndocument: %.*s\n", what, static_cast<int>(document.size()), document.data());
    std::abort();
}

Depot* g_depot = nullptr;
std::string g_dir;
int g_semaphores[2] = {-1, -1};

void tear_down() {
    if (g_depot != nullptr) (void)DepotFree(g_depot);
    for (int id : g_semaphores)
        if (id >= 0) ::semctl(id, 0, IPC_RMID);
    for (const char* name : {"/depot.lk", "/entry.lk", "/enum.lk"}) ::unlink((g_dir + name).c_str());
    ::rmdir((g_dir + "/store").c_str());
    ::rmdir(g_dir.c_str());
}

bool plain(const char* text) { return text != nullptr && std::strpbrk(text, "<>") == nullptr; }

bool same_text(const char* a, const char* b) {
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

bool same_entry(const DepotEntry& a, const DepotEntry& b) {
    return same_text(a.id, b.id) && same_text(a.version, b.version) && same_text(a.location, b.location) &&
           a.referenceCount == b.referenceCount && a.state == b.state && a.checksum == b.checksum &&
           a.deadline == b.deadline && a.propertiesLength == b.propertiesLength &&
           (a.propertiesLength == 0 ? a.properties == nullptr && b.properties == nullptr
                                    : std::memcmp(a.properties, b.properties, a.propertiesLength) == 0);
}

// The rendering of an entry; *length must be the document's length plus 1.
char* render(DepotEntry* entry, std::string_view input) {
    char* document = nullptr;
    uint32_t length = 0;
    if (DepotEntrySetProperties(g_depot, entry, &document, &length).code != PAL_SUCCESS)
        fault("an entry does not render", input);
    if (document == nullptr || length != std::strlen(document) + 1) fault("rendered length is wrong", input);
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_toc.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory", {});
    g_dir = pattern;
    std::atexit(tear_down);
    // The lock files lie in the working directory of DepotNew; the handle
    // keeps only the semaphores' identifiers, so the old one is restored.
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr || ::chdir(g_dir.c_str()) != 0) fault("cannot enter the directory", {});
    const PalError e = DepotNew(&g_depot, (g_dir + "/store").c_str(), 0);
    if (::chdir(here) != 0 || e.code != PAL_SUCCESS) fault("cannot make the depot", {});
    g_semaphores[0] = g_depot->depotLock->semId;
    g_semaphores[1] = g_depot->entryLock->semId;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Exactly sized and NUL-terminated, so that a read past the end is seen.
    const std::size_t n = ::strnlen(reinterpret_cast<const char*>(data), size);
    char* document = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(document, data, n);
    document[n] = '\0';
    const std::string_view input(document, n);

    DepotEntry* first = DepotEntryNewFromToc(g_depot, document);
    if (first == nullptr) {
        std::free(document);
        return 0;
    }
    char* rendered = render(first, input);
    DepotEntry* second = DepotEntryNewFromToc(g_depot, rendered);
    if (plain(first->id) && plain(first->version) && plain(first->location)) {
        if (second == nullptr) fault("a rendered entry does not parse", input);
        if (!same_entry(*first, *second)) fault("a rendered entry parses to another entry", input);
        char* again = render(second, input);
        if (std::strcmp(again, rendered) != 0) fault("the same entry renders otherwise", input);
        PalMemoryFree(again);
        (void)DepotEntryReloadFromToc_internal(g_depot, second, document);
        if (!same_entry(*first, *second)) fault("a refresh from the same document changed the entry", input);
    }
    if (second != nullptr) (void)DepotFreeEntry(g_depot, second);
    (void)DepotFreeEntry(g_depot, first);
    PalMemoryFree(rendered);
    std::free(document);
    return 0;
}
