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
    return failures == 0 ? 0 : 1;
}
