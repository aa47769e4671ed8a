// Fetching, verifying and reading the release manifest.
#pragma once

#include <array>
#include <string>

#include "error.h"
#include "records.h"

struct FetchedManifest {
  std::string manifestBytes;
  std::string sigB64;
  std::string manifestName;
};

// index.json names the release; without a usable index, manifest.json is used.
Result<FetchedManifest> fetchVersionedManifest();

// The 32-byte Ed25519 key from its base64 text (white space at both ends ignored).
Result<std::array<unsigned char, 32>> parseEd25519PubRaw(const std::string& text);

// Strict standard base64 (closing "=" required); CR and LF inside are skipped.
Result<std::string> decodeBase64(const std::string& text);

// Verifies `sigB64` over `manifestBytes` with `publicKeyText` and reads the manifest.
// Errors: "load pubkey: %w", "bad manifest .sig (base64): %w", "manifest signature invalid",
// "manifest parse: %w", and the refusals of checkManifestSafety.
Result<Manifest> verifyAndReadManifest(const FetchedManifest& fetched,
                                       const std::string& publicKeyText);

// The whole stage of a run: fetch, print "Using manifest:", verify, read.
Result<Manifest> runManifestStage();
