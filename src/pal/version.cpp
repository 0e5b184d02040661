// The library's version at run time: the macros of the generated header,
// compiled into the library (see cmake/version.h.in).
#include <fanout2/version.h>

extern "C" FANOUT2_API const char* fanout2_version(void) { return FANOUT2_VERSION; }
extern "C" FANOUT2_API int fanout2_version_number(void) { return FANOUT2_VERSION_NUMBER; }
