#include "nt_objects.h"

#include <winternl.h>

#include <stdexcept>

extern "C" {
NTSTATUS NTAPI NtCreateSymbolicLinkObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PUNICODE_STRING);
NTSTATUS NTAPI NtCreateDirectoryObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
}

namespace devsim {
namespace {

constexpr ACCESS_MASK kLinkAllAccess = 0xF0001;
constexpr ACCESS_MASK kDirectoryAllAccess = 0xF000F;

// Widens byte by byte, which is right for ASCII names only.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Borrows the characters of s, which must outlive the result, so callers keep the wide string in a
// named variable. Length counts bytes without a terminating null: "Kestrune0" gives 18.
UNICODE_STRING Unicode(const std::wstring& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<wchar_t*>(s.c_str());
    u.Length = static_cast<USHORT>(s.size() * sizeof(wchar_t));
    u.MaximumLength = u.Length;
    return u;
}

// With a null root the name must be a full object path; otherwise it is relative to the root
// directory.
HANDLE CreateLink(HANDLE root, const std::string& name, const std::string& target) {
    const std::wstring wideName = Wide(name), wideTarget = Wide(target);
    UNICODE_STRING uName = Unicode(wideName), uTarget = Unicode(wideTarget);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &uName, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE link = nullptr;
    const NTSTATUS status = NtCreateSymbolicLinkObject(&link, kLinkAllAccess, &attributes, &uTarget);
    // NTSTATUS failures are the negative values.
    if (status < 0) {
        throw std::runtime_error("NtCreateSymbolicLinkObject " + name + " failed: " +
                                 std::to_string(static_cast<unsigned long>(status)));
    }
    return link;
}

}  // namespace

NtLink::NtLink(const std::string& name, const std::string& target)
    : handle_(CreateLink(nullptr, "\\??\\" + name, target)) {}

NtLink& NtLink::operator=(NtLink&& other) noexcept {
    if (this != &other) {
        // Closes the link held so far before taking over the other, whose handle is cleared so
        // that it is not closed twice.
        Reset();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void NtLink::Reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

NtDirectory::NtDirectory(const std::string& name) : name_(name) {
    const std::wstring wide = Wide("\\??\\" + name);
    UNICODE_STRING uName = Unicode(wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &uName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    const NTSTATUS status = NtCreateDirectoryObject(&handle_, kDirectoryAllAccess, &attributes);
    if (status < 0) {
        handle_ = nullptr;
        throw std::runtime_error("NtCreateDirectoryObject " + name + " failed");
    }
}

NtDirectory& NtDirectory::operator=(NtDirectory&& other) noexcept {
    if (this != &other) {
        Reset();
        name_ = std::move(other.name_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

NtLink NtDirectory::Link(const std::string& entry, const std::string& target) const {
    return NtLink(CreateLink(handle_, entry, target));
}

void NtDirectory::Reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

// A name with neither prefix comes back unchanged.
std::string DosDeviceName(const std::string& win32Path) {
    if (win32Path.compare(0, 4, "\\\\.\\") == 0 || win32Path.compare(0, 4, "\\\\?\\") == 0) {
        return win32Path.substr(4);
    }
    return win32Path;
}

std::string PipeTarget(const std::string& pipeName) { return "\\Device\\NamedPipe\\" + pipeName; }

}  // namespace devsim
