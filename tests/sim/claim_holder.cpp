// Holds exclusive-use claims in a process of its own, as another application
// holding a device would: creates the named mutexes, owned, and keeps them
// until told to stop or until the process that started it ends.
//
//   claim_holder <ready event> <stop event> <parent pid> (path <subject> | name <mutex>)...
//
// "path" builds the name the library builds for a device path or type name;
// "name" takes a whole mutex name. The ready event is set once every mutex is
// held. Exit code 0 after a stop, 2 for bad arguments, 3 when a mutex already
// existed or could not be made (the ready event is then not set).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/claim_name.h"

int main(int argc, char** argv) {
    if (argc < 6 || (argc - 4) % 2 != 0) return 2;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    if (ready == nullptr || stop == nullptr || parent == nullptr) return 2;

    std::vector<HANDLE> claims;
    for (int i = 4; i + 1 < argc; i += 2) {
        char name[kClaimNameChars];
        if (std::strcmp(argv[i], "path") == 0) {
            BuildClaimName(argv[i + 1], name);
        } else if (std::strcmp(argv[i], "name") == 0 && std::strlen(argv[i + 1]) < sizeof name) {
            std::strcpy(name, argv[i + 1]);
        } else {
            return 2;
        }
        HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
        if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
        claims.push_back(mutex);
    }
    SetEvent(ready);
    HANDLE waits[] = {stop, parent};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    for (HANDLE claim : claims) CloseHandle(claim);
    return 0;
}
