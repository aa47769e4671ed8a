/*
 * Reports fatal outcomes: failures and unhandled exceptions are appended to a crash log in the
 * current directory, and the console waits for input before the process ends. installFaultGuard
 * makes onUnexpectedFault the terminate handler, which prints and logs the exception text with a
 * stack trace, shows a message box, pauses and exits with status 1.
 */
#include "failure_report.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "console.h"
#include "messagebox_windows.h"

namespace {

constexpr const char* kCrashLog = "updater_crash.log";

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// The text of the exception in flight.
std::string currentFaultText() {
  std::exception_ptr fault = std::current_exception();
  // std::terminate can run with no exception in flight, for example when it is called directly.
  if (!fault) return "terminate called without an active exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs where the unhandled exception was thrown: the stack below is still there.
[[noreturn]] void onUnexpectedFault() {
  std::string stack = platform::stackTrace();
  std::string faultText = currentFaultText();
  std::string msg = "Panic: " + faultText + "\nStack: " + stack;
  console::line(msg);
  writeErrorLog(msg);
  messageBox("Updater Error", "發生嚴重錯誤，請查看 updater_crash.log\n\n" + faultText, 16);
  pauseIfWindows();
  platform::exitProcess(1);
}

}  // namespace

// An offset of -18000 s gives "-05:00" and 19800 s gives "+05:30"; leftover seconds below a minute
// are dropped.
std::string formatRfc3339(const platform::LocalTime& t) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string out = date;
  if (t.offsetSeconds == 0) return out + "Z";
  int offset = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  out += t.offsetSeconds < 0 ? '-' : '+';
  out += twoDigits(offset / 3600) + ":" + twoDigits((offset % 3600) / 60);
  return out;
}

void writeErrorLog(const std::string& msg) {
  auto file = platform::fileSystem().openAppend(kCrashLog, 0644);
  // With no log file opened, the record is dropped; write errors are ignored too.
  if (!file) return;
  std::string stamp = formatRfc3339(platform::localTimeNow()) + "\n";
  (void)(*file)->write(stamp.data(), stamp.size());
  std::string body = msg + "\n\n";
  (void)(*file)->write(body.data(), body.size());
  (void)(*file)->close();
}

void pauseIfWindows() {
  console::write("Press Enter to exit...");
  for (;;) {
    int c = platform::readStandardInputChar();
    // Returns at end of input, at a newline, or at the first character that is not a space, tab,
    // carriage return, vertical tab or form feed; those blanks are skipped.
    if (c < 0 || c == '\n') return;
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    if (!blank) return;
  }
}

void installFaultGuard() { std::set_terminate(onUnexpectedFault); }

void reportFailure(const Error& error) {
  writeErrorLog("Update failed: " + error.message());
  pauseIfWindows();
}
