// A C++ program built against the installed package through the C++
// interface (which needs C++20), compiled with the standard its build gives
// it. Prints the library's version.
#include <fanout2/fanout2.hpp>
#include <fanout2/version.h>

#include <cstdio>
#include <cstring>

int main() {
    fanout2::PropertyList list;
    list.put("size", 4096);
    if (list.get<int32_t>("size") != 4096) return 1;
#ifdef PACKAGE_VERSION
    if (std::strcmp(PACKAGE_VERSION, FANOUT2_VERSION) != 0) return 1;
#endif
    if (std::strcmp(fanout2_version(), FANOUT2_VERSION) != 0) return 1;
    std::printf("%s\n", fanout2_version());
    return 0;
}
