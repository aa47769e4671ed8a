/*
 * Walks a game folder and returns its regular files, sorted by their slash-separated relative
 * path, each with its size and modification time, or fails with a list of every problem found.
 * Each path is checked part by part against rules for UTF-8, Windows names and the reserved
 * "_self" folder; after the walk, findCaseCollisions compares the sorted paths under case folding.
 * Problems are gathered rather than returned at once, so one run reports all of them, with up to
 * twenty listed.
 */
#include "game_tree.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "text.h"

namespace fs = std::filesystem;

namespace game_tree {
namespace {

constexpr size_t kProblemsShown = 20;

// Each invalid byte decodes to U+FFFD, which encodes as three bytes, so the round trip comes out
// longer whenever any byte was invalid.
bool isValidUtf8(std::string_view s) { return text::encodeUtf8(text::decodeUtf8(s)) == s; }

bool isReservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts, compared in ASCII lower case, so "NUL.txt" and
  // "com1.tar.gz" are both reserved.
  const std::string stem = text::toLowerAscii(name.substr(0, name.find('.')));
  static const std::set<std::string> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return kReserved.contains(stem);
}

std::string_view firstComponent(std::string_view path) { return path.substr(0, path.find('/')); }

int64_t modifiedSeconds(const fs::directory_entry& entry, std::error_code& error) {
  const auto stamp = entry.last_write_time(error);
  if (error) return 0;
  // file_clock has an unspecified epoch, so the stamp is converted to system_clock before the
  // seconds since that clock's epoch are counted.
  const auto system = std::chrono::file_clock::to_sys(stamp);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

std::string kindOf(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::symlink:
      return "a symbolic link";
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "not a regular file";
  }
}

// Problems of a whole relative path: its components, and the reserved folder.
std::string pathProblem(std::string_view path) {
  if (!isValidUtf8(path)) return "its name is not valid UTF-8";
  if (isReservedSelfPath(path))
    return "the top folder \"_self\" is reserved for the updater's own build (--self)";
  size_t start = 0;
  // Using <= lets a trailing slash or an empty path produce an empty last component, which
  // componentProblem reports.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (auto problem = componentProblem(path.substr(start, end - start)); !problem.empty())
      return problem;
    start = end + 1;
  }
  return {};
}

// A file whose name equals another file's or a folder's when letter case is ignored: Windows
// would see one name. Folders that differ only in case are fine, they simply merge.
void findCaseCollisions(const std::vector<SourceFile>& files, std::vector<std::string>& problems) {
  struct Claim {
    std::string path;
    bool isFile;
  };
  std::map<std::string, Claim> seen;  // folded path -> first claim
  auto claim = [&](const std::string& path, bool isFile) {
    auto [it, inserted] = seen.emplace(text::foldCase(path), Claim{path, isFile});
    // Folder prefixes are all claimed before any file, so a file that clashes with a folder is
    // found in either order; two folder claims that fold to the same path never report.
    if (!inserted && (isFile || it->second.isFile))
      problems.push_back(text::quote(path) + " and " + text::quote(it->second.path) +
                         " would be the same name on Windows (they differ only in letter case)");
  };
  for (const auto& file : files) {
    // Each slash ends one parent folder: "A/b/c.dat" claims "A" and "A/b".
    for (size_t slash = file.manifestPath.find('/'); slash != std::string::npos;
         slash = file.manifestPath.find('/', slash + 1))
      claim(file.manifestPath.substr(0, slash), false);
  }
  for (const auto& file : files) claim(file.manifestPath, true);
}

Status failWithProblems(const std::string& root, const std::vector<std::string>& problems) {
  std::string message = "game folder " + root + " cannot be published as it is (" +
                        std::to_string(problems.size()) + " problem" +
                        (problems.size() == 1 ? "" : "s") + "):";
  for (size_t i = 0; i < problems.size() && i < kProblemsShown; ++i)
    message += "\n  " + problems[i];
  if (problems.size() > kProblemsShown)
    message += "\n  ... and " + std::to_string(problems.size() - kProblemsShown) + " more";
  return fail(message);
}

}  // namespace

std::string componentProblem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "it has an empty, \".\" or \"..\" part";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "its name holds a control character";
    if (std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return "its name holds one of < > : \" \\ | ? *, which Windows does not allow";
  }
  if (name.back() == '.' || name.back() == ' ')
    return "its name ends in a dot or a space, which Windows drops";
  if (isReservedDeviceName(name)) return "its name is a Windows device name (CON, NUL, COM1, ...)";
  return {};
}

bool isReservedSelfPath(std::string_view path) {
  // The folder name is folded before the comparison, so "_SELF/x" and a top-level file named
  // "_Self" are both reserved.
  return text::foldCase(firstComponent(path)) == "_self";
}

Result<std::vector<SourceFile>> listGameFiles(const std::string& root) {
  std::error_code error;
  if (!fs::is_directory(root, error))
    return fail("game folder " + root + ": " + (error ? error.message() : "not a folder"));
  std::vector<SourceFile> files;
  std::vector<std::string> problems;
  // directory_options::none leaves symbolic links to folders unfollowed, and symlink_status below
  // reports a link as a link, so links end up listed as problems rather than walked.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    const fs::file_status status = entry.symlink_status(error);
    if (error) break;
    // A folder with a bad name is reported but still descended into, so each file beneath it is
    // reported as well.
    if (fs::is_directory(status)) {
      if (auto problem = pathProblem(relative); !problem.empty())
        problems.push_back(text::quote(relative) + ": " + problem);
      continue;
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(text::quote(relative) + " is " + kindOf(status) +
                         "; only regular files can be published");
      continue;
    }
    if (auto problem = pathProblem(relative); !problem.empty()) {
      problems.push_back(text::quote(relative) + ": " + problem);
      continue;
    }
    SourceFile file{relative, entry.path().string(), 0, 0};
    file.size = static_cast<int64_t>(entry.file_size(error));
    if (!error) file.modifiedSeconds = modifiedSeconds(entry, error);
    // An error while reading the size or the time aborts the whole walk instead of adding a
    // problem.
    if (error) break;
    files.push_back(std::move(file));
  }
  if (error) return fail("list game folder " + root + ": " + error.message());
  // Sorting by raw bytes gives an order that does not depend on how the file system lists its
  // entries.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    return a.manifestPath < b.manifestPath;
  });
  findCaseCollisions(files, problems);
  // failWithProblems returns a Status, so its error is wrapped again to fail the Result.
  if (!problems.empty()) return fail(failWithProblems(root, problems).error());
  return files;
}

}  // namespace game_tree
