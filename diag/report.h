// Failure reporting shared by every exported call: one line in the log
// beside the library.
#pragma once

#include "tandrelo.h"

// Writes the failure line of an exported call, unless status is Ok, NoDevice
// or DeviceBusy, and returns status. Leaves the last-error value as it was.
StatusCode ReportFailure(const char* name, StatusCode status);
