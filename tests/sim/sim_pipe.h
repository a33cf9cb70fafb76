// One end of a simulated device: a named pipe that this process serves with
// overlapped I/O on a thread of its own, the way the maker's driver serves one
// of its device paths.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>

namespace devsim {

// How a device answers an open of its path.
enum class Refusal {
    None,          // opens
    Busy,          // ERROR_PIPE_BUSY: someone else holds the device
    AccessDenied,  // ERROR_ACCESS_DENIED: the path refuses the access asked for
};

// What the host opens the pipe for; only the refusal by access needs it.
enum class HostAccess { ReadWrite, Read, Write };

// Serving rules, all measured under Wine 8:
// - Message pipes with both quotas 0. The host opens in byte-read mode, so a
//   host read returns at most its length of one message and never joins two.
//   A device write completes only once the host has read all of it, so
//   "delivered" means "read by the host", and each Send stays apart from the
//   next.
// - A zero-length message completes a host read with 0 bytes when that read is
//   pending when it is written or starts before the next message is written;
//   a message written behind it swallows it.
// - A host write stays pending until the device reads it (inbound quota 0);
//   while stalled the device reads nothing.
// - kListeners spare instances always listen, so that closes followed by
//   opens of the same path find one even before this thread has seen the
//   closes. More opens in a row than this thread keeps up with find none
//   (ERROR_PIPE_BUSY): loops of opens and closes wait for WaitIdle between
//   rounds. A new host connection replaces the previous one, as a device
//   serves one host; connects whose hosts have closed already (seen together
//   with a newer one, or after it) are counted as opens but never take over
//   from a live host.
class SimPipe {
public:
    // Called on the pipe's thread with every message the host writes.
    using HostWriteHandler = std::function<void(const std::string& bytes)>;

    SimPipe(std::string name, HostAccess access, HostWriteHandler onHostWrite);
    ~SimPipe();
    SimPipe(const SimPipe&) = delete;
    SimPipe& operator=(const SimPipe&) = delete;

    // The name under \\.\pipe\ and \Device\NamedPipe\.
    const std::string& name() const { return name_; }

    // Starts serving, or changes how opens are answered. Queued sends are kept.
    void Serve(Refusal refusal);
    // Ends serving: every instance is closed, so the host's pending and later
    // requests on it fail (ERROR_PIPE_NOT_CONNECTED) and no open reaches it.
    void Stop();

    // Queues bytes for the host (empty: a zero-length message). They are written
    // delayMs after the previous queued message was read by the host, or after
    // now when none is waiting.
    void Send(const std::string& bytes, DWORD delayMs);

    // While stalled, the host's writes stay pending. Returns once in force.
    void Stall(bool stalled);

    // True once every host open that reached the pipe has been closed and this
    // thread has seen the close. Not while stalled: a stalled pipe does not see
    // the host's close.
    bool WaitIdle(DWORD timeoutMs);

    // How many host opens have reached the pipe so far, also those this
    // thread has not taken yet.
    long connects() const;

private:
    struct Listener {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED overlapped = {};
        bool connectedEarly = false;
    };
    struct Outgoing {
        std::string bytes;
        DWORD delayMs = 0;
        DWORD base = 0;  // tick from which the delay runs
    };

    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    void StartThread();
    void StopThread();
    HANDLE CreateInstance(DWORD openMode, DWORD maxInstances) const;
    void Listen(Listener& listener);
    void CloseListener(Listener& listener);
    bool Connected(Listener& listener);
    bool Gone(HANDLE pipe) const;
    void OnConnects();
    void DropHost();
    void StartRead();
    void FinishRead(bool wait);
    void StartWrite();
    void FinishWrite(bool wait);
    void ApplyStall();
    DWORD NextWriteDelay();
    void OpenRefusal(Refusal refusal);
    void CloseRefusal();

    const std::string name_;
    const std::string win32Name_;
    const HostAccess access_;
    const HostWriteHandler onHostWrite_;

    // Shared with the pipe's thread under lock_.
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::deque<Outgoing> queue_;
    bool stallWanted_ = false;
    bool stallApplied_ = false;  // reads are no longer started
    bool stallInForce_ = false;  // and the pending one is cancelled
    long connects_ = 0;

    // The pipe's thread only.
    HANDLE thread_ = nullptr;
    HANDLE stopEvent_;
    HANDLE wakeEvent_;
    // A reopen right after a close needs one; a loaded machine may hold this
    // thread back over a few close-and-open rounds.
    static constexpr int kListeners = 4;
    Listener listeners_[kListeners];
    HANDLE host_ = INVALID_HANDLE_VALUE;  // changed under lock_
    OVERLAPPED readOverlapped_ = {};
    OVERLAPPED writeOverlapped_ = {};
    bool reading_ = false;
    bool writing_ = false;
    bool dropping_ = false;
    std::string readBuffer_;
    std::string message_;
    std::string writeBuffer_;

    // A refusing pipe has no thread: its instances just stand there.
    HANDLE refusalServer_ = INVALID_HANDLE_VALUE;
    HANDLE refusalClient_ = INVALID_HANDLE_VALUE;
};

}  // namespace devsim
