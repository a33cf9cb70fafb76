// tandrelo-stub: a device without hardware. Serves the stub device's three
// named pipes to one client at a time, answers its control packets, takes
// what it writes and hands it data to read, as the command line and an
// optional script say.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "replay.h"
#include "say.h"
#include "script.h"
#include "transport/stub_packet.h"

namespace {

using stubdev::Bytes;
using stubdev::Device;

constexpr char kDefaultName[] = "DALVORN Stub Device";  // as the library names the stub device
// Buffer size asked for in each direction of each pipe. Data beyond it stays in a pending write
// until the client reads, which is why Session keeps its data writes in a list.
constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kSendChunkBytes = 65536;
// A client that has opened one pipe opens the other two at once.
constexpr DWORD kConnectAllMs = 1000;
// How long an announced write may take to arrive on the send pipe.
constexpr DWORD kWriteDataMs = 1000;
// A client that reads no replies for this long is dropped.
constexpr DWORD kReplyWriteMs = 5000;
// What is kept of data that nobody claims.
constexpr size_t kMaxHeldBytes = 16u << 20;
// What is kept of answers that the client has not read from the receive pipe
// yet: beyond it an answer waits ("not yet") until the client reads.
constexpr size_t kMaxUnreadBytes = 4u << 20;


// The limits (16 MiB, 4 MiB, 24 characters) and the exit codes are plain text here, so a change to
// kMaxHeldBytes, kMaxUnreadBytes or the return values in main has to be made in this text as well.
const char kHelp[] =
    "tandrelo-stub: the stub device, for developing without hardware.\n"
    "\n"
    "It creates the pipes " TANDRELO_STUB_LOCAL_PIPE("Ctrl") ", \\Send1 and \\Recv1 and\n"
    "serves one client at a time: the library opens the device type -2 (or the\n"
    "request 0 when no hardware of types 8, 9 and 12 is there) on the host that\n"
    "the settings file beside Tandrelo.dll names:\n"
    "\n"
    "    [Stub]\n"
    "    IpAddress=.\n"
    "\n"
    "(\".\" is this machine.) After a goodbye or a lost connection it waits for\n"
    "the next client. One client at a time: a client that stays connected and\n"
    "says nothing keeps every other client waiting, however long.\n"
    "\n"
    "What it holds for a client is bounded: the data written to it beyond\n"
    "16 MiB that no write announcement claims is dropped from the front, and a\n"
    "read is answered \"not yet\" while more than 4 MiB of earlier answers wait\n"
    "for the client to read them (a line in the output says so).\n"
    "\n"
    "Usage: tandrelo-stub [--echo] [--script FILE] [--name TEXT] [--trace] [--stdin]\n"
    "                     [--absent-after MS [--return-after MS]]\n"
    "       tandrelo-stub --replay FILE [--device N] [--timing] [--strict] [--name TEXT]\n"
    "\n"
    "  --echo         a read returns what the last write sent (a read that wants\n"
    "                 fewer bytes gets the start, the next read the rest). What\n"
    "                 is left to read is kept across clients, so \"tandrelo send\"\n"
    "                 and then \"tandrelo recv\" work; it is dropped once read,\n"
    "                 when a new write replaces it or a rule matches a write, and\n"
    "                 when the stub stops. Without --echo, and without a rule\n"
    "                 that answers, a read gets \"not yet\" until its caller\n"
    "                 gives up.\n"
    "  --script FILE  answers written as rules (format below); rules win over\n"
    "                 --echo.\n"
    "  --name TEXT    the device name given in the hello reply, which becomes the\n"
    "                 device's path in the library; 1 to 24 characters\n"
    "                 (default \"DALVORN Stub Device\").\n"
    "  --absent-after MS  goes away MS ms after it starts, as an unplugged device\n"
    "                 does: its pipes are closed (a client's connection ends).\n"
    "  --return-after MS  comes back (its pipes again) MS ms after going away;\n"
    "                 without it the stub stays away until it is stopped.\n"
    "  --trace        print every packet both ways, and every data transfer, in\n"
    "                 hexadecimal on standard output (\"<-\" from the library,\n"
    "                 \"->\" to it).\n"
    "  --stdin        also stop when standard input reaches its end, for a parent\n"
    "                 that holds a pipe to it. Without --stdin, standard input is\n"
    "                 never read (so that a start with stdin at /dev/null works).\n"
    "  --replay FILE  serve the device side of a session the library traced\n"
    "                 (tandrelo trace FILE shows it): each write is matched with\n"
    "                 the next recorded write, a mismatch reported with its\n"
    "                 offset and both byte runs; each read gets the next recorded\n"
    "                 reply; a recorded time-out gets \"not yet\" for as long as it\n"
    "                 lasted. Each client starts from the beginning.\n"
    "  --device N     the trace's device N (default: the first that moved data).\n"
    "  --timing       keep the recorded delays between a request and its reply.\n"
    "  --strict       end with exit code 5 when a client that made a mismatch (or\n"
    "                 left recorded writes unmade) disconnects.\n"
    "  --help         this text.\n"
    "\n"
    "It stops on Ctrl+C (and with --stdin at the end of standard input). Exit\n"
    "codes: 0 stopped, 1 bad command line, 2 bad script or trace, 4 the pipes\n"
    "cannot be made (is another stub device running?), 5 a replay that did not\n"
    "match under --strict.\n"
    "\n"
    "Script format: one statement per line; '#' starts a comment outside quotes.\n"
    "Bytes are hex pairs (02 41 0d, or run together: 02410d) and quoted text\n"
    "(\"PING\\r\\n\", escapes \\r \\n \\t \\0 \\\\ \\\" \\xHH), mixed freely.\n"
    "\n"
    "  name <text>        before the first rule: the device name (--name wins)\n"
    "  poll <ms>          before the first rule: the pause before each \"not yet\"\n"
    "                     answer while nothing is queued (default 100)\n"
    "  on <bytes>         starts a rule for a write of exactly these bytes\n"
    "  on <bytes> ...     ... for a write that begins with these bytes\n"
    "  on *               ... for any write\n"
    "  on connect         ... for no write: queued at every hello\n"
    "The first rule in the file that matches a write is used. Under a rule:\n"
    "  ack <count>        acknowledge with this count (default: the bytes taken;\n"
    "                     the library reports no more than it sent)\n"
    "  ack none           no acknowledgement (the library's write fails after 2 s)\n"
    "  ack after <ms>     acknowledge after a pause (\"ack 3 after 500\" too)\n"
    "  delay <ms>         pause before every answer of the next response\n"
    "  wait <n>           first n answers \"not yet\" (ready 0, pending 1)\n"
    "  ready <n>          then n answers \"ready, not yet\" (ready 1, pending 1):\n"
    "                     each signals the read's event early, the read goes on\n"
    "  reply <bytes>      ends a response: the read gets these bytes\n"
    "  reply echo         ends a response: the read gets the write's own bytes\n"
    "  silent             ends a response: one read request gets no answer\n"
    "  hangup             ends a response: the connection is dropped at the read\n"
    "A rule may hold several responses; they serve the following reads in turn.\n"
    "Responses that rules queued are dropped at every hello: a new client\n"
    "starts with those of the \"on connect\" rules only.\n"
    "A request that comes while an answer is still delayed replaces the one\n"
    "before it and gets the same answer after a new delay. A write that no rule\n"
    "matches is echoed with --echo, else just acknowledged.\n"
    "\n"
    "Example:\n"
    "    name \"Scale 2\"\n"
    "    on \"PING\"\n"
    "      reply \"PONG\"\n"
    "    on 02 \"WEIGH\" ...\n"
    "      delay 200\n"
    "      ready 2\n"
    "      reply 02 \"12.5 kg\" 03\n"
    "    on \"QUIET\"\n"
    "      silent\n"
    "\n"
    "More, each a device of its own kind (a fixed reply, a slow device, one that\n"
    "says ready and then sends in pieces, one that goes silent), are in the SDK's\n"
    "doc\\stub-examples folder (tools/stub/examples in the source tree).\n";

// Filled once by ParseOptions. Session keeps a reference to it, so it has to outlive every
// session.
struct Options {
    bool echo = false;
    bool trace = false;
    bool watchStdin = false;
    std::string scriptPath;
    std::string name;
    stubdev::ReplayOptions replay;
    long absentAfterMs = -1;  // -1: stays
    long returnAfterMs = -1;  // -1: stays away
};

// Manual reset: once set it stays set, so each wait in the program sees the stop, however late it
// begins. Only main resets it, when the stop was a going away.
HANDLE g_stop;
// Set with g_stop when the stop is only a going away (--absent-after).
volatile LONG g_goingAway;

// The delay travels in the pointer value itself, so there is nothing to allocate or free. The flag
// is set before the event, because main wakes on the event and then reads the flag to tell a going
// away from a real stop.
DWORD WINAPI GoAwayLater(void* delay) {
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(delay)));
    InterlockedExchange(&g_goingAway, 1);
    SetEvent(g_stop);
    return 0;
}

// Runs on a thread of its own, so it does no more than set the event. TRUE marks Ctrl+C as
// handled; otherwise the default handler would end the process before main could leave its loop.
BOOL WINAPI OnConsoleSignal(DWORD) {
    SetEvent(g_stop);
    return TRUE;
}

// What arrives is thrown away; the end of the input, or a failed read, is the signal. It blocks in
// ReadFile, hence the separate thread.
DWORD WINAPI WatchStdin(void*) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    SetEvent(g_stop);
    return 0;
}


// Pairs with a blank between them: the bytes 2, 65 and 13 give "02 41 0d".
std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Hex(const Bytes& bytes) {
    return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A reply carries the tag of the request it answers.
struct Packet {
    uint8_t bytes[kCtrlPacketBytes];
    Packet(uint8_t command, uint8_t argument, uint8_t pending, uint32_t count, uint8_t tag) {
        BuildReply(bytes, command, argument, pending, count);
        // Written after BuildReply, so the tag stands whatever that call leaves in this byte.
        bytes[kPacketTag] = tag;
    }
};

// Owns the server ends of the three pipes. They outlive the single client: a session disconnects
// them and the next one uses the same handles again. Destroying the object makes the names vanish,
// which is how main plays an unplugged device.
class Pipes {
public:
    ~Pipes() {
        for (HANDLE h : handles) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    bool Create() {
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(kStubLocalPipePrefix) + kStubPipeLeaves[i];
            // One instance per name keeps a second client out, and FIRST_PIPE_INSTANCE makes the
            // call fail when another process already holds the name. Overlapped mode lets each
            // read, write and connect be waited for together with g_stop.
            handles[i] = CreateNamedPipeA(
                name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferBytes,
                kPipeBufferBytes, 0, nullptr);
            if (handles[i] == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "tandrelo-stub: cannot create %s (error %lu)%s\n", name.c_str(),
                             GetLastError(),
                             i == 0 ? "; is another stub device running?" : "");
                // Pipes made before the failure stay in handles and are closed by the destructor.
                return false;
            }
        }
        return true;
    }
    // The three accessors rely on the order of kStubPipeLeaves, which Create follows: control,
    // send, receive.
    HANDLE ctrl() const { return handles[0]; }
    HANDLE send() const { return handles[1]; }
    HANDLE recv() const { return handles[2]; }
    HANDLE handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

// A manual-reset event for one overlapped request at a time. Signalled can look at it repeatedly
// without using the signal up, and starting the next request on it clears it. Copying is barred
// because two owners would close the same handle.
struct Event {
    Event() : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle != nullptr) CloseHandle(handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE handle;
};

// A wait of 0 ms only looks at the state and does not block.
bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Client means that all three pipes are open. After Stop and Retry the pipes have been
// disconnected; Retry asks the caller to try again.
enum class Waited { Client, Stop, Retry };

// Waits until a client has opened all three pipes. The library opens the
// control pipe first, so a send or receive pipe taken while the control pipe
// is still free belongs to a client whose open has failed already: the pipes
// are then made free for the next one at once.
Waited AwaitClient(const Pipes& pipes) {
    Event events[3];
    OVERLAPPED overlapped[3] = {};
    bool pending[3] = {};
    bool connected[3] = {};
    Waited result = Waited::Client;
    for (int i = 0; i < 3 && result == Waited::Client; ++i) {
        overlapped[i].hEvent = events[i].handle;
        // A client may open a pipe before this call is made. That shows as ERROR_PIPE_CONNECTED,
        // with no request pending and no event to come, so it is noted in connected straight away.
        if (ConnectNamedPipe(pipes.handles[i], &overlapped[i])) {
            connected[i] = true;
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            connected[i] = true;
        } else if (error == ERROR_IO_PENDING) {
            pending[i] = true;
        } else {
            result = Waited::Retry;  // a client that came and went before the wait began
        }
    }
    bool anyConnected = false;
    DWORD firstAt = 0;
    while (result == Waited::Client) {
        // The control pipe is looked at last: opened first, it is seen then.
        for (int i : {1, 2, 0}) {
            if (!pending[i] || !Signalled(events[i].handle)) continue;
            pending[i] = false;
            DWORD ignored;
            if (GetOverlappedResult(pipes.handles[i], &overlapped[i], &ignored, FALSE)) {
                connected[i] = true;
            } else {
                result = Waited::Retry;
            }
        }
        if (result != Waited::Client) break;
        // The opposite case, control open and the others still free, is a normal open in progress
        // and gets kConnectAllMs to finish.
        if (!connected[0] && (connected[1] || connected[2])) {
            result = Waited::Retry;
            break;
        }
        const int count = connected[0] + connected[1] + connected[2];
        if (count == 3) break;
        // The clock starts at the first connection seen and is not restarted by the second, so a
        // client has one second for all the rest.
        if (count > 0 && !anyConnected) {
            anyConnected = true;
            firstAt = GetTickCount();
        }
        // g_stop comes first because the wait reports the lowest signalled index, so a stop wins
        // over a connection that arrives with it.
        HANDLE waits[4] = {g_stop};
        DWORD n = 1;
        for (int i = 0; i < 3; ++i) {
            // Only connects still pending go in. The event of a finished one stays signalled and
            // would make the wait return at once, round after round. Which event woke the wait
            // does not matter, since the loop looks at each of them again.
            if (pending[i]) waits[n++] = events[i].handle;
        }
        DWORD timeout = INFINITE;
        if (anyConnected) {
            // The unsigned difference stays right when the tick count wraps. After 300 ms the wait
            // is given 700; after 1200 ms it is given 0, which ends in Retry.
            const DWORD spent = GetTickCount() - firstAt;
            timeout = spent < kConnectAllMs ? kConnectAllMs - spent : 0;
        }
        const DWORD w = WaitForMultipleObjects(n, waits, FALSE, timeout);
        if (w == WAIT_OBJECT_0) result = Waited::Stop;
        if (w == WAIT_TIMEOUT || w == WAIT_FAILED) result = Waited::Retry;
    }
    if (result != Waited::Client) {
        for (int i = 0; i < 3; ++i) {
            if (pending[i]) {
                // The request uses an OVERLAPPED and an event of this stack frame, so it must have
                // ended before the function returns. CancelIo only asks for that; the call with
                // TRUE waits for it.
                CancelIo(pipes.handles[i]);
                DWORD ignored;
                GetOverlappedResult(pipes.handles[i], &overlapped[i], &ignored, TRUE);
            }
            // Done for all three, connected or not, so that each can take a new ConnectNamedPipe.
            DisconnectNamedPipe(pipes.handles[i]);
        }
    }
    return result;
}

// One client, from the moment it has opened the three pipes until its
// goodbye, a broken pipe, a hangup of the script, or the stop.
class Session {
public:
    // Pipes, device, options and name are kept by reference and must outlive the session. One
    // thread runs all of it, so its state needs no lock.
    Session(const Pipes& pipes, Device& device, const Options& options, const std::string& name)
        : pipes_(pipes), device_(device), options_(options), name_(name) {
        ctrlOverlapped_.hEvent = ctrlEvent_.handle;
        sendOverlapped_.hEvent = sendEvent_.handle;
        sendBuffer_.resize(kSendChunkBytes);
    }

    ~Session() { Cleanup(); }

    void Run() {
        device_.Connect();
        // One read is kept posted on each incoming pipe. A broken connection shows when such a
        // read fails, even while the client sends nothing.
        if (!PostCtrlRead() || !PostSendRead()) {
            Say("connection lost");
            return;
        }
        for (;;) {
            HANDLE waits[4] = {g_stop, ctrlEvent_.handle, sendEvent_.handle};
            DWORD n = 3;
            // The oldest write is enough to wait for: they all go to one pipe and finish in order.
            if (!writes_.empty()) waits[n++] = writes_.front().event.handle;
            // The timeout is what makes delayed answers happen. When nothing else comes in, the
            // wait ends as the due time is reached and RunDue acts.
            const DWORD w = WaitForMultipleObjects(n, waits, FALSE, TimeToDue());
            if (w == WAIT_OBJECT_0) return;
            // Data first: an announcement only comes after its data.
            if (!DrainSend() || !ReapWrites() || !DrainCtrl() || !RunDue()) break;
        }
        // The goodbye and the hangup have printed their own line by now, so just a loss is
        // reported here.
        if (end_ == End::Lost) Say("connection lost");
    }

private:
    enum class End { None, Lost, Goodbye, Hangup };
    // There is one slot for what is due, not a queue: a new request clears it, and setting it
    // again replaces what was there.
    enum class Due { None, Ack, Answer, TakeWrite };

    // The system works on overlapped and bytes until the write has ended, so an entry may not move
    // or go before then. That is why writes_ is a list, whose elements keep their address.
    struct PendingWrite {
        Event event;
        OVERLAPPED overlapped = {};
        Bytes bytes;
    };

    // Keeps the first reason for the end, and returns false so that a caller can report and leave
    // in one statement.
    bool Lost() {
        if (end_ == End::None) end_ = End::Lost;
        return false;
    }

    bool PostCtrlRead() {
        // The pipe carries a stream of bytes, so a packet can come in pieces. If 5 bytes are there
        // already, the read asks for the rest and puts it at offset 5.
        if (!ReadFile(pipes_.ctrl(), ctrlPacket_ + ctrlHave_, kCtrlPacketBytes - ctrlHave_, nullptr,
                      &ctrlOverlapped_) &&
            GetLastError() != ERROR_IO_PENDING) {
            return Lost();
        }
        // Also true when ReadFile finished at once: the event is set then too, and DrainCtrl
        // collects both cases in the same way.
        ctrlPosted_ = true;
        return true;
    }

    bool PostSendRead() {
        if (!ReadFile(pipes_.send(), sendBuffer_.data(), kSendChunkBytes, nullptr, &sendOverlapped_) &&
            GetLastError() != ERROR_IO_PENDING) {
            return Lost();
        }
        sendPosted_ = true;
        return true;
    }

    bool DrainSend() {
        while (sendPosted_ && Signalled(sendEvent_.handle)) {
            // Cleared before the result is fetched, so that Cleanup does not wait for a read that
            // has already ended.
            sendPosted_ = false;
            DWORD got = 0;
            if (!GetOverlappedResult(pipes_.send(), &sendOverlapped_, &got, FALSE)) return Lost();
            if (options_.trace) TraceData("send <-", Bytes(sendBuffer_.data(), got));
            inbox_.append(sendBuffer_.data(), got);
            // Keeps the newest data: with 100 bytes over the limit, the oldest 100 go.
            if (inbox_.size() > kMaxHeldBytes) inbox_.erase(0, inbox_.size() - kMaxHeldBytes);
            if (!PostSendRead()) return false;
        }
        return true;
    }

    bool ReapWrites() {
        while (!writes_.empty() && Signalled(writes_.front().event.handle)) {
            DWORD done = 0;
            // The bytes stop counting as unread when the write ends, whether it succeeded or not.
            unread_ -= writes_.front().bytes.size();
            if (!GetOverlappedResult(pipes_.recv(), &writes_.front().overlapped, &done, FALSE)) {
                // Taken out before the loss is reported, so Cleanup finds just the writes that are
                // still running.
                writes_.pop_front();
                return Lost();
            }
            writes_.pop_front();
            // Cleared when nothing is left waiting, not as soon as the next answer would fit, so
            // one stall gives one message and not a line per poll.
            if (unread_ == 0) stalled_ = false;
        }
        return true;
    }

    bool DrainCtrl() {
        while (ctrlPosted_ && Signalled(ctrlEvent_.handle)) {
            ctrlPosted_ = false;
            DWORD got = 0;
            if (!GetOverlappedResult(pipes_.ctrl(), &ctrlOverlapped_, &got, FALSE)) return Lost();
            ctrlHave_ += got;
            // A partial packet is left in ctrlPacket_, and the read posted below goes on behind
            // it.
            if (ctrlHave_ == kCtrlPacketBytes) {
                ctrlHave_ = 0;
                uint8_t request[kCtrlPacketBytes];
                std::memcpy(request, ctrlPacket_, kCtrlPacketBytes);
                if (!Handle(request)) return false;
            }
            // Posted after Handle has returned, so requests are dealt with one by one in their
            // order. When Handle ends the session, no new read is started.
            if (!PostCtrlRead()) return false;
        }
        return true;
    }

    // A new request; whatever was still due for the one before is dropped.
    bool Handle(const uint8_t* request) {
        due_ = Due::None;
        const uint8_t command = request[kPacketCommand];
        const uint8_t argument = request[kPacketArgument];
        const uint32_t count = ReplyCount(request);
        const uint8_t tag = PacketTag(request);
        if (command == kStubHello && argument == 0) {
            Trace("ctrl <-", request, "hello");
            device_.Connect();
            // The features in place of the tag: every reply carries its tag.
            Packet reply(kStubHello, 0, 0, 0, kStubTagsReplies);
            // The name has to fit between kPacketText and the end of the packet; ParseOptions
            // holds --name to kMaxNameChars.
            std::memcpy(reply.bytes + kPacketText, name_.data(), name_.size());
            Say("the library said hello; answered as \"%s\"", name_.c_str());
            return Reply(reply, "hello reply");
        }
        if (command == kStubHello && argument == kStubGoodbye) {
            Trace("ctrl <-", request, "goodbye");
            // The result is ignored because the session ends either way. End::Goodbye is set
            // afterwards and overrides a loss noted by Reply, so a client that leaves without
            // reading the answer still counts as having said goodbye.
            Reply(Packet(kStubHello, kStubGoodbye, 0, 0, tag), "goodbye reply");
            Say("the library said goodbye");
            end_ = End::Goodbye;
            return false;
        }
        if (command == kStubWrite) {
            Trace("ctrl <-", request, "write announcement: " + std::to_string(count) + " bytes");
            announced_ = count;
            writeTag_ = tag;
            // Nothing is taken yet. If the data is in the inbox already, RunDue takes it in the
            // same round of the loop; otherwise the send event or this deadline wakes the loop.
            takeBy_ = GetTickCount() + kWriteDataMs;
            due_ = Due::TakeWrite;
            return true;
        }
        if (command == kStubReceive) {
            Trace("ctrl <-", request, "receive request: " + std::to_string(count) + " bytes wanted");
            wanted_ = count;
            readTag_ = tag;
            return PlanAnswer();
        }
        Trace("ctrl <-", request, "unknown request; answered with zeros");
        // An unknown command does not end the session; the client gets a reply with its own tag
        // and may go on.
        return Reply(Packet(0, 0, 0, 0, tag), "zeros");
    }

    // Chooses the answer to a receive request and sets when it goes out. Next only proposes an
    // answer; Commit is what tells the device that it was used, so an answer that is replaced or
    // held back can be offered again.
    bool PlanAnswer() {
        answer_ = device_.Next(wanted_);
        using Kind = Device::Answer::Kind;
        // The test for unread_ > 0 lets a single answer larger than the limit through when nothing
        // else waits; it could otherwise never be delivered. With 3 MiB unread, an answer of 2 MiB
        // makes 5 and is held back.
        if (answer_.kind == Kind::Data && unread_ > 0 &&
            unread_ + answer_.data.size() > kMaxUnreadBytes) {
            // Held until the client reads what it was given: "not yet", and
            // asked again, the same answer is tried again.
            if (!stalled_) {
                Say("the library reads none of its data: %u bytes wait for it; reads get "
                    "\"not yet\" until it does",
                    static_cast<unsigned>(unread_));
                stalled_ = true;
            }
            answer_ = Device::Answer();
            answer_.delayMs = device_.pollMs();
        }
        if (answer_.kind == Kind::Silent) {
            // No reply will go out whose success could trigger the commit, so it is made here.
            // due_ stays None, and the session waits for the client's next request.
            device_.Commit(answer_);
            Trace("ctrl --", nullptr, "no answer (script: silent)");
            return true;
        }
        if (answer_.kind == Kind::Hangup) {
            // Committed before the connection drops, so the device, which outlives this session,
            // knows that this response is spent.
            device_.Commit(answer_);
            Say("dropping the connection (script: hangup)");
            end_ = End::Hangup;
            return false;
        }
        Schedule(Due::Answer, answer_.delayMs);
        return true;
    }

    void Schedule(Due due, unsigned delayMs) {
        due_ = due;
        dueAt_ = GetTickCount() + delayMs;
    }

    // How long the loop may sleep: INFINITE with nothing due, 0 when it is time to act.
    DWORD TimeToDue() const {
        if (due_ == Due::None) return INFINITE;
        const DWORD at = due_ == Due::TakeWrite ? takeBy_ : dueAt_;
        // The signed difference survives the wrap of the tick count: due at 5 with the clock at
        // 0xFFFFFFFB gives 10 ms left. It holds for delays below 2^31 ms.
        const LONG left = static_cast<LONG>(at - GetTickCount());
        // A write is due as soon as all its bytes are there, so the deadline matters only when
        // some are missing. An announcement of 0 bytes is due at once.
        if (due_ == Due::TakeWrite && inbox_.size() >= announced_) return 0;
        return left > 0 ? static_cast<DWORD>(left) : 0;
    }

    bool RunDue() {
        if (due_ == Due::None || TimeToDue() > 0) return true;
        const Due due = due_;
        // Cleared before the action runs, because TakeWrite puts the acknowledgement into the same
        // slot.
        due_ = Due::None;
        if (due == Due::TakeWrite) return TakeWrite();
        if (due == Due::Ack) {
            return Reply(Packet(kStubWrite, 0, 0, ackCount_, writeTag_),
                         "acknowledgement: " + std::to_string(ackCount_));
        }
        using Kind = Device::Answer::Kind;
        bool sent = false;
        switch (answer_.kind) {
        case Kind::NotYet:
            // The two numbers after the command are ready and pending: 0 and 1 here, 1 and 1 for
            // Ready, and 1 and 0 with the size once data is there.
            sent = Reply(Packet(kStubReceive, 0, 1, 0, readTag_), "not yet");
            break;
        case Kind::Ready:
            sent = Reply(Packet(kStubReceive, 1, 1, 0, readTag_), "ready, not yet");
            break;
        case Kind::Data: {
            const uint32_t size = static_cast<uint32_t>(answer_.data.size());
            // The data goes in before the reply that tells the library to read it.
            sent = WriteData(answer_.data) &&
                   Reply(Packet(kStubReceive, 1, 0, size, readTag_),
                         "data: " + std::to_string(size) + " bytes");
            break;
        }
        // Silent and Hangup do not get this far, since PlanAnswer deals with them without
        // scheduling anything.
        default:
            break;
        }
        // Committed only once the reply is out. If a new request replaces a delayed answer, the
        // device has not moved on and Next can give the same one again.
        if (sent) device_.Commit(answer_);
        return sent;
    }

    bool TakeWrite() {
        // After the deadline there may be less than was announced: with 10 announced and 6 there,
        // the device gets 6 and the line printed says so.
        const size_t take = inbox_.size() < announced_ ? inbox_.size() : announced_;
        const Bytes data = inbox_.substr(0, take);
        inbox_.erase(0, take);
        const Device::Ack ack = device_.Write(data);
        // ack.rule is the line of the rule in the script; 0 means that no rule matched.
        std::string how = ack.rule != 0 ? "rule of line " + std::to_string(ack.rule)
                          : options_.echo ? std::string("echoed")
                                          : std::string("no rule");
        if (take < announced_) how += "; only " + std::to_string(take) + " bytes came";
        Say("write of %u bytes (%s)", static_cast<unsigned>(take), how.c_str());
        if (!ack.send) {
            Trace("ctrl --", nullptr, "no acknowledgement (script: ack none)");
            return true;
        }
        ackCount_ = ack.count;
        Schedule(Due::Ack, ack.delayMs);
        // Sends an acknowledgement without delay at once instead of after another round of the
        // loop. The slot holds Ack now, so this does not come back to TakeWrite.
        return RunDue();
    }

    // Sends one packet and waits until it is written. Unlike WriteData it cannot leave the write
    // running, because the event and the OVERLAPPED are on this stack frame.
    bool Reply(const Packet& packet, const std::string& note) {
        Trace("ctrl ->", packet.bytes, note);
        Event event;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event.handle;
        DWORD written = 0;
        if (!WriteFile(pipes_.ctrl(), packet.bytes, kCtrlPacketBytes, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return Lost();
        }
        // The event of the write comes first, so a reply that is out counts as sent even if the
        // stop arrives at the same moment. g_stop is there to keep a client that does not read
        // from delaying the stop by five seconds.
        HANDLE waits[2] = {event.handle, g_stop};
        if (WaitForMultipleObjects(2, waits, FALSE, kReplyWriteMs) != WAIT_OBJECT_0) {
            CancelIo(pipes_.ctrl());
            // Waits until the cancelled write has really ended; the system could otherwise still
            // write to overlapped after it is gone.
            GetOverlappedResult(pipes_.ctrl(), &overlapped, &written, TRUE);
            if (!Signalled(g_stop)) Say("the library reads no replies; dropping it");
            return Lost();
        }
        // A packet written in part would shift the ones behind it, so it is treated as a lost
        // connection.
        if (!GetOverlappedResult(pipes_.ctrl(), &overlapped, &written, FALSE) ||
            written != kCtrlPacketBytes) {
            return Lost();
        }
        return true;
    }

    // Starts the write and does not wait for it. The library reads after the reply that follows,
    // so waiting here for data larger than the pipe's buffer would leave both sides waiting for
    // each other.
    bool WriteData(const Bytes& bytes) {
        if (options_.trace) TraceData("recv ->", bytes);
        writes_.emplace_back();
        PendingWrite& write = writes_.back();
        // The entry keeps its own copy, since answer_ may be replaced by the next request while
        // this write is still running.
        write.bytes = bytes;
        unread_ += bytes.size();
        write.overlapped.hEvent = write.event.handle;
        if (!WriteFile(pipes_.recv(), write.bytes.data(), static_cast<DWORD>(write.bytes.size()),
                       nullptr, &write.overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            // Nothing is running after a failed start, so the entry goes again; Cleanup would
            // otherwise wait on it.
            unread_ -= bytes.size();
            writes_.pop_back();
            return Lost();
        }
        return true;
    }

    void Trace(const char* direction, const uint8_t* packet, const std::string& note) {
        if (!options_.trace) return;
        // A null packet is for events in which nothing goes over the pipe, such as an answer the
        // script holds back.
        if (packet == nullptr) {
            Say("%s %s", direction, note.c_str());
        } else {
            Say("%s %s  %s", direction, Hex(packet, kCtrlPacketBytes).c_str(), note.c_str());
        }
    }

    void TraceData(const char* direction, const Bytes& bytes) {
        Say("%s %u bytes of data", direction, static_cast<unsigned>(bytes.size()));
        // 32 bytes per line: 40 bytes give one full line and one of 8.
        for (size_t at = 0; at < bytes.size(); at += 32) {
            std::printf("               %s\n", Hex(bytes.substr(at, 32)).c_str());
        }
        std::fflush(stdout);
    }

    // Every request this session started has ended when it returns.
    void Cleanup() {
        // CancelIo reaches only requests started by the calling thread, which fits because the
        // session starts and ends on the same one. The waits below come before the buffers, events
        // and OVERLAPPED structures are destroyed with the members.
        for (HANDLE h : pipes_.handles) CancelIo(h);
        DWORD ignored;
        if (ctrlPosted_) GetOverlappedResult(pipes_.ctrl(), &ctrlOverlapped_, &ignored, TRUE);
        if (sendPosted_) GetOverlappedResult(pipes_.send(), &sendOverlapped_, &ignored, TRUE);
        for (PendingWrite& write : writes_) {
            GetOverlappedResult(pipes_.recv(), &write.overlapped, &ignored, TRUE);
        }
        writes_.clear();
        // Comes last, after the requests have ended, and makes the pipes ready for the next
        // AwaitClient.
        for (HANDLE h : pipes_.handles) DisconnectNamedPipe(h);
    }

    const Pipes& pipes_;
    Device& device_;
    const Options& options_;
    const std::string& name_;

    Event ctrlEvent_;
    OVERLAPPED ctrlOverlapped_ = {};
    uint8_t ctrlPacket_[kCtrlPacketBytes] = {};
    // Bytes of the current packet that are in ctrlPacket_; back to 0 once the packet is whole.
    DWORD ctrlHave_ = 0;
    bool ctrlPosted_ = false;

    Event sendEvent_;
    OVERLAPPED sendOverlapped_ = {};
    // Given its size once in the constructor. It must not be resized while a read is posted,
    // because the system writes into it.
    std::vector<char> sendBuffer_;
    bool sendPosted_ = false;
    // Bytes that came on the send pipe and that no announcement has claimed yet, oldest first.
    Bytes inbox_;

    std::list<PendingWrite> writes_;

    Due due_ = Due::None;
    DWORD dueAt_ = 0;
    uint32_t announced_ = 0;
    DWORD takeBy_ = 0;
    uint32_t ackCount_ = 0;
    uint32_t wanted_ = 0;
    uint8_t readTag_ = 0;   // the tags of the receive request and the write
    uint8_t writeTag_ = 0;  // announcement that the answers due are for
    size_t unread_ = 0;     // bytes of writes_, which the client has not read
    bool stalled_ = false;  // said that unread answers hold the next one
    Device::Answer answer_;
    End end_ = End::None;
};

// Opened as binary, so line ends arrive as they are in the file. ferror tells a failed read from
// the normal end; an empty file is a success with nothing appended.
bool ReadTextFile(const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// 0 to go on, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            std::fputs(kHelp, stdout);
            // Negative stands for a finished run without an error; main turns it into exit code 0.
            return -1;
        }
        if (arg == "--echo") {
            options->echo = true;
        } else if (arg == "--trace") {
            options->trace = true;
        } else if (arg == "--stdin") {
            options->watchStdin = true;
        } else if ((arg == "--absent-after" || arg == "--return-after") && i + 1 < argc) {
            char* end = nullptr;
            const long ms = std::strtol(argv[++i], &end, 10);
            // end == argv[i] catches a text without any digits, *end one with something behind
            // them, such as "12x". 0 is allowed and means at once.
            if (*end != '\0' || ms < 0 || end == argv[i]) {
                std::fprintf(stderr, "tandrelo-stub: %s takes a number of ms\n", arg.c_str());
                return 1;
            }
            (arg == "--absent-after" ? options->absentAfterMs : options->returnAfterMs) = ms;
        } else if ((arg == "--script" || arg == "--name") && i + 1 < argc) {
            (arg == "--script" ? options->scriptPath : options->name) = argv[++i];
            if (arg == "--name" &&
                (options->name.empty() || options->name.size() > stubdev::kMaxNameChars)) {
                std::fprintf(stderr, "tandrelo-stub: --name takes 1 to 24 characters\n");
                return 1;
            }
        } else if (std::string error; int taken = stubdev::TakeReplayOption(argc, argv, &i, &options->replay, &error)) {
            // A positive result means that the option was taken, a negative one that it was wrong,
            // with the reason in error. 0 leads on to the unknown option below, where an option
            // that lacks its value ends up too.
            if (taken < 0) {
                std::fprintf(stderr, "tandrelo-stub: %s\n", error.c_str());
                return 1;
            }
        } else {
            std::fprintf(stderr, "tandrelo-stub: unknown option %s (try --help)\n", arg.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int bad = ParseOptions(argc, argv, &options);
    if (bad != 0) return bad < 0 ? 0 : bad;

    stubdev::Script script;
    if (!options.scriptPath.empty()) {
        std::string text, error;
        if (!ReadTextFile(options.scriptPath, &text)) {
            std::fprintf(stderr, "tandrelo-stub: cannot read %s\n", options.scriptPath.c_str());
            return 2;
        }
        if (!stubdev::ParseScript(text, &script, &error)) {
            std::fprintf(stderr, "tandrelo-stub: %s: %s\n", options.scriptPath.c_str(), error.c_str());
            return 2;
        }
    }
    // The command line wins over the script, and the script over the built-in name.
    const std::string name = !options.name.empty()   ? options.name
                             : !script.name.empty() ? script.name
                                                    : std::string(kDefaultName);

    // Has to exist before the console handler and the threads started below, all of which set it.
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
    if (options.watchStdin) {
        HANDLE watcher = CreateThread(nullptr, 0, WatchStdin, nullptr, 0, nullptr);
        // Closing the handle does not end the thread; it only gives up a reference that nobody
        // needs.
        if (watcher != nullptr) CloseHandle(watcher);
    }

    // Held by pointer so that the pipes can be destroyed while the stub is away and made again
    // when it returns.
    std::unique_ptr<Pipes> pipes(new Pipes);
    if (!pipes->Create()) return 4;
    Say("serving %sCtrl, Send1 and Recv1 as \"%s\"%s%s%s", kStubLocalPipePrefix, name.c_str(),
        options.echo ? ", echoing writes" : "", options.scriptPath.empty() ? "" : ", script ",
        options.scriptPath.c_str());
    // The thread sleeps once and ends, so the stub goes away a single time in a run.
    if (options.absentAfterMs >= 0) {
        HANDLE timer = CreateThread(nullptr, 0, GoAwayLater,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(options.absentAfterMs)),
                                    0, nullptr);
        if (timer != nullptr) CloseHandle(timer);
    }

    std::string error;
    // One device serves all clients in turn, which is how data left to read can outlast the client
    // that wrote it.
    const std::unique_ptr<Device> device = stubdev::MakeDevice(options.replay, script, options.echo, &error);
    if (device == nullptr) {
        std::fprintf(stderr, "tandrelo-stub: %s\n", error.c_str());
        return 2;
    }
    for (;;) {
        const Waited waited = AwaitClient(*pipes);
        if (waited == Waited::Client) {
            Say("a client connected");
            // The session is a temporary, destroyed at the end of this statement. The pipes are
            // therefore disconnected before AfterClient runs and before the next wait.
            Session(*pipes, *device, options, name).Run();
            if (const int code = stubdev::AfterClient(*device)) return code;
        }
        // Goes on to the next client unless a stop is pending. After Retry a stop is not lost
        // either: the event stays set, and the next AwaitClient finds it.
        if (waited == Waited::Retry || !Signalled(g_stop)) continue;
        // Reads the flag and clears it in one step. 0 means that nobody asked for a going away, so
        // this is a real stop.
        if (InterlockedExchange(&g_goingAway, 0) == 0) break;
        // Gone, as an unplugged device: no pipe is there until it returns.
        pipes.reset();
        Say("gone away");
        // Without the reset, the wait below would end at once and be taken for a real stop.
        ResetEvent(g_stop);
        const DWORD away = options.returnAfterMs >= 0 ? static_cast<DWORD>(options.returnAfterMs) : INFINITE;
        // Waits out the absence. A stop during it ends the program; reaching the time limit brings
        // the pipes back.
        if (WaitForSingleObject(g_stop, away) == WAIT_OBJECT_0) break;
        pipes.reset(new Pipes);
        // The names were free during the absence, so another process may have taken them, and the
        // stub then cannot return.
        if (!pipes->Create()) return 4;
        Say("back");
    }
    Say("stopped");
    return 0;
}
