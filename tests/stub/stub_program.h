// The stub device program, started from a test and stopped with it.
#pragma once

#include <windows.h>

#include <string>

namespace stubtest {

class StubProgram {
public:
    // Starts bin\tandrelo-stub.exe with the arguments, its output going to a
    // file. With stdinPipe its standard input is a pipe that CloseStdin() ends;
    // otherwise NUL. Waits until the program's pipes exist (or it has ended).
    explicit StubProgram(const std::string& arguments, bool stdinPipe = false);
    ~StubProgram();
    StubProgram(const StubProgram&) = delete;
    StubProgram& operator=(const StubProgram&) = delete;

    bool serving() const { return serving_; }
    void Kill();
    void CloseStdin();
    // The exit code, or STILL_ACTIVE when it runs on past timeoutMs.
    DWORD Wait(DWORD timeoutMs);
    // Standard output and standard error so far.
    std::string Output() const;

private:
    std::string dir_;
    std::string outputPath_;
    PROCESS_INFORMATION process_ = {};
    HANDLE stdinWrite_ = nullptr;
    bool serving_ = false;
};

// True once the local receive pipe, the last pipe a stub makes,
// has an instance waiting for a client.
bool StubPipesExist();

// A file of the test's temporary area with the given text; removed with the
// directory by the caller's testkit::RemoveTree.
std::string WriteTempFile(const std::string& dir, const char* name, const std::string& text);

}  // namespace stubtest
