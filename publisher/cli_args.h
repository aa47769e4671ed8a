// Command-line parsing for zorv-publish: "--name value", "--name=value", flags, positionals.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.h"

namespace cli {

struct Parsed {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;

  std::string value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return flags.contains(name) || values.contains(name); }
};

// Options in `valued` take a value, those in `flags` take none; "--" ends the options. An
// unknown option, a missing value or an option given twice is an error.
Result<Parsed> parse(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flags);

// A byte count: digits with an optional binary suffix K, M or G (also KiB, MiB, GiB).
Result<uint64_t> parseSize(const std::string& text);

}  // namespace cli
