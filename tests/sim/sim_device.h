// Simulated devices of the maker's families, as the system sees them: a
// SetupAPI registration of the type's interface class (or, for type 8, the
// name \\.\Kestrune<n>), \??\ links from the device path to named pipes, and
// the pipes served by this process (sim_pipe.h says how they behave).
//
//   auto device = devsim::SimDevice::Attach(2);           // a KN-2700
//   device->Send(0, "\x02" "OK\x03");                    // readable on pipe 0
//   device->SetResponder(devsim::SimDevice::Echo());     // answers each write
//
// Everything an attach makes is removed when the object goes, also when a test
// fails. Call devsim::RemoveLeftoverDevices() before the first attach of a
// program, for what a crashed run left behind.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_registry.h"
#include "nt_objects.h"
#include "sim_pipe.h"
#include "support/test_device.h"

namespace devsim {

// How a family shows itself.
struct TypeProfile {
    int type;
    const char* interfaceClass;  // null for type 8, which has Kestrune names
    const char* hardwareId;      // the instance id's "VID_3B5D&PID_xxxx"
    int inputPipes;              // 2 for type 4, which has sub-paths \0 \1 \2
};

// Types 1 to 6, 8, 9 and 11 to 14; throws for any other (0, 7 and 10 are
// requests, not devices). Types 1, 9 and 13 have no match string, so their
// product ids are this simulator's own choice.
const TypeProfile& ProfileOf(int type);

struct AttachOptions {
    // The instance id's serial; must begin with "TDSIM". Default: unique,
    // sorting in attach order within one process (SetupAPI order is by id).
    std::string serial;
    // Replaces the profile's, e.g. "VID_3B5D&PID_7A11" for an imaging device
    // that matches no type.
    std::string hardwareId;
    // Makes the interface path "<path>\<reference>": paths up to about 330
    // characters (a registry key name holds at most 254 reference
    // characters; Wine refuses instance ids of more than 200). Single-handle
    // types only.
    std::string referenceString;
    // Type 8: the n of \\.\Kestrune<n>; -1 takes the lowest this process does
    // not use.
    int kestruneNumber = -1;
    // How opens are answered from the start.
    Refusal refusal = Refusal::None;
    // Type 4: sub-path "\2" does not exist.
    bool withoutSubPath2 = false;
};

class SimDevice : public testkit::TestDevice {
public:
    using Responder = std::function<std::string(const std::string& hostWrite)>;

    // Throws std::runtime_error when the system refuses a part of it.
    static std::unique_ptr<SimDevice> Attach(int type, const AttachOptions& options = {});
    ~SimDevice() override;

    // testkit::TestDevice. Input pipe 0 is the device path itself, or "\1" for
    // type 4, whose input pipe 1 is "\2"; the host writes to the path or "\0".
    DeviceType type() const override { return profile_.type; }
    const char* transportName() const override;
    int inputPipes() const override { return profile_.inputPipes; }
    void Send(int pipe, const std::string& bytes, DWORD delayMs = 0) override;
    // Always true; see sim_pipe.h for when the host's read sees it.
    bool SendZeroLength(int pipe, DWORD delayMs = 0) override;
    std::string Receive(size_t count, DWORD timeoutMs) override;
    void StallWrites(bool stalled) override;
    // CancelIoEx on the opened device's read channel, from a thread of its
    // own. It ends what is pending at the call (on a single-handle device that
    // includes the host's writes): call it once the read has started.
    void AbortPendingReads(IoDevice* opened, int pipe) override;
    // Pipes closed (pending host requests fail with ERROR_PIPE_NOT_CONNECTED),
    // links and registration removed: opens of the path (and of type 4's
    // sub-paths) then fail with ERROR_FILE_NOT_FOUND and SetupAPI no longer
    // lists it.
    void Vanish() override;

    // Plugged in as Windows would have it: attached, then announced to every
    // top-level window (device_notice.h).
    static std::unique_ptr<SimDevice> Plug(int type, const AttachOptions& options = {});
    // Pulled out: as Vanish, then announced. With keepRequests the host's
    // requests under way stay pending (a driver that does not end them when
    // its device goes); the path opens no more all the same.
    void Unplug(bool keepRequests = false);
    // The interface class of the type, null for Kestrune names.
    const char* interfaceClass() const { return profile_.interfaceClass; }

    // Send in pieces of pieceSize bytes, each pauseMs after the host read the
    // one before (the first at once).
    void SendInPieces(int pipe, const std::string& bytes, size_t pieceSize, DWORD pauseMs);

    // What ResolvePath gives for the device: the interface path, or
    // \\.\Kestrune<n>.
    const std::string& path() const override { return path_; }
    // The pipe behind the path ("\0" for type 4) and behind each input pipe.
    std::string PipeName(int index) const;

    // Answers every host write on input pipe 0, delayMs after the write was
    // read; null makes the device silent again (the default).
    void SetResponder(Responder responder, DWORD delayMs = 0);
    static Responder Echo();
    static Responder Reply(const std::string& bytes);
    static Responder EchoFirst(size_t count);  // an answer short of the question

    // How the next opens are answered; a connected host is dropped.
    void Refuse(Refusal refusal);

    // True once no host handle is open on any of the device's pipes, as the
    // device sees it (it notices a close a moment later). A reopen of the same
    // path works without this; loops of opens and closes and leak checks use it.
    bool WaitIdle(DWORD timeoutMs = 5000);
    // Host opens that reached sub-pipe index (0: the path or "\0", 1: "\1", 2: "\2").
    long connects(int index = 0) const;
    // Bytes the host wrote that no Receive has taken yet.
    size_t unreceived() const;

private:
    SimDevice(const TypeProfile& profile, const AttachOptions& options);
    void OnHostWrite(const std::string& bytes);
    SimPipe& InputPipe(int pipe);

    const TypeProfile& profile_;
    std::string path_;
    std::unique_ptr<RegisteredInterface> registration_;
    NtDirectory directory_;
    std::vector<NtLink> links_;
    std::vector<std::unique_ptr<SimPipe>> pipes_;  // [0] host writes; [1], [2] type 4's inputs
    int kestruneNumber_ = -1;

    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE arrived_ = CONDITION_VARIABLE_INIT;
    std::string received_;
    Responder responder_;
    DWORD responderDelayMs_ = 0;
};

}  // namespace devsim
