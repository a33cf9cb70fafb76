// Loads a Tandrelo.dll and makes it write failure lines, so that a test can run
// two writers on one log at once. Usage: log_writer <dll path> <lines>
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) return 3;
    auto getModuleInfo = reinterpret_cast<void(__stdcall*)(char*)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "Tandrelo_GetModuleInfo")));
    if (getModuleInfo == nullptr) return 4;
    const int lines = std::atoi(argv[2]);
    for (int i = 0; i < lines; ++i) getModuleInfo(nullptr);
    FreeLibrary(dll);
    return 0;
}
