// The exported calls of a copy of Tandrelo.dll against the stub device
// program, as an application without hardware uses them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "stub_program.h"
#include "support/library_dir.h"
#include "tandrelo.h"

namespace stubtest {
namespace {

// Running totals in the order reported. They are global because the callback is a plain function
// that gets no fixture, just the user value; the test clears them first.
std::vector<uint32_t> g_totals;

void TANDRELO_CALL RecordProgress(uintptr_t user, uint32_t total) {
    EXPECT_EQ(user, 42u);
    g_totals.push_back(total);
}

class StubEndToEndTest : public ::testing::Test {
protected:
    // Writes the settings before loading the DLL, so that they are in place for whatever reads
    // them. The "." host means this machine in a pipe name. The calls go through pointers looked
    // up in the loaded copy, with decltype taking their signatures from the header.
    void SetUp() override {
        lib_.WriteIni("[Stub]\r\nIpAddress=\".\"\r\n");
        lib_.Load();
        open_ = lib_.Proc<decltype(&Tandrelo_OpenDevice)>("Tandrelo_OpenDevice");
        close_ = lib_.Proc<decltype(&Tandrelo_CloseDevice)>("Tandrelo_CloseDevice");
        send_ = lib_.Proc<decltype(&Tandrelo_SendData)>("Tandrelo_SendData");
        recv_ = lib_.Proc<decltype(&Tandrelo_RecvData)>("Tandrelo_RecvData");
        recvEx_ = lib_.Proc<decltype(&Tandrelo_RecvDataEx)>("Tandrelo_RecvDataEx");
        sendText_ = lib_.Proc<decltype(&Tandrelo_SendStrcode)>("Tandrelo_SendStrcode");
        recvText_ = lib_.Proc<decltype(&Tandrelo_RecvStrcode)>("Tandrelo_RecvStrcode");
        lastError_ = lib_.Proc<decltype(&Tandrelo_GetLastError)>("Tandrelo_GetLastError");
        recvPipe_ = lib_.Proc<decltype(&Tandrelo_RecvPipe)>("Tandrelo_RecvPipe");
        result_ = lib_.Proc<decltype(&Tandrelo_GetRecvOverlappedResult)>(
            "Tandrelo_GetRecvOverlappedResult");
        ASSERT_TRUE(open_ && close_ && send_ && recv_ && recvEx_ && sendText_ && recvText_ &&
                    lastError_ && recvPipe_ && result_);
    }

    // The order matters: the device is closed while the stub program still runs, then the program
    // ends, and the library goes last because close_ points into it. A test that sets device_ to
    // null skips the close. A device broken by an I/O error is still closed here, and that close
    // must return Ok.
    void TearDown() override {
        if (device_ != nullptr) {
            EXPECT_EQ(close_(device_), Ok);
        }
        program_.reset();
        lib_.Unload();
    }

    // Starts the stub program and opens it through the family request 0.
    void StartAndOpen(const std::string& arguments) {
        program_.reset(new StubProgram(arguments));
        ASSERT_TRUE(program_->serving()) << program_->Output();
        DeviceType type = TypeKT4100Family;
        ASSERT_EQ(open_(&device_, &type), Ok) << program_->Output();
        // The caller's type stays the family it asked for, even though a stub was opened.
        EXPECT_EQ(type, TypeKT4100Family);
    }

    // The length goes in as the size to send and comes back as the size sent, so a successful send
    // must report all of it. Status is returned unchecked, because some tests expect a failure.
    StatusCode Send(const std::string& data) {
        uint32_t length = static_cast<uint32_t>(data.size());
        const StatusCode status = send_(device_, data.data(), &length, 2000);
        if (status == Ok) {
            EXPECT_EQ(length, data.size());
        }
        return status;
    }

    testkit::LibraryDir lib_{"stube2e"};
    std::unique_ptr<StubProgram> program_;
    TandreloDevice device_ = nullptr;
    // These point into the loaded DLL and must not be called after lib_.Unload().
    decltype(&Tandrelo_OpenDevice) open_;
    decltype(&Tandrelo_CloseDevice) close_;
    decltype(&Tandrelo_SendData) send_;
    decltype(&Tandrelo_RecvData) recv_;
    decltype(&Tandrelo_RecvDataEx) recvEx_;
    decltype(&Tandrelo_SendStrcode) sendText_;
    decltype(&Tandrelo_RecvStrcode) recvText_;
    decltype(&Tandrelo_GetLastError) lastError_;
    decltype(&Tandrelo_RecvPipe) recvPipe_;
    decltype(&Tandrelo_GetRecvOverlappedResult) result_;
};

// The last FreeLibrary unloads the DLL and closes the device after any
// transfer: a timed receive, and a pass-through read that ran on the pool.
TEST_F(StubEndToEndTest, LastFreeLibraryAfterTransfersUnloadsAndClosesTheDevice) {
    // An ASSERT inside StartAndOpen returns from that function alone; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(StartAndOpen("--echo"));
    ASSERT_EQ(Send("timed"), Ok);
    char buffer[16];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(recv_(device_, buffer, &length, 2000), Ok);
    EXPECT_EQ(std::string(buffer, length), "timed");
    ASSERT_EQ(Send("pooled"), Ok);
    OVERLAPPED record = {};
    record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t got = 0;
    // False is the expected result for a read that is still pending; the event tells when it has
    // ended.
    EXPECT_FALSE(recvPipe_(device_, 0, buffer, sizeof buffer, &got, &record));
    ASSERT_EQ(WaitForSingleObject(record.hEvent, 5000), WAIT_OBJECT_0);
    // TRUE asks the call to wait for the result, although the event is already set by now.
    ASSERT_TRUE(result_(device_, 0, &record, &got, TRUE));
    EXPECT_EQ(std::string(buffer, got), "pooled");
    CloseHandle(record.hEvent);

    device_ = nullptr;  // the unload closes it
    // Fetched before the unload, to look the module up by its path afterwards.
    const std::string path = lib_.DllPath();
    lib_.Unload();
    // The system's pool holds the module for a read's callback until the
    // callback has returned, a moment after the read ended: on a loaded
    // machine that moment can follow the last FreeLibrary.
    const DWORD unloadStart = GetTickCount();
    while (GetModuleHandleA(path.c_str()) != nullptr && GetTickCount() - unloadStart < 5000) Sleep(10);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
    // Closed: its claim is gone and the stub serves the next client.
    testkit::LibraryDir next("stube2e");
    next.WriteIni("[Stub]\r\nIpAddress=\".\"\r\n");
    next.Load();
    auto open = next.Proc<decltype(&Tandrelo_OpenDevice)>("Tandrelo_OpenDevice");
    auto close = next.Proc<decltype(&Tandrelo_CloseDevice)>("Tandrelo_CloseDevice");
    ASSERT_TRUE(open && close);
    TandreloDevice handle = nullptr;
    // Asks for the stub directly, where StartAndOpen goes through the family request.
    DeviceType type = TypeStub;
    EXPECT_EQ(open(&handle, &type), Ok) << program_->Output();
    if (handle != nullptr) {
        EXPECT_EQ(close(handle), Ok);
    }
    next.Unload();
}

TEST_F(StubEndToEndTest, SendThenReceiveTheEcho) {
    StartAndOpen("--echo");
    ASSERT_EQ(Send("hello"), Ok);
    char buffer[64];
    // Filled with '#' so that the zeros checked below must come from the receive: 5 bytes of data,
    // then 59 cleared bytes up to the 64 offered.
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = sizeof buffer;
    ASSERT_EQ(recv_(device_, buffer, &length, 2000), Ok);
    ASSERT_EQ(length, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(std::string(buffer + 5, 59), std::string(59, '\0'));
}

// The names in brackets are sent as single bytes, so "AB[CR][LF]" makes 4 bytes. Received text
// shows a byte as four characters, such as "[41]" for 'A'.
TEST_F(StubEndToEndTest, StrcodeRoundTrip) {
    StartAndOpen("--echo");
    ASSERT_EQ(sendText_(device_, "AB[CR][LF]", 2000), Ok);
    // Room for 16 bytes at four characters, plus the terminator: 65. The count passed to the call
    // is in bytes, not characters, and is const because the call gives no length back through it.
    char text[4 * 16 + 1];
    const uint32_t count = 16;
    ASSERT_EQ(recvText_(device_, text, &count, 2000), Ok);
    EXPECT_EQ(std::string(text), "[41][42][0d][0a]");
}

TEST_F(StubEndToEndTest, ChunkedReceiveReportsEveryChunk) {
    StartAndOpen("--echo");
    std::string reply(1300, '\0');
    // Steps of 7 run through all 256 byte values, zero and line ends among them, so a receive that
    // treated the data as text would show.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7);
    ASSERT_EQ(Send(reply), Ok);

    // The vector outlives a test, so totals left from an earlier run must go.
    g_totals.clear();
    std::vector<char> buffer(4096, '#');
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(recvEx_(device_, buffer.data(), &length, 2000, RecordProgress, 42), Ok);
    EXPECT_EQ(length, 1300u);
    // The totals are cumulative: two chunks of 512 make 1024, and the last 276 bytes make 1300.
    EXPECT_EQ(g_totals, (std::vector<uint32_t>{512, 1024, 1300}));
    EXPECT_EQ(std::string(buffer.data(), 1300), reply);
    EXPECT_EQ(std::string(buffer.data() + 1300, 4096 - 1300), std::string(4096 - 1300, '\0'));
}

TEST_F(StubEndToEndTest, TimedOutReceiveLeavesTheDeviceUsable) {
    StartAndOpen("--echo");
    char buffer[16];
    uint32_t length = sizeof buffer;
    const DWORD start = GetTickCount();
    EXPECT_EQ(recv_(device_, buffer, &length, 300), Timeout);
    // Allows far more than the 300 ms asked for, so a loaded machine passes while a receive that
    // hangs does not.
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(Send("again"), Ok);
    // The timed-out call set the length to 0, so the capacity has to be given again.
    length = sizeof buffer;
    ASSERT_EQ(recv_(device_, buffer, &length, 2000), Ok);
    EXPECT_EQ(std::string(buffer, length), "again");
}

TEST_F(StubEndToEndTest, PassThroughReadIsCollectedByTheApplication) {
    StartAndOpen("--echo");
    ASSERT_EQ(Send("raw"), Ok);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Zeroed, so the 3 bytes received are followed by a terminator and can be compared as a string
    // below.
    char buffer[8] = {};
    uint32_t transferred = 0;
    EXPECT_EQ(recvPipe_(device_, 0, buffer, sizeof buffer, &transferred, &overlapped), 0);
    // Read straight after the call, before another API call can replace the value.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    // FALSE means do not wait: the event is set, so the result must be there already. The event is
    // manual-reset, so the wait above did not clear it.
    EXPECT_NE(result_(device_, 0, &overlapped, &transferred, FALSE), 0);
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(std::string(buffer), "raw");
    CloseHandle(overlapped.hEvent);
}

TEST_F(StubEndToEndTest, StubThatDropsTheReadGivesIoErrorAndBreaksTheDevice) {
    const std::string script = lib_.dir() + "script.txt";
    testkit::WriteFileBytes(script, "on \"BYE\"\n  wait 1\n  hangup\n");
    StartAndOpen("--script \"" + script + "\"");
    ASSERT_EQ(Send("BYE"), Ok);
    char buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(recv_(device_, buffer, &length, 5000), IoError);
    // The system error is checked before lastError_ is called, since that call could change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
    EXPECT_EQ(lastError_(device_), IoError);
    // After an I/O error the device refuses further work, unlike after a time-out: sends and
    // receives both give NoDevice.
    EXPECT_EQ(Send("x"), NoDevice);
    length = sizeof buffer;
    EXPECT_EQ(recv_(device_, buffer, &length, 100), NoDevice);
}

TEST_F(StubEndToEndTest, KilledStubGivesIoErrorWithinTheWait) {
    const std::string script = lib_.dir() + "script.txt";
    // The reply is due after 60 s, well beyond the 10 s receive, so the stub cannot answer before
    // it is killed.
    testkit::WriteFileBytes(script, "on \"HOLD\"\n  delay 60000\n  reply \"x\"\n");
    StartAndOpen("--script \"" + script + "\"");
    ASSERT_EQ(Send("HOLD"), Ok);
    // From here until the join no ASSERT is used: returning with the thread still joinable would
    // end the whole test program.
    std::thread killer([this] {
        Sleep(300);
        program_->Kill();
    });
    char buffer[16];
    uint32_t length = sizeof buffer;
    const DWORD start = GetTickCount();
    EXPECT_EQ(recv_(device_, buffer, &length, 10000), IoError);
    // The kill comes at about 300 ms. An end before 5 s shows that the receive noticed the loss
    // and did not sit out its 10 s.
    EXPECT_LT(GetTickCount() - start, 5000u);
    killer.join();
    EXPECT_EQ(Send("x"), NoDevice);
}

// The example scripts shipped with the stub device program, each as a client
// of the DLL sees it.
class StubExampleTest : public StubEndToEndTest {
protected:
    void StartExample(const char* name) {
        // The quotes keep a path with spaces together as one argument.
        StartAndOpen("--script \"" + testkit::SourcePath(std::string("tools/stub/examples/") + name) +
                     "\"");
    }

    struct Received {
        StatusCode status;
        std::string data;
        DWORD ms;  // how long the receive took
    };
    // The data stays empty unless the status is Ok, so a test can compare it without checking the
    // status first.
    Received Receive(uint32_t timeout) {
        char buffer[64];
        uint32_t length = sizeof buffer;
        const DWORD start = GetTickCount();
        const StatusCode status = recv_(device_, buffer, &length, timeout);
        return {status, std::string(buffer, status == Ok ? length : 0), GetTickCount() - start};
    }
};

TEST_F(StubExampleTest, FixedReplyAnswersEachCommand) {
    StartExample("fixed-reply.rules");
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"[STX]WEIGHT?[ETX]", "[02][31][32][2e][35][30][20][6b][67][03]"},
        {"[STX]STATUS?[ETX]", "[02][52][45][41][44][59][03]"},
        {"[STX]TARE[ETX]", "[06]"},
        {"HELLO", "[15]"},
    };
    // All four commands go over one open device, so an answer left unread would show up as the
    // next command's reply.
    for (const auto& c : cases) {
        ASSERT_EQ(sendText_(device_, c.command, 2000), Ok) << c.command;
        // Four characters for each of up to 64 bytes, plus the terminator.
        char text[4 * 64 + 1];
        const uint32_t count = 64;
        ASSERT_EQ(recvText_(device_, text, &count, 2000), Ok) << c.command;
        EXPECT_EQ(std::string(text), c.reply) << c.command;
    }
}

TEST_F(StubExampleTest, SlowTakesItsTimeToAcceptAndToAnswer) {
    StartExample("slow.rules");
    const DWORD start = GetTickCount();
    ASSERT_EQ(Send("MEASURE"), Ok);
    // The send itself takes this long, because it does not return until the stub has accepted the
    // data.
    EXPECT_GE(GetTickCount() - start, 450u);
    const Received patient = Receive(3000);
    EXPECT_EQ(patient.status, Ok);
    EXPECT_EQ(patient.data, "21.7 C");
    // Counted from the start of the receive, so the time taken by the send is not part of it.
    EXPECT_GE(patient.ms, 1400u);

    // A receive that gives up early; the next one gets the answer.
    ASSERT_EQ(Send("MEASURE"), Ok);
    const DWORD asked = GetTickCount();
    EXPECT_EQ(Receive(300).status, Timeout);
    const Received again = Receive(3000);
    EXPECT_EQ(again.status, Ok);
    EXPECT_EQ(again.data, "21.7 C");
    // Runs across both receives: the 300 ms spent on the one that gave up count towards the 1400.
    EXPECT_GE(GetTickCount() - asked, 1400u);
}

TEST_F(StubExampleTest, ReadyThenPiecesComeAtTheDevicesPaceAndAShortTimeoutLosesNone) {
    StartExample("ready-then-pieces.rules");
    ASSERT_EQ(Send("REPORT"), Ok);
    // "ready" comes within 100 ms, the piece after 600: a receive shorter than
    // that still ends at its time-out, and the piece waits for the next one.
    const Received early = Receive(300);
    EXPECT_EQ(early.status, Timeout);
    EXPECT_GE(early.ms, 300u);
    // The upper limit leaves 1500 ms for ending the abandoned read on a slow machine.
    EXPECT_LT(early.ms, 300u + 1500u);
    const Received first = Receive(2000);
    EXPECT_EQ(first.status, Ok);
    EXPECT_EQ(first.data, "PART 1;");
    const Received second = Receive(2000);
    EXPECT_EQ(second.status, Ok);
    EXPECT_EQ(second.data, "PART 2;");
    // The second piece is not there yet when the first has been received; waiting for it takes at
    // least 150 ms.
    EXPECT_GE(second.ms, 150u);
    EXPECT_EQ(Receive(400).data, "PART 3.");
    // The report has three pieces, so nothing is left to receive.
    EXPECT_EQ(Receive(400).status, Timeout);
}

TEST_F(StubExampleTest, SilentLeavesReadsUnansweredAndOffUnacknowledged) {
    StartExample("silent.rules");
    ASSERT_EQ(Send("PING"), Ok);
    EXPECT_EQ(Receive(2000).data, "PONG");

    ASSERT_EQ(Send("STOP"), Ok);
    // The command was accepted, so the send succeeds and the silence shows up as a receive
    // time-out, which does not break the device.
    EXPECT_EQ(Receive(500).status, Timeout);
    // Still usable after the silence.
    ASSERT_EQ(Send("PING"), Ok);
    EXPECT_EQ(Receive(2000).data, "PONG");

    const DWORD start = GetTickCount();
    // Here the send itself gets no acknowledgement. It fails after about two seconds, and the
    // device is then unusable, as the next send shows.
    EXPECT_EQ(Send("OFF"), IoError);
    EXPECT_GE(GetTickCount() - start, 1900u);
    EXPECT_EQ(Send("PING"), NoDevice);
}

}  // namespace
}  // namespace stubtest
