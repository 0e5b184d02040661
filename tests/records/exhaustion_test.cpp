// Memory exhaustion at every allocation of the records' operations. The
// runtime's allocator never returns NULL: exhaustion writes "uko: out of
// memory (N bytes)" and aborts the process. Each operation runs in a child
// process with the 1st, 2nd, ... allocation meeting exhaustion until it
// completes: the child must end by that abort and nothing else (no fault
// on a NULL, no other exit, no raise), and a file being saved must hold
// either its old or its new contents, never part of them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/types.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/log.h>
#include <uko/memory.h>

#include "records_support.hpp"
#include "temp_dir.hpp"
#include "uko/alloc_fault.hpp"

namespace {

using fanout2_test::ListPtr;
using fanout2_test::new_list;
using fanout2_test::TempDir;

constexpr int kMaxAllocations = 2000;

// The child hands every log line to the parent through a pipe.
void send_line(int, const char* line, void* context) {
    const int fd = *static_cast<int*>(context);
    const std::size_t n = std::strlen(line);
    if (::write(fd, line, n) < 0 || ::write(fd, "\n", 1) < 0) _exit(4);
}

struct ChildEnd {
    int status = 0;
    std::string log;
};

// Runs `operation` in a child whose n-th runtime allocation from the start
// of the operation meets exhaustion.
ChildEnd run_exhausted(int n, const std::function<void()>& operation) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        static int out;
        out = fds[1];
        uko_log_set_capture(send_line, &out);
        uko::seam::fail_allocation_after(n);
        try {
            operation();
        } catch (...) {
            _exit(3);  // a raise: exhaustion must never be turned into one
        }
        _exit(0);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[512];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) end.log.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    ::waitpid(pid, &end.status, 0);
    return end;
}

// Sweeps the allocations of `operation`, named `what`; `check` runs after
// every child. Returns (and shows) the number of exhaustion points taken.
int sweep(const char* what, const std::function<void()>& operation, const std::function<void()>& check = [] {}) {
    for (int n = 1; n < kMaxAllocations; ++n) {
        SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n));
        const ChildEnd end = run_exhausted(n, operation);
        check();
        if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) {  // completed first
            std::printf("%s: %d exhaustion points\n", what, n - 1);
            return n - 1;
        }
        EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT)
            << "status " << end.status << ", log:\n" << end.log;
        EXPECT_NE(end.log.find("uko: out of memory ("), std::string::npos) << end.log;
        if (testing::Test::HasFailure()) return n;
    }
    ADD_FAILURE() << "the operation never completed";
    return kMaxAllocations;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A list with a value of every kind the files carry, nested lists included.
ListPtr sample_list() {
    ListPtr list = new_list();
    properties_put_string_dup(list.get(), "id", "segment-1");
    properties_put_string_dup(list.get(), "version", "7");
    properties_put_long_dup(list.get(), "size", 4096);
    properties_put_boolean_dup(list.get(), "flag", 1);
    uint8_t octets[] = {1, 2, 3, 4, 5};
    QRV_Types_OctetList bytes{5, 5, octets};
    properties_put_OctetList_dup(list.get(), "data", &bytes);
    ListPtr inner = new_list();
    properties_put_ulong_dup(inner.get(), "count", 3);
    properties_put_properties_dup(list.get(), "inner", inner.get());
    return list;
}

class RecordsExhaustion : public testing::Test {
protected:
    static void SetUpTestSuite() { fanout_init(); }
};

TEST_F(RecordsExhaustion, BuildingCopyingAndReleasingLists) {
    const ListPtr list = sample_list();
    EXPECT_GT(sweep("building a list", [] { ListPtr built = sample_list(); }), 10);
    EXPECT_GT(sweep("cloning a list", [&] {
                  Properties* copy = properties_clone(list.get());
                  properties_delete(copy);
                  mg_free(copy);
              }),
              5);
    sweep("editing a list", [&] {
        ListPtr edited = sample_list();
        properties_put_string_dup(edited.get(), "id", "replaced");
        properties_remove_and_destroy(edited.get(), "inner");
    });
}

TEST_F(RecordsExhaustion, EncodingAndDecoding) {
    const ListPtr list = sample_list();
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_Properties, list.get(), &bytes, &length);
    EXPECT_GT(sweep("encoding", [&] {
                  uint8_t* out = nullptr;
                  uint32_t n = 0;
                  properties_encode(TC_QRV_Fanout2_Properties, list.get(), &out, &n);
                  mg_free(out);
              }),
              0);
    EXPECT_GT(sweep("decoding", [&] {
                  Properties decoded{};
                  properties_decode(TC_QRV_Fanout2_Properties, bytes, length, &decoded);
                  properties_delete(&decoded);
              }),
              5);
    mg_free(bytes);
}

TEST_F(RecordsExhaustion, SavingKeepsTheOldFileOrWritesTheNewOneWhole) {
    using Saver = void (*)(const Properties*, const char*);
    const Saver savers[] = {properties_save, properties_save_improved, properties_save_without_len};
    TempDir dir;
    const std::string path = dir.file("list"), fresh = dir.file("fresh");
    const ListPtr old_list = new_list();
    properties_put_string_dup(old_list.get(), "old", "contents");
    const ListPtr list = sample_list();
    for (Saver save : savers) {
        save(list.get(), fresh.c_str());
        const std::string new_bytes = read_file(fresh);
        save(old_list.get(), path.c_str());
        const std::string old_bytes = read_file(path);
        sweep("saving", [&] { save(list.get(), path.c_str()); },
              [&] {
                  const std::string now = read_file(path);
                  EXPECT_TRUE(now == old_bytes || now == new_bytes) << "a torn file of " << now.size() << " bytes";
                  save(old_list.get(), path.c_str());
              });
    }
}

TEST_F(RecordsExhaustion, Loading) {
    using Saver = void (*)(const Properties*, const char*);
    using Loader = void (*)(Properties*, const char*);
    const std::pair<Saver, Loader> forms[] = {{properties_save, properties_load},
                                              {properties_save_improved, properties_load_improved},
                                              {properties_save_without_len, properties_load_without_len}};
    TempDir dir;
    const std::string path = dir.file("list");
    const ListPtr list = sample_list();
    for (const auto& [save, load] : forms) {
        save(list.get(), path.c_str());
        EXPECT_GT(sweep("loading", [&, load = load] {
                      Properties loaded{};
                      load(&loaded, path.c_str());
                      properties_delete(&loaded);
                  }),
                  5);
    }
}

TEST_F(RecordsExhaustion, SegmentAndTocViews) {
    const ListPtr list = sample_list();
    sweep("segment views", [&] {
        Segment* segment = segment_new_from_properties(list.get());
        Segment* copy = segment_clone(segment);
        segment_delete(copy);
        segment_delete(segment);
    });
    sweep("toc views", [&] {
        PropertiesList* toc_list = properties_list_new();
        for (int i = 0; i < 2; ++i) {
            Properties* entry = properties_clone(list.get());
            seq_add(toc_list, entry, sizeof *entry);  // the list takes the contents over
            mg_free(entry);
        }
        Toc* toc = toc_new_from_properties(toc_list);
        Toc* copy = toc_clone(toc);
        toc_delete(copy);
        toc_delete(toc);
        properties_list_delete(toc_list);
        mg_free(toc_list);
    });
}

}  // namespace
