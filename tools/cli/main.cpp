// tandrelo.exe: a device tried from the terminal, through the public header
// and the DLL's exports only.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "binding.h"
#include "command_line.h"
#include "format.h"
#include "tandrelo.h"
#include "trace_print.h"
#include "diag/profile_text.h"
#include "transport/stub_packet.h"

namespace {

using namespace cli;

// Size of the buffer handed to Tandrelo_GetDevicePath for each device that RunList asks about.
constexpr int32_t kDevicePathChars = 256;
// The most instances RunList asks for per type. It matters for a type that names every instance
// whether present or not, where no TandreloNoDevice would end the loop.
constexpr int32_t kInstances = 16;
// 64 << 20 is 67,108,864 bytes. ReadFileBytes and ReadLogBytes accept exactly that many and fail
// on one more, which also keeps the size within the uint32_t that SendPayload passes on.
constexpr uint32_t kMaxRawFileBytes = 64u << 20;
constexpr int kProgressWidth = 30;
constexpr char kKernelNamePrefix[] = "\\\\.\\";

// The system's text for an OS error, without its line end.
std::string OsErrorText(DWORD osError) {
    // FormatMessageA returns 0 when it has no text for the code. The result is then empty, and
    // callers test for that to leave out the ": ".
    char text[512] = "";
    // Without FORMAT_MESSAGE_IGNORE_INSERTS, a system text with a placeholder such as %1 would
    // look for arguments, and none are given.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, osError, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// A call's failure, as the user sees it: the call, the status by name and
// value, and, for a status that an OS call's failure gave, the OS error that
// was current right after the call.
void ReportFailure(const std::string& call, TandreloStatusCode status, DWORD osError) {
    // Callers must fetch osError directly after the failed call. Building the message or printing
    // can itself make system calls that change the thread's last error.
    std::fprintf(stderr, "tandrelo: %s failed: %s (0x%08x)", call.c_str(),
                 Tandrelo_GetStatusName(status), static_cast<unsigned>(status));
    if (osError != 0 && StatusHasOsError(status)) {
        const std::string message = OsErrorText(osError);
        std::fprintf(stderr, "; OS error %lu%s%s", static_cast<unsigned long>(osError),
                     message.empty() ? "" : ": ", message.c_str());
    }
    std::fputc('\n', stderr);
}

// Without the DLL the tool says so and where it looked (beside the tool, then
// the system's folders and the PATH).
bool LoadLibraryOrSay() {
    DWORD error = 0;
    if (BindLibrary(&error)) return true;
    char exe[MAX_PATH] = "";
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // GetModuleFileNameA returns the full buffer size when it had to cut the path, so only a
    // result below that size is a whole path.
    std::string folder = n > 0 && n < sizeof exe ? std::string(exe, n) : std::string("tandrelo.exe");
    const std::size_t slash = folder.find_last_of("\\/");
    // Drops the separator and all after it: "C:\tools\tandrelo.exe" becomes "C:\tools".
    if (slash != std::string::npos) folder.erase(slash);
    const std::string message = OsErrorText(error);
    std::fprintf(stderr,
                 "tandrelo: cannot load Tandrelo.dll (OS error %lu%s%s).\n"
                 "  Put the Tandrelo.dll of this tool's architecture beside it, in %s,\n"
                 "  or in a folder on the PATH.\n",
                 static_cast<unsigned long>(error), message.empty() ? "" : ": ", message.c_str(),
                 folder.c_str());
    return false;
}

// The DLL this process loaded, and the files beside it.
std::string LibraryPath() {
    char path[MAX_PATH] = "";
    // GetModuleHandleA only finds a module that is already loaded and adds no reference, so there
    // is nothing to free. BindLibrary must have succeeded before this gives a path.
    HMODULE module = GetModuleHandleA("Tandrelo.dll");
    const DWORD n = module != nullptr ? GetModuleFileNameA(module, path, sizeof path) : 0;
    // A cut path (n equal to the buffer size) is treated like no path at all. Callers must be
    // ready for an empty string.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

// Swaps the extension, or appends one if there is none. A dot counts only after the last
// separator: "C:\lib\Tandrelo.dll" with ".ini" gives "C:\lib\Tandrelo.ini", while in
// "C:\v1.2\Tandrelo" the dot at 5 lies before the slash at 7, so the result is
// "C:\v1.2\Tandrelo.ini".
std::string SiblingPath(const std::string& path, const char* extension) {
    const std::size_t slash = path.find_last_of("\\/");
    const std::size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? path.substr(0, dot) : path) + extension;
}

// Declared here because StubHost needs them; they are defined further down with the log code.
std::wstring LibraryPathW();
std::wstring LongFileForm(std::wstring path);

// The stub host of the settings file beside the DLL, read as the library
// reads it: by the wide path (an ANSI path of a folder outside the code page
// names no file), and past 260 characters from the file's own bytes, which
// the profile functions cannot open there.
std::string StubHost() {
    const std::wstring dll = LibraryPathW();
    const std::size_t dot = dll.rfind(L'.');
    // Every failure in this function gives the same empty string as a missing setting, and
    // DescribeStub shows them all as "no host".
    if (dll.empty() || dot == std::wstring::npos) return "";
    const std::wstring ini = dll.substr(0, dot) + L".ini";
    char host[256] = "";
    // MAX_PATH (260) counts the closing NUL, so 259 characters is the longest path that takes the
    // profile call. Longer ones are read and searched below.
    if (ini.size() < MAX_PATH) {
        wchar_t wide[256] = L"";
        GetPrivateProfileStringW(L"Stub", L"IpAddress", L"", wide, 256, ini.c_str());
        // Set when a character has no counterpart in the code page. WC_NO_BEST_FIT_CHARS keeps a
        // lookalike from being put in silently. Either would turn the setting into the name of a
        // different host, so such a name is dropped.
        BOOL lost = FALSE;
        if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, host, sizeof host, nullptr,
                                &lost) == 0 ||
            lost) {
            return "";
        }
        return host;
    }
    HANDLE file = CreateFileW(LongFileForm(ini).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    // One read of at most 65536 bytes. The search below is bounded by got, not by the buffer's
    // size, so the zero filling after the file's end is never searched.
    std::string bytes(65536, '\0');
    DWORD got = 0;
    const bool read = ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr) != 0;
    CloseHandle(file);
    if (!read) return "";
    // The result is not tested: host starts out empty and stays so if nothing is written to it.
    FindProfileValue(bytes.data(), got, "Stub", "IpAddress", host, sizeof host);
    return host;
}

// Reads in binary mode, so CR LF pairs and 0x1A bytes arrive unchanged. On false, *bytes may hold
// part of the file and must not be used.
bool ReadFileBytes(const std::string& path, std::string* bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    char chunk[65536];
    std::size_t n;
    bool fits = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes->append(chunk, n);
        // Tested after the append, so memory use can pass the limit by at most one chunk.
        if (bytes->size() > kMaxRawFileBytes) {
            fits = false;
            break;
        }
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
    const bool ok = fits && !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Replaces a file that already exists, since "wb" empties it on opening.
bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may only reach the disk here, and a full disk may show up only now.
    return std::fclose(file) == 0 && written;
}

// Gives back the exit code, so that a caller can report and return in one statement.
int FileError(const char* what, const std::string& path) {
    std::fprintf(stderr, "tandrelo: cannot %s %s\n", what, path.c_str());
    return kExitFile;
}

// ---- types and list -------------------------------------------------------

int RunTypes() {
    std::vector<TypeLine> lines;
    for (const TypeInfo& info : TypeTable()) {
        TypeLine line{info.type, ""};
        char name[64] = "";
        int32_t length = sizeof name;
        // The sign test comes first, so the library is never asked about -2 and -1. Those, and any
        // type whose lookup fails, keep an empty name but still get a line.
        if (info.type >= 0 && Tandrelo_GetDriverIdName(info.type, name, &length) == TandreloOk) {
            line.name = name;
        }
        lines.push_back(line);
    }
    std::fputs(FormatTypes(lines).c_str(), stdout);
    return kExitOk;
}

// Whether another open claims the path: the claim is the existence of a named
// mutex, which is looked at without taking it.
std::string ClaimState(const std::string& path) {
    // OpenMutexA never creates the mutex, so looking at a free path does not claim it.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, ClaimName(path).c_str());
    if (mutex != nullptr) {
        // Closed at once: a named mutex exists as long as any handle to it is open, so keeping
        // this one would make the path look held after its owner had let go.
        CloseHandle(mutex);
        return "held";
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return "free";
    // Access denied means that the name exists but this user may not open it, so the path is
    // claimed. Other errors prove neither case.
    return error == ERROR_ACCESS_DENIED ? "held" : "unknown";
}

// A kernel driver name such as \\.\Kestrune3 exists when its DOS device link
// does; asking does not open the device.
bool KernelNameExists(const std::string& path) {
    // sizeof counts the closing NUL, so the prefix is 4 characters long and "\\.\Kestrune3" is
    // looked up as "Kestrune3".
    const std::size_t prefix = sizeof kKernelNamePrefix - 1;
    if (path.compare(0, prefix, kKernelNamePrefix) != 0) return false;
    char target[1024];
    // Only success matters; the link's target is discarded.
    return QueryDosDeviceA(path.substr(prefix).c_str(), target, sizeof target) != 0;
}

// The stub device's row: whether a host is named, and whether a stub device
// program answers there; a claim counts only then.
void DescribeStub(DeviceLine* line) {
    // This path only goes into the notes. The setting itself is read by StubHost, which works out
    // the wide path on its own.
    const std::string ini = SiblingPath(LibraryPath(), ".ini");
    const std::string host = StubHost();
    if (host.empty()) {
        line->state = "no host";
        line->note = "no [Stub] IpAddress in " + ini + ": an open of -2 finds nothing";
        return;
    }
    if (!IsUsableStubHost(host)) {
        line->state = "no host";
        line->note = "the [Stub] IpAddress in " + ini + " is no usable host name";
        return;
    }
    const std::string pipe = "\\\\" + host + TANDRELO_STUB_PIPE_FOLDER "Ctrl";
    // WaitNamedPipeA does not connect, so the check takes no client's place. It fails at once
    // where no such pipe exists; ERROR_SEM_TIMEOUT means that the pipe exists but no instance came
    // free within the 1 ms. In both of those first two cases the state from ClaimState is kept,
    // and only the last branch replaces it.
    if (WaitNamedPipeA(pipe.c_str(), 1)) {
        line->note = "a stub device program answers on \"" + host + "\"";
    } else if (GetLastError() == ERROR_SEM_TIMEOUT) {
        line->note = "the stub device program on \"" + host + "\" is serving another client";
    } else {
        line->state = "absent";
        line->note = "no stub device program answers on \"" + host + "\"";
    }
}

// Gathers all rows before printing. A type whose path lookup fails is reported and skipped from
// there on, but the other types are still listed and the rows found so far are still shown.
int RunList() {
    std::vector<DeviceLine> lines;
    int result = kExitOk;
    for (const TypeInfo& info : TypeTable()) {
        if (!info.devices) continue;
        for (int32_t instance = 0; instance < kInstances; ++instance) {
            char path[kDevicePathChars] = "";
            // Set anew on each pass, because the call takes it by address and may change it.
            int32_t length = sizeof path;
            const TandreloStatusCode status =
                Tandrelo_GetDevicePath(info.type, instance, path, &length);
            const DWORD osError = GetLastError();
            // Instances are numbered without gaps: the first that is not there ends the type.
            if (status == TandreloNoDevice) break;
            if (status != TandreloOk) {
                ReportFailure("Tandrelo_GetDevicePath(" + std::to_string(info.type) + ", " +
                                  std::to_string(instance) + ")",
                              status, osError);
                // A later type's failure overwrites an earlier one, so the exit code is that of
                // the last failure reported.
                result = ExitCodeFor(status);
                break;
            }
            // Type 8 names every instance whether a device is there or not.
            if (info.type == TandreloTypeKT4100Kestrune && !KernelNameExists(path)) continue;
            DeviceLine line{info.type, instance, ClaimState(path), path, "", "", ""};
            // Zeroed first, so fields that the library leaves alone read as no ids and an empty
            // serial. If the call fails, the row is still listed, just without these details.
            TandreloDeviceInfo details = {};
            details.size = sizeof details;
            if (Tandrelo_GetDeviceInfo(info.type, instance, &details) == TandreloOk) {
                // Only both being zero means that there are no ids. One non-zero value prints the
                // pair: vendor 0x0012 with product 0 gives "0012:0000".
                if (details.vendorId != 0 || details.productId != 0) {
                    char ids[16];
                    std::snprintf(ids, sizeof ids, "%04x:%04x", details.vendorId, details.productId);
                    line.ids = ids;
                }
                line.serial = details.serial;
            }
            if (info.type == TandreloTypeStub) DescribeStub(&line);
            lines.push_back(line);
            // Every instance of the stub device has the same path.
            if (info.type == TandreloTypeStub) break;
        }
    }
    std::fputs(FormatDevices(lines).c_str(), stdout);
    return result;
}

// ---- watch ----------------------------------------------------------------

HANDLE g_interrupted;

// Runs on a thread that the system starts for the event. Returning TRUE for Ctrl+C keeps the
// default handler from ending the process, so RunWatch wakes up and can end the watch itself.
BOOL WINAPI OnInterrupt(DWORD) {
    SetEvent(g_interrupted);
    return TRUE;
}

// Handed to Tandrelo_WatchDevices by RunWatch. Any event other than TandreloDeviceArrived is
// printed as "removed".
void TANDRELO_CALL PrintEvent(uintptr_t, uint32_t event, int32_t type, const char* path) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::printf("%02u:%02u:%02u.%03u  %s  %d  %s\n", now.wHour, now.wMinute, now.wSecond,
                now.wMilliseconds, event == TandreloDeviceArrived ? "arrived" : "removed",
                static_cast<int>(type), path);
    // Output to a pipe or file is buffered in blocks, so without the flush a reader would see
    // events late.
    std::fflush(stdout);
}

int RunWatch(const Invocation& inv) {
    // Created before the handler is installed, because the handler signals it. It is manual-reset,
    // so a Ctrl+C that comes before the wait starts is not lost.
    g_interrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnInterrupt, TRUE);
    void* watch = nullptr;
    const TandreloStatusCode status =
        Tandrelo_WatchDevices(inv.type, TandreloWatchPresent, PrintEvent, 0, &watch);
    const DWORD osError = GetLastError();
    if (status != TandreloOk) {
        ReportFailure("Tandrelo_WatchDevices(type " + std::to_string(inv.type) + ")", status, osError);
        return ExitCodeFor(status);
    }
    std::fprintf(stderr, "watching type %d; Ctrl+C ends it\n", static_cast<int>(inv.type));
    // Ends on Ctrl+C or when watchMs has passed. The result is not looked at, since both are a
    // normal end with kExitOk.
    WaitForSingleObject(g_interrupted, inv.watchMs);
    Tandrelo_UnwatchDevices(watch);
    return kExitOk;
}

// ---- transfers ------------------------------------------------------------

class OpenedDevice {
public:
    // Opens the first free device of the type; reports a failure itself.
    // With a path, opens the device there as the type.
    explicit OpenedDevice(int32_t type, const std::string& path = "") {
        // A copy, because Tandrelo_OpenDevice takes the type by address. It is not read back; the
        // messages below use the type that the user asked for.
        TandreloDeviceType requested = type;
        status_ = path.empty() ? Tandrelo_OpenDevice(&device_, &requested)
                               : Tandrelo_OpenDevicePath(&device_, type, path.c_str());
        const DWORD osError = GetLastError();
        if (status_ == TandreloOk) return;
        // Cleared on every failure, so that ok() and Close() can go by the handle alone.
        device_ = nullptr;
        if (!path.empty()) {
            ReportFailure("Tandrelo_OpenDevicePath(type " + std::to_string(type) + ", " + path + ")",
                          status_, osError);
            if (status_ == TandreloNoDevice) {
                std::fprintf(stderr, "  No device of type %d is there at that path; \"tandrelo list\" shows\n"
                                     "  the paths of the devices attached.\n",
                             static_cast<int>(type));
            }
            return;
        }
        ReportFailure("Tandrelo_OpenDevice(type " + std::to_string(type) + ")", status_, osError);
        if (status_ != TandreloNoDevice) return;
        if (type == TandreloTypeLMRFamily) {
            std::fprintf(stderr, "  Type 7 stands for no device: opening it never finds one.\n");
        } else if (type == TandreloTypeStub) {
            std::fprintf(stderr,
                         "  No stub device answered. Is tandrelo-stub running, and does %s say\n"
                         "  [Stub] IpAddress=. (or the stub's host)?\n",
                         SiblingPath(LibraryPath(), ".ini").c_str());
        } else {
            std::fprintf(stderr,
                         "  No free device of type %d was found; \"tandrelo list\" shows the devices\n"
                         "  attached and which are held.\n",
                         static_cast<int>(type));
        }
    }
    // A copy would hold the same handle, and both destructors would close it.
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;

    bool ok() const { return device_ != nullptr; }
    // The outcome of the open only; a later Close() does not change it.
    TandreloStatusCode status() const { return status_; }
    TandreloDevice handle() const { return device_; }

    // Closes the device; a failed close is reported and returned.
    TandreloStatusCode Close() {
        // Makes a second call harmless: after Finish has closed the device, the destructor comes
        // through here and neither closes nor reports again.
        if (device_ == nullptr) return TandreloOk;
        const TandreloStatusCode status = Tandrelo_CloseDevice(device_);
        const DWORD osError = GetLastError();
        // Cleared even if the close failed, so a failed close is not tried a second time.
        device_ = nullptr;
        if (status != TandreloOk) ReportFailure("Tandrelo_CloseDevice", status, osError);
        return status;
    }
    // Covers returns that do not go through Finish. A failure is still printed, but it can no
    // longer reach the exit code.
    ~OpenedDevice() { Close(); }

private:
    TandreloDevice device_ = nullptr;
    TandreloStatusCode status_ = TandreloOk;
};

// The first failure decides the exit code; a failed close counts only after
// everything else went well.
int Finish(OpenedDevice& device, int result) {
    // The close runs whatever result holds. ExitCodeFor gives 0 for TandreloOk, so the tool ends
    // with kExitOk only if both the command and the close went well.
    const TandreloStatusCode closed = device.Close();
    return result != kExitOk ? result : ExitCodeFor(closed);
}

// Sends the invocation's text or file; false after reporting a failure.
bool SendPayload(const Invocation& inv, TandreloDevice device, int* result) {
    // An empty rawFile is what selects the text; there is no separate flag.
    if (inv.rawFile.empty()) {
        const TandreloStatusCode status =
            Tandrelo_SendStrcode(device, inv.text.c_str(), inv.timeoutMs);
        const DWORD osError = GetLastError();
        if (status != TandreloOk) {
            ReportFailure("Tandrelo_SendStrcode", status, osError);
            *result = ExitCodeFor(status);
            return false;
        }
        std::printf("sent: %s\n", inv.text.c_str());
        return true;
    }
    std::string bytes;
    if (!ReadFileBytes(inv.rawFile, &bytes)) {
        *result = FileError("read", inv.rawFile);
        return false;
    }
    // The cast loses nothing, as ReadFileBytes refuses anything over 64 MiB. The call takes length
    // by address, and the value it leaves there is the count printed below.
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const TandreloStatusCode status =
        Tandrelo_SendData(device, bytes.data(), &length, inv.timeoutMs);
    const DWORD osError = GetLastError();
    if (status != TandreloOk) {
        ReportFailure("Tandrelo_SendData", status, osError);
        *result = ExitCodeFor(status);
        return false;
    }
    std::printf("sent %s from %s\n", ByteCount(length).c_str(), inv.rawFile.c_str());
    return true;
}

// The check up front settles only that the file exists. Its bytes are read by SendPayload once the
// device is open, so a file that exists but cannot be read is reported after the open.
int RunSend(const Invocation& inv) {
    // The file is read before the device is opened, so that a missing file
    // costs no open.
    if (!inv.rawFile.empty() && GetFileAttributesA(inv.rawFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return FileError("read", inv.rawFile);
    }
    OpenedDevice device(inv.type, inv.path);
    if (!device.ok()) return ExitCodeFor(device.status());
    int result = kExitOk;
    // The returned bool is not needed: result already holds the exit code, and the device is
    // closed either way.
    SendPayload(inv, device.handle(), &result);
    return Finish(device, result);
}

// Lives on the stack of ReceiveBytes and travels to ShowProgress as an integer, so it must outlast
// the Tandrelo_RecvDataEx call.
struct ProgressState {
    uint32_t capacity;
    bool drawn;
};

void TANDRELO_CALL ShowProgress(uintptr_t user, uint32_t total) {
    auto* state = reinterpret_cast<ProgressState*>(user);
    // The carriage return draws each bar over the last one. It goes to stderr, so redirected
    // output holds only the received data.
    std::fprintf(stderr, "\r%s", ProgressBar(total, state->capacity, kProgressWidth).c_str());
    std::fflush(stderr);
    // Tells ReceiveBytes that the cursor stands on a bar, so that it ends the line only when there
    // is one.
    state->drawn = true;
}

// Receives raw bytes as the invocation says; reports a failure itself.
TandreloStatusCode ReceiveBytes(const Invocation& inv, TandreloDevice device, std::string* bytes) {
    std::vector<char> buffer(inv.count);
    uint32_t length = inv.count;
    TandreloStatusCode status;
    DWORD osError;
    const char* call;
    if (inv.chunked) {
        ProgressState progress{inv.count, false};
        status = Tandrelo_RecvDataEx(device, buffer.data(), &length, inv.timeoutMs, ShowProgress,
                                     reinterpret_cast<uintptr_t>(&progress));
        // Taken before the line end is written, since console output can change the last error.
        osError = GetLastError();
        if (progress.drawn) std::fputc('\n', stderr);
        call = "Tandrelo_RecvDataEx";
    } else {
        status = Tandrelo_RecvDataPipe(device, inv.pipe, buffer.data(), &length, inv.timeoutMs);
        osError = GetLastError();
        call = "Tandrelo_RecvDataPipe";
    }
    // Filled on failure too, because RunRecv keeps what came before a time-out. The length is
    // capped at the buffer's size, so a larger value from the library cannot lead to a read past
    // its end.
    bytes->assign(buffer.data(), length <= inv.count ? length : inv.count);
    if (status != TandreloOk) ReportFailure(call, status, osError);
    return status;
}

int RunRecv(const Invocation& inv) {
    OpenedDevice device(inv.type, inv.path);
    if (!device.ok()) return ExitCodeFor(device.status());

    // Only a plain receive to the screen comes this way; a file or a chunked receive needs the raw
    // bytes from ReceiveBytes. For a count of 3 the buffer below is 3 * 4 + 1 = 13 characters,
    // which just holds "[02][41][03]" and its NUL.
    if (inv.rawFile.empty() && !inv.chunked) {
        // The library's own strcode receive: four characters a byte and a NUL.
        std::vector<char> text(static_cast<std::size_t>(inv.count) * 4 + 1, '\0');
        const TandreloStatusCode status =
            Tandrelo_RecvStrcodePipe(device.handle(), inv.pipe, text.data(), &inv.count, inv.timeoutMs);
        const DWORD osError = GetLastError();
        if (status != TandreloOk) {
            ReportFailure("Tandrelo_RecvStrcodePipe", status, osError);
            return Finish(device, ExitCodeFor(status));
        }
        std::printf("%s\n", text.data());
        // The call gave only text, so the bytes are rebuilt from it for the dump.
        std::fputs(HexDump(FromReceivedStrcode(text.data())).c_str(), stdout);
        return Finish(device, kExitOk);
    }

    std::string bytes;
    const TandreloStatusCode status = ReceiveBytes(inv, device.handle(), &bytes);
    int result = ExitCodeFor(status);
    // A chunked receive that ran out of time keeps the chunks that came.
    if (status == TandreloOk || !bytes.empty()) {
        // After a failure with some bytes, they are shown or saved but the exit code stays that of
        // the failure. A good receive of no bytes still writes an empty file, while a failed one
        // without bytes leaves an existing file untouched.
        if (inv.rawFile.empty()) {
            std::printf("%s\n", AsReceivedStrcode(bytes).c_str());
            std::fputs(HexDump(bytes).c_str(), stdout);
        } else if (WriteFileBytes(inv.rawFile, bytes)) {
            std::printf("received %s into %s\n", ByteCount(bytes.size()).c_str(),
                        inv.rawFile.c_str());
        } else if (result == kExitOk) {
            // A write failure sets the exit code only if the receive went well; otherwise it is
            // just printed, below, and the earlier failure stands.
            result = FileError("write", inv.rawFile);
        } else {
            FileError("write", inv.rawFile);
        }
    }
    return Finish(device, result);
}

// Here rawFile names what is sent, not where the reply goes; the reply is always printed.
int RunXfer(const Invocation& inv) {
    if (!inv.rawFile.empty() && GetFileAttributesA(inv.rawFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return FileError("read", inv.rawFile);
    }
    OpenedDevice device(inv.type, inv.path);
    if (!device.ok()) return ExitCodeFor(device.status());
    int result = kExitOk;
    if (!SendPayload(inv, device.handle(), &result)) return Finish(device, result);

    std::string bytes;
    const TandreloStatusCode status = ReceiveBytes(inv, device.handle(), &bytes);
    // Unlike RunRecv, this drops a partial reply: after any failed receive nothing of it is
    // printed.
    if (status != TandreloOk) return Finish(device, ExitCodeFor(status));
    std::printf("received %s: %s\n", ByteCount(bytes.size()).c_str(), Decoded(bytes).c_str());
    std::fputs(HexDump(bytes).c_str(), stdout);
    return Finish(device, kExitOk);
}

// ---- stream ---------------------------------------------------------------

constexpr int kStreamInFlight = 4;
constexpr uint32_t kStreamChunk = 4096;
constexpr uint32_t kStreamTimeoutMs = 1000;

// Shared by the main thread in RunStream, the library's thread in OnStreamed and the console
// handler. Each slot owns one row of buffers, so no two receives write to the same memory.
struct Stream {
    TandreloDevice device;
    uint32_t pipe;
    char buffers[kStreamInFlight][kStreamChunk];
    // Cleared by RunStream to stop OnStreamed from submitting further receives.
    volatile LONG running;
    // Counts the slots still active rather than single receives: a slot that submits again keeps
    // its place, and it is taken off only when it retires.
    volatile LONG inFlight;
    volatile LONG failure;  // the first status that ended the stream
    // Signalled by Ctrl+C or by the last slot to retire, whichever comes first.
    HANDLE ended;
};

// OnCtrl has no user value and that of OnStreamed carries the slot, so both find the stream here.
// It must be set before the handler is installed and before the first receive is submitted.
Stream* g_stream;

BOOL WINAPI OnCtrl(DWORD) {
    if (g_stream != nullptr) SetEvent(g_stream->ended);
    return TRUE;
}

// On the device's library thread, one receive at a time, in order.
void TANDRELO_CALL OnStreamed(uintptr_t slot, TandreloTransfer, TandreloStatusCode status,
                              uint32_t length) {
    Stream* s = g_stream;
    // Printed before the slot is submitted again, because the next receive reuses the same buffer.
    // The status is not asked first, so bytes that came with a time-out or an error are shown too.
    if (length > 0) {
        std::printf("%s\n", AsReceivedStrcode(std::string(s->buffers[slot], length)).c_str());
        std::fflush(stdout);
    }
    // A time-out only says the device was quiet for a second.
    if (s->running && (status == TandreloOk || status == TandreloTimeout)) {
        TandreloTransfer next;
        // The slot queues up behind the others still waiting, so with four slots the receives run
        // 0, 1, 2, 3, 0 and so on, and the data stays in order while one buffer is being printed.
        status = Tandrelo_SubmitRecv(s->device, s->pipe, s->buffers[slot], kStreamChunk, kStreamTimeoutMs,
                                     OnStreamed, slot, &next);
        // The slot lives on, so inFlight is left as it is.
        if (status == TandreloOk) return;
    }
    if (status != TandreloOk && status != TandreloCancelled) {
        // Stores the status only while failure is still 0. If one fault makes all four slots fail
        // in turn, the first status is the one kept.
        InterlockedCompareExchange(&s->failure, static_cast<LONG>(status), 0);
    }
    // The last slot to retire wakes RunStream, so a stream that fails ends without Ctrl+C.
    if (InterlockedDecrement(&s->inFlight) == 0) SetEvent(s->ended);
}

int RunStream(const Invocation& inv) {
    OpenedDevice device(inv.type);
    if (!device.ok()) return ExitCodeFor(device.status());
    // Static because it holds 4 * 4096 = 16384 bytes of buffers and is reached from other threads.
    // Its fields are therefore set one by one on entry.
    static Stream stream;
    stream.device = device.handle();
    stream.pipe = inv.pipe;
    stream.running = 1;
    stream.inFlight = 0;
    stream.failure = 0;
    stream.ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_stream = &stream;
    SetConsoleCtrlHandler(OnCtrl, TRUE);
    std::fprintf(stderr, "streaming from type %d, pipe %u; Ctrl+C ends it\n", static_cast<int>(inv.type),
                 static_cast<unsigned>(inv.pipe));
    TandreloStatusCode refused = TandreloOk;
    for (uintptr_t slot = 0; slot < kStreamInFlight; ++slot) {
        // Counted before the submit, since the callback may run before the call returns. Counting
        // afterwards would let OnStreamed take off a slot that had not been added yet.
        InterlockedIncrement(&stream.inFlight);
        TandreloTransfer transfer;
        const TandreloStatusCode status = Tandrelo_SubmitRecv(device.handle(), inv.pipe, stream.buffers[slot],
                                                              kStreamChunk, kStreamTimeoutMs, OnStreamed, slot,
                                                              &transfer);
        if (status != TandreloOk) {
            refused = status;
            // No callback is expected for a refused receive, so its count is taken back here.
            InterlockedDecrement(&stream.inFlight);
        }
    }
    if (refused != TandreloOk) {
        ReportFailure("Tandrelo_SubmitRecv", refused, GetLastError());
        InterlockedExchange(&stream.running, 0);
    } else {
        WaitForSingleObject(stream.ended, INFINITE);
        // Cleared before the close, so that callbacks which run during it do not submit new
        // receives on a device that is going away.
        InterlockedExchange(&stream.running, 0);
    }
    // The close ends what is still in flight and runs its callbacks first.
    const int result = Finish(device, refused != TandreloOk ? ExitCodeFor(refused)
                                      : stream.failure != 0 ? ExitCodeFor(static_cast<TandreloStatusCode>(stream.failure))
                                                            : kExitOk);
    // Looked at once the close is over, when the last callbacks have run. The OS error is passed
    // as 0 because the failure came from the library's thread, and the last error is kept per
    // thread.
    if (stream.failure != 0) {
        ReportFailure("Tandrelo_SubmitRecv", static_cast<TandreloStatusCode>(stream.failure), 0);
    }
    // The handler goes first, so that a later Ctrl+C is not directed at a stream and an event that
    // are being taken down.
    SetConsoleCtrlHandler(OnCtrl, FALSE);
    g_stream = nullptr;
    CloseHandle(stream.ended);
    return result;
}

// ---- log ------------------------------------------------------------------

// The DLL's own path in wide characters, at any length (the ANSI form of a
// folder named outside the code page names no file).
std::wstring LibraryPathW() {
    HMODULE module = GetModuleHandleA("Tandrelo.dll");
    if (module == nullptr) return L"";
    // Tries buffers of 260, 2080 and 16640 characters; the next size would be past 32768 and ends
    // the loop.
    for (DWORD chars = MAX_PATH; chars <= 32768; chars *= 8) {
        std::wstring path(chars, L'\0');
        const DWORD n = GetModuleFileNameW(module, &path[0], chars);
        if (n == 0) return L"";
        // n equal to chars means that the path was cut, so the next larger buffer is tried.
        if (n < chars) return path.substr(0, n);
    }
    return L"";
}

// A path in the form the file calls take at any length.
std::wstring LongFileForm(std::wstring path) {
    // "C:\logs\x" becomes "\\?\C:\logs\x" and "\\server\share\x" becomes "\\?\UNC\server\share\x";
    // shorter paths stay as they are. A path already in this form is ruled out first, because it
    // too begins with two backslashes. The system does not tidy up such paths, so the input must
    // be absolute and use backslashes.
    if (path.size() >= 248 && path.compare(0, 4, L"\\\\?\\") != 0) {
        path = path.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
    }
    return path;
}

// The log beside the DLL, in the form the file calls take at any length.
std::wstring LogFileW(const std::wstring& dll) {
    // The same extension rule as in SiblingPath: a dot counts only after the last separator.
    const std::size_t slash = dll.find_last_of(L"\\/");
    const std::size_t dot = dll.rfind(L'.');
    return LongFileForm(
        (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? dll.substr(0, dot)
                                                                                  : dll) +
        L".log");
}

// The whole log, shared with its writers: they append and cut it (a cut puts
// a new file in its place) while it is read.
bool ReadLogBytes(const std::wstring& path, std::string* bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // RunLog calls this again after a failure with the same string, so what an earlier attempt
    // read must go.
    bytes->clear();
    char chunk[65536];
    DWORD got = 0;
    bool ok = true;
    // At the end of the file ReadFile succeeds with got at 0, so ok stays true; only a real read
    // error leaves it false.
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0) {
        bytes->append(chunk, got);
        if (bytes->size() > kMaxRawFileBytes) {
            ok = false;
            break;
        }
    }
    CloseHandle(file);
    return ok;
}

int RunLog(const Invocation& inv) {
    const std::string dll = LibraryPath();
    const std::wstring dllW = LibraryPathW();
    // Only the wide path is needed to find the log. The ANSI one may be empty and then just makes
    // the message less exact.
    if (dllW.empty()) {
        std::fprintf(stderr, "tandrelo: cannot find the path of Tandrelo.dll\n");
        return kExitFile;
    }
    // For the messages: the ANSI form, as far as the code page holds it.
    const std::string log = dll.empty() ? "the error log" : SiblingPath(dll, ".log");
    const std::wstring logW = LogFileW(dllW);
    if (GetFileAttributesW(logW.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr,
                     "tandrelo: there is no error log at %s: nothing has failed yet, or\n"
                     "  [ErrorLog] Enable=0 in %s switched it off.\n",
                     log.c_str(), SiblingPath(dll, ".ini").c_str());
        // A missing log is a normal state, so it does not count as a failure.
        return kExitOk;
    }
    // A program other than the library may hold the log for a moment.
    std::string bytes;
    bool read = false;
    // Up to 50 tries with 20 ms after each failed one, so about a second passes before giving up.
    for (int attempt = 0; attempt < 50 && !read; ++attempt) {
        read = ReadLogBytes(logW, &bytes);
        if (!read) Sleep(20);
    }
    if (!read) return FileError("read", log);
    std::string text;
    for (char c : bytes) {
        // With the CR kept, each line would go out as CR CR LF.
        if (c != '\r') text += c;
    }
    // Standard output is in text mode: each line end goes out as CR LF again.
    std::fputs((inv.tailGiven ? LastLines(text, inv.tail) : text).c_str(), stdout);
    return kExitOk;
}

// ---- trace ----------------------------------------------------------------

int RunTrace(const Invocation& inv) {
    std::string bytes;
    if (!ReadFileBytes(inv.traceFile, &bytes)) return FileError("read", inv.traceFile);
    std::string out, error;
    const int code = PrintTrace(bytes, inv.hex, inv.device, &out, &error);
    // What was decoded is printed even if PrintTrace also gives an error, so the part before the
    // trouble is not lost. The exit code is the one it returns.
    std::fputs(out.c_str(), stdout);
    if (!error.empty()) std::fprintf(stderr, "tandrelo: %s: %s\n", inv.traceFile.c_str(), error.c_str());
    return code;
}

// Reads the 32 bytes as two texts, one from the start and one from offset 16, so the first has
// room for 15 characters and its NUL.
int RunVersion() {
    char info[32] = "";
    Tandrelo_GetModuleInfo(info);
    std::printf("%s %s, %s\n", info, info + 16, LibraryPath().c_str());
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // Usage shown without being asked for goes to stderr with kExitUsage, while the help command
    // prints to stdout and succeeds.
    if (parsed.showUsage) {
        std::fputs(HelpText("").c_str(), stderr);
        return kExitUsage;
    }
    if (!parsed.ok) {
        std::fprintf(stderr, "tandrelo: %s\n(\"tandrelo --help\" shows the commands)\n",
                     parsed.error.c_str());
        return kExitUsage;
    }
    const Invocation& inv = parsed.invocation;
    // The commands below call the DLL's exports or ask for its path, so it must be bound first.
    // Help needs neither and works without the DLL.
    if (inv.command != Command::Help && !LoadLibraryOrSay()) return kExitNoLibrary;
    switch (inv.command) {
    case Command::Help:
        std::fputs(HelpText(inv.topic).c_str(), stdout);
        return kExitOk;
    case Command::Version:
        return RunVersion();
    case Command::Types:
        return RunTypes();
    case Command::List:
        return RunList();
    case Command::Send:
        return RunSend(inv);
    case Command::Recv:
        return RunRecv(inv);
    case Command::Xfer:
        return RunXfer(inv);
    case Command::Watch:
        return RunWatch(inv);
    case Command::Log:
        return RunLog(inv);
    case Command::Trace:
        return RunTrace(inv);
    case Command::Stream:
        return RunStream(inv);
    }
    // Reached only if command holds a value that has no case above.
    return kExitUsage;
}
