#include "presence.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "device/claim_name.h"
#include "device/device_types.h"
#include "device/resolve_path.h"
#include "diag/error_log.h"
#include "diag/library_module.h"
#include "transport/stub.h"
#include "transport/stub_packet.h"

namespace {

// True when the object manager defines the name that path opens: "\\.\X" and
// "\\?\X" open \??\X. A name that is there as some other kind of object than
// a link (a folder of sub-paths) counts too; only "not found" says it is not.
// This asks no driver and opens nothing, so it claims nothing either.
bool NameDefined(const char* path) {
    if (std::strncmp(path, "\\\\.\\", 4) != 0 && std::strncmp(path, "\\\\?\\", 4) != 0) return false;
    char target[MAX_PATH];
    if (QueryDosDeviceA(path + 4, target, sizeof target) != 0) return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// One pipe of the stub's is there (free or busy), opening nothing.
bool PipeThere(const char* name) {
    if (WaitNamedPipeA(name, 1)) return true;
    const DWORD error = GetLastError();
    return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY;
}

bool StubThere() {
    char host[256];
    if (!ReadStubHost(LibraryModule(), host) || !IsUsableStubHost(host)) return false;
    for (const char* leaf : kStubPipeLeaves) {
        char name[300];
        std::snprintf(name, sizeof name, "\\\\%s" TANDRELO_STUB_PIPE_FOLDER "%s", host, leaf);
        if (!PipeThere(name)) return false;
    }
    return true;
}

void Add(PresentList* list, int32_t instance, const char* path) {
    if (list->count >= kMaxPresent) return;
    list->instance[list->count] = instance;
    std::memcpy(list->path[list->count], path, std::strlen(path) + 1);
    ++list->count;
}

}  // namespace

bool IsConcreteType(int32_t type) {
    const TypeInfo* info = FindType(type);
    return info != nullptr && info->source != PathSource::None;
}

void ListPresent(int32_t type, PresentList* list) {
    list->count = 0;
    if (!IsConcreteType(type)) return;
    const DWORD error = GetLastError();
    InstancePaths paths(type);
    char path[kDevicePathChars];
    for (int32_t instance = 0; instance < kMaxInstances && paths.Next(path); ++instance) {
        const bool there = FindType(type)->source == PathSource::StubName ? StubThere() : NameDefined(path);
        if (there) Add(list, instance, path);
        // The stub has one instance.
        if (FindType(type)->source == PathSource::StubName) break;
    }
    SetLastError(error);
}

bool IsHeld(const char* path) {
    char name[kClaimNameChars];
    BuildClaimName(path, name);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
    // Another account's claim may refuse us; it is a claim all the same.
    if (mutex == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(mutex);
    return true;
}
