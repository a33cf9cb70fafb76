// A winusb.dll for tests: simulated WinUSB devices behind named pipes that this
// DLL serves, with every WinUSB call recorded and failures injectable. Transfers
// behave as WinUSB's: they go pending, a worker thread completes them through
// the caller's OVERLAPPED record (Internal and InternalHigh filled as the OS
// fills them, then the event set), and WinUsb_AbortPipe ends every transfer on
// the pipe whichever thread started it.
#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "winusb_sim_api.h"

namespace {

// Devices, interfaces and the call ring live in globals under one lock. A WinUSB call looks up its
// handle, tries the injected failures, and ends in Finish, which records it. Transfers wait in a
// queue per pipe, or in the device's control queue, until the worker runs Progress, which ends
// them from the front as data, stalls and frame timing allow. The WinUsbSim_ functions add
// devices, feed IN data and collect OUT data. A device must be added before a client can open its
// pipe and pass that handle to WinUsb_Initialize.
constexpr LONG kStatusSuccess = 0;
// While Internal holds this value, GetOverlappedResult treats the transfer as still running, so
// StartTransfer stores it before queueing and Complete replaces it.
constexpr LONG kStatusPending = 0x103;
// GetOverlappedResult turns this into ERROR_OPERATION_ABORTED, which is what a caller sees after
// an abort or after freeing the handle.
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);
// A Win32 error carried as a status (FACILITY_NTWIN32): GetOverlappedResult
// gives the error back unchanged.
LONG StatusOf(DWORD error) { return static_cast<LONG>(0xC0070000u | (error & 0xFFFF)); }

// Listening ends of each device's pipe. A client's end is listened on again
// only when the next client initializes, so a few spares let rounds of
// opens and closes on one device from many threads find one free.
constexpr int kServerInstances = 4;

// Size in bytes that a policy value must have in the get and set calls: a ULONG for the two listed
// types, a single byte for the rest.
ULONG PolicyWidth(ULONG type) {
    return type == PIPE_TRANSFER_TIMEOUT || type == MAXIMUM_TRANSFER_SIZE ? 4 : 1;
}

struct Interface;

// One queued read, write or control request. The buffer and the OVERLAPPED record are borrowed,
// not copied, so they must stay valid until Complete has run for this transfer.
struct Transfer {
    enum Kind { Read, Write, Control } kind;
    // Tells the transfers of one handle from those of another on the same pipe, so that
    // WinUsb_Free can end just its own.
    Interface* iface;
    UCHAR pipe;
    unsigned char* buffer;
    DWORD length;
    OVERLAPPED* overlapped;
    // Filled for control transfers only; bit 0x80 of the first byte gives the direction that
    // Progress acts on.
    UCHAR setup[8];
    DWORD failError;  // nonzero: ends with this error
    // Compared with the current frame boundary for IN reads. Control transfers leave it 0, as they
    // have no frame timing.
    ULONGLONG issuedAt;
};

// One IN transfer as the device sends it. A read takes bytes from a single packet and never joins
// two, so packet ends show up to the host as short reads.
struct Packet {
    std::string data;
    DWORD delayMs;
    // Set when the packet reaches the front of the queue, not when it is queued behind others;
    // until then it stays 0 and means nothing.
    ULONGLONG readyAt;
};

// State of one endpoint address, shared by all handles on the device. Entries are made on first
// use and stay through an unplug, so written data can still be collected afterwards.
struct PipeState {
    std::deque<Packet> packets;  // IN: transfers not yet delivered
    size_t offset = 0;           // what reads already took of the first one
    std::deque<Transfer> pending;
    std::string written;         // OUT: what the host wrote
    // Holds OUT transfers pending; IN reads ignore it.
    bool stalled = false;
};

// One listening or connected end of the device's pipe. Two, so that a new
// client always finds one while the other waits to be re-armed.
struct Server {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
    // Set when a connect was started and went pending. It is not cleared once a client connects,
    // so it means that the overlapped record may be in use, not that nobody is connected.
    bool connectPending = false;
};

struct Device {
    int id;
    std::wstring pipeName;  // as the file name of a client handle: \<name>
    // Also holds the current pipe policies, so these belong to the device: they are shared by its
    // handles and outlive each of them.
    WinUsbSimLayout layout;
    bool unplugged = false;
    // Tried in the order of injection; used-up entries stay in the list and are passed over.
    std::vector<WinUsbSimFailure> failures;
    std::map<UCHAR, PipeState> pipes;
    std::deque<Transfer> controls;
    // Given to every device-to-host control transfer until replaced; it is not used up.
    std::string controlResponse;
    Server servers[kServerInstances];
    // Nonzero: bulk IN reads complete only at frame boundaries, every this
    // many milliseconds, as a host controller reports them (all the reads
    // issued before a boundary that have data then end together).
    DWORD framePeriodMs = 0;
};

// The address of this object is the WinUSB handle given to the caller, so it must not move or be
// deleted while the handle may still be used.
struct Interface {
    // Null once the device was removed; the handle is then still known but refused as not
    // connected.
    Device* device;
    // The caller's own file handle, neither duplicated nor closed here. The waits pass it to
    // GetOverlappedResult.
    HANDLE file;
    bool freed = false;
};

// Guards the globals below and everything reachable from them. Release it before waiting for a
// transfer or for the worker, since the worker needs it to make progress.
CRITICAL_SECTION g_lock;
// Signalled when a pass of Progress took host writes, for WinUsbSim_TakeWritten to look again.
CONDITION_VARIABLE g_changed;
// Auto-reset event. A signal set while the worker is busy is kept until its next wait, so work
// queued between its pass and that wait is not missed.
HANDLE g_wake;
HANDLE g_worker;
bool g_stop;
// Position n holds the device with id n + 1. Removal empties the slot but keeps it, so ids are not
// reused before a reset, and loops must allow for null entries.
std::vector<std::unique_ptr<Device>> g_devices;
std::vector<std::unique_ptr<Interface>> g_interfaces;
// Freed interfaces stay allocated for a while, so that a handle freed lately
// is never handed out again and a stale use of it is refused; the oldest go,
// so that long runs of opens and closes use up no memory.
constexpr size_t kFreedKept = 1024;
std::deque<std::unique_ptr<Interface>> g_freed;
// The newest calls, in a fixed ring, so that long runs use up no memory.
WinUsbSimRecord g_calls[WINUSBSIM_MAX_RECORDS];
DWORD g_callCount;  // held, up to WINUSBSIM_MAX_RECORDS
DWORD g_callNext;   // where the next one goes

struct Lock {
    Lock() { EnterCriticalSection(&g_lock); }
    ~Lock() { LeaveCriticalSection(&g_lock); }
};

ULONGLONG Now() { return GetTickCount64(); }

Device* FindDeviceById(int id) {
    for (auto& d : g_devices) {
        if (d && d->id == id) return d.get();
    }
    return nullptr;
}

// Compares addresses without dereferencing the handle, so an unknown, null or stale value just
// gives null.
Interface* FindInterface(WINUSB_INTERFACE_HANDLE handle) {
    for (auto& i : g_interfaces) {
        if (i.get() == handle && !i->freed) return i.get();
    }
    return nullptr;
}

const WinUsbSimEndpoint* FindEndpoint(const Device& d, UCHAR pipe) {
    for (UCHAR i = 0; i < d.layout.endpointCount && i < WINUSBSIM_MAX_ENDPOINTS; ++i) {
        if (d.layout.endpoints[i].address == pipe) return &d.layout.endpoints[i];
    }
    return nullptr;
}

// Shares the search with the const overload. The cast is allowed because the device passed in is
// itself not const.
WinUsbSimEndpoint* FindEndpoint(Device& d, UCHAR pipe) {
    return const_cast<WinUsbSimEndpoint*>(FindEndpoint(static_cast<const Device&>(d), pipe));
}

// Starts a zeroed record and notes the device id while the handle can still be resolved. Freed
// handles are searched too, so a stale use is still recorded under its device; 0 means that no
// device is known.
WinUsbSimRecord NewRecord(int call, WINUSB_INTERFACE_HANDLE handle) {
    WinUsbSimRecord r;
    std::memset(&r, 0, sizeof r);
    r.call = call;
    r.interfaceHandle = handle;
    for (auto& i : g_interfaces) {
        if (i.get() == handle) r.device = i->device ? i->device->id : 0;
    }
    for (auto& i : g_freed) {
        if (i.get() == handle) r.device = i->device ? i->device->id : 0;
    }
    return r;
}

// Records the outcome and leaves the last-error value as the call sets it.
BOOL Finish(WinUsbSimRecord& r, BOOL result, DWORD error = 0) {
    // The error argument counts only on failure. Callers may pass whatever GetLastError gave, and
    // a success still records 0.
    r.result = result;
    r.error = result ? 0 : error;
    g_calls[g_callNext] = r;
    g_callNext = (g_callNext + 1) % WINUSBSIM_MAX_RECORDS;
    if (g_callCount < WINUSBSIM_MAX_RECORDS) ++g_callCount;
    if (!result) SetLastError(error);
    return result;
}

// The next matching failure in line, if any.
bool TakeFailure(Device* d, int call, int pipe, DWORD* error, BOOL* pending) {
    // Allows WinUsb_Free on a handle whose device was removed.
    if (d == nullptr) return false;
    for (WinUsbSimFailure& f : d->failures) {
        // In an entry, pipe -1 matches any pipe and a count of 0 means used up. Calls that have no
        // pipe pass -1 themselves, so an entry naming a pipe does not match them.
        if (f.call != call || (f.pipe != -1 && f.pipe != pipe) || f.count == 0) {
            continue;
        }
        // A matching entry that still has calls to skip takes this call and ends the search, so
        // later entries are not tried. With skip 2 and count 1, calls one and two pass, the third
        // fails and later ones pass this entry.
        if (f.skip > 0) {
            --f.skip;
            return false;
        }
        // A negative count is never lowered, so such an entry keeps failing calls until the device
        // goes.
        if (f.count > 0) --f.count;
        *error = f.error;
        if (pending) *pending = f.pending;
        return true;
    }
    return false;
}

// Ends a transfer as seen by its caller. The caller must hold the lock and take the transfer off
// its queue, or it would be completed twice.
void Complete(const Transfer& t, LONG status, DWORD bytes) {
    // The byte count goes in before the status, because a caller polling Internal may read
    // InternalHigh as soon as it sees that the transfer is no longer pending.
    t.overlapped->InternalHigh = bytes;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&t.overlapped->Internal), status);
    SetEvent(t.overlapped->hEvent);
}

void EndAll(std::deque<Transfer>& transfers, LONG status) {
    for (const Transfer& t : transfers) Complete(t, status, 0);
    transfers.clear();
}

// Ends what is queued on every pipe and on the control queue, but leaves unread packets and
// written data alone.
void EndDevice(Device& d, LONG status) {
    for (auto& p : d.pipes) EndAll(p.second.pending, status);
    EndAll(d.controls, status);
}

// Completes what can be completed now; lowers *next to the time at which
// something more becomes due.
void Progress(Device& d, ULONGLONG now, ULONGLONG* next) {
    bool wrote = false;
    for (auto& entry : d.pipes) {
        PipeState& p = entry.second;
        const bool in = entry.first & 0x80;
        // Strictly first in, first out: if the front transfer must wait, the ones behind it wait
        // too.
        while (!p.pending.empty()) {
            Transfer& t = p.pending.front();
            // Tested before stalls and data, so an injected failure at the front ends even on a
            // stalled pipe or one with nothing to read.
            if (t.failError != 0) {
                Complete(t, StatusOf(t.failError), 0);
                p.pending.pop_front();
                continue;
            }
            if (!in) {
                // Nothing to schedule here: WinUsbSim_StallWrites wakes the worker when the stall
                // is lifted.
                if (p.stalled) break;
                // The caller's buffer is read now, not when the write was issued, so it must stay
                // unchanged while the write is pending.
                if (t.length != 0) p.written.append(reinterpret_cast<const char*>(t.buffer), t.length);
                Complete(t, kStatusSuccess, t.length);
                p.pending.pop_front();
                wrote = true;
                continue;
            }
            if (p.packets.empty()) break;
            Packet& head = p.packets.front();
            if (head.readyAt > now) {
                *next = std::min(*next, head.readyAt);
                break;
            }
            if (d.framePeriodMs != 0) {
                // Start of the current frame. With a period of 10 and now at 1234 it is 1230: a
                // read issued at 1229 ends now, one issued at 1230 or 1232 waits for 1240.
                const ULONGLONG frame = now - now % d.framePeriodMs;
                if (t.issuedAt >= frame) {
                    *next = std::min(*next, frame + d.framePeriodMs);
                    break;
                }
            }
            const size_t left = head.data.size() - p.offset;
            // A packet of 100 bytes met by reads of 64 gives 64 bytes and then 36. An empty packet
            // ends one read with 0 bytes.
            const DWORD n = static_cast<DWORD>(std::min<size_t>(left, t.length));
            if (n != 0) std::memcpy(t.buffer, head.data.data() + p.offset, n);
            p.offset += n;
            // Also true for an empty packet, which is thus removed by the read it ends.
            if (p.offset == head.data.size()) {
                p.packets.pop_front();
                p.offset = 0;
                // The next packet's delay starts only now. Two packets queued at time 100 with
                // delays 10 and 5: the first is ready at 110, and if a read finishes it at 112,
                // the second is ready at 117.
                if (!p.packets.empty()) p.packets.front().readyAt = now + p.packets.front().delayMs;
            }
            Complete(t, kStatusSuccess, n);
            p.pending.pop_front();
        }
    }
    // Control transfers have no stall, delay or frame timing, so this loop always empties the
    // queue.
    while (!d.controls.empty()) {
        const Transfer& t = d.controls.front();
        if (t.failError != 0) {
            Complete(t, StatusOf(t.failError), 0);
        } else if (t.setup[0] & 0x80) {
            // The response is cut to the requested length: 18 bytes prepared and 8 asked for gives
            // 8.
            const DWORD n = static_cast<DWORD>(std::min<size_t>(d.controlResponse.size(), t.length));
            if (n != 0) std::memcpy(t.buffer, d.controlResponse.data(), n);
            Complete(t, kStatusSuccess, n);
        } else {
            // Host-to-device data is reported as fully sent, but its bytes are not kept.
            Complete(t, kStatusSuccess, t.length);
        }
        d.controls.pop_front();
    }
    // Once per pass is enough: the lock is still held, so a waiter sees all the writes of this
    // pass together.
    if (wrote) WakeAllConditionVariable(&g_changed);
}

// Holds the lock except while it waits. The manual leave and enter are paired, so the lock is held
// again when the loop tests g_stop and when the Lock object releases it at the end.
DWORD WINAPI Worker(void*) {
    Lock lock;
    while (!g_stop) {
        const ULONGLONG now = Now();
        // The largest value stands for nothing due, which becomes an endless wait that only Wake
        // or StopWorker ends.
        ULONGLONG next = ~0ull;
        for (auto& d : g_devices) {
            if (d && !d->unplugged) Progress(*d, now, &next);
        }
        // A due time already reached gives a wait of 0, so the unsigned difference cannot wrap
        // around.
        const DWORD wait = next == ~0ull ? INFINITE : static_cast<DWORD>(next > now ? next - now : 0);
        LeaveCriticalSection(&g_lock);
        WaitForSingleObject(g_wake, wait);
        EnterCriticalSection(&g_lock);
    }
    return 0;
}

// Called with the lock held. Does nothing if the worker runs, so each added device may call it.
void StartWorker() {
    if (g_worker != nullptr) return;
    g_stop = false;
    g_worker = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
}

// Called without the lock held.
void StopWorker() {
    HANDLE worker;
    {
        Lock lock;
        worker = g_worker;
        // Taken and cleared under the lock, so if two threads stop the worker, only one of them
        // waits for the handle and closes it.
        g_worker = nullptr;
        g_stop = true;
    }
    if (worker == nullptr) return;
    // The worker may be in an endless wait and would not see g_stop without this.
    SetEvent(g_wake);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
}

void Wake() { SetEvent(g_wake); }

// Starts listening for the next client. The system writes to the overlapped record until the
// connect ends, so the Server must stay in place until then.
void Arm(Server& s) {
    ResetEvent(s.event);
    s.overlapped = OVERLAPPED();
    s.overlapped.hEvent = s.event;
    s.connectPending = !ConnectNamedPipe(s.pipe, &s.overlapped) && GetLastError() == ERROR_IO_PENDING;
}

// A client that went away leaves its end broken; it listens again at once.
void Pump(Device& d) {
    for (Server& s : d.servers) {
        if (s.pipe == INVALID_HANDLE_VALUE) continue;
        DWORD available;
        // Peeking tells the states apart without taking data: it succeeds on a connected end and
        // reports a broken pipe once the client has closed. An end still listening fails with
        // another error and is left alone.
        if (!PeekNamedPipe(s.pipe, nullptr, 0, nullptr, &available, nullptr) &&
            GetLastError() == ERROR_BROKEN_PIPE) {
            // An end cannot take a new client before it is disconnected from the old one.
            DisconnectNamedPipe(s.pipe);
            Arm(s);
        }
    }
}

// Counts client file handles still open on the device's pipe, not WinUSB handles. Pumping first
// puts ends left by closed clients back to listening.
DWORD ConnectedClients(Device& d) {
    Pump(d);
    DWORD n = 0;
    for (Server& s : d.servers) {
        DWORD available;
        if (s.pipe != INVALID_HANDLE_VALUE &&
            PeekNamedPipe(s.pipe, nullptr, 0, nullptr, &available, nullptr)) {
            ++n;
        }
    }
    return n;
}

// On failure the ends opened so far stay in the device, and the caller must pass it to
// CloseServers.
bool OpenServers(Device& d, const std::string& name) {
    const std::string path = "\\\\.\\pipe\\" + name;
    for (int i = 0; i < kServerInstances; ++i) {
        Server& s = d.servers[i];
        // Makes the first create fail if a pipe of this name exists already, so two devices cannot
        // share a name. The later ends must not carry the flag, as the name is then taken by the
        // first.
        const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        s.pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, kServerInstances, 64, 64, 0, nullptr);
        s.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (s.pipe == INVALID_HANDLE_VALUE || s.event == nullptr) return false;
        Arm(s);
    }
    return true;
}

void CloseServers(Device& d) {
    for (Server& s : d.servers) {
        if (s.pipe != INVALID_HANDLE_VALUE) {
            if (s.connectPending) {
                // If the connect finished long ago there is nothing to cancel and the wait below
                // returns at once. If it is still pending, the wait keeps the record and its event
                // alive until the system is done with them.
                CancelIoEx(s.pipe, &s.overlapped);
                DWORD n;
                GetOverlappedResult(s.pipe, &s.overlapped, &n, TRUE);
            }
            CloseHandle(s.pipe);
        }
        if (s.event != nullptr) CloseHandle(s.event);
        // Back to the empty state, so that closing again does nothing.
        s = Server();
    }
}

// The device stays in g_devices, still findable by id and by open handles. With the flag set,
// UsableInterface refuses new transfers and the worker passes the device over, so its queues stay
// empty.
void Unplug(Device& d) {
    if (d.unplugged) return;
    d.unplugged = true;
    // ERROR_DEVICE_NOT_CONNECTED is 1167, or 0x48F, so the status is 0xC007048F and
    // GetOverlappedResult gives 1167 back.
    EndDevice(d, StatusOf(ERROR_DEVICE_NOT_CONNECTED));
    CloseServers(d);
}

// The device whose pipe the file handle is connected to.
Device* DeviceOfFile(HANDLE file) {
    // FILE_NAME_INFO ends in a name of variable length, so the union adds room for 260 more
    // characters. A longer name makes the query fail, and the file counts as belonging to no
    // device.
    union {
        FILE_NAME_INFO info;
        unsigned char bytes[sizeof(FILE_NAME_INFO) + 520];
    } name;
    if (!GetFileInformationByHandleEx(file, FileNameInfo, &name, sizeof name)) return nullptr;
    // FileNameLength is in bytes and the name need not end in a null, so the text is built from
    // its length.
    const std::wstring text(name.info.FileName, name.info.FileNameLength / sizeof(WCHAR));
    for (auto& d : g_devices) {
        if (d && _wcsicmp(d->pipeName.c_str(), text.c_str()) == 0) return d.get();
    }
    return nullptr;
}

// Checks the interface and the device behind it for calls on a handle.
bool UsableInterface(WINUSB_INTERFACE_HANDLE handle, Interface** out, DWORD* error) {
    Interface* i = FindInterface(handle);
    if (i == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (i->device == nullptr || i->device->unplugged) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
        return false;
    }
    *out = i;
    return true;
}

// Queues a transfer with the lock held. With a caller's OVERLAPPED it returns at once with
// ERROR_IO_PENDING; without one it drops the lock and waits on a record of its own.
BOOL StartTransfer(WinUsbSimRecord& r, Interface* i, Transfer t, std::deque<Transfer>& queue,
                   PULONG transferred) {
    if (transferred) *transferred = 0;
    OVERLAPPED local = {};
    OVERLAPPED* overlapped = t.overlapped;
    if (overlapped == nullptr) {
        local.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        overlapped = &local;
    } else if (overlapped->hEvent == nullptr) {
        // The event is required, because Complete signals it without a test.
        return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    }
    // Clears a signal left from earlier use of the record; otherwise a wait on it would return
    // before this transfer ends.
    ResetEvent(overlapped->hEvent);
    overlapped->InternalHigh = 0;
    overlapped->Internal = kStatusPending;
    t.iface = i;
    t.overlapped = overlapped;
    queue.push_back(t);
    Wake();
    // The lock is still held, so the call is recorded before the worker can complete the transfer.
    if (overlapped != &local) return Finish(r, FALSE, ERROR_IO_PENDING);

    // Without a record the call waits for its transfer, as WinUSB does.
    const HANDLE file = i->file;
    // The worker must get the lock to end this transfer. Meanwhile the interface may be freed or
    // the device removed, so only locals are used from here on.
    LeaveCriticalSection(&g_lock);
    DWORD n = 0;
    // The record is on this thread's stack and the wait has no limit, so any code that takes a
    // transfer off a queue must also complete it.
    const BOOL ok = GetOverlappedResult(file, &local, &n, TRUE);
    // Read at once, before taking the lock and closing the event can change it.
    const DWORD error = GetLastError();
    EnterCriticalSection(&g_lock);
    CloseHandle(local.hEvent);
    if (transferred) *transferred = n;
    return Finish(r, ok, error);
}

// Cancels the transfers of one interface, or all of them if only is null, and returns how many.
// The rest keep their order.
int AbortTransfers(std::deque<Transfer>& queue, const Interface* only) {
    int n = 0;
    for (auto it = queue.begin(); it != queue.end();) {
        if (only == nullptr || it->iface == only) {
            Complete(*it, kStatusCancelled, 0);
            it = queue.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

BOOL PipeTransfer(int call, WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                         ULONG length, PULONG transferred, LPOVERLAPPED overlapped) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(call, handle);
    r.pipe = pipe;
    r.length = length;
    r.overlapped = overlapped;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    const bool read = call == WINUSBSIM_READ_PIPE;
    const WinUsbSimEndpoint* e = FindEndpoint(*i->device, pipe);
    // The direction bit of the address must fit the call: a read on 0x81 passes, a read on 0x01 is
    // refused. This comes before TakeFailure, so a refused call uses up no injected failure.
    if (e == nullptr || (e->type != UsbdPipeTypeBulk && e->type != UsbdPipeTypeInterrupt) ||
        ((pipe & 0x80) != 0) != read || (buffer == nullptr && length != 0)) {
        return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    }
    BOOL pending = FALSE;
    Transfer t = {read ? Transfer::Read : Transfer::Write, i, pipe, buffer, length, overlapped, {}, 0,
                  Now()};
    // An injected failure either fails the call itself or, if marked pending, lets it start
    // normally and makes the transfer end with the error later.
    if (TakeFailure(i->device, call, pipe, &error, &pending)) {
        if (!pending) return Finish(r, FALSE, error);
        t.failError = error;
    }
    return StartTransfer(r, i, t, i->device->pipes[pipe].pending, transferred);
}

}  // namespace

// ---- WinUSB -------------------------------------------------------------

extern "C" {

BOOL WINAPI WinUsb_Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE out) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_INITIALIZE, nullptr);
    r.file = file;
    Device* d = DeviceOfFile(file);
    r.device = d ? d->id : 0;
    if (out == nullptr) return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    if (d == nullptr) return Finish(r, FALSE, ERROR_INVALID_FUNCTION);
    // An unplugged device is still found by its name, so a client that opened its file earlier
    // gets this error and not the one for an unknown file.
    if (d->unplugged) return Finish(r, FALSE, ERROR_DEVICE_NOT_CONNECTED);
    // The end this client took is connected; the other one listens again.
    Pump(*d);
    DWORD error;
    // Injected failures are tried before the interface exists, so *out stays untouched and no
    // handle needs freeing.
    if (TakeFailure(d, WINUSBSIM_INITIALIZE, -1, &error, nullptr)) return Finish(r, FALSE, error);
    auto iface = std::make_unique<Interface>();
    iface->device = d;
    iface->file = file;
    *out = iface.get();
    r.interfaceHandle = iface.get();
    g_interfaces.push_back(std::move(iface));
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_FREE, handle);
    // Not UsableInterface: a handle must still be freeable after its device was unplugged or
    // removed.
    Interface* i = FindInterface(handle);
    if (i == nullptr) return Finish(r, FALSE, ERROR_INVALID_HANDLE);
    // Gone whatever the outcome; its transfers end with it.
    i->freed = true;
    if (i->device != nullptr) {
        // Only this handle's transfers end; those of other handles on the same pipes go on.
        for (auto& p : i->device->pipes) AbortTransfers(p.second.pending, i);
        AbortTransfers(i->device->controls, i);
    }
    DWORD error;
    const bool failed = TakeFailure(i->device, WINUSBSIM_FREE, -1, &error, nullptr);
    for (auto it = g_interfaces.begin(); it != g_interfaces.end(); ++it) {
        if (it->get() == i) {
            // Moving the pointer leaves the object at its address, so the handle value stays taken
            // while the entry is kept.
            g_freed.push_back(std::move(*it));
            g_interfaces.erase(it);
            break;
        }
    }
    if (g_freed.size() > kFreedKept) g_freed.pop_front();
    return failed ? Finish(r, FALSE, error) : Finish(r, TRUE);
}

BOOL WINAPI WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE handle, ULONG type, PULONG length,
                                          PVOID buffer) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_QUERY_DEVICE_INFORMATION, handle);
    r.type = type;
    r.valueLength = length ? *length : 0;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    // Tried before the argument checks, so here a call with bad arguments can still use up an
    // injected failure.
    if (TakeFailure(i->device, r.call, -1, &error, nullptr)) return Finish(r, FALSE, error);
    if (type != DEVICE_SPEED || length == nullptr || buffer == nullptr || *length < 1) {
        return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    }
    *static_cast<UCHAR*>(buffer) = i->device->layout.speed;
    *length = 1;
    r.value = i->device->layout.speed;
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                          PUSB_INTERFACE_DESCRIPTOR descriptor) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_QUERY_INTERFACE_SETTINGS, handle);
    r.alternate = alternate;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    if (TakeFailure(i->device, r.call, -1, &error, nullptr)) return Finish(r, FALSE, error);
    if (descriptor == nullptr) return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    // There is one setting, number 0; callers that count upwards stop at this error.
    if (alternate != 0) return Finish(r, FALSE, ERROR_NO_MORE_ITEMS);
    const WinUsbSimLayout& layout = i->device->layout;
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = sizeof *descriptor;
    descriptor->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    descriptor->bNumEndpoints = layout.endpointCount;
    descriptor->bInterfaceClass = layout.interfaceClass;
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                             PWINUSB_PIPE_INFORMATION info) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_QUERY_PIPE, handle);
    r.alternate = alternate;
    r.index = index;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    if (TakeFailure(i->device, r.call, -1, &error, nullptr)) return Finish(r, FALSE, error);
    if (info == nullptr) return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    const WinUsbSimLayout& layout = i->device->layout;
    // With two endpoints, indexes 0 and 1 succeed and index 2 ends the caller's loop with
    // ERROR_NO_MORE_ITEMS.
    if (alternate != 0 || index >= layout.endpointCount || index >= WINUSBSIM_MAX_ENDPOINTS) {
        return Finish(r, FALSE, ERROR_NO_MORE_ITEMS);
    }
    const WinUsbSimEndpoint& e = layout.endpoints[index];
    info->PipeType = static_cast<USBD_PIPE_TYPE>(e.type);
    info->PipeId = e.address;
    info->MaximumPacketSize = e.maxPacketSize;
    info->Interval = e.interval;
    r.pipe = e.address;
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG type,
                                 PULONG length, PVOID value) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_GET_PIPE_POLICY, handle);
    r.pipe = pipe;
    r.type = type;
    r.valueLength = length ? *length : 0;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    if (TakeFailure(i->device, r.call, pipe, &error, nullptr)) return Finish(r, FALSE, error);
    const WinUsbSimEndpoint* e = FindEndpoint(*i->device, pipe);
    // The width must be the policy's own: a one-byte policy read into a ULONG
    // would leave three bytes of it undefined.
    if (e == nullptr || type < 1 || type >= WINUSBSIM_POLICY_SLOTS || length == nullptr ||
        value == nullptr || *length != PolicyWidth(type) || !(e->readablePolicies & (1u << type))) {
        return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    }
    const ULONG v = e->policy[type];
    if (PolicyWidth(type) == 4) {
        std::memcpy(value, &v, 4);
    } else {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(v);
    }
    // The record shows what the caller got: a stored 0x101 for a one-byte policy is recorded as 1.
    r.value = PolicyWidth(type) == 4 ? v : (v & 0xFF);
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG type,
                                 ULONG length, PVOID value) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_SET_PIPE_POLICY, handle);
    r.pipe = pipe;
    r.type = type;
    r.valueLength = length;
    // Zeroed first, so that a one-byte value fills the low byte and the others stay 0. It is
    // recorded before the checks, so refused calls show the value they tried to set.
    ULONG v = 0;
    if (value != nullptr && (length == 1 || length == 4)) {
        std::memcpy(&v, value, length);
        r.value = v;
    }
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    if (TakeFailure(i->device, r.call, pipe, &error, nullptr)) return Finish(r, FALSE, error);
    WinUsbSimEndpoint* e = FindEndpoint(*i->device, pipe);
    // The range test on type also keeps the shift by type and the index into the policy array
    // within bounds.
    if (e == nullptr || type < 1 || type >= WINUSBSIM_POLICY_SLOTS || value == nullptr ||
        length != PolicyWidth(type) || !(e->writablePolicies & (1u << type))) {
        return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    }
    e->policy[type] = v;
    return Finish(r, TRUE);
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                            PULONG transferred, LPOVERLAPPED overlapped) {
    return PipeTransfer(WINUSBSIM_READ_PIPE, handle, pipe, buffer, length, transferred, overlapped);
}

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                             PULONG transferred, LPOVERLAPPED overlapped) {
    return PipeTransfer(WINUSBSIM_WRITE_PIPE, handle, pipe, buffer, length, transferred, overlapped);
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                   PUCHAR buffer, ULONG length, PULONG transferred,
                                   LPOVERLAPPED overlapped) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_CONTROL_TRANSFER, handle);
    static_assert(sizeof setup == sizeof r.setup, "setup packet");
    std::memcpy(r.setup, &setup, sizeof r.setup);
    r.length = length;
    r.overlapped = overlapped;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    if (buffer == nullptr && length != 0) return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    BOOL pending = FALSE;
    // Pipe 0 stands for the control pipe, which need not be among the layout's endpoints.
    Transfer t = {Transfer::Control, i, 0, buffer, length, overlapped, {}, 0, 0};
    std::memcpy(t.setup, r.setup, sizeof t.setup);
    if (TakeFailure(i->device, r.call, -1, &error, &pending)) {
        if (!pending) return Finish(r, FALSE, error);
        t.failError = error;
    }
    return StartTransfer(r, i, t, i->device->controls, transferred);
}

BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                       LPDWORD transferred, BOOL wait) {
    HANDLE file;
    WinUsbSimRecord r;
    {
        Lock lock;
        // Made before the wait, as the handle may be freed or its device removed by the time the
        // wait ends.
        r = NewRecord(WINUSBSIM_GET_OVERLAPPED_RESULT, handle);
        r.wait = wait;
        r.overlapped = overlapped;
        // Found without asking for a working device, so that the results of transfers ended by an
        // unplug can still be collected.
        Interface* i = FindInterface(handle);
        if (i == nullptr) return Finish(r, FALSE, ERROR_INVALID_HANDLE);
        file = i->file;
    }
    // The transfer fills the record as the OS does, so the OS reads it back.
    const BOOL ok = GetOverlappedResult(file, overlapped, transferred, wait);
    // Saved before the lock is taken again, which could change it.
    const DWORD error = GetLastError();
    Lock lock;
    r.length = ok && transferred ? *transferred : 0;
    return Finish(r, ok, error);
}

BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
    Lock lock;
    WinUsbSimRecord r = NewRecord(WINUSBSIM_ABORT_PIPE, handle);
    r.pipe = pipe;
    Interface* i;
    DWORD error;
    if (!UsableInterface(handle, &i, &error)) return Finish(r, FALSE, error);
    // An injected failure leaves the transfers pending, as nothing has been aborted yet.
    if (TakeFailure(i->device, r.call, pipe, &error, nullptr)) return Finish(r, FALSE, error);
    if (FindEndpoint(*i->device, pipe) == nullptr) return Finish(r, FALSE, ERROR_INVALID_PARAMETER);
    auto p = i->device->pipes.find(pipe);
    // Null means the transfers of every handle on this pipe.
    if (p != i->device->pipes.end()) AbortTransfers(p->second.pending, nullptr);
    return Finish(r, TRUE);
}

// ---- configuration --------------------------------------------------------

DWORD WINAPI WinUsbSim_Signature(void) { return WINUSBSIM_SIGNATURE; }

void WINAPI WinUsbSim_Reset(void) {
    {
        Lock lock;
        for (auto& d : g_devices) {
            // Ends all transfers before their queues are destroyed, so no caller is left waiting
            // on a record that nobody will complete.
            if (d) Unplug(*d);
        }
        g_devices.clear();
        g_interfaces.clear();
        g_freed.clear();
        g_callCount = g_callNext = 0;
    }
    // Outside the block above, because the worker needs the lock to see g_stop and leave.
    StopWorker();
}

// Returns the new id, counted from 1, or 0 on failure, including a pipe name already in use.
int WINAPI WinUsbSim_AddDevice(const char* pipeName, const WinUsbSimLayout* layout) {
    if (pipeName == nullptr || layout == nullptr || layout->endpointCount > WINUSBSIM_MAX_ENDPOINTS) {
        return 0;
    }
    Lock lock;
    auto d = std::make_unique<Device>();
    // Emptied slots count too: after adding two devices and removing the first, the next one gets
    // id 3.
    d->id = static_cast<int>(g_devices.size()) + 1;
    d->pipeName = L"\\" + std::wstring(pipeName, pipeName + std::strlen(pipeName));
    d->layout = *layout;
    if (!OpenServers(*d, pipeName)) {
        // Closes whatever part of the ends was opened before the failure.
        CloseServers(*d);
        return 0;
    }
    const int id = d->id;
    g_devices.push_back(std::move(d));
    StartWorker();
    return id;
}

BOOL WINAPI WinUsbSim_Unplug(int device) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return FALSE;
    Unplug(*d);
    return TRUE;
}

BOOL WINAPI WinUsbSim_RemoveDevice(int device) {
    bool last = false;
    {
        Lock lock;
        Device* d = FindDeviceById(device);
        if (d == nullptr) return FALSE;
        Unplug(*d);
        // Interfaces outlive the device, so their pointers are cleared before it is deleted. The
        // freed ones need this too, since NewRecord reads the device through them.
        for (auto& i : g_interfaces) {
            if (i->device == d) i->device = nullptr;
        }
        for (auto& i : g_freed) {
            if (i->device == d) i->device = nullptr;
        }
        for (auto& slot : g_devices) {
            if (slot.get() == d) slot.reset();
        }
        last = std::none_of(g_devices.begin(), g_devices.end(), [](auto& s) { return s != nullptr; });
    }
    if (last) StopWorker();
    return TRUE;
}

BOOL WINAPI WinUsbSim_SetLayout(int device, const WinUsbSimLayout* layout) {
    if (layout == nullptr || layout->endpointCount > WINUSBSIM_MAX_ENDPOINTS) return FALSE;
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return FALSE;
    // Replaces the policies as well, dropping values set through WinUsb_SetPipePolicy. Queued
    // transfers and packets stay.
    d->layout = *layout;
    return TRUE;
}

BOOL WINAPI WinUsbSim_InjectFailure(int device, const WinUsbSimFailure* failure) {
    if (failure == nullptr) return FALSE;
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return FALSE;
    d->failures.push_back(*failure);
    return TRUE;
}

BOOL WINAPI WinUsbSim_QueueIn(int device, UCHAR pipe, const void* data, DWORD length, DWORD delayMs) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr || !(pipe & 0x80) || FindEndpoint(*d, pipe) == nullptr ||
        (data == nullptr && length != 0)) {
        return FALSE;
    }
    PipeState& p = d->pipes[pipe];
    Packet packet{std::string(static_cast<const char*>(data), length), delayMs, 0};
    // Only a packet that becomes the front starts its delay here; the others start theirs in
    // Progress when the one before them is used up.
    if (p.packets.empty()) packet.readyAt = Now() + delayMs;
    p.packets.push_back(std::move(packet));
    Wake();
    return TRUE;
}

// Takes up to count bytes written by the host, waiting until that many are there or the time is
// up, and then returns what there is. A timeout of 0 just polls, and a null buffer drops the
// bytes.
DWORD WINAPI WinUsbSim_TakeWritten(int device, UCHAR pipe, void* buffer, DWORD count,
                                   DWORD timeoutMs) {
    Lock lock;
    const ULONGLONG deadline = Now() + timeoutMs;
    for (;;) {
        // Looked up again on each round, since the sleep gives up the lock and the device may be
        // removed meanwhile.
        Device* d = FindDeviceById(device);
        if (d == nullptr) return 0;
        std::string& written = d->pipes[pipe].written;
        const ULONGLONG now = Now();
        if (written.size() >= count || now >= deadline) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(written.size(), count));
            if (n != 0 && buffer != nullptr) std::memcpy(buffer, written.data(), n);
            written.erase(0, n);
            return n;
        }
        SleepConditionVariableCS(&g_changed, &g_lock, static_cast<DWORD>(deadline - now));
    }
}

BOOL WINAPI WinUsbSim_SetFramePeriod(int device, DWORD periodMs) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return FALSE;
    d->framePeriodMs = periodMs;
    // Makes the worker work out its waiting time again, as reads held for a boundary of the old
    // period may be due now. A period of 0 turns the boundaries off.
    Wake();
    return TRUE;
}

BOOL WINAPI WinUsbSim_StallWrites(int device, UCHAR pipe, BOOL stalled) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return FALSE;
    d->pipes[pipe].stalled = stalled != FALSE;
    // Lets writes held back by a stall complete as soon as it is lifted.
    Wake();
    return TRUE;
}

// Ends the IN transfers of all handles from the device's side and returns how many. Unlike
// WinUsb_AbortPipe, it leaves no call record.
DWORD WINAPI WinUsbSim_AbortReads(int device, UCHAR pipe) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr || !(pipe & 0x80)) return 0;
    return static_cast<DWORD>(AbortTransfers(d->pipes[pipe].pending, nullptr));
}

BOOL WINAPI WinUsbSim_SetControlResponse(int device, const void* data, DWORD length) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr || (data == nullptr && length != 0)) return FALSE;
    d->controlResponse.assign(static_cast<const char*>(data), length);
    return TRUE;
}

// Reads the stored value without a call record, and without the readable mask that
// WinUsb_GetPipePolicy applies.
BOOL WINAPI WinUsbSim_GetPolicy(int device, UCHAR pipe, ULONG type, ULONG* value) {
    Lock lock;
    Device* d = FindDeviceById(device);
    const WinUsbSimEndpoint* e = d ? FindEndpoint(*d, pipe) : nullptr;
    if (e == nullptr || type >= WINUSBSIM_POLICY_SLOTS || value == nullptr) return FALSE;
    *value = e->policy[type];
    return TRUE;
}

DWORD WINAPI WinUsbSim_OpenClients(int device) {
    Lock lock;
    Device* d = FindDeviceById(device);
    return d && !d->unplugged ? ConnectedClients(*d) : 0;
}

DWORD WINAPI WinUsbSim_Pending(int device, UCHAR pipe) {
    Lock lock;
    Device* d = FindDeviceById(device);
    if (d == nullptr) return 0;
    // Uses find so that asking about an unused pipe does not create its state.
    auto p = d->pipes.find(pipe);
    return p == d->pipes.end() ? 0 : static_cast<DWORD>(p->second.pending.size());
}

// Copies the oldest calls first and returns the number held, not the number copied; null records
// just asks for the count.
DWORD WINAPI WinUsbSim_GetCalls(WinUsbSimRecord* records, DWORD max) {
    Lock lock;
    // Before the ring fills, next and count are equal and this gives 0; once full, it gives the
    // next slot, which holds the oldest call. Adding the ring size first keeps the unsigned
    // subtraction from wrapping.
    const DWORD oldest = (g_callNext + WINUSBSIM_MAX_RECORDS - g_callCount) % WINUSBSIM_MAX_RECORDS;
    for (DWORD i = 0; records != nullptr && i < g_callCount && i < max; ++i) {
        records[i] = g_calls[(oldest + i) % WINUSBSIM_MAX_RECORDS];
    }
    return g_callCount;
}

void WINAPI WinUsbSim_ClearCalls(void) {
    Lock lock;
    g_callCount = g_callNext = 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        InitializeConditionVariable(&g_changed);
        // Auto-reset and initially unset: one signal lets the worker make one pass.
        g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        // The worker is stopped by WinUsbSim_Reset before the last unload;
        // at process exit it is gone already.
        if (g_worker == nullptr) {
            CloseHandle(g_wake);
            DeleteCriticalSection(&g_lock);
        }
    }
    return TRUE;
}

}  // extern "C"
