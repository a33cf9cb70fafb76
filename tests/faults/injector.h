// Fails the calls that a loaded copy of Tandrelo.dll makes into the system,
// one at a time, with no help from the library: its import address table (and
// the WinUSB functions it resolves with GetProcAddress) is pointed at counting
// wrappers in this program. Armed with n, the n-th failable call fails the way
// the real function can fail there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace faults {

struct Hit {
    bool happened = false;
    std::string dll;
    std::string function;
    uintptr_t siteRva = 0;  // the call's return address, relative to the DLL's base
    bool release = false;   // a failed release: that one object may stay behind
};

// Points the module's imports at the wrappers. Returns the imports that are
// neither failed nor passed through on purpose; they must be classified.
std::vector<std::string> Install(HMODULE module);

// 0 counts without failing.
void Arm(long n);
// Every call of these functions fails until Disarm; false for a name that is
// not failed at all.
bool FailEvery(const std::vector<std::string>& functions);
// The first call made from the call site (its return address relative to the
// DLL's base, as Call and Hit give it) fails, whatever the count.
void FailFirstAt(uintptr_t siteRva);
// No later call fails; the count and the hit are kept.
void Disarm();
// Failable calls since Arm.
long Calls();
Hit LastHit();

// A failable call as counted: its number since Arm, the function, the site.
struct Call {
    long n;
    std::string function;
    uintptr_t siteRva;
};

// The failable calls made in between, in the order of their numbers.
void StartRecording();
std::vector<Call> StopRecording();

// Objects whose injected release failure left them open, released now with
// the real functions. Returns how many there were.
int ReleaseLeftBehind();
// The reads and writes that the DLL started on the files it holds open, and
// that are under way now, described; empty when none. A call that has
// returned must have ended its own requests. Arm forgets what came before.
std::string RequestsInFlight();
// Real releases of the DLL that failed (a double release shows as one).
std::vector<std::string> FailedReleases();
void ClearFailedReleases();


}  // namespace faults
