// `zorv-publish verify`: checks a release folder the way the updater will meet it: the index,
// each manifest's signature, that the manifest reads under the updater's reading rules, and
// that every chunk is present with its digest and that the chunks rebuild every file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace verify {

struct Options {
  std::string releaseDir;
  std::string publicKey;  // 44-character base64
  std::string version;    // check this release; empty: the index's latest (and manifest.json)
  bool all = false;       // check every release the index lists
};

struct Report {
  std::vector<std::string> lines;  // "ok    ..." and "BAD   ..." lines, in order
  int64_t problems = 0;
  int64_t filesChecked = 0;
  int64_t chunksChecked = 0;
  int64_t bytesChecked = 0;
};

Report verifyRelease(const Options& options,
                     const std::function<void(const std::string&)>& progressLine);
// The report's lines and a closing verdict.
std::string reportText(const Options& options, const Report& report);

}  // namespace verify
