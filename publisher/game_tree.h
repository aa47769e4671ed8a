// The files of a game folder as a release lists them: regular files only, "/"-separated
// relative paths in byte order, every path one that a Windows install can hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace game_tree {

struct SourceFile {
  std::string manifestPath;  // relative, "/"-separated
  std::string localPath;     // where to read it
  int64_t size = 0;
  int64_t modifiedSeconds = 0;  // Unix time of the last change
};

// Every regular file below `root`, sorted by manifest path. Symlinks, special files, names a
// Windows install cannot hold, names that collide on a case-insensitive disk and the reserved
// top folder "_self" all fail the listing; the error lists every such path.
Result<std::vector<SourceFile>> listGameFiles(const std::string& root);

// Why a single path component cannot be published, or empty when it can.
std::string componentProblem(std::string_view name);

// Whether `path` (relative, "/"-separated) starts with the folder reserved for the updater.
bool isReservedSelfPath(std::string_view path);

}  // namespace game_tree
