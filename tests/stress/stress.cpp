// Many threads over every transport at once, making random calls into a
// private copy of Tandrelo.dll: opens, closes, sends, receives of every kind,
// pass-through reads with a cancel, closes of devices that other threads are
// using, and calls with stale and invalid handles. Every call must end with a
// status its table allows (call_rules.h), and within a bound; an open never
// hands out a value that an open device or a device closed a moment before
// has. In each window of calls, once all have returned, no request the DLL
// started may be under way (the fault sweep's injector follows them on its
// files, the WinUSB simulator counts its own), no WinUSB device may be open
// twice, and the log must hold every line the failing calls should have
// written; at the end handles, threads and private bytes are back where they
// started.
//
// --mode full   any call on any open device from any thread, opens and closes
//               beside them.
// --mode rules  a device is used by the thread that opened it, and opens,
//               closes and stale handles run apart from every other call.
//
// Usage: stress [--mode full|rules] [--threads 16] [--iterations N per thread]
//               [--window 25] [--seed S] [--log report|check] [--min-calls N]
// Exit code 0 when every check held, 1 when one failed, 3 when a call hung,
// 4 when the process crashed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_rules.h"
#include "faults/injector.h"
#include "sim_client.h"
#include "sim_device.h"
#include "support/child_process.h"
#include "support/library_dir.h"
#include "support/process_stats.h"
#include "tandrelo.h"

namespace stress {

const char* KindName(Kind kind) {
    static const char* const names[] = {"open",       "open single", "close",      "close other's",
                                        "send",       "recv",        "recv pipe",  "recv polled",
                                        "recv chunked", "chunked, closed in progress", "recv dual",
                                        "pass-through", "stale handle", "invalid handle", "last error"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Kind::kCount), "a name a kind");
    return names[static_cast<int>(kind)];
}

namespace {

// Longest a call may take: the stub's open waits 2 s for its hello, a stub
// receive may run 1 s past its time-out, and a close of a stub device pauses.
constexpr DWORD kCallBoundMs = 15000;
constexpr DWORD kSendTimeout = 200;
constexpr DWORD kRecvTimeout = 20;
constexpr UCHAR kUsbIn = 0x81;
constexpr UCHAR kUsbOut = 0x01;
constexpr int kKernelDevices = 8;
constexpr int kUsbDevices = 8;
constexpr size_t kBuffer = 1024;
// Heap growth that is not a leak: pages the allocator keeps for reuse.
constexpr long long kHeapSlack = 512 * 1024;

enum Transport { kKernel, kWinUsb, kStub, kTransports };
const char* const kTransportNames[] = {"kernel", "winusb", "stub"};
const DeviceType kTypes[] = {TypeKT4100Kestrune, TypeKT4100WinUsb, TypeStub};

struct Api {
    decltype(&Tandrelo_OpenDevice) Open;
    decltype(&Tandrelo_OpenDeviceSingle) OpenSingle;
    decltype(&Tandrelo_CloseDevice) Close;
    decltype(&Tandrelo_SendData) Send;
    decltype(&Tandrelo_RecvData) Recv;
    decltype(&Tandrelo_RecvDataPipe) RecvOnPipe;
    decltype(&Tandrelo_RecvDammy) RecvDammy;
    decltype(&Tandrelo_RecvDualPipe) RecvDual;
    decltype(&Tandrelo_RecvDataEx) RecvEx;
    decltype(&Tandrelo_RecvPipe) RecvPipe;
    decltype(&Tandrelo_GetRecvOverlappedResult) GetRecvResult;
    decltype(&Tandrelo_GetRecvCancel) GetRecvCancel;
    decltype(&Tandrelo_GetLastError) LastError;
};

struct Options {
    bool full = true;
    int threads = 16;
    int iterations = 200;
    int window = 25;
    unsigned seed = 1;
    bool checkLog = true;
    long long minCalls = 0;  // the second round must make at least these
};

// ---- what the threads share ------------------------------------------------

struct Live {
    TandreloDevice handle;
    Transport transport;
    int owner;
    long serial;
};

struct Shared {
    Options options;
    Api api = {};
    testkit::LibraryDir* lib = nullptr;
    std::vector<usbsim::Device*> usb;

    std::mutex registry;
    std::vector<Live> live;
    std::vector<TandreloDevice> stale;  // the last closed values, newest last
    long serials = 0;
    // Keeping today's rules: opens, closes and stale handles alone.
    SRWLOCK apart = SRWLOCK_INIT;

    std::mutex figures;
    long long calls[static_cast<int>(Kind::kCount)] = {};
    std::map<std::string, long long> statuses;    // "Timeout", ...
    std::map<std::string, long long> passThrough;  // outcomes by step and error
    std::map<std::string, long long> expectedLines;  // by call name, this window
    long long linesExpected = 0, linesFound = 0, linesLostBefore = 0;
    DWORD longest[static_cast<int>(Kind::kCount)] = {};
    long long opensByTransport[kTransports] = {};
    long long reusedValues = 0;  // an open handed out a value closed a moment before
    std::vector<std::string> problems;
    long long windows = 0;

    void Problem(const std::string& text) {
        std::lock_guard<std::mutex> hold(figures);
        if (problems.size() < 40) problems.push_back(text);
        else if (problems.size() == 40) problems.push_back("... more");
    }
};

// A thread's call in progress, for the watchdog.
struct Beat {
    std::atomic<DWORD> since{0};
    std::atomic<const char*> what{nullptr};
};

std::string StatusText(StatusCode s) {
    const char* name = Tandrelo_GetStatusName(s);
    if (std::strcmp(name, "Unknown") != 0) return name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(s));
    return text;
}

bool InAlphabet(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 'a' || p[i] > 'z') return false;
    }
    return true;
}

// ---- the barrier between windows --------------------------------------------

class Barrier {
public:
    explicit Barrier(int parties) : parties_(parties) {}
    // The last to arrive runs check while the others wait.
    template <typename F>
    void Arrive(F check) {
        std::unique_lock<std::mutex> hold(mutex_);
        const long round = round_;
        if (++arrived_ == parties_) {
            check();
            arrived_ = 0;
            ++round_;
            wake_.notify_all();
            return;
        }
        wake_.wait(hold, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int parties_;
    int arrived_ = 0;
    long round_ = 0;
};

// ---- one worker --------------------------------------------------------------

class Worker;

struct Progress {
    Worker* worker;
    TandreloDevice handle;
    long serial;
    bool close;
    bool closed = false;
};

class Worker {
public:
    Worker(Shared& s, int index, Beat& beat)
        : s_(s), index_(index), beat_(beat), random_(s.options.seed * 7919u + index) {
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Worker() { CloseHandle(event_); }

    void Iteration();
    // Devices of this thread left open at the end, which the caller closes.
    static void __stdcall OnProgress(uintptr_t user, uint32_t total);

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool Chance(int percent) { return Pick(100) < percent; }

    // A live device: this thread's own (rules) or anyone's (full).
    bool PickLive(bool othersOnly, Live* out);
    void Forget(long serial, TandreloDevice handle);
    void Begin(const char* what) {
        beat_.what = what;
        began_ = GetTickCount();
        beat_.since = began_ | 1;  // 0 is "in no call"
    }
    DWORD End() {
        beat_.since = 0;
        return GetTickCount() - began_;
    }
    void Count(Kind kind, StatusCode status, DWORD took, const char* logName, bool stub,
               bool contended);
    void Lines(const char* name, int n) {
        if (n == 0) return;
        std::lock_guard<std::mutex> hold(s_.figures);
        s_.expectedLines[name] += n;
    }
    void Tally(const std::string& key) {
        std::lock_guard<std::mutex> hold(s_.figures);
        ++s_.passThrough[key];
    }

    void DoOpen(bool single);
    void DoClose(bool other);
    void DoSend(const Live& d);
    void DoRecv(const Live& d, Kind kind);
    void DoChunked(const Live& d);
    void DoDual(const Live& d);
    void DoPassThrough(const Live& d);
    void DoBadHandle(TandreloDevice handle, Kind kind);

    Shared& s_;
    int index_;
    Beat& beat_;
    std::mt19937 random_;
    HANDLE event_;
    DWORD began_ = 0;
    const char* where_ = "no device";  // the transport of the call under way
    // Stays put while the system may still write to it.
    OVERLAPPED overlapped_ = {};
    char passBuffer_[kBuffer];
    friend struct Progress;
};

bool Worker::PickLive(bool othersOnly, Live* out) {
    std::lock_guard<std::mutex> hold(s_.registry);
    std::vector<const Live*> candidates;
    for (const Live& l : s_.live) {
        const bool mine = l.owner == index_;
        if (!s_.options.full && !mine) continue;
        if (othersOnly && mine) continue;
        candidates.push_back(&l);
    }
    if (candidates.empty()) return false;
    *out = *candidates[Pick(static_cast<int>(candidates.size()))];
    return true;
}

void Worker::Forget(long serial, TandreloDevice handle) {
    std::lock_guard<std::mutex> hold(s_.registry);
    for (auto it = s_.live.begin(); it != s_.live.end(); ++it) {
        if (it->serial == serial) {
            s_.live.erase(it);
            break;
        }
    }
    s_.stale.push_back(handle);
    if (s_.stale.size() > 64) s_.stale.erase(s_.stale.begin());
}

void Worker::Count(Kind kind, StatusCode status, DWORD took, const char* logName, bool stub,
                   bool contended) {
    const DWORD osError = GetLastError();
    const int k = static_cast<int>(kind);
    if (!StatusAllowed(kind, status, contended, stub)) {
        char text[200];
        std::snprintf(text, sizeof text, "thread %d: %s on %s gave %s, OS error %lu", index_, KindName(kind),
                      where_, StatusText(status).c_str(), static_cast<unsigned long>(osError));
        s_.Problem(text);
    }
    if (logName != nullptr) Lines(logName, LinesOf(kind, status));
    std::lock_guard<std::mutex> hold(s_.figures);
    ++s_.calls[k];
    ++s_.statuses[StatusText(status)];
    s_.longest[k] = std::max(s_.longest[k], took);
}

void Worker::DoOpen(bool single) {
    const Transport transport = static_cast<Transport>(Chance(10) ? kStub : Pick(2));
    where_ = kTransportNames[transport];
    DeviceType type = kTypes[transport];
    TandreloDevice handle = nullptr;
    if (!s_.options.full) AcquireSRWLockExclusive(&s_.apart);
    Begin(single ? "open single" : "open");
    const StatusCode status = single ? s_.api.OpenSingle(&handle, &type, Pick(30))
                                     : s_.api.Open(&handle, &type);
    const DWORD took = End();
    if (status == Ok) {
        std::lock_guard<std::mutex> hold(s_.registry);
        for (const Live& l : s_.live) {
            if (l.handle == handle) s_.Problem("open handed out the value of a device that is open");
        }
        if (std::find(s_.stale.begin(), s_.stale.end(), handle) != s_.stale.end()) {
            // Today's values are record addresses, used again at once; a stale
            // handle then reaches the new device.
            if (s_.options.full) s_.Problem("open handed out the value of a device closed a moment before");
            std::lock_guard<std::mutex> count(s_.figures);
            ++s_.reusedValues;
        }
        s_.live.push_back({handle, transport, index_, ++s_.serials});
        std::lock_guard<std::mutex> count(s_.figures);
        ++s_.opensByTransport[transport];
    }
    if (!s_.options.full) ReleaseSRWLockExclusive(&s_.apart);
    Count(single ? Kind::OpenSingle : Kind::Open, status, took,
          single ? "Tandrelo_OpenDeviceSingle" : "Tandrelo_OpenDevice", transport == kStub, s_.options.full);
}

void Worker::DoClose(bool other) {
    Live d;
    if (!PickLive(other, &d)) return;
    where_ = kTransportNames[d.transport];
    if (!s_.options.full) AcquireSRWLockExclusive(&s_.apart);
    Begin("close");
    const StatusCode status = s_.api.Close(d.handle);
    const DWORD took = End();
    if (status == Ok) Forget(d.serial, d.handle);
    if (!s_.options.full) ReleaseSRWLockExclusive(&s_.apart);
    Count(other ? Kind::CloseOther : Kind::Close, status, took, "Tandrelo_CloseDevice", d.transport == kStub,
          s_.options.full);
}

void Worker::DoSend(const Live& d) {
    std::string out(1 + Pick(700), 'a');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (i + index_) % 26);
    uint32_t length = static_cast<uint32_t>(out.size());
    Begin("send");
    const StatusCode status = s_.api.Send(d.handle, out.data(), &length, kSendTimeout);
    const DWORD took = End();
    if (status == Ok && length > out.size()) s_.Problem("send reported more bytes than it was given");
    Count(Kind::Send, status, took, "Tandrelo_SendData", d.transport == kStub, s_.options.full);
}

void Worker::DoRecv(const Live& d, Kind kind) {
    char buffer[kBuffer];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t length = 1 + Pick(static_cast<int>(sizeof buffer));
    const uint32_t capacity = length;
    StatusCode status;
    const char* name;
    Begin(KindName(kind));
    if (kind == Kind::RecvPipe) {
        name = "Tandrelo_RecvDataPipe";
        status = s_.api.RecvOnPipe(d.handle, 0, buffer, &length, kRecvTimeout);
    } else if (kind == Kind::RecvDammy) {
        name = "Tandrelo_RecvDammy";
        status = s_.api.RecvDammy(d.handle, buffer, &length, kRecvTimeout);
    } else {
        name = "Tandrelo_RecvData";
        status = s_.api.Recv(d.handle, buffer, &length, kRecvTimeout);
    }
    const DWORD took = End();
    if (status == Ok && (length > capacity || !InAlphabet(buffer, length))) {
        s_.Problem(std::string(KindName(kind)) + " gave bytes nobody sent");
    }
    Count(kind, status, took, name, d.transport == kStub, s_.options.full);
}

void __stdcall Worker::OnProgress(uintptr_t user, uint32_t) {
    Progress& p = *reinterpret_cast<Progress*>(user);
    if (!p.close || p.closed) return;
    const StatusCode status = p.worker->s_.api.Close(p.handle);
    p.closed = status == Ok;
    if (p.closed) p.worker->Forget(p.serial, p.handle);
    p.worker->Count(Kind::CloseOther, status, 0, "Tandrelo_CloseDevice", false, true);
}

void Worker::DoChunked(const Live& d) {
    std::vector<char> buffer(2048, static_cast<char>(0xEE));
    uint32_t length = 512 + Pick(1536);
    const uint32_t capacity = length;
    // Closing from the callback is for the full mode: today the callback may
    // not call into the library for its device.
    Progress progress{this, d.handle, d.serial, s_.options.full && Chance(10)};
    Begin("recv chunked");
    const StatusCode status = s_.api.RecvEx(d.handle, buffer.data(), &length, kRecvTimeout, &Worker::OnProgress,
                                            reinterpret_cast<uintptr_t>(&progress));
    const DWORD took = End();
    if (status == Ok && (length > capacity || !InAlphabet(buffer.data(), length))) {
        s_.Problem("recv chunked gave bytes nobody sent");
    }
    Count(progress.closed ? Kind::RecvExCloseInProgress : Kind::RecvEx, status, took, "Tandrelo_RecvDataEx",
          d.transport == kStub, s_.options.full);
}

void Worker::DoDual(const Live& d) {
    char a[512], b[512];
    int32_t lengthA = 1 + Pick(512), lengthB = 1 + Pick(512);
    StatusCode statusA = 0xFFFFFFFF, statusB = 0xFFFFFFFF;
    Begin("recv dual");
    const StatusCode status =
        s_.api.RecvDual(d.handle, 0, a, &lengthA, &statusA, 0, b, &lengthB, &statusB, kRecvTimeout);
    const DWORD took = End();
    if (status == Ok && (statusA != Ok || statusB != Ok)) s_.Problem("recv dual: Ok with a slot that failed");
    Count(Kind::RecvDual, status, took, "Tandrelo_RecvDual", d.transport == kStub, s_.options.full);
}

// Started, cancelled after a moment and collected with wait: the outcomes
// are tallied by step and error; whatever the collect says, the read must
// have ended before the record is used again.
void Worker::DoPassThrough(const Live& d) {
    ResetEvent(event_);
    overlapped_ = {};
    overlapped_.hEvent = event_;
    uint32_t n = 0;
    Begin("pass-through read");
    const int started = s_.api.RecvPipe(d.handle, 0, passBuffer_, 1 + Pick(256), &n, &overlapped_);
    const DWORD startError = started ? 0 : GetLastError();
    bool ok = true;
    auto allowed = [&](DWORD e) {
        return e == ERROR_OPERATION_ABORTED || (s_.options.full && e == ERROR_INVALID_HANDLE);
    };
    if (started) {
        Tally("start: done at once");
    } else if (startError != ERROR_IO_PENDING) {
        Tally("start failed: " + std::to_string(startError));
        Lines("Tandrelo_RecvPipe", 1);
        // The stub's control pipe may be taken by a transfer of another thread.
        ok = s_.options.full && (startError == ERROR_INVALID_HANDLE || (d.transport == kStub && startError == ERROR_BUSY));
    } else {
        if (Pick(2) == 0) Sleep(Pick(4));
        if (!s_.api.GetRecvCancel(d.handle, 0)) {
            const DWORD e = GetLastError();
            Tally("cancel failed: " + std::to_string(e));
            Lines("Tandrelo_GetRecvCancel", 1);
            ok = allowed(e) || e == ERROR_NOT_FOUND;
        }
        uint32_t got = 0;
        if (s_.api.GetRecvResult(d.handle, 0, &overlapped_, &got, TRUE)) {
            Tally("collected: data");
        } else {
            const DWORD e = GetLastError();
            Tally("collected: " + std::to_string(e));
            Lines("Tandrelo_GetRecvOverlappedResult", 1);
            ok = ok && allowed(e);
        }
        // The record is this thread's; nothing may write to it once the read
        // is collected or its device closed.
        if (WaitForSingleObject(event_, 5000) != WAIT_OBJECT_0) {
            s_.Problem("a pass-through read never ended");
        }
    }
    const DWORD took = End();
    if (!ok) {
        char text[120];
        std::snprintf(text, sizeof text, "thread %d: pass-through on %s: start %lu", index_,
                      kTransportNames[d.transport], static_cast<unsigned long>(startError));
        s_.Problem(text);
    }
    std::lock_guard<std::mutex> hold(s_.figures);
    const int k = static_cast<int>(Kind::PassThrough);
    ++s_.calls[k];
    s_.longest[k] = std::max(s_.longest[k], took);
}

// A handle that is not an open device: every call refuses it.
void Worker::DoBadHandle(TandreloDevice handle, Kind kind) {
    where_ = "no device";
    char buffer[64];
    uint32_t length = sizeof buffer;
    const int call = Pick(7);
    Begin(KindName(kind));
    if (call < 5) {
        StatusCode status;
        const char* name;
        Kind as = kind;
        switch (call) {
        case 0:
            name = "Tandrelo_CloseDevice";
            status = s_.api.Close(handle);
            break;
        case 1:
            name = "Tandrelo_SendData";
            status = s_.api.Send(handle, "abc", &length, kSendTimeout);
            // A send's failure writes its step's line too.
            Lines(name, status == BadHandle ? 1 : 0);
            break;
        case 2:
            name = "Tandrelo_RecvData";
            status = s_.api.Recv(handle, buffer, &length, kRecvTimeout);
            break;
        case 3: {
            name = "Tandrelo_RecvDual";
            int32_t la = 8, lb = 8;
            StatusCode sa, sb;
            status = s_.api.RecvDual(handle, 0, buffer, &la, &sa, 0, buffer + 8, &lb, &sb, kRecvTimeout);
            break;
        }
        default:
            name = "Tandrelo_RecvDataEx";
            status = s_.api.RecvEx(handle, buffer, &length, kRecvTimeout, nullptr, 0);
            break;
        }
        const DWORD took = End();
        Count(as, status, took, name, false, s_.options.full);
        return;
    }
    int result;
    const char* name;
    if (call == 5) {
        name = "Tandrelo_RecvPipe";
        OVERLAPPED unused = {};
        unused.hEvent = event_;
        result = s_.api.RecvPipe(handle, 0, buffer, sizeof buffer, &length, &unused);
    } else {
        name = "Tandrelo_GetRecvCancel";
        result = s_.api.GetRecvCancel(handle, 0);
    }
    const DWORD error = GetLastError();
    const DWORD took = End();
    Lines(name, result ? 0 : 1);
    if (result || error != ERROR_INVALID_HANDLE) {
        s_.Problem(std::string(name) + " with a bad handle did not refuse it with ERROR_INVALID_HANDLE");
    }
    // Counted as a status call that refused the handle.
    Count(kind, result ? Ok : BadHandle, took, nullptr, false, s_.options.full);
}

void Worker::Iteration() {
    const int roll = Pick(100);
    if (roll < 10) return DoOpen(Chance(20));
    if (roll < 17) return DoClose(false);
    if (roll < 20) return s_.options.full ? DoClose(true) : DoClose(false);
    if (roll < 25) {
        // Keeping today's rules, no open may hand the value out again
        // between the look and the call.
        if (!s_.options.full) AcquireSRWLockExclusive(&s_.apart);
        TandreloDevice handle = nullptr;
        {
            std::lock_guard<std::mutex> hold(s_.registry);
            if (!s_.stale.empty()) handle = s_.stale[Pick(static_cast<int>(s_.stale.size()))];
            for (const Live& l : s_.live) {
                // Open again under the same value: no longer a stale handle.
                if (l.handle == handle) handle = nullptr;
            }
        }
        if (handle != nullptr) DoBadHandle(handle, Kind::Stale);
        if (!s_.options.full) ReleaseSRWLockExclusive(&s_.apart);
        return;
    }
    if (!s_.options.full) AcquireSRWLockShared(&s_.apart);
    if (roll < 28) {
        static int onStack;
        TandreloDevice bad[] = {nullptr, reinterpret_cast<TandreloDevice>(1), &onStack,
                                reinterpret_cast<TandreloDevice>(~uintptr_t{0})};
        TandreloDevice handle = bad[Pick(4)];
        bool live = false;
        {
            // A handle is the library's to encode: a small number may be one.
            std::lock_guard<std::mutex> hold(s_.registry);
            for (const Live& l : s_.live) live = live || l.handle == handle;
        }
        if (!live) DoBadHandle(handle, Kind::Invalid);
    } else {
        Live d;
        if (PickLive(false, &d)) {
            where_ = kTransportNames[d.transport];
            if (roll < 46) DoSend(d);
            else if (roll < 56) DoRecv(d, Kind::Recv);
            else if (roll < 62) DoRecv(d, Kind::RecvPipe);
            else if (roll < 68) DoRecv(d, Kind::RecvDammy);
            else if (roll < 78) DoChunked(d);
            else if (roll < 83) DoDual(d);
            else if (roll < 93) DoPassThrough(d);
            else {
                Begin("last error");
                const StatusCode status = s_.api.LastError(d.handle);
                Count(Kind::LastError, status, End(), nullptr, d.transport == kStub, s_.options.full);
            }
        }
    }
    if (!s_.options.full) ReleaseSRWLockShared(&s_.apart);
}

// ---- checks between windows ----------------------------------------------------

// Every call has returned: nothing it started may be under way, and the log
// holds every line. The log is emptied for the next window, so that its cut
// never runs and every line can be counted.
void CheckWindow(Shared& s) {
    ++s.windows;
    const std::string inFlight = faults::RequestsInFlight();
    if (!inFlight.empty()) s.Problem("window " + std::to_string(s.windows) + ": requests under way: " + inFlight);
    for (usbsim::Device* d : s.usb) {
        if (d->Pending(kUsbIn) != 0 || d->Pending(kUsbOut) != 0) {
            s.Problem("window " + std::to_string(s.windows) + ": a WinUSB request is still pending");
        }
    }
    // Two opens never both win one device: each open WinUSB handle holds a
    // device of its own. The simulator sees a close a moment later.
    long usbOpen = 0;
    for (const Live& l : s.live) usbOpen += l.transport == kWinUsb;
    std::string clients;
    for (int tries = 0; tries < 100; ++tries, Sleep(20)) {
        long total = 0;
        bool twice = false;
        for (usbsim::Device* d : s.usb) {
            const DWORD n = d->OpenClients();
            twice = twice || n > 1;
            total += n;
        }
        clients = total == usbOpen && !twice ? "" : std::to_string(total) + (twice ? ", one device twice" : "");
        if (clients.empty()) break;
    }
    if (!clients.empty()) {
        s.Problem("window " + std::to_string(s.windows) + ": " + std::to_string(usbOpen) +
                  " WinUSB devices open, the simulator has clients " + clients);
    }
    std::map<std::string, long long> found;
    for (const std::string& line : s.lib->LogLines()) {
        testkit::LogEntry entry;
        if (!testkit::ParseLogLine(line, &entry)) {
            s.Problem("a log line of another shape: " + line);
            continue;
        }
        std::string name = entry.name;
        while (!name.empty() && name.back() == ' ') name.pop_back();
        ++found[name];
    }
    DeleteFileA(s.lib->LogPath().c_str());
    std::map<std::string, long long> all = s.expectedLines;
    for (const auto& f : found) all[f.first] += 0;
    for (const auto& e : all) {
        const long long want = s.expectedLines[e.first], got = found[e.first];
        s.linesExpected += want;
        s.linesFound += std::min(want, got);
        if (got > want) s.Problem(e.first + ": " + std::to_string(got) + " log lines for " + std::to_string(want) + " failures");
    }
    s.expectedLines.clear();
}

bool Bind(const testkit::LibraryDir& lib, Api* api) {
    api->Open = lib.Proc<decltype(api->Open)>("Tandrelo_OpenDevice");
    api->OpenSingle = lib.Proc<decltype(api->OpenSingle)>("Tandrelo_OpenDeviceSingle");
    api->Close = lib.Proc<decltype(api->Close)>("Tandrelo_CloseDevice");
    api->Send = lib.Proc<decltype(api->Send)>("Tandrelo_SendData");
    api->Recv = lib.Proc<decltype(api->Recv)>("Tandrelo_RecvData");
    api->RecvOnPipe = lib.Proc<decltype(api->RecvOnPipe)>("Tandrelo_RecvDataPipe");
    api->RecvDammy = lib.Proc<decltype(api->RecvDammy)>("Tandrelo_RecvDammy");
    api->RecvDual = lib.Proc<decltype(api->RecvDual)>("Tandrelo_RecvDualPipe");
    api->RecvEx = lib.Proc<decltype(api->RecvEx)>("Tandrelo_RecvDataEx");
    api->RecvPipe = lib.Proc<decltype(api->RecvPipe)>("Tandrelo_RecvPipe");
    api->GetRecvResult = lib.Proc<decltype(api->GetRecvResult)>("Tandrelo_GetRecvOverlappedResult");
    api->GetRecvCancel = lib.Proc<decltype(api->GetRecvCancel)>("Tandrelo_GetRecvCancel");
    api->LastError = lib.Proc<decltype(api->LastError)>("Tandrelo_GetLastError");
    return api->Open && api->OpenSingle && api->Close && api->Send && api->Recv && api->RecvOnPipe &&
           api->RecvDammy && api->RecvDual && api->RecvEx && api->RecvPipe && api->GetRecvResult &&
           api->GetRecvCancel && api->LastError;
}

// Stands in for the devices' side: answers every WinUSB read with a few
// bytes, and takes what the host writes on every device.
class Feeder {
public:
    Feeder(std::vector<usbsim::Device*> usb, std::vector<devsim::SimDevice*> kernel)
        : usb_(std::move(usb)), kernel_(std::move(kernel)), thread_([this] { Run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run() {
        std::mt19937 random(5);
        std::vector<char> taken(65536);
        while (!stop_) {
            for (usbsim::Device* d : usb_) {
                if (d->Pending(kUsbIn) != 0) {
                    std::string bytes(1 + random() % 600, 'a');
                    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
                    d->QueueIn(kUsbIn, bytes);
                }
                usbsim::Sim().TakeWritten(d->id(), kUsbOut, taken.data(), static_cast<DWORD>(taken.size()), 0);
            }
            for (devsim::SimDevice* k : kernel_) {
                if (k->unreceived() != 0) k->Receive(k->unreceived(), 0);
            }
            Sleep(1);
        }
    }

    std::vector<usbsim::Device*> usb_;
    std::vector<devsim::SimDevice*> kernel_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Ended with the run when it does not end normally: it holds this process's
// inherited output, which a test runner waits on.
testkit::StubProgram* g_stubProgram = nullptr;

[[noreturn]] void EndNow(UINT code) {
    std::fflush(stdout);
    if (g_stubProgram != nullptr) g_stubProgram->Kill();
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

// A crash ends the run at once, with a line the test's check finds, rather
// than waiting for a debugger to give up.
// Where a code address lies: its module's file name and the offset in it.
std::string PlaceOf(const void* address) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(address), &module)) {
        GetModuleFileNameA(module, name, sizeof name);
    }
    const char* base = std::strrchr(name, '\\');
    char place[MAX_PATH + 32];
    std::snprintf(place, sizeof place, "%s+0x%lx", base != nullptr ? base + 1 : name,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) -
                                             reinterpret_cast<uintptr_t>(module)));
    return place;
}

// A crash ends the run at once, with a line the test's check finds, rather
// than waiting for a debugger to give up. A jump to nowhere is told by the
// return address on the stack.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
#ifdef _WIN64
    const uintptr_t stack = info->ContextRecord->Rsp;
#else
    const uintptr_t stack = info->ContextRecord->Esp;
#endif
    const void* returnTo = *reinterpret_cast<void* const*>(stack);
    std::printf("Unhandled exception 0x%08lx at %p, returning to %p (%s), thread %lu\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                info->ExceptionRecord->ExceptionAddress, returnTo, PlaceOf(returnTo).c_str(),
                GetCurrentThreadId());
    EndNow(4);
}

int Main(const Options& options) {
    SetUnhandledExceptionFilter(OnCrash);
    devsim::RemoveLeftoverDevices();
    usbsim::Sim();
    testkit::StubProgram stubProgram("--echo");
    g_stubProgram = &stubProgram;
    if (!stubProgram.serving()) {
        std::printf("the stub program did not start\n");
        return 1;
    }
    testkit::LibraryDir lib("stress");
    lib.WriteIni("[Stub]\r\nIpAddress=.\r\n[ErrorLog]\r\nEnable=1\r\n");
    HMODULE module = lib.Load();
    Shared s;
    s.options = options;
    s.lib = &lib;
    if (!Bind(lib, &s.api)) {
        std::printf("the DLL lacks an export\n");
        return 1;
    }
    // Counting only: the injector follows the requests the DLL starts.
    faults::Install(module);
    faults::Arm(0);

    std::vector<std::unique_ptr<devsim::SimDevice>> kernel;
    std::vector<devsim::SimDevice*> kernelRaw;
    for (int i = 0; i < kKernelDevices; ++i) {
        kernel.push_back(devsim::SimDevice::Attach(TypeKT4100Kestrune));
        kernel.back()->SetResponder(devsim::SimDevice::Echo());
        kernelRaw.push_back(kernel.back().get());
    }
    std::vector<std::unique_ptr<usbsim::Device>> usb;
    for (int i = 0; i < kUsbDevices; ++i) {
        usb.push_back(std::make_unique<usbsim::Device>(
            TypeKT4100WinUsb, usbsim::Layout({usbsim::Bulk(kUsbIn), usbsim::Bulk(kUsbOut)})));
        s.usb.push_back(usb.back().get());
    }
    Feeder feeder(s.usb, kernelRaw);

    std::vector<Beat> beats(options.threads);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done) {
            Sleep(200);
            const DWORD now = GetTickCount();
            for (int i = 0; i < options.threads; ++i) {
                const DWORD since = beats[i].since;
                if (since != 0 && static_cast<LONG>(now - since) > static_cast<LONG>(kCallBoundMs)) {
                    std::printf("HUNG: thread %d has been in \"%s\" for %lu ms\n", i, beats[i].what.load(),
                                static_cast<unsigned long>(now - since));
                    EndNow(3);
                }
            }
        }
    });

    // One round: the threads' calls, then what is still open closed by one
    // thread, and the last window's checks.
    auto round = [&](int iterations) {
        Barrier barrier(options.threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < options.threads; ++t) {
            threads.emplace_back([&, t] {
                Worker worker(s, t, beats[t]);
                for (int i = 1; i <= iterations; ++i) {
                    worker.Iteration();
                    if (i % options.window == 0 || i == iterations) {
                        barrier.Arrive([&] { CheckWindow(s); });
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (const Live& l : s.live) {
            if (s.api.Close(l.handle) != Ok) s.Problem("a device open at the end did not close");
        }
        s.live.clear();
        CheckWindow(s);
        for (auto& k : kernel) k->WaitIdle();
    };

    // A first round, so that what the system and the simulators keep after a
    // first use of each call is in the start figures.
    round(2 * options.window);
    long long warmCalls = 0;
    {
        // The figures are the second round's; problems of the first stay.
        std::lock_guard<std::mutex> hold(s.figures);
        for (long long& c : s.calls) warmCalls += std::exchange(c, 0);
        for (DWORD& l : s.longest) l = 0;
        for (long long& o : s.opensByTransport) o = 0;
        s.statuses.clear();
        s.passThrough.clear();
        s.reusedValues = s.windows = 0;
        s.linesLostBefore = s.linesExpected - s.linesFound;
        s.linesExpected = s.linesFound = 0;
    }
    // The system opens a mutex at a process's first debugger-output line and
    // keeps it; a simulator writes one only when a call fails it, which may
    // first happen in the measured round.
    OutputDebugStringA("stress: start figures\n");
    Sleep(300);
    const testkit::ProcessStats before = testkit::Snapshot();
    const std::map<std::string, int> kindsBefore = testkit::HandleKinds();

    const DWORD began = GetTickCount();
    round(options.iterations);
    const DWORD took = GetTickCount() - began;
    done = true;
    watchdog.join();

    const testkit::ProcessStats after = testkit::SettledSnapshot(before);
    const long long grown = static_cast<long long>(after.privateBytes) - static_cast<long long>(before.privateBytes);
    const bool flat = after.handles <= before.handles && after.threads <= before.threads && grown <= kHeapSlack;
    if (after.handles > before.handles) {
        std::map<std::string, int> kinds = testkit::HandleKinds();
        for (const auto& k : kinds) {
            const auto was = kindsBefore.find(k.first);
            const int n = was == kindsBefore.end() ? 0 : was->second;
            if (k.second > n) std::printf("  handles grown: %s %d -> %d\n", k.first.c_str(), n, k.second);
        }
    }

    long long total = 0;
    for (long long c : s.calls) total += c;
    std::printf("stress, %s mode, %d-bit: %lld calls by %d threads in %.1f s over %s, %s and %s devices "
                "(%d, %d and 1), %lld windows; after a first round of %lld calls\n",
                options.full ? "full" : "rules-keeping", static_cast<int>(sizeof(void*) * 8), total, options.threads,
                took / 1000.0, kTransportNames[0], kTransportNames[1], kTransportNames[2], kKernelDevices,
                kUsbDevices, s.windows, warmCalls);
    std::printf("  opens that gave a device: kernel %lld, winusb %lld, stub %lld; values handed out again at once: %lld\n",
                s.opensByTransport[0], s.opensByTransport[1], s.opensByTransport[2], s.reusedValues);
    for (int k = 0; k < static_cast<int>(Kind::kCount); ++k) {
        std::printf("  %-28s %7lld calls, longest %5lu ms\n", KindName(static_cast<Kind>(k)), s.calls[k],
                    static_cast<unsigned long>(s.longest[k]));
    }
    std::printf("  statuses:");
    for (const auto& st : s.statuses) std::printf(" %s %lld", st.first.c_str(), st.second);
    std::printf("\n  pass-through outcomes:");
    for (const auto& p : s.passThrough) std::printf(" [%s] %lld", p.first.c_str(), p.second);
    std::printf("\n  log lines: %lld of %lld written (%s)\n", s.linesFound, s.linesExpected,
                s.linesFound == s.linesExpected ? "none lost" : "LOST");
    std::printf("  handles %lu -> %lu, threads %lu -> %lu, private bytes %zu -> %zu  %s\n", before.handles,
                after.handles, before.threads, after.threads, before.privateBytes, after.privateBytes,
                flat ? "flat" : "GREW");
    bool ok = flat && s.problems.empty();
    if (total < options.minCalls) {
        std::printf("  only %lld calls, fewer than the %lld asked for\n", total, options.minCalls);
        ok = false;
    }
    if (s.linesLostBefore != 0) std::printf("  log lines lost in the first round: %lld\n", s.linesLostBefore);
    if (options.checkLog && (s.linesFound != s.linesExpected || s.linesLostBefore != 0)) ok = false;
    for (const std::string& p : s.problems) std::printf("  PROBLEM: %s\n", p.c_str());
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    std::fflush(stdout);
    g_stubProgram = nullptr;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace stress

int main(int argc, char** argv) {
    stress::Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--mode") o.full = value == "full";
        else if (key == "--threads") o.threads = std::max(1, std::atoi(value.c_str()));
        else if (key == "--iterations") o.iterations = std::max(1, std::atoi(value.c_str()));
        else if (key == "--window") o.window = std::max(1, std::atoi(value.c_str()));
        else if (key == "--seed") o.seed = static_cast<unsigned>(std::atoi(value.c_str()));
        else if (key == "--log") o.checkLog = value == "check";
        else if (key == "--min-calls") o.minCalls = std::atoll(value.c_str());
        else {
            std::printf("unknown option %s\n", key.c_str());
            return 2;
        }
    }
    return stress::Main(o);
}
