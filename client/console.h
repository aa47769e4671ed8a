// The one writer of console output: every line is one whole write, safe across threads.
#pragma once

#include <string>

namespace console {

// Writes `text` followed by a line end.
void line(const std::string& text);
// Writes "label value" on one line.
void labelLine(const std::string& label, const std::string& value);
// Writes `text` as is, without a line end.
void write(const std::string& text);

}  // namespace console
