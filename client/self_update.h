// Replacing the running updater by the build that the manifest describes.
#pragma once

#include <string>

#include "error.h"
#include "records.h"

struct SelfUpdateResult {
  bool updated = false;  // the swap script has been started; the program must exit
};

Result<SelfUpdateResult> selfUpdateIfNeeded(const Manifest& man);

// The first 12 characters of a digest text, or all of it.
std::string shortDigest(const std::string& h);
