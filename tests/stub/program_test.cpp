// The stub device program, driven through the stub transport.
#include <cstring>
#include <memory>

#include "device/device_types.h"
#include "stub_fixture.h"
#include "stub_program.h"

namespace stubtest {
namespace {

class StubProgramTest : public StubTest {
protected:
    void TearDown() override {
        StubTest::TearDown();
        program_.reset();
    }

    bool Start(const std::string& arguments) {
        program_.reset(new StubProgram(arguments));
        return program_->serving();
    }

    // A script in a file of its own, quoted for the command line.
    std::string ScriptFile(const std::string& text) {
        const std::string name = "script" + std::to_string(++scripts_) + ".txt";
        return "\"" + WriteTempFile(lib_.dir(), name.c_str(), text) + "\"";
    }

    // The acknowledged count of a write, or -1 when it failed.
    long long Write(IoDevice* d, const std::string& data) {
        DWORD count = 0;
        std::string copy = data;
        if (!d->ops.Write(d, 0, &copy[0], static_cast<DWORD>(copy.size()), &count, nullptr)) return -1;
        return count;
    }

    struct ReadOutcome {
        bool ended = false;  // before the time-out
        bool ok = false;
        DWORD error = 0;
        std::string data;
    };
    // A read the way the transfer calls make it: waited for up to timeoutMs,
    // then collected, or cancelled and let finish.
    ReadOutcome Read(IoDevice* d, DWORD capacity, DWORD timeoutMs) {
        ReadOutcome outcome;
        Pending read;
        std::string buffer(capacity, '\0');
        if (d->ops.Read(d, 0, &buffer[0], capacity, &read.count, &read.overlapped) ||
            GetLastError() != ERROR_IO_PENDING) {
            outcome.error = GetLastError();
            return outcome;
        }
        outcome.ended = read.Signalled(timeoutMs);
        if (!outcome.ended) d->ops.CancelRead(d, 0, nullptr);
        DWORD got = 0;
        outcome.ok = d->ops.GetReadResult(d, 0, &read.overlapped, &got, outcome.ended ? FALSE : TRUE);
        outcome.error = outcome.ok ? 0 : GetLastError();
        outcome.data = buffer.substr(0, got);
        return outcome;
    }

    std::unique_ptr<StubProgram> program_;
    int scripts_ = 0;
};

// Unnamed, the program calls itself what the library calls the stub device
// before it answers, so that the path reads the same before and after an open.
TEST_F(StubProgramTest, UnnamedItTakesTheLibrarysNameOfTheStubDevice) {
    ASSERT_TRUE(Start("--echo"));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(std::string(d->path), kStubDeviceName);
}

TEST_F(StubProgramTest, EchoReturnsWhatTheLastWriteSent) {
    ASSERT_TRUE(Start("--echo --name \"Echo Box\""));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(std::string(d->path), "Echo Box");

    EXPECT_EQ(Write(d, "abc"), 3);
    EXPECT_EQ(Write(d, "hello world"), 11);
    ReadOutcome first = Read(d, 5, 5000);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.data, "hello");
    ReadOutcome rest = Read(d, 64, 5000);
    EXPECT_TRUE(rest.ok);
    EXPECT_EQ(rest.data, " world");

    // Nothing left: "not yet" until the caller gives up; the device stays usable.
    ReadOutcome none = Read(d, 64, 300);
    EXPECT_FALSE(none.ended);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(Write(d, std::string("\0\xFF", 2)), 2);
    EXPECT_EQ(Read(d, 64, 5000).data, std::string("\0\xFF", 2));
}

TEST_F(StubProgramTest, EchoWaitsForTheNextClient) {
    ASSERT_TRUE(Start("--echo"));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Write(d, "sent in one run"), 15);
    Close(d);
    // As "tandrelo send" and then "tandrelo recv": the read comes from a new client.
    d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Read(d, 64, 5000).data, "sent in one run");
    Close(d);
    d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(Read(d, 64, 300).ended);  // read once, then gone
}

TEST_F(StubProgramTest, ScriptAnswersTheWritesItMatches) {
    const std::string script =
        "name \"Scripted\"   # the hello's name\n"
        "on \"PING\"\n"
        "  reply \"PONG\"\n"
        "on 02 \"ST\" ...\n"
        "  delay 100\n"
        "  ready 2\n"
        "  reply 02 \"OK\" 03\n"
        "on \"ACK2\"\n"
        "  ack 2\n"
        "on \"QUIET\"\n"
        "  silent\n"
        "  reply \"after\"\n"
        "on \"TWO\"\n"
        "  reply \"one\"\n"
        "  wait 2\n"
        "  reply echo\n";
    ASSERT_TRUE(Start("--script " + ScriptFile(script)));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(std::string(d->path), "Scripted");

    EXPECT_EQ(Write(d, "PING"), 4);
    EXPECT_EQ(Read(d, 64, 5000).data, "PONG");

    // Two "ready" answers signal the read's event early; the read lasts for
    // three delayed answers, and until then a collect without wait finds it
    // running.
    EXPECT_EQ(Write(d, "\x02STATUS"), 7);
    Pending read;
    char buffer[16] = {};
    const DWORD start = GetTickCount();
    ASSERT_FALSE(d->ops.Read(d, 0, buffer, 16, &read.count, &read.overlapped));
    ASSERT_TRUE(read.Signalled(5000));
    const DWORD firstSignal = Since(start);
    DWORD got = 0;
    EXPECT_FALSE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(d->ops.GetReadResult(d, 0, &read.overlapped, &got, TRUE));
    EXPECT_EQ(std::string(buffer, got), "\x02OK\x03");
    EXPECT_GE(Since(start), 270u);
    EXPECT_LT(firstSignal, Since(start));

    EXPECT_EQ(Write(d, "ACK2"), 2);

    EXPECT_EQ(Write(d, "QUIET"), 5);
    EXPECT_FALSE(Read(d, 64, 300).ended);
    EXPECT_EQ(Read(d, 64, 5000).data, "after");

    EXPECT_EQ(Write(d, "TWO"), 3);
    EXPECT_EQ(Read(d, 64, 5000).data, "one");
    EXPECT_EQ(Read(d, 2, 5000).data, "TW");
    EXPECT_EQ(Read(d, 64, 5000).data, "O");
}

TEST_F(StubProgramTest, UnacknowledgedWriteFails) {
    ASSERT_TRUE(Start("--script " + ScriptFile("on *\n  ack none\n")));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Write(d, "x"), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
}

TEST_F(StubProgramTest, HangupMidReadFailsTheReadAndTheNextClientIsServed) {
    ASSERT_TRUE(Start("--script " + ScriptFile("on \"BYE\"\n  wait 1\n  hangup\n")));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Write(d, "BYE"), 3);
    const DWORD start = GetTickCount();
    ReadOutcome outcome = Read(d, 8, 5000);
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_LT(Since(start), 3000u);
    Close(d);
    IoDevice* again = Open();
    ASSERT_NE(again, nullptr) << program_->Output();
    EXPECT_EQ(Write(again, "x"), 1);
}

TEST_F(StubProgramTest, KilledStubFailsTheReadUnderWay) {
    ASSERT_TRUE(Start("--script " + ScriptFile("on \"HOLD\"\n  delay 60000\n  reply \"x\"\n")));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Write(d, "HOLD"), 4);

    Pending read;
    char buffer[8] = {};
    ASSERT_FALSE(d->ops.Read(d, 0, buffer, 8, &read.count, &read.overlapped));
    Sleep(200);
    const DWORD start = GetTickCount();
    program_->Kill();
    ASSERT_TRUE(read.Signalled(3000));
    ExpectReadFailed(d, read);
    EXPECT_LT(Since(start), 3000u);
    const DWORD closeStart = GetTickCount();
    Close(d);
    EXPECT_LT(Since(closeStart), 3000u);
}

TEST_F(StubProgramTest, TraceShowsEveryPacketInHex) {
    ASSERT_TRUE(Start("--echo --trace"));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Write(d, "AB"), 2);
    EXPECT_EQ(Read(d, 16, 5000).data, "AB");
    Close(d);
    const std::string out = program_->Output();
    const std::string zeros24 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // Byte 3: the hello reply says that replies carry their request's tag,
    // and the requests after it are tagged 1, 2, ...
    for (const std::string& line : std::vector<std::string>{
             "ctrl <- 00 00 00 00 00 00 00 00" + zeros24,   // hello
             "ctrl -> 00 00 00 01 00 00 00 00 44 41",       // its reply, with the name
             "send <- 2 bytes of data",
             "41 42",
             "ctrl <- 01 00 00 01 02 00 00 00" + zeros24,   // write announcement
             "ctrl -> 01 00 00 01 02 00 00 00" + zeros24,   // its acknowledgement
             "ctrl <- 81 00 00 02 10 00 00 00" + zeros24,   // receive request
             "recv -> 2 bytes of data",
             "ctrl <- 00 ff 00 00 00 00 00 00" + zeros24,   // goodbye
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// A raw client of the stub's pipes, for what the library never does.
struct RawClient {
    RawClient() {
        const char* leaves[3] = {"Ctrl", "Send1", "Recv1"};
        for (int i = 0; i < 3; ++i) {
            pipes[i] = CreateFileA((std::string(kStubLocalPipePrefix) + leaves[i]).c_str(),
                                   GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        }
    }
    ~RawClient() {
        for (HANDLE h : pipes) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    bool open() const { return pipes[2] != INVALID_HANDLE_VALUE; }
    bool Put(const std::string& bytes) {
        DWORD n = 0;
        return WriteFile(pipes[0], bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
               n == bytes.size();
    }
    // The next reply, waited for up to 3 s.
    std::string Reply() {
        DWORD available = 0;
        for (int i = 0; i < 300 && available < 32; ++i) {
            if (!PeekNamedPipe(pipes[0], nullptr, 0, nullptr, &available, nullptr)) return "";
            if (available < 32) Sleep(10);
        }
        char packet[32];
        DWORD n = 0;
        if (available < 32 || !ReadFile(pipes[0], packet, 32, &n, nullptr)) return "";
        return std::string(packet, n);
    }
    HANDLE pipes[3];
};

TEST_F(StubProgramTest, GarbageAndVanishingClientsLeaveTheStubServing) {
    ASSERT_TRUE(Start("--echo"));
    {
        RawClient client;
        ASSERT_TRUE(client.open());
        // 40 bytes of noise: an unknown request, and 8 bytes of the next.
        // Each is answered with zeros but for its tag (byte 3).
        std::string zerosTagged = Zeros(32);
        zerosTagged[kPacketTag] = '\x5A';
        ASSERT_TRUE(client.Put(std::string(40, '\x5A')));
        EXPECT_EQ(Hex(client.Reply()), Hex(zerosTagged));
        ASSERT_TRUE(client.Put(Zeros(24)));
        EXPECT_EQ(Hex(client.Reply()), Hex(zerosTagged));
        // A write announcement of a million bytes of which 3 come: those are
        // acknowledged once the stub stops waiting for the rest.
        ASSERT_TRUE(client.Put(PacketBytes(Request(0x01, 0, 1000000))));
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(client.pipes[1], "abc", 3, &n, nullptr));
        EXPECT_EQ(Hex(client.Reply().substr(0, 8)), "01 00 00 00 03 00 00 00");
        // A receive request that wants 4 GB.
        ASSERT_TRUE(client.Put(PacketBytes(Request(0x81, 0, 0xFFFFFFFF))));
        EXPECT_EQ(client.Reply().size(), 32u);
        ASSERT_TRUE(client.Put(Zeros(16)));
    }  // gone without a goodbye, in the middle of a packet
    {
        RawClient client;  // opens and vanishes at once
    }
    // The last client may have been served while it vanished; the next open
    // finds the stub free again soon.
    IoDevice* d = nullptr;
    for (int i = 0; i < 30 && d == nullptr; ++i) {
        d = Open();
        if (d == nullptr) Sleep(100);
    }
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Write(d, "still"), 5);
    EXPECT_EQ(Read(d, 16, 5000).data, "still");
}

TEST_F(StubProgramTest, PipesTakenWithoutTheControlPipeAreFreedAtOnce) {
    ASSERT_TRUE(Start("--echo"));
    // What an open leaves behind that failed at the control pipe but got the
    // other two: the stub must not wait for it to come back.
    HANDLE stale[2];
    const char* leaves[2] = {"Send1", "Recv1"};
    for (int i = 0; i < 2; ++i) {
        stale[i] = CreateFileA((std::string(kStubLocalPipePrefix) + leaves[i]).c_str(),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ASSERT_NE(stale[1], INVALID_HANDLE_VALUE);
    // Free again well before the stub would give up waiting for a control
    // pipe (1 s): the stale handles are cut off.
    const DWORD start = GetTickCount();
    bool free = false;
    while (!free && Since(start) < 600) {
        free = WaitNamedPipeA(kStubLocalSendPipe, 1) && StubPipesExist();
        if (!free) Sleep(10);
    }
    EXPECT_TRUE(free);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(stale[0], "x", 1, &n, nullptr));
    IoDevice* d = Open();
    ASSERT_NE(d, nullptr) << program_->Output();
    EXPECT_EQ(Write(d, "ok"), 2);
    EXPECT_EQ(Read(d, 8, 5000).data, "ok");
    for (HANDLE h : stale) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST_F(StubProgramTest, StopsAtTheEndOfStdinOnlyWhenAskedTo) {
    {
        StubProgram watching("--stdin", true);
        ASSERT_TRUE(watching.serving());
        watching.CloseStdin();
        EXPECT_EQ(watching.Wait(5000), 0u);
        EXPECT_NE(watching.Output().find("stopped"), std::string::npos) << watching.Output();
    }
    // With stdin at NUL, which is at its end at once, it serves on.
    StubProgram plain("");
    ASSERT_TRUE(plain.serving());
    EXPECT_EQ(plain.Wait(500), static_cast<DWORD>(STILL_ACTIVE));
}

TEST_F(StubProgramTest, CommandLineAndScriptErrorsStopItWithTheirCodes) {
    {
        StubProgram help("--help");
        EXPECT_EQ(help.Wait(5000), 0u);
        const std::string text = help.Output();
        for (const char* word : {"--echo", "--script", "--name", "--trace", "--stdin", "IpAddress",
                                 "on connect", "ready <n>", "hangup", "silent"}) {
            EXPECT_NE(text.find(word), std::string::npos) << word;
        }
        EXPECT_FALSE(StubPipesExist());
    }
    struct Case {
        std::string arguments;
        DWORD code;
        const char* says;
    };
    const Case cases[] = {
        {"--bogus", 1, "unknown option"},
        {"--name 1234567890123456789012345", 1, "--name"},
        {"--script " + ScriptFile("on \"A\"\n  reply zz\n"), 2, "line 2"},
        {"--script " + ScriptFile("reply \"A\"\n"), 2, "line 1"},
        {"--script \"" + lib_.dir() + "missing.txt\"", 2, "cannot read"},
    };
    for (const Case& c : cases) {
        StubProgram bad(c.arguments);
        EXPECT_EQ(bad.Wait(5000), c.code) << c.arguments;
        EXPECT_NE(bad.Output().find(c.says), std::string::npos) << bad.Output();
    }
}

TEST_F(StubProgramTest, SecondStubCannotTakeThePipes) {
    ASSERT_TRUE(Start("--echo"));
    StubProgram second("--echo");
    EXPECT_EQ(second.Wait(5000), 4u);
    EXPECT_NE(second.Output().find("another stub"), std::string::npos) << second.Output();
}

}  // namespace
}  // namespace stubtest
