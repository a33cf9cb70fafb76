// The simulator as a host sees it with plain Win32 calls: what the transfer
// tests and the open tests build on.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "claim_holder_process.h"
#include "device/device_table.h"
#include "sim_device.h"

namespace {

using devsim::AttachOptions;
using devsim::Refusal;
using devsim::SimDevice;

// Each test attaches a simulated device, opens its path as a host would, and compares the bytes
// and error codes the host gets with what the device side was told to do. Host transfers run
// through Request, which starts one overlapped operation and later collects it; Read and Write
// wrap that for the blocking case, while tests that must act during a transfer hold a Request
// themselves. Handles given to Keep are closed in TearDown, after the test body and its local
// device are gone. The last test needs no device and checks the named mutexes of ClaimHolder
// instead.
constexpr DWORD kLongMs = 5000;

// The overlapped flag is required, since Request passes an OVERLAPPED for its transfers. On
// failure the reason is left in GetLastError, so callers read it before making any other Win32
// call.
HANDLE OpenHost(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped request, waited for up to timeoutMs, cancelled and collected
// after that (error ERROR_TIMEOUT then).
struct Outcome {
    // 0 means success. Errors from starting the transfer and from completing it both end up here.
    DWORD error = 0;
    // Holds just the bytes transferred. After a write that is the part of the sent bytes that went
    // out.
    std::string data;
};

// The system uses overlapped_ and buffer_ until the transfer ends, so the object must outlive it:
// once a start has succeeded or is pending, call Finish before leaving the scope.
class Request {
public:
    // Manual reset, so a Done that succeeds does not use up the signal, and a later Done or Finish
    // still sees it.
    Request() { overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Request() { CloseHandle(overlapped_.hEvent); }
    void StartRead(HANDLE h, DWORD length) {
        h_ = h;
        buffer_.assign(length, '\0');
        // The byte count pointer is null because Finish asks GetOverlappedResult for the count.
        // ERROR_IO_PENDING is the normal result here and not a failure.
        started_ = ReadFile(h, &buffer_[0], length, nullptr, &overlapped_) ? 0 : GetLastError();
    }
    void StartWrite(HANDLE h, const std::string& bytes) {
        h_ = h;
        // The copy keeps the bytes alive while the write is pending; a caller's temporary string,
        // as in StartWrite(h, "held"), is gone once the statement ends.
        buffer_ = bytes;
        started_ = WriteFile(h, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_)
                       ? 0
                       : GetLastError();
    }
    bool Done(DWORD waitMs) const { return WaitForSingleObject(overlapped_.hEvent, waitMs) == WAIT_OBJECT_0; }
    Outcome Finish(DWORD timeoutMs) {
        Outcome outcome;
        // A transfer that failed to start will not signal the event, so waiting for it would just
        // use up the timeout.
        if (started_ != 0 && started_ != ERROR_IO_PENDING) {
            outcome.error = started_;
            return outcome;
        }
        DWORD count = 0;
        bool timedOut = false;
        if (!Done(timeoutMs)) {
            timedOut = true;
            CancelIoEx(h_, &overlapped_);
        }
        // Waits even after the cancel, because the buffer may be read or freed only once the
        // system is done with it. A transfer that completes just ahead of the cancel counts as a
        // success and keeps its data.
        if (!GetOverlappedResult(h_, &overlapped_, &count, TRUE)) outcome.error = GetLastError();
        // Renames only the abort that our own cancel caused. An abort from elsewhere stays
        // ERROR_OPERATION_ABORTED, which the AbortPendingReads test relies on.
        if (timedOut && outcome.error == ERROR_OPERATION_ABORTED) outcome.error = ERROR_TIMEOUT;
        outcome.data = buffer_.substr(0, count);
        return outcome;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_ = {};
    std::string buffer_;
    DWORD started_ = 0;
};

// To show that nothing arrives, tests pass a short timeout and expect ERROR_TIMEOUT; the long
// default is meant for data that should come.
Outcome Read(HANDLE h, DWORD length, DWORD timeoutMs = kLongMs) {
    Request r;
    r.StartRead(h, length);
    return r.Finish(timeoutMs);
}

Outcome Write(HANDLE h, const std::string& bytes, DWORD timeoutMs = kLongMs) {
    Request r;
    r.StartWrite(h, bytes);
    return r.Finish(timeoutMs);
}

class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { devsim::RemoveLeftoverDevices(); }
    // Runs after a failed ASSERT too, so a test that returns early does not leave its kept handles
    // open.
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
    }
    // An invalid handle is passed through with no further call, so an ASSERT wrapped around the
    // result can still print the open's GetLastError.
    HANDLE Keep(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }
    // The handle must have come through Keep and not been closed yet, as erase needs an element to
    // remove. Taking it off the list stops TearDown from closing the same value again, when it may
    // belong to another object.
    void Close(HANDLE h) {
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
        CloseHandle(h);
    }
    std::vector<HANDLE> handles_;
};

// Every family with devices: listed by SetupAPI in its class (or named
// Kestrune), opened through its path, gone again after Vanish.
TEST_F(SimTest, EveryTypeAttachesOpensAndVanishes) {
    // The gaps, 7 and 10, are types that cannot be attached; the next test covers them.
    for (int type : {1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14}) {
        SCOPED_TRACE(type);
        auto device = SimDevice::Attach(type);
        const devsim::TypeProfile& profile = devsim::ProfileOf(type);
        if (profile.interfaceClass != nullptr) {
            const auto paths = devsim::InterfacePaths(devsim::ParseGuid(profile.interfaceClass));
            // Exactly 1, so a device that is listed twice fails as well as one that is missing.
            EXPECT_EQ(std::count(paths.begin(), paths.end(), device->path()), 1);
            std::string id = profile.hardwareId;
            // The hardware id shows up in lower case in the path. The cast to unsigned char keeps
            // tolower defined for characters above 127.
            for (char& c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            EXPECT_NE(device->path().find("usb#" + id + "#tdsim"), std::string::npos) << device->path();
        } else {
            EXPECT_EQ(device->path(), "\\\\.\\Kestrune0");
        }
        // Type 4 is opened through three sub paths, \0 for writing and \1 and \2 for reading,
        // where the others here have one path for both directions.
        if (type == 4) {
            HANDLE w = Keep(OpenHost(device->path() + "\\0", GENERIC_WRITE));
            HANDLE r1 = Keep(OpenHost(device->path() + "\\1", GENERIC_READ));
            HANDLE r2 = Keep(OpenHost(device->path() + "\\2", GENERIC_READ));
            ASSERT_NE(w, INVALID_HANDLE_VALUE);
            ASSERT_NE(r1, INVALID_HANDLE_VALUE);
            ASSERT_NE(r2, INVALID_HANDLE_VALUE);
            Close(w);
            Close(r1);
            Close(r2);
        } else {
            HANDLE h = Keep(OpenHost(device->path()));
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            Close(h);
        }
        device->Vanish();
        const std::string probe = type == 4 ? device->path() + "\\1" : device->path();
        EXPECT_EQ(OpenHost(probe), INVALID_HANDLE_VALUE);
        // This code shows that the name itself is gone; a device that is merely busy or refusing
        // gives other errors, as the refusal test checks.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        if (profile.interfaceClass != nullptr) {
            const auto paths = devsim::InterfacePaths(devsim::ParseGuid(profile.interfaceClass));
            EXPECT_EQ(std::count(paths.begin(), paths.end(), device->path()), 0);
        }
    }
}

TEST_F(SimTest, TypesWithoutDevicesCannotBeAttached) {
    // Values beyond both ends of the type range, together with the gaps inside it.
    for (int type : {-2, -1, 0, 7, 10, 15}) EXPECT_THROW(SimDevice::Attach(type), std::invalid_argument);
}

TEST_F(SimTest, EachSendIsReadApartInOrderAndLongOnesInPieces) {
    auto device = SimDevice::Attach(8);
    HANDLE h = Keep(OpenHost(device->path()));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    device->Send(0, "abc");
    device->Send(0, "defg");
    device->Send(0, std::string(1300, 'x'));
    Sleep(50);  // all three would be queued by now if they could be
    // The read has room for 64 bytes while "defg" may be waiting too, so getting "abc" alone shows
    // that a read does not run on into the next send.
    EXPECT_EQ(Read(h, 64).data, "abc");
    EXPECT_EQ(Read(h, 64).data, "defg");
    EXPECT_EQ(Read(h, 512).data.size(), 512u);
    EXPECT_EQ(Read(h, 512).data.size(), 512u);
    // 1300 = 512 + 512 + 276, and the last read returns its 276 bytes without waiting to fill the
    // buffer.
    EXPECT_EQ(Read(h, 512).data, std::string(276, 'x'));
    EXPECT_EQ(Read(h, 64, 100).error, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST_F(SimTest, DelayRunsFromTheHostsReadOfThePreviousSend) {
    auto device = SimDevice::Attach(8);
    HANDLE h = Keep(OpenHost(device->path()));
    device->Send(0, "first");
    device->Send(0, "second", 200);
    Sleep(300);  // the delay has not started: "first" is unread
    // This read starts the 200 ms delay of "second". Had the delay run from the Send call, the 300
    // ms sleep would have used it up and the check below would fail.
    ASSERT_EQ(Read(h, 64).data, "first");
    DWORD start = GetTickCount();
    EXPECT_EQ(Read(h, 64).data, "second");
    // 180 rather than 200, because the tick count moves in steps of 10 to 16 ms and start is taken
    // shortly after the read. The unsigned difference stays right when the count wraps.
    EXPECT_GE(GetTickCount() - start, 180u);

    // Five bytes in pieces of 2 make "ab", "cd" and "e". The two gaps of 100 ms between them give
    // 200 ms, checked below with 10 ms to spare.
    device->SendInPieces(0, "abcde", 2, 100);
    start = GetTickCount();
    EXPECT_EQ(Read(h, 64).data, "ab");
    EXPECT_EQ(Read(h, 64).data, "cd");
    EXPECT_EQ(Read(h, 64).data, "e");
    EXPECT_GE(GetTickCount() - start, 190u);
}

TEST_F(SimTest, SendBeforeTheHostOpensWaitsForIt) {
    auto device = SimDevice::Attach(8);
    device->Send(0, "early");
    HANDLE h = Keep(OpenHost(device->path()));
    EXPECT_EQ(Read(h, 64).data, "early");
}

TEST_F(SimTest, ZeroLengthPacketCompletesARead) {
    auto device = SimDevice::Attach(8);
    HANDLE h = Keep(OpenHost(device->path()));
    // A read that is pending when it comes.
    Request pending;
    pending.StartRead(h, 64);
    Sleep(50);
    EXPECT_TRUE(device->SendZeroLength(0));
    Outcome first = pending.Finish(kLongMs);
    // The error tells an empty packet from silence: a timeout would also give empty data, but with
    // ERROR_TIMEOUT.
    EXPECT_EQ(first.error, 0u);
    EXPECT_EQ(first.data, "");
    // One the host reads later, before anything else was sent.
    EXPECT_TRUE(device->SendZeroLength(0));
    // Gives the packet time to get ahead of the read, so that this covers the opposite order to
    // the pending case above.
    Sleep(50);
    Outcome later = Read(h, 64);
    EXPECT_EQ(later.error, 0u);
    EXPECT_EQ(later.data, "");
    // If an empty packet were left over, the read below would end with no data instead of "data".
    device->Send(0, "data");
    EXPECT_EQ(Read(h, 64).data, "data");
}

TEST_F(SimTest, ReceiveTakesWhatTheHostWroteAndRespondersAnswer) {
    auto device = SimDevice::Attach(2);
    HANDLE h = Keep(OpenHost(device->path()));
    EXPECT_EQ(Write(h, "hel").error, 0u);
    EXPECT_EQ(Write(h, "lo").error, 0u);
    // The two writes come out as one run of 5 bytes: the device side counts bytes and does not
    // keep the writes apart, unlike the host's reads.
    EXPECT_EQ(device->Receive(5, kLongMs), "hello");
    EXPECT_EQ(device->Receive(3, 100), "");  // nothing more came

    device->SetResponder(SimDevice::Echo());
    EXPECT_EQ(Write(h, "ping").error, 0u);
    EXPECT_EQ(Read(h, 64).data, "ping");
    device->SetResponder(SimDevice::EchoFirst(2));
    EXPECT_EQ(Write(h, "question").error, 0u);
    // EchoFirst(2) answers "question" with its first two bytes.
    EXPECT_EQ(Read(h, 64).data, "qu");
    device->SetResponder(SimDevice::Reply("\x06"));
    EXPECT_EQ(Write(h, "x").error, 0u);
    EXPECT_EQ(Read(h, 64).data, "\x06");
    device->SetResponder(nullptr);
    EXPECT_EQ(Write(h, "y").error, 0u);
    // With the responder removed the write still succeeds, but no answer comes.
    EXPECT_EQ(Read(h, 64, 150).error, static_cast<DWORD>(ERROR_TIMEOUT));
    // Asks for more than the 14 bytes there are and gets them once the 100 ms are over. Answering
    // a write does not consume it, so what was written since "hello" is still here.
    EXPECT_EQ(device->Receive(100, 100), "pingquestionxy");
}

TEST_F(SimTest, StalledWritesStayPendingUntilReleased) {
    auto device = SimDevice::Attach(8);
    HANDLE h = Keep(OpenHost(device->path()));
    device->StallWrites(true);
    Request write;
    write.StartWrite(h, "held");
    EXPECT_FALSE(write.Done(200));
    // The stalled bytes have not reached the device side either, so the write is held and not just
    // reported late.
    EXPECT_EQ(device->unreceived(), 0u);
    device->StallWrites(false);
    // The same request completes after the release; the host does not have to send again.
    EXPECT_EQ(write.Finish(kLongMs).error, 0u);
    EXPECT_EQ(device->Receive(4, kLongMs), "held");
}

TEST_F(SimTest, ThreeHandleDeviceKeepsItsPipesApart) {
    auto device = SimDevice::Attach(4);
    HANDLE w = Keep(OpenHost(device->path() + "\\0", GENERIC_WRITE));
    HANDLE r1 = Keep(OpenHost(device->path() + "\\1", GENERIC_READ));
    HANDLE r2 = Keep(OpenHost(device->path() + "\\2", GENERIC_READ));
    // The device's pipe number is one below the sub path: pipe 1 feeds \2 and pipe 0 feeds \1.
    device->Send(1, "on two");
    device->Send(0, "on one");
    EXPECT_EQ(Read(r2, 64).data, "on two");
    EXPECT_EQ(Read(r1, 64).data, "on one");
    device->SetResponder(SimDevice::Echo());
    EXPECT_EQ(Write(w, "cmd").error, 0u);
    EXPECT_EQ(Read(r1, 64).data, "cmd");
    // The echo went to \1, so \2 has to stay silent.
    EXPECT_EQ(Read(r2, 64, 100).error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(device->Receive(3, kLongMs), "cmd");

    // The lambda is called on the spot to build the options inside the argument. The first device
    // is still attached, so two of type 4 exist side by side here.
    auto partial = SimDevice::Attach(4, [] {
        AttachOptions o;
        o.withoutSubPath2 = true;
        return o;
    }());
    EXPECT_EQ(OpenHost(partial->path() + "\\2", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SimTest, RefusalsAnswerBusyOrAccessDenied) {
    // One type with a single path and the one with sub paths, as a refusal has to work for both.
    for (int type : {8, 4}) {
        SCOPED_TRACE(type);
        auto device = SimDevice::Attach(type);
        const std::string path = type == 4 ? device->path() + "\\1" : device->path();
        const DWORD access = type == 4 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        device->Refuse(Refusal::Busy);
        EXPECT_EQ(OpenHost(path, access), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        device->Refuse(Refusal::AccessDenied);
        EXPECT_EQ(OpenHost(path, access), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // Refuse covers the whole device, so the write sub path is turned away along with the read
        // one.
        if (type == 4) {
            EXPECT_EQ(OpenHost(device->path() + "\\0", GENERIC_WRITE), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        // Lifting the refusal is enough: the device opens again without being attached anew.
        device->Refuse(Refusal::None);
        HANDLE h = Keep(OpenHost(path, access));
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
    }
}

TEST_F(SimTest, VanishFailsPendingReadsOtherwiseThanAnAbort) {
    auto device = SimDevice::Attach(8);
    HANDLE h = Keep(OpenHost(device->path()));
    Request pending;
    pending.StartRead(h, 64);
    Sleep(50);
    device->Vanish();
    const Outcome outcome = pending.Finish(kLongMs);
    // A host can tell a lost device from a cancelled read by this code. Finish passes it on
    // unchanged.
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    // The handle is still open but its device is gone. Any failure will do, whether it comes at
    // the start or on completion.
    EXPECT_NE(Write(h, "x").error, 0u);
    EXPECT_EQ(OpenHost(device->path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SimTest, AbortPendingReadsEndsTheHostsReadFromAnotherThread) {
    for (int type : {8, 4}) {
        SCOPED_TRACE(type);
        auto device = SimDevice::Attach(type);
        IoDevice opened = {};
        // The empty initializer leaves null handles, which are not INVALID_HANDLE_VALUE, so unused
        // channels are marked explicitly.
        for (HANDLE& channel : opened.readChannel) channel = INVALID_HANDLE_VALUE;
        // For type 4 this takes the second read pipe, opened as \2, so an abort that ignored the
        // pipe number would show up.
        const int pipe = type == 4 ? 1 : 0;
        opened.readChannel[pipe] = Keep(type == 4 ? OpenHost(device->path() + "\\2", GENERIC_READ)
                                                 : OpenHost(device->path()));
        Request pending;
        pending.StartRead(opened.readChannel[pipe], 64);
        Sleep(50);
        device->AbortPendingReads(&opened, pipe);
        // Finish reports its own cancel as ERROR_TIMEOUT, so this code can only come from an abort
        // made elsewhere.
        EXPECT_EQ(pending.Finish(kLongMs).error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        // The device goes on working.
        device->Send(pipe, "after");
        EXPECT_EQ(Read(opened.readChannel[pipe], 64).data, "after");
    }
}

TEST_F(SimTest, ReopenRightAfterACloseWorksBeforeTheDeviceHasSeenIt) {
    auto device = SimDevice::Attach(8);
    for (long i = 0; i < 20; ++i) {
        HANDLE h = OpenHost(device->path());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "open " << i << " error " << GetLastError();
        // With a host connected, a wait of zero must report that the device is not idle.
        EXPECT_FALSE(device->WaitIdle(0));
        // Once the device has taken this open, a close and an open at once.
        const DWORD start = GetTickCount();
        while (device->connects() < 2 * i + 1 && GetTickCount() - start < kLongMs) Sleep(1);
        // The loop above waits for connect number 2 * i + 1, the first open of this round: with i
        // = 3, six came before and this is the seventh. From here to the reopen there must be no
        // wait, or the race under test is gone.
        CloseHandle(h);
        h = OpenHost(device->path());
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "reopen " << i << " error " << GetLastError();
        CloseHandle(h);
        // Lets the device finish with both opens before the next round, which counts on their
        // being in connects().
        EXPECT_TRUE(device->WaitIdle(kLongMs));
    }
    // 20 rounds of two opens, including the reopened handles that were closed at once.
    EXPECT_EQ(device->connects(), 40);
}

// While the device's thread is held up, closes and reopens pile up: each
// reopen still finds the device, and once the thread goes on the live host,
// not one that closed meanwhile, has it.
TEST_F(SimTest, ReopensWhileTheDeviceIsHeldUpFindItAndTheLiveHostGetsIt) {
    auto device = SimDevice::Attach(8);
    HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Manual reset, so once it is set, later calls of the responder pass straight through.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    device->SetResponder([inside, release](const std::string&) {
        SetEvent(inside);
        // The wait is bounded so that a test that ends early cannot block the responder for good.
        WaitForSingleObject(release, kLongMs);
        return std::string();
    });
    HANDLE h = OpenHost(device->path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Write(h, "hold").error, 0u);
    // From here the device is known to be stuck in the responder, so it cannot serve the reopens
    // below.
    ASSERT_EQ(WaitForSingleObject(inside, kLongMs), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) {
        CloseHandle(h);
        h = OpenHost(device->path());
        // ADD_FAILURE instead of ASSERT, because a return from here would skip the release and the
        // cleanup at the end.
        if (h == INVALID_HANDLE_VALUE) ADD_FAILURE() << "reopen " << i << " error " << GetLastError();
        if (h == INVALID_HANDLE_VALUE) break;
    }
    SetEvent(release);
    if (h != INVALID_HANDLE_VALUE) {
        Keep(h);
        device->Send(0, "to the live host");
        EXPECT_EQ(Read(h, 64).data, "to the live host");
    }
    // The responder uses both events, so it is taken out before they are closed.
    device->SetResponder(nullptr);
    CloseHandle(inside);
    CloseHandle(release);
}

// A loaded system may complete an earlier open's connect after a later one's:
// a connect whose host has closed already, seen once a live host is served,
// is counted but leaves the device to the live host.
TEST_F(SimTest, ClosedOpenSeenAfterTheLiveHostLeavesItTheDevice) {
    auto device = SimDevice::Attach(8);
    HANDLE live = Keep(OpenHost(device->path()));
    ASSERT_NE(live, INVALID_HANDLE_VALUE) << GetLastError();
    device->Send(0, "first");
    // Proves that the device is serving this host before the second open arrives.
    ASSERT_EQ(Read(live, 64).data, "first");
    HANDLE closed = OpenHost(device->path());
    ASSERT_NE(closed, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(closed);
    const DWORD start = GetTickCount();
    while (device->connects() < 2 && GetTickCount() - start < kLongMs) Sleep(1);
    // Both opens must be counted before the next Send; otherwise the device might not have met the
    // closed one yet and the test would prove nothing.
    EXPECT_EQ(device->connects(), 2);
    device->Send(0, "still served");
    const Outcome got = Read(live, 64);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.data, "still served");
}

TEST_F(SimTest, NewHostTakesTheDeviceOver) {
    auto device = SimDevice::Attach(8);
    HANDLE first = Keep(OpenHost(device->path()));
    HANDLE second = Keep(OpenHost(device->path()));
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    device->Send(0, "to the second");
    EXPECT_EQ(Read(second, 64).data, "to the second");
    // Either an error from being cut off or the timeout after 500 ms passes; what must not happen
    // is a successful read.
    EXPECT_NE(Read(first, 64, 500).error, 0u);
}

TEST_F(SimTest, ReferenceStringsMakePathsOfAnyLength) {
    AttachOptions options;
    options.serial = "TDSIMLONG";
    // \\?\usb#vid_3b5d&pid_7a10#tdsimlong#{6bdd1fc6-810f-11d0-bec7-08002be2092f}\: 75
    options.referenceString = std::string(255 - 75, 'r');
    auto fits = SimDevice::Attach(2, options);
    EXPECT_EQ(fits->path().size(), 255u);
    // This serial is as long as the first, so the added "r" alone brings the path to 256. It has
    // to differ because both devices are attached at once.
    options.serial = "TDSIMLONH";
    options.referenceString += "r";
    auto tooLong = SimDevice::Attach(2, options);
    EXPECT_EQ(tooLong->path().size(), 256u);
    const auto paths = devsim::InterfacePaths(devsim::ParseGuid("6bdd1fc6-810f-11d0-bec7-08002be2092f"));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), fits->path()), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), tooLong->path()), 1);
    HANDLE h = Keep(OpenHost(fits->path()));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    fits->Send(0, "long");
    EXPECT_EQ(Read(h, 64).data, "long");
}

TEST_F(SimTest, SetupApiListsInstancesByTheirIds) {
    AttachOptions options;
    // B is attached before A, so a listing in order of attachment would fail the comparison at the
    // end.
    options.serial = "TDSIMB";
    auto b = SimDevice::Attach(2, options);
    options.serial = "TDSIMA";
    auto a = SimDevice::Attach(2, options);
    const auto paths = devsim::InterfacePaths(devsim::ParseGuid("6bdd1fc6-810f-11d0-bec7-08002be2092f"));
    const auto ia = std::find(paths.begin(), paths.end(), a->path());
    const auto ib = std::find(paths.begin(), paths.end(), b->path());
    // Both must be found first, as an end iterator would make the order check meaningless.
    ASSERT_NE(ia, paths.end());
    ASSERT_NE(ib, paths.end());
    EXPECT_LT(ia, ib);
}

TEST(ClaimHolderTest, HoldsNamedMutexesForAnotherProcessUntilReleased) {
    const std::string subject = "\\\\.\\TdsimClaimProbe";
    // The subject with its backslashes turned into @, inside Mervalun[...]. The holder's second
    // list takes full names as they are.
    const char* name = "Mervalun[@@.@TdsimClaimProbe]";
    {
        devsim::ClaimHolder holder({subject}, {"Mervalun[tdsim whole name]"});
        ASSERT_TRUE(holder.holding());
        // CreateMutexA also succeeds when the name exists and then returns a handle to that mutex,
        // so the last error is what tells the cases apart.
        HANDLE probe = CreateMutexA(nullptr, FALSE, name);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // A named mutex lives until its last handle is closed; a probe left open would keep the
        // name in use and break the final check.
        CloseHandle(probe);
        probe = CreateMutexA(nullptr, FALSE, "Mervalun[tdsim whole name]");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        CloseHandle(probe);

        devsim::ClaimHolder second({subject});
        // The first holder has the subject, so a second one for the same subject must report that
        // it holds nothing.
        EXPECT_FALSE(second.holding());
        holder.Release();
    }
    HANDLE probe = CreateMutexA(nullptr, FALSE, name);
    // No error means that this call created the mutex, so no handle to the earlier one is left.
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(probe);
}

}  // namespace
