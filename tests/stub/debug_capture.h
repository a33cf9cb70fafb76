// Collects what this process writes to the debugger output, by serving the
// system's debug-output buffer while it lives. The buffer's names are shared by
// the whole Wine prefix, so only one capture runs at a time.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stubtest {

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    bool ready() const { return view_ != nullptr; }
    // The messages of this process so far, in order, once there are at least
    // `expected` (or timeoutMs has passed) and a little longer for any more;
    // they are forgotten.
    std::vector<std::string> Take(size_t expected, DWORD timeoutMs = 2000);

private:
    HANDLE bufferReady_ = nullptr;
    HANDLE dataReady_ = nullptr;
    HANDLE mapping_ = nullptr;
    const char* view_ = nullptr;
    HANDLE stop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

}  // namespace stubtest
