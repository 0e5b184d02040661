// The record behind a NetStream: allocation, the blocks handed out and
// their release (net_stream_free_buffer), the release of the file cursor
// and of the table's copy, identifiers and the work directory's
// subdirectories.
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <fanout2/pathname.h>
#include <fanout2/properties.h>
#include <fanout2/util.h>
#include <uko/config.h>
#include <uko/text.h>

#include "stream/stream_internal.hpp"

namespace fanout2::stream {

namespace {
// The umask is taken off this: under 022 a new subdirectory ends up 0755.
constexpr mode_t kWorkSubdirMode = 0775;
}

NetStream* new_stream() { return &static_cast<StreamRecord*>(mg_calloc(1, sizeof(StreamRecord)))->stream; }

void free_stream(NetStream* stream) noexcept {
    StreamRecord& record = record_of(stream);
    // Frees only the list, not the allocations it names, so release_handed_blocks has to run
    // before this.
    mg_free(record.blocks);
    mg_free(&record);
}

void hand_out(NetStream* stream, void* block, void* allocation, AtClose at_close) {
    StreamRecord& r = record_of(stream);
    // Walking down makes the swap removal sound: the last entry, moved into slot i, has already
    // been checked. The walk goes on after a match because the pointer and the allocation may
    // match two different entries.
    for (uint32_t i = r.block_count; i-- > 0;) {
        if (r.blocks[i].block == block || r.blocks[i].allocation == allocation) r.blocks[i] = r.blocks[--r.block_count];
    }
    assert(r.block_count <= r.block_room);
    if (r.block_count == r.block_room) {
        // Room grows 0, 4, 8, 16, so the fifth block outstanding is the first to move the list.
        const uint32_t room = r.block_room == 0 ? 4 : r.block_room * 2;
        r.blocks = static_cast<HandedBlock*>(mg_realloc(r.blocks, room * sizeof(HandedBlock)));
        r.block_room = room;
    }
    assert(r.block_count < r.block_room);  // never more blocks listed than the room allocated
    r.blocks[r.block_count++] = HandedBlock{block, allocation, at_close};
}

void release_handed_blocks(NetStream* stream) noexcept {
    StreamRecord& r = record_of(stream);
    assert(r.block_count <= r.block_room);
    for (uint32_t i = 0; i < r.block_count; ++i)
        if (r.blocks[i].at_close == AtClose::release) mg_free(r.blocks[i].allocation);
    // The list keeps its room, so a later hand_out fills it again from slot 0.
    r.block_count = 0;
}

void release_cursor(NetStream* stream) {
    // The cast relies on the caller: a stream whose `source` is a channel handle must not come
    // here. Both fields are cleared first, so even a close that raises leaves no pointer to freed
    // memory.
    auto* cursor = static_cast<FileListCursor*>(std::exchange(stream->source, nullptr));
    stream->dist_name = nullptr;
    if (cursor == nullptr) return;
    FirstFailure failure;
    failure.run([&] { release_file(cursor->file); });
    mg_free(cursor->text);
    mg_free(cursor);
    failure.rethrow();
}

void release_toc(NetStream* stream) {
    PropertiesList* toc = std::exchange(stream->toc, nullptr);
    if (toc == nullptr) return;
    properties_list_delete(toc);
    seq_free(toc);
}

bool names_a_file(const char* id) noexcept {
    // The NULL test comes first because the others read the text. "a..b" passes, "a/b" does not.
    return id != nullptr && *id != '\0' && std::strcmp(id, ".") != 0 && std::strcmp(id, "..") != 0 &&
           std::strchr(id, '/') == nullptr;
}

MgPtr<char> work_subdir(const char* name) {
    MgPtr<char> dir(sva_get_work_dir());
    if (!dir) {
        const char* tmp = gux_tmpdir(0);
        if (tmp == nullptr) return nullptr;
        // Copied because `dir` frees what it holds.
        dir.reset(mg_strdup(tmp));
    }
    MgPtr<char> corrected(CorrectPath(dir.get(), 1));
    if (!corrected) return nullptr;
    MgPtr<char> path(pathname_clone(corrected.get()));
    pathname_append(path.get(), name);
    struct stat st {};
    // Only the last directory of the path is made, and a failed mkdir is not reported: a returned
    // path does not prove that the directory exists.
    if (::stat(path.get(), &st) != 0 && errno == ENOENT) (void)::mkdir(path.get(), kWorkSubdirMode);
    return path;
}

}  // namespace fanout2::stream

using namespace fanout2::stream;

extern "C" {

FANOUT2_API void net_stream_free_buffer(NetStream* stream, void* block) {
    if (stream == nullptr || block == nullptr) return;
    StreamRecord& r = record_of(stream);
    assert(r.block_count <= r.block_room);
    // A listed block is freed from its recorded allocation, whatever its `at_close`, so a type
    // changed by the hand-over since then does not matter. Only an unlisted block depends on the
    // current type.
    for (uint32_t i = r.block_count; i-- > 0;) {
        if (r.blocks[i].block != block) continue;
        mg_free(r.blocks[i].allocation);
        r.blocks[i] = r.blocks[--r.block_count];
        return;
    }
    // A block this stream did not hand out: the allocation rule of its type.
    if (is_file_backed(stream->type)) mg_free(block);
    else mg_free(static_cast<uint8_t*>(block) - 1);
}

}  // extern "C"
