/*
 * Starts child processes for tests and gathers what they print. A run to completion reads the
 * child's output through pipes, while the stub program writes to a file that can be read as it
 * runs; both start through StartChild. The parent closes its own copies of the child's handles
 * right after the start, because end of file depends on it. The two directory-owning classes make
 * a temporary directory on construction and remove it on destruction.
 */
#include "child_process.h"

#include <stdexcept>

#include "transport/stub_packet.h"

namespace testkit {

namespace {

// Each reader thread gets its own Drain, so the two append without a lock.
struct Drain {
    HANDLE pipe;
    std::string bytes;
};

DWORD WINAPI DrainPipe(void* parameter) {
    Drain& drain = *static_cast<Drain*>(parameter);
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the last write handle of the pipe is closed and the data is used up,
    // which is what ends the loop.
    while (ReadFile(drain.pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        drain.bytes.append(chunk, got);
    }
    return 0;
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF goes: "a\r\nb\r" becomes "a\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows, so n of them before a quote become 2n+1:
        // a\"b turns into "a\\\"b".
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    // Doubled, so that trailing backslashes do not escape the closing quote.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The caller must have quoted the arguments already, keeps ownership of the passed handles, and
// closes the returned process handle. A failed start throws.
HANDLE StartChild(const std::string& exe, const std::string& arguments,
                  const ChildHandles* handles, const std::string& dir) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    HANDLE nul = nullptr;
    if (handles != nullptr) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        // STARTF_USESTDHANDLES covers all three streams at once, so those left null get NUL,
        // opened inheritable.
        if (handles->input == nullptr || handles->output == nullptr || handles->error == nullptr) {
            nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr);
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = handles->input != nullptr ? handles->input : nul;
        startup.hStdOutput = handles->output != nullptr ? handles->output : nul;
        startup.hStdError = handles->error != nullptr ? handles->error : nul;
    }
    std::string command = QuoteArgument(exe);
    if (!arguments.empty()) command += " " + arguments;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr,
                                        handles != nullptr, 0, nullptr,
                                        dir.empty() ? nullptr : dir.c_str(), &startup, &process);
    if (nul != nullptr) CloseHandle(nul);
    if (!started) throw std::runtime_error("cannot start " + exe);
    CloseHandle(process.hThread);
    return process.hProcess;
}

Output Run(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
           DWORD timeoutMs) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // The child must not inherit the read ends; only the write ends are meant for it.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    ChildHandles handles;
    handles.output = outWrite;
    handles.error = errWrite;
    std::string arguments;
    for (const std::string& arg : args) {
        arguments += (arguments.empty() ? "" : " ") + QuoteArgument(arg);
    }
    HANDLE process = nullptr;
    try {
        process = StartChild(exe, arguments, &handles, dir);
    } catch (...) {
        for (HANDLE h : {outRead, outWrite, errRead, errWrite}) CloseHandle(h);
        throw;
    }
    // With these copies open the pipes would never break, and the readers would wait on after the
    // child's exit.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    Drain out{outRead, {}};
    Drain err{errRead, {}};
    // One thread per pipe: a child that fills one pipe's buffer blocks until it is read, even
    // while the other is empty.
    HANDLE readers[2] = {CreateThread(nullptr, 0, DrainPipe, &out, 0, nullptr),
                         CreateThread(nullptr, 0, DrainPipe, &err, 0, nullptr)};
    Output result;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 10000);
    }
    GetExitCodeProcess(process, &result.exitCode);
    // Bytes can still be in the pipes after the child has exited, so the readers finish before the
    // results are taken.
    WaitForMultipleObjects(2, readers, TRUE, 10000);
    for (HANDLE reader : readers) CloseHandle(reader);
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(process);
    result.out = WithoutCarriageReturns(out.bytes);
    result.err = WithoutCarriageReturns(err.bytes);
    return result;
}

ProgramDir::ProgramDir(const std::string& program, const std::string& binDir)
    : dir_(MakeTempDir("sdk")) {
    // A bare name is looked up in binDir, which must end in a backslash since the two are simply
    // joined.
    const bool fullPath = program.find('\\') != std::string::npos;
    const std::string source = fullPath ? program : binDir + program;
    exe_ = dir_ + source.substr(source.find_last_of('\\') + 1);
    if (!CopyFileA(source.c_str(), exe_.c_str(), FALSE) ||
        !CopyFileA((binDir + "Tandrelo.dll").c_str(), (dir_ + "Tandrelo.dll").c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + source + " and Tandrelo.dll");
    }
}

ProgramDir::~ProgramDir() { RemoveTree(dir_); }

Output ProgramDir::Run(const std::vector<std::string>& args, DWORD timeoutMs) const {
    return testkit::Run(exe_, args, dir_, timeoutMs);
}

void ProgramDir::WriteIni(const std::string& text) const {
    WriteFileBytes(dir_ + "Tandrelo.ini", text);
}

bool StubPipesExist() { return WaitNamedPipeA(kStubLocalRecvPipe, 1) != FALSE; }

StubProgram::StubProgram(const std::string& arguments, bool stdinPipe, const std::string& binDir)
    : dir_(MakeTempDir("stubexe")), outputPath_(dir_ + "output.txt") {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    ChildHandles handles;
    // One handle serves both streams, so they land in one file in the order written. The sharing
    // flags let Output read it while the child runs.
    handles.output = handles.error =
        CreateFileA(outputPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    CREATE_ALWAYS, 0, nullptr);
    if (stdinPipe) {
        if (!CreatePipe(&handles.input, &stdinWrite_, &inherit, 0)) {
            CloseHandle(handles.output);
            throw std::runtime_error("no pipe");
        }
        // If the child inherited this write end, closing ours would never give it end of file on
        // stdin.
        SetHandleInformation(stdinWrite_, HANDLE_FLAG_INHERIT, 0);
    }
    try {
        process_ = StartChild(binDir + "tandrelo-stub.exe", arguments, &handles);
    } catch (...) {
        // The destructor does not run when a constructor throws, so everything is released here.
        CloseHandle(handles.output);
        if (handles.input != nullptr) CloseHandle(handles.input);
        CloseStdin();
        RemoveTree(dir_);
        throw;
    }
    CloseHandle(handles.output);
    if (handles.input != nullptr) CloseHandle(handles.input);
    // Polls for about ten seconds at least, stopping early if the process exits. Failure to serve
    // does not throw; the caller checks serving().
    for (int i = 0; i < 1000 && !serving_; ++i) {
        if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) break;
        serving_ = StubPipesExist();
        if (!serving_) Sleep(10);
    }
}

StubProgram::~StubProgram() {
    // The process goes first, as its open output file would keep the directory from being removed.
    Kill();
    CloseStdin();
    CloseHandle(process_);
    RemoveTree(dir_);
}

void StubProgram::Kill() {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 10000);
    }
}

void StubProgram::CloseStdin() {
    if (stdinWrite_ != nullptr) CloseHandle(stdinWrite_);
    // Cleared so that the destructor's call after an earlier one does nothing.
    stdinWrite_ = nullptr;
}

DWORD StubProgram::Wait(DWORD timeoutMs) {
    WaitForSingleObject(process_, timeoutMs);
    // A process still running at the timeout yields STILL_ACTIVE, and is left running.
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
}

std::string StubProgram::Output() const { return ReadFileBytes(outputPath_); }

}  // namespace testkit
