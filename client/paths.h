// Path and argument helpers shared by every stage of a run.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace paths {

// Joins with the platform's separator and cleans the result ("a/./b/../c" -> "a/c").
std::string join(const std::vector<std::string>& parts);
std::string clean(const std::string& path);
// The directory part of a path ("." when there is none).
std::string directoryOf(const std::string& path);
// A manifest path ("/"-separated) in the platform's local form, still relative; "\\" counts
// as a separator too.
std::string localPath(const std::string& manifestPath);

// Whether the trimmed path, with "\" as "/", lower-cased, is "_self" or below "_self/".
bool isUnderSelfDir(const std::string& path);
// Equal after "\" -> "/" in both, ignoring letter case.
bool samePath(const std::string& a, const std::string& b);
// Creates p and its missing parents (0755); an existing directory is success.
Status ensureDir(const std::string& p);

}  // namespace paths

// Whether an argument after the program's name equals `flag`, ignoring letter case.
bool hasArg(const std::vector<std::string>& args, const std::string& flag);
