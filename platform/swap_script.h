// The texts of the swap scripts. The three paths reach the script through the environment of
// the interpreter that runs it, never through the script's text, so that no character of a
// path ("%", quotes, non-ASCII letters in any code page) can change what the script does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace swapscript {

inline constexpr const char* kTargetVariable = "ZORV_SWAP_TARGET";
inline constexpr const char* kNewVariable = "ZORV_SWAP_NEW";
inline constexpr const char* kDirVariable = "ZORV_SWAP_DIR";
inline constexpr const char* kPidVariable = "ZORV_SWAP_PID";

// The batch script that cmd runs: wait until the old executable can be deleted, move the new
// build over it, change to the install root and start it with --resume-self. LF line ends.
std::string windowsScript();

// The POSIX stand-in with the same steps. A running program's file can be deleted at once on
// POSIX, so it first waits for the old process to end.
std::string posixScript();

std::vector<std::pair<std::string, std::string>> environment(const std::string& exePath,
                                                             const std::string& newExe,
                                                             const std::string& workDir,
                                                             uint64_t oldProcessId);

}  // namespace swapscript
