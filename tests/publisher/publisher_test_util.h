// Small helpers shared by the publisher's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "temp_dir.h"

namespace pubtest {

// Deterministic bytes: std::mt19937_64 is fully specified, so every platform gets the same.
inline std::string randomBytes(uint64_t seed, size_t size) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = generator();
    for (size_t b = 0; b < 8 && i + b < size; ++b)
      bytes[i + b] = static_cast<char>(value >> (8 * b));
  }
  return bytes;
}

// Every regular file below `dir` with its content, keyed by the "/" relative path.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& path : testsupport::listFiles(dir))
    files[path] = testsupport::readFile(dir / path);
  return files;
}

}  // namespace pubtest
