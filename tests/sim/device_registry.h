// Devices registered with SetupAPI the way the maker's drivers register them,
// so that the library's enumeration finds them.
#pragma once

#include <windows.h>

#include <string>

namespace devsim {

// One device-interface registration: a device with the instance id
// "USB\VID_xxxx&PID_yyyy\<serial>" exposing one interface of a class, marked
// present. Removed again (device, interface and its registry keys) on
// destruction.
class RegisteredInterface {
public:
    RegisteredInterface(const GUID& interfaceClass, const std::string& instanceId);
    ~RegisteredInterface();
    RegisteredInterface(const RegisteredInterface&) = delete;
    RegisteredInterface& operator=(const RegisteredInterface&) = delete;

    // The interface path as SetupAPI reports it (Wine lower-cases it), such as
    // \\?\usb#vid_3b5d&pid_7a10#sim1#{6bdd1fc6-...}.
    const std::string& path() const { return path_; }
    const std::string& instanceId() const { return instanceId_; }

private:
    GUID class_;
    std::string instanceId_;
    std::string path_;
};

// Every instance id registered by the simulator begins with this serial
// prefix, so that leftovers of a crashed run can be found and removed.
constexpr char kSimSerialPrefix[] = "TDSIM";

// Removes every simulated device that an earlier run left behind.
void RemoveLeftoverDevices();

GUID ParseGuid(const char* text);  // "6bdd1fc6-810f-11d0-bec7-08002be2092f"

}  // namespace devsim
