/*
 * Runs the device end of a named pipe as a single-threaded event loop over overlapped connects,
 * reads and writes. Send and Stall only change state under lock_ and set wakeEvent_; Run, on the
 * pipe's thread, then acts on it through pairs of Start and Finish methods, one read and one write
 * at a time. An accepted connection moves from a listener to host_, a new instance takes the
 * listener's place, and DropHost ends the connection. Nothing can open the pipe until Serve is
 * called, and each Serve first stops what the one before it set up.
 */
#include "sim_pipe.h"

#include <winternl.h>

#include <stdexcept>
#include <utility>

#include "support/sim_thread_mark.h"

namespace devsim {
namespace {

// Longest piece one ReadFile takes. A longer host message arrives in several pieces, which
// FinishRead joins.
constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kSettleMs = 5000;

// Holds the lock for a scope. SRW locks are not recursive, so code that holds lock_ must leave the
// scope before it calls a method that locks again, such as DropHost or Listen.
class Locked {
public:
    explicit Locked(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~Locked() { ReleaseSRWLockExclusive(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SRWLOCK* lock_;
};

HANDLE NewEvent(BOOL manualReset) {
    HANDLE event = CreateEventA(nullptr, manualReset, FALSE, nullptr);
    if (event == nullptr) throw std::runtime_error("CreateEventA failed");
    return event;
}

constexpr ULONG kListeningState = 2;  // FILE_PIPE_LISTENING_STATE

// A listening instance that a host has connected to (or connected to and left)
// before the pipe's thread has taken it.
bool Taken(HANDLE listening) {
    // Asks for the pipe's state without touching its data or the pending connect. A query that
    // fails counts as not taken.
    FILE_PIPE_LOCAL_INFORMATION info = {};
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtQueryInformationFile(listening, &io, &info, sizeof info,
                                                   static_cast<FILE_INFORMATION_CLASS>(24));
    return status >= 0 && info.NamedPipeState != kListeningState;
}

void Trace(const std::string& pipe, const char* what) {
    OutputDebugStringA(("devsim " + pipe + ": " + what + " failed, error " +
                        std::to_string(GetLastError()) + "\n")
                           .c_str());
}

}  // namespace

SimPipe::SimPipe(std::string name, HostAccess access, HostWriteHandler onHostWrite)
    : name_(std::move(name)),
      win32Name_("\\\\.\\pipe\\" + name_),
      access_(access),
      onHostWrite_(std::move(onHostWrite)),
      stopEvent_(NewEvent(TRUE)),
      wakeEvent_(NewEvent(FALSE)),
      readBuffer_(kReadChunk, '\0') {
    // Manual reset matters here: the wait in Run is satisfied by this event and Connected then
    // tests it again. An auto-reset event would be consumed by the first wait, and the connect
    // would go unnoticed.
    for (Listener& listener : listeners_) listener.overlapped.hEvent = NewEvent(TRUE);
    readOverlapped_.hEvent = NewEvent(TRUE);
    writeOverlapped_.hEvent = NewEvent(TRUE);
}

SimPipe::~SimPipe() {
    // The thread must have ended before the events close, since it waits on them and its pending
    // I/O signals them.
    Stop();
    for (Listener& listener : listeners_) CloseHandle(listener.overlapped.hEvent);
    CloseHandle(readOverlapped_.hEvent);
    CloseHandle(writeOverlapped_.hEvent);
    CloseHandle(stopEvent_);
    CloseHandle(wakeEvent_);
}

void SimPipe::Serve(Refusal refusal) {
    // A connected host is dropped even when the refusal stays the same. Queued sends survive
    // because stopping does not touch queue_.
    Stop();
    if (refusal == Refusal::None) {
        StartThread();
    } else {
        OpenRefusal(refusal);
    }
}

void SimPipe::Stop() {
    StopThread();
    CloseRefusal();
}

void SimPipe::Send(const std::string& bytes, DWORD delayMs) {
    {
        Locked held(&lock_);
        Outgoing item;
        item.bytes = bytes;
        item.delayMs = delayMs;
        // Only a message that finds the queue empty starts its delay now; FinishWrite sets the
        // base of the others when their predecessor is delivered. A message being written is still
        // in the queue, so one sent meanwhile waits for it.
        item.base = queue_.empty() ? GetTickCount() : 0;
        queue_.push_back(std::move(item));
    }
    SetEvent(wakeEvent_);
}

void SimPipe::Stall(bool stalled) {
    Locked held(&lock_);
    stallWanted_ = stalled;
    // With no thread there is no read to cancel, so the wish is in force at once.
    if (thread_ == nullptr) {
        stallApplied_ = stallInForce_ = stalled;
        return;
    }
    SetEvent(wakeEvent_);
    const DWORD start = GetTickCount();
    // ApplyStall on the pipe's thread ends this wait, so a call from the host write handler would
    // hold up the very thread it waits for. After kSettleMs the call returns in either case. The
    // unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms.
    while (stallInForce_ != stalled && GetTickCount() - start < kSettleMs) {
        SleepConditionVariableSRW(&changed_, &lock_, 50, 0);
    }
}

bool SimPipe::WaitIdle(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    Locked held(&lock_);
    for (;;) {
        bool connecting = false;
        for (const Listener& listener : listeners_) {
            if (listener.pipe != INVALID_HANDLE_VALUE && Taken(listener.pipe)) connecting = true;
        }
        if (!connecting && host_ == INVALID_HANDLE_VALUE) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        const DWORD left = timeoutMs - elapsed;
        // Nothing signals changed_ when a host connects to a listener, so the state is looked at
        // again every 10 ms or sooner: with 7 ms left it sleeps 7, with 4000 left it sleeps 10. A
        // timeout of 0 gives one look and no sleep.
        SleepConditionVariableSRW(&changed_, &lock_, left < 10 ? left : 10, 0);
    }
}

// Connections this thread has not taken yet count too: the host's open has
// returned by then.
long SimPipe::connects() const {
    Locked held(&lock_);
    long n = connects_;
    for (const Listener& listener : listeners_) {
        if (listener.pipe != INVALID_HANDLE_VALUE && Taken(listener.pipe)) ++n;
    }
    return n;
}

DWORD WINAPI SimPipe::ThreadMain(void* self) {
    testkit::MarkSimThread();
    static_cast<SimPipe*>(self)->Run();
    return 0;
}

void SimPipe::StartThread() {
    // The event is manual-reset and still set from the last StopThread; without this the new
    // thread would end at once.
    ResetEvent(stopEvent_);
    {
        Locked held(&lock_);
        // No read is pending before the thread starts, so a stall asked for earlier holds from the
        // first connection on.
        stallApplied_ = stallInForce_ = stallWanted_;
    }
    // Listening before an open may come; the thread takes over from here.
    for (Listener& listener : listeners_) Listen(listener);
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (thread_ == nullptr) throw std::runtime_error("CreateThread failed");
    SetEvent(wakeEvent_);
}

void SimPipe::StopThread() {
    if (thread_ == nullptr) return;
    SetEvent(stopEvent_);
    // Must not run on the pipe's own thread, for instance from the host write handler: it would
    // wait for itself forever.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
}

HANDLE SimPipe::CreateInstance(DWORD openMode, DWORD maxInstances) const {
    return CreateNamedPipeA(win32Name_.c_str(), openMode | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, maxInstances,
                            0, 0, 0, nullptr);
}

// The listeners' handles change under lock_, since WaitIdle looks at them.
void SimPipe::Listen(Listener& listener) {
    // Expects listener.pipe to be invalid already, as the handle is overwritten without being
    // closed. On failure it stays invalid and Run leaves the listener out of its waits.
    listener.connectedEarly = false;
    HANDLE pipe = CreateInstance(PIPE_ACCESS_DUPLEX, PIPE_UNLIMITED_INSTANCES);
    if (pipe == INVALID_HANDLE_VALUE) {
        Trace(name_, "CreateNamedPipeA");
        return;
    }
    ResetEvent(listener.overlapped.hEvent);
    if (!ConnectNamedPipe(pipe, &listener.overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            // Connected between creation and this call; no completion follows.
            listener.connectedEarly = true;
            SetEvent(listener.overlapped.hEvent);
        } else if (error != ERROR_IO_PENDING) {
            Trace(name_, "ConnectNamedPipe");
            CloseHandle(pipe);
            return;
        }
    }
    Locked held(&lock_);
    listener.pipe = pipe;
}

void SimPipe::CloseListener(Listener& listener) {
    HANDLE pipe;
    {
        // The handle leaves the listener before it is closed. WaitIdle and connects query it while
        // holding lock_, so they cannot meet a closed handle here.
        Locked held(&lock_);
        pipe = listener.pipe;
        listener.pipe = INVALID_HANDLE_VALUE;
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

void SimPipe::Run() {
    enum Kind { kStop, kWake, kListen, kRead, kWrite };
    for (;;) {
        // Room for stop, wake, read and write plus every listener. The arrays are rebuilt each
        // round because handles and pending I/O come and go. When several events are set the
        // lowest index wins, so a stop goes before all else and a new connection before the old
        // host's read.
        HANDLE waits[4 + kListeners];
        Kind kinds[4 + kListeners];
        DWORD n = 0;
        waits[n] = stopEvent_;
        kinds[n++] = kStop;
        waits[n] = wakeEvent_;
        kinds[n++] = kWake;
        for (Listener& listener : listeners_) {
            if (listener.pipe != INVALID_HANDLE_VALUE) {
                waits[n] = listener.overlapped.hEvent;
                kinds[n++] = kListen;
            }
        }
        if (reading_) {
            waits[n] = readOverlapped_.hEvent;
            kinds[n++] = kRead;
        }
        if (writing_) {
            waits[n] = writeOverlapped_.hEvent;
            kinds[n++] = kWrite;
        }
        const DWORD r = WaitForMultipleObjects(n, waits, FALSE, NextWriteDelay());
        // The timeout is what is left of the first queued message's delay, so running out means
        // that message is due.
        if (r == WAIT_TIMEOUT) {
            StartWrite();
            continue;
        }
        if (r >= WAIT_OBJECT_0 + n) {
            Trace(name_, "WaitForMultipleObjects");
            // Keeps a wait that fails again and again from spinning.
            Sleep(10);
            continue;
        }
        switch (kinds[r - WAIT_OBJECT_0]) {
        case kStop:
            DropHost();
            for (Listener& listener : listeners_) {
                if (listener.pipe == INVALID_HANDLE_VALUE) continue;
                // The cancelled connect still uses the listener's OVERLAPPED until it completes,
                // so it is waited for before the handle closes. A listener that was connected
                // early has no connect pending and nothing to wait for.
                CancelIoEx(listener.pipe, &listener.overlapped);
                DWORD ignored;
                if (!listener.connectedEarly) {
                    GetOverlappedResult(listener.pipe, &listener.overlapped, &ignored, TRUE);
                }
                CloseListener(listener);
            }
            return;
        case kWake:
            // The stall comes first because StartRead obeys the flag it sets; when a stall ends,
            // that StartRead resumes reading.
            ApplyStall();
            StartRead();
            StartWrite();
            break;
        case kListen:
            OnConnects();
            break;
        case kRead:
            FinishRead(false);
            break;
        case kWrite:
            FinishWrite(false);
            break;
        }
    }
}

// True when a host has connected to the listener; a failed connect is
// replaced by a new listening instance.
bool SimPipe::Connected(Listener& listener) {
    if (listener.pipe == INVALID_HANDLE_VALUE ||
        WaitForSingleObject(listener.overlapped.hEvent, 0) != WAIT_OBJECT_0) {
        return false;
    }
    if (listener.connectedEarly) return true;
    DWORD ignored;
    if (GetOverlappedResult(listener.pipe, &listener.overlapped, &ignored, FALSE)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return false;
    if (error == ERROR_PIPE_CONNECTED) return true;
    CloseListener(listener);
    Listen(listener);
    return false;
}

// The host of a connected instance has closed its end already.
bool SimPipe::Gone(HANDLE pipe) const {
    // Peeking without a buffer tests the connection and leaves the host's bytes in place. Any
    // error other than these two counts as still connected.
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr)) return false;
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// Connects are seen in no order: a loaded system may complete an earlier
// open's connect after a later one's, so one whose host has closed already
// may turn up after the live host was taken. Such opens are counted, but
// never take over from a live host, or the device would drop the handle its
// host holds for a dead one. With no live host, one of them takes over, as
// the newest open would on a device.
void SimPipe::OnConnects() {
    Listener* live = nullptr;
    Listener* gone[kListeners];
    int goneCount = 0;
    for (Listener& listener : listeners_) {
        if (!Connected(listener)) continue;
        if (Gone(listener.pipe)) {
            gone[goneCount++] = &listener;
        } else if (live == nullptr) {
            live = &listener;
        }
    }
    if (live == nullptr && goneCount == 0) return;
    Listener* taker = live;
    // Example: two listeners with closed hosts and one live give the live one as taker, and both
    // closed ones are counted and replaced below. With no live listener and no live host_, the
    // last closed one found becomes taker and only the other goes through the loop.
    if (taker == nullptr && (host_ == INVALID_HANDLE_VALUE || Gone(host_))) taker = gone[--goneCount];
    for (int i = 0; i < goneCount; ++i) {
        Listener& listener = *gone[i];
        {
            Locked held(&lock_);
            ++connects_;
            WakeAllConditionVariable(&changed_);
        }
        // The new instance first: the name must not go away meanwhile.
        const HANDLE closed = listener.pipe;
        {
            Locked held(&lock_);
            listener.pipe = INVALID_HANDLE_VALUE;
        }
        Listen(listener);
        CloseHandle(closed);
    }
    if (taker == nullptr) return;
    // A device serves one host: a new open takes over from the previous one.
    DropHost();
    {
        // Until this point the new connection still sits in its listener, so WaitIdle sees it as
        // connecting while DropHost clears host_. Moving the handle and counting it under one hold
        // of the lock leaves no moment in which it is missing or counted twice.
        Locked held(&lock_);
        host_ = taker->pipe;
        taker->pipe = INVALID_HANDLE_VALUE;
        ++connects_;
        WakeAllConditionVariable(&changed_);
    }
    Listen(*taker);
    StartRead();
    StartWrite();
}

void SimPipe::DropHost() {
    if (host_ == INVALID_HANDLE_VALUE || dropping_) return;
    // FinishRead and FinishWrite would otherwise start new I/O or call back into DropHost. The
    // cancelled requests must be collected before the handle closes, as they use this object's
    // buffers and OVERLAPPED structures.
    dropping_ = true;
    CancelIoEx(host_, nullptr);
    if (reading_) FinishRead(true);
    if (writing_) FinishWrite(true);
    // Pieces of a message whose end was never read are handed over as they are.
    if (!message_.empty() && onHostWrite_) onHostWrite_(message_);
    message_.clear();
    DisconnectNamedPipe(host_);
    CloseHandle(host_);
    dropping_ = false;
    Locked held(&lock_);
    host_ = INVALID_HANDLE_VALUE;
    WakeAllConditionVariable(&changed_);
}

void SimPipe::StartRead() {
    if (host_ == INVALID_HANDLE_VALUE || reading_) return;
    {
        Locked held(&lock_);
        if (stallApplied_) return;
    }
    ResetEvent(readOverlapped_.hEvent);
    const BOOL ok = ReadFile(host_, &readBuffer_[0], kReadChunk, nullptr, &readOverlapped_);
    const DWORD error = ok ? 0 : GetLastError();
    if (ok || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
        reading_ = true;
        // A read that completes at once is also left to Run, so FinishRead collects every read and
        // the two methods do not recurse without limit.
        if (error != ERROR_IO_PENDING) SetEvent(readOverlapped_.hEvent);
    } else {
        DropHost();
    }
}

// Collects the read; wait is set after a cancel.
void SimPipe::FinishRead(bool wait) {
    DWORD count = 0;
    const BOOL ok = GetOverlappedResult(host_, &readOverlapped_, &count, wait);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE) return;
    reading_ = false;
    if (ok || error == ERROR_MORE_DATA) {
        // A host message of 150000 bytes comes as 65536, 65536 and 18928: the first two end with
        // ERROR_MORE_DATA and are only appended, the third succeeds and delivers the whole. An
        // empty message is delivered as an empty string.
        message_.append(readBuffer_.data(), count);
        if (ok) {
            std::string message;
            message.swap(message_);
            // Called without lock_ held, so the handler may call Send.
            if (onHostWrite_) onHostWrite_(message);
        }
        if (!dropping_) StartRead();
    } else if (!dropping_ && error != ERROR_OPERATION_ABORTED) {
        // The host closed its handle.
        DropHost();
    }
}

void SimPipe::StartWrite() {
    if (host_ == INVALID_HANDLE_VALUE || writing_) return;
    {
        Locked held(&lock_);
        if (queue_.empty()) return;
        const Outgoing& head = queue_.front();
        // Too early is no loss: NextWriteDelay makes Run come back when the delay is over.
        if (GetTickCount() - head.base < head.delayMs) return;
        // The system reads from this buffer until the write completes, so it must not change while
        // writing_ is set. The message itself stays in the queue until FinishWrite knows it was
        // delivered.
        writeBuffer_ = head.bytes;
    }
    ResetEvent(writeOverlapped_.hEvent);
    const BOOL ok = WriteFile(host_, writeBuffer_.data(), static_cast<DWORD>(writeBuffer_.size()),
                              nullptr, &writeOverlapped_);
    const DWORD error = ok ? 0 : GetLastError();
    if (ok || error == ERROR_IO_PENDING) {
        writing_ = true;
        if (ok) SetEvent(writeOverlapped_.hEvent);
    } else {
        DropHost();
    }
}

void SimPipe::FinishWrite(bool wait) {
    DWORD count = 0;
    const BOOL ok = GetOverlappedResult(host_, &writeOverlapped_, &count, wait);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    writing_ = false;
    if (ok) {
        Locked held(&lock_);
        queue_.pop_front();
        // The next delay runs from this delivery. Two messages sent at tick 1000 with 40 ms each:
        // the first is written at 1040, and if the host reads it at 1300 the second is written at
        // 1340.
        if (!queue_.empty()) queue_.front().base = GetTickCount();
        WakeAllConditionVariable(&changed_);
    }
    if (dropping_) return;
    if (ok) {
        StartWrite();
    } else {
        // The host is gone; the message waits for the next one.
        DropHost();
    }
}

void SimPipe::ApplyStall() {
    bool wanted;
    {
        Locked held(&lock_);
        wanted = stallWanted_;
        // Set before the read is collected, because FinishRead calls StartRead, which would
        // otherwise start the next read straight away.
        stallApplied_ = wanted;
    }
    if (wanted && reading_) {
        // What the host wrote before this is kept; what it writes now waits.
        CancelIoEx(host_, &readOverlapped_);
        FinishRead(true);
    }
    Locked held(&lock_);
    stallInForce_ = wanted;
    WakeAllConditionVariable(&changed_);
}

DWORD SimPipe::NextWriteDelay() {
    // No timeout is needed in these cases: a new connection calls StartWrite itself, and a pending
    // write signals its own event. Otherwise a 100 ms delay that began 30 ms ago gives 70.
    if (host_ == INVALID_HANDLE_VALUE || writing_) return INFINITE;
    Locked held(&lock_);
    if (queue_.empty()) return INFINITE;
    const Outgoing& head = queue_.front();
    const DWORD elapsed = GetTickCount() - head.base;
    return elapsed >= head.delayMs ? 0 : head.delayMs - elapsed;
}

void SimPipe::OpenRefusal(Refusal refusal) {
    if (refusal == Refusal::Busy) {
        // A single instance that someone else is connected to.
        refusalServer_ = CreateInstance(PIPE_ACCESS_DUPLEX, 1);
        if (refusalServer_ == INVALID_HANDLE_VALUE) throw std::runtime_error("busy pipe " + name_);
        OVERLAPPED connect = {};
        connect.hEvent = NewEvent(TRUE);
        const BOOL pending = !ConnectNamedPipe(refusalServer_, &connect) &&
                             GetLastError() == ERROR_IO_PENDING;
        refusalClient_ = CreateFileA(win32Name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pending) {
            DWORD ignored;
            // Without a client the connect would never complete and the wait below would not
            // return. That wait is needed because the OVERLAPPED lives on this stack frame.
            if (refusalClient_ == INVALID_HANDLE_VALUE) CancelIoEx(refusalServer_, &connect);
            GetOverlappedResult(refusalServer_, &connect, &ignored, TRUE);
        }
        CloseHandle(connect.hEvent);
        if (refusalClient_ == INVALID_HANDLE_VALUE) throw std::runtime_error("busy client " + name_);
    } else {
        // The pipe runs the other way from what the host asks for.
        const DWORD mode = access_ == HostAccess::Write ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
        refusalServer_ = CreateInstance(mode, 1);
        if (refusalServer_ == INVALID_HANDLE_VALUE) throw std::runtime_error("refusing pipe " + name_);
    }
}

void SimPipe::CloseRefusal() {
    if (refusalClient_ != INVALID_HANDLE_VALUE) CloseHandle(refusalClient_);
    if (refusalServer_ != INVALID_HANDLE_VALUE) CloseHandle(refusalServer_);
    // Resetting the handles lets Stop run repeatedly, as when Serve and later the destructor call
    // it.
    refusalClient_ = INVALID_HANDLE_VALUE;
    refusalServer_ = INVALID_HANDLE_VALUE;
}

}  // namespace devsim
