/* A C program built against the installed package: the catalog, and one
 * version in the package, the headers and the running library. Prints the
 * library's version. */
#include <stdio.h>
#include <string.h>

#include <fanout2/fanout2.h>
#include <uko/uko.h>

int main(void) {
    if (strcmp(Fanout2Catalog[0], "Fanout2Catalog") != 0) return 1;
#ifdef PACKAGE_VERSION
    if (strcmp(PACKAGE_VERSION, FANOUT2_VERSION) != 0) {
        fprintf(stderr, "package version %s, headers %s\n", PACKAGE_VERSION, FANOUT2_VERSION);
        return 1;
    }
#endif
    if (strcmp(fanout2_version(), FANOUT2_VERSION) != 0) {
        fprintf(stderr, "library version %s, headers %s\n", fanout2_version(), FANOUT2_VERSION);
        return 1;
    }
    printf("%s\n", fanout2_version());
    return 0;
}
