// Starting the programs that tests talk to (the stub device program, the
// command-line tool, a claim holder, a second logging process): one launcher,
// and the stub program started from a test and stopped with it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/library_dir.h"

namespace testkit {

// The quoting that the C runtime's argument parser undoes.
std::string QuoteArgument(const std::string& arg);

// A child's standard handles, inherited by it; a null one is NUL.
struct ChildHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Starts exe with the command line "exe" arguments, in dir (empty: this
// process's). With handles the child gets them and inherits every inheritable
// handle; without, it shares this process's console and inherits nothing.
// Returns the process handle, the caller's to close; throws
// std::runtime_error when the program cannot start.
HANDLE StartChild(const std::string& exe, const std::string& arguments,
                  const ChildHandles* handles = nullptr, const std::string& dir = "");

// Programs of the build run as an application developer runs them: each in
// a directory of its own beside a private copy of Tandrelo.dll, its output
// caught through pipes.
struct Output {
    DWORD exitCode = STILL_ACTIVE;
    bool timedOut = false;
    std::string out;  // standard output, CR LF turned into LF
    std::string err;  // standard error, the same
};

// Runs exe with the arguments (quoted as the C runtime reads them back), in
// dir, with standard input at NUL. A program that runs past timeoutMs is ended.
Output Run(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
           DWORD timeoutMs = 60000);

// A fresh directory holding a copy of a program of build\bin (or of the
// tests) and of Tandrelo.dll, so that Tandrelo.ini and Tandrelo.log beside the
// DLL belong to one test.
class ProgramDir {
public:
    // program: a file name in binDir, such as "tandrelo.exe", or a full path;
    // the DLL is binDir's (another architecture's bin folder for its programs).
    explicit ProgramDir(const std::string& program, const std::string& binDir = BinDir());
    ~ProgramDir();
    ProgramDir(const ProgramDir&) = delete;
    ProgramDir& operator=(const ProgramDir&) = delete;

    Output Run(const std::vector<std::string>& args, DWORD timeoutMs = 60000) const;

    const std::string& dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + name; }
    // Tandrelo.ini beside the DLL.
    void WriteIni(const std::string& text) const;
    std::string LogPath() const { return dir_ + "Tandrelo.log"; }

private:
    std::string dir_;
    std::string exe_;
};

// The stub device program of binDir (another architecture's bin folder, for
// instance), its output going to a file. With stdinPipe its standard input is
// a pipe that CloseStdin() ends; otherwise NUL. The constructor returns once
// the program's pipes exist, or it has ended; the destructor ends it.
class StubProgram {
public:
    explicit StubProgram(const std::string& arguments = "--echo", bool stdinPipe = false,
                         const std::string& binDir = BinDir());
    ~StubProgram();
    StubProgram(const StubProgram&) = delete;
    StubProgram& operator=(const StubProgram&) = delete;

    // True once its pipes wait for a client.
    bool serving() const { return serving_; }
    // The program's process, for a look at what it holds.
    HANDLE process() const { return process_; }
    void Kill();
    void CloseStdin();
    // The exit code, or STILL_ACTIVE when it runs on past timeoutMs.
    DWORD Wait(DWORD timeoutMs);
    // Standard output and standard error so far.
    std::string Output() const;

private:
    std::string dir_;
    std::string outputPath_;
    HANDLE process_ = nullptr;
    HANDLE stdinWrite_ = nullptr;
    bool serving_ = false;
};

// True once the local receive pipe, the last pipe a stub makes, has an
// instance waiting for a client.
bool StubPipesExist();

}  // namespace testkit
