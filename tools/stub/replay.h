// tandrelo-stub --replay: the device side of a recorded session, served from
// a trace file (trace/replay.h matches the writes and gives the replies).
#pragma once

#include <memory>
#include <string>

#include "script.h"

namespace stubdev {

struct ReplayOptions {
    std::string path;  // empty: no replay
    int device = 0;    // 0: the first device of the trace that moved data
    bool timing = false;
    bool strict = false;
};

// Takes --replay FILE, --device N, --timing or --strict at argv[*i] (moving
// *i past a value): 1 when taken, 0 when the word is none of them, -1 (with
// error) when it is wrong.
int TakeReplayOption(int argc, char** argv, int* i, ReplayOptions* options, std::string* error);

// The device the session serves: the replay when options ask for one, else
// the script's. Null, with error, for a trace that cannot be replayed.
std::unique_ptr<Device> MakeDevice(const ReplayOptions& options, const Script& script, bool echo,
                                   std::string* error);

// After a client has gone: what the replay says of it, and the exit code
// the program ends with (5 under --strict after a mismatch), or 0 to go on.
int AfterClient(Device& device);

}  // namespace stubdev
