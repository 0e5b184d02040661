// File streams over real files: the key layout, the cursor, checkpoint
// offsets, complete segments skipped, unmatched and empty items, and
// failures of the file layer.
#include <fanout2/stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fileio/raises.hpp"
#include "stream_support.hpp"

namespace fanout2_test {
namespace {

// Hands the key back through stream_key_delete when a KeyPtr goes out of scope, so a failed
// expectation does not leave it allocated.
struct KeyDelete {
    void operator()(StreamKey* k) const { stream_key_delete(k); }
};
using KeyPtr = std::unique_ptr<StreamKey, KeyDelete>;

// Copies without looking at _length. The tests ask for one octet more than _length to see the zero
// stored past the end, so count must stay within what the buffer really holds.
std::vector<uint8_t> octets_of(const StreamKey* k, uint32_t count) { return {k->_buffer, k->_buffer + count}; }

TEST(FileStreamKey, TextsJoinedWithCommasAfterTypeAndMarker) {
    KeyPtr fixed(file_stream_key_new(0, 3, "D1", "/a/x", "/a/y"));
    // These are 12 characters. With three octets before them and one zero after them the length is
    // 16, and the 17th octet compared below is the zero past it.
    const std::string text = "D1,/a/x,/a/y";
    std::vector<uint8_t> expected{4, 0, 2};
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0);
    expected.push_back(0);  // the octet past the length
    EXPECT_EQ(fixed->_length, 16u);
    EXPECT_EQ(fixed->_maximum, 0u);
    EXPECT_EQ(octets_of(fixed.get(), 17), expected);
    EXPECT_STREQ(stream_key_get_data(fixed.get()), "D1,/a/x,/a/y");

    KeyPtr mobile(file_stream_key_new(7, 3, "D1", "/a/x", "/a/y"));
    // The first argument 7 is stored as 1, not as 7, while 0 was stored as 2; the rest of the key
    // stays the same.
    expected[2] = 1;
    EXPECT_EQ(octets_of(mobile.get(), 17), expected);
    EXPECT_EQ(is_mobile_ep(mobile.get()), 1);
    EXPECT_EQ(is_mobile_ep(fixed.get()), 0);
}

TEST(FileStreamKey, NoTextsGiveAnEmptyText) {
    // A negative count behaves like 0. The length of 4 is the three leading octets plus the zero
    // that ends the empty text.
    for (int32_t count : {0, -3}) {
        KeyPtr k(file_stream_key_new(1, count));
        EXPECT_EQ(k->_length, 4u);
        EXPECT_EQ(octets_of(k.get(), 5), (std::vector<uint8_t>{4, 0, 1, 0, 0}));
    }
}

TEST(FileStreamCursor, ItemsAreCutOutInPlace) {
    StreamPtr s(file_stream_open("D1,/a/x,,/a/y"));
    EXPECT_EQ(s->type, STREAM_FILES);
    EXPECT_EQ(s->block_size, 16384);
    EXPECT_STREQ(s->dist_name, "D1");
    auto* cursor = static_cast<FileListCursor*>(s->source);
    EXPECT_EQ(cursor->file, nullptr);
    EXPECT_STREQ(get_next_file(cursor), "/a/x");
    // Two commas in a row yield an empty item instead of being skipped. The end of the list is a
    // null pointer, so callers can tell the two apart.
    EXPECT_STREQ(get_next_file(cursor), "");
    EXPECT_STREQ(get_next_file(cursor), "/a/y");
    EXPECT_EQ(cursor->next, nullptr);
    EXPECT_EQ(get_next_file(cursor), nullptr);
    EXPECT_EQ(get_next_file(nullptr), nullptr);
}

class FileStreamTest : public StreamTest {
protected:
    std::string data_file(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        // The letters repeat every 26 octets and depend on the length of the name: "x.dat" starts
        // with f, m, t, a. None is zero, so data cannot be mistaken for the padding that read_all
        // checks.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
        write_file(files_.file(name), bytes);
        return files_.file(name);
    }

    // Every read result until two ends in a row (or `limit` reads), with the
    // octets of the data blocks appended to `data`. Each block is zero past
    // its data, up to the block size.
    std::vector<int32_t> read_all(NetStream* s, std::string& data, int limit = 50) {
        std::vector<int32_t> counts;
        for (int i = 0; i < limit; ++i) {
            // A non-null start value shows that a read without data sets the pointer to null
            // itself rather than leaving it alone.
            void* block = reinterpret_cast<void*>(1);
            const int32_t n = file_stream_read(s, &block);
            counts.push_back(n);
            if (n > 0) {
                const auto* octets = static_cast<const char*>(block);
                data.append(octets, static_cast<std::size_t>(n));
                EXPECT_EQ(std::string(octets + n, octets + s->block_size),
                          std::string(std::size_t(s->block_size - n), '\0'))
                    << "block tail after " << n << " octets";
                net_stream_free_buffer(s, block);
            } else {
                EXPECT_EQ(block, nullptr);
            }
            // A single 0 may only close one file or stand for an unmatched item, so the loop goes
            // on after it. Two in a row count as the end of the list, and the limit stops a stream
            // that never gets there.
            if (counts.size() >= 2 && counts[counts.size() - 1] == 0 && counts[counts.size() - 2] == 0) break;
        }
        return counts;
    }
};

TEST_F(FileStreamTest, FilesAreReadFromTheirCheckpointOffsets) {
    const std::string x = data_file("x.dat", 300);
    const std::string y = data_file("y.dat", 40000);
    const std::string z = data_file("z.dat", 50);
    StreamPtr s(file_stream_open(("D1," + x + "," + z + "," + y).c_str()));
    // The table lists x, y, z while the stream lists x, z, y: items are matched to segments by
    // data path, not by position.
    give_toc(s.get(), {{.id = "x", .size = 300, .offset = 100, .data_path = x},
                       {.id = "y", .size = 40000, .data_path = y},
                       {.id = "z", .size = 50, .offset = 50, .data_path = z}});
    std::string data;
    // x has 300 - 100 = 200 octets left, then a 0 for its end. y gives 40000 = 16384 + 16384 +
    // 7232, then its own 0, and the last 0 is the end of the list.
    EXPECT_EQ(read_all(s.get(), data), (std::vector<int32_t>{200, 0, 16384, 16384, 7232, 0, 0}));
    EXPECT_EQ(data, read_file(x).substr(100) + read_file(y)) << "z is complete and skipped without a 0";
    EXPECT_EQ(static_cast<FileListCursor*>(s->source)->file, nullptr);
}

TEST_F(FileStreamTest, UnmatchedAndEmptyItemsEndThatCallOnly) {
    const std::string x = data_file("x.dat", 10);
    const std::string e = data_file("e.dat", 5);
    StreamPtr s(file_stream_open(("D1,/nowhere," + x + ",").c_str()));
    give_toc(s.get(), {{.id = "x", .size = 10, .data_path = x}});
    std::string data;
    // The item "/nowhere" matches no segment and costs one 0 without raising; the next call goes
    // on to x.
    EXPECT_EQ(read_all(s.get(), data), (std::vector<int32_t>{0, 10, 0, 0}));

    // An empty item matches a segment whose data path is empty, and only that.
    StreamPtr t(file_stream_open(("D1,," + e).c_str()));
    give_toc(t.get(), {{.id = "e", .size = 5, .data_path = e}, {.id = "n", .size = 5, .data_path = ""}});
    data.clear();
    // The empty item matches segment n, so the read tries to open an empty path and raises with
    // that path as its argument.
    EXPECT_TRUE(raises([&] { read_all(t.get(), data); }, {11, {""}}));
    // The failed item was already taken off the list, so the same stream continues with e.
    EXPECT_EQ(read_all(t.get(), data), (std::vector<int32_t>{5, 0, 0}));
}

TEST_F(FileStreamTest, StreamWithoutTableOrListEndsAtOnce) {
    StreamPtr s(file_stream_open("D1,/a/x"));
    std::string data;
    EXPECT_EQ(read_all(s.get(), data), (std::vector<int32_t>{0, 0}));
    // A null text still gives a usable stream, with an empty name and nothing to read.
    StreamPtr empty(file_stream_open(nullptr));
    EXPECT_STREQ(empty->dist_name, "");
    EXPECT_EQ(read_all(empty.get(), data), (std::vector<int32_t>{0, 0}));
}

TEST_F(FileStreamTest, FailedSeekDropsTheFile) {
    const std::string x = data_file("x.dat", 100);
    const std::string y = data_file("y.dat", 20);
    StreamPtr s(file_stream_open(("D1," + x + "," + y).c_str()));
    // A negative checkpoint offset: lseek refuses it.
    give_toc(s.get(),
             {{.id = "x", .size = 100, .offset = -5, .data_path = x}, {.id = "y", .size = 20, .data_path = y}});
    void* block = nullptr;
    EXPECT_TRUE(raises([&] { file_stream_read(s.get(), &block); }, {23, {x, "22"}}));
    EXPECT_EQ(block, nullptr);
    // The file must be dropped when the seek fails. If it stayed open, the next read would deliver
    // x from its first octet instead of moving on to y.
    EXPECT_EQ(static_cast<FileListCursor*>(s->source)->file, nullptr);
    std::string data;
    EXPECT_EQ(read_all(s.get(), data), (std::vector<int32_t>{20, 0, 0}));
    EXPECT_EQ(data, read_file(y)) << "nothing of x is delivered from its start";
}

TEST_F(FileStreamTest, MissingFileRaisesAndTheNextItemFollows) {
    const std::string y = data_file("y.dat", 20);
    const std::string gone = files_.file("gone.dat");
    StreamPtr s(file_stream_open(("D1," + gone + "," + y).c_str()));
    give_toc(s.get(), {{.id = "g", .size = 9, .data_path = gone}, {.id = "y", .size = 20, .data_path = y}});
    void* block = nullptr;
    // The path lies in the temporary directory but was never created. The item is used up by the
    // failure, which is why the reads below start with y.
    EXPECT_TRUE(raises([&] { file_stream_read(s.get(), &block); }, {11, {gone}}));
    std::string data;
    EXPECT_EQ(read_all(s.get(), data), (std::vector<int32_t>{20, 0, 0}));
}

TEST_F(FileStreamTest, BlocksNotGivenBackAreReleasedByClose) {
    const std::string x = data_file("x.dat", 40000);
    StreamPtr s(file_stream_open(("D1," + x).c_str()));
    give_toc(s.get(), {{.id = "x", .size = 40000, .data_path = x}});
    void* first = nullptr;
    void* second = nullptr;
    // Two blocks cover 32768 of the 40000 octets, so the file is still open when the stream is
    // closed.
    ASSERT_EQ(file_stream_read(s.get(), &first), 16384);
    ASSERT_EQ(file_stream_read(s.get(), &second), 16384);
    net_stream_free_buffer(s.get(), first);
    // `second` and the open file are left to close (the sanitizer build
    // reports a leak otherwise).
    EXPECT_NE(static_cast<FileListCursor*>(s->source)->file, nullptr);
    // release() takes the stream out of the smart pointer, so it is closed here and not a second
    // time at the end of the test.
    net_stream_close(s.release());
}

}  // namespace
}  // namespace fanout2_test
