/*
 * Connects the tests to the simulated winusb.dll and builds attachable devices on top of it. Sim()
 * loads the module on first use and fills one shared function table, through which the other
 * helpers and Device reach the DLL. A Device has the DLL serve a named pipe, then registers an
 * interface, then links the interface's path to that pipe, so a host that opens the path ends up
 * at the DLL. The table has no lock, so the first Sim() and Unload must not overlap with other
 * use.
 */
#include "sim_client.h"

#include <winusb.h>

#include <cstdio>
#include <stdexcept>

#include "device_registry.h"
#include "nt_objects.h"

namespace usbsim {
namespace {

// Static storage, so module starts out null, which Sim, Unload and ~Device take to mean that
// nothing is loaded.
Api g_api;

// The slot's own type decides the cast, so the table entry must match the export's signature. A
// missing export throws with its name here instead of failing later as a call through null.
template <typename F>
void Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(g_api.module, name)));
    if (slot == nullptr) throw std::runtime_error(std::string("test winusb.dll lacks ") + name);
}

constexpr char kWinUsbClass[] = "a3c70e58-19d4-4b62-8f35-6e2b9d14c7a0";
constexpr char kQ900Class[] = "2b96f4e1-d08a-47c5-b6f4-913a5c7d20f8";

WinUsbSimEndpoint Endpoint(UCHAR type, UCHAR address, USHORT maxPacket) {
    WinUsbSimEndpoint e = {};
    e.type = type;
    e.address = address;
    e.maxPacketSize = maxPacket;
    e.readablePolicies = e.writablePolicies = 0x3FE;  // types 1 to 9
    // The array is indexed by the policy type itself; entries not set here stay zero from the
    // initializer.
    e.policy[ALLOW_PARTIAL_READS] = TRUE;
    e.policy[MAXIMUM_TRANSFER_SIZE] = 0x200000;
    return e;
}

}  // namespace

// Needs both the export and the right value from it, so another DLL that lacks the export gives
// false without being called.
bool IsTestDll(HMODULE module) {
    auto signature = reinterpret_cast<WinUsbSim_SignatureFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "WinUsbSim_Signature")));
    return signature != nullptr && signature() == WINUSBSIM_SIGNATURE;
}

const Api& Sim() {
    if (g_api.module != nullptr) return g_api;
    // Loading by bare name yields the module already in the process under that name, if there is
    // one, and adds a reference to it.
    HMODULE module = LoadLibraryA("winusb.dll");
    if (module == nullptr) {
        throw std::runtime_error("winusb.dll does not load (error " + std::to_string(GetLastError()) +
                                 "); the test winusb.dll needs WINEDLLOVERRIDES winusb=n");
    }
    // Checked before g_api is touched, so after this failure the table is still empty and the next
    // Sim() tries again.
    if (!IsTestDll(module)) {
        FreeLibrary(module);
        throw std::runtime_error("the winusb.dll loaded is not the test one; run with winusb=n");
    }
    g_api.module = module;
    Bind(g_api.Reset, "WinUsbSim_Reset");
    Bind(g_api.AddDevice, "WinUsbSim_AddDevice");
    Bind(g_api.RemoveDevice, "WinUsbSim_RemoveDevice");
    Bind(g_api.Unplug, "WinUsbSim_Unplug");
    Bind(g_api.SetLayout, "WinUsbSim_SetLayout");
    Bind(g_api.InjectFailure, "WinUsbSim_InjectFailure");
    Bind(g_api.QueueIn, "WinUsbSim_QueueIn");
    Bind(g_api.TakeWritten, "WinUsbSim_TakeWritten");
    Bind(g_api.StallWrites, "WinUsbSim_StallWrites");
    Bind(g_api.SetFramePeriod, "WinUsbSim_SetFramePeriod");
    Bind(g_api.AbortReads, "WinUsbSim_AbortReads");
    Bind(g_api.SetControlResponse, "WinUsbSim_SetControlResponse");
    Bind(g_api.GetPolicy, "WinUsbSim_GetPolicy");
    Bind(g_api.OpenClients, "WinUsbSim_OpenClients");
    Bind(g_api.Pending, "WinUsbSim_Pending");
    Bind(g_api.GetCalls, "WinUsbSim_GetCalls");
    Bind(g_api.ClearCalls, "WinUsbSim_ClearCalls");
    return g_api;
}

void Unload() {
    if (g_api.module == nullptr) return;
    g_api.Reset();
    FreeLibrary(g_api.module);
    // Clears the pointers into the unloaded module. A Device destroyed after this sees the null
    // module and skips its call.
    g_api = Api();
}

WinUsbSimEndpoint Bulk(UCHAR address) { return Endpoint(UsbdPipeTypeBulk, address, 512); }
WinUsbSimEndpoint Interrupt(UCHAR address) { return Endpoint(UsbdPipeTypeInterrupt, address, 64); }
WinUsbSimEndpoint Isochronous(UCHAR address) {
    return Endpoint(UsbdPipeTypeIsochronous, address, 1024);
}
WinUsbSimEndpoint ControlEndpoint(UCHAR address) {
    return Endpoint(UsbdPipeTypeControl, address, 64);
}

WinUsbSimLayout Layout(std::initializer_list<WinUsbSimEndpoint> endpoints) {
    // The endpoints array has a fixed size, so the count is checked before anything is copied.
    if (endpoints.size() > WINUSBSIM_MAX_ENDPOINTS) throw std::runtime_error("too many endpoints");
    WinUsbSimLayout layout = {};
    layout.speed = HighSpeed;
    layout.interfaceClass = 0xFF;
    // endpointCount is both the next free index and, at the end, the total.
    for (const WinUsbSimEndpoint& e : endpoints) layout.endpoints[layout.endpointCount++] = e;
    return layout;
}

std::vector<WinUsbSimRecord> Calls() {
    const DWORD n = Sim().GetCalls(nullptr, 0);
    std::vector<WinUsbSimRecord> records(n);
    const DWORD total = Sim().GetCalls(records.data(), n);
    // Calls may be recorded or cleared between the two queries. With n = 10, a total of 12 keeps
    // the 10 that fit, and a total of 3 drops the 7 unused records.
    records.resize(total < n ? total : n);
    return records;
}

// The position in the table is the call number, so the order must follow the API's numbering: 8
// gives "ReadPipe", while 0, negative numbers and 13 give "?".
const char* CallName(int call) {
    static const char* const names[] = {
        "?",         "Initialize",   "Free",     "QueryDeviceInformation", "QueryInterfaceSettings",
        "QueryPipe", "GetPipePolicy", "SetPipePolicy", "ReadPipe", "WritePipe",
        "GetOverlappedResult", "AbortPipe", "ControlTransfer"};
    return call > 0 && call < static_cast<int>(sizeof names / sizeof *names) ? names[call] : "?";
}

WinUsbSimFailure FailAlways(int call, DWORD error) {
    WinUsbSimFailure f = {};
    f.call = call;
    // The -1 here and the one in count lift the limits on pipe and number of failures.
    f.pipe = -1;
    f.error = error;
    f.count = -1;
    return f;
}

Device::Device(DeviceType type, const WinUsbSimLayout& layout) : type_(type) {
    static LONG counter;
    // The counter keeps names apart within the process and the process id between processes: the
    // third device of process 4120 gets the pipe tdsim-winusb-4120-3.
    const LONG n = InterlockedIncrement(&counter);
    const unsigned long pid = GetCurrentProcessId();
    char pipeName[64], instanceId[128];
    std::snprintf(pipeName, sizeof pipeName, "tdsim-winusb-%lu-%ld", pid, n);
    const char* product = type == TypeKT9400 ? "VID_3B5D&PID_7E0C" : "VID_3B5D&PID_7E01";
    std::snprintf(instanceId, sizeof instanceId, "USB\\%s\\%sW%luN%ld", product, devsim::kSimSerialPrefix,
                  pid, n);
    const char* interfaceClass = type == TypeQ900 ? kQ900Class : kWinUsbClass;
    // Comes before AddDevice, so a wrong type leaves nothing to undo.
    if (type != TypeKT4100WinUsb && type != TypeQ900 && type != TypeKT9400) {
        throw std::runtime_error("not a WinUSB type");
    }

    id_ = Sim().AddDevice(pipeName, &layout);
    if (id_ == 0) throw std::runtime_error(std::string("cannot serve pipe ") + pipeName);
    try {
        registration_ = std::make_unique<devsim::RegisteredInterface>(devsim::ParseGuid(interfaceClass),
                                                                      instanceId);
        // A copy, so path() still answers after Unplug has dropped the registration.
        path_ = registration_->path();
        link_ = std::make_unique<devsim::NtLink>(devsim::DosDeviceName(registration_->path()),
                                                 devsim::PipeTarget(pipeName));
    } catch (...) {
        // When a constructor throws, the destructor does not run, so the device added above has to
        // be removed by hand.
        Sim().RemoveDevice(id_);
        throw;
    }
}

// Takes the path away before the pipe behind it. It tests g_api rather than calling Sim(), which
// could load the DLL again or throw out of a destructor. After Unplug both resets do nothing.
Device::~Device() {
    link_.reset();
    registration_.reset();
    if (g_api.module != nullptr) g_api.RemoveDevice(id_);
}


void Device::QueueIn(UCHAR pipe, const std::string& bytes, DWORD delayMs) const {
    if (!Sim().QueueIn(id_, pipe, bytes.data(), static_cast<DWORD>(bytes.size()), delayMs)) {
        throw std::runtime_error("QueueIn refused");
    }
}

std::string Device::TakeWritten(UCHAR pipe, size_t count, DWORD timeoutMs) const {
    std::string bytes(count, '\0');
    // Shrinks the string to the number of bytes the DLL delivered, so fewer than count may come
    // back.
    bytes.resize(Sim().TakeWritten(id_, pipe, &bytes[0], static_cast<DWORD>(count), timeoutMs));
    return bytes;
}

void Device::Fail(const WinUsbSimFailure& failure) const {
    if (!Sim().InjectFailure(id_, &failure)) throw std::runtime_error("InjectFailure refused");
}

void Device::SetLayout(const WinUsbSimLayout& layout) const {
    if (!Sim().SetLayout(id_, &layout)) throw std::runtime_error("SetLayout refused");
}

void Device::SetFramePeriod(DWORD periodMs) const {
    if (!Sim().SetFramePeriod(id_, periodMs)) throw std::runtime_error("SetFramePeriod refused");
}

ULONG Device::Policy(UCHAR pipe, ULONG type) const {
    ULONG value = 0;
    if (!Sim().GetPolicy(id_, pipe, type, &value)) throw std::runtime_error("no such policy");
    return value;
}

DWORD Device::OpenClients() const { return Sim().OpenClients(id_); }

DWORD Device::Pending(UCHAR pipe) const { return Sim().Pending(id_, pipe); }

// The DLL goes first here, while the path still exists, in contrast to the destructor. id_ is kept
// because ~Device still passes it to RemoveDevice.
void Device::Unplug() {
    Sim().Unplug(id_);
    link_.reset();
    registration_.reset();
}

}  // namespace usbsim
