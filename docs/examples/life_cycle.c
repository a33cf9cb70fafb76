/* The life cycle of a device: wait for one, use it, hear that it was pulled
 * out, and wait for the next.
 *
 *   life_cycle [TYPE [ROUNDS]]     (default: type 8, 2 rounds)
 *
 * Each round waits up to 30 s for a device of TYPE, sends "[STX]PING[ETX]",
 * reads the reply, then waits until the device is removed and closes it. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#define TANDRELO_NO_BARE_NAMES
#include "tandrelo.h"

#define ARRIVAL_WAIT_MS 30000
#define REPLY_TIMEOUT_MS 2000

/* Runs on the library's thread: it only says that a device of the type went. */
static void TANDRELO_CALL OnDeviceEvent(uintptr_t user, uint32_t event, int32_t type, const char* path) {
    (void)type;
    (void)path;
    if (event == TandreloDeviceRemoved) SetEvent((HANDLE)user);
}

static int Fail(const char* call, TandreloStatusCode status) {
    fprintf(stderr, "%s: %s\n", call, Tandrelo_GetStatusName(status));
    return 1;
}

int main(int argc, char** argv) {
    const int32_t type = argc > 1 ? atoi(argv[1]) : TandreloTypeKT4100Kestrune;
    const int rounds = argc > 2 ? atoi(argv[2]) : 2;
    HANDLE removed = CreateEventA(NULL, FALSE, FALSE, NULL);
    void* watch = NULL;
    TandreloStatusCode status;
    int round;

    if (removed == NULL) return 1;
    /* Watched before the first open, so that no removal goes unheard; while
     * the watch is there, a removed device is broken at once. */
    status = Tandrelo_WatchDevices(type, 0, OnDeviceEvent, (uintptr_t)removed, &watch);
    if (status != TandreloOk) return Fail("Tandrelo_WatchDevices", status);

    for (round = 0; round < rounds; ++round) {
        TandreloDevice device = NULL;
        int32_t opened = type;
        char reply[64];
        uint32_t length = sizeof reply;

        status = Tandrelo_WaitForDevice(&device, &opened, ARRIVAL_WAIT_MS);
        if (status != TandreloOk) return Fail("Tandrelo_WaitForDevice", status);
        printf("opened a device of type %d\n", (int)opened);

        status = Tandrelo_SendStrcode(device, "[STX]PING[ETX]", REPLY_TIMEOUT_MS);
        if (status == TandreloOk) status = Tandrelo_RecvData(device, reply, &length, REPLY_TIMEOUT_MS);
        if (status == TandreloOk) printf("reply of %u bytes\n", (unsigned)length);

        /* Some device of the type went: this one, if it now answers NoDevice. */
        for (;;) {
            char probe[1];
            uint32_t none = sizeof probe;
            WaitForSingleObject(removed, INFINITE);
            if (Tandrelo_RecvData(device, probe, &none, 0) == TandreloNoDevice) break;
        }
        printf("removed\n");
        Tandrelo_CloseDevice(device);
    }
    Tandrelo_UnwatchDevices(watch);
    CloseHandle(removed);
    return 0;
}
