/* Uses both libraries from C through their public headers only. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fanout2/fanout2.h>
#include <uko/uko.h>

/* Runs a series of checks on both libraries and turns the outcome into the process exit status. A
   failed check is printed and counted in one shared counter, and the run goes on, so later code
   guards the pointers it needs. Calls that are expected to raise sit in small callbacks passed to
   uko_try, which returns 1 and hands over the exception, or 0 if nothing was raised; results come
   back through the callback's context. Several checks create files, directories or semaphores and
   remove them again, and the depot check changes the working directory for its duration, so the
   order of the cleanup steps matters. */
static int failures;

/* The do-while wrapper makes the macro a single statement, so it can follow an if without braces.
   The condition is evaluated once, which matters because many checks make the very call they test. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Raises catalog message 11 as one of the service's exception types. */
static void raise_send_error(void* context) {
    /* Slot 0 of the catalog array supplies the catalog's name and slot 11 the default text. The
       cast is needed because a variadic call converts nothing, and the text's argument is to be
       read as a string. */
    vaMThrow("QRV_Fanout2::ExSendError", Fanout2Catalog[0], 11, Fanout2Catalog[11], (const char*)context);
}

static void check_catalog_exception(void) {
    ExException* caught = NULL;
    CHECK(uko_try(raise_send_error, "/var/spool/dist.dat", &caught) == 1);
    CHECK(caught != NULL);
    /* CHECK does not stop the function, so this return keeps the lines below from reading through
       a null pointer. */
    if (caught == NULL) return;
    CHECK(strcmp(caught->type_name, "QRV_Fanout2::ExSendError") == 0);
    CHECK(caught->emsg._length == 1);
    if (caught->emsg._length == 1) {
        const QRV_Types_MessageEntry* entry = &caught->emsg._buffer[0];
        /* The entry's args member is an any, so its value pointer has to be cast to the list type
           before the message arguments can be read. */
        const QRV_Types_StringList* args = (const QRV_Types_StringList*)entry->args._value;
        CHECK(entry->key == 11);
        CHECK(strcmp(entry->catalog, "Fanout2Catalog") == 0);
        CHECK(args != NULL && args->_length == 1 && strcmp(args->_buffer[0], "/var/spool/dist.dat") == 0);
    }
    uko_exception_free(caught);
}

/* The record vaMThrow raises, built by its own steps without raising. */
static ExException* build_record(const char* type_name, int32_t key, const char* format, ...) {
    va_list arguments;
    ExException* record;
    va_start(arguments, format);
    /* The callee reads the arguments through the va_list, so va_end comes after the call and the
       result is kept in a local until then. */
    record = vMakeExErrorDerived(type_name, sizeof(ExException), Fanout2Catalog[0], key, format, arguments);
    va_end(arguments);
    return record;
}

static void check_record_steps(void) {
    ExException* record = build_record("QRV_Fanout2::ExSendError", 36, Fanout2Catalog[36], "k");
    char* text = uko_exception_render(record);
    /* In a derived exception the key and catalog sit in the single emsg entry, and the outer
       fields stay 0 and NULL. The plain vaThrow record checked in uko_from_c has them filled in
       instead. */
    CHECK(record->key == 0 && record->catalog == NULL && record->emsg._length == 1);
    /* Rendering puts the argument "k" into the catalog text and ends it with a newline. The string
       belongs to the caller and is released separately from the record. */
    CHECK(strcmp(text, "Unable to find the property associated with the key k.\n") == 0);
    mg_free(text);
    uko_exception_free(record);
}

static void raise_in_c(void* context) {
    (void)context;
    /* %1$s names its argument by position, so a translated text could use the arguments in another
       order. */
    vaThrow("Cat", 36, "Unable to find the property associated with the key %1$s.\n", "k");
}

static void uko_from_c(void) {
    ExException* caught = NULL;
    const QRV_Types_StringList* args;
    char* text = NULL;
    char* decoded = NULL;
    adr_buf *enc, *dec;

    CHECK(uko_try(raise_in_c, NULL, &caught) == 1);
    CHECK(caught != NULL && caught->key == 36 && strcmp(caught->catalog, "Cat") == 0);
    if (caught != NULL && caught->emsg._length == 1) {
        args = (const QRV_Types_StringList*)caught->emsg._buffer[0].args._value;
        CHECK(args->_length == 1 && strcmp(args->_buffer[0], "k") == 0);
    }
    uko_exception_free(caught);

    text = mg_strdup("round trip");
    enc = adr_init_encode_buffer();
    /* marshal_item takes the address of the string pointer, not the string itself. The same form
       serves both directions: encoding reads the pointer, and decoding stores a new string in it,
       which the caller frees with mg_free. */
    CHECK(marshal_item(enc, &TC_string, &text) == ADR_OK);
    dec = adr_init_decode_buffer(enc->bytes, enc->count);
    CHECK(marshal_item(dec, &TC_string, &decoded) == ADR_OK);
    CHECK(decoded != NULL && strcmp(decoded, "round trip") == 0);
    /* The decode buffer was opened on the encode buffer's bytes, so it is released first. */
    adr_free_buf(dec);
    adr_free_buf(enc);
    mg_free(decoded);
    mg_free(text);
}

/* Builds a path, then opens a missing file inside uko_try: message 11. */
static void open_missing(void* context) { file_open((const char*)context, 0); }

static void file_helpers_from_c(void) {
    ExException* caught = NULL;
    Pathname path = pathname_clone("/nonexistent-fanout2");
    /* The append changes the path in place and supplies the separator: the clone plus "seg.dat"
       becomes "/nonexistent-fanout2/seg.dat". */
    pathname_append(path, "seg.dat");
    CHECK(strcmp(path, "/nonexistent-fanout2/seg.dat") == 0);
    CHECK(strcmp(pathname_get_name(path), "seg.dat") == 0);
    CHECK(dir_is_directory("/") == 1);
    /* The path itself is the callback's context, so it must stay alive until uko_try returns and
       is deleted last. */
    CHECK(uko_try(open_missing, path, &caught) == 1);
    CHECK(caught != NULL && caught->emsg._length == 1 && caught->emsg._buffer[0].key == 11);
    uko_exception_free(caught);
    pathname_delete(path);
}

/* Builds a property list, saves it, loads it back and reads it. */
struct list_trip {
    /* The path is the input; the other fields are copies of what was read back. They are needed
       because the list and the segment are gone by the time the callback returns. */
    char path[256];
    int32_t size;
    int16_t kind;
    char id[32];
    uint8_t flag;
    uint32_t entries;
};

static void property_list_trip(void* context) {
    struct list_trip* trip = (struct list_trip*)context;
    Properties* list = properties_new();
    Properties* loaded = properties_new();
    Segment* segment;

    properties_put_string_dup(list, SEGMENT_ID_KEY, "seg-1");
    properties_put_string_dup(list, SEGMENT_VERSION_KEY, "1.0");
    properties_put_long_dup(list, SEGMENT_SIZE_KEY, 4096);
    properties_put_short_dup(list, "kind", -3);
    properties_put_boolean_dup(list, SEGMENT_DISPOSABLE_KEY, 1);
    properties_save_improved(list, trip->path);
    /* properties_delete releases the contents but not the header that properties_new allocated, so
       mg_free has to follow, in this order. */
    properties_delete(list);
    mg_free(list);

    properties_load_improved(loaded, trip->path);
    /* The values are copied out here because the list may not be used once the segment has taken
       it over. Five puts above should give five entries. */
    trip->entries = loaded->_length;
    trip->size = properties_get_long(loaded, SEGMENT_SIZE_KEY);
    /* The last argument is the fallback for a missing key. As it is 0, reading back -3 proves that
       the entry was found and kept its sign. */
    trip->kind = properties_get_short2(loaded, "kind", 0);
    segment = segment_from_properties(loaded); /* takes the list over */
    /* At most 31 characters are copied, and strncpy adds no terminator to a longer id. The
       caller's memset leaves the last byte zero, which ends the string. */
    strncpy(trip->id, segment->id, sizeof trip->id - 1);
    trip->flag = segment->disposable;
    segment_delete(segment);
}

static void read_missing_key(void* context) {
    Properties* list = (Properties*)context;
    (void)properties_get_long(list, "absent");
}

static void property_lists_from_c(void) {
    struct list_trip trip;
    ExException* caught = NULL;
    Properties empty;
    const char* tmp = gux_tmpdir(0);

    memset(&trip, 0, sizeof trip);
    fanout_init();
    /* The process id keeps runs that share the temporary directory from overwriting each other's
       file. */
    snprintf(trip.path, sizeof trip.path, "%s/fanout2-c-api-%ld.props", tmp, (long)getpid());
    CHECK(uko_try(property_list_trip, &trip, &caught) == 0);
    uko_exception_free(caught); /* NULL unless something was raised */
    CHECK(trip.entries == 5);
    CHECK(trip.size == 4096);
    CHECK(trip.kind == -3);
    CHECK(strcmp(trip.id, "seg-1") == 0);
    CHECK(trip.flag == 1);
    remove(trip.path);

    /* This list lives on the stack and stays empty, so it is initialised in place and has nothing
       to release. Reading a key it lacks raises message 36 instead of returning a default. */
    properties_init(&empty);
    CHECK(uko_try(read_missing_key, &empty, &caught) == 1);
    CHECK(caught != NULL && caught->emsg._length == 1 && caught->emsg._buffer[0].key == 36);
    uko_exception_free(caught);
}

/* Platform layer: memory and strings. */
static void platform_memory_and_strings(void) {
    char* dup = PalStringDup("depot.lk");
    CHECK(dup != NULL && PalStringCmp(dup, "depot.lk") == 0);
    /* Two null strings do not count as equal: the result is 1, so a 0 also tells the caller that
       there were strings to compare. */
    CHECK(PalStringCmp(NULL, NULL) == 1);
    CHECK(PalMemorySet(dup, 0, 'x').code == PAL_INVALID_ARGUMENT);
    PalMemoryFree(dup);
    /* The C standard lets malloc(0) return either null or a unique pointer; this wrapper settles
       on null. */
    CHECK(PalMemoryMalloc(0) == NULL);
}

/* Platform layer: path forms. */
static void platform_path_forms(void) {
    /* An array, not a pointer to a literal, because PalPathLocalize rewrites the separators in
       place and returns the same address. */
    char path[] = "dir\\sub\\file";
    char out[64];
    CHECK(PalPathLocalize(path) == path && strcmp(path, "dir/sub/file") == 0);
    CHECK(PalPathGetName(out, path, sizeof out) != NULL && strcmp(out, "file") == 0);
    /* The prefix is what stands before the last separator, without the separator: "/usr/lib" gives
       "/usr". */
    CHECK(PalPathGetPrefix(out, "/usr/lib", sizeof out) != NULL && strcmp(out, "/usr") == 0);
    CHECK(PalPathIsPrefixNative("D:\\x") == 0);
}

/* Platform layer: a lock needs an existing lock file. */
static void platform_semaphores(void) {
    PalSemaphore* sem = NULL;
    PalError e = PalInitSem(&sem, "/nonexistent/fanout2-c-api.lk");
    /* A missing lock file is reported as a wait timeout, not as a system error. The handle stays
       NULL, so there is nothing to destroy. */
    CHECK(e.code == PAL_WAIT_TIMEOUT && e.location == 1 && sem == NULL);
}

/* Platform layer: growable list, walked newest first. */
static void platform_list(void) {
    PalList1* list = NULL;
    PalList1Iterator it;
    int a = 1, b = 2;
    int32_t d = -1;
    void* v = NULL;
    CHECK(PalList1Create(&list, 4, 4) == 0);
    /* Add returns the index of the new item, so 0 and then 1 mean success here. The list keeps the
       pointer it was given, and a and b must outlive it. */
    CHECK(PalList1Add(&list, &a) == 0 && PalList1Add(&list, &b) == 1);
    CHECK(PalList1IteratorCreate(&list, &it).code == PAL_SUCCESS);
    /* The last item added comes first, index 1 with the address of b. The starting values -1 and
       NULL could not pass, so the call must have written both outputs. */
    CHECK(it.next(&it.state, &d, &v).code == PAL_SUCCESS && d == 1 && v == &b);
    CHECK(it.end(&it.state).code == PAL_SUCCESS);
    PalList1Destroy(&list);
    CHECK(list == NULL);
}

/* Codecs: base64 round trip and the tag locator. */
static void codecs(void) {
    char* text = NULL;
    uint32_t text_length = 0;
    uint8_t* data = NULL;
    uint32_t data_length = 0;
    /* Two octets fill 16 of the 24 bits in a base64 group: 0x61 0x62 splits into 24, 22 and 8,
       which are Y, W and I, and one = pads the group to four characters. The reported length
       leaves out the terminator. */
    Encode((const uint8_t*)"ab", 2, &text, &text_length);
    CHECK(text != NULL && text_length == 4 && strcmp(text, "YWI=") == 0);
    CHECK(Decode(text, text_length, &data, &data_length).code == PAL_SUCCESS);
    CHECK(data != NULL && data_length == 2 && memcmp(data, "ab", 2) == 0);
    PalMemoryFree(data);
    PalMemoryFree(text);

    const char* doc = "<<id>S1</id><version>2</version>>";
    TagScope s = getTagScope("version", doc, NULL, 0);
    /* The end pointer marks the last character of the value, not the one after it, so a value of
       one character has begin equal to end. */
    CHECK(s.begin != NULL && s.begin == s.end && *s.begin == '2');
}

/* Segment checksums: "abc" hashed in pieces and as a file, held against a
 * checksum of 32 octets (checked) and of another length (carried only). */
static void checksums(void) {
    static const uint8_t abc[FANOUT2_CHECKSUM_SIZE] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                                       0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                                       0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    uint8_t digest[FANOUT2_CHECKSUM_SIZE];
    Fanout2Checksum* hash = NULL;
    CHECK(fanout2_checksum_new(&hash).code == PAL_SUCCESS && hash != NULL);
    CHECK(fanout2_checksum_update(hash, "dropped", 7).code == PAL_SUCCESS);
    /* The reset must throw away the seven octets fed in before it, or the digest below would not
       be that of "abc". */
    fanout2_checksum_reset(hash);
    CHECK(fanout2_checksum_update(hash, "a", 1).code == PAL_SUCCESS);
    /* A null pointer is accepted with length 0 and leaves the hash unchanged; with length 1,
       further down, it is refused. */
    CHECK(fanout2_checksum_update(hash, NULL, 0).code == PAL_SUCCESS);
    CHECK(fanout2_checksum_update(hash, "bc", 2).code == PAL_SUCCESS);
    CHECK(fanout2_checksum_final(hash, digest).code == PAL_SUCCESS && memcmp(digest, abc, sizeof abc) == 0);
    CHECK(fanout2_checksum_update(hash, NULL, 1).code == PAL_INVALID_ARGUMENT);
    fanout2_checksum_delete(hash);

    QRV_Types_OctetList checksum = {FANOUT2_CHECKSUM_SIZE, FANOUT2_CHECKSUM_SIZE, (uint8_t*)abc};
    CHECK(fanout2_checksum_is_sha256(&checksum) == 1);
    CHECK(fanout2_checksum_check(&checksum, digest) == FANOUT2_CHECKSUM_MATCH);
    /* Flipping the lowest bit of the last octet turns 0xad into 0xac, so a comparison that stopped
       early would miss the difference. */
    digest[31] ^= 1;
    CHECK(fanout2_checksum_check(&checksum, digest) == FANOUT2_CHECKSUM_MISMATCH);
    QRV_Types_OctetList short_list = {4, 4, (uint8_t*)abc};
    CHECK(fanout2_checksum_is_sha256(&short_list) == 0 && fanout2_checksum_is_sha256(NULL) == 0);
    /* The four octets equal the start of the digest, yet the result is neither match nor mismatch:
       a checksum of another length is not compared at all. */
    CHECK(fanout2_checksum_check(&short_list, digest) == FANOUT2_CHECKSUM_UNCHECKED);

    char path[64];
    snprintf(path, sizeof path, "c-api-checksum-%ld", (long)getpid());
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (f == NULL) return;
    fputs("abc", f);
    fclose(f);
    /* The digest still holds the altered octet from above, so the match that follows shows that
       hashing the file overwrote it. */
    CHECK(fanout2_checksum_file(path, digest).code == PAL_SUCCESS);
    CHECK(fanout2_checksum_check(&checksum, digest) == FANOUT2_CHECKSUM_MATCH);
    remove(path);
    CHECK(fanout2_checksum_file(path, digest).code == PAL_SYSTEM_ERROR);
}

/* Platform layer: files and directories, in a directory of our own that
 * is emptied and removed again. */
static void platform_files_and_directories(void) {
    PalFile* file = NULL;
    PalDir* dir = NULL;
    char dirname[64];
    char name[PAL_NAME_SIZE];
    char path[PAL_NAME_SIZE + 64];
    uint32_t n = 0;
    PalError e = PalFileOpen(&file, "/nonexistent/fanout2-c-api", PAL_OPEN_READ);
    /* A failed open still hands back a file object, with descriptor -1, so the caller has to close
       it even after an error. */
    CHECK(e.code == PAL_SYSTEM_ERROR && e.location == 3 && file != NULL && file->fd == -1);
    PalFileClose(&file);
    CHECK(PalFileOpen(&file, "D:\\x", PAL_OPEN_READ).code == PAL_INVALID_ARGUMENT);
    snprintf(dirname, sizeof dirname, "c-api-files-%ld", (long)time(NULL));
    CHECK(PalDirCreateDirectory(dirname).code == PAL_SUCCESS);
    CHECK(PalDirIsDirectory(dirname) == 1);
    /* The temporary file's name is not returned. The directory walk below finds it by listing, and
       that is how it gets removed. */
    CHECK(PalFileOpenTemporary(dirname, &file).code == PAL_SUCCESS);
    /* The count covers the characters written, without a terminator: "fanout 2" is 8. */
    CHECK(PalFilePrintf(&file, &n, "%s %d", "fanout", 2).code == PAL_SUCCESS && n == 8);
    CHECK(PalFileClose(&file).code == PAL_SUCCESS);
    CHECK(PalDirOpen(&dir, dirname).code == PAL_SUCCESS);
    while (PalDirReadDirectory(name, &dir).code == PAL_SUCCESS) {
        /* The listing includes the directory itself and its parent, which must not be passed to
           the remove call. */
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", dirname, name);
        CHECK(PalFileRemove(path).code == PAL_SUCCESS);
    }
    CHECK(PalDirClose(&dir).code == PAL_SUCCESS);
    CHECK(PalDirRemoveDirectory(dirname).code == PAL_SUCCESS);
}

/* Depot: create, add, complete, look up, unregister and free an entry,
 * in a working directory of its own whose semaphores are removed after,
 * with the lock files and the depot's lookup index. */
static void depot_from_c(void) {
    char old[1024], work[1024], index[128];
    const char* locks[2] = {"depot.lk", "entry.lk"};
    Depot* depot = NULL;
    DepotEntry* entry = NULL;
    PalSemaphore* sem = NULL;
    struct stat st;
    int i;
    /* The old directory is saved because the depot is created relative to the current one. The
       process must stay in the work directory until the depot's files are gone. */
    CHECK(PalDirGetCurrentDirectory(old).code == PAL_SUCCESS);
    CHECK(PalFileTempFilename("/tmp", work, sizeof work).code == PAL_SUCCESS);
    CHECK(PalDirCreateDirectory(work).code == PAL_SUCCESS);
    CHECK(PalDirSetCurrentDirectory(work).code == PAL_SUCCESS);
    CHECK(DepotNew(&depot, NULL, 2000).code == PAL_SUCCESS && depot != NULL);
    entry = DepotAddEntry(depot, "S1", "2", "abc", 3);
    /* The null test is repeated in each check because a failed CHECK does not prevent the next one
       from reading the entry. */
    CHECK(entry != NULL && entry->state == DEPOT_ENTRY_PENDING);
    CHECK(entry != NULL && strcmp(entry->location, "depot/00000164.0.dat") == 0);
    CHECK(DepotCompleteEntry(depot, entry, 0).code == PAL_SUCCESS);
    /* Completing the entry makes it available to lookup, and the lookup result carries one
       reference. Unregistering then removes it, so the same id and version find nothing. */
    entry = DepotGetEntry(depot, "S1", "2");
    CHECK(entry != NULL && entry->state == DEPOT_ENTRY_COMPLETE && entry->referenceCount == 1);
    CHECK(DepotUnregisterEntry(depot, entry, 0).code == PAL_SUCCESS);
    CHECK(DepotGetEntry(depot, "S1", "2") == NULL);
    CHECK(DepotFree(depot).code == PAL_SUCCESS);
    for (i = 0; i < 2; i++) {
        /* The semaphore is reached through its lock file, and opening it without that file fails.
           It is therefore destroyed before the file is removed; the other order would leave the
           semaphore behind in the system. */
        if (PalInitSem(&sem, locks[i]).code == PAL_SUCCESS) PalDestSem(&sem);
        PalFileRemove(locks[i]);
    }
    /* The depot's lookup index lies beside the lock files; the depot names
     * the working directory whose lock files guard it. */
    CHECK(stat("depot", &st) == 0);
    /* The index name is built from the device and inode numbers of the depot directory, so stat
       has to run while that directory exists. The casts fit the arguments to %llu whatever width
       the platform gives these types. */
    snprintf(index, sizeof index, "depot.%llu.%llu.index", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino);
    CHECK(PalFileRemove(index).code == PAL_SUCCESS);
    CHECK(PalFileRemove("depot/lock-directory").code == PAL_SUCCESS);
    CHECK(PalDirRemoveDirectory("depot").code == PAL_SUCCESS);
    /* The process leaves the work directory before removing it, and later checks that use relative
       paths depend on being back in the old one. */
    CHECK(PalDirSetCurrentDirectory(old).code == PAL_SUCCESS);
    CHECK(PalDirRemoveDirectory(work).code == PAL_SUCCESS);
}

/* A type-4 stream over two files: key, table of contents, reads to the
 * end, a result written to the work directory, close. Everything that may
 * raise runs inside uko_try. */
struct file_stream_run {
    /* The caller fills in the two paths before the run. The fields from data onward are results,
       which start at zero and are checked after uko_try has returned. */
    const char* files[2];
    const char* work;
    char data[64];
    size_t got;
    int ends;
    int32_t wrote;
};

static void add_segment(PropertiesList* toc, const char* id, const char* path, int32_t size) {
    Properties segment = {0, 0, NULL};
    properties_put_string_dup(&segment, SEGMENT_ID_KEY, id);
    properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1");
    properties_put_string_dup(&segment, SEGMENT_DATA_PATH_KEY, path);
    properties_put_long_dup(&segment, SEGMENT_SIZE_KEY, size);
    properties_put_long_dup(&segment, SEGMENT_OFFSET_KEY, 0);
    /* The element is passed by address and size, and the local list is not deleted afterwards,
       since the entry in the table of contents goes on using its strings. */
    seq_add(toc, &segment, sizeof segment);
}

static void run_file_stream(void* context) {
    struct file_stream_run* run = (struct file_stream_run*)context;
    StreamKey* key = file_stream_key_new(0, 3, "D1", run->files[0], run->files[1]);
    NetStream* stream = net_stream_open(key);
    PropertiesList* toc = properties_list_new();
    void* block = NULL;
    int32_t n;
    int reads;
    /* The key is needed only to open the stream, so it is deleted before the null test and is
       released on both paths. */
    stream_key_delete(key);
    if (stream == NULL) return;
    /* The sizes must equal the lengths of the texts the caller wrote: "fanout" is 6 octets and "
       two!" is 5. */
    add_segment(toc, "s1", run->files[0], 6);
    add_segment(toc, "s2", run->files[1], 5);
    net_stream_save_modified_toc(stream, toc);
    properties_list_delete(toc);
    mg_free(toc);
    /* The bound keeps a stream that never reports its end from hanging the test. With one block
       per file the loop takes five reads: data, end, data, end, end of list. */
    for (reads = 0; reads < 10; reads++) {
        n = net_stream_read(stream, &block);
        if (n < 0) break;
        if (n == 0) {
            run->ends++;
            if (run->ends == 3) break;
            continue;
        }
        if (run->got + (size_t)n <= sizeof run->data) memcpy(run->data + run->got, block, (size_t)n);
        run->got += (size_t)n;
        /* The block belongs to the stream and goes back to it after the copy, before the next read
           reuses the pointer variable. */
        net_stream_free_buffer(stream, block);
    }
    if (net_stream_write_begin(stream) == 0) {
        run->wrote = net_stream_write(stream, run->data, (int32_t)run->got);
        /* A failure to finish the write replaces the octet count with -1, so the caller's check
           for 11 covers the end step as well. */
        if (net_stream_write_end(stream) != 0) run->wrote = -1;
    }
    net_stream_close(stream);
}

static void write_text(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    /* A failed open is passed over here; the stream check that reads the file back then fails on
       its contents. */
    if (f == NULL) return;
    fputs(text, f);
    fclose(f);
}

static void file_stream_from_c(void) {
    /* The paths have 76 octets more than the work directory's buffer, room for the longest suffix
       added to it. */
    char work[1024], first[1100], second[1100], result[1100], dir[1100], check[64];
    struct file_stream_run run;
    ExException* caught = NULL;
    FILE* f;
    size_t n = 0;
    memset(&run, 0, sizeof run);
    CHECK(PalFileTempFilename("/tmp", work, sizeof work).code == PAL_SUCCESS);
    CHECK(PalDirCreateDirectory(work).code == PAL_SUCCESS);
    snprintf(first, sizeof first, "%s/first.dat", work);
    snprintf(second, sizeof second, "%s/second.dat", work);
    write_text(first, "fanout");
    write_text(second, " two!");
    run.files[0] = first;
    run.files[1] = second;
    /* The variable must be set before the stream runs, because the result is written below this
       directory, as fanout/D1, where D1 is the name given in the stream key. */
    setenv("UKO_WORK_DIR", work, 1);
    CHECK(uko_try(run_file_stream, &run, &caught) == 0);
    if (caught != NULL) {
        /* The exception is rendered before it is freed, so an unexpected raise shows its text and
           not just a failed check. */
        char* text = uko_exception_render(caught);
        fprintf(stderr, "raised: %s", text);
        mg_free(text);
        uko_exception_free(caught);
    }
    unsetenv("UKO_WORK_DIR");
    CHECK(run.got == 11 && memcmp(run.data, "fanout two!", 11) == 0);
    CHECK(run.ends == 3); /* the end of each file, then of the list */
    CHECK(run.wrote == 11);
    snprintf(result, sizeof result, "%s/fanout/D1", work);
    f = fopen(result, "r");
    CHECK(f != NULL);
    if (f != NULL) {
        n = fread(check, 1, sizeof check, f);
        fclose(f);
    }
    CHECK(n == 11 && memcmp(check, "fanout two!", 11) == 0);
    remove(result);
    remove(first);
    remove(second);
    /* Writing the result created this subdirectory, which must be removed before the work
       directory because only empty directories can be removed. */
    snprintf(dir, sizeof dir, "%s/fanout", work);
    CHECK(PalDirRemoveDirectory(dir).code == PAL_SUCCESS);
    CHECK(PalDirRemoveDirectory(work).code == PAL_SUCCESS);
}

/* The runtime's allocator, the build stamps and the version: the running
 * library's is the one of the headers, and the macros agree with each other. */
static void runtime_basics(void) {
    char* copy = mg_strdup("endpoint");
    CHECK(copy != NULL && strcmp(copy, "endpoint") == 0);
    mg_free(copy);
    CHECK(strncmp(qrvver_get_level_name(), "$BLD: ", 6) == 0);
    char parts[64];
    snprintf(parts, sizeof parts, "%d.%d.%d", FANOUT2_VERSION_MAJOR, FANOUT2_VERSION_MINOR, FANOUT2_VERSION_PATCH);
    CHECK(strcmp(FANOUT2_VERSION, parts) == 0);
    CHECK(strcmp(fanout2_version(), FANOUT2_VERSION) == 0);
    CHECK(fanout2_version_number() == FANOUT2_VERSION_NUMBER);
    /* Each part takes three decimal digits, so 1.2.3 would give 1002003. Versions compare
       correctly as numbers while minor and patch stay below 1000. */
    CHECK(FANOUT2_VERSION_NUMBER ==
          FANOUT2_VERSION_MAJOR * 1000000 + FANOUT2_VERSION_MINOR * 1000 + FANOUT2_VERSION_PATCH);
}

/* Every channel failure code has its own reason; the gateway's own status
 * and a success have theirs. */
static void channel_reasons(void) {
    static const int32_t codes[] = {-1,
                                    UKO_CHANNEL_ECONNECT,
                                    UKO_CHANNEL_ECLOSED,
                                    UKO_CHANNEL_ETIMEOUT,
                                    UKO_CHANNEL_EFRAME,
                                    UKO_CHANNEL_EPROTOCOL,
                                    UKO_CHANNEL_EIO,
                                    UKO_CHANNEL_EREFUSED,
                                    -9,
                                    0};
    const size_t n = sizeof codes / sizeof codes[0];
    size_t i, j;
    for (i = 0; i < n; ++i) {
        const char* reason = uko_channel_strerror(codes[i]);
        CHECK(reason != NULL && reason[0] != '\0');
        if (reason == NULL) continue; /* failed above; strcmp takes no NULL */
        /* Each code is compared only with those before it, which covers every pair once: 45
           comparisons for ten codes. A new failure code belongs in the array, or a duplicated
           reason would go unnoticed. */
        for (j = 0; j < i; ++j) CHECK(strcmp(reason, uko_channel_strerror(codes[j])) != 0);
    }
    /* Codes with no reason of their own share a general one, shown by -7 and -9; a positive value
       reads as success, like 0. */
    CHECK(strcmp(uko_channel_strerror(-7), uko_channel_strerror(-9)) == 0);
    CHECK(strcmp(uko_channel_strerror(5), uko_channel_strerror(0)) == 0);
    CHECK(UKO_CHANNEL_EREFUSED == -262 && UKO_CHANNEL_ECONNECT == -256);
    /* A stream reports these two states as negated block tags, which keeps them apart from the
       octet counts and the 0 that marks an end. */
    CHECK(NET_STREAM_CANCELLED == -UKO_BLOCK_TAG_CANCEL && NET_STREAM_PAUSED == -UKO_BLOCK_TAG_PAUSE);
}

int main(void) {
    runtime_basics();
    channel_reasons();
    uko_from_c();
    check_catalog_exception();
    check_record_steps();
    /* As with strcmp, 0 means that the name fits the pattern. */
    CHECK(match("*.toc", "seg.toc") == 0);
    file_helpers_from_c();
    property_lists_from_c();
    platform_memory_and_strings();
    platform_path_forms();
    platform_semaphores();
    platform_list();
    codecs();
    checksums();
    platform_files_and_directories();
    depot_from_c();
    file_stream_from_c();
    /* The count is reduced to 0 or 1 because an exit status keeps just eight bits on POSIX
       systems, where 256 failures would otherwise look like success. */
    return failures == 0 ? 0 : 1;
}
