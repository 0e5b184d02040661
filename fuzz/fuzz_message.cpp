// Message entries (make_msg_ent), raised records (vaThrow) and log lines
// (LogMsg) from fuzzed formats.
//
// Both read variable arguments, so a fixed argument list would be unsound:
// the harness would pass texts where an integer is read. Instead the harness
// works out, by the documented rules and independently of the code under
// test, which arguments each format reads and of which kind, and makes the
// call with exactly those (up to four; longer formats are skipped). After
// them come sentinel texts that nothing may read: an argument read past the
// ones the format names shows up as a sentinel (or its address) in the
// result.
//
// Input: byte 0 picks the call (its value mod 3) and the key; the rest is
// the format.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <uko/except.h>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.h>

#include "errors/exception_build.hpp"

namespace {

enum class Kind { Integer, Text };

constexpr std::size_t kMaxArgs = 4;
constexpr int32_t kIntegers[kMaxArgs] = {-1, 0, 255, INT32_MIN};
constexpr const char* kTexts[kMaxArgs] = {"t1", "t2", "t3", "t4"};
constexpr const char* kExpectedIntegers[kMaxArgs] = {"4294967295", "0", "255", "2147483648"};
constexpr char kSentinel[] = "SENTINEL";
constexpr char kCatalog[] = "FuzzCatalog";

[[noreturn]] void fault(const char* what, const std::string& format) {
    std::fprintf(stderr, "fuzz_message: %s (format \"%s\")\n", what, format.c_str());
    std::abort();
}

// make_msg_ent's reading rule: one argument per conversion in order of
// appearance, "%%" takes none, the characters "0123456789." after "%" are
// skipped and "$" must follow; the letter d, o, u, x, X reads an integer, s
// a text; anything else makes the format illegal and ends the scan (the
// arguments before it have been read).
struct EntryPlan {
    std::vector<Kind> kinds;
    bool legal = true;
};

EntryPlan plan_entry(const std::string& f) {
    EntryPlan plan;
    std::size_t i = 0;
    while ((i = f.find('%', i)) != std::string::npos) {
        if (i + 1 < f.size() && f[i + 1] == '%') {
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        while (j < f.size() && std::strchr("0123456789.", f[j]) != nullptr) ++j;
        const char letter = j + 1 < f.size() ? f[j + 1] : '\0';
        const bool integer = letter != '\0' && std::strchr("douxX", letter) != nullptr;
        if (j >= f.size() || f[j] != '$' || (!integer && letter != 's')) {
            plan.legal = false;
            return plan;
        }
        plan.kinds.push_back(letter == 's' ? Kind::Text : Kind::Integer);
        i = j + 2;
    }
    return plan;
}

// The reading rule of LogMsg and vaThrow: conversions are "%N$c" with at least one digit and
// c one of s, d, i, o, u, x, X; any other "%" (not "%%") makes the format
// illegal and nothing is read. When positions 1..max are all named, each
// with one kind, and max is at most the number of conversions, arguments are
// read in position order; otherwise one per conversion in order of
// appearance.
std::vector<Kind> plan_log(const std::string& f) {
    struct Conv {
        uint64_t position;
        Kind kind;
    };
    std::vector<Conv> convs;
    std::size_t i = 0;
    while ((i = f.find('%', i)) != std::string::npos) {
        if (i + 1 < f.size() && f[i + 1] == '%') {
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        uint64_t position = 0;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
            if (position < 100000) position = position * 10 + static_cast<uint64_t>(f[j] - '0');
            ++j;
        }
        if (j == i + 1 || j + 1 >= f.size() || f[j] != '$') return {};
        char letter = f[j + 1];
        if (letter == 's') {
            convs.push_back({position, Kind::Text});
        } else if (letter != '\0' && std::strchr("diouxX", letter) != nullptr) {
            convs.push_back({position, Kind::Integer});
        } else {
            return {};
        }
        i = j + 2;
    }
    std::vector<Kind> order;
    uint64_t max = 0;
    bool by_position = true;
    for (const auto& c : convs) {
        max = c.position > max ? c.position : max;
        by_position = by_position && c.position != 0;
    }
    by_position = by_position && max <= convs.size();
    if (by_position) {
        std::vector<int> kinds(max, -1);
        for (const auto& c : convs) {
            int k = static_cast<int>(c.kind);
            int& slot = kinds[c.position - 1];
            if (slot != -1 && slot != k) by_position = false;
            slot = k;
        }
        for (int k : kinds) by_position = by_position && k != -1;
        if (by_position) {
            for (int k : kinds) order.push_back(static_cast<Kind>(k));
            return order;
        }
    }
    for (const auto& c : convs) order.push_back(c.kind);
    return order;
}

QRV_Types_MessageEntry* entry_of(int32_t key, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    QRV_Types_MessageEntry* e = make_msg_ent(kCatalog, key, format, ap);
    va_end(ap);
    return e;
}

struct EntryCall {
    int32_t key;
    template <class... A>
    QRV_Types_MessageEntry* operator()(const char* format, A... a) const {
        return entry_of(key, format, a..., kSentinel, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel,
                        kSentinel);
    }
};

struct LogCall {
    int level;
    template <class... A>
    int operator()(const char* format, A... a) const {
        LogMsg(level, 0, 0, -1, format, a..., kSentinel, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel,
               kSentinel, kSentinel);
        return 0;
    }
};

struct ThrowCall {
    int32_t key;
    template <class... A>
    int operator()(const char* format, A... a) const {
        vaThrow(kCatalog, key, format, a..., kSentinel, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel,
                kSentinel, kSentinel);
    }
};

// Calls `call(format, args...)` with one argument of the planned kind per
// slot: slot i gets kIntegers[i] or kTexts[i].
template <class Call, class... A>
auto dispatch(const Call& call, const std::vector<Kind>& kinds, const char* format, A... a) {
    constexpr std::size_t i = sizeof...(A);
    if constexpr (i >= kMaxArgs) {
        return call(format, a...);
    } else {
        if (i == kinds.size()) return call(format, a...);
        if (kinds[i] == Kind::Integer) return dispatch(call, kinds, format, a..., kIntegers[i]);
        return dispatch(call, kinds, format, a..., kTexts[i]);
    }
}

std::string captured;
void capture(int, const char* line, void*) { captured = line; }

void check_entry(const std::string& format, int32_t key) {
    EntryPlan plan = plan_entry(format);
    if (plan.kinds.size() > kMaxArgs) return;
    QRV_Types_MessageEntry* e = dispatch(EntryCall{key}, plan.kinds, format.c_str());

    std::vector<std::string> want;
    if (plan.legal) {
        for (std::size_t i = 0; i < plan.kinds.size(); ++i)
            want.emplace_back(plan.kinds[i] == Kind::Integer ? kExpectedIntegers[i] : kTexts[i]);
        if (e->catalog == nullptr || std::strcmp(e->catalog, kCatalog) != 0) fault("catalog not kept", format);
        if (e->key != key) fault("key not kept", format);
        if (e->text == nullptr || format != e->text) fault("message text is not the format", format);
    } else {
        want.push_back(format);
        if (e->catalog != nullptr || e->key != 0) fault("illegal format kept catalog or key", format);
        if (e->text == nullptr || std::strcmp(e->text, fanout2::kIllegalFormatText) != 0)
            fault("illegal format without the illegal-format text", format);
    }
    if (e->args._type != &TC_QRV_Types_StringList || e->args._value == nullptr) fault("arguments not a list", format);
    auto* list = static_cast<QRV_Types_StringList*>(e->args._value);
    if (list->_length != want.size() || list->_maximum != want.size()) fault("wrong argument count", format);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (list->_buffer[i] == nullptr || want[i] != list->_buffer[i]) fault("wrong argument text", format);
    qrv_free_generic(e, &TC_QRV_Types_MessageEntry);
    mg_free(e);
}

void check_log(const std::string& format) {
    if (format.find(kSentinel) != std::string::npos) return;  // it would show up by itself
    std::vector<Kind> kinds = plan_log(format);
    if (kinds.size() > kMaxArgs) return;
    captured.clear();
    dispatch(LogCall{3}, kinds, format.c_str());
    if (captured.find(kSentinel) != std::string::npos) fault("LogMsg read an argument it was not given", format);
}

struct Raise {
    const std::string* format;
    const std::vector<Kind>* kinds;
    int32_t key;
};

void raise_body(void* context) {
    const auto* r = static_cast<const Raise*>(context);
    dispatch(ThrowCall{r->key}, *r->kinds, r->format->c_str());
}

// Whether a format is usable by LogMsg and vaThrow: every "%" that is not
// "%%" starts "%N$c" with a known letter.
bool log_legal(const std::string& f) {
    std::size_t i = 0;
    while ((i = f.find('%', i)) != std::string::npos) {
        if (i + 1 < f.size() && f[i + 1] == '%') {
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
        if (j == i + 1 || j + 1 >= f.size() || f[j] != '$' || std::strchr("sdiouxX", f[j + 1]) == nullptr) return false;
        i = j + 2;
    }
    return true;
}

void check_throw(const std::string& format, int32_t key) {
    if (format.find(kSentinel) != std::string::npos) return;
    std::vector<Kind> kinds = plan_log(format);
    if (kinds.size() > kMaxArgs) return;
    Raise raise{&format, &kinds, key};
    ExException* record = nullptr;
    if (uko_try(raise_body, &raise, &record) != 1 || record == nullptr) fault("vaThrow did not raise", format);

    std::vector<std::string> want;
    const bool legal = log_legal(format);
    if (legal) {
        for (std::size_t i = 0; i < kinds.size(); ++i)
            want.emplace_back(kinds[i] == Kind::Integer ? kExpectedIntegers[i] : kTexts[i]);
    } else {
        want.push_back(format);
    }
    if (record->emsg._length != 1 || record->emsg._buffer == nullptr) fault("raised record without its entry", format);
    const QRV_Types_MessageEntry& e = record->emsg._buffer[0];
    if (e.key != key || e.catalog == nullptr || std::strcmp(e.catalog, kCatalog) != 0)
        fault("raised entry lost catalog or key", format);
    auto* list = static_cast<const QRV_Types_StringList*>(e.args._value);
    if (list == nullptr || list->_length != want.size()) fault("raised entry has a wrong argument count", format);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (list->_buffer[i] == nullptr || want[i] != list->_buffer[i])
            fault("raised entry has a wrong argument text", format);
    char* text = uko_exception_render(record);
    if (text == nullptr || std::strstr(text, kSentinel) != nullptr)
        fault("rendering shows an unpassed argument", format);
    mg_free(text);
    uko_exception_free(record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Lines only reach the capture hook; nothing is written to the sink.
    setenv("UKO_LOG_LEVEL", "0", 1);
    uko_log_reconfigure();
    uko_log_set_capture(capture, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    format.resize(std::strlen(format.c_str()));  // a C text ends at its NUL
    const auto key = static_cast<int32_t>(data[0] / 3);
    switch (data[0] % 3) {
    case 0: check_entry(format, key); break;
    case 1: check_log(format); break;
    default: check_throw(format, key); break;
    }
    return 0;
}
