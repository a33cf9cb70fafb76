/*
 * Puts stamp, text and newline on stdout in turn, then flushes; the newline is added here, so
 * formats carry none.
 */
#include "say.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

void Say(const char* format, ...) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::printf("%02d:%02d:%02d.%03d ", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    va_list values;
    va_start(values, format);
    std::vprintf(format, values);
    va_end(values);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
