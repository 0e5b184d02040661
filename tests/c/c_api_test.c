/* Uses both libraries from C through their public headers only. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

/* Raises catalog message 11 as one of the service's exception types. */
static void raise_send_error(void *context) {
    vaMThrow("QRV_Fanout2::ExSendError", Fanout2Catalog[0], 11, Fanout2Catalog[11],
             (const char *)context);
}

static void check_catalog_exception(void) {
    ExException *caught = NULL;
    CHECK(uko_try(raise_send_error, "/var/spool/dist.dat", &caught) == 1);
    CHECK(caught != NULL);
    if (caught == NULL) return;
    CHECK(strcmp(caught->type_name, "QRV_Fanout2::ExSendError") == 0);
    CHECK(caught->emsg._length == 1);
    if (caught->emsg._length == 1) {
        const QRV_Types_MessageEntry *entry = &caught->emsg._buffer[0];
        const QRV_Types_StringList *args = (const QRV_Types_StringList *)entry->args._value;
        CHECK(entry->key == 11);
        CHECK(strcmp(entry->catalog, "Fanout2Catalog") == 0);
        CHECK(args != NULL && args->_length == 1 &&
              strcmp(args->_buffer[0], "/var/spool/dist.dat") == 0);
    }
    uko_exception_free(caught);
}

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

/* Builds a path, then opens a missing file inside uko_try: message 11. */
static void open_missing(void *context) { file_open((const char *)context, 0); }

static void file_helpers_from_c(void) {
    ExException *caught = NULL;
    Pathname path = pathname_clone("/nonexistent-fanout2");
    pathname_append(path, "seg.dat");
    CHECK(strcmp(path, "/nonexistent-fanout2/seg.dat") == 0);
    CHECK(strcmp(pathname_get_name(path), "seg.dat") == 0);
    CHECK(dir_is_directory("/") == 1);
    CHECK(uko_try(open_missing, path, &caught) == 1);
    CHECK(caught != NULL && caught->emsg._length == 1 && caught->emsg._buffer[0].key == 11);
    uko_exception_free(caught);
    pathname_delete(path);
}

/* Builds a property list, saves it, loads it back and reads it. */
struct list_trip {
    char path[256];
    int32_t size;
    int16_t kind;
    char id[32];
    uint8_t flag;
    uint32_t entries;
};

static void property_list_trip(void *context) {
    struct list_trip *trip = (struct list_trip *)context;
    Properties *list = properties_new();
    Properties *loaded = properties_new();
    Segment *segment;

    properties_put_string_dup(list, SEGMENT_ID_KEY, "seg-1");
    properties_put_string_dup(list, SEGMENT_VERSION_KEY, "1.0");
    properties_put_long_dup(list, SEGMENT_SIZE_KEY, 4096);
    properties_put_short_dup(list, "kind", -3);
    properties_put_boolean_dup(list, SEGMENT_DISPOSABLE_KEY, 1);
    properties_save_improved(list, trip->path);
    properties_delete(list);
    mg_free(list);

    properties_load_improved(loaded, trip->path);
    trip->entries = loaded->_length;
    trip->size = properties_get_long(loaded, SEGMENT_SIZE_KEY);
    trip->kind = properties_get_short2(loaded, "kind", 0);
    segment = segment_from_properties(loaded); /* takes the list over */
    strncpy(trip->id, segment->id, sizeof trip->id - 1);
    trip->flag = segment->disposable;
    segment_delete(segment);
}

static void read_missing_key(void *context) {
    Properties *list = (Properties *)context;
    (void)properties_get_long(list, "absent");
}

static void property_lists_from_c(void) {
    struct list_trip trip;
    ExException *caught = NULL;
    Properties empty;
    const char *tmp = gux_tmpdir(0);

    memset(&trip, 0, sizeof trip);
    fanout_init();
    snprintf(trip.path, sizeof trip.path, "%s/fanout2-c-api-%ld.props", tmp, (long)getpid());
    CHECK(uko_try(property_list_trip, &trip, &caught) == 0);
    uko_exception_free(caught); /* NULL unless something was raised */
    CHECK(trip.entries == 5);
    CHECK(trip.size == 4096);
    CHECK(trip.kind == -3);
    CHECK(strcmp(trip.id, "seg-1") == 0);
    CHECK(trip.flag == 1);
    remove(trip.path);

    properties_init(&empty);
    CHECK(uko_try(read_missing_key, &empty, &caught) == 1);
    CHECK(caught != NULL && caught->emsg._length == 1 && caught->emsg._buffer[0].key == 36);
    uko_exception_free(caught);
}

int main(void) {
    uko_from_c();
    char *copy = mg_strdup("endpoint");
    CHECK(copy != NULL && strcmp(copy, "endpoint") == 0);
    mg_free(copy);
    CHECK(strncmp(qrvver_get_level_name(), "$BLD: ", 6) == 0);
    check_catalog_exception();
    CHECK(match("*.toc", "seg.toc") == 0);
    file_helpers_from_c();
    property_lists_from_c();
    return failures == 0 ? 0 : 1;
}
