// Devices registered with SetupAPI the way the maker's drivers register them,
// so that the library's enumeration finds them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace devsim {

// One device-interface registration: a device with the instance id
// "USB\VID_xxxx&PID_yyyy\<serial>" exposing one interface of a class, marked
// present. Removed again (device, interface and its registry keys) on
// destruction. A reference string makes the interface path
// "<path>\<reference>", which is how paths longer than any instance id allows
// are made (Wine refuses instance ids of more than 200 characters).
class RegisteredInterface {
public:
    RegisteredInterface(const GUID& interfaceClass, const std::string& instanceId,
                        const std::string& referenceString = "");
    ~RegisteredInterface();
    RegisteredInterface(const RegisteredInterface&) = delete;
    RegisteredInterface& operator=(const RegisteredInterface&) = delete;

    // The interface path as SetupAPI reports it (Wine lower-cases it), such as
    // \\?\usb#vid_3b5d&pid_7a10#sim1#{6bdd1fc6-...}.
    const std::string& path() const { return path_; }
    const std::string& instanceId() const { return instanceId_; }
    const std::string& referenceString() const { return reference_; }

private:
    void Remove();

    GUID class_;
    std::string instanceId_;
    std::string reference_;
    std::string path_;
};

// The paths of the present interfaces of a class in SetupAPI's enumeration
// order (Wine sorts them by instance id).
std::vector<std::string> InterfacePaths(const GUID& interfaceClass);

// Every instance id registered by the simulator begins with this serial
// prefix, so that leftovers of a crashed run can be found and removed.
constexpr char kSimSerialPrefix[] = "TDSIM";

// Removes every simulated device that an earlier run left behind.
void RemoveLeftoverDevices();

GUID ParseGuid(const char* text);  // "6bdd1fc6-810f-11d0-bec7-08002be2092f"

}  // namespace devsim
