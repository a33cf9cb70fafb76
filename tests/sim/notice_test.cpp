// What another process's hidden top-level window hears of a simulated plug.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "device_notice.h"
#include "support/child_process.h"
#include "support/library_dir.h"

namespace {

constexpr char kImaging[] = "6bdd1fc6-810f-11d0-bec7-08002be2092f";

std::string Listen(bool arrival, const std::string& path, const char* interfaceClass) {
    const std::string file = testkit::ExeDir() + "notice_listener.out";
    DeleteFileA(file.c_str());
    const std::string readyName = "TdsimNoticeReady" + std::to_string(GetCurrentProcessId());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
    HANDLE child = testkit::StartChild(testkit::ExeDir() + "notice_listener.exe",
                                       testkit::QuoteArgument(file) + " " + readyName);
    // A process's first window can take seconds under a loaded machine.
    const bool listening = WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0;
    if (listening) devsim::AnnounceDeviceChange(arrival, path, interfaceClass);
    const bool ended = WaitForSingleObject(child, 20000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(child, 1);
    CloseHandle(child);
    CloseHandle(ready);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(ended);
    return testkit::ReadFileBytes(file);
}

// Measured here: the interface record crosses to the other process whole,
// and DBT_DEVNODES_CHANGED follows it.
TEST(NoticeTest, ReachesAnotherProcessWhole) {
    const std::string path = "\\\\?\\usb#vid_3b5d&pid_7a10#tdsimnotice#{" + std::string(kImaging) + "}";
    EXPECT_EQ(Listen(true, path, kImaging),
              "event 8000 class 6bdd1fc6-810f-11d0 name " + path + "\r\nevent 0007\r\n");
    EXPECT_EQ(Listen(false, path, kImaging),
              "event 8004 class 6bdd1fc6-810f-11d0 name " + path + "\r\nevent 0007\r\n");
    // A Kestrune name has no interface class: the change notice alone.
    EXPECT_EQ(Listen(true, "\\\\.\\Kestrune3", nullptr), "event 0007\r\n");
}

}  // namespace
