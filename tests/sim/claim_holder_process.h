// Claims held by another process (claim_holder.exe beside the test program),
// for tests of what an open does when someone else holds a device.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/library_dir.h"

namespace devsim {

class ClaimHolder {
public:
    // Subjects are device paths or type names, named as the library names its
    // claims; full mutex names go in mutexNames. Returns once the holder holds
    // them all, or has failed (a claim existed already). holderDir: the
    // folder of claim_holder.exe (another architecture's, for instance).
    explicit ClaimHolder(const std::vector<std::string>& subjects,
                         const std::vector<std::string>& mutexNames = {},
                         const std::string& holderDir = testkit::ExeDir());
    ~ClaimHolder();
    ClaimHolder(const ClaimHolder&) = delete;
    ClaimHolder& operator=(const ClaimHolder&) = delete;

    // True while every claim is held by the holder.
    bool holding() const { return holding_; }
    // Makes the holder give its claims up and waits until it has ended.
    void Release();

private:
    HANDLE process_ = nullptr;
    HANDLE ready_ = nullptr;
    HANDLE stop_ = nullptr;
    bool holding_ = false;
};

}  // namespace devsim
