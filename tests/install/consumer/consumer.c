#include <string.h>

#include <fanout2/fanout2.h>
#include <uko/uko.h>

int main(void) {
    return strcmp(Fanout2Catalog[0], "Fanout2Catalog") == 0 ? 0 : 1;
}
