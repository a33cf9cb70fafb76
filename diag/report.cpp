/*
 * Passes a status through, logging failures on the way with the thread's last error, which is read
 * before WriteLogLine runs.
 */
#include "report.h"

#include <windows.h>

#include "error_log.h"
#include "library_module.h"

StatusCode ReportFailure(const char* name, StatusCode status) {
    if (status == Ok || status == NoDevice || status == DeviceBusy) return status;
    WriteLogLine(LibraryModule(), "%-32s:Status=0x%08x:GetLastError=0x%08x", name,
                 static_cast<unsigned>(status), static_cast<unsigned>(GetLastError()));
    return status;
}

