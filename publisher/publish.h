// `zorv-publish publish`: turns a game folder into a signed release in a release folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunker.h"
#include "error.h"

namespace publish {

struct Options {
  std::string keyFile;
  std::string version;
  std::string gameDir;
  std::string releaseDir;
  std::string selfPath;     // the updater build to ship under "_self/", or empty
  std::string selfVersion;  // its version; required with selfPath
  std::string appId;        // empty: the game folder's name
  std::string createdAt;    // empty: $SOURCE_DATE_EPOCH, else the newest file's time
  bool fallback = false;    // also write manifest.json and manifest.sig
  bool force = false;       // publish a version that exists again
  chunking::ChunkSizes sizes;
};

struct Summary {
  std::string version;
  std::string appId;
  std::string releaseDir;
  int64_t files = 0;
  int64_t totalBytes = 0;  // sum of the files' sizes
  int64_t chunkRefs = 0;   // chunks listed by the manifest, repeats included
  int64_t distinctChunks = 0;
  int64_t newChunks = 0;  // written by this publish
  int64_t newBytes = 0;   // bytes of the new chunks
  bool fallback = false;
  std::vector<std::string> warnings;  // things that work but are likely mistakes
};

// Writes the release. `progressLine` receives a progress line at most once a second (may be
// empty). On failure nothing under a final name is half-written.
Result<Summary> publishRelease(const Options& options,
                               const std::function<void(const std::string&)>& progressLine);

// The closing report: files, chunks, new chunks, bytes new versus total.
std::string summaryText(const Summary& summary);

// RFC 3339 UTC text ("2024-05-01T12:00:00Z") of a Unix time.
std::string utcTimestamp(int64_t unixSeconds);
// Whether `text` is an RFC 3339 date and time ("2024-05-01T12:00:00Z", "...+02:00", ".5Z").
bool isRfc3339(const std::string& text);

}  // namespace publish
