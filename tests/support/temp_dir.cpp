/*
 * Creates and removes temporary test folders, and offers small file helpers built on
 * std::filesystem and libsodium. TempDir makes a unique folder with mkdtemp. On destruction it
 * first adds owner permissions throughout the tree, so remove_all can delete read-only leftovers.
 * The free functions throw on read or write failures a test should see.
 */
#include "temp_dir.h"

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

fs::path systemTempDirectory() {
  const char* tmpdir = getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
}

// Tests leave read-only files and folders behind on purpose; make them removable.
void makeWritable(const fs::path& root) {
  // Every step reports into ec instead of throwing, so a tree that cannot be fully fixed still
  // reaches remove_all in the destructor.
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because fs::permissions follows links, which would change the target
    // instead of the tree's own entry.
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, systemTempDirectory()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  // mkdtemp replaces the six trailing X characters in place, so prefix "t" under /tmp gives a name
  // like /tmp/t-a1B2c3, and creates the folder with owner-only access.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  const char* keep = getenv("ZORV_KEEP_TEST_FILES");
  // Only the exact value "1" keeps the folder; any other value removes it.
  if (keep != nullptr && std::string_view(keep) == "1") return;
  std::error_code ec;
  makeWritable(path_);
  fs::remove_all(path_, ec);
}

fs::path memoryBackedTempParent() {
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  bool usable = fs::is_directory(shm, ec) && access(shm.c_str(), W_OK | X_OK) == 0;
  return usable ? shm : systemTempDirectory();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream, so a write error that appears only on flush still sets the state
  // checked below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> listFiles(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files.push_back(fs::relative(entry.path(), dir).generic_string());
    }
  }
  // Sorting removes any dependence on directory iteration order, so tests can compare lists
  // directly.
  std::sort(files.begin(), files.end());
  return files;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex characters per digest byte plus the NUL that sodium_bin2hex writes; the returned
  // string stops at that NUL.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each newline ends a line, so "a\n\nb" gives "a", "", "b"; "a\n" gives only "a", and an empty
  // text gives no lines.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace testsupport
