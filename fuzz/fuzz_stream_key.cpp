// Stream keys of arbitrary octets and lengths: stream_key_get_data,
// is_mobile_ep, and net_stream_open followed by net_stream_close.
//
// The key's octets lie in an exactly sized heap block, so that any read
// past its length is caught. stream_key_get_data must point at octet 3
// (type 4) or 2 (the others) of a key whose text from there ends inside it,
// or give NULL; is_mobile_ep must follow its rule; open must never write
// into the key, must give a stream exactly for the usable keys of types 2
// to 10 (not 5), of the key's type, mobile when the key is; close must
// release it (raising message 30 for type 3 only). Mobile streams write
// their status file into a temporary work directory made at start-up,
// emptied after every input and removed at exit.
//
// Input: the key's octets.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fanout2/stream.h>
#include <fanout2/types.h>
#include <uko/except.h>

namespace {

[[noreturn]] void fault(const char* what, const uint8_t* data, std::size_t size) {
    std::fprintf(stderr, "fuzz_stream_key: %s (key of %zu octets, type %d)\n", what, size, size > 0 ? data[0] : -1);
    std::abort();
}

std::string g_work;

// Removes every file of a directory, then the directory when asked.
void empty_dir(const std::string& dir, bool remove) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((dir + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    if (remove) ::rmdir(dir.c_str());
}

void tear_down() {
    empty_dir(g_work + "/mstat", true);
    ::rmdir(g_work.c_str());
}

struct Call {
    const StreamKey* key;
    NetStream* stream;
};

void open_body(void* context) {
    auto* c = static_cast<Call*>(context);
    c->stream = net_stream_open(c->key);
}

void close_body(void* context) { net_stream_close(static_cast<Call*>(context)->stream); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fanout_init();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_stream_key.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a temporary directory", nullptr, 0);
    g_work = pattern;
    std::atexit(tear_down);
    ::setenv("UKO_WORK_DIR", g_work.c_str(), 1);
    ::unsetenv("UKO_GATEWAY");
    ::setenv("UKO_LOG_LEVEL", "-1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    const auto length = static_cast<uint32_t>(size);
    auto* octets = static_cast<uint8_t*>(size > 0 ? std::malloc(size) : nullptr);
    if (size > 0) std::memcpy(octets, data, size);
    StreamKey key{length, length, octets};

    // The data octet and its text.
    const char* text = stream_key_get_data(&key);
    const uint32_t at = size > 0 && data[0] == STREAM_FILES ? 3 : 2;
    const bool usable_data = size >= 3 && at < size && std::memchr(data + at, 0, size - at) != nullptr;
    if (usable_data != (text != nullptr)) fault("stream_key_get_data answered wrongly", data, size);
    if (text != nullptr && text != reinterpret_cast<const char*>(octets + at))
        fault("stream_key_get_data points at another octet", data, size);
    if (text != nullptr) (void)std::strlen(text);  // ends inside the key

    const bool typed =
        size >= 3 && (data[0] == STREAM_NETWORK || (data[0] >= STREAM_FILES && data[0] <= STREAM_LOCAL_DEPOT));
    const bool mobile = typed && data[2] == 1;
    if (is_mobile_ep(&key) != (mobile ? 1 : 0)) fault("is_mobile_ep answered wrongly", data, size);

    // Open and close.
    const bool usable = size >= 3 && std::memchr(data + 3, 0, size - 3) != nullptr;
    const bool opens = usable && data[0] >= STREAM_NETWORK && data[0] <= STREAM_LOCAL_DEPOT && data[0] != 5;
    Call call{&key, nullptr};
    ExException* caught = nullptr;
    if (uko_try(open_body, &call, &caught) != 0) fault("open raised", data, size);
    if (size > 0 && std::memcmp(octets, data, size) != 0) fault("open wrote into the key", data, size);
    if ((call.stream != nullptr) != opens)
        fault("open gave a stream for an unusable key or none for a usable one", data, size);
    if (call.stream != nullptr) {
        if (call.stream->type != data[0]) fault("the stream has another type than its key", data, size);
        // A mobile key whose identifier names no file keeps no progress.
        if (call.stream->mobile != 0 && !mobile)
            fault("a stream of a key that is not mobile keeps progress", data, size);
        // Close releases everything whatever it raises: message 30 for
        // type 3, or, for a mobile stream, the file message of a status file
        // that cannot be written (an identifier too long for a file name).
        const bool keeps = call.stream->mobile != 0;
        const bool raised = uko_try(close_body, &call, &caught) != 0;
        if (data[0] == STREAM_NETWORK_NOREAD && (!raised || caught == nullptr || caught->key != 30))
            fault("close of a type-3 stream did not raise message 30", data, size);
        if (raised && data[0] != STREAM_NETWORK_NOREAD) {
            if (!keeps) fault("close of a stream without a status file raised", data, size);
            if (caught == nullptr ||
                (caught->key != 12 && caught->key != 140 && (caught->key < 19 || caught->key > 24)))
                fault("close raised another message than a file message", data, size);
        }
        uko_exception_free(caught);
    }
    empty_dir(g_work + "/mstat", false);
    std::free(octets);
    return 0;
}
