// The notice Windows gives every top-level window when a device comes or goes.
#pragma once

#include <string>

namespace devsim {

// Sent to HWND_BROADCAST, as Windows sends them once a device has come or
// gone: for an interface device (interfaceClass not null) DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE with its DEV_BROADCAST_DEVICEINTERFACE_A (under
// Wine 8 it reaches the windows of other processes whole, as
// NoticeTest.ReachesAnotherProcessWhole shows), then DBT_DEVNODES_CHANGED.
// Returns once every window has taken them (or 2 s passed for a hung one).
void AnnounceDeviceChange(bool arrival, const std::string& path, const char* interfaceClass);

}  // namespace devsim
