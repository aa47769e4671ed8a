/*
 * Decides whether the running updater must be replaced and, if so, builds the new build in the
 * staging folder, checks its SHA-256 and hands the swap to a detached script. The check compares
 * the trimmed version texts case-insensitively when both exist. Only when one is missing does it
 * hash the running executable against self.SHA256. The new build's chunks are prefetched into the
 * shared cache, assembled at stageDir plus the self path with ".new", and verified before the swap
 * request is written. A true updated flag tells the caller the process must exit so the script can
 * replace it.
 */
#include "self_update.h"

#include "assemble.h"
#include "console.h"
#include "digest.h"
#include "paths.h"
#include "platform.h"
#include "prefetch.h"
#include "settings.h"
#include "text.h"

namespace {

// The first entry whose path samePath matches wins; nullptr means self.path names no file in the
// manifest.
const FileEntry* findSelfFile(const Manifest& man, const std::string& selfPath) {
  for (const FileEntry& fe : man.Files) {
    if (paths::samePath(fe.Path, selfPath)) return &fe;
  }
  return nullptr;
}

// Brings the new build's chunks into the cache, assembles it at newExe and checks it.
Status assembleNewBuild(const FileEntry& selfFile, const SelfInfo& self,
                        const std::string& newExe) {
  // Only the self file's chunks are collected; an empty set means the cache already holds them all
  // and no download happens.
  ChunkSet need = collectMissingChunks({selfFile});
  if (!need.empty()) {
    console::labelLine("Prefetch self chunks:", std::to_string(need.size()));
    auto fetched = prefetchChunks(need);
    if (!fetched) return fetched;
  }
  // The self path may contain folders, so newExe's parent is created under stageDir before
  // assembly writes there.
  auto folder = paths::ensureDir(paths::directoryOf(newExe));
  if (!folder) return folder;
  auto assembled = assembleToPath(selfFile, newExe);
  if (!assembled) return assembled;
  auto got = fileSHA256(newExe);
  if (!got) return fail(got.error());
  // Compared case-insensitively, so an upper-case hex digest in the manifest still matches the
  // computed one.
  if (!text::equalFold(*got, self.SHA256)) {
    return fail("self new exe hash mismatch: got " + *got + " want " + self.SHA256);
  }
  return {};
}

}  // namespace

// A 64-character digest shows as its first 12 characters; "abc" stays "abc".
std::string shortDigest(const std::string& h) { return h.size() > 12 ? h.substr(0, 12) : h; }

Result<SelfUpdateResult> selfUpdateIfNeeded(const Manifest& man) {
  // Without self info, or with an empty path or hash, there is nothing to compare against, so no
  // update is made.
  if (!man.Self || man.Self->Path.empty() || man.Self->SHA256.empty()) return SelfUpdateResult{};
  const SelfInfo self = *man.Self;
  const FileEntry* selfFile = findSelfFile(man, self.Path);
  if (selfFile == nullptr) {
    return fail("self.path " + text::quote(self.Path) + " not found in manifest files");
  }

  const std::string remoteVersion = text::trimSpace(self.Version);
  const std::string localVersion = text::trimSpace(settings::updaterVersion);
  const bool haveVer = !remoteVersion.empty() && !localVersion.empty();
  // haveVer needs both versions non-empty after trimming; " 1.2 " and "1.2" count as equal.
  const bool needByVersion = haveVer && !text::equalFold(remoteVersion, localVersion);

  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  std::string exePath = platform::fileSystem().absolutePath(*exe).value_or(std::string());

  if (needByVersion) {
    console::line("Self-update required by version: current " + settings::updaterVersion +
                  " -> remote " + self.Version);
  } else if (haveVer) {
    return SelfUpdateResult{};
  } else {
    // Reached only when a version text is missing: the running executable's own hash then decides.
    auto curHash = fileSHA256(exePath);
    if (!curHash) return fail(curHash.error());
    if (text::equalFold(*curHash, self.SHA256)) return SelfUpdateResult{};
    console::line("Self-update required by hash: current " + shortDigest(*curHash) +
                  " != remote " + shortDigest(self.SHA256));
  }

  // For self.Path "bin/u" the build goes to stageDir joined with localPath("bin/u") plus ".new".
  const std::string newExe = paths::join({settings::stageDir, paths::localPath(self.Path) + ".new"});
  auto built = assembleNewBuild(*selfFile, self, newExe);
  if (!built) return fail(built.error());

  platform::SwapRequest swap;
  swap.exePath = exePath;
  swap.newExe = newExe;
  swap.workDir = platform::fileSystem().workingDirectory().value_or(std::string());
  swap.scriptPath = paths::join({settings::stageDir, platform::swapScriptName()});
  // From here the script owns the replacement; returning updated=true makes the whole run end
  // without further file work.
  auto started = platform::writeAndStartSwap(swap);
  if (!started) return fail(started.error());
  console::line("Self-swap scheduled. Exiting to allow replacement...");
  return SelfUpdateResult{true};
}
