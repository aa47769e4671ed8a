/*
 * Builds two script texts, one for cmd and one for sh, that replace an executable with a new build
 * and restart it, plus the name and value pairs the caller puts into the interpreter's environment
 * before running either script. The scripts read the paths and the process id only from the
 * variables named by the k...Variable constants, so environment() and the script texts must use
 * the same names.
 */
#include "swap_script.h"

namespace swapscript {

std::string windowsScript() {
  std::string s;
  s += "@echo off\n";
  s += "setlocal\n";
  s += std::string("set T=\"%") + kTargetVariable + "%\"\n";
  s += std::string("set N=\"%") + kNewVariable + "%\"\n";
  s += std::string("set W=\"%") + kDirVariable + "%\"\n";
  s += ":loop\n";
  // Deleting fails while the old executable is still running, so the loop retries once a second
  // until the file is gone; only then does move put the new build in its place.
  s += "del /F /Q %T% >NUL 2>&1\n";
  s += "if exist %T% (\n";
  s += "\ttimeout /t 1 >NUL\n";
  s += "\tgoto loop\n";
  s += ")\n";
  s += "move /Y %N% %T%\n";
  s += "cd /d %W%\n";
  s += "start \"\" %T% --resume-self\n";
  s += "endlocal\n";
  return s;
}

std::string posixScript() {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Waits for the old updater to end, moves the new build over it and starts it again.\n";
  // kill -0 sends no signal; it succeeds only while the process whose id environment() supplied
  // still exists.
  s += std::string("while kill -0 \"$") + kPidVariable + "\" 2>/dev/null; do sleep 0.1; done\n";
  s += std::string("while [ -e \"$") + kTargetVariable + "\" ] && ! rm -f \"$" +
       kTargetVariable + "\"; do sleep 1; done\n";
  s += std::string("mv -f \"$") + kNewVariable + "\" \"$" + kTargetVariable + "\"\n";
  s += std::string("chmod 755 \"$") + kTargetVariable + "\"\n";
  s += std::string("cd \"$") + kDirVariable + "\" || exit 1\n";
  s += std::string("exec \"$") + kTargetVariable + "\" --resume-self\n";
  return s;
}

std::vector<std::pair<std::string, std::string>> environment(const std::string& exePath,
                                                             const std::string& newExe,
                                                             const std::string& workDir,
                                                             uint64_t oldProcessId) {
  return {{kTargetVariable, exePath},
          {kNewVariable, newExe},
          {kDirVariable, workDir},
          {kPidVariable, std::to_string(oldProcessId)}};
}

}  // namespace swapscript
