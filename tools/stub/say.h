// The stub program's output lines.
#pragma once

// One line, stamped with the local time, printed at once, so that a reader of
// a log file or a pipe sees it as it happens.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
