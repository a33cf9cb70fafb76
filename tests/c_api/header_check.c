/* A C application: the public header compiles warning-free as C and links
 * against the import library. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "tandrelo.h"

static void TANDRELO_CALL OnProgress(uintptr_t user, uint32_t total) {
    *(uint32_t*)user = total;
}

int main(void) {
    char info[32];
    StatusCode status;
    TandreloProgress progress = OnProgress;
    OVERLAPPED overlapped;
    (void)progress;
    memset(&overlapped, 0, sizeof overlapped);
    (void)overlapped;

    Tandrelo_GetModuleInfo(info);
    status = Tandrelo_GetLastError(NULL);
    if (strcmp(info, "Tandrelo") != 0 || strcmp(info + 16, "1.6.15.5") != 0) return 1;
    if (status != Ok) return 2;
    printf("%s %s\n", info, info + 16);
    return 0;
}
