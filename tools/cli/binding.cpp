/*
 * Lets the tool call the Tandrelo functions by their ordinary names while the DLL is loaded at run
 * time. Each TANDRELO_FORWARD line creates a typed pointer, a Find_ function that fills it from
 * the DLL, and a global function that forwards to it. BindLibrary loads the DLL and runs the Find_
 * functions, and it must have returned true before a forwarder is called, because forwarders use
 * their pointer without checking it.
 */
#include "binding.h"

#include "tandrelo.h"

namespace {

// Set by BindLibrary before the first lookup and read by each Find_ function. Nothing here frees
// the library, since the stored pointers are valid only while it stays loaded.
HMODULE g_library;

// Each call the tool makes: a pointer found by its plain export name, and a
// function of the header's name that forwards to it.
#define TANDRELO_FORWARD(result, name, parameters, arguments)                      \
    using name##Call = result(TANDRELO_CALL*) parameters;                           \
    name##Call g_##name;                                                            \
    bool Find_##name() {                                                            \
        g_##name = reinterpret_cast<name##Call>(                                    \
            reinterpret_cast<void*>(GetProcAddress(g_library, #name)));             \
        return g_##name != nullptr;                                                 \
    }                                                                               \
    }                                                                               \
    result TANDRELO_CALL name parameters { return g_##name arguments; }             \
    namespace {

// Each use must stand inside the unnamed namespace: the macro closes it to define the forwarder at
// global scope, then opens it again for the next use. The parameter list is applied to an untyped
// address by a cast, so the compiler cannot check it against the DLL, and a mismatch shows only
// when the call is made. A new call needs a line here and its Find_ function in BindLibrary, or
// its pointer stays null.
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_GetDriverIdName,
                 (TandreloDeviceType type, char* name, int32_t* length), (type, name, length))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_GetDevicePath,
                 (TandreloDeviceType type, int32_t instance, char* buffer, int32_t* length),
                 (type, instance, buffer, length))
TANDRELO_FORWARD(const char*, Tandrelo_GetStatusName, (TandreloStatusCode status), (status))
TANDRELO_FORWARD(void, Tandrelo_GetModuleInfo, (char* info), (info))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_OpenDevice,
                 (TandreloDevice * device, TandreloDeviceType* type), (device, type))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_CloseDevice, (TandreloDevice device), (device))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_SendData,
                 (TandreloDevice device, const void* data, uint32_t* length, uint32_t timeout),
                 (device, data, length, timeout))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_SendStrcode,
                 (TandreloDevice device, const char* text, uint32_t timeout),
                 (device, text, timeout))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_RecvDataPipe,
                 (TandreloDevice device, uint32_t pipe, void* buffer, uint32_t* length,
                  uint32_t timeout),
                 (device, pipe, buffer, length, timeout))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_RecvDataEx,
                 (TandreloDevice device, void* buffer, uint32_t* length, uint32_t timeout,
                  TandreloProgress progress, uintptr_t user),
                 (device, buffer, length, timeout, progress, user))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_RecvStrcodePipe,
                 (TandreloDevice device, uint32_t pipe, char* text, const uint32_t* count,
                  uint32_t timeout),
                 (device, pipe, text, count, timeout))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_SubmitRecv,
                 (TandreloDevice device, uint32_t pipe, void* buffer, uint32_t length,
                  uint32_t timeout, TandreloTransferProc proc, uintptr_t user,
                  TandreloTransfer* transfer),
                 (device, pipe, buffer, length, timeout, proc, user, transfer))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_GetDeviceInfo,
                 (TandreloDeviceType type, int32_t instance, TandreloDeviceInfo* info),
                 (type, instance, info))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_OpenDevicePath,
                 (TandreloDevice * device, TandreloDeviceType type, const char* path),
                 (device, type, path))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_WatchDevices,
                 (TandreloDeviceType type, uint32_t flags, TandreloDeviceEventProc proc,
                  uintptr_t user, void** watch),
                 (type, flags, proc, user, watch))
TANDRELO_FORWARD(TandreloStatusCode, Tandrelo_UnwatchDevices, (void* watch), (watch))

}  // namespace

// Writes *error only when it returns false, so the caller should look at it only then.
bool cli::BindLibrary(DWORD* error) {
    g_library = LoadLibraryA("Tandrelo.dll");
    // The loader's error is fetched straight away, before another system call can replace it.
    if (g_library == nullptr) {
        *error = GetLastError();
        return false;
    }
    // The chain stops at the first name not found. If Tandrelo_OpenDevice were missing, the four
    // pointers before it would be set and the rest would stay null, so after a false result no
    // forwarder may be relied on.
    const bool found = Find_Tandrelo_GetDriverIdName() && Find_Tandrelo_GetDevicePath() &&
                       Find_Tandrelo_GetStatusName() && Find_Tandrelo_GetModuleInfo() &&
                       Find_Tandrelo_OpenDevice() && Find_Tandrelo_CloseDevice() &&
                       Find_Tandrelo_SendData() && Find_Tandrelo_SendStrcode() &&
                       Find_Tandrelo_RecvDataPipe() && Find_Tandrelo_RecvDataEx() &&
                       Find_Tandrelo_RecvStrcodePipe() && Find_Tandrelo_SubmitRecv() &&
                       Find_Tandrelo_GetDeviceInfo() && Find_Tandrelo_OpenDevicePath() &&
                       Find_Tandrelo_WatchDevices() && Find_Tandrelo_UnwatchDevices();
    // One fixed code stands for any missing export, and it does not tell which name was absent.
    if (!found) *error = ERROR_PROC_NOT_FOUND;
    return found;
}
