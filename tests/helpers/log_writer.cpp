// Loads a Tandrelo.dll and makes it write failure lines from a number of
// threads, so that a test can run several writers on one log at once. Each
// line carries in its OS error field the writer's tag, the thread and the
// line's number: tag << 24 | thread << 16 | number.
// Usage: log_writer <dll path> <lines per thread> [threads [tag]]
#include <windows.h>

#include <cstdlib>

namespace {

using ModuleInfo = void(__stdcall*)(char*);
ModuleInfo g_moduleInfo;
int g_lines;
unsigned g_tag;

DWORD WINAPI Writer(void* context) {
    const unsigned thread = static_cast<unsigned>(reinterpret_cast<UINT_PTR>(context));
    for (int i = 0; i < g_lines; ++i) {
        SetLastError(g_tag << 24 | thread << 16 | static_cast<unsigned>(i));
        g_moduleInfo(nullptr);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) return 3;
    g_moduleInfo = reinterpret_cast<ModuleInfo>(
        reinterpret_cast<void*>(GetProcAddress(dll, "Tandrelo_GetModuleInfo")));
    if (g_moduleInfo == nullptr) return 4;
    g_lines = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    g_tag = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;
    if (threads < 1 || threads > 64) return 2;
    HANDLE handles[64];
    for (int t = 0; t < threads; ++t) {
        handles[t] = CreateThread(nullptr, 0, Writer, reinterpret_cast<void*>(static_cast<UINT_PTR>(t)),
                                  0, nullptr);
        if (handles[t] == nullptr) return 5;
    }
    WaitForMultipleObjects(static_cast<DWORD>(threads), handles, TRUE, INFINITE);
    for (int t = 0; t < threads; ++t) CloseHandle(handles[t]);
    FreeLibrary(dll);
    return 0;
}
