// The crash log, the pause before exit, and the fault guard.
#pragma once

#include <string>

#include "platform.h"

// Appends one record: the local time (RFC 3339), the message, an empty line. Never fails.
void writeErrorLog(const std::string& msg);
// The local time as RFC 3339 to the second, with the offset or Z.
std::string formatRfc3339(const platform::LocalTime& time);
// Prints "Press Enter to exit..." and waits for a line on standard input.
void pauseIfWindows();
// Reports an unexpected fault: "Panic: ...", the crash log, the message box, the pause, exit 1.
void installFaultGuard();
// The failure report after the "Update failed:" line.
void reportFailure(const Error& error);
