// A kernel-driver device of type 8 (\\.\Kestrune0) for checking that the other
// transports keep working beside WinUSB: the name reaches a pipe served here.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "device/io_device.h"
#include "nt_objects.h"

namespace winusbtest {

class KernelDevice {
public:
    KernelDevice() {
        char name[64];
        std::snprintf(name, sizeof name, "tdsim-kernel-%lu", GetCurrentProcessId());
        server_ = CreateNamedPipeA((std::string("\\\\.\\pipe\\") + name).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 256,
                                   256, 0, nullptr);
        link_ = devsim::NtLink("Kestrune0", devsim::PipeTarget(name));
    }
    ~KernelDevice() { CloseHandle(server_); }

    // Host to device and back, through the opened device's own operations.
    void RoundTrip(IoDevice* d) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char out[] = "ping";
        DWORD n = 0;
        if (!d->ops.Write(d, 0, out, 4, &n, &ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_TRUE(d->ops.GetWriteResult(d, 0, &ov, &n, TRUE));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(ServerRead(4), "ping");

        ServerWrite("pong");
        char in[8] = {};
        ResetEvent(ov.hEvent);
        if (!d->ops.Read(d, 0, in, sizeof in, &n, &ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_TRUE(d->ops.GetReadResult(d, 0, &ov, &n, TRUE));
        EXPECT_EQ(std::string(in, n), "pong");
        CloseHandle(ov.hEvent);
    }

private:
    std::string ServerRead(DWORD count) {
        std::string bytes(count, '\0');
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!ReadFile(server_, &bytes[0], count, &n, &ov) && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0) CancelIoEx(server_, &ov);
            GetOverlappedResult(server_, &ov, &n, TRUE);
        }
        CloseHandle(ov.hEvent);
        bytes.resize(n);
        return bytes;
    }
    void ServerWrite(const std::string& bytes) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!WriteFile(server_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &ov)) {
            GetOverlappedResult(server_, &ov, &n, TRUE);
        }
        CloseHandle(ov.hEvent);
    }

    HANDLE server_;
    devsim::NtLink link_;
};

}  // namespace winusbtest
