// Memory exhaustion at every allocation of the records' operations
// (exhaustion.hpp): each child must end by the allocator's abort and
// nothing else, and a file being saved must hold either its old or its new
// contents, never part of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <fanout2/segment.h>
#include <fanout2/types.h>
#include <uko/exception.hpp>
#include <uko/generic.h>
#include <uko/memory.h>

#include "exhaustion.hpp"
#include "file_bytes.hpp"
#include "records_support.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2_test::ListPtr;
using fanout2_test::new_list;
using fanout2_test::read_file;
using fanout2_test::TempDir;

// Sweeps the allocations of `operation`, named `what`; `check` runs after
// every child. Returns (and shows) the number of exhaustion points taken.
int sweep(
    const char* what, std::function<void()> operation, std::function<void()> check = [] {}) {
    // The braces fill in the name, the operation, an empty third callable and the check, in that
    // order. The count from run() lets a caller assert a lower bound, so that a sweep which met
    // too few allocations does not pass unnoticed.
    return fanout2_test::ExhaustionSweep{what, std::move(operation), [] {}, std::move(check)}.run();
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
    // octets and bytes live in this stack frame, so the list must keep its own copy; a stored
    // pointer would dangle once the function returns.
    properties_put_OctetList_dup(list.get(), "data", &bytes);
    ListPtr inner = new_list();
    // inner is filled before it is put into the outer list, because the copy takes it as it stands
    // at that call.
    properties_put_ulong_dup(inner.get(), "count", 3);
    properties_put_properties_dup(list.get(), "inner", inner.get());
    return list;
}

class RecordsExhaustion : public testing::Test {
protected:
    // Runs once before the first test and outside every swept operation, so its allocations are
    // not among the exhaustion points.
    static void SetUpTestSuite() { fanout_init(); }
};

TEST_F(RecordsExhaustion, BuildingCopyingAndReleasingLists) {
    const ListPtr list = sample_list();
    // The list goes out of scope inside the operation, so its release is swept along with its
    // building.
    EXPECT_GT(sweep("building a list", [] { ListPtr built = sample_list(); }), 10);
    EXPECT_GT(sweep("cloning a list",
                    [&] {
                        // The clone is a separate allocation: properties_delete releases what it
                        // holds, then mg_free the struct itself. list is built outside the
                        // operation, so its own allocations do not count towards the bound.
                        Properties* copy = properties_clone(list.get());
                        properties_delete(copy);
                        mg_free(copy);
                    }),
              5);
    sweep("editing a list", [&] {
        // Each run builds its own list, so the edits start from the same contents. One puts a
        // value under a key already present, the other removes the nested list.
        ListPtr edited = sample_list();
        properties_put_string_dup(edited.get(), "id", "replaced");
        properties_remove_and_destroy(edited.get(), "inner");
    });
}

TEST_F(RecordsExhaustion, EncodingAndDecoding) {
    const ListPtr list = sample_list();
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // Encoded once outside both sweeps to give the decoding sweep its input, which is why bytes is
    // freed only at the end.
    properties_encode(TC_QRV_Fanout2_Properties, list.get(), &bytes, &length);
    EXPECT_GT(sweep("encoding",
                    [&] {
                        uint8_t* out = nullptr;
                        uint32_t n = 0;
                        properties_encode(TC_QRV_Fanout2_Properties, list.get(), &out, &n);
                        mg_free(out);
                    }),
              0);
    EXPECT_GT(sweep("decoding",
                    [&] {
                        // This struct is on the stack, so only its contents are released, without
                        // the mg_free that a clone needs.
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
        // This saver's own output for the new list is the reference for a complete file. It goes
        // to a second path, so that the swept path holds the old contents when the sweep starts.
        save(list.get(), fresh.c_str());
        const std::string new_bytes = read_file(fresh);
        save(old_list.get(), path.c_str());
        const std::string old_bytes = read_file(path);
        sweep(
            "saving", [&] { save(list.get(), path.c_str()); },
            [&] {
                const std::string now = read_file(path);
                EXPECT_TRUE(now == old_bytes || now == new_bytes) << "a torn file of " << now.size() << " bytes";
                // Puts the old contents back for the next child. If the new ones stayed, a partial
                // overwrite with the same bytes could pass as whole.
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
        // load is a structured binding, which a lambda cannot capture by default before C++20;
        // load = load turns it into an ordinary captured variable.
        EXPECT_GT(sweep("loading",
                        [&, load = load] {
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
            // Only the struct is freed: properties_delete here would release contents that
            // toc_list now holds.
            mg_free(entry);
        }
        Toc* toc = toc_new_from_properties(toc_list);
        Toc* copy = toc_clone(toc);
        toc_delete(copy);
        toc_delete(toc);
        // The list is released after both tocs, so it outlives everything made from it.
        properties_list_delete(toc_list);
        mg_free(toc_list);
    });
}

}  // namespace
