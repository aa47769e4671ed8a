// Building one file from its cached chunks, verifying it and moving it into place.
#pragma once

#include <string>

#include "error.h"
#include "records.h"

// Installs the file at its manifest path under the working directory.
Status assembleAndReplace(const FileEntry& fe);
// Builds the file at outPath.
Status assembleToPath(const FileEntry& fe, const std::string& outPath);
