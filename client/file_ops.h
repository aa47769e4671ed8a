// File operations that survive files held open by other programs, read-only files and moves
// across volumes. They keep no state and may run on several threads at once.
#pragma once

#include <chrono>
#include <string>

#include "error.h"
#include "platform.h"

bool isSharingViolation(const Error* error);
bool isAccessDenied(const Error* error);
bool isCrossDeviceError(const Error* error);

Status removeReadOnly(const std::string& path);
Status retryRemove(const std::string& path, int attempts, std::chrono::milliseconds sleep);
Status retryRename(const std::string& src, const std::string& dst, int attempts,
                   std::chrono::milliseconds sleep);
Result<platform::FilePtr> openWithRetry(const std::string& path, int attempts,
                                        std::chrono::milliseconds sleep);
// Moves by copying: into a temporary file beside dst, flushed, then renamed over dst, so dst
// is never left cut short; then the source is removed.
Status moveFileCrossDevice(const std::string& src, const std::string& dst);
