#pragma once

#include <string>

#include "error.h"

// SHA-256 of a file's bytes as 64 lowercase hex characters, streamed in fixed-size pieces.
Result<std::string> fileSHA256(const std::string& path);
// Whether the file's digest equals wantHex exactly; a missing file is false with no error.
Result<bool> fileSHA256Equals(const std::string& path, const std::string& wantHex);
// The digest text of a byte string.
std::string sha256Hex(std::string_view bytes);
