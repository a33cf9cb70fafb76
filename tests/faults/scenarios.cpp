/*
 * Runs named scenarios against a loaded copy of the library and records a problem for whatever
 * breaks its promises, both with no failure and with an injected one. World::Fresh attaches the
 * simulated devices a scenario names by letter, the scenario calls the library through the
 * pointers Bind found, and World::Idle and World::Pending look for what was left open or running.
 * The checks in Run are strict without a failure; under one they accept an error status but not a
 * false success. Submitted transfers end on other threads, so their records live in the static
 * g_book, which the callbacks fill and CheckTracked reads after the close.
 */
#include "scenarios.h"

#include <cstring>

#include <algorithm>
#include <mutex>

#include "diag/log_cut.h"
#include "injector.h"
#include "sim_client.h"
#include "sim_device.h"
#include "stub/stub_peer.h"
#include "support/process_stats.h"

namespace faults {

// The error log is switched on because failed calls are checked against the lines they write. The
// world's copy, the copy in ProcessDetach and the ones in BareUnloadHandles start from these same
// settings.
const char kIni[] = "[Stub]\r\nIpAddress=.\r\n[ErrorLog]\r\nEnable=1\r\n";

namespace {

// kWait is for calls that should find their data, kShort for receives that are meant to time out,
// so an expected Timeout costs 50 ms and not two seconds.
constexpr DWORD kWait = 2000;
constexpr DWORD kShort = 50;
// In a USB endpoint address the top bit gives the direction: 0x01 is endpoint 1 towards the
// device, 0x81 endpoint 1 towards the host.
constexpr UCHAR kUsbOut = 0x01;
constexpr UCHAR kUsbIn = 0x81;
constexpr DeviceType kKestruneType = 8;
constexpr DeviceType kSetupApiType = 2;
constexpr DeviceType kThreeType = 4;
constexpr DeviceType kUsbType = 13;
// The name of a mutex. NoClaim tries to open it after a close, and Fresh attaches the device with
// number 0 so that the name fits.
constexpr char kKestruneClaim[] = "Mervalun[@@.@Kestrune0]";

// Tells whether a status must have left a line in the error log. NoDevice and DeviceBusy count as
// ordinary answers, so no line is asked for; a Timeout does need one.
bool Reported(StatusCode s) { return s != Ok && s != NoDevice && s != DeviceBusy; }

std::string StatusText(StatusCode s) { return std::to_string(static_cast<int>(s)); }

// Reads the byte count from bytes 4 to 7 of a request, lowest byte first: 04 00 00 00 gives 4, and
// 00 02 00 00 gives 512. The top byte is widened to unsigned before the shift, so a value from
// 0x80 up does not run into the sign bit of an int.
uint32_t Count(const stubtest::Packet& p) {
    return p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
}

}  // namespace

// ---- the world -------------------------------------------------------------

struct World::Devices {
    // Owned here and replaced by Fresh. A pointer is null when the current scenario did not ask
    // for that device, so Idle, PendingNow and Pending test each one before use.
    std::unique_ptr<devsim::SimDevice> kestrune, setupApi, three;
    std::unique_ptr<usbsim::Device> usb;
    std::unique_ptr<stubtest::ScriptedPeer> stub;
    // The stub's echo: what it was sent and has not given back yet.
    std::mutex mutex;
    std::string echo;
    // How many bytes of the peer's whole record of sent data have already been copied into echo.
    // The next send request copies only what lies past this mark.
    size_t taken = 0;
    // Set by Idle and compared by Pending, so for the stub Idle has to run before Pending in each
    // round.
    size_t stubRequestsAtIdle = 0;
};

// Looks up every export first and then tests them together, so a false return means at least one
// is missing and its pointer is null.
bool Bind(const testkit::LibraryDir& lib, Api* api) {
    api->Open = lib.Proc<decltype(api->Open)>("Tandrelo_OpenDevice");
    api->Close = lib.Proc<decltype(api->Close)>("Tandrelo_CloseDevice");
    api->Send = lib.Proc<decltype(api->Send)>("Tandrelo_SendData");
    api->Recv = lib.Proc<decltype(api->Recv)>("Tandrelo_RecvData");
    api->RecvOnPipe = lib.Proc<decltype(api->RecvOnPipe)>("Tandrelo_RecvDataPipe");
    api->RecvDual = lib.Proc<decltype(api->RecvDual)>("Tandrelo_RecvDualPipe");
    api->RecvEx = lib.Proc<decltype(api->RecvEx)>("Tandrelo_RecvDataEx");
    api->RecvPipe = lib.Proc<decltype(api->RecvPipe)>("Tandrelo_RecvPipe");
    api->GetRecvResult = lib.Proc<decltype(api->GetRecvResult)>("Tandrelo_GetRecvOverlappedResult");
    api->GetRecvCancel = lib.Proc<decltype(api->GetRecvCancel)>("Tandrelo_GetRecvCancel");
    api->ControlTransfer = lib.Proc<decltype(api->ControlTransfer)>("Tandrelo_ControlTransfer");
    api->Watch = lib.Proc<decltype(api->Watch)>("Tandrelo_WatchDevices");
    api->Unwatch = lib.Proc<decltype(api->Unwatch)>("Tandrelo_UnwatchDevices");
    api->SendStrcode = lib.Proc<decltype(api->SendStrcode)>("Tandrelo_SendStrcode");
    api->RecvStrcode = lib.Proc<decltype(api->RecvStrcode)>("Tandrelo_RecvStrcode");
    api->SubmitRecv = lib.Proc<decltype(api->SubmitRecv)>("Tandrelo_SubmitRecv");
    api->SubmitSend = lib.Proc<decltype(api->SubmitSend)>("Tandrelo_SubmitSend");
    api->CancelTransfer = lib.Proc<decltype(api->CancelTransfer)>("Tandrelo_CancelTransfer");
    api->WaitTransfer = lib.Proc<decltype(api->WaitTransfer)>("Tandrelo_WaitTransfer");
    return api->SubmitRecv && api->SubmitSend && api->CancelTransfer && api->WaitTransfer &&
           api->Open && api->Close && api->Send && api->Recv && api->RecvOnPipe && api->RecvDual &&
           api->RecvEx && api->RecvPipe && api->GetRecvResult && api->GetRecvCancel &&
           api->ControlTransfer && api->SendStrcode && api->RecvStrcode && api->Watch && api->Unwatch;
}

// The settings file is written before the load, so the library finds it from its first call on.
// Devices left over from an earlier run are removed first, since they could otherwise be found by
// an open.
World::World() : devices_(new Devices) {
    devsim::RemoveLeftoverDevices();
    usbsim::Sim();
    lib_.WriteIni(kIni);
    lib_.Load();
    Bind(lib_, &api_);
}

// The devices go first, in the body, because members such as the library's directory are destroyed
// only after it.
World::~World() { devices_.reset(); }

// Each letter of needs asks for one device: k, i, 3, u or s; an empty string asks for none. All
// old devices are dropped before a new one is attached, including those not wanted now, so an open
// that searches for a device cannot find one from the round before.
void World::Fresh(const char* needs) {
    Devices& d = *devices_;
    const std::string n = needs;
    auto want = [&n](char c) { return n.find(c) != std::string::npos; };
    d.kestrune.reset();
    d.setupApi.reset();
    d.three.reset();
    d.usb.reset();
    d.stub.reset();
    if (want('k')) {
        devsim::AttachOptions options;
        options.kestruneNumber = 0;
        d.kestrune = devsim::SimDevice::Attach(kKestruneType, options);
        d.kestrune->SetResponder(devsim::SimDevice::Echo());
    }
    if (want('i')) d.setupApi = devsim::SimDevice::Attach(kSetupApiType);
    if (want('3')) d.three = devsim::SimDevice::Attach(kThreeType);
    if (want('u')) {
        d.usb = std::make_unique<usbsim::Device>(kUsbType,
                                                 usbsim::Layout({usbsim::Bulk(kUsbIn), usbsim::Bulk(kUsbOut)}));
    }
    if (want('s')) {
        // Needs no lock: the old peer is gone and the new one, whose handler shares these fields,
        // is not made yet.
        d.echo.clear();
        d.taken = 0;
        d.stub = std::make_unique<stubtest::ScriptedPeer>([&d](stubtest::ScriptedPeer& peer,
                                                               const stubtest::Packet& request) {
            if (stubtest::AnswerHelloGoodbye(peer, request)) return;
            std::lock_guard<std::mutex> lock(d.mutex);
            // A send. peer.sent() returns everything received so far, so only the part past taken
            // is new: after "ping" taken is 4, and a following "more" adds just its own four bytes
            // to echo. The reply confirms the count the request asked for.
            if (request[0] == 0x01) {
                const std::string sent = peer.sent();
                d.echo += sent.substr(std::min(d.taken, sent.size()));
                d.taken = sent.size();
                peer.Send(stubtest::Reply(0, 0, Count(request)));
            } else if (request[0] == 0x81) {
                // With nothing to give back the peer answers at once with a reply that carries no
                // data. The receives that expect a Timeout end up here.
                if (d.echo.empty()) {
                    peer.Send(stubtest::Reply(1, 1));
                    return;
                }
                // Gives at most what was asked for and keeps the rest for the next request: with
                // "pingmore" waiting and a count of 4, "ping" goes out and "more" stays. The data
                // goes before the reply that ends the request.
                const size_t n = std::min<size_t>(d.echo.size(), Count(request));
                peer.Data(d.echo.substr(0, n));
                d.echo.erase(0, n);
                peer.Send(stubtest::Reply(1, 0));
            }
        });
    }
}

// Waits until the devices see no open client. It goes on after one fails, so the others still get
// their time to finish and the stub's request count is still taken.
bool World::Idle() {
    Devices& d = *devices_;
    bool idle = true;
    for (devsim::SimDevice* sim : {d.kestrune.get(), d.setupApi.get(), d.three.get()}) {
        if (sim != nullptr && !sim->WaitIdle()) idle = false;
    }
    if (d.usb != nullptr) {
        // The unsigned difference of two tick counts stays right when the counter wraps, so the
        // wait ends after about five seconds in any case. The clients are then counted once more
        // to decide.
        const DWORD start = GetTickCount();
        while (d.usb->OpenClients() != 0 && GetTickCount() - start < 5000) Sleep(10);
        if (d.usb->OpenClients() != 0) idle = false;
    }
    if (d.stub != nullptr) {
        // The peer records a request a moment after the host wrote it: the
        // count is taken once it has seen each host's close.
        if (!d.stub->WaitForEverySessionEnded(5000)) idle = false;
        d.stubRequestsAtIdle = d.stub->requests().size();
    }
    return idle;
}

// Looks at the WinUSB device alone, without waiting, so it can be used right after a call returns.
// The text names the pipe in decimal: 0x81 shows as "WinUSB pipe 129".
std::string World::PendingNow() {
    Devices& d = *devices_;
    std::string pending;
    if (d.usb != nullptr) {
        for (UCHAR pipe : {kUsbIn, kUsbOut}) {
            if (d.usb->Pending(pipe) != 0) pending += "WinUSB pipe " + std::to_string(pipe) + " ";
        }
    }
    return pending;
}

std::string World::Pending() {
    Devices& d = *devices_;
    std::string pending = PendingNow();
    if (d.stub != nullptr) {
        // Nothing asks the stub for anything once the device is closed.
        Sleep(100);
        if (d.stub->requests().size() != d.stubRequestsAtIdle) pending += "stub requests after close ";
    }
    return pending;
}

// ---- checks ----------------------------------------------------------------

void Run::Problem(const std::string& text) { problems_.push_back(text); }

void Run::NothingLeftRunning(const char* call) {
    const std::string pending = world_.PendingNow();
    if (!pending.empty()) Problem(std::string(call) + " returned with a request pending: " + pending);
}

// Checks a returned status and what the call left behind; true means the wanted status came. Under
// an injected failure another error is accepted, but Ok in its place is a problem: for a wanted
// Timeout, IoError just returns false, while Ok is recorded. ProcessDetach passes false for
// logged, as its calls go through a second copy with a directory of its own.
bool Run::Expect(const char* call, StatusCode got, StatusCode want, bool logged) {
    NothingLeftRunning(call);
    // Unlike a pass-through read, no request of these calls is the caller's.
    const std::string inFlight = RequestsInFlight();
    if (!inFlight.empty()) Problem(std::string(call) + " returned with a request under way on file " + inFlight);
    if (logged && Reported(got)) ExpectLine(call, got);
    if (got == want) return true;
    if (!injected_) {
        Problem(std::string(call) + " gave " + StatusText(got) + " for " + StatusText(want));
    } else if (got == Ok) {
        Problem(std::string(call) + " gave Ok under a failure, for " + StatusText(want));
    }
    return false;
}

// The same check for calls that return a BOOL-like value and set the last error. A wantError of 0
// asks for success; any other value asks for a failure with exactly that error.
bool Run::ExpectTrue(const char* call, int got, DWORD wantError) {
    // Must stay the first statement: the string work and the checks below may make system calls
    // that overwrite the last error.
    const DWORD error = GetLastError();
    // Every failure of the pass-through calls writes a line, but a read under way.
    const bool underWay = got == 0 && error == ERROR_IO_PENDING && std::string(call) == "Tandrelo_RecvPipe";
    if (!underWay) NothingLeftRunning(call);
    if (got == 0 && !underWay) ExpectLine(call, IoError);
    const bool ok = wantError == 0 ? got != 0 : got == 0 && error == wantError;
    if (ok) return true;
    if (!injected_) {
        Problem(std::string(call) + " gave " + std::to_string(got) + " with error " + std::to_string(error));
    } else if (got != 0 && wantError != 0) {
        Problem(std::string(call) + " succeeded under a failure");
    } else if (got == 0 && error == 0) {
        // Even under an injected failure a call must say why it failed; a zero result with error 0
        // would leave the caller with nothing to act on.
        Problem(std::string(call) + " failed with no error");
    }
    return false;
}

void Run::ExpectData(const char* call, const std::string& got, const std::string& want) {
    if (got != want) Problem(std::string(call) + " gave Ok with " + std::to_string(got.size()) +
                             " bytes other than the " + std::to_string(want.size()) + " sent");
}

// ---- scenario steps --------------------------------------------------------

namespace {

// Returns null when the open failed, and Close accepts that null. The library writes the type it
// found into request; a found of 0 skips that check, and other callers use it to see what TypeAny
// was resolved to.
TandreloDevice Open(Run& r, DeviceType type, DeviceType found = 0) {
    TandreloDevice handle = nullptr;
    DeviceType request = type;
    const StatusCode status = r.api().Open(&handle, &request);
    if (!r.Expect("Tandrelo_OpenDevice", status, Ok)) return nullptr;
    if (found != 0 && request != found) r.Problem("open found type " + std::to_string(request));
    return handle;
}

// A close that fails leaves what it could not release for the next close,
// which must then finish.
void Close(Run& r, TandreloDevice handle) {
    if (handle == nullptr) return;
    const StatusCode status = r.api().Close(handle);
    // Expect runs in both cases and records the first result. The second close is tried only under
    // an injected failure, since the handle is finished with once a close gives Ok.
    if (r.Expect("Tandrelo_CloseDevice", status, Ok) || !r.injected()) return;
    const StatusCode again = r.api().Close(handle);
    r.Expect("Tandrelo_CloseDevice", again, Ok);
    // Needed beside Expect, which lets an error status pass while a failure is injected. The retry
    // has no such excuse.
    if (again != Ok) r.Problem("a second close gave " + StatusText(again));
}

// The length goes in as the size and comes back as what was sent, so Ok with a smaller length,
// such as 3 for "ping", is recorded.
bool Send(Run& r, TandreloDevice h, const std::string& bytes) {
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const StatusCode status = r.api().Send(h, bytes.data(), &length, kWait);
    // The send step writes its line, and the call its own.
    if (Reported(status)) r.ExpectLine("Tandrelo_SendData", status);
    if (!r.Expect("Tandrelo_SendData", status, Ok)) return false;
    if (length != bytes.size()) r.Problem("send gave Ok for " + std::to_string(length) + " bytes");
    return true;
}

// Receives on pipe 0 (or another pipe); a want of "" expects a Timeout.
bool Receive(Run& r, TandreloDevice h, const std::string& want, uint32_t pipe = 0) {
    // Filled with a byte that is neither zero nor test data, so the check for zeroed leftovers
    // below can tell a cleared byte from an untouched one.
    std::string buffer(64, '\x5A');
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const DWORD timeout = want.empty() ? kShort : kWait;
    const StatusCode status = pipe == 0 ? r.api().Recv(h, &buffer[0], &length, timeout)
                                        : r.api().RecvOnPipe(h, pipe, &buffer[0], &length, timeout);
    const char* name = pipe == 0 ? "Tandrelo_RecvData" : "Tandrelo_RecvDataPipe";
    if (!r.Expect(name, status, want.empty() ? Timeout : Ok)) {
        if (status != Ok && length != 0) r.Problem(std::string(name) + " failed with a length");
        return false;
    }
    if (status == Ok) r.ExpectData(name, buffer.substr(0, length), want);
    // After Ok the bytes past the reported length must be zero: for "ping" these are bytes 4 to 63
    // of the 64. On an expected Timeout this is not asked.
    if (status == Ok && buffer.find_first_not_of('\0', length) != std::string::npos) {
        r.Problem(std::string(name) + " left the rest of the buffer unzeroed");
    }
    return true;
}

// A named mutex exists as long as some handle to it is open, so being able to open it after the
// close means the claim is still held. The handle opened here is closed again at once, or the test
// itself would keep the name alive for the next round.
bool NoClaim(Run& r) {
    // A failed release may leave the claim itself; it is counted apart.
    if (r.injected() && LastHit().release) return true;
    HANDLE claim = OpenMutexA(SYNCHRONIZE, FALSE, kKestruneClaim);
    if (claim == nullptr) return true;
    CloseHandle(claim);
    r.Problem("the device's claim outlived its close");
    return false;
}

World::Devices& D(Run& r) { return r.world().devices(); }

// ---- scenarios -------------------------------------------------------------

void OpenKestrune(Run& r) {
    Close(r, Open(r, kKestruneType));
    NoClaim(r);
}

// The request is for TypeAny, and only the setupApi device is attached, so the type written back
// must be that one.
void OpenAnyThroughSetupApi(Run& r) { Close(r, Open(r, TypeAny, kSetupApiType)); }

void OpenThreeHandles(Run& r) { Close(r, Open(r, kThreeType)); }

void OpenWinUsb(Run& r) { Close(r, Open(r, kUsbType)); }

void OpenStub(Run& r) { Close(r, Open(r, TypeStub)); }

// The device echoes, so the first receive gets the bytes just sent and the second finds nothing
// and must time out. A step that fails under injection skips the rest, but the close is still
// made.
void KestruneSendReceive(Run& r) {
    TandreloDevice h = Open(r, kKestruneType);
    if (h != nullptr && Send(r, h, "ping") && Receive(r, h, "ping")) Receive(r, h, "");
    Close(r, h);
    NoClaim(r);
}

void ThreeHandleTransfers(Run& r) {
    TandreloDevice h = Open(r, kThreeType);
    if (h != nullptr && Send(r, h, "ping")) {
        // This device has no echo. The send is checked on the device's side, then pipe 1 is given
        // data while pipe 0 stays empty, which shows that the two are not mixed up.
        if (D(r).three->Receive(4, kWait) != "ping") r.Problem("the device did not get the send");
        D(r).three->Send(1, "abc");
        if (Receive(r, h, "abc", 1)) Receive(r, h, "");
    }
    Close(r, h);
}

void WinUsbTransfers(Run& r) {
    TandreloDevice h = Open(r, kUsbType);
    if (h != nullptr && Send(r, h, "ping")) {
        if (D(r).usb->TakeWritten(kUsbOut, 4, kWait) != "ping") r.Problem("the device did not get the send");
        D(r).usb->QueueIn(kUsbIn, "pong");
        if (Receive(r, h, "pong")) Receive(r, h, "");
    }
    Close(r, h);
}

void StubTransfers(Run& r) {
    TandreloDevice h = Open(r, TypeStub);
    if (h != nullptr && Send(r, h, "ping") && Receive(r, h, "ping")) Receive(r, h, "");
    Close(r, h);
}

void DualReceive(Run& r) {
    TandreloDevice h = Open(r, kThreeType);
    if (h != nullptr) {
        D(r).three->Send(0, "aa");
        D(r).three->Send(1, "bbb");
        std::string a(16, 'x'), b(16, 'x');
        int32_t lengthA = 16, lengthB = 16;
        // Start values that are no real status, so a slot the library never set cannot pass for
        // Ok.
        StatusCode statusA = -99, statusB = -99;
        const StatusCode status = r.api().RecvDual(h, 0, &a[0], &lengthA, &statusA, 1, &b[0], &lengthB,
                                                   &statusB, kWait);
        // Its lines go under the short name.
        if (r.Expect("Tandrelo_RecvDual", status, Ok)) {
            if (statusA != Ok || statusB != Ok) r.Problem("dual receive: Ok with a failed slot");
            r.ExpectData("Tandrelo_RecvDualPipe A", a.substr(0, lengthA), "aa");
            r.ExpectData("Tandrelo_RecvDualPipe B", b.substr(0, lengthB), "bbb");
        } else if ((status == Timeout || status == IoError) && statusA == Ok && statusB == Ok) {
            // The result is that of a failed slot; the early failures set none.
            r.Problem("dual receive failed with both slots Ok");
        }
    }
    Close(r, h);
}

void ChunkedReceive(Run& r) {
    TandreloDevice h = Open(r, kKestruneType);
    if (h != nullptr) {
        // Both pieces are queued before the call. The receive must join them and stop after the
        // shorter one, giving 512 + 100 = 612 bytes although the buffer holds 2048.
        const std::string first(512, 'p'), last(100, 'q');
        D(r).kestrune->Send(0, first);
        D(r).kestrune->Send(0, last);
        std::string buffer(2048, 'x');
        uint32_t length = static_cast<uint32_t>(buffer.size());
        const StatusCode status = r.api().RecvEx(h, &buffer[0], &length, kWait, nullptr, 0);
        if (r.Expect("Tandrelo_RecvDataEx", status, Ok)) {
            r.ExpectData("Tandrelo_RecvDataEx", buffer.substr(0, length), first + last);
        }
    }
    Close(r, h);
}

// The pass-through read, then a read cancelled and collected.
void PassThrough(Run& r) {
    TandreloDevice h = Open(r, kKestruneType);
    // Manual-reset, so it stays signalled after the first read and has to be reset before the
    // second one uses it.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool open = h != nullptr;
    if (open) {
        D(r).kestrune->Send(0, "xyz");
        char buffer[16] = {};
        uint32_t n = 0;
        OVERLAPPED ov = {};
        ov.hEvent = event;
        int started = r.api().RecvPipe(h, 0, buffer, sizeof buffer, &n, &ov);
        // The read may finish at once or go on in the background; both ways are collected through
        // the same OVERLAPPED. The last error is tested straight after the call, before anything
        // can change it.
        if (started || GetLastError() == ERROR_IO_PENDING) {
            if (r.ExpectTrue("Tandrelo_GetRecvOverlappedResult", r.api().GetRecvResult(h, 0, &ov, &n, 1))) {
                r.ExpectData("Tandrelo_GetRecvOverlappedResult", std::string(buffer, n), "xyz");
            }
            // Nothing more to read: this one waits until cancelled.
            ResetEvent(event);
            // Cleared for reuse only now that the first read has been collected. The system writes
            // to an OVERLAPPED until its request ends.
            ov = {};
            ov.hEvent = event;
            started = r.api().RecvPipe(h, 0, buffer, sizeof buffer, &n, &ov);
            const DWORD error = GetLastError();
            if (started) {
                r.Problem("a read of nothing completed");
            } else if (error == ERROR_IO_PENDING) {
                if (r.ExpectTrue("Tandrelo_GetRecvCancel", r.api().GetRecvCancel(h, 0))) {
                    // The cancel only asks for the end. This waiting collect makes sure the read
                    // is over before buffer and ov, which are on the stack, go out of scope, and
                    // the result must be that it was aborted.
                    r.ExpectTrue("Tandrelo_GetRecvOverlappedResult", r.api().GetRecvResult(h, 0, &ov, &n, 1),
                                 ERROR_OPERATION_ABORTED);
                } else {
                    // The caller's last resort: the close ends the read.
                    Close(r, h);
                    // Keeps the close at the end from using a handle that has already been closed.
                    open = false;
                    if (WaitForSingleObject(event, 3000) != WAIT_OBJECT_0) {
                        r.Problem("a read outlived the close");
                    }
                }
            } else {
                // A read that neither completed nor is pending has failed. Asking for
                // ERROR_IO_PENDING turns that into a problem in a plain run, and under injection
                // checks that an error was set.
                r.ExpectTrue("Tandrelo_RecvPipe", started, ERROR_IO_PENDING);
            }
        } else {
            r.ExpectTrue("Tandrelo_RecvPipe", started, ERROR_IO_PENDING);
        }
    }
    if (open) Close(r, h);
    CloseHandle(event);
}

void ControlTransfer(Run& r) {
    TandreloDevice h = Open(r, kUsbType);
    if (h != nullptr) {
        usbsim::Sim().SetControlResponse(D(r).usb->id(), "\x01\x00", 2);
        // The standard GET_STATUS request to the device: 0x80 is device to host, request 0, and
        // the last two bytes give a length of 2, low byte first. The answer holds a zero byte, so
        // it is compared with an explicit length.
        const unsigned char setup[8] = {0x80, 0x00, 0, 0, 0, 0, 2, 0};
        char buffer[2] = {'x', 'x'};
        uint32_t n = 0;
        if (r.ExpectTrue("Tandrelo_ControlTransfer", r.api().ControlTransfer(h, setup, buffer, 2, &n, nullptr))) {
            r.ExpectData("Tandrelo_ControlTransfer", std::string(buffer, n), std::string("\x01\x00", 2));
        }
    }
    Close(r, h);
}

void StrcodeCalls(Run& r) {
    TandreloDevice h = Open(r, kKestruneType);
    const StatusCode sent = h != nullptr ? r.api().SendStrcode(h, "[02][41][03]", kWait) : StatusCode{Ok};
    // The send step writes its line, and the call its own. A failed
    // allocation of the coded bytes ends the call before the send step.
    if (Reported(sent) && sent != NoMemory) r.ExpectLine("Tandrelo_SendData", sent);
    if (h != nullptr && r.Expect("Tandrelo_SendStrcode", sent, Ok)) {
        // Each received byte is written as four characters such as "[02]", so 16 bytes need 64 and
        // one more for the terminator. The three echoed bytes fill 12 of them.
        std::string text(4 * 16 + 1, 'x');
        const uint32_t count = 16;
        // count is const and cannot report the length, so the text is measured up to its
        // terminator. With no terminator the whole buffer is compared, and that fails.
        const StatusCode status = r.api().RecvStrcode(h, &text[0], &count, kWait);
        if (r.Expect("Tandrelo_RecvStrcode", status, Ok)) {
            r.ExpectData("Tandrelo_RecvStrcode", text.substr(0, text.find('\0')), "[02][41][03]");
        }
    }
    Close(r, h);
}

// The failure line of a call, with the settings file read and the log over
// its limit cut first: the cut keeps the newest lines, and no line is torn.
void LogLine(Run& r) {
    testkit::LibraryDir& lib = r.world().lib();
    std::string big;
    int i = 0;
    while (big.size() <= 110000) {
        char line[128];
        // Each line is 100 characters and a line end, 102 bytes, so the loop stops at 1079 lines
        // or 110058 bytes. The time goes up by one millisecond per line, which makes the lines
        // differ and lets the newest one be searched for by its text.
        std::snprintf(line, sizeof line, "[#2026/12/24 %02d:%02d:%02d.%03d]%-32s:Status=0x%08x:GetLastError=0x%08x\r\n",
                      i / 3600000 % 24, i / 60000 % 60, i / 1000 % 60, i % 1000, "Tandrelo_RecvData",
                      0xfffffffdu, 121u);
        big += line;
        ++i;
    }
    const std::string lastLine = big.substr(big.rfind("[#", big.size() - 3));
    testkit::WriteFileBytes(lib.LogPath(), big);
    // A made-up handle gives a call that must fail with BadHandle and log it; writing that line to
    // a log this long brings on the cut.
    r.Expect("Tandrelo_CloseDevice", r.api().Close(reinterpret_cast<TandreloDevice>(0x1234)), BadHandle);
    const std::string after = testkit::ReadFileBytes(lib.LogPath());
    // The cut rewrites the log in place: a write that fails there loses what
    // it was writing. A failed read must leave the log as it was.
    const Hit hit = LastHit();
    const bool writeFailed = r.injected() && hit.happened && (hit.function == "fputs" || hit.function == "fputc");
    if (after.find(lastLine) == std::string::npos && !writeFailed) r.Problem("the log lost its newest line");
    for (const std::string& line : lib.LogLines()) {
        testkit::LogEntry entry;
        if (!line.empty() && !testkit::ParseLogLine(line, &entry)) {
            r.Problem("a torn log line: " + line.substr(0, 60));
            break;
        }
    }
    if (!r.injected() && after.size() > kLogCutAbove) r.Problem("the log was not cut");
    // What the call wrote is left for the check of the lines.
    const size_t kept = after.find(lastLine);
    // Takes the filler out of the log again, up to and including its newest line, so that the
    // later check sees only what the call wrote. If that line is gone the log is left as it is.
    testkit::WriteFileBytes(lib.LogPath(),
                            kept == std::string::npos ? after : after.substr(kept + lastLine.size()));
}

// Unloading the DLL closes what is still open.
void ProcessDetach(Run& r) {
    // A second copy in its own directory, so it can be unloaded while the world's copy stays
    // loaded. It has its own import table and must be given the wrappers separately, or its calls
    // would not be counted or failed.
    testkit::LibraryDir lib("detach");
    lib.WriteIni(kIni);
    if (lib.Load() == nullptr) {
        r.Problem("the copy did not load");
        return;
    }
    faults::Install(lib.module());
    Api api;
    if (!Bind(lib, &api)) {
        r.Problem("the copy lacks exports");
        return;
    }
    for (DeviceType type : {kKestruneType, static_cast<DeviceType>(TypeStub)}) {
        TandreloDevice handle = nullptr;
        DeviceType request = type;
        r.Expect("Tandrelo_OpenDevice", api.Open(&handle, &request), Ok, false);
    }
    // The two handles were left open on purpose: the unload has to release them, and the claim
    // must be gone afterwards.
    lib.Unload();
    NoClaim(r);
}

// A watch of the Kestrune device, every call of its thread failed in turn: the
// watch reports the failure (IoError, NoMemory), or it goes on and ends; an
// arrival it reports is of the device that is there. Nothing hangs.
struct ArrivalSeen {
    // Shared between the watch's callback and the scenario. The callback counts with interlocked
    // operations and sets the event last, so a scenario woken by the event sees the counts of that
    // arrival.
    HANDLE event;
    volatile LONG count;
    volatile LONG wrong;
    static void TANDRELO_CALL Proc(uintptr_t user, uint32_t kind, int32_t type, const char* path) {
        auto* self = reinterpret_cast<ArrivalSeen*>(user);
        if (kind != TandreloDeviceArrived || type != kKestruneType || std::strcmp(path, "\\\\.\\Kestrune0") != 0) {
            InterlockedIncrement(&self->wrong);
        }
        InterlockedIncrement(&self->count);
        SetEvent(self->event);
    }
};

void WatchKestrune(Run& r) {
    ArrivalSeen seen = {CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
    if (seen.event == nullptr) {
        r.Problem("no event for the test");
        return;
    }
    void* watch = nullptr;
    // TandreloWatchPresent asks for devices that are already there, and Fresh attached this one
    // before the scenario began, so no new arrival is needed. The callback gets the address of
    // seen, which is on this stack.
    const StatusCode status = r.api().Watch(kKestruneType, TandreloWatchPresent, ArrivalSeen::Proc,
                                            reinterpret_cast<uintptr_t>(&seen), &watch);
    if (r.Expect("Tandrelo_WatchDevices", status, Ok)) {
        const bool arrived = WaitForSingleObject(seen.event, 5000) == WAIT_OBJECT_0;
        // Under a failure the device may go unseen (its name's look-up failed); never a made-up one.
        if (!arrived && !r.injected()) r.Problem("the present device was not reported");
        if (seen.wrong != 0) r.Problem("an event that is not the device's arrival");
        r.Expect("Tandrelo_UnwatchDevices", r.api().Unwatch(watch), Ok);
        // After the unwatch the count must stand still. It is read, given 50 ms and read again; a
        // later callback would be writing to a record about to go out of scope.
        const LONG after = seen.count;
        Sleep(50);
        if (seen.count != after) r.Problem("an event after the unwatch");
    }
    CloseHandle(seen.event);
}

// ---- submitted transfers -----------------------------------------------------

// Sends and receives submitted with callbacks and without, one cancelled, one
// timed out, two ended by the close, and a callback that submits again.
// Whatever fails: every transfer submitted Ok ends exactly once (one callback
// or one collect), never with made-up data, and the bytes past what it
// reports stay as they were.
constexpr size_t kCanaryBytes = 16;
constexpr char kCanaryFill = '\x5C';
// The longest a transfer may take past its time-out before it counts as
// never ended: a stub transfer waits its turn behind one before it.
constexpr DWORD kEndSlack = 2 * kWait + 5000;

// One transfer from submit to end: Track sets it up, SubmitOne fills submitted and value, and the
// end comes from TransferEnded when withProc is set or from AwaitEnd when it is not. CheckTracked
// then judges it. The statuses start at -1, which shows they were not set.
struct Tracked {
    const char* name = "";
    bool send = false;
    bool withProc = false;
    DWORD timeout = 0;
    std::string data;  // a send's bytes
    uint32_t capacity = 0;
    std::vector<char> bytes;  // the buffer and its canary bytes
    bool tried = false;
    StatusCode submitted = -1;
    TandreloTransfer value = nullptr;
    volatile LONG ends = 0;  // callbacks, or collects that gave its end
    TandreloTransfer seen = nullptr;  // the value a callback was given
    // A second end, for the report.
    TandreloTransfer laterSeen = nullptr;
    StatusCode laterStatus = -1;
    StatusCode status = -1;
    uint32_t length = 0;
    volatile LONG onCaller = 0;  // a callback ran on the scenario's thread
    HANDLE ended = nullptr;
    Tracked* resubmit = nullptr;  // what its callback submits
};

// Static: a callback that comes late, or twice, still finds its record.
struct AsyncBook {
    const Api* api = nullptr;
    TandreloDevice device = nullptr;
    DWORD caller = 0;
    Tracked t[8];
};
AsyncBook g_book;

// Declared ahead because the two call each other: SubmitOne passes TransferEnded to the library,
// and TransferEnded may submit the next transfer.
void SubmitOne(Tracked& t);

void TANDRELO_CALL TransferEnded(uintptr_t user, TandreloTransfer transfer, StatusCode status,
                                 uint32_t length) {
    Tracked& t = *reinterpret_cast<Tracked*>(user);
    if (GetCurrentThreadId() == g_book.caller) InterlockedExchange(&t.onCaller, 1);
    // The first end is the one kept; a later one only counts.
    if (InterlockedIncrement(&t.ends) != 1) {
        t.laterStatus = status;
        t.laterSeen = transfer;
        return;
    }
    t.seen = transfer;
    t.status = status;
    t.length = length;
    // Comes before the event is set, so once AwaitEnd returns for this transfer, the one submitted
    // here is already under way and its record is filled in.
    if (t.resubmit != nullptr) SubmitOne(*t.resubmit);
    SetEvent(t.ended);
}

void SubmitOne(Tracked& t) {
    const Api& api = *g_book.api;
    const TandreloTransferProc proc = t.withProc ? TransferEnded : nullptr;
    const uintptr_t user = reinterpret_cast<uintptr_t>(&t);
    // A recognisable wrong value: a submit that fails must overwrite it with null, which
    // CheckTracked tests. Starting from null would hide a library that leaves it alone.
    TandreloTransfer value = reinterpret_cast<TandreloTransfer>(0x77);
    t.tried = true;
    t.submitted = t.send ? api.SubmitSend(g_book.device, 0, t.bytes.data(), t.capacity, t.timeout, proc, user, &value)
                         : api.SubmitRecv(g_book.device, 0, t.bytes.data(), t.capacity, t.timeout, proc, user, &value);
    // The callback may have run before the submit returned, when this field was not set yet. That
    // is why it stores what it was given in seen, and the two are compared only after the close.
    t.value = value;
}

Tracked& Track(int i, const char* name, bool send, bool withProc, DWORD timeout, const std::string& data = "") {
    Tracked& t = g_book.t[i];
    // The event outlives the record: it is made once for each slot and carried over the assignment
    // below, which would otherwise lose the handle.
    HANDLE ended = t.ended != nullptr ? t.ended : CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(ended);
    t = Tracked{};
    t.ended = ended;
    t.name = name;
    t.send = send;
    t.withProc = withProc;
    t.timeout = timeout;
    t.data = data;
    t.capacity = send ? static_cast<uint32_t>(data.size()) : 64;
    // The buffer and 16 canary bytes behind it. A send of "ping" gets 4 + 16 = 20 bytes and a
    // receive 64 + 16 = 80, all holding the fill byte until a send's data is copied in.
    t.bytes.assign(t.capacity + kCanaryBytes, kCanaryFill);
    if (send) std::copy(data.begin(), data.end(), t.bytes.begin());
    return t;
}

// Waits for the end of a transfer submitted Ok: its callback, or the collect.
void AwaitEnd(Run& r, Tracked& t, DWORD limit, const char* when = "after its time-out") {
    if (!t.tried || t.submitted != Ok) return;
    if (t.withProc) {
        if (WaitForSingleObject(t.ended, limit) != WAIT_OBJECT_0) r.Problem(std::string(t.name) + " ran on " + when);
        return;
    }
    // Larger than any capacity used here, so a collect that gives an end without setting the
    // length is caught when CheckTracked compares the two.
    uint32_t length = 0xEEEE;
    const StatusCode status = r.api().WaitTransfer(t.value, limit, &length);
    // Still running, so no end is counted. With ends at 0 the transfer is collected once more
    // after the close.
    if (status == TandreloPending) {
        r.Problem(std::string(t.name) + " ran on " + when);
        return;
    }
    // These two say that the collect itself was refused, not how the transfer ended, so ends stays
    // as it is.
    if (status == BadHandle || status == BadParameter) {
        r.ExpectLine("Tandrelo_WaitTransfer", status);
        r.Problem(std::string(t.name) + ": its collect gave " + StatusText(status));
        return;
    }
    InterlockedIncrement(&t.ends);
    t.status = status;
    t.length = length;
}

struct Want {
    StatusCode status;
    std::string data;  // a receive's bytes, a send's length as text
};

// What must hold of one transfer once its device is closed.
void CheckTracked(Run& r, const Tracked& t, const Want& want) {
    const std::string name = t.name;
    // Under a failure a transfer may never be tried, for example the send that the first receive's
    // callback submits, if that callback did not come.
    if (!t.tried) {
        if (!r.injected()) r.Problem(name + " was not submitted");
        return;
    }
    if (t.submitted != Ok) {
        if (Reported(t.submitted)) r.ExpectLine(t.send ? "Tandrelo_SubmitSend" : "Tandrelo_SubmitRecv", t.submitted);
        if (!r.injected()) r.Problem(name + ": the submit gave " + StatusText(t.submitted));
        if (t.value != nullptr) r.Problem(name + ": a failed submit named a transfer");
        if (t.ends != 0) r.Problem(name + ": a failed submit ended " + std::to_string(t.ends) + " times");
        return;
    }
    if (t.value == nullptr) r.Problem(name + ": submitted Ok with no transfer");
    if (t.ends != 1) {
        char text[160];
        std::snprintf(text, sizeof text, " (%p with %d, then %p with %d; submitted as %p)", t.seen,
                      static_cast<int>(t.status), t.laterSeen, static_cast<int>(t.laterStatus), t.value);
        r.Problem(name + " ended " + std::to_string(t.ends) + " times" + (t.ends > 1 ? text : ""));
        return;
    }
    if (t.withProc && t.seen != t.value) r.Problem(name + ": its callback was given another transfer");
    if (t.onCaller != 0) r.Problem(name + ": its callback ran on the scenario's thread");
    // A time-out counts as reported and needs its line; a cancelled transfer needs none.
    if (t.status != Ok && t.status != TandreloCancelled && Reported(t.status)) {
        r.ExpectLine(t.send ? "Tandrelo_SubmitSend" : "Tandrelo_SubmitRecv", t.status);
    }
    if (t.length > t.capacity) r.Problem(name + " reported " + std::to_string(t.length) + " bytes");
    // How many bytes at the front may have changed. For a send it is 0, as the library may not
    // write to the caller's data; for a receive of "ping" it is 4, and bytes 4 to 79 must still
    // hold the fill byte.
    const size_t kept = t.send ? 0 : std::min<size_t>(t.length, t.capacity);
    // A collect failed after the system had filled the buffer: those bytes
    // are the system's; past the buffer nothing may be touched all the same.
    const Hit hit = LastHit();
    const bool systemFilled = r.injected() && !t.send && t.status != Ok && hit.happened &&
                              (hit.function == "GetOverlappedResult" || hit.function == "WinUsb_GetOverlappedResult");
    for (size_t i = systemFilled ? t.capacity : kept; i < t.bytes.size(); ++i) {
        const char was = i < t.data.size() ? t.data[i] : kCanaryFill;
        if (t.bytes[i] != was) {
            r.Problem(name + ": byte " + std::to_string(i) + " past the " + std::to_string(t.length) +
                      " it reported was touched");
            break;
        }
    }
    const std::string got = t.send ? std::to_string(t.length) : std::string(t.bytes.data(), kept);
    if (!r.injected() && (t.status != want.status || got != want.data)) {
        r.Problem(name + " ended with " + StatusText(t.status) + " and \"" + got + "\" for " +
                  StatusText(want.status) + " and \"" + want.data + "\"");
    }
    // Under injection a send may fail, but Ok has to mean that the whole of it went out.
    if (r.injected() && t.send && t.status == Ok && t.length != t.capacity) {
        r.Problem(name + " gave Ok for " + std::to_string(t.length) + " bytes");
    }
}

enum class Transport { Kernel, WinUsb, Stub };

void SubmittedTransfers(Run& r, Transport transport) {
    // Transfers end on other threads while this one goes on, so the order of their log lines is
    // not fixed.
    r.LinesInAnyOrder();
    const DeviceType type = transport == Transport::Kernel   ? kKestruneType
                            : transport == Transport::WinUsb ? kUsbType
                                                             : static_cast<DeviceType>(TypeStub);
    TandreloDevice h = Open(r, type);
    if (h == nullptr) return;
    // The WinUSB device has no echo: what the receives get is there at once.
    if (transport == Transport::WinUsb) {
        D(r).usb->QueueIn(kUsbIn, "ping");
        D(r).usb->QueueIn(kUsbIn, "more");
    }
    // Filled before the first submit, because a callback can run, read the caller's thread and
    // submit through this book before that submit has returned.
    g_book.api = &r.api();
    g_book.device = h;
    g_book.caller = GetCurrentThreadId();
    // The slot numbers tie each record to the entry of the same index in wants below, so both have
    // to be changed together.
    Tracked& s1 = Track(0, "the first send", true, true, kWait, "ping");
    Tracked& r1 = Track(1, "the first receive", false, true, kWait);
    Tracked& s2 = Track(2, "the collected send a callback submits", true, false, kWait, "more");
    Tracked& r2 = Track(3, "the collected receive", false, false, kWait);
    Tracked& r3 = Track(4, "the cancelled receive", false, true, INFINITE);
    Tracked& r4 = Track(5, "the timed-out receive", false, false, kShort);
    Tracked& r5 = Track(6, "the receive the close ends", false, true, INFINITE);
    Tracked& r6 = Track(7, "the collected receive the close ends", false, false, INFINITE);
    r1.resubmit = &s2;

    SubmitOne(s1);
    SubmitOne(r1);
    // Waits up to kWait + kEndSlack, 2000 + 9000 = 11000 ms. Once it returns in time, the callback
    // has also submitted the second send.
    AwaitEnd(r, r1, kWait + kEndSlack);
    // The callback's submit comes before the next receive.
    SubmitOne(r2);
    // On the echoing devices this receive gets the "more" of that second send, so it is waited for
    // first; the send's own result is collected after it.
    AwaitEnd(r, r2, kWait + kEndSlack);
    AwaitEnd(r, s2, kEndSlack);
    SubmitOne(r3);
    if (r3.submitted == Ok) {
        const StatusCode cancelled = r.api().CancelTransfer(r3.value);
        if (Reported(cancelled)) r.ExpectLine("Tandrelo_CancelTransfer", cancelled);
        if (cancelled != Ok && !r.injected()) r.Problem("the cancel gave " + StatusText(cancelled));
        // A cancel that was refused leaves the end to the close.
        if (cancelled == Ok) AwaitEnd(r, r3, kEndSlack, "after its cancel");
    }
    // All data has been read by now, so this receive can only run into its 50 ms time-out. The two
    // after it have no time-out and depend on the close to end them.
    SubmitOne(r4);
    AwaitEnd(r, r4, kShort + kEndSlack);
    SubmitOne(r5);
    SubmitOne(r6);
    Close(r, h);
    // The close has ended the rest, and their callbacks have run.
    for (Tracked& t : g_book.t) {
        // Collects with a limit of 0, since the close must already have ended them: the last
        // receive, and any whose earlier wait ran out. A callback cannot be made up for, so one
        // that is still missing is a problem.
        if (!t.withProc) {
            if (t.ends == 0) AwaitEnd(r, t, 0, "after the close");
        } else if (t.tried && t.submitted == Ok && t.ends == 0) {
            r.Problem(std::string(t.name) + " outlived the close");
        }
    }
    // A collected transfer is gone: a second collect does not find it.
    for (Tracked* t : {&s2, &r2, &r4, &r6}) {
        // Only a transfer that was really collected is tried again; for one that never ended
        // BadHandle would prove nothing.
        if (!t->tried || t->submitted != Ok || t->ends != 1) continue;
        const StatusCode again = r.api().WaitTransfer(t->value, 0, nullptr);
        if (Reported(again)) r.ExpectLine("Tandrelo_WaitTransfer", again);
        if (again != BadHandle) r.Problem(std::string(t->name) + ": a second collect gave " + StatusText(again));
    }
    // A short pause, so that a callback coming a second time is still counted in ends before the
    // checks read it.
    Sleep(20);
    const std::vector<Want> wants = {{Ok, "4"}, {Ok, "ping"}, {Ok, "4"}, {Ok, "more"},
                                     {TandreloCancelled, ""}, {Timeout, ""}, {TandreloCancelled, ""},
                                     {TandreloCancelled, ""}};
    std::string received;
    for (size_t i = 0; i < wants.size(); ++i) {
        const Tracked& t = g_book.t[i];
        CheckTracked(r, t, wants[i]);
        if (!t.send && t.tried && t.submitted == Ok && t.ends == 1) {
            received.append(t.bytes.data(), std::min(t.length, t.capacity));
        }
    }
    // What the receives got, in their order, is what the device sent.
    if (received != "" && received != "ping" && received != "more" && received != "pingmore") {
        r.Problem("the receives got \"" + received + "\"");
    }
    std::string arrived;
    if (transport == Transport::Kernel) arrived = D(r).kestrune->Receive(64, kShort);
    if (transport == Transport::WinUsb) arrived = D(r).usb->TakeWritten(kUsbOut, 8, kShort);
    if (transport == Transport::Stub) arrived = D(r).stub->sent();
    // Each send that gave Ok reached the device, in order.
    size_t from = 0;
    for (const Tracked* t : {&s1, &s2}) {
        if (!t->tried || t->submitted != Ok || t->ends != 1 || t->status != Ok) continue;
        // The search starts behind the previous match, so order counts: in "pingmore" the first
        // send is found at 0, from becomes 4, and "more" is found at 4. Sends that did not give Ok
        // are skipped.
        const size_t at = arrived.find(t->data, from);
        if (at == std::string::npos) {
            r.Problem(std::string(t->name) + " gave Ok, and the device got \"" + arrived + "\"");
            break;
        }
        from = at + t->data.size();
    }
    if (!r.injected() && arrived != "pingmore") r.Problem("the device got \"" + arrived + "\"");
}

void SubmittedKestrune(Run& r) {
    SubmittedTransfers(r, Transport::Kernel);
    NoClaim(r);
}
void SubmittedWinUsb(Run& r) { SubmittedTransfers(r, Transport::WinUsb); }
void SubmittedStub(Run& r) { SubmittedTransfers(r, Transport::Stub); }

}  // namespace

// Measures how many handles a load and unload with no other call leaves in the process. The
// smallest of three rounds is returned, which keeps out handles that were opened only once or by
// something else in the meantime. A copy that does not load gives 0.
long BareUnloadHandles() {
    long least = -1;
    for (int i = 0; i < 3; ++i) {
        const unsigned long before = testkit::HandleCount();
        {
            // The inner block ends this object's life before the second count, so its own handles
            // are not taken for the library's.
            testkit::LibraryDir lib("bare");
            lib.WriteIni(kIni);
            if (lib.Load() == nullptr) return 0;
            lib.Unload();
        }
        const long added = static_cast<long>(testkit::HandleCount()) - static_cast<long>(before);
        if (least < 0 || added < least) least = added;
    }
    return least;
}

const std::vector<Scenario>& Scenarios() {
    // Built on the first call and kept until the program ends, so the pointers FindScenario
    // returns into it stay valid. The letters in the second field are what Fresh takes, and they
    // must cover each device the scenario uses through D.
    static const std::vector<Scenario> all = {
        {"open_kestrune", "k", OpenKestrune},
        {"open_any_setupapi", "i", OpenAnyThroughSetupApi},
        {"open_three_handle", "3", OpenThreeHandles},
        {"open_winusb", "u", OpenWinUsb},
        {"open_stub", "s", OpenStub},
        {"kestrune_send_receive_timeout", "k", KestruneSendReceive},
        {"three_handle_transfers", "3", ThreeHandleTransfers},
        {"winusb_send_receive_timeout", "u", WinUsbTransfers},
        {"stub_send_receive_timeout", "s", StubTransfers},
        {"dual_receive", "3", DualReceive},
        {"chunked_receive", "k", ChunkedReceive},
        {"pass_through_cancel_collect", "k", PassThrough},
        {"control_transfer", "u", ControlTransfer},
        {"strcode_calls", "k", StrcodeCalls},
        {"log_line_and_cut", "", LogLine},
        {"process_detach", "ks", ProcessDetach, 1},
        {"watch_kestrune", "k", WatchKestrune},
        {"submitted_kestrune", "k", SubmittedKestrune},
        {"submitted_winusb", "u", SubmittedWinUsb},
        {"submitted_stub", "s", SubmittedStub, 0, true},
    };
    return all;
}

// An exact match by name; null when there is none, which the caller has to test.
const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : Scenarios()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace faults
