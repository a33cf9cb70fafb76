// A scripted stand-in for the stub device program, in the test's own process:
// it serves the three pipes, records every byte that arrives, in order, and
// answers each control packet as the test's handler says.
//
// The control and send pipes have an inbound quota of 0, so a client's write
// on them waits until the peer reads it. The peer's one thread looks at the
// control pipe before it reads the send pipe, so a control packet that the
// client wrote before its data is recorded first: the order of the records is
// the order of the client's writes.
#pragma once

#include <windows.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/stub_packet.h"

namespace stubtest {

using Packet = std::array<uint8_t, kCtrlPacketBytes>;

// A request as the library builds it.
Packet Request(uint8_t command, uint8_t argument, uint32_t count);
// A reply: ready at offset 1, pending at 2, count at 4, text from 8 (up to 24
// characters, no NUL added beyond them).
Packet Reply(uint8_t ready, uint8_t pending, uint32_t count = 0, const std::string& text = "");
std::string Hex(const uint8_t* bytes, size_t count);
inline std::string Hex(const Packet& p) { return Hex(p.data(), p.size()); }
inline std::string Hex(const std::string& s) {
    return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

constexpr const char* kCtrlPipe = kStubLocalCtrlPipe;

class ScriptedPeer {
public:
    // Runs on the peer's thread for every control packet that arrives.
    using Handler = std::function<void(ScriptedPeer& peer, const Packet& request)>;

    // One record: a control packet ('c') or bytes read from the send pipe ('s').
    struct Record {
        char pipe;
        std::string bytes;
    };

    // record false: nothing is kept of the traffic, for runs of many exchanges.
    explicit ScriptedPeer(Handler handler, bool record = true);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // For handlers.
    void Send(const Packet& reply);              // on the control pipe
    void SendRaw(const std::string& bytes);      // any bytes, on the control pipe
    void Data(const std::string& bytes);         // into the receive pipe
    void HangUp();                               // after the handler returns
    // Disconnects the send and receive pipes: the client's data writes and
    // reads fail from now on, while the control pipe still serves.
    void DropDataPipes();
    bool Pause(DWORD ms);                        // false when the peer stops

    // What has arrived so far.
    std::vector<Packet> requests() const;
    std::vector<Record> records() const;
    std::string sent() const;                    // all bytes of the send pipe
    int pipesOpened() const;                     // client opens of any of the pipes
    int connections() const;                     // clients that opened all three
    int sessionsEnded() const;
    size_t Count(uint8_t command, uint8_t argument) const;

    bool WaitForRequests(size_t n, DWORD timeoutMs) const;
    bool WaitForSessionsEnded(int n, DWORD timeoutMs) const;
    // True once every client that opened all three pipes has been served to
    // its close: every request it wrote is in requests() by then.
    bool WaitForEverySessionEnded(DWORD timeoutMs) const;

private:
    struct PipeSet {
        HANDLE ctrl = INVALID_HANDLE_VALUE;
        HANDLE send = INVALID_HANDLE_VALUE;
        HANDLE recv = INVALID_HANDLE_VALUE;
    };
    bool CreateSet(PipeSet* set);
    void CloseSet(PipeSet* set);
    bool AwaitClient(const PipeSet& set);
    void Serve(const PipeSet& set);
    bool ReadSendPipe(const PipeSet& set);
    bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD length, DWORD* moved);
    void Run();
    template <typename Predicate>
    bool WaitFor(DWORD timeoutMs, Predicate done) const;

    Handler handler_;
    bool record_;
    HANDLE stop_;
    const PipeSet* current_ = nullptr;
    bool hangUp_ = false;
    bool dataDropped_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Packet> requests_;
    std::vector<Record> records_;
    int pipesOpened_ = 0;
    int connections_ = 0;
    int sessionsEnded_ = 0;
    std::thread thread_;
};

// Answers the hello with name and the goodbye, and returns true for them.
bool AnswerHelloGoodbye(ScriptedPeer& peer, const Packet& request,
                        const std::string& name = "PeerStub");

}  // namespace stubtest
