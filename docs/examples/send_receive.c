/* send_receive: opens a device, sends a command, waits for the reply with a
 * time-out, and shows what an application does about each status.
 *
 *   send_receive [TYPE]        TYPE: a device type code, -2 (the stub device)
 *                              when none is given
 *
 * Built against the SDK: include/tandrelo.h and the import library. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* The prefixed names only (TandreloOk, TandreloTimeout, ...): nothing of the
 * header can clash with this program's names or another header's. */
#define TANDRELO_NO_BARE_NAMES
#include "tandrelo.h"

#define SEND_TIMEOUT_MS 1000
#define REPLY_TIMEOUT_MS 2000
#define REPLY_ATTEMPTS 3

static void Report(const char* call, TandreloStatusCode status) {
    fprintf(stderr, "%s: %s (0x%08lx)", call, Tandrelo_GetStatusName(status),
            (unsigned long)status);
    if (status == TandreloIoError) {
        fprintf(stderr, ", OS error %lu", (unsigned long)GetLastError());
    }
    fputc('\n', stderr);
}

/* Opening: NoDevice and DeviceBusy are normal answers, not faults. */
static int Open(TandreloDevice* device, TandreloDeviceType type) {
    TandreloDeviceType requested = type;
    const TandreloStatusCode status = Tandrelo_OpenDevice(device, &requested);
    switch (status) {
    case TandreloOk:
        return 1;
    case TandreloNoDevice:
        fprintf(stderr, "No free device of type %ld is attached.\n", (long)type);
        return 0;
    case TandreloIoError:
        /* The driver refused the open (another program may use the device). */
        Report("Tandrelo_OpenDevice", status);
        return 0;
    case TandreloBadParameter:
        fprintf(stderr, "Type %ld is no device type (-2 to 14).\n", (long)type);
        return 0;
    case TandreloNoMemory:
        fprintf(stderr, "This process has 16 devices open already.\n");
        return 0;
    default:
        Report("Tandrelo_OpenDevice", status);
        return 0;
    }
}

/* A transfer's status: 1 when the device can be used on, 0 when not. */
static int Usable(const char* call, TandreloStatusCode status) {
    switch (status) {
    case TandreloOk:
    case TandreloTimeout:
        /* A time-out cancels the request; the device stays usable. */
        return 1;
    case TandreloIoError:
        /* The request failed in the driver: the device is broken now, and
         * every later transfer returns NoDevice until it is closed. */
        Report(call, status);
        return 0;
    case TandreloNoDevice:
        /* An earlier failure broke the device: close it and open it again. */
        Report(call, status);
        return 0;
    case TandreloBadHandle:    /* not an open device */
    case TandreloBadParameter: /* a null pointer, a length of 0, a pipe beyond 1 */
    case TandreloNoEvent:      /* the system had no event object to give */
    default:
        Report(call, status);
        return 0;
    }
}

int main(int argc, char** argv) {
    const TandreloDeviceType type =
        argc > 1 ? (TandreloDeviceType)atol(argv[1]) : TandreloTypeStub;
    static const unsigned char command[] = {0x02, 'P', 'I', 'N', 'G', 0x03};
    unsigned char reply[64];
    TandreloDevice device = NULL;
    TandreloStatusCode status;
    uint32_t length;
    int attempt;
    int ok = 0;

    if (!Open(&device, type)) return 1;

    length = sizeof command;
    status = Tandrelo_SendData(device, command, &length, SEND_TIMEOUT_MS);
    if (status == TandreloTimeout) {
        fprintf(stderr, "The device took no command within %d ms.\n", SEND_TIMEOUT_MS);
    } else if (Usable("Tandrelo_SendData", status)) {
        printf("sent %lu bytes\n", (unsigned long)length);
        for (attempt = 1; attempt <= REPLY_ATTEMPTS; ++attempt) {
            /* length: in, the buffer's size; out, the bytes received. */
            length = sizeof reply;
            status = Tandrelo_RecvData(device, reply, &length, REPLY_TIMEOUT_MS);
            if (status == TandreloOk) {
                uint32_t i;
                printf("reply of %lu bytes:", (unsigned long)length);
                for (i = 0; i < length; ++i) printf(" %02x", reply[i]);
                printf("\n");
                ok = 1;
                break;
            }
            if (!Usable("Tandrelo_RecvData", status)) break;
            fprintf(stderr, "No reply within %d ms (attempt %d of %d).\n", REPLY_TIMEOUT_MS,
                    attempt, REPLY_ATTEMPTS);
        }
    }

    /* A close that fails keeps the handle valid; closing again finishes it. */
    status = Tandrelo_CloseDevice(device);
    if (status == TandreloIoError) status = Tandrelo_CloseDevice(device);
    if (status != TandreloOk) Report("Tandrelo_CloseDevice", status);
    return ok && status == TandreloOk ? 0 : 1;
}
