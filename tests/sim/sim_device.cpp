/*
 * Simulates a device by joining three things: named pipes that stand in for the driver's channels,
 * object-manager links that lead the device path to them, and, for types with an interface class,
 * a SetupAPI registration. What the host writes arrives in OnHostWrite on a pipe's thread, is
 * stored for Receive and may be answered by the responder; Send and its relatives push bytes the
 * other way. lock_ guards the stored bytes and the responder between those threads and the test.
 * Names are set up before the pipes serve, and the pipes stop before the names go.
 */
#include "sim_device.h"

#include <cstdio>
#include <stdexcept>

#include "device/device_table.h"
#include "device_notice.h"
#include "kernel_test_device.h"

namespace devsim {
namespace {

constexpr char kImaging[] = "6bdd1fc6-810f-11d0-bec7-08002be2092f";
constexpr char kWinUsbClass[] = "a3c70e58-19d4-4b62-8f35-6e2b9d14c7a0";

// A null interface class selects a Kestrune name instead of a registration, and two input pipes
// select the layout with a directory of sub-paths. Types not listed here make ProfileOf throw.
const TypeProfile kProfiles[] = {
    {1, "5d2e9a47-c31b-4f86-9e0d-7c58b2c68f13", "VID_3B5D&PID_7A01", 1},
    {2, kImaging, "VID_3B5D&PID_7A10", 1},
    {3, "8f14c6d2-6e59-4e3a-a1c7-2d96e05b4a38", "VID_3B5D&PID_7C40", 1},
    {4, kImaging, "VID_3B5D&PID_7A12", 2},
    {5, kImaging, "VID_3B5D&PID_7B25", 1},
    {6, kImaging, "VID_3B5D&PID_7A13", 1},
    {8, nullptr, nullptr, 1},
    {9, kWinUsbClass, "VID_3B5D&PID_7E0A", 1},
    {11, kImaging, "VID_3B5D&PID_7B26", 1},
    {12, kImaging, "VID_3B5D&PID_7E09", 1},
    {13, "2b96f4e1-d08a-47c5-b6f4-913a5c7d20f8", "VID_3B5D&PID_7D00", 1},
    {14, kWinUsbClass, "VID_3B5D&PID_7E0C", 1},
};

constexpr int kKestruneNames = 16;

// Kestrune numbers this process has in use.
SRWLOCK g_numbersLock = SRWLOCK_INIT;
bool g_numbersUsed[kKestruneNames];

// A negative number asks for the lowest free one: with 0 and 1 in use, -1 gives 2. If all 16 are
// in use the search stops at 16, which the range check then rejects. The exception is thrown only
// after the lock is released.
int TakeKestruneNumber(int wanted) {
    AcquireSRWLockExclusive(&g_numbersLock);
    int number = wanted;
    if (number < 0) {
        number = 0;
        while (number < kKestruneNames && g_numbersUsed[number]) ++number;
    }
    const bool free = number >= 0 && number < kKestruneNames && !g_numbersUsed[number];
    if (free) g_numbersUsed[number] = true;
    ReleaseSRWLockExclusive(&g_numbersLock);
    if (!free) throw std::runtime_error("Kestrune number taken: " + std::to_string(wanted));
    return number;
}

// A negative number stands for none taken and is ignored.
void GiveKestruneNumber(int number) {
    if (number < 0) return;
    AcquireSRWLockExclusive(&g_numbersLock);
    g_numbersUsed[number] = false;
    ReleaseSRWLockExclusive(&g_numbersLock);
}

// Unique in the prefix (process id) and in attach order within the process.
long NextSerialNumber() {
    static LONG counter;
    return InterlockedIncrement(&counter);
}

// Process id 4660 and serial number 7 give "00001234-0007".
std::string UniqueTag(long n) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%08lX-%04ld", GetCurrentProcessId(), n);
    return tag;
}

struct CancelRequest {
    HANDLE channel;
};

// A null OVERLAPPED makes CancelIoEx cancel the requests of the whole process on this handle,
// whichever thread issued them.
DWORD WINAPI CancelOnOtherThread(void* argument) {
    CancelIoEx(static_cast<CancelRequest*>(argument)->channel, nullptr);
    return 0;
}

}  // namespace

const TypeProfile& ProfileOf(int type) {
    for (const TypeProfile& profile : kProfiles) {
        if (profile.type == type) return profile;
    }
    throw std::invalid_argument("no device of type " + std::to_string(type));
}

std::unique_ptr<SimDevice> SimDevice::Attach(int type, const AttachOptions& options) {
    return std::unique_ptr<SimDevice>(new SimDevice(ProfileOf(type), options));
}

SimDevice::SimDevice(const TypeProfile& profile, const AttachOptions& options)
    : profile_(profile) {
    const long n = NextSerialNumber();
    const std::string pipeBase = "tdsim-" + UniqueTag(n);
    const bool three = profile_.inputPipes == 2;
    if (three && !options.referenceString.empty()) {
        throw std::invalid_argument("a type-4 device takes no reference string");
    }

    // The handler holds a plain pointer to this object, so the pipes must be stopped before the
    // object goes away, on the failure path too.
    auto handler = [this](const std::string& bytes) { OnHostWrite(bytes); };
    if (three) {
        pipes_.push_back(std::make_unique<SimPipe>(pipeBase + "-0", HostAccess::Write, handler));
        pipes_.push_back(std::make_unique<SimPipe>(pipeBase + "-1", HostAccess::Read, handler));
        // Leaving this pipe out simulates a device without its second input; InputPipe(1) then
        // throws.
        if (!options.withoutSubPath2) {
            pipes_.push_back(std::make_unique<SimPipe>(pipeBase + "-2", HostAccess::Read, handler));
        }
    } else {
        pipes_.push_back(std::make_unique<SimPipe>(pipeBase, HostAccess::ReadWrite, handler));
    }

    // The destructor does not run when the constructor throws, so the catch block stops the pipes
    // and gives the number back. Links, directory and registration are members and clean up after
    // themselves.
    try {
        if (profile_.interfaceClass == nullptr) {
            kestruneNumber_ = TakeKestruneNumber(options.kestruneNumber);
            const std::string name = "Kestrune" + std::to_string(kestruneNumber_);
            path_ = "\\\\.\\" + name;
            links_.emplace_back(name, PipeTarget(pipes_[0]->name()));
        } else {
            std::string serial = options.serial.empty() ? kSimSerialPrefix + UniqueTag(n) : options.serial;
            // A serial without the prefix would be missed by RemoveLeftoverDevices after a crash,
            // so it is refused.
            if (_strnicmp(serial.c_str(), kSimSerialPrefix, sizeof kSimSerialPrefix - 1) != 0) {
                throw std::invalid_argument("serial must begin with TDSIM: " + serial);
            }
            const std::string hardwareId = options.hardwareId.empty() ? profile_.hardwareId : options.hardwareId;
            registration_ = std::make_unique<RegisteredInterface>(
                ParseGuid(profile_.interfaceClass), "USB\\" + hardwareId + "\\" + serial,
                options.referenceString);
            path_ = registration_->path();
            if (three) {
                directory_ = NtDirectory(DosDeviceName(path_));
                // The entry names follow the order of pipes_: "0" is the write pipe, "1" and "2"
                // are input pipes 0 and 1.
                for (size_t i = 0; i < pipes_.size(); ++i) {
                    links_.push_back(directory_.Link(std::to_string(i), PipeTarget(pipes_[i]->name())));
                }
            } else if (!options.referenceString.empty()) {
                // The reference string is an entry below the interface's own name.
                const std::string base = path_.substr(0, path_.size() - options.referenceString.size() - 1);
                directory_ = NtDirectory(DosDeviceName(base));
                links_.push_back(directory_.Link(options.referenceString, PipeTarget(pipes_[0]->name())));
            } else {
                links_.emplace_back(DosDeviceName(path_), PipeTarget(pipes_[0]->name()));
            }
        }
        // Last step, so that no host is served before every name is in place.
        for (auto& pipe : pipes_) pipe->Serve(options.refusal);
    } catch (...) {
        for (auto& pipe : pipes_) pipe->Stop();
        GiveKestruneNumber(kestruneNumber_);
        throw;
    }
}

SimDevice::~SimDevice() {
    // The pipes' threads call back into this object; they end first.
    for (auto& pipe : pipes_) pipe->Stop();
    // The links inside the directory are closed before the directory itself.
    links_.clear();
    directory_.Reset();
    registration_.reset();
    GiveKestruneNumber(kestruneNumber_);
}

const char* SimDevice::transportName() const {
    return profile_.inputPipes == 2 ? "kernel3" : "kernel";
}

std::string SimDevice::PipeName(int index) const {
    return index >= 0 && static_cast<size_t>(index) < pipes_.size() ? pipes_[index]->name() : "";
}

// With two input pipes, pipes_[0] is the write pipe, so input 0 is at index 1 and input 1 at index
// 2. With one, the single pipe serves both directions and input 0 is index 0. The size check
// catches a second input that was left out on purpose.
SimPipe& SimDevice::InputPipe(int pipe) {
    const size_t index = profile_.inputPipes == 2 ? static_cast<size_t>(pipe) + 1 : static_cast<size_t>(pipe);
    if (pipe < 0 || pipe >= profile_.inputPipes || index >= pipes_.size()) {
        throw std::invalid_argument("no input pipe " + std::to_string(pipe));
    }
    return *pipes_[index];
}

// Empty data is dropped here, before the pipe number is checked; SendZeroLength goes to the pipe
// directly to get an empty message through.
void SimDevice::Send(int pipe, const std::string& bytes, DWORD delayMs) {
    if (bytes.empty()) return;
    InputPipe(pipe).Send(bytes, delayMs);
}

// Ten bytes in pieces of four go out as 4, 4 and 2; the pause is passed with each piece but the
// first.
void SimDevice::SendInPieces(int pipe, const std::string& bytes, size_t pieceSize, DWORD pauseMs) {
    if (pieceSize == 0) throw std::invalid_argument("SendInPieces: piece size 0");
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
        Send(pipe, bytes.substr(at, pieceSize), at == 0 ? 0 : pauseMs);
    }
}

bool SimDevice::SendZeroLength(int pipe, DWORD delayMs) {
    InputPipe(pipe).Send(std::string(), delayMs);
    return true;
}

// Returns up to count bytes: fewer if the time runs out first, and the rest stays for the next
// call. The loop checks again after each wake-up, since a condition variable can wake without
// cause or with too few bytes. The unsigned subtraction stays right when the tick count wraps.
std::string SimDevice::Receive(size_t count, DWORD timeoutMs) {
    AcquireSRWLockExclusive(&lock_);
    const DWORD start = GetTickCount();
    while (received_.size() < count) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) break;
        SleepConditionVariableSRW(&arrived_, &lock_, timeoutMs - elapsed, 0);
    }
    const std::string taken = received_.substr(0, count);
    received_.erase(0, taken.size());
    ReleaseSRWLockExclusive(&lock_);
    return taken;
}

size_t SimDevice::unreceived() const {
    AcquireSRWLockExclusive(&lock_);
    const size_t n = received_.size();
    ReleaseSRWLockExclusive(&lock_);
    return n;
}

// pipes_[0] takes the host's writes in both layouts.
void SimDevice::StallWrites(bool stalled) { pipes_[0]->Stall(stalled); }

void SimDevice::AbortPendingReads(IoDevice* opened, int pipe) {
    if (opened == nullptr || pipe < 0 || pipe > 1) throw std::invalid_argument("AbortPendingReads");
    CancelRequest request = {opened->readChannel[pipe]};
    HANDLE thread = CreateThread(nullptr, 0, CancelOnOtherThread, &request, 0, nullptr);
    if (thread == nullptr) throw std::runtime_error("CreateThread failed");
    // The request lives on this stack frame, so the thread must have ended before the function
    // returns.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// Stops the pipes first, then removes the names. The Kestrune number stays taken until
// destruction, and the destructor stops the same pipes again, so Stop has to allow a second call.
void SimDevice::Vanish() {
    for (auto& pipe : pipes_) pipe->Stop();
    // The directory of sub-paths stays, empty, so that they answer
    // ERROR_FILE_NOT_FOUND as absent entries rather than a missing path.
    links_.clear();
    registration_.reset();
}

std::unique_ptr<SimDevice> SimDevice::Plug(int type, const AttachOptions& options) {
    auto device = Attach(type, options);
    // Announced only when the device is complete, so that a window can open it on hearing the
    // notice.
    AnnounceDeviceChange(true, device->path(), device->interfaceClass());
    return device;
}

// With keepRequests the names go but the pipes keep running, so requests already under way are not
// ended by the unplugging. path_ outlives the registration, which is why the notice can still name
// it.
void SimDevice::Unplug(bool keepRequests) {
    if (keepRequests) {
        links_.clear();
        registration_.reset();
    } else {
        Vanish();
    }
    AnnounceDeviceChange(false, path_, profile_.interfaceClass);
}

// Responder and delay change together under the lock, so OnHostWrite never pairs one with the
// other's predecessor. An empty responder turns answers off.
void SimDevice::SetResponder(Responder responder, DWORD delayMs) {
    AcquireSRWLockExclusive(&lock_);
    responder_ = std::move(responder);
    responderDelayMs_ = delayMs;
    ReleaseSRWLockExclusive(&lock_);
}

SimDevice::Responder SimDevice::Echo() {
    return [](const std::string& written) { return written; };
}

SimDevice::Responder SimDevice::Reply(const std::string& bytes) {
    return [bytes](const std::string&) { return bytes; };
}

SimDevice::Responder SimDevice::EchoFirst(size_t count) {
    return [count](const std::string& written) { return written.substr(0, count); };
}

void SimDevice::Refuse(Refusal refusal) {
    for (auto& pipe : pipes_) pipe->Serve(refusal);
}

// The pipes share one time limit: if the first takes 60 of 100 ms, the next gets 40. Once it is
// used up, the remaining pipes are still asked, with a limit of 0.
bool SimDevice::WaitIdle(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (auto& pipe : pipes_) {
        const DWORD elapsed = GetTickCount() - start;
        if (!pipe->WaitIdle(elapsed < timeoutMs ? timeoutMs - elapsed : 0)) return false;
    }
    return true;
}

long SimDevice::connects(int index) const {
    return index >= 0 && static_cast<size_t>(index) < pipes_.size() ? pipes_[index]->connects() : 0;
}

// Runs on a pipe's thread. The responder is copied under the lock but called outside it, because
// it may call methods that take lock_, and an SRW lock cannot be taken twice by one thread.
// Written bytes stay stored for Receive even when answered; the answer goes to input pipe 0, and
// an empty one sends nothing.
void SimDevice::OnHostWrite(const std::string& bytes) {
    AcquireSRWLockExclusive(&lock_);
    received_ += bytes;
    WakeAllConditionVariable(&arrived_);
    const Responder responder = responder_;
    const DWORD delayMs = responderDelayMs_;
    ReleaseSRWLockExclusive(&lock_);
    if (responder) {
        const std::string answer = responder(bytes);
        if (!answer.empty()) InputPipe(0).Send(answer, delayMs);
    }
}

std::unique_ptr<testkit::TestDevice> AttachKernelTestDevice(int inputPipes) {
    if (inputPipes == 1) return SimDevice::Attach(8);
    if (inputPipes == 2) return SimDevice::Attach(4);
    throw std::invalid_argument("a kernel-driver device has 1 or 2 input pipes");
}

}  // namespace devsim
