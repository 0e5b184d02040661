// File streams: the file key, the cursor over a comma-separated list of
// data files (one per segment), and the block reader of every file-backed
// stream type, which reads each file from its segment's checkpoint offset.
#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstring>

#include <fanout2/fileio.h>
#include <fanout2/properties.h>
#include <fanout2/segment.h>
#include <fanout2/stream.h>

#include "fileio/regular_file.hpp"
#include "stream/file_stream.hpp"
#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {

// The endpoint marker of a key that keeps no progress file.
constexpr uint8_t kFixedMarker = 2;

// The first segment whose "data_path" is `item`, or NULL.
const Properties* segment_for(const PropertiesList* toc, const char* item) {
    if (toc == nullptr) return nullptr;
    for (uint32_t i = 0; i < toc->_length; ++i) {
        const char* path = properties_get_string2(&toc->_buffer[i], SEGMENT_DATA_PATH_KEY, nullptr);
        if (path != nullptr && std::strcmp(path, item) == 0) return &toc->_buffer[i];
    }
    return nullptr;
}

// Opens the item and moves to the checkpoint offset. Only a regular file is
// opened (a FIFO would make the open wait for a writer). A failed seek
// closes the file and leaves the cursor without one, so the next read never
// delivers the file's start as the segment's tail.
void open_at(FileListCursor* cursor, const char* item, int32_t offset) {
    OwnedFile file(fileio::open_regular_file(item));
    if (offset != 0) (void)file_seek(file.get(), offset);
    cursor->file = file.release();
}

}  // namespace

int32_t read_file_block(NetStream* stream, PendingBlock& out) {
    out.reset();
    if (stream == nullptr || !is_file_backed(stream->type) || stream->source == nullptr) return 0;
    auto* cursor = static_cast<FileListCursor*>(stream->source);
    const int32_t size = stream->block_size > 0 ? stream->block_size : NET_STREAM_BLOCK_SIZE;
    // Zeroed below past what the read filled, not all in advance: the same
    // block at half the memory traffic.
    PendingBlock block(mg_malloc(static_cast<std::size_t>(size)));
    int32_t count = 0;
    if (cursor->file != nullptr) {
        count = file_read(cursor->file, block.get(), size);
    } else {
        for (;;) {
            const char* item = get_next_file(cursor);
            if (item == nullptr) break;
            const Properties* segment = segment_for(stream->toc, item);
            if (segment == nullptr) break;
            const int32_t seg_size = properties_get_long2(segment, SEGMENT_SIZE_KEY, 0);
            const int32_t offset = properties_get_long2(segment, SEGMENT_OFFSET_KEY, 0);
            if (offset >= seg_size) continue;  // already complete
            open_at(cursor, item, offset);
            count = file_read(cursor->file, block.get(), size);
            break;
        }
    }
    if (count == 0) {
        release_file(cursor->file);
        return 0;
    }
    assert(count > 0 && count <= size);  // a read fills at most the block
    std::memset(block.get() + count, 0, static_cast<std::size_t>(size - count));
    out = std::move(block);
    return count;
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API StreamKey* file_stream_key_new(int32_t mobile, int32_t count, ...) {
    std::size_t text_length = 0;
    va_list texts;
    va_start(texts, count);
    for (int32_t i = 0; i < count; ++i) {
        const char* text = va_arg(texts, const char*);
        text_length += (text != nullptr ? std::strlen(text) : 0) + 1;
    }
    va_end(texts);
    // No texts: an empty text, still ended by its NUL.
    if (text_length == 0) text_length = 1;

    auto* key = static_cast<StreamKey*>(mg_calloc(1, sizeof(StreamKey)));
    key->_maximum = 0;
    key->_length = static_cast<uint32_t>(text_length + kKeyTextOffset);
    key->_buffer = static_cast<uint8_t*>(mg_calloc(1, key->_length + 1));
    key->_buffer[0] = STREAM_FILES;
    key->_buffer[kKeyMarkerOctet] = mobile != 0 ? kMobileMarker : kFixedMarker;
    char* at = reinterpret_cast<char*>(key->_buffer + kKeyTextOffset);
    va_start(texts, count);
    for (int32_t i = 0; i < count; ++i) {
        const char* text = va_arg(texts, const char*);
        const std::size_t n = text != nullptr ? std::strlen(text) : 0;
        at = std::copy_n(text, n, at);
        *at++ = ',';
    }
    va_end(texts);
    key->_buffer[key->_length - 1] = '\0';
    return key;
}

FANOUT2_API NetStream* file_stream_open(const char* list) {
    NetStream* stream = new_stream();
    stream->type = STREAM_FILES;
    stream->block_size = NET_STREAM_BLOCK_SIZE;
    auto* cursor = static_cast<FileListCursor*>(mg_calloc(1, sizeof(FileListCursor)));
    cursor->text = mg_strdup(list != nullptr ? list : "");
    cursor->next = cursor->text;
    cursor->file = nullptr;
    stream->source = cursor;
    stream->dist_name = get_next_file(cursor);
    return stream;
}

FANOUT2_API int32_t file_stream_read(NetStream* stream, void** block) {
    if (block == nullptr) return 0;
    *block = nullptr;
    PendingBlock out;
    const int32_t count = read_file_block(stream, out);
    if (count > 0) out.hand_to(stream, out.get(), block, AtClose::release);
    return count;
}

FANOUT2_API char* get_next_file(FileListCursor* cursor) {
    if (cursor == nullptr || cursor->next == nullptr) return nullptr;
    char* item = cursor->next;
    char* comma = std::strchr(item, ',');
    if (comma != nullptr) {
        *comma = '\0';
        cursor->next = comma + 1;
    } else {
        cursor->next = nullptr;
    }
    return item;
}

}  // extern "C"
