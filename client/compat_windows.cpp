/*
 * Adds the 16BITCOLOR layer to the current user's compatibility value for the game executable in
 * the working directory. decide works out from the old text whether and what to write; the caller
 * reads and writes the registry and prints the line. An unreadable working directory, a missing
 * executable, a key that cannot be opened or a failed write ends it silently.
 */
#include "compat_windows.h"

#include "console.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace compat {

// Old text "ABC" becomes "ABC 16BITCOLOR", blank old text becomes the layer alone, and text
// already containing the layer anywhere writes nothing.
Decision decide(const std::optional<std::string>& oldValue) {
  if (!oldValue) return {std::string(kLayer), "Applied 16BITCOLOR to gEntry.exe."};
  if (text::containsText(*oldValue, kLayer)) {
    return {std::nullopt, "gEntry.exe compatibility already includes 16BITCOLOR"};
  }
  std::string newValue =
      text::trimSpace(*oldValue).empty() ? std::string(kLayer) : *oldValue + " " + kLayer;
  return {newValue, "Applied 16BITCOLOR to gEntry.exe (append)."};
}

std::string layersKeyPath() {
  return "Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AppCompatFlags\\\\Layers";
}

}  // namespace compat

void setReducedColorMode16ForGEntry() {
  platform::FileSystem& fs = platform::fileSystem();
  auto wd = fs.workingDirectory();
  if (!wd) return;
  const std::string exe = paths::join({*wd, "gEntry.exe"});
  if (!fs.stat(exe)) return;
  // The program's own folder was just read, so the absolute form exists; fall back to the
  // joined path all the same.
  const std::string abs = fs.absolutePath(exe).value_or(exe);

  auto key = platform::openCurrentUserKey(compat::layersKeyPath());
  if (!key) return;
  auto old = (*key)->readText(abs);
  compat::Decision decision =
      compat::decide(old ? std::optional<std::string>(*old) : std::nullopt);
  // With no new value the write is skipped and the line is printed at once.
  if (decision.newValue && !(*key)->writeText(abs, *decision.newValue)) return;
  console::line(decision.lineOnSuccess);
}
