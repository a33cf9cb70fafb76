/* A program built the MSVC way, without a C runtime or a Windows SDK: the
 * installed header, the shipped Tandrelo.lib, and kernel32 through an import
 * library the test makes. It resolves every export, then exchanges a command
 * with the echoing stub device. Exit code 0 when all is well; otherwise the
 * code and a line on standard output say which step failed.
 * exports.inc, written by the test from Tandrelo.def, lists the exports. */
#define TANDRELO_NO_BARE_NAMES
#include "tandrelo.h"

__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, uint32_t length,
                                              uint32_t* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(uint32_t code);

/* The compiler copies array initializers with memcpy; there is no C runtime. */
void* memcpy(void* to, const void* from, __SIZE_TYPE__ count) {
    char* out = (char*)to;
    const char* in = (const char*)from;
    while (count-- > 0) *out++ = *in++;
    return to;
}

static uint32_t Length(const char* text) {
    uint32_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static void Say(const char* text) {
    uint32_t written = 0;
    WriteFile(GetStdHandle((uint32_t)-11), text, Length(text), &written, 0);
}

static int Same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void Fail(uint32_t code, const char* step, TandreloStatusCode status) {
    Say("FAIL: ");
    Say(step);
    Say(": ");
    Say(Tandrelo_GetStatusName(status));
    Say("\r\n");
    ExitProcess(code);
}

void __stdcall start(void) {
    /* Taking each address makes the loader resolve every import by name. */
    void* exports[] = {
#include "exports.inc"
    };
    static const uint8_t command[] = {0x02, 'P', 'I', 'N', 'G', 0x03};
    uint8_t reply[16];
    char info[32];
    char path[64];
    int32_t length = sizeof path;
    uint32_t count;
    TandreloDevice device = 0;
    TandreloDeviceType type = TandreloTypeStub;
    TandreloStatusCode status;
    unsigned i;

    for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        if (exports[i] == 0) Fail(10, "an export did not resolve", TandreloOk);
    }
    for (i = 0; i < sizeof info; ++i) info[i] = 0;
    Tandrelo_GetModuleInfo(info);
    if (!Same(info, "Tandrelo") || !Same(info + 16, TANDRELO_VERSION_TEXT)) {
        Fail(11, "Tandrelo_GetModuleInfo names another library or version", TandreloOk);
    }
    status = Tandrelo_GetDevicePath(TandreloTypeKT4100Kestrune, 3, path, &length);
    if (status != TandreloOk || !Same(path, "\\\\.\\Kestrune3") || length != 13) {
        Fail(12, "Tandrelo_GetDevicePath", status);
    }

    status = Tandrelo_OpenDevice(&device, &type);
    if (status != TandreloOk) Fail(13, "Tandrelo_OpenDevice", status);
    count = sizeof command;
    status = Tandrelo_SendData(device, command, &count, 2000);
    if (status != TandreloOk || count != sizeof command) Fail(14, "Tandrelo_SendData", status);
    count = sizeof reply;
    status = Tandrelo_RecvData(device, reply, &count, 5000);
    if (status != TandreloOk) Fail(15, "Tandrelo_RecvData", status);
    if (count != sizeof command) Fail(16, "the echo's length", status);
    for (i = 0; i < sizeof command; ++i) {
        if (reply[i] != command[i]) Fail(16, "the echo's bytes", status);
    }
    status = Tandrelo_CloseDevice(device);
    if (status != TandreloOk) Fail(17, "Tandrelo_CloseDevice", status);
    Say("echoed 6 bytes\r\n");
    ExitProcess(0);
}
