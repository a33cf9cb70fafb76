// The DLL loaded from folders whose names the ANSI code page cannot hold, and
// from a path longer than 260 characters, finds its settings file and its log.
#include <gtest/gtest.h>

#include <string>

#include "diag/sibling_path.h"
#include "stub/debug_capture.h"
#include "support/child_process.h"
#include "support/library_dir.h"
#include "tandrelo.h"

namespace {

// The length of -1 makes the call convert the terminating null too, so n is above 0 even for an
// empty text and 0 means failure. A result that does not fit in 1024 characters also fails and
// comes back empty, which the tests catch by asserting that their top folder is not empty.
std::wstring Widen(const std::string& text) {
    wchar_t wide[1024];
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, 1024);
    return n > 0 ? std::wstring(wide) : std::wstring();
}

// The form the file calls take at any length.
std::wstring Long(const std::wstring& path) {
    wchar_t form[1024];
    // An empty result stands for a path that could not be converted; the file call it is then
    // passed to fails and reports it.
    return LongPathForm(path.c_str(), form, 1024) ? std::wstring(form) : std::wstring();
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS replaces the whole file, so a second settings file written over the first
    // keeps none of its sections.
    HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as a failure too, so a test never runs on half a settings file.
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(h);
    return ok;
}

std::string ReadBytes(const std::wstring& path) {
    // Sharing for writing lets the open succeed while another handle still has the file open for
    // writing.
    HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A missing file reads the same as an empty one, so callers must check for content they
    // expect.
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(h);
    return bytes;
}

// Deletes depth first, because RemoveDirectoryW removes only empty folders. The path must end in a
// backslash, since names are appended to it directly. Failures are ignored.
void RemoveTreeW(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Long(dir + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder or climb into its
            // parent.
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTreeW(dir + name + L"\\");
            } else {
                DeleteFileW(Long(dir + name).c_str());
            }
        } while (FindNextFileW(search, &found));
        // An open search keeps the folder in use, so it is closed before the folder is removed.
        FindClose(search);
    }
    RemoveDirectoryW(Long(dir).c_str());
}

struct Folder {
    const char* what;
    std::wstring below;  // folders below the test's own, each ending in a backslash
};

class FolderTest : public ::testing::TestWithParam<Folder> {};

TEST_P(FolderTest, SettingsAndLogAreFoundBesideTheDll) {
    const Folder& folder = GetParam();
    const std::wstring top = Widen(testkit::MakeTempDir("folder"));
    ASSERT_FALSE(top.empty());
    std::wstring dir = top;
    // CreateDirectoryW makes only the last folder of a path, so the levels are made one by one.
    // For "ab\cd\", at goes 0, 3, 6 and the pieces are "ab\" and "cd\". Every piece needs its
    // closing backslash: without one, end + 1 wraps to 0 and the walk starts over.
    for (std::size_t at = 0; at < folder.below.size();) {
        const std::size_t end = folder.below.find(L'\\', at);
        dir += folder.below.substr(at, end + 1 - at);
        ASSERT_TRUE(CreateDirectoryW(Long(dir).c_str(), nullptr)) << GetLastError();
        at = end + 1;
    }
    const std::wstring dll = dir + L"Tandrelo.dll";
    ASSERT_TRUE(CopyFileW(Widen(testkit::BuiltDllPath()).c_str(), Long(dll).c_str(), FALSE))
        << GetLastError();
    // Only the long cases exceed 200 here (305 characters and more). The check proves that they
    // really pass the 260 limit, whatever the length of the temporary folder.
    if (folder.below.size() > 200) {
        ASSERT_GE(dll.size(), 260u);
    }
    ASSERT_TRUE(WriteBytes(dir + L"Tandrelo.ini", "[Stub]\r\nIpAddress=.\r\n"));

    testkit::StubProgram stub;
    ASSERT_TRUE(stub.serving()) << stub.Output();
    HMODULE lib = LoadLibraryW(dll.c_str());
    // The plain path is tried first; the long form is the fallback for a path the loader refuses
    // as it stands.
    if (lib == nullptr) lib = LoadLibraryW(Long(dll).c_str());
    ASSERT_NE(lib, nullptr) << GetLastError();
    // Taking the type from the header keeps the signature and calling convention in step with the
    // declaration.
    auto open = reinterpret_cast<decltype(&Tandrelo_OpenDevice)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "Tandrelo_OpenDevice")));
    auto close = reinterpret_cast<decltype(&Tandrelo_CloseDevice)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "Tandrelo_CloseDevice")));
    auto moduleInfo = reinterpret_cast<decltype(&Tandrelo_GetModuleInfo)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "Tandrelo_GetModuleInfo")));
    ASSERT_TRUE(open && close && moduleInfo);

    // The stub host of the settings file is read.
    TandreloDevice device = nullptr;
    TandreloDeviceType type = -2;
    EXPECT_EQ(open(&device, &type), TandreloOk) << stub.Output();
    // The check above does not end the test, so a failed open can arrive here with no device to
    // close.
    if (device != nullptr) {
        EXPECT_EQ(close(device), TandreloOk);
    }

    // A failing call writes its line beside the DLL...
    moduleInfo(nullptr);
    const std::string log = ReadBytes(dir + L"Tandrelo.log");
    // The size of the whole file is compared, so an extra line from the successful open and close
    // would fail here as well.
    EXPECT_EQ(log.size(), 102u);
    EXPECT_NE(log.find("]Tandrelo_GetModuleInfo          :Status=0x20210004:"), std::string::npos) << log;
    // ... and the switch of the settings file is read.
    ASSERT_TRUE(WriteBytes(dir + L"Tandrelo.ini", "[ErrorLog]\r\nEnable=0\r\n"));
    // The DLL stays loaded between the two settings files, so this passes only if the switch takes
    // effect without a reload.
    moduleInfo(nullptr);
    // The line from the first failure stays in the file, so the log must be unchanged rather than
    // empty.
    EXPECT_EQ(ReadBytes(dir + L"Tandrelo.log"), log);

    // Windows does not delete the file of a loaded DLL, so the library goes before the folder.
    FreeLibrary(lib);
    RemoveTreeW(top);
}

// A log the library cannot create says so once in the debugger output, not
// at every line.
TEST(UnusableFolderTest, SaysWhyOnceInTheDebuggerOutput) {
    // Capturing starts before the library is loaded, so that no early message is missed.
    stubtest::DebugCapture capture;
    ASSERT_TRUE(capture.ready());
    testkit::LibraryDir lib("unusable");
    // A folder in the log's place makes every attempt to create the file fail.
    ASSERT_TRUE(CreateDirectoryA(lib.LogPath().c_str(), nullptr));
    lib.Load();
    auto moduleInfo = lib.Proc<void(__stdcall*)(char*)>("Tandrelo_GetModuleInfo");
    ASSERT_NE(moduleInfo, nullptr);
    for (int i = 0; i < 3; ++i) moduleInfo(nullptr);
    // Two messages are asked for although one is expected, so that a repeated one would show.
    const std::vector<std::string> messages = capture.Take(2, 1000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("Tandrelo: the error log cannot be written"), 0u) << messages[0];
    EXPECT_NE(messages[0].find("Tandrelo.log"), std::string::npos) << messages[0];
}

// The tool finds the stub host in the settings file beside the DLL as the
// library does, in a folder whose ANSI name names no file.
TEST(ToolFolderTest, ListReadsTheStubHostBesideTheDll) {
    testkit::StubProgram stub;
    ASSERT_TRUE(stub.serving()) << stub.Output();
    // Code page 932 holds the Japanese name but not the Polish one, and 1250 the reverse, so under
    // either of them one name cannot be expressed.
    for (const wchar_t* below : {L"\u8a2d\u5b9a\u30c6\u30b9\u30c8\u8868\\", L"\u0141\u00f3d\u017a\\"}) {
        const std::wstring top = Widen(testkit::MakeTempDir("toolfolder"));
        ASSERT_FALSE(top.empty());
        const std::wstring dir = top + below;
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr)) << GetLastError();
        const std::wstring bin = Widen(testkit::BinDir()) + L"\\";
        for (const wchar_t* file : {L"Tandrelo.dll", L"tandrelo.exe"}) {
            ASSERT_TRUE(CopyFileW((bin + file).c_str(), (dir + file).c_str(), FALSE)) << GetLastError();
        }
        ASSERT_TRUE(WriteBytes(dir + L"Tandrelo.ini", "[Stub]\r\nIpAddress=.\r\n"));

        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Output goes to a file rather than a pipe, so the tool cannot block on a full pipe while
        // the test waits for it to end.
        const std::wstring outPath = top + L"out.txt";
        HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        STARTUPINFOW start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdOutput = out;
        start.hStdError = out;
        // The quotes keep a path with spaces in one piece. The string is not const because
        // CreateProcessW may write into its command line.
        std::wstring command = L"\"" + dir + L"tandrelo.exe\" list";
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                            dir.c_str(), &start, &process);
        // The child has its own inherited handle. Closing this one before the check releases it
        // even when the start failed.
        CloseHandle(out);
        ASSERT_TRUE(started) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        // Starts as a failure, so an exit code that cannot be read does not pass. A tool still
        // running after the minute gives 259, which fails too.
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        const std::string output = ReadBytes(outPath);
        EXPECT_EQ(code, 0u) << output;
        EXPECT_NE(output.find("a stub device program answers on \".\""), std::string::npos) << output;
        RemoveTreeW(top);
    }
}

std::wstring LongBelow() {
    // Five folders of 60 characters: the DLL's path is well over 300.
    std::wstring below;
    // Each name is 59 equal letters and a 1, which with the backslash makes 61 characters, 305 in
    // all. Single names stay under the file system's limit of 255, so only the whole path is long.
    for (int i = 0; i < 5; ++i) below += std::wstring(59, static_cast<wchar_t>(L'a' + i)) + L"1\\";
    return below;
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderTest,
                         ::testing::Values(Folder{"Japanese", L"\u8a2d\u5b9a\u30c6\u30b9\u30c8\u8868\\"},
                                           Folder{"Polish", L"\u0141\u00f3d\u017a\\"},
                                           Folder{"LongerThan260", LongBelow()},
                                           Folder{"LongAndPolish",
                                                  LongBelow() + L"\u0141\u00f3d\u017a\\"}),
                         [](const ::testing::TestParamInfo<Folder>& info) {
                             // The text becomes part of the test's name, where googletest accepts
                             // only letters, digits and underscores, and no duplicates.
                             return std::string(info.param.what);
                         });

}  // namespace
