// winusb.dll is bound late: loading the library does not load it, and the
// library gives its reference back when it is unloaded.
#include <gtest/gtest.h>

#include "sim_client.h"
#include "support/library_dir.h"

namespace {

using OpenFn = StatusCode(WINAPI*)(TandreloDevice*, DeviceType*);
using CloseFn = StatusCode(WINAPI*)(TandreloDevice);

// Under the tests' override the winusb.dll loaded by name is the test one,
// from the executable's folder, and never Wine's builtin.
TEST(LateBinding, WinUsbDllLoadedByNameIsTheTestOne) {
    HMODULE module = LoadLibraryA("winusb.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(usbsim::IsTestDll(module));
    char path[MAX_PATH];
    GetModuleFileNameA(module, path, MAX_PATH);
    EXPECT_EQ(_stricmp(path, (testkit::ExeDir() + "winusb.dll").c_str()), 0) << path;
    FreeLibrary(module);
}

TEST(LateBinding, TheLibraryHoldsWinUsbOnlyWhileLoaded) {
    ASSERT_EQ(GetModuleHandleA("winusb.dll"), nullptr);
    testkit::LibraryDir lib("winusb");
    ASSERT_NE(lib.Load(), nullptr);
    EXPECT_EQ(GetModuleHandleA("winusb.dll"), nullptr) << "loading the library loaded winusb.dll";
    auto open = lib.Proc<OpenFn>("Tandrelo_OpenDevice");
    auto close = lib.Proc<CloseFn>("Tandrelo_CloseDevice");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    {
        // Loads the test winusb.dll, and refuses any other, before the open.
        usbsim::Device device(TypeKT4100WinUsb,
                              usbsim::Layout({usbsim::Bulk(0x81), usbsim::Bulk(0x01)}));
        TandreloDevice handle = nullptr;
        DeviceType type = TypeKT4100WinUsb;
        ASSERT_EQ(open(&handle, &type), static_cast<StatusCode>(Ok));
        EXPECT_EQ(close(handle), static_cast<StatusCode>(Ok));
    }
    usbsim::Unload();
    HMODULE held = GetModuleHandleA("winusb.dll");
    ASSERT_NE(held, nullptr) << "the library holds no reference of its own";
    EXPECT_TRUE(usbsim::IsTestDll(held));
    lib.Unload();
    EXPECT_EQ(GetModuleHandleA("winusb.dll"), nullptr);
}

}  // namespace
