/*
 * Starts a program, waits for it and hands back its exit code and output; it also keeps a stub
 * program running in the background for as long as an object lives. Run joins a quoted command
 * line, gives the child two pipes and lets one thread per pipe collect the bytes while it waits on
 * the process. ProgramDir copies a program and the DLL into a temporary directory, runs the copy
 * through Run and removes the directory at the end. StubServer polls a named pipe until the stub
 * answers and ends the process when destroyed.
 */
#include "child_process.h"

#include <stdexcept>

#include "support/library_dir.h"
#include "transport/stub_packet.h"

namespace sdktest {

namespace {

// The quoting that the C runtime's argument parser undoes.
std::string Quote(const std::string& arg) {
    // An empty argument needs quotes as well; without them it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there they are doubled and one more escapes
        // the quote, so a\"b gets three backslashes before its quote. Before other characters they
        // stay as they are.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    // Trailing backslashes end up before the closing quote and are doubled so that they don't
    // escape it.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

struct Drain {
    HANDLE pipe;
    std::string bytes;
};

DWORD WINAPI DrainPipe(void* parameter) {
    Drain& drain = *static_cast<Drain*>(parameter);
    char chunk[4096];
    DWORD got = 0;
    // Ends when the last write end of the pipe is closed, which makes ReadFile fail.
    while (ReadFile(drain.pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        drain.bytes.append(chunk, got);
    }
    return 0;
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only directly before LF. A lone CR, as used to redraw a line, is kept, and CR
        // CR LF becomes CR LF.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

HANDLE OpenNul(SECURITY_ATTRIBUTES* inherit) {
    return CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

Output Run(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
           DWORD timeoutMs) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // The child inherits every inheritable handle, so the read ends are taken out and stay with
    // this process alone.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = OpenNul(&inherit);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string command = Quote(exe);
    for (const std::string& arg : args) command += " " + Quote(arg);
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &startup, &process);
    // The child has its own copies by now. If this process kept its write ends open, the readers
    // would never see the end of the output.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(input);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw std::runtime_error("cannot start " + exe);
    }
    Drain out{outRead, {}};
    Drain err{errRead, {}};
    // Both pipes are read at the same time and during the wait; a child that filled an unread pipe
    // would block and never exit.
    HANDLE readers[2] = {CreateThread(nullptr, 0, DrainPipe, &out, 0, nullptr),
                         CreateThread(nullptr, 0, DrainPipe, &err, 0, nullptr)};
    Output result;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    WaitForMultipleObjects(2, readers, TRUE, 10000);
    for (HANDLE reader : readers) CloseHandle(reader);
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = WithoutCarriageReturns(out.bytes);
    result.err = WithoutCarriageReturns(err.bytes);
    return result;
}

ProgramDir::ProgramDir(const std::string& program, const std::string& binDir)
    : dir_(testkit::MakeTempDir("sdk")) {
    const bool fullPath = program.find('\\') != std::string::npos;
    const std::string source = fullPath ? program : binDir + program;
    // Without a backslash find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
    // Names are appended directly, so dir_ and binDir must end in a backslash.
    exe_ = dir_ + source.substr(source.find_last_of('\\') + 1);
    if (!CopyFileA(source.c_str(), exe_.c_str(), FALSE) ||
        !CopyFileA((binDir + "Tandrelo.dll").c_str(), (dir_ + "Tandrelo.dll").c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + source + " and Tandrelo.dll");
    }
}

ProgramDir::~ProgramDir() { testkit::RemoveTree(dir_); }

Output ProgramDir::Run(const std::vector<std::string>& args, DWORD timeoutMs) const {
    // Qualified because the member Run hides the function of the same name.
    return sdktest::Run(exe_, args, dir_, timeoutMs);
}

void ProgramDir::WriteIni(const std::string& text) const {
    testkit::WriteFileBytes(dir_ + "Tandrelo.ini", text);
}

StubServer::StubServer(const std::string& arguments, const std::string& binDir) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul = OpenNul(&inherit);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    const std::string exe = binDir + "tandrelo-stub.exe";
    // The arguments go in unquoted, so one string can hold several switches.
    std::string command = Quote(exe) + " " + arguments;
    const BOOL started = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process_);
    CloseHandle(nul);
    if (!started) throw std::runtime_error("cannot start tandrelo-stub.exe");
    // Recv1 is the last of its three pipes.
    for (int i = 0; i < 1000 && !serving_; ++i) {
        // A stub that has already exited will not open its pipe, so polling stops and serving()
        // stays false; the constructor does not throw for this.
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) break;
        serving_ = WaitNamedPipeA(kStubLocalRecvPipe, 1) != FALSE;
        if (!serving_) Sleep(10);
    }
}

StubServer::~StubServer() {
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 99);
        // TerminateProcess only starts the ending; the wait lets the process go before the
        // destructor returns.
        WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
}

}  // namespace sdktest
