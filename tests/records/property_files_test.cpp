// Property lists as bytes and in the three file forms, including the bad
// files that come from CDs and other programs.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/fileio.h>
#include <fanout2/properties.h>
#include <fanout2/property_files.h>
#include <uko/adr.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "records_support.hpp"
#include "temp_dir.hpp"

namespace {

using fanout2_test::expect_catalog;
using fanout2_test::ListListPtr;
using fanout2_test::ListPtr;
using fanout2_test::new_list;
using Bytes = std::vector<uint8_t>;

// Writes property lists in the plain, improved and bare forms, reads them back, and checks that
// bad input raises the right catalog message. The table kForms drives most tests: a form saves a
// list to a path in the fixture's directory, the bytes are compared or spoiled, and the matching
// loader fills a new list. Spoiled files go through BadFile records, which pair a change to the
// bytes with the message key and arguments it must cause. Descriptor counts taken before and after
// an operation show whether a file was left open.
int open_descriptors() {
    int n = 0;
    // The count includes the "." and ".." entries and the descriptor opendir itself holds. These
    // add the same amount to each call, so the result is good for comparing two counts but is not
    // the true number of open files.
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

Bytes read_file(const std::string& path) {
    // A file that can't be opened gives an empty vector, not an error, so callers check the size
    // before they index into the result. The empty braces build the end-of-stream iterator.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    // Truncating matters when a shorter spoiled version replaces a good file, since old bytes at
    // the end would change its size. The stream closes on return, so a loader called next sees the
    // whole content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes encode(const Properties* list) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_Properties, list, &bytes, &length);
    // The encoder hands over a buffer that the caller must release with mg_free. Copying it into a
    // vector first lets the tests keep the bytes without owning that buffer.
    Bytes out(bytes, bytes + length);
    mg_free(bytes);
    return out;
}

bool lists_equal(const Properties* a, const Properties* b) {
    Environment env{};
    return _equal_QRV_Fanout2__sequence_Property_Properties(&env, a, b) == 1;
}

// Stores the word in host byte order, as the plain form does for its length. The caller must make
// sure that four bytes exist from `at` on, because memcpy doesn't grow the vector.
void put_word(Bytes& bytes, size_t at, uint32_t host_word) { std::memcpy(bytes.data() + at, &host_word, 4); }

// Shifting makes the result independent of the host's byte order: 7 becomes 0, 0, 0, 7. The
// improved form's prefix and the words inside the encoding use this order. As with put_word, four
// bytes must already exist at the offset.
void put_big_endian(Bytes& bytes, size_t at, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(bytes.data() + at, b, 4);
}

// A list with every value kind, a NULL text, a nested list that nests
// again, and a list of lists.
ListPtr rich_list() {
    ListPtr list = new_list();
    Properties* l = list.get();
    properties_put_string_dup(l, "string", "text with spaces");
    properties_put_string_dup(l, "null_text", nullptr);
    // This local and the octet array below end with the function, so the values go in through the
    // _dup calls, which leave the list with its own copies.
    int32_t inner_value = -7;
    any value{&TC_long, &inner_value};
    properties_put_any_dup(l, "any", &value);
    properties_put_object_dup(l, "object", 12345);
    properties_put_short_dup(l, "short", -300);
    properties_put_long_dup(l, "long", -2000000000);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so a reader that treated the
    // word as signed would give a negative number.
    properties_put_ulong_dup(l, "ulong", 4000000000u);
    properties_put_boolean_dup(l, "boolean", 1);
    const uint8_t octets[] = {0, 1, 2, 255, 254};
    QRV_Types_OctetList list_of_octets{5, 5, const_cast<uint8_t*>(octets)};
    properties_put_OctetList_dup(l, "OctetList", &list_of_octets);

    ListPtr deepest = new_list();
    properties_put_string_dup(deepest.get(), "leaf", "x");
    ListPtr nested = new_list();
    properties_put_long_dup(nested.get(), "n", 1);
    properties_put_properties_dup(nested.get(), "deeper", deepest.get());
    properties_put_properties_dup(l, "properties", nested.get());

    ListListPtr lists(properties_list_new());
    for (int i = 0; i < 3; ++i) {
        ListPtr entry = new_list();
        properties_put_long_dup(entry.get(), "i", i);
        // seq_add copies the bytes of the Properties struct, not what it points to. From here on
        // the new element and the entry share one buffer, and that buffer belongs to the list of
        // lists.
        seq_add(lists.get(), entry.get(), sizeof(Properties));
        // Frees just the outer struct. Letting ListDeleter run would also delete the contents that
        // the copied element now owns, and they would be freed twice.
        mg_free(entry.release());
    }
    // This temporary does run the full deleter, which works because an empty list has no entries
    // for the copy to share.
    seq_add(lists.get(), new_list().get(), sizeof(Properties));  // an empty entry
    properties_put_properties_list_dup(l, "properties_list", lists.get());
    return list;
}

// The single boolean is what the damage cases rely on: its type name can be found in the encoding,
// and the last byte of the file is the low byte of its value. Adding another property after it
// would break the "boolean word 2" case.
ListPtr flag_list() {
    ListPtr list = new_list();
    properties_put_boolean_dup(list.get(), "flag", 1);
    return list;
}

struct FormCase {
    const char* name;
    void (*save)(const Properties*, const char*);
    void (*load)(Properties*, const char*);
    // 4 is one length word, 8 is a version word followed by a length word, and 0 means that the
    // encoding starts at the first byte. Tests use this to find the encoding and to choose which
    // kinds of damage apply.
    size_t prefix;  // bytes before the encoding
};

const FormCase kForms[] = {
    {"plain", properties_save, properties_load, 4},
    {"improved", properties_save_improved, properties_load_improved, 8},
    {"without length", properties_save_without_len, properties_load_without_len, 0},
};

class PropertyFiles : public ::testing::Test {
protected:
    // Runs before each test, so several calls can happen in one process.
    void SetUp() override { fanout_init(); }
    fanout2_test::TempDir dir_;
};

TEST_F(PropertyFiles, EveryFormRoundTripsEveryKind) {
    ListPtr list = rich_list();
    const Bytes encoding = encode(list.get());
    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::string path = dir_.file(std::string(form.name) + ".props");
        // Taken before the save, so one comparison after the load covers both operations.
        const int fds = open_descriptors();
        form.save(list.get(), path.c_str());
        const Bytes file = read_file(path);
        // Must be an ASSERT: std::equal below reads encoding.size() bytes after the prefix and
        // would run past the end of a shorter file.
        ASSERT_EQ(file.size(), form.prefix + encoding.size());
        EXPECT_TRUE(
            std::equal(encoding.begin(), encoding.end(), file.begin() + static_cast<std::ptrdiff_t>(form.prefix)));

        ListPtr loaded = new_list();
        form.load(loaded.get(), path.c_str());
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_TRUE(lists_equal(loaded.get(), list.get()));
        // A NULL text has to come back as NULL, not as an empty string.
        EXPECT_EQ(properties_get_string(loaded.get(), "null_text"), nullptr);
        EXPECT_EQ(properties_get_ulong(loaded.get(), "ulong"), 4000000000u);
        Properties* deeper = properties_get_properties(properties_get_properties(loaded.get(), "properties"), "deeper");
        EXPECT_STREQ(properties_get_string(deeper, "leaf"), "x");
        PropertiesList* lists = properties_get_properties_list(loaded.get(), "properties_list");
        // Three numbered entries and the empty one make four. Stopping here on a mismatch protects
        // the index into _buffer below.
        ASSERT_EQ(lists->_length, 4u);
        EXPECT_EQ(properties_get_long(&lists->_buffer[2], "i"), 2);
    }
}

// The write and read functions work on a handle the caller opened and leave it open; the test
// releases it with file_delete after each call.
TEST_F(PropertyFiles, WritersAndReadersWorkOnCallersHandles) {
    ListPtr list = rich_list();
    struct HandleCase {
        const char* name;
        void (*write)(const Properties*, FileHandle*);
        void (*read)(Properties*, FileHandle*);
    };
    const HandleCase cases[] = {{"plain", properties_write, properties_read},
                                {"improved", properties_write_improved, properties_read_improved}};
    for (const HandleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        FileHandle* out = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
        c.write(list.get(), out);
        // The output handle is finished before the file is opened for reading, so the reader meets
        // a complete file whose size agrees with its length word.
        file_delete(out);
        FileHandle* in = file_open(path.c_str(), O_RDONLY);
        ListPtr loaded = new_list();
        c.read(loaded.get(), in);
        file_delete(in);
        EXPECT_TRUE(lists_equal(loaded.get(), list.get()));
    }
    // The bare form has its reader tried on a handle, with a file made by the save function. It
    // has no length word, so the file must hold the encoding and nothing else.
    const std::string path = dir_.file("bare");
    properties_save_without_len(list.get(), path.c_str());
    FileHandle* in = file_open(path.c_str(), O_RDONLY);
    ListPtr loaded = new_list();
    properties_read_without_len(loaded.get(), in);
    file_delete(in);
    EXPECT_TRUE(lists_equal(loaded.get(), list.get()));
}

TEST_F(PropertyFiles, PrefixWords) {
    ListPtr empty = new_list();
    const uint32_t length = static_cast<uint32_t>(encode(empty.get()).size());
    const std::string improved = dir_.file("improved");
    properties_save_improved(empty.get(), improved.c_str());
    const Bytes file = read_file(improved);
    // The comparison below takes the first eight bytes, so a shorter file must end the test here.
    ASSERT_EQ(file.size(), 8 + length);
    // The first word is version 1 and the second is the encoding's length, both with the high byte
    // first. A length of 4, for instance, would appear as 0, 0, 0, 4.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8),
              (Bytes{0, 0, 0, 1, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)}));

    const std::string plain = dir_.file("plain");
    properties_save(empty.get(), plain.c_str());
    const Bytes plain_file = read_file(plain);
    uint32_t word;
    // Copying the four bytes unchanged into a uint32_t reads them in the host's own order, which
    // is what the plain form promises.
    std::memcpy(&word, plain_file.data(), 4);
    EXPECT_EQ(word, length);  // host byte order
}

TEST_F(PropertyFiles, ImprovedVersionWordIsNotExamined) {
    ListPtr list = flag_list();
    const std::string path = dir_.file("v7");
    properties_save_improved(list.get(), path.c_str());
    Bytes file = read_file(path);
    // Only the word at offset 0 changes, from 1 to 7. The length word at offset 4 stays right, so
    // the load would fail only if the version were checked.
    put_big_endian(file, 0, 7);
    write_file(path, file);
    ListPtr loaded = new_list();
    properties_load_improved(loaded.get(), path.c_str());
    EXPECT_EQ(properties_get_boolean(loaded.get(), "flag"), 1);
}

// A bad file: how to spoil a good one, and what must be raised.
struct BadFile {
    const char* name;
    // Receives the whole file, prefix included, while `length` counts the encoding alone. The
    // change is made in memory and written back by the test.
    std::function<void(Bytes&, uint32_t length)> spoil;  // `length`: L of the good file
    int key;
    // A function, not a fixed list, because the path and the encoding's length are known only when
    // the test runs.
    std::function<std::vector<std::string>(const std::string& path, uint32_t length)> args;
};

// Builds the arguments of message 19: the path, the length the loader had read, and "0". The
// length is 0 when the file ends before its length word is complete. It is printed as unsigned, so
// 0xFFFFFFF0 is expected as 4294967280.
std::vector<std::string> short_read(const std::string& path, uint32_t reported) {
    return {path, std::to_string(reported), "0"};
}

std::vector<BadFile> prefixed_bad_files(size_t prefix) {
    // The length is the last word of the prefix: offset 0 in the plain form, offset 4 in the
    // improved one.
    const size_t length_at = prefix - 4;
    // The captures are by value because the lambdas are returned inside the BadFile records and
    // outlive this call.
    auto set_length = [prefix, length_at](Bytes& b, uint32_t v) {
        if (prefix == 4) put_word(b, length_at, v);
        else put_big_endian(b, length_at, v);
    };
    // Except for the last case, these leave the file's size at odds with its prefix, and the
    // loader must report that as message 19 before it decodes. An extra byte counts as much as a
    // missing one, so the sizes have to match exactly.
    return {
        {"empty file", [](Bytes& b, uint32_t) { b.clear(); }, 19,
         [](const std::string& p, uint32_t) { return short_read(p, 0); }},
        {"half a word", [](Bytes& b, uint32_t) { b.resize(2); }, 19,
         [](const std::string& p, uint32_t) { return short_read(p, 0); }},
        {"cut inside the prefix", [prefix](Bytes& b, uint32_t) { b.resize(prefix - 1); }, 19,
         [](const std::string& p, uint32_t) { return short_read(p, 0); }},
        {"prefix only", [prefix](Bytes& b, uint32_t) { b.resize(prefix); }, 19,
         [](const std::string& p, uint32_t l) { return short_read(p, l); }},
        {"last byte missing", [](Bytes& b, uint32_t) { b.pop_back(); }, 19,
         [](const std::string& p, uint32_t l) { return short_read(p, l); }},
        {"one extra byte", [](Bytes& b, uint32_t) { b.push_back(0); }, 19,
         [](const std::string& p, uint32_t l) { return short_read(p, l); }},
        {"length word too big", [set_length](Bytes& b, uint32_t l) { set_length(b, l + 4); }, 19,
         [](const std::string& p, uint32_t l) { return short_read(p, l + 4); }},
        {"huge length word", [set_length](Bytes& b, uint32_t) { set_length(b, 0xFFFFFFF0u); }, 19,
         [](const std::string& p, uint32_t) { return short_read(p, 0xFFFFFFF0u); }},
        {"length and size agree on a cut encoding",
         [set_length](Bytes& b, uint32_t l) {
             // Lowering the length word and cutting the file by the same four bytes gets past the
             // size check. With a 40-byte encoding in the plain form, the word becomes 36 and the
             // file shrinks from 44 to 40 bytes. The fault is then found by the decoder, hence
             // message 35 and not 19.
             set_length(b, l - 4);
             b.resize(b.size() - 4);
         },
         35, [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_TRUNCATED)}; }},
    };
}

// These changes keep the file's size and its length word, so they reach the decoder in each form,
// including the one without a prefix. That is why the expected message is 35 throughout, with the
// decoder's error code as its argument.
std::vector<BadFile> damaged_encodings(size_t prefix) {
    return {
        {"unknown type name",
         [prefix](Bytes& b, uint32_t) {
             // The search starts after the prefix and hits the type name, which becomes "xoolean".
             // It needs a list that holds a boolean, since the iterator found is written through
             // without a check.
             const std::string name = "boolean";
             auto at = std::search(b.begin() + static_cast<long>(prefix), b.end(), name.begin(), name.end());
             *at = 'x';
         },
         35, [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_UNKNOWN_TYPE)}; }},
        {"boolean word 2", [](Bytes& b, uint32_t) { b.back() = 2; }, 35,
         [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_BAD_BOOLEAN)}; }},
        {"count word beyond the input", [prefix](Bytes& b, uint32_t) { put_big_endian(b, prefix, 1000000); }, 35,
         [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_LENGTH)}; }},
    };
}

// Without a length word there is nothing to compare the file size with, so message 19 doesn't
// occur here. Missing bytes show up as truncation and surplus bytes as trailing data, both from
// the decoder.
std::vector<BadFile> bare_bad_files() {
    return {
        {"empty file", [](Bytes& b, uint32_t) { b.clear(); }, 35,
         [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_TRUNCATED)}; }},
        {"last byte missing", [](Bytes& b, uint32_t) { b.pop_back(); }, 35,
         [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_TRUNCATED)}; }},
        {"one extra word", [](Bytes& b, uint32_t) { b.insert(b.end(), 4, 0); }, 35,
         [](const std::string&, uint32_t) { return std::vector<std::string>{std::to_string(ADR_E_TRAILING)}; }},
    };
}

TEST_F(PropertyFiles, BadFilesAreRefusedBeforeAnythingIsUsed) {
    ListPtr good = flag_list();
    const uint32_t length = static_cast<uint32_t>(encode(good.get()).size());
    for (const FormCase& form : kForms) {
        // A prefixed form gets 9 cases and the bare form 3; the shared damage adds 3 to each. Over
        // the three forms that makes 12 + 12 + 6 = 30 bad files.
        std::vector<BadFile> cases = form.prefix > 0 ? prefixed_bad_files(form.prefix) : bare_bad_files();
        for (BadFile& damaged : damaged_encodings(form.prefix)) cases.push_back(damaged);
        for (const BadFile& bad : cases) {
            SCOPED_TRACE(std::string(form.name) + ": " + bad.name);
            const std::string path = dir_.file("bad");
            // Each case starts from a newly saved good file at the same path, so damage from the
            // case before doesn't carry over.
            form.save(good.get(), path.c_str());
            Bytes file = read_file(path);
            bad.spoil(file, length);
            write_file(path, file);

            const int fds = open_descriptors();
            ListPtr loaded = new_list();
            expect_catalog([&] { form.load(loaded.get(), path.c_str()); }, bad.key, bad.args(path, length));
            EXPECT_EQ(open_descriptors(), fds);
            // A refused load must leave the target as new, with no entries decoded so far and no
            // buffer. A decoder that filled the caller's list as it went would fail here.
            EXPECT_EQ(loaded->_length, 0u);
            EXPECT_EQ(loaded->_buffer, nullptr);
        }
    }
}

TEST_F(PropertyFiles, RandomDamageIsEitherReadOrRefusedCleanly) {
    ListPtr list = rich_list();
    const std::string path = dir_.file("damaged");
    properties_save_improved(list.get(), path.c_str());
    const Bytes good = read_file(path);
    const int fds = open_descriptors();
    uint32_t seed = 12345;  // fixed, so a failure can be replayed
    // The low bits of this kind of generator repeat after few steps, so the lowest eight are
    // dropped. The first state is 3554416254 and gives 13884438.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = good;
        // Makes one to three changes; 13884438 is divisible by 3, so round 0 makes one. The mask
        // runs from 1 to 255, so a single change does alter its byte. The right side of the
        // assignment is evaluated first, so the mask is drawn before the position; swapping them
        // would change the sequence.
        for (int flips = 1 + static_cast<int>(next() % 3); flips > 0; --flips)
            bytes[next() % bytes.size()] ^= static_cast<uint8_t>(1 + next() % 255);
        write_file(path, bytes);
        ListPtr loaded = new_list();
        const fanout2_test::Raised r =
            fanout2_test::raised_by([&] { properties_load_improved(loaded.get(), path.c_str()); });
        SCOPED_TRACE(round);
        // A key of -1 means the load went through, which is allowed: the damage may have hit the
        // unread version word or a plain value. The content isn't compared in that case.
        if (r.key != -1) {
            EXPECT_TRUE(r.key == 19 || r.key == 35) << r.key;
            EXPECT_EQ(loaded->_length, 0u);
        }
    }
    // Checked once after 300 rounds, since a single leaked descriptor would still show in the
    // total.
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(PropertyFiles, FileFailuresCarryTheFileMessages) {
    ListPtr list = flag_list();
    const std::string missing = dir_.file("missing");
    ListPtr loaded = new_list();
    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.name);
        expect_catalog([&] { form.load(loaded.get(), missing.c_str()); }, 11, {missing});
        // The parent directories don't exist, so creating the file fails with ENOENT, which the
        // message carries as a number after the path.
        const std::string no_dir = dir_.file("no/such/dir");
        expect_catalog([&] { form.save(list.get(), no_dir.c_str()); }, 12, {no_dir, std::to_string(ENOENT)});
    }
}

TEST_F(PropertyFiles, FailedWritesAndVanishedFilesCarryTheFileMessages) {
    ListPtr list = flag_list();
    const std::string length = std::to_string(encode(list.get()).size());
    const int fds = open_descriptors();
    // The first write of each form is refused by a full device.
    expect_catalog([&] { properties_save(list.get(), "/dev/full"); }, 21, {"/dev/full", "4"});
    // The message gives the size of the write that failed. 4 shows that the improved form writes
    // its version word separately, not its 8-byte prefix at once. The bare form has no prefix, so
    // its first write is the whole encoding.
    expect_catalog([&] { properties_save_improved(list.get(), "/dev/full"); }, 21, {"/dev/full", "4"});
    expect_catalog([&] { properties_save_without_len(list.get(), "/dev/full"); }, 21, {"/dev/full", length});
    EXPECT_EQ(open_descriptors(), fds);

    // The size is taken from the path: a file removed after opening has none.
    const std::string path = dir_.file("gone");
    properties_save(list.get(), path.c_str());
    FileHandle* handle = file_open(path.c_str(), O_RDONLY);
    // The open descriptor still works after the name is gone, so the handle itself is valid and
    // only the lookup by path fails.
    std::remove(path.c_str());
    ListPtr loaded = new_list();
    expect_catalog([&] { properties_read(loaded.get(), handle); }, 24, {path});
    // The failed read leaves the handle with the caller, who still has to release it.
    file_delete(handle);
    EXPECT_EQ(loaded->_length, 0u);
}

// Every reader and writer refuses a NULL handle with the file handle's
// NULL message, the form without length included (it asks for the size
// of the handle's path before it reads).
TEST_F(PropertyFiles, NullHandlesRaiseTheFileHandleMessages) {
    ListPtr list = flag_list();
    ListPtr loaded = new_list();
    expect_catalog([&] { properties_read(loaded.get(), nullptr); }, 18, {});
    expect_catalog([&] { properties_read_improved(loaded.get(), nullptr); }, 18, {});
    expect_catalog([&] { properties_read_without_len(loaded.get(), nullptr); }, 18, {});
    // Reading and writing have separate messages, 18 and 20, and neither takes arguments.
    expect_catalog([&] { properties_write(list.get(), nullptr); }, 20, {});
    expect_catalog([&] { properties_write_improved(list.get(), nullptr); }, 20, {});
    EXPECT_EQ(loaded->_length, 0u);
}

TEST_F(PropertyFiles, AListThatCannotBeEncodedLeavesTheFileAlone) {
    ListPtr bad = new_list();
    properties_put(bad.get(), "broken", &TC_long, nullptr);  // a value without storage
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    expect_catalog([&] { properties_encode(TC_QRV_Fanout2_Properties, bad.get(), &bytes, &length); }, 34,
                   {std::to_string(ADR_E_NULL)});
    // A failed encode leaves the output pointer NULL, so there is no buffer to free.
    EXPECT_EQ(bytes, nullptr);
    // Shows that a property without storage can be destroyed. It is then put back because the loop
    // below needs a list that can't be encoded.
    properties_remove_and_destroy(bad.get(), "broken");
    properties_put(bad.get(), "broken", &TC_long, nullptr);

    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.name);
        const std::string path = dir_.file("status");
        // Puts good content in place first. Saving must encode before it opens the file for
        // writing; if it truncated first, the failed save would destroy these bytes and the
        // comparison below would fail.
        form.save(flag_list().get(), path.c_str());
        const Bytes before = read_file(path);
        const int fds = open_descriptors();
        expect_catalog([&] { form.save(bad.get(), path.c_str()); }, 34, {std::to_string(ADR_E_NULL)});
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(read_file(path), before);
    }
    // The property holds no storage to release.
    Property* removed = properties_remove(bad.get(), "broken");
    // properties_remove hands the property over to the caller, and its key and struct are separate
    // blocks.
    mg_free(removed->key);
    mg_free(removed);
}

TEST_F(PropertyFiles, EncodeAndDecodeAListOfLists) {
    ListListPtr lists(properties_list_new());
    ListPtr rich = rich_list();
    seq_add(lists.get(), rich.get(), sizeof(Properties));
    // The element in `lists` now owns the contents, so only the outer struct is freed, as in
    // rich_list.
    mg_free(rich.release());
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    properties_encode(TC_QRV_Fanout2_PropertiesList, lists.get(), &bytes, &length);
    ListListPtr back(properties_list_new());
    properties_decode(TC_QRV_Fanout2_PropertiesList, bytes, length, back.get());
    Environment env{};
    EXPECT_EQ(_equal_QRV_Fanout2__sequence_Properties_PropertiesList(&env, back.get(), lists.get()), 1);

    ListListPtr cut(properties_list_new());
    // One byte less than the real length must be refused even though the byte is there in memory,
    // so the decoder has to go by the length it is given. The buffer is therefore kept until after
    // this call.
    expect_catalog([&] { properties_decode(TC_QRV_Fanout2_PropertiesList, bytes, length - 1, cut.get()); }, 35,
                   {std::to_string(ADR_E_TRUNCATED)});
    EXPECT_EQ(cut->_length, 0u);
    mg_free(bytes);
}

TEST_F(PropertyFiles, InADecodedListWithDuplicateKeysTheFirstCounts) {
    ListPtr list = new_list();
    for (int32_t v : {1, 2}) {
        // Built by hand and appended with seq_add, because a put on an existing key replaces its
        // value and couldn't create a duplicate. The list takes over the key and the value
        // storage.
        Property p{mg_strdup("dup"), {&TC_long, mg_malloc(sizeof(int32_t))}};
        *static_cast<int32_t*>(p.value._value) = v;
        seq_add(list.get(), &p, sizeof p);
    }
    const std::string path = dir_.file("dups");
    properties_save_without_len(list.get(), path.c_str());
    ListPtr loaded = new_list();
    properties_load_without_len(loaded.get(), path.c_str());
    ASSERT_EQ(loaded->_length, 2u);
    EXPECT_EQ(properties_get_long(loaded.get(), "dup"), 1);
    // The put changes the first match and adds nothing: the values go from 1, 2 to 3, 2. The
    // second entry stays hidden behind the first, which is why it is read through _buffer.
    properties_put_long_dup(loaded.get(), "dup", 3);
    EXPECT_EQ(loaded->_length, 2u);
    EXPECT_EQ(*static_cast<int32_t*>(loaded->_buffer[1].value._value), 2);
}

}  // namespace
