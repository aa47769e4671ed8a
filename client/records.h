// The release records as the update server publishes them. They are only read, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReleaseItem {
  std::string Version;
  std::string Manifest;
  std::string CreatedAt;
};

struct IndexFile {
  std::string Latest;
  std::vector<ReleaseItem> Releases;
};

struct Chunk {
  std::string SHA256;
  int64_t Size = 0;
};

struct FileEntry {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  std::vector<Chunk> Chunks;
  std::string Mode;
};

struct SelfInfo {
  std::string Version;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
};

struct Manifest {
  std::string AppID;
  std::string Version;
  std::string CreatedAt;
  std::vector<FileEntry> Files;
  std::optional<SelfInfo> Self;
};
