// Reads the release index and manifests by the documents' reading rules: keys in any letter
// case, unknown keys ignored, repeated keys read in order (the later value stands), null keeps
// a text or number empty and empties a list, strict kinds, 64-bit "size" without fraction or
// exponent, nothing after the value, no byte order mark.
#pragma once

#include <string_view>

#include "error.h"
#include "records.h"

Result<IndexFile> readIndexFile(std::string_view json);
Result<Manifest> readManifest(std::string_view json);

// Refuses what a signed manifest must never make the updater do: a path that leaves the
// install root (or, through self.path, the staging folder), and a chunk digest that is not
// hexadecimal or too short to name a cache folder.
Status checkManifestSafety(const Manifest& manifest);
