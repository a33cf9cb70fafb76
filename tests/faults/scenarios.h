// The scenarios of the fault sweep: each opens what it needs, makes its calls
// through a private copy of the DLL and closes again, and says what went wrong.
#pragma once

#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/library_dir.h"
#include "tandrelo.h"

namespace faults {

struct Api {
    decltype(&Tandrelo_OpenDevice) Open;
    decltype(&Tandrelo_CloseDevice) Close;
    decltype(&Tandrelo_SendData) Send;
    decltype(&Tandrelo_RecvData) Recv;
    decltype(&Tandrelo_RecvDataPipe) RecvOnPipe;
    decltype(&Tandrelo_RecvDualPipe) RecvDual;
    decltype(&Tandrelo_RecvDataEx) RecvEx;
    decltype(&Tandrelo_RecvPipe) RecvPipe;
    decltype(&Tandrelo_GetRecvOverlappedResult) GetRecvResult;
    decltype(&Tandrelo_GetRecvCancel) GetRecvCancel;
    decltype(&Tandrelo_ControlTransfer) ControlTransfer;
    decltype(&Tandrelo_SendStrcode) SendStrcode;
    decltype(&Tandrelo_RecvStrcode) RecvStrcode;
    decltype(&Tandrelo_WatchDevices) Watch;
    decltype(&Tandrelo_UnwatchDevices) Unwatch;
    decltype(&Tandrelo_SubmitRecv) SubmitRecv;
    decltype(&Tandrelo_SubmitSend) SubmitSend;
    decltype(&Tandrelo_CancelTransfer) CancelTransfer;
    decltype(&Tandrelo_WaitTransfer) WaitTransfer;
};
bool Bind(const testkit::LibraryDir& lib, Api* api);

class World;

// One run of a scenario. Injected: a failure status is fine, Ok with missing
// or made-up data is not. Clean: every call must give what it gives without
// faults.
class Run {
public:
    Run(World& world, const Api& api, bool injected, const std::set<uintptr_t>& logSites)
        : world_(world), api_(api), injected_(injected), logSites_(logSites) {}

    World& world() { return world_; }
    const Api& api() const { return api_; }
    bool injected() const { return injected_; }

    // Compares a status with the one the call gives without faults. False
    // when they differ (the scenario then skips to its close).
    bool Expect(const char* call, StatusCode got, StatusCode want, bool logged = true);
    // Windows-boolean calls.
    bool ExpectTrue(const char* call, int got, DWORD wantError = 0);
    // The bytes a call delivered with Ok.
    void ExpectData(const char* call, const std::string& got, const std::string& want);
    void Problem(const std::string& text);
    // A call that returned must have ended its requests.
    void NothingLeftRunning(const char* call);
    // The failure lines the calls should have written.
    void ExpectLine(const char* call, StatusCode status) { lines_.emplace_back(call, status); }
    // The library's own threads write lines too: their order against the
    // caller's is not fixed, only which lines there are.
    void LinesInAnyOrder() { anyOrder_ = true; }
    bool linesInAnyOrder() const { return anyOrder_; }

    const std::vector<std::string>& problems() const { return problems_; }
    const std::vector<std::pair<std::string, StatusCode>>& lines() const { return lines_; }

private:
    World& world_;
    const Api& api_;
    bool injected_;
    const std::set<uintptr_t>& logSites_;
    std::vector<std::string> problems_;
    std::vector<std::pair<std::string, StatusCode>> lines_;
    bool anyOrder_ = false;
};

struct Scenario {
    const char* name;
    // What of the world it uses: 'k' Kestrune device, 'i' SetupAPI device,
    // '3' three-handle device, 'u' WinUSB device, 's' stub peer.
    const char* needs;
    void (*run)(Run& r);
    // Copies of the DLL it loads and unloads itself: each such cycle leaves
    // what the toolchain's static thread layer never gives back.
    int unloads = 0;
    // Its short form is the spread sample alone: each of its points costs
    // seconds, and its watched sites are those of scenarios swept in full.
    bool shortSpreadOnly = false;
};

// What one load and unload of a DLL copy that makes no call leaves in the
// process: the handles of its thread layer's record of the loading thread.
long BareUnloadHandles();

const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(const std::string& name);

// The simulated devices and the DLL copy the scenarios run against.
class World {
public:
    World();
    ~World();
    testkit::LibraryDir& lib() { return lib_; }
    const Api& api() const { return api_; }
    HMODULE module() const { return lib_.module(); }

    // Gives the scenario fresh devices, so that nothing one run left in a
    // device reaches the next.
    void Fresh(const char* needs);
    // Waits until the devices see no host; false when one still has one.
    bool Idle();
    // Requests still pending in a simulator, described; empty when none.
    std::string Pending();
    // The requests on the WinUSB device's pipes now, which no call may leave
    // behind when it returns.
    std::string PendingNow();

    struct Devices;
    Devices& devices() { return *devices_; }

private:
    testkit::LibraryDir lib_{"faults"};
    Api api_ = {};
    std::unique_ptr<Devices> devices_;
};

// The default ini of the DLL copy: the stub on this machine, the log on.
extern const char kIni[];

}  // namespace faults
