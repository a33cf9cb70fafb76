// Shows what the library does, against the stub device program.
#include <cstdio>

#include "tandrelo.h"

int main() {
    char info[32] = {};
    Tandrelo_GetModuleInfo(info);
    std::printf("Loaded %s, version %s\n", info, info + 16);
    return 0;
}
