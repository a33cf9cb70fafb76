/* A C application written against the short names: the public header compiles
 * warning-free as C, links against the import library, gives each short name
 * the value of its prefixed one, and states the version that the DLL reports. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "tandrelo.h"

/* Fails to compile when a short name is missing or differs from its prefixed name. */
#define SAME(bare, prefixed) typedef char same_##bare[(bare) == (prefixed) ? 1 : -1]
SAME(Ok, TandreloOk);
SAME(IoError, TandreloIoError);
SAME(NoDevice, TandreloNoDevice);
SAME(BadHandle, TandreloBadHandle);
SAME(BadParameter, TandreloBadParameter);
SAME(NoMemory, TandreloNoMemory);
SAME(NoEvent, TandreloNoEvent);
SAME(DeviceBusy, TandreloDeviceBusy);
SAME(Timeout, TandreloTimeout);
SAME(TypeStub, TandreloTypeStub);
SAME(TypeAny, TandreloTypeAny);
SAME(TypeKT4100Family, TandreloTypeKT4100Family);
SAME(TypeKT62D, TandreloTypeKT62D);
SAME(TypeKN2700, TandreloTypeKN2700);
SAME(TypeKV300, TandreloTypeKV300);
SAME(TypeLMR20, TandreloTypeLMR20);
SAME(TypeKL73T, TandreloTypeKL73T);
SAME(TypeLMR21, TandreloTypeLMR21);
SAME(TypeLMRFamily, TandreloTypeLMRFamily);
SAME(TypeKT4100Kestrune, TandreloTypeKT4100Kestrune);
SAME(TypeKT4100WinUsb, TandreloTypeKT4100WinUsb);
SAME(TypeKL73Family, TandreloTypeKL73Family);
SAME(TypeKT73, TandreloTypeKT73);
SAME(TypeKT6200, TandreloTypeKT6200);
SAME(TypeQ900, TandreloTypeQ900);
SAME(TypeKT9400, TandreloTypeKT9400);
typedef char same_status_type[sizeof(StatusCode) == sizeof(TandreloStatusCode) ? 1 : -1];
typedef char same_device_type[sizeof(DeviceType) == sizeof(TandreloDeviceType) ? 1 : -1];

static void TANDRELO_CALL OnProgress(uintptr_t user, uint32_t total) {
    *(uint32_t*)user = total;
}

int main(void) {
    char info[32];
    char numbers[32];
    StatusCode status;
    DeviceType type = TypeStub;
    TandreloProgress progress = OnProgress;
    OVERLAPPED overlapped;
    (void)progress;
    (void)type;
    memset(&overlapped, 0, sizeof overlapped);
    (void)overlapped;

    Tandrelo_GetModuleInfo(info);
    status = Tandrelo_GetLastError(NULL);
    if (strcmp(info, "Tandrelo") != 0 || strcmp(info + 16, "1.6.15.5") != 0) return 1;
    if (status != Ok) return 2;
    /* The header's version is the DLL's, in text and in numbers. */
    if (strcmp(info + 16, TANDRELO_VERSION_TEXT) != 0) return 3;
    sprintf(numbers, "%d.%d.%d.%d", TANDRELO_VERSION_MAJOR, TANDRELO_VERSION_MINOR,
            TANDRELO_VERSION_PATCH, TANDRELO_VERSION_BUILD);
    if (strcmp(info + 16, numbers) != 0) return 4;
    printf("%s %s\n", info, info + 16);
    return 0;
}
