// The texts of the documents a release folder serves: the manifest, its signature file and the
// release index. Keys are written in the documented order, digests in lower case, every key
// always, except "mode" (never written: the updater does not apply it) and "self" (left out
// when there is no updater build). Two spaces of indentation and a final line end keep the
// files readable and diffable; the signature covers these exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "records.h"

namespace release_docs {

std::string manifestText(const Manifest& manifest);
std::string indexText(const IndexFile& index);
// The signature file's text: the base64 signature and one line end.
std::string signatureFileText(const std::string& signatureBase64);

std::string manifestName(const std::string& version);   // "manifest-<version>.json"
std::string signatureName(const std::string& version);  // "manifest-<version>.sig"
inline constexpr const char* kIndexName = "index.json";
inline constexpr const char* kFallbackManifestName = "manifest.json";
inline constexpr const char* kFallbackSignatureName = "manifest.sig";

// A version label goes into file names and URLs as is, so it is kept to letters, digits and
// ". _ + -", starts with a letter or digit and is at most 64 characters long.
Status validateVersionLabel(std::string_view version);

// Orders version labels as people expect: runs of digits compare as numbers ("1.10" after
// "1.9"), everything else byte by byte; equal-looking labels fall back to byte order.
bool versionLess(std::string_view a, std::string_view b);

// The index with `release` added (replacing a release of the same version), releases sorted
// by version, and "latest" set to it.
IndexFile withRelease(IndexFile index, const ReleaseItem& release);

}  // namespace release_docs
