// Bringing every missing chunk of a set of files into the cache with parallel workers.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "records.h"

using ChunkSet = std::unordered_set<std::string>;

// Digests of the chunks whose cache path has no readable status, each once.
ChunkSet collectMissingChunks(const std::vector<FileEntry>& files);

// Downloads every chunk of `need` with settings::parallel workers and a progress line every
// second; returns the first failure.
Status prefetchChunks(const ChunkSet& need);
