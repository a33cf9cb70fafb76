// Opens the stub device through a Tandrelo.dll and exits with it still open,
// so that a test can time the process's exit. Usage:
//   exit_child <dll path> idle|read
// read leaves a pass-through read under way. Prints the tick count just
// before the exit; exits with 0, or 2 to 5 when a step failed.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tandrelo.h"

template <typename F>
F Proc(HMODULE dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) return 3;
    auto open = Proc<decltype(&Tandrelo_OpenDevice)>(dll, "Tandrelo_OpenDevice");
    auto recvPipe = Proc<decltype(&Tandrelo_RecvPipe)>(dll, "Tandrelo_RecvPipe");
    if (open == nullptr || recvPipe == nullptr) return 3;
    TandreloDevice device = nullptr;
    DeviceType type = TypeStub;
    if (open(&device, &type) != Ok) return 4;
    static char buffer[64];
    static OVERLAPPED record;
    if (std::strcmp(argv[2], "read") == 0) {
        record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        uint32_t transferred = 0;
        if (recvPipe(device, 0, buffer, sizeof buffer, &transferred, &record) ||
            GetLastError() != ERROR_IO_PENDING) {
            return 5;
        }
        // Let the read get under way on the pool.
        Sleep(200);
    }
    std::printf("%lu\n", static_cast<unsigned long>(GetTickCount()));
    std::fflush(stdout);
    return 0;
}
