// A hidden top-level window in a process of its own that writes down every
// WM_DEVICECHANGE it gets, for the test of what reaches another process.
//   notice_listener OUTPUT-FILE READY-EVENT-NAME
// Ends at the first DBT_DEVNODES_CHANGED, or after 10 s.
#include <windows.h>
#include <dbt.h>

#include <cstdio>

namespace {

FILE* g_out;

// Writes one line for each notice, in the exact form NoticeTest compares, with only the first
// three GUID fields: "event 8000 class 6bdd1fc6-810f-11d0 name <path>".
LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DEVICECHANGE) return DefWindowProcA(window, message, wParam, lParam);
    std::fprintf(g_out, "event %04lx", static_cast<unsigned long>(wParam));
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    // Only events with this bit, such as 8000 and 8004, can carry a record in lParam;
    // DBT_DEVNODES_CHANGED (0007) has none.
    if ((wParam & 0x8000) != 0 && header != nullptr &&
        header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
        const GUID& g = notice->dbcc_classguid;
        std::fprintf(g_out, " class %08lx-%04x-%04x name %s", static_cast<unsigned long>(g.Data1),
                     g.Data2, g.Data3, notice->dbcc_name);
    }
    std::fprintf(g_out, "\n");
    // Flushed line by line, so that what was heard survives if the parent terminates this process.
    std::fflush(g_out);
    if (wParam == DBT_DEVNODES_CHANGED) PostQuitMessage(0);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    g_out = std::fopen(argv[1], "w");
    if (g_out == nullptr) return 2;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TdsimNoticeListener";
    if (RegisterClassA(&windowClass) == 0) return 3;
    HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 4;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (ready == nullptr) return 5;
    // Signalled only once the window exists, since the parent broadcasts as soon as it sees the
    // event.
    SetEvent(ready);
    SetTimer(window, 1, 10000, nullptr);
    MSG message;
    // Sent messages such as the broadcast reach Proc inside GetMessageA itself; the loop ends on
    // the quit message or the timer, both with exit code 0.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) break;
        DispatchMessageA(&message);
    }
    std::fclose(g_out);
    return 0;
}
