// The compatibility layer for the sibling game program "gEntry.exe".
#pragma once

#include <optional>
#include <string>

namespace compat {

inline constexpr const char* kLayer = "16BITCOLOR";

// What to do with the registry value, given its old text (none when the read failed).
struct Decision {
  std::optional<std::string> newValue;  // the text to write, or none
  std::string lineOnSuccess;            // printed after a successful write (or at once if none)
};
Decision decide(const std::optional<std::string>& oldValue);

// HKCU key path, with doubled backslashes between the components.
std::string layersKeyPath();

}  // namespace compat

void setReducedColorMode16ForGEntry();
