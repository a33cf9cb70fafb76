/*
 * Registers devices and their interfaces with SetupAPI, lists the present ones and takes them away
 * again. Constructing a RegisteredInterface creates device and interface, reads back the path
 * SetupAPI gives them, then writes the "Linked" value that InterfacePaths depends on. Remove
 * undoes this, both for the destructor and for a constructor step that fails. The registrations
 * live in the machine's registry, not in the process, so a run that ends without its destructors
 * leaves them behind; RemoveLeftoverDevices then knows them by the serial prefix alone.
 */
#include "device_registry.h"

#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace devsim {
namespace {

constexpr char kDeviceClasses[] = "System\\CurrentControlSet\\Control\\DeviceClasses";

// The text is 38 characters with its braces, so 40 bytes hold it and the terminating null. The
// digits come out in lower case, unlike the braceless form that ParseGuid takes, which may have
// either case.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// HKLM\...\DeviceClasses\{class}\##?#usb#...#{class}: where Windows keeps an
// interface's state, "Linked" among it (in its subkey "#<reference>\Control").
std::string ClassKey(const GUID& interfaceClass) {
    return std::string(kDeviceClasses) + "\\" + GuidText(interfaceClass);
}

std::string InterfaceKeyName(const std::string& path) {
    std::string link = path;
    if (link.compare(0, 4, "\\\\?\\") == 0) link = "##?#" + link.substr(4);
    // A reference string follows the class after a backslash; it names the
    // subkey, not this key.
    const size_t end = link.find('}');
    if (end != std::string::npos) link.resize(end + 1);
    return link;
}

// Asks twice: the first call has no buffer and is expected to fail, giving only the size needed;
// the second fills a buffer of that size. The set stays the caller's to destroy, also when this
// throws.
std::string ReadInterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* item) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, item, nullptr, 0, &size, nullptr);
    std::vector<char> buffer(size + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // SetupAPI wants the size of the fixed structure here; the size of the whole buffer goes in as
    // an argument.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, item, detail, size, nullptr, nullptr)) {
        throw std::runtime_error("SetupDiGetDeviceInterfaceDetailA failed");
    }
    return detail->DevicePath;
}

void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

}  // namespace

// Takes the GUID without braces. All eleven fields must convert, or it throws; the eight last
// bytes are read into wider integers first because %2x stores an unsigned int.
GUID ParseGuid(const char* text) {
    GUID g;
    unsigned long d1;
    unsigned d2, d3, b[8];
    if (std::sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        throw std::runtime_error(std::string("bad GUID ") + text);
    }
    g.Data1 = d1;
    g.Data2 = static_cast<unsigned short>(d2);
    g.Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
    return g;
}

RegisteredInterface::RegisteredInterface(const GUID& interfaceClass, const std::string& instanceId,
                                         const std::string& referenceString)
    : class_(interfaceClass), instanceId_(instanceId), reference_(referenceString) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&class_, nullptr);
    if (set == INVALID_HANDLE_VALUE) Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    // Creation fails when a device with this instance id is already registered; that device is
    // then opened and used instead.
    if (!SetupDiCreateDeviceInfoA(set, instanceId.c_str(), &class_, nullptr, nullptr, 0, &device) &&
        !SetupDiOpenDeviceInfoA(set, instanceId.c_str(), nullptr, 0, &device)) {
        SetupDiDestroyDeviceInfoList(set);
        Fail("SetupDiCreateDeviceInfoA");
    }
    SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA item = {};
    item.cbSize = sizeof item;
    if (!SetupDiCreateDeviceInterfaceA(set, &device, &class_,
                                       reference_.empty() ? nullptr : reference_.c_str(), 0, &item)) {
        SetupDiDestroyDeviceInfoList(set);
        Fail("SetupDiCreateDeviceInterfaceA");
    }
    // A constructor that throws gets no destructor call, so each failure from here on has to call
    // Remove itself. At this point path_ is still empty, and Remove then leaves the class key
    // alone.
    try {
        path_ = ReadInterfacePath(set, &item);
    } catch (...) {
        SetupDiDestroyDeviceInfoList(set);
        Remove();
        throw;
    }
    SetupDiDestroyDeviceInfoList(set);

    // DIGCF_PRESENT lists an interface only while Windows marks it linked.
    // Wine's RegCreateKeyExA refuses names of more than 255 characters, so the
    // keys are opened one level at a time.
    HKEY classKey;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ClassKey(class_).c_str(), 0, KEY_ALL_ACCESS, &classKey) !=
        ERROR_SUCCESS) {
        Remove();
        Fail("RegOpenKeyExA class");
    }
    HKEY interfaceKey = nullptr;
    HKEY control = nullptr;
    // RegCreateKeyExA opens a key that exists already, so keys made by SetupAPI are reused. One
    // result variable carries through the three levels: the first failure skips the deeper ones,
    // while the handles opened so far are still closed.
    LONG created = RegCreateKeyExA(classKey, InterfaceKeyName(path_).c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &interfaceKey, nullptr);
    if (created == ERROR_SUCCESS) {
        HKEY referenceKey;
        // Without a reference string the subkey is named just "#".
        created = RegCreateKeyExA(interfaceKey, ("#" + reference_).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &referenceKey, nullptr);
        if (created == ERROR_SUCCESS) {
            created = RegCreateKeyExA(referenceKey, "Control", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &control, nullptr);
            RegCloseKey(referenceKey);
        }
        RegCloseKey(interfaceKey);
    }
    RegCloseKey(classKey);
    if (created != ERROR_SUCCESS) {
        Remove();
        // Registry functions return their error code instead of setting the last error, and Remove
        // makes further system calls, so the code is stored again for Fail to report.
        SetLastError(created);
        Fail("RegCreateKeyExA Control");
    }
    const DWORD linked = 1;
    RegSetValueExA(control, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                   sizeof linked);
    RegCloseKey(control);
}

RegisteredInterface::~RegisteredInterface() { Remove(); }

// Needs only class_ and instanceId_ to find the device again, so it also works on a half-built
// object. Steps whose target cannot be opened are passed over without an error, as the destructor
// must not throw.
void RegisteredInterface::Remove() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&class_, nullptr);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        if (SetupDiOpenDeviceInfoA(set, instanceId_.c_str(), nullptr, 0, &device)) {
            SP_DEVICE_INTERFACE_DATA item = {};
            item.cbSize = sizeof item;
            for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, &device, &class_, i, &item); ++i) {
                SetupDiRemoveDeviceInterface(set, &item);
            }
            SetupDiRemoveDevice(set, &device);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    HKEY classKey;
    // An empty name would delete the whole class.
    if (!path_.empty() &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, ClassKey(class_).c_str(), 0, KEY_ALL_ACCESS, &classKey) ==
            ERROR_SUCCESS) {
        // Deletes the interface's key with its subkeys, and so the "Linked" value that the
        // constructor wrote.
        RegDeleteTreeA(classKey, InterfaceKeyName(path_).c_str());
        RegCloseKey(classKey);
    }
}

// The result is also empty when SetupAPI gives no device set, so an empty list does not prove that
// the query worked.
std::vector<std::string> InterfacePaths(const GUID& interfaceClass) {
    std::vector<std::string> paths;
    GUID cls = interfaceClass;
    HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA item = {};
    item.cbSize = sizeof item;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &item); ++i) {
        paths.push_back(ReadInterfacePath(set, &item));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Works in two passes, first over the devices and then over the interface keys, since a key can
// remain without its device. It goes through every device class of the machine and cannot tell a
// crashed run's devices from those of a simulator still running.
void RemoveLeftoverDevices() {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            char id[512];
            if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) continue;
            const std::string text = id;
            const size_t slash = text.find_last_of('\\');
            // Compares the part after the last backslash, the serial, without regard to case. The
            // size less one leaves out the terminating null, so five characters must match.
            if (slash != std::string::npos &&
                _strnicmp(text.c_str() + slash + 1, kSimSerialPrefix, sizeof kSimSerialPrefix - 1) == 0) {
                SetupDiRemoveDevice(set, &device);
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // Interface keys whose path names a simulated serial.
    HKEY classes;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceClasses, 0, KEY_ALL_ACCESS, &classes) != ERROR_SUCCESS) {
        return;
    }
    char className[256];
    for (DWORD c = 0;; ++c) {
        DWORD n = sizeof className;
        if (RegEnumKeyExA(classes, c, className, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY cls;
        if (RegOpenKeyExA(classes, className, 0, KEY_ALL_ACCESS, &cls) != ERROR_SUCCESS) continue;
        // Names are gathered first and deleted after the enumeration, because deleting a key while
        // enumerating by index would shift the later ones and skip some.
        std::vector<std::string> doomed;
        char linkName[512];
        for (DWORD k = 0;; ++k) {
            DWORD m = sizeof linkName;
            if (RegEnumKeyExA(cls, k, linkName, &m, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                break;
            }
            std::string lower = linkName;
            for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            // The "#" ties the match to the start of a path part:
            // "##?#usb#vid_3b5d&pid_7a10#tdsim1#{...}" is found. This literal is kSimSerialPrefix
            // in lower case and has to change along with it.
            if (lower.find("#tdsim") != std::string::npos) doomed.push_back(linkName);
        }
        for (const std::string& d : doomed) RegDeleteTreeA(cls, d.c_str());
        RegCloseKey(cls);
    }
    RegCloseKey(classes);
}

}  // namespace devsim
