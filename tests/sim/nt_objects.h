// Names in the object manager that make a device path reach a named pipe, the
// way the maker's driver makes its device paths reach the driver.
#pragma once

#include <windows.h>

#include <string>

namespace devsim {

// \??\<name> -> <target> (an NT path such as \Device\NamedPipe\x). The link is
// a temporary object: it lives while this holds it.
class NtLink {
public:
    NtLink() = default;
    NtLink(const std::string& name, const std::string& target);
    ~NtLink() { Reset(); }
    NtLink(NtLink&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    NtLink& operator=(NtLink&& other) noexcept;
    NtLink(const NtLink&) = delete;
    NtLink& operator=(const NtLink&) = delete;

    bool valid() const { return handle_ != nullptr; }
    void Reset();

private:
    friend class NtDirectory;
    explicit NtLink(HANDLE adopted) : handle_(adopted) {}
    HANDLE handle_ = nullptr;
};

// An object directory at \??\<name>, so that <name>\0, <name>\1 ... can be
// links of their own (a link to a pipe does not resolve sub-paths).
class NtDirectory {
public:
    NtDirectory() = default;
    explicit NtDirectory(const std::string& name);
    ~NtDirectory() { Reset(); }
    NtDirectory(NtDirectory&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    NtDirectory& operator=(NtDirectory&& other) noexcept;
    NtDirectory(const NtDirectory&) = delete;
    NtDirectory& operator=(const NtDirectory&) = delete;

    bool valid() const { return handle_ != nullptr; }
    // A link named entry inside this directory.
    NtLink Link(const std::string& entry, const std::string& target) const;
    void Reset();

private:
    std::string name_;
    HANDLE handle_ = nullptr;
};

// The part of a Win32 device path that names it under \??\: "\\.\Kestrune0"
// gives "Kestrune0", "\\?\usb#..." gives "usb#...".
std::string DosDeviceName(const std::string& win32Path);

// \Device\NamedPipe\<pipe>
std::string PipeTarget(const std::string& pipeName);

}  // namespace devsim
