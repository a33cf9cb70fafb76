// Keeps the prefix's desktop up for a whole run of programs.
//   desktop_user READY-FILE
// Wine closes a desktop a second after its last user has gone, and the next
// program that needs a window starts it again (about 3 s), handing the new
// desktop process its standard error: whoever reads that program's output
// then waits on a pipe that stays open. Started with no output of its own,
// this program is the one that starts it. Writes READY-FILE once the desktop
// is up, then waits until it is ended.
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // Asking for the desktop window starts the desktop process and waits for it.
    if (GetDesktopWindow() == nullptr) return 3;
    HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(ready);
    Sleep(INFINITE);
    return 0;
}
