// Opening the stub device: the host from the settings file, the requests
// that reach it, the claim on its one name, and a stub that does not answer.
#include "stub_fixture.h"

namespace stubtest {
namespace {

class StubOpenTest : public StubTest {
protected:
    // Gives the tests a peer that answers the open and close requests. A test that needs other
    // behaviour calls StartPeer again with its own handler.
    void SetUp() override {
        StubTest::SetUp();
        StartPeer([](ScriptedPeer& peer, const Packet& request) { AnswerHelloGoodbye(peer, request); });
    }

    // Whether a client opened any of the peer's pipes, given a moment.
    int PipesOpenedSoon() {
        Sleep(100);
        return peer_->pipesOpened();
    }
};

TEST_F(StubOpenTest, NoHostInTheSettingsFindsNothingAndOpensNoPipe) {
    // Four ways to have no host: an empty file, a section without the key, a key without a value,
    // and the key in another section.
    for (const char* ini : {"", "[Stub]\r\n", "[Stub]\r\nIpAddress=\r\n", "[Other]\r\nIpAddress=.\r\n"}) {
        lib_.WriteIni(ini);
        TandreloDevice handle = nullptr;
        DeviceType type = TypeStub;
        EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice) << ini;
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(PipesOpenedSoon(), 0);
    EXPECT_EQ(Devices().count, 0);
}

// The name of 229 letters is one over the limit; the others contain a slash or backslash. The open
// must refuse them before it touches a pipe, so the peer's count stays 0.
TEST_F(StubOpenTest, HostThatIsNoMachineNameOpensNoPipe) {
    // Each of these could otherwise lead the pipe name somewhere else.
    const std::string hosts[] = {
        std::string(229, 'a'), ".\\", "./", "." TANDRELO_STUB_PIPE_FOLDER "Ctrl\\..\\..\\..\\.",
        "..\\.", "?\\", "/.",
    };
    for (const std::string& host : hosts) {
        SetHost(host);
        TandreloDevice handle = nullptr;
        DeviceType type = TypeStub;
        EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice) << host;
    }
    EXPECT_EQ(PipesOpenedSoon(), 0);
}

// Checks the limit from both sides: 228 characters pass and 229 do not. An empty host is refused
// as well.
TEST(StubHostTest, HostsUpTo228CharactersWithoutSeparatorsAreUsable) {
    EXPECT_TRUE(IsUsableStubHost("."));
    EXPECT_TRUE(IsUsableStubHost("192.168.0.7"));
    EXPECT_TRUE(IsUsableStubHost(std::string(228, 'h').c_str()));
    EXPECT_FALSE(IsUsableStubHost(std::string(229, 'h').c_str()));
    EXPECT_FALSE(IsUsableStubHost(""));
    EXPECT_FALSE(IsUsableStubHost("a\\b"));
    EXPECT_FALSE(IsUsableStubHost("a/b"));
}

// A peer is running and would answer, yet a search for any device must not end at it. The type is
// left as the caller gave it.
TEST_F(StubOpenTest, AnyTypeNeverOpensTheStub) {
    TandreloDevice handle = nullptr;
    DeviceType type = TypeAny;
    EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice);
    EXPECT_EQ(type, TypeAny);
    EXPECT_EQ(PipesOpenedSoon(), 0);
}

TEST_F(StubOpenTest, FamilyRequestZeroFallsThroughToTheStub) {
    TandreloDevice handle = nullptr;
    DeviceType type = TypeKT4100Family;
    ASSERT_EQ(Tandrelo_OpenDevice(&handle, &type), Ok);
    Keep(DeviceRecord(handle));
    // The caller sees the family it asked for, while the device record holds TypeStub, the type
    // that was really opened.
    EXPECT_EQ(type, TypeKT4100Family);
    EXPECT_EQ(DeviceRecord(handle)->type, TypeStub);
    EXPECT_EQ(std::string(DeviceRecord(handle)->path), "PeerStub");
    EXPECT_EQ(peer_->Count(0, 0), 1u);
}

TEST_F(StubOpenTest, StubHeldByAnotherOpenIsNotOpenedAgain) {
    ASSERT_NE(Open(), nullptr);
    // The first open has already used pipes, so the check below is that this count does not grow.
    const int opened = peer_->pipesOpened();
    TandreloDevice handle = nullptr;
    DeviceType type = TypeStub;
    const DWORD start = GetTickCount();
    EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice);
    EXPECT_LT(Since(start), 1000u);  // every instance is skipped at its claim
    EXPECT_EQ(PipesOpenedSoon(), opened);
    EXPECT_EQ(peer_->Count(0, 0), 1u);
}

TEST_F(StubOpenTest, StubThatDropsEveryHelloIsTriedOnce) {
    // Replaces the answering peer with one that hangs up on every request.
    StartPeer([](ScriptedPeer& peer, const Packet&) { peer.HangUp(); });
    TandreloDevice handle = nullptr;
    DeviceType type = TypeStub;
    EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice);
    EXPECT_EQ(peer_->Count(0, 0), 1u);
    EXPECT_EQ(peer_->connections(), 1);
    EXPECT_TRUE(peer_->WaitForSessionsEnded(1, 2000));
    EXPECT_EQ(Devices().count, 0);
}

// Every instance of the stub has one name: a stub that accepts and never
// answers holds an open for its one hello wait, not for sixteen.
TEST_F(StubOpenTest, SilentStubEndsTheOpenWithinOneHelloWait) {
    StartPeer([](ScriptedPeer&, const Packet&) {});
    for (DeviceType request : {DeviceType{TypeStub}, DeviceType{0}}) {
        SCOPED_TRACE("type " + std::to_string(request));
        // Both rounds use the same peer, so the count is taken first and must grow by exactly one.
        const size_t hellos = peer_->Count(0, 0);
        TandreloDevice handle = nullptr;
        DeviceType type = request;
        const DWORD start = GetTickCount();
        EXPECT_EQ(Tandrelo_OpenDevice(&handle, &type), NoDevice);
        // A second hello wait would break this limit: the next test shows that one wait lasts at
        // least 1900 ms.
        EXPECT_LT(Since(start), kStubReplyMs + 1000);
        EXPECT_EQ(peer_->Count(0, 0), hellos + 1);
        EXPECT_EQ(type, request);
    }
    EXPECT_EQ(Devices().count, 0);
}

// Calls the transport directly, not the exported open, so that the device record can be examined
// after the failure. The record is then freed by hand.
TEST_F(StubOpenTest, SilentStubFailsTheOpenAfterTheReplyWaitAndKeepsNothingOpen) {
    StartPeer([](ScriptedPeer&, const Packet&) {});
    IoDevice* d = CreateDevice();
    ASSERT_NE(d, nullptr);
    d->type = TypeStub;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(kStubTransport.Open(d));
    // A stub that does not answer in time gives the same error as a pipe that is not there.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_GE(Since(start), 1900u);
    // A failed open must reset the handles it had already stored, so that a later cleanup does not
    // close them again.
    EXPECT_EQ(d->mainHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->writeChannel[0], INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->readChannel[0], INVALID_HANDLE_VALUE);
    EXPECT_TRUE(peer_->WaitForSessionsEnded(1, 2000));  // the peer saw its client go
    FreeDevice(d);
}

TEST_F(StubOpenTest, MissingPipeFailsTheOpenAndClosesTheOthers) {
    // The peer must go first, because the pipes below take over names it may hold.
    peer_.reset();
    // Only the control and send pipes exist.
    HANDLE ctrl = CreateNamedPipeA(kCtrlPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 512,
                                   512, 0, nullptr);
    HANDLE send = CreateNamedPipeA(kStubLocalSendPipe,
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 512, 512, 0,
                                   nullptr);
    ASSERT_NE(ctrl, INVALID_HANDLE_VALUE);
    ASSERT_NE(send, INVALID_HANDLE_VALUE);
    IoDevice* d = CreateDevice();
    ASSERT_NE(d, nullptr);
    d->type = TypeStub;
    EXPECT_FALSE(kStubTransport.Open(d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(d->mainHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->writeChannel[0], INVALID_HANDLE_VALUE);
    // Both were opened and closed again: a server read sees the client gone.
    for (HANDLE server : {ctrl, send}) {
        char byte;
        DWORD got;
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The error tells the cases apart: a client still connected would leave the read pending,
        // and a pipe no client had opened would report that it is still listening. A broken pipe
        // means one came and went.
        EXPECT_FALSE(ReadFile(server, &byte, 1, &got, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        CloseHandle(ov.hEvent);
        CloseHandle(server);
    }
    FreeDevice(d);
}

}  // namespace
}  // namespace stubtest
