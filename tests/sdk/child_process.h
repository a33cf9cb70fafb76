// Programs of the build run as an application developer runs them: each in a
// directory of its own beside a private copy of Tandrelo.dll, its output
// caught through pipes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/library_dir.h"

namespace sdktest {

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
    explicit ProgramDir(const std::string& program, const std::string& binDir = testkit::BinDir());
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

// The stub device program of build\bin (or of binDir), serving until the
// object goes.
class StubServer {
public:
    explicit StubServer(const std::string& arguments = "--echo",
                        const std::string& binDir = testkit::BinDir());
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;
    // True once its pipes wait for a client.
    bool serving() const { return serving_; }

private:
    PROCESS_INFORMATION process_ = {};
    bool serving_ = false;
};

}  // namespace sdktest
