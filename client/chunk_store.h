// The content-addressed chunk cache and the download of one chunk into it.
#pragma once

#include <string>

#include "error.h"
#include "http_client.h"

std::string chunkPath(const std::string& hash);
std::string chunkURL(const std::string& hash);

// Makes the chunk present in the cache: at once when something is already at its path,
// otherwise up to three attempts (waits 400 ms, 1600 ms) with the digest checked before the
// partial file is renamed into place. Returns the chunk path.
Result<std::string> downloadChunkToCache(const RequestContext& context, const std::string& hash);

bool isTimeoutErr(const Error* error);
bool isHTTP2InternalErr(const Error* error);
void disableHTTP2();
