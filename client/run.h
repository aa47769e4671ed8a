// One update run: the check phase, the update plan, the apply phase and the self-update step.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "records.h"

struct needFile {
  FileEntry F;
};

struct RunResult {
  bool restarted = false;
};

// The manifest's files whose local copy differs, leaving out the updater's own files.
std::vector<needFile> buildUpdatePlan(const Manifest& man);

Result<RunResult> run(const std::vector<std::string>& args);
// The program's entry: the fault guard, run, and the three endings. Returns the exit code.
int updaterMain(const std::vector<std::string>& args);
