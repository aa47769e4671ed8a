/*
 * Normalizes and joins local file paths with the platform's separator, maps manifest paths to
 * local form, compares paths loosely, and creates directory trees. clean does the core work:
 * rootLength finds the prefix that ".." cannot climb above, and join and directoryOf both finish
 * through clean. ensureDir climbs through directoryOf to create missing parents first.
 */
#include "paths.h"

#include "platform.h"
#include "text.h"

namespace paths {
namespace {

bool isSeparator(char c) { return c == '/' || c == platform::pathSeparator(); }

// The part of an absolute or drive-qualified path that ".." never climbs above:
// "/" on POSIX; "C:", "C:\" or "\\server\share\" on Windows.
size_t rootLength(const std::string& p) {
  const char sep = platform::pathSeparator();
  if (sep == '\\') {
    // Windows roots: "C:\x" gives 3, "C:x" gives 2, and "\\srv\sh\x" gives 9, which is the length
    // of "\\srv\sh\".
    if (p.size() >= 2 && p[1] == ':') return (p.size() >= 3 && p[2] == sep) ? 3 : 2;
    if (p.size() >= 2 && p[0] == sep && p[1] == sep) {
      size_t server = p.find(sep, 2);
      if (server == std::string::npos) return p.size();
      size_t share = p.find(sep, server + 1);
      return share == std::string::npos ? p.size() : share + 1;
    }
  }
  return (!p.empty() && p[0] == sep) ? 1 : 0;
}

}  // namespace

std::string clean(const std::string& path) {
  const char sep = platform::pathSeparator();
  std::string p = path;
  for (char& c : p) {
    if (isSeparator(c)) c = sep;
  }
  size_t root = rootLength(p);
  std::string prefix = p.substr(0, root);
  // Only a prefix that ends in a separator is rooted. A bare drive such as "C:" is relative to
  // that drive, so leading ".." parts are kept after it.
  bool rooted = !prefix.empty() && prefix.back() == sep;

  std::vector<std::string> parts;
  size_t i = root;
  // The <= visits the final component even when it is empty. Processing that empty part sets i
  // past the end, which ends the loop.
  while (i <= p.size()) {
    size_t next = p.find(sep, i);
    if (next == std::string::npos) next = p.size();
    std::string part = p.substr(i, next - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // A ".." cancels the previous real component. On a rooted path, extra ones are dropped
      // ("/../x" gives "/x"); otherwise they are kept ("../../a" stays as it is).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out.empty() ? std::string(".") : out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += platform::pathSeparator();
    joined += part;
  }
  // Unlike clean, an empty result stays empty instead of becoming ".".
  return joined.empty() ? std::string() : clean(joined);
}

std::string directoryOf(const std::string& path) {
  size_t root = rootLength(path);
  size_t last = path.size();
  while (last > root && !isSeparator(path[last - 1])) --last;
  // With no separator after the root, "file" gives "." and "/file" gives "/". Otherwise "a/b/c"
  // keeps "a/b/", and clean drops the trailing separator.
  if (last <= root) return root > 0 ? clean(path.substr(0, root)) : std::string(".");
  return clean(path.substr(0, last));
}

std::string localPath(const std::string& manifestPath) {
  // "\" separates too, as it does on Windows, so a manifest means the same file everywhere.
  const char sep = platform::pathSeparator();
  return text::replaceAll(text::replaceAll(manifestPath, '/', sep), '\\', sep);
}

bool isUnderSelfDir(const std::string& path) {
  std::string p = text::replaceAll(text::trimSpace(path), '\\', '/');
  if (p.empty()) return false;
  p = text::foldCase(p);
  return p == "_self" || p.rfind("_self/", 0) == 0;
}

bool samePath(const std::string& a, const std::string& b) {
  return text::equalFold(text::replaceAll(a, '\\', '/'), text::replaceAll(b, '\\', '/'));
}

Status ensureDir(const std::string& p) {
  platform::FileSystem& fs = platform::fileSystem();
  auto status = fs.stat(p);
  if (status) {
    if (status->isDirectory) return {};
    return fail("mkdir " + p + ": not a directory");
  }
  std::string parent = directoryOf(p);
  // Recursion stops at a root, where directoryOf returns the path itself, or at "." for a relative
  // path.
  if (parent != p && parent != "." && !parent.empty()) {
    auto made = ensureDir(parent);
    if (!made) return made;
  }
  // A failed mkdir is still success if a stat right after it finds a directory there.
  auto made = fs.makeDirectory(p, 0755);
  if (!made) {
    // Another thread or process may have made it meanwhile.
    auto again = fs.stat(p);
    if (again && again->isDirectory) return {};
    return made;
  }
  return {};
}

}  // namespace paths

bool hasArg(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (text::equalFold(args[i], flag)) return true;
  }
  return false;
}
