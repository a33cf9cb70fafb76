/*
 * Plays the device's end of the stub's three named pipes, with a test's handler deciding the
 * answers. One thread waits until a client has opened the whole set, collects its 32-byte control
 * requests and calls the handler for each, draining the send pipe in between. The handler answers
 * on that same thread, through calls that work on the session being served. What was received and
 * the counters are kept under one mutex, so that the test's thread can read them or wait for them.
 * A stop event ends the thread's waits when the peer is destroyed.
 */
#include "stub_peer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/sim_thread_mark.h"

namespace stubtest {
namespace {

// Nothing signals data on the send pipe, so Serve wakes at this pace to look for it.
constexpr DWORD kPollMs = 1;
// Limits each Transfer, reads included, so that a client that stops reading cannot hold the thread
// for good.
constexpr DWORD kDataWriteMs = 5000;

// Overlapped mode lets the waits on a pipe end early when the peer stops. Unlimited instances let
// the next client's set exist under the same names while the current one is still open.
HANDLE CreatePipe(const char* leaf) {
    const std::string name = std::string(kStubLocalPipePrefix) + leaf;
    // Inbound quota 0: the client's writes wait for the peer's reads.
    return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 65536, 0, 0, nullptr);
}

}  // namespace

Packet Request(uint8_t command, uint8_t argument, uint32_t count) {
    Packet p;
    BuildRequest(p.data(), command, argument, count);
    return p;
}

// The text is cut at kPacketTextChars and copied without a terminator.
Packet Reply(uint8_t ready, uint8_t pending, uint32_t count, const std::string& text) {
    Packet p;
    BuildReply(p.data(), 0, ready, pending, count);
    std::memcpy(p.data() + kPacketText, text.data(),
                text.size() < kPacketTextChars ? text.size() : kPacketTextChars);
    return p;
}

std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char pair[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Returns false, with nothing sent, for a request whose first byte is not 0, so a handler can call
// this first and then deal with the rest itself. Argument 0xFF is the goodbye; other arguments get
// the hello reply with the name.
bool AnswerHelloGoodbye(ScriptedPeer& peer, const Packet& request, const std::string& name) {
    if (request[0] != 0) return false;
    peer.Send(request[1] == 0xFF ? Reply(0xFF, 0) : Reply(0, 0, 0, name));
    return true;
}

// The stop event is manual-reset because several places look at it: once set it must stay set for
// the thread's loop, Transfer and Pause alike.
ScriptedPeer::ScriptedPeer(Handler handler, bool record)
    : handler_(std::move(handler)), record_(record), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    PipeSet probe;
    // Made here so that the pipes exist once the constructor returns.
    if (!CreateSet(&probe)) throw std::runtime_error("cannot create the stub pipes");
    thread_ = std::thread([this, probe] {
        testkit::MarkSimThread();
        // The captured handles are const inside the lambda, and CloseSet has to change them.
        PipeSet set = probe;
        while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
            if (!AwaitClient(set)) break;
            // The next client finds its pipes while this one is served.
            PipeSet next;
            const bool haveNext = CreateSet(&next);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
            }
            changed_.notify_all();
            Serve(set);
            // Closed before the session is counted as ended, so a test that sees the count knows
            // that these pipes are gone.
            CloseSet(&set);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++sessionsEnded_;
            }
            changed_.notify_all();
            // Without a further set the thread ends here. Nothing is left to close: this set is
            // closed already, and a failed CreateSet keeps no handles.
            if (!haveNext) return;
            set = next;
        }
        CloseSet(&set);
    });
}

// The join also waits for a handler that is still running, and the event must outlive the thread
// that waits on it.
ScriptedPeer::~ScriptedPeer() {
    SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    CloseHandle(stop_);
}

bool ScriptedPeer::CreateSet(PipeSet* set) {
    set->ctrl = CreatePipe("Ctrl");
    set->send = CreatePipe("Send1");
    set->recv = CreatePipe("Recv1");
    if (set->ctrl != INVALID_HANDLE_VALUE && set->send != INVALID_HANDLE_VALUE &&
        set->recv != INVALID_HANDLE_VALUE) {
        return true;
    }
    // All or nothing: if one pipe fails, those already made are closed again.
    CloseSet(set);
    return false;
}

void ScriptedPeer::CloseSet(PipeSet* set) {
    for (HANDLE* h : {&set->ctrl, &set->send, &set->recv}) {
        if (*h != INVALID_HANDLE_VALUE) {
            // Disconnecting discards what the client has not read yet.
            DisconnectNamedPipe(*h);
            CloseHandle(*h);
        }
        *h = INVALID_HANDLE_VALUE;
    }
}

// Listens on the three pipes at once, so the client may open them in any order. Returns false when
// the peer is stopped first.
bool ScriptedPeer::AwaitClient(const PipeSet& set) {
    const HANDLE pipes[3] = {set.ctrl, set.send, set.recv};
    HANDLE events[3];
    OVERLAPPED overlapped[3] = {};
    bool waiting[3] = {};
    int connected = 0;
    for (int i = 0; i < 3; ++i) {
        events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        overlapped[i].hEvent = events[i];
        // A client may open the pipe between its creation and this call. The call then fails with
        // ERROR_PIPE_CONNECTED and the event is never signalled, so the pipe is counted here.
        if (!ConnectNamedPipe(pipes[i], &overlapped[i]) && GetLastError() == ERROR_IO_PENDING) {
            waiting[i] = true;
        } else {
            ++connected;
            std::lock_guard<std::mutex> lock(mutex_);
            ++pipesOpened_;
        }
    }
    bool stopped = false;
    while (connected < 3 && !stopped) {
        HANDLE waits[4] = {stop_};
        // Leads from a place in waits back to the pipe. Connected pipes are left out, as their
        // events stay signalled and would end each wait at once. With only ctrl connected, waits
        // holds stop, send, recv, and map[1] is 1, the send pipe.
        int map[4] = {-1};
        DWORD n = 1;
        for (int i = 0; i < 3; ++i) {
            if (waiting[i]) {
                map[n] = i;
                waits[n++] = events[i];
            }
        }
        const DWORD w = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 || w >= WAIT_OBJECT_0 + n) {
            stopped = true;
            break;
        }
        const int i = map[w - WAIT_OBJECT_0];
        waiting[i] = false;
        ++connected;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pipesOpened_;
        }
        changed_.notify_all();
    }
    for (int i = 0; i < 3; ++i) {
        if (waiting[i]) {
            CancelIo(pipes[i]);
            DWORD ignored;
            // The cancelled connect still uses the OVERLAPPED on this stack, so its end is awaited
            // before returning.
            GetOverlappedResult(pipes[i], &overlapped[i], &ignored, TRUE);
        }
        CloseHandle(events[i]);
    }
    return !stopped;
}

bool ScriptedPeer::Transfer(HANDLE pipe, bool write, void* buffer, DWORD length, DWORD* moved) {
    *moved = 0;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    BOOL done = write ? WriteFile(pipe, buffer, length, nullptr, &overlapped)
                      : ReadFile(pipe, buffer, length, nullptr, &overlapped);
    if (done || GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event, stop_};
        // On a timeout or stop the operation is cancelled, but its result is still waited for: it
        // uses local storage, and it may have completed just before the cancel, which then counts
        // as success.
        if (WaitForMultipleObjects(2, waits, FALSE, kDataWriteMs) != WAIT_OBJECT_0) CancelIo(pipe);
        done = GetOverlappedResult(pipe, &overlapped, moved, TRUE);
    }
    CloseHandle(event);
    return done != FALSE;
}

// For use in the handler: current_ is set only during a session and is not guarded by the mutex.
// Outside a session nothing is sent.
void ScriptedPeer::Send(const Packet& reply) {
    DWORD moved;
    Packet copy = reply;
    if (current_ != nullptr) Transfer(current_->ctrl, true, copy.data(), 32, &moved);
}

// Takes any length, so a test can send part of a packet or several in one write.
void ScriptedPeer::SendRaw(const std::string& bytes) {
    DWORD moved;
    std::string copy = bytes;
    if (current_ != nullptr && !copy.empty()) {
        Transfer(current_->ctrl, true, &copy[0], static_cast<DWORD>(copy.size()), &moved);
    }
}

void ScriptedPeer::Data(const std::string& bytes) {
    DWORD moved;
    std::string copy = bytes;
    if (current_ != nullptr) {
        Transfer(current_->recv, true, &copy[0], static_cast<DWORD>(copy.size()), &moved);
    }
}

// Only sets a flag. Serve ends the session after the handler returns, so the handler can still
// send.
void ScriptedPeer::HangUp() { hangUp_ = true; }

void ScriptedPeer::DropDataPipes() {
    if (current_ == nullptr) return;
    DisconnectNamedPipe(current_->send);
    DisconnectNamedPipe(current_->recv);
    // A look at the disconnected send pipe would fail and end the session; the flag makes
    // ReadSendPipe skip it, and the control pipe goes on.
    dataDropped_ = true;
}

// True when the full time passed, false when the peer is being stopped.
bool ScriptedPeer::Pause(DWORD ms) { return WaitForSingleObject(stop_, ms) == WAIT_TIMEOUT; }

bool ScriptedPeer::ReadSendPipe(const PipeSet& set) {
    if (dataDropped_) return true;
    DWORD available = 0;
    // Looks first and then reads only what is there, so an idle send pipe does not hold up control
    // requests. False ends the session.
    if (!PeekNamedPipe(set.send, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    std::string bytes(available, '\0');
    DWORD got = 0;
    if (!Transfer(set.send, false, &bytes[0], available, &got)) return false;
    bytes.resize(got);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record_) records_.push_back({'s', bytes});
    }
    changed_.notify_all();
    return true;
}

void ScriptedPeer::Serve(const PipeSet& set) {
    current_ = &set;
    hangUp_ = false;
    dataDropped_ = false;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    Packet packet = {};
    DWORD have = 0;
    bool posted = false;
    for (;;) {
        if (!posted) {
            // A request may arrive in pieces. After 20 bytes the next read asks for 12 at offset
            // 20, and the handler runs only once 32 are there.
            if (!ReadFile(set.ctrl, packet.data() + have, 32 - have, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            posted = true;
        }
        HANDLE waits[2] = {stop_, event};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kPollMs);
        if (w == WAIT_OBJECT_0) break;
        // The control pipe first, then the send pipe: see the header.
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            posted = false;
            DWORD got = 0;
            if (!GetOverlappedResult(set.ctrl, &overlapped, &got, FALSE)) break;
            have += got;
            if (have == 32) {
                have = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (record_) {
                        requests_.push_back(packet);
                        // Requests ('c') and sent data ('s') share one list, which keeps the order
                        // in which they were read.
                        records_.push_back({'c', std::string(packet.begin(), packet.end())});
                    }
                }
                changed_.notify_all();
                // No control read is posted now, so a CancelIo in the handler's Send can hit only
                // that reply's own write.
                handler_(*this, packet);
                if (hangUp_) break;
            }
        }
        if (!ReadSendPipe(set)) break;
    }
    if (posted) {
        // The posted read would otherwise go on writing into packet and overlapped after they are
        // gone.
        CancelIo(set.ctrl);
        DWORD ignored;
        GetOverlappedResult(set.ctrl, &overlapped, &ignored, TRUE);
    }
    CloseHandle(event);
    current_ = nullptr;
}

std::vector<Packet> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ScriptedPeer::Record> ScriptedPeer::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// Joins the pieces, since how the bytes were split depends on when the pipe was looked at. Empty
// when recording is off.
std::string ScriptedPeer::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const Record& r : records_) {
        if (r.pipe == 's') all += r.bytes;
    }
    return all;
}

int ScriptedPeer::pipesOpened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipesOpened_;
}

int ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int ScriptedPeer::sessionsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionsEnded_;
}

size_t ScriptedPeer::Count(uint8_t command, uint8_t argument) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Packet& p : requests_) n += p[0] == command && p[1] == argument;
    return n;
}

// The condition runs with mutex_ held, so it must read the fields directly; calling requests() or
// another locking getter from it would deadlock. The result is the condition's last value, so one
// that already holds returns at once.
template <typename Predicate>
bool ScriptedPeer::WaitFor(DWORD timeoutMs, Predicate done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

// Counts recorded requests, so with recording off it can succeed only for n = 0.
bool ScriptedPeer::WaitForRequests(size_t n, DWORD timeoutMs) const {
    return WaitFor(timeoutMs, [&] { return requests_.size() >= n; });
}

bool ScriptedPeer::WaitForSessionsEnded(int n, DWORD timeoutMs) const {
    return WaitFor(timeoutMs, [&] { return sessionsEnded_ >= n; });
}

// A request reaches the control pipe only through a read that Serve posts, and
// a session is counted before it serves: one not counted yet holds none.
bool ScriptedPeer::WaitForEverySessionEnded(DWORD timeoutMs) const {
    // Also true at once when no client has connected yet, as both counts are 0.
    return WaitFor(timeoutMs, [&] { return sessionsEnded_ == connections_; });
}

}  // namespace stubtest
