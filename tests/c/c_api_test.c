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

int main(void) {
    char *copy = mg_strdup("endpoint");
    CHECK(copy != NULL && strcmp(copy, "endpoint") == 0);
    mg_free(copy);
    CHECK(strncmp(qrvver_get_level_name(), "$BLD: ", 6) == 0);
    return failures == 0 ? 0 : 1;
}
