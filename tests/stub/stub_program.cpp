#include "stub_program.h"

#include <stdexcept>

#include "support/library_dir.h"
#include "transport/stub_packet.h"

namespace stubtest {

bool StubPipesExist() { return WaitNamedPipeA(kStubLocalRecvPipe, 1) != FALSE; }

std::string WriteTempFile(const std::string& dir, const char* name, const std::string& text) {
    const std::string path = dir + name;
    testkit::WriteFileBytes(path, text);
    return path;
}

StubProgram::StubProgram(const std::string& arguments, bool stdinPipe)
    : dir_(testkit::MakeTempDir("stubexe")), outputPath_(dir_ + "output.txt") {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE input = nullptr;
    if (stdinPipe) {
        if (!CreatePipe(&input, &stdinWrite_, &inherit, 0)) throw std::runtime_error("no pipe");
        SetHandleInformation(stdinWrite_, HANDLE_FLAG_INHERIT, 0);
    } else {
        input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::string command = "\"" + testkit::BinDir() + "tandrelo-stub.exe\" " + arguments;
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process_);
    CloseHandle(output);
    CloseHandle(input);
    if (!started) throw std::runtime_error("cannot start tandrelo-stub.exe");
    for (int i = 0; i < 1000 && !serving_; ++i) {
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) break;
        serving_ = StubPipesExist();
        if (!serving_) Sleep(10);
    }
}

StubProgram::~StubProgram() {
    Kill();
    CloseStdin();
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    testkit::RemoveTree(dir_);
}

void StubProgram::Kill() {
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, 10000);
    }
}

void StubProgram::CloseStdin() {
    if (stdinWrite_ != nullptr) CloseHandle(stdinWrite_);
    stdinWrite_ = nullptr;
}

DWORD StubProgram::Wait(DWORD timeoutMs) {
    WaitForSingleObject(process_.hProcess, timeoutMs);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

std::string StubProgram::Output() const { return testkit::ReadFileBytes(outputPath_); }

}  // namespace stubtest
