/*
 * Plays the reader's side of the Windows debug-output protocol. A background thread offers the
 * shared buffer, waits for a writer to fill it and keeps the texts whose sender is this process.
 * Take hands them over under the same mutex, and the destructor joins the thread before it
 * releases the view and handles that the thread uses.
 */
#include "debug_capture.h"

#include <chrono>
#include <cstring>

namespace stubtest {

DebugCapture::DebugCapture() {
    bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  "DBWIN_BUFFER");
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Returning here leaves view_ null and starts no thread, so ready() reports the failure.
    if (bufferReady_ == nullptr || dataReady_ == nullptr || mapping_ == nullptr) return;
    view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
    if (view_ == nullptr) return;
    thread_ = std::thread([this] {
        const DWORD self = GetCurrentProcessId();
        for (;;) {
            SetEvent(bufferReady_);
            HANDLE waits[2] = {stop_, dataReady_};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
            DWORD pid;
            // The buffer starts with the writer's process id; the text follows at offset 4, which
            // leaves at most 4092 characters.
            std::memcpy(&pid, view_, sizeof pid);
            // Going round again signals the buffer as free, so other processes' writers are not
            // held up.
            if (pid != self) continue;
            const char* text = view_ + sizeof pid;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(text, strnlen(text, 4096 - sizeof pid));
            }
            arrived_.notify_all();
        }
    });
}

DebugCapture::~DebugCapture() {
    SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (view_ != nullptr) UnmapViewOfFile(view_);
    for (HANDLE h : {bufferReady_, dataReady_, mapping_, stop_}) {
        if (h != nullptr) CloseHandle(h);
    }
}

std::vector<std::string> DebugCapture::Take(size_t expected, DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return messages_.size() >= expected; });
    // A message more than expected would show here.
    arrived_.wait_for(lock, std::chrono::milliseconds(50),
                      [&] { return messages_.size() > expected; });
    std::vector<std::string> taken;
    taken.swap(messages_);
    return taken;
}

}  // namespace stubtest
