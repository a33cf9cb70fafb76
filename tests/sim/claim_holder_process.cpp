/*
 * Starts claim_holder.exe and controls how long it keeps its claims. The constructor creates two
 * named events, passes their names and this process's id on the command line, then waits for the
 * child to signal ready or end. Release signals stop and waits for the exit; the destructor runs
 * it before closing the events.
 */
#include "claim_holder_process.h"

#include <stdexcept>

#include "support/child_process.h"
#include "support/library_dir.h"

namespace devsim {
namespace {

constexpr DWORD kStartMs = 20000;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

ClaimHolder::ClaimHolder(const std::vector<std::string>& subjects,
                         const std::vector<std::string>& mutexNames, const std::string& holderDir) {
    // The process id and this counter give each holder its own event names, even with several test
    // programs running.
    static LONG counter;
    const std::string tag = "tdsim-claims-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(InterlockedIncrement(&counter));
    ready_ = CreateEventA(nullptr, TRUE, FALSE, (tag + "-ready").c_str());
    stop_ = CreateEventA(nullptr, TRUE, FALSE, (tag + "-stop").c_str());
    if (ready_ == nullptr || stop_ == nullptr) throw std::runtime_error("claim holder events");

    std::string arguments = tag + "-ready " + tag + "-stop " + std::to_string(GetCurrentProcessId());
    for (const std::string& s : subjects) arguments += " path " + Quoted(s);
    for (const std::string& s : mutexNames) arguments += " name " + Quoted(s);

    process_ = testkit::StartChild(holderDir + "claim_holder.exe", arguments);
    HANDLE waits[] = {ready_, process_};
    // Only the ready event, at index 0, counts as holding; an early exit or a timeout leaves it
    // false.
    holding_ = WaitForMultipleObjects(2, waits, FALSE, kStartMs) == WAIT_OBJECT_0;
}

ClaimHolder::~ClaimHolder() {
    Release();
    CloseHandle(ready_);
    CloseHandle(stop_);
}

void ClaimHolder::Release() {
    holding_ = false;
    // Makes a second call harmless, such as the destructor's after an explicit Release.
    if (process_ == nullptr) return;
    SetEvent(stop_);
    if (WaitForSingleObject(process_, kStartMs) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
    CloseHandle(process_);
    process_ = nullptr;
}

}  // namespace devsim
