/*
 * Builds the WM_DEVICECHANGE messages for a device that comes or goes and sends them
 * synchronously, so the record and the path in it need to live only until the call returns.
 */
#include "device_notice.h"

#include <windows.h>
#include <dbt.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "device_registry.h"

namespace devsim {
namespace {

// In a broadcast the limit applies to each window in turn, so several slow windows add up.
constexpr UINT kSendLimitMs = 2000;

void Broadcast(WPARAM event, LPARAM data) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, event, data, SMTO_ABORTIFHUNG, kSendLimitMs,
                        &result);
}

}  // namespace

void AnnounceDeviceChange(bool arrival, const std::string& path, const char* interfaceClass) {
    if (interfaceClass != nullptr) {
        // The structure ends in a name array of one character, so the size is that array's offset
        // plus the path and its terminating null.
        const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1;
        std::vector<char> record(size);
        auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(record.data());
        notice->dbcc_size = static_cast<DWORD>(size);
        notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        notice->dbcc_classguid = ParseGuid(interfaceClass);
        std::memcpy(notice->dbcc_name, path.c_str(), path.size() + 1);
        Broadcast(arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                  reinterpret_cast<LPARAM>(notice));
    }
    Broadcast(DBT_DEVNODES_CHANGED, 0);
}

}  // namespace devsim
