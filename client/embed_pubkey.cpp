/*
 * Filled at build time from text defined in the build settings.
 */
#include "embed_pubkey.h"

#include "build_settings.h"

namespace settings {
std::string embeddedPubKey = ZORV_PUBLIC_KEY_TEXT;
}  // namespace settings
