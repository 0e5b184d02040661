/* Uses both libraries from C through their public headers only. */
#include <stdio.h>
#include <string.h>

#include <fanout2/fanout2.h>
#include <uko/uko.h>

static int failures;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                    \
        }                                                                  \
    } while (0)

static void raise_in_c(void *context) {
    (void)context;
    vaThrow("Cat", 36, "Unable to find the property associated with the key %1$s.\n", "k");
}

static void uko_from_c(void) {
    ExException *caught = NULL;
    const QRV_Types_StringList *args;
    char *text = NULL;
    char *decoded = NULL;
    adr_buf *enc, *dec;

    CHECK(uko_try(raise_in_c, NULL, &caught) == 1);
    CHECK(caught != NULL && caught->key == 36 && strcmp(caught->catalog, "Cat") == 0);
    if (caught != NULL && caught->emsg._length == 1) {
        args = (const QRV_Types_StringList *)caught->emsg._buffer[0].args._value;
        CHECK(args->_length == 1 && strcmp(args->_buffer[0], "k") == 0);
    }
    uko_exception_free(caught);

    text = mg_strdup("round trip");
    enc = adr_init_encode_buffer();
    CHECK(marshal_item(enc, &TC_string, &text) == ADR_OK);
    dec = adr_init_decode_buffer(enc->bytes, enc->count);
    CHECK(marshal_item(dec, &TC_string, &decoded) == ADR_OK);
    CHECK(decoded != NULL && strcmp(decoded, "round trip") == 0);
    adr_free_buf(dec);
    adr_free_buf(enc);
    mg_free(decoded);
    mg_free(text);
}

int main(void) {
    uko_from_c();
    char *copy = mg_strdup("endpoint");
    CHECK(copy != NULL && strcmp(copy, "endpoint") == 0);
    mg_free(copy);
    CHECK(strncmp(qrvver_get_level_name(), "$BLD: ", 6) == 0);

    /* Platform layer: memory and strings. */
    {
        char *dup = PalStringDup("depot.lk");
        CHECK(dup != NULL && PalStringCmp(dup, "depot.lk") == 0);
        CHECK(PalStringCmp(NULL, NULL) == 1);
        CHECK(PalMemorySet(dup, 0, 'x').code == PAL_INVALID_ARGUMENT);
        PalMemoryFree(dup);
        CHECK(PalMemoryMalloc(0) == NULL);
    }

    /* Platform layer: path forms. */
    {
        char path[] = "dir\\sub\\file";
        char out[64];
        CHECK(PalPathLocalize(path) == path && strcmp(path, "dir/sub/file") == 0);
        CHECK(PalPathGetName(out, path, sizeof out) != NULL && strcmp(out, "file") == 0);
        CHECK(PalPathGetPrefix(out, "/usr/lib", sizeof out) != NULL && strcmp(out, "/usr") == 0);
        CHECK(PalPathIsPrefixNative("D:\\x") == 0);
    }

    /* Platform layer: a lock needs an existing lock file. */
    {
        PalSemaphore *sem = NULL;
        PalError e = PalInitSem(&sem, "/nonexistent/fanout2-c-api.lk");
        CHECK(e.code == PAL_WAIT_TIMEOUT && e.location == 1 && sem == NULL);
    }

    /* Platform layer: growable list, walked newest first. */
    {
        PalList1 *list = NULL;
        PalList1Iterator it;
        int a = 1, b = 2;
        int32_t d = -1;
        void *v = NULL;
        CHECK(PalList1Create(&list, 4, 4) == 0);
        CHECK(PalList1Add(&list, &a) == 0 && PalList1Add(&list, &b) == 1);
        CHECK(PalList1IteratorCreate(&list, &it).code == PAL_SUCCESS);
        CHECK(it.next(&it.state, &d, &v).code == PAL_SUCCESS && d == 1 && v == &b);
        CHECK(it.end(&it.state).code == PAL_SUCCESS);
        PalList1Destroy(&list);
        CHECK(list == NULL);
    }

    /* Codecs: base64 round trip and the tag locator. */
    {
        char *text = NULL;
        uint32_t text_length = 0;
        uint8_t *data = NULL;
        uint32_t data_length = 0;
        Encode((const uint8_t *)"ab", 2, &text, &text_length);
        CHECK(text != NULL && text_length == 4 && strcmp(text, "YWI=") == 0);
        CHECK(Decode(text, text_length, &data, &data_length).code == PAL_SUCCESS);
        CHECK(data != NULL && data_length == 2 && memcmp(data, "ab", 2) == 0);
        PalMemoryFree(data);
        PalMemoryFree(text);

        const char *doc = "<<id>S1</id><version>2</version>>";
        TagScope s = getTagScope("version", doc, NULL, 0);
        CHECK(s.begin != NULL && s.begin == s.end && *s.begin == '2');
    }

    /* Platform layer: files and directories. */
    {
        PalFile *file = NULL;
        PalDir *dir = NULL;
        char name[PAL_NAME_SIZE];
        uint32_t n = 0;
        PalError e = PalFileOpen(&file, "/nonexistent/fanout2-c-api", PAL_OPEN_READ);
        CHECK(e.code == PAL_SYSTEM_ERROR && e.location == 3 && file != NULL && file->fd == -1);
        PalFileClose(&file);
        CHECK(PalFileOpen(&file, "D:\\x", PAL_OPEN_READ).code == PAL_INVALID_ARGUMENT);
        CHECK(PalFileOpenTemporary(".", &file).code == PAL_SUCCESS);
        CHECK(PalFilePrintf(&file, &n, "%s %d", "fanout", 2).code == PAL_SUCCESS && n == 8);
        CHECK(PalFileClose(&file).code == PAL_SUCCESS);
        CHECK(PalDirIsDirectory(".") == 1);
        CHECK(PalDirOpen(&dir, ".").code == PAL_SUCCESS);
        CHECK(PalDirReadDirectory(name, &dir).code == PAL_SUCCESS);
        CHECK(PalDirClose(&dir).code == PAL_SUCCESS);
    }

    /* Depot: create, add, complete, look up, unregister and free an entry,
     * in a working directory of its own whose semaphores are removed after. */
    {
        char old[1024], work[1024];
        const char *locks[2] = {"depot.lk", "entry.lk"};
        Depot *depot = NULL;
        DepotEntry *entry = NULL;
        PalSemaphore *sem = NULL;
        int i;
        CHECK(PalDirGetCurrentDirectory(old).code == PAL_SUCCESS);
        CHECK(PalFileTempFilename("/tmp", work, sizeof work).code == PAL_SUCCESS);
        CHECK(PalDirCreateDirectory(work).code == PAL_SUCCESS);
        CHECK(PalDirSetCurrentDirectory(work).code == PAL_SUCCESS);
        CHECK(DepotNew(&depot, NULL, 2000).code == PAL_SUCCESS && depot != NULL);
        entry = DepotAddEntry(depot, "S1", "2", "abc", 3);
        CHECK(entry != NULL && entry->state == DEPOT_ENTRY_PENDING);
        CHECK(entry != NULL && strcmp(entry->location, "depot/00000164.0.dat") == 0);
        CHECK(DepotCompleteEntry(depot, entry, 0).code == PAL_SUCCESS);
        entry = DepotGetEntry(depot, "S1", "2");
        CHECK(entry != NULL && entry->state == DEPOT_ENTRY_COMPLETE && entry->referenceCount == 1);
        CHECK(DepotUnregisterEntry(depot, entry, 0).code == PAL_SUCCESS);
        CHECK(DepotGetEntry(depot, "S1", "2") == NULL);
        CHECK(DepotFree(depot).code == PAL_SUCCESS);
        for (i = 0; i < 2; i++) {
            if (PalInitSem(&sem, locks[i]).code == PAL_SUCCESS) PalDestSem(&sem);
            PalFileRemove(locks[i]);
        }
        CHECK(PalDirRemoveDirectory("depot").code == PAL_SUCCESS);
        CHECK(PalDirSetCurrentDirectory(old).code == PAL_SUCCESS);
        CHECK(PalDirRemoveDirectory(work).code == PAL_SUCCESS);
    }
    return failures == 0 ? 0 : 1;
}
