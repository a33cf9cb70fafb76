#include "claim_holder_process.h"

#include <stdexcept>

#include "support/library_dir.h"

namespace devsim {
namespace {

constexpr DWORD kStartMs = 20000;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

ClaimHolder::ClaimHolder(const std::vector<std::string>& subjects,
                         const std::vector<std::string>& mutexNames, const std::string& holderDir) {
    static LONG counter;
    const std::string tag = "tdsim-claims-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(InterlockedIncrement(&counter));
    ready_ = CreateEventA(nullptr, TRUE, FALSE, (tag + "-ready").c_str());
    stop_ = CreateEventA(nullptr, TRUE, FALSE, (tag + "-stop").c_str());
    if (ready_ == nullptr || stop_ == nullptr) throw std::runtime_error("claim holder events");

    std::string command = Quoted(holderDir + "claim_holder.exe") + " " + tag + "-ready " +
                          tag + "-stop " + std::to_string(GetCurrentProcessId());
    for (const std::string& s : subjects) command += " path " + Quoted(s);
    for (const std::string& s : mutexNames) command += " name " + Quoted(s);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        throw std::runtime_error("cannot start claim_holder.exe");
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    HANDLE waits[] = {ready_, process_};
    holding_ = WaitForMultipleObjects(2, waits, FALSE, kStartMs) == WAIT_OBJECT_0;
}

ClaimHolder::~ClaimHolder() {
    Release();
    CloseHandle(ready_);
    CloseHandle(stop_);
}

void ClaimHolder::Release() {
    holding_ = false;
    if (process_ == nullptr) return;
    SetEvent(stop_);
    if (WaitForSingleObject(process_, kStartMs) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
    CloseHandle(process_);
    process_ = nullptr;
}

}  // namespace devsim
