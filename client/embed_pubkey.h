#pragma once

#include <string>

namespace settings {
// The release signer's Ed25519 public key as base64 text (44 characters).
extern std::string embeddedPubKey;
}  // namespace settings
