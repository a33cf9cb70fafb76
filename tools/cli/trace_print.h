// "tandrelo trace": a trace file as text, one line per transfer. Pure: no
// Windows calls, so that it is tested on bytes.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// The lines of the trace in bytes into out; a file that is not a trace, or
// is cut short or damaged, also gets its message in error and exit code 2
// (what was read before the fault is still printed). device 0 shows all.
int PrintTrace(const std::string& bytes, bool hex, uint32_t device, std::string* out, std::string* error);

}  // namespace cli
