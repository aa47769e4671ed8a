// Content-defined chunking: gear hashing as in FastCDC, with sub-minimum cut-point skipping.
//
// A cut is placed after byte i when the top bits of the rolling gear hash are all zero. The hash
// is fp = (fp << 1) + gear[byte], so its top bit depends on the last 64 bytes: an edit moves
// the cut points only near the edit, and the chunks after it keep their digests. One mask of
// log2(average) bits holds at every distance from the chunk's start (no normalization, which
// would make a cut depend on where its chunk began and slow the re-synchronisation after an
// edit). No cut falls before the minimum; a chunk that reaches the maximum is cut there.
//
// Changing anything here (table, masks, rules) changes every chunk of every release, so every
// player would download everything again: tests pin the table and the cut points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "platform.h"

namespace chunking {

struct ChunkSizes {
  size_t min = 256 * 1024;
  size_t avg = 1024 * 1024;
  size_t max = 4 * 1024 * 1024;
};

// Limits that keep the masks meaningful and the read buffer (2 x max) modest.
inline constexpr size_t kSmallestAverage = 64;
inline constexpr size_t kLargestMaximum = 256 * 1024 * 1024;

// Fails with a message naming the rule when the sizes cannot be used.
Status validateSizes(const ChunkSizes& sizes);

// gear[i] is the first 8 bytes, read big-endian, of SHA-256 over the 4-byte little-endian
// encoding of i. Fixed forever: see the note at the top.
const std::array<uint64_t, 256>& gearTable();

// The masks for the sizes: the average is rounded to the nearest power of two, 2^bits; the
// strict mask keeps the top bits+2 bits, the loose one the top bits-2 bits.
struct CutMasks {
  uint64_t strict = 0;
  uint64_t loose = 0;
};
CutMasks cutMasks(const ChunkSizes& sizes);

// Length of the chunk that starts at data[0]. `data` holds min(what is left, max) bytes, so a
// shorter span means the end of the input. Returns a length in 1..data.size() (0 for none).
size_t cutPoint(std::span<const unsigned char> data, const ChunkSizes& sizes,
                const CutMasks& masks);

// Chunk lengths of a whole buffer, in order (tests and small inputs).
std::vector<size_t> splitBuffer(std::span<const unsigned char> data, const ChunkSizes& sizes);

// Splits an open file into chunks while reading it once; memory stays at 2 x max.
class ChunkStream {
 public:
  ChunkStream(platform::File& file, const ChunkSizes& sizes);
  // The next chunk's bytes, valid until the next call; an empty span at the end of the file.
  Result<std::span<const unsigned char>> next();

 private:
  Status fill();

  platform::File& file_;
  ChunkSizes sizes_;
  CutMasks masks_;
  size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: most files fill a fraction of it
  size_t begin_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
};

}  // namespace chunking
