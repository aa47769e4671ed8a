// The standard Windows quoting of a command line (the rules CommandLineToArgvW reverses).
#include "platform.h"

namespace platform {

std::string quoteWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& arg = argv[i];
    // Only empty arguments or those holding a space, tab or quote are quoted; others go through
    // unchanged.
    bool needsQuotes = arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
    if (!needsQuotes) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // For a\"b the backslash before the quote becomes three, so the line carries "a\\\"b".
      if (c == '"') line.append(backslashes * 2 + 1, '\\');
      else line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace platform
