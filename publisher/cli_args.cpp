/*
 * Splits an argument list into named values, flags and positionals, and turns size texts with a
 * binary unit into byte counts.
 */
#include "cli_args.h"

#include <cctype>
#include <limits>

namespace cli {

Result<Parsed> parse(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flags) {
  Parsed parsed;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a leading double dash marks an option, so "-v" is positional, and after "--" every
    // argument is positional.
    if (optionsEnded || !arg.starts_with("--")) {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (parsed.has(name)) return fail(name + " is given twice");
    if (flags.contains(name)) {
      if (equals != std::string::npos) return fail(name + " takes no value");
      parsed.flags.insert(name);
    } else if (valued.contains(name)) {
      if (equals != std::string::npos) {
        parsed.values[name] = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even if it begins with --.
        parsed.values[name] = args[++i];
      } else {
        return fail(name + " needs a value");
      }
    } else {
      return fail("unknown option " + name);
    }
  }
  return parsed;
}

Result<uint64_t> parseSize(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At most 15 digits keeps stoull far inside the uint64_t range; a leading sign or space gives no
  // digits and fails.
  if (digits == 0 || digits > 15) return fail("size " + text + " is not a number of bytes");
  const std::string suffix = text.substr(digits);
  uint64_t unit = 1;
  if (suffix == "K" || suffix == "KiB")
    unit = uint64_t{1} << 10;
  else if (suffix == "M" || suffix == "MiB")
    unit = uint64_t{1} << 20;
  else if (suffix == "G" || suffix == "GiB")
    unit = uint64_t{1} << 30;
  else if (!suffix.empty())
    return fail("size " + text + ": unknown unit " + suffix + " (use K, M or G)");
  const uint64_t count = std::stoull(text.substr(0, digits));
  // The check divides before the multiplication, so the product cannot overflow: "3G" gives 3 *
  // 2^30 = 3221225472, and a lowercase "3k" fails as an unknown unit.
  if (count > std::numeric_limits<uint64_t>::max() / unit)
    return fail("size " + text + " is too large");
  return count * unit;
}

}  // namespace cli
