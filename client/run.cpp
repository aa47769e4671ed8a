/*
 * Runs one update: it prints the banner, obtains the manifest through runManifestStage, and makes
 * sure the cache and staging folders exist. It then hashes local files to build the plan, and
 * either applies the plan or reports that game data is current. Both branches end in
 * selfUpdateStep, which --resume-self turns into a no-op. updaterMain turns the outcome into an
 * exit code. It returns 1 after reporting a failure, returns 0 silently when a self-swap was
 * started, and otherwise shows the completion message box before returning 0.
 */
#include "run.h"

#include "compat_windows.h"
#include "console.h"
#include "digest.h"
#include "failure_report.h"
#include "file_ops.h"
#include "manifest_stage.h"
#include "messagebox_windows.h"
#include "paths.h"
#include "platform.h"
#include "prefetch.h"
#include "assemble.h"
#include "self_update.h"
#include "settings.h"

namespace {

void printBanner() {
  console::line("ZORV Updater");
  console::labelLine("Base :", settings::baseURL);
  console::labelLine("Temp :", settings::tempRoot);
  if (!settings::updaterVersion.empty() && settings::updaterVersion != "1.1.0") {
    console::labelLine("This updater version:", settings::updaterVersion);
  }
  console::line("");
}

// The step that ends both the empty-plan branch and the apply phase.
Result<RunResult> selfUpdateStep(const Manifest& man, bool resumeSelf) {
  // When resuming, self-update is skipped and restarted stays false, so updaterMain still shows
  // the completion message.
  if (resumeSelf) return RunResult{};
  auto self = selfUpdateIfNeeded(man);
  // Error::wrap keeps the cause reachable, so hasMark still finds a timeout or notFound mark
  // raised deep inside the self-update.
  if (!self) return fail(Error::wrap("self-update: ", self.error()));
  // updated is true only after the swap script has started; as restarted it makes updaterMain
  // return 0 at once without the message box.
  return RunResult{self->updated};
}

// Fetches what the planned files lack, then replaces them one by one in plan order.
Result<RunResult> applyPlan(const std::vector<needFile>& needs, const Manifest& man,
                            bool resumeSelf) {
  std::vector<FileEntry> files;
  files.reserve(needs.size());
  for (const needFile& n : needs) files.push_back(n.F);
  // Chunks for all planned files are fetched before any file is replaced, so a prefetch failure
  // ends the run with no file touched.
  ChunkSet need = collectMissingChunks(files);
  if (!need.empty()) {
    console::labelLine("Prefetch chunks:", std::to_string(need.size()));
    auto fetched = prefetchChunks(need);
    if (!fetched) return fail(fetched.error());
  }
  // Replacement stops at the first failing file: files earlier in the plan are already new, later
  // ones keep their old content.
  for (const needFile& n : needs) {
    console::labelLine("update:", n.F.Path);
    auto replaced = assembleAndReplace(n.F);
    if (!replaced) return fail(replaced.error());
  }
  return selfUpdateStep(man, resumeSelf);
}

}  // namespace

std::vector<needFile> buildUpdatePlan(const Manifest& man) {
  std::vector<needFile> needs;
  for (const FileEntry& f : man.Files) {
    // The updater's own files and the self.path entry never enter the plan; only
    // selfUpdateIfNeeded handles the self file.
    if (paths::isUnderSelfDir(f.Path)) continue;
    if (man.Self && paths::samePath(f.Path, man.Self->Path)) continue;
    auto same = fileSHA256Equals(paths::localPath(f.Path), f.SHA256);
    // A hashing error, such as a missing local file, counts as a difference, so that file is
    // planned and rewritten.
    if (!same.value_or(false)) needs.push_back(needFile{f});
  }
  return needs;
}

Result<RunResult> run(const std::vector<std::string>& args) {
  const bool resumeSelf = hasArg(args, "--resume-self");
  printBanner();

  auto man = runManifestStage();
  if (!man) return fail(man.error());
  console::labelLine("Remote game version:", man->Version);

  // Both folders must exist before prefetch and assembly write into them, even when the plan turns
  // out empty.
  auto cache = paths::ensureDir(settings::cacheDir);
  if (!cache) return fail(cache.error());
  auto stage = paths::ensureDir(settings::stageDir);
  if (!stage) return fail(stage.error());

  std::vector<needFile> needs = buildUpdatePlan(*man);
  if (!needs.empty()) return applyPlan(needs, *man, resumeSelf);

  console::line("Already up to date (game data).");
  return selfUpdateStep(*man, resumeSelf);
}

int updaterMain(const std::vector<std::string>& args) {
  installFaultGuard();
  auto result = run(args);
  if (!result) {
    console::labelLine("Update failed:", result.error().message());
    reportFailure(result.error());
    return 1;
  }
  if (result->restarted) return 0;
  setReducedColorMode16ForGEntry();
  messageBox("ZORV Updater", "更新完成！", 0);
  console::line("Update done ✓");
  return 0;
}
