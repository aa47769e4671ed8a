#include "chunker.h"

#include <bit>
#include <cstring>

namespace chunking {
namespace {

std::array<uint64_t, 256> makeGearTable() {
  std::array<uint64_t, 256> table{};
  for (uint32_t i = 0; i < table.size(); ++i) {
    const unsigned char counter[4] = {
        static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
        static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 24)};
    platform::Sha256 sha;
    sha.update(counter, sizeof counter);
    const auto digest = sha.finish();
    uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value = (value << 8) | digest[b];
    table[i] = value;
  }
  return table;
}

uint64_t topBits(int count) { return count <= 0 ? 0 : ~uint64_t{0} << (64 - count); }

// log2 of the power of two nearest to n (n >= 1); a tie goes to the larger one.
int nearestPowerOfTwoExponent(size_t n) {
  const int lower = std::bit_width(n) - 1;
  const size_t below = size_t{1} << lower;
  return (n - below) * 2 >= below ? lower + 1 : lower;
}

std::string sizeText(size_t n) { return std::to_string(n); }

}  // namespace

Status validateSizes(const ChunkSizes& sizes) {
  if (sizes.min < 1) return fail("chunk sizes: the minimum must be at least 1 byte");
  if (sizes.avg < kSmallestAverage)
    return fail("chunk sizes: the average must be at least " + sizeText(kSmallestAverage) +
                " bytes");
  if (sizes.max > kLargestMaximum)
    return fail("chunk sizes: the maximum must be at most " + sizeText(kLargestMaximum) + " bytes");
  if (!(sizes.min <= sizes.avg && sizes.avg <= sizes.max))
    return fail("chunk sizes: need minimum <= average <= maximum, got " + sizeText(sizes.min) +
                " / " + sizeText(sizes.avg) + " / " + sizeText(sizes.max));
  return {};
}

const std::array<uint64_t, 256>& gearTable() {
  static const std::array<uint64_t, 256> table = makeGearTable();
  return table;
}

// One mask for every distance from the chunk's start. Normalized chunking (a stricter mask
// below the average, a looser one above) evens out chunk sizes, but whether a position is a cut
// then depends on where the chunk began, so after an edit the old cut points are found again
// only chunks later. Measured on 256 MiB of random bytes with four edits of 0.25% each, the new
// chunks came to 1.62 times the bytes of the chunks holding an edit with two mask bits of
// normalization, 1.17 with one bit and 1.01 with a single mask. Chunks then average about
// min + avg (1.25 MiB with the defaults).
CutMasks cutMasks(const ChunkSizes& sizes) {
  const int bits = nearestPowerOfTwoExponent(sizes.avg);
  return CutMasks{topBits(bits), topBits(bits)};
}

size_t cutPoint(std::span<const unsigned char> data, const ChunkSizes& sizes,
                const CutMasks& masks) {
  const size_t n = data.size();
  if (n <= sizes.min) return n;
  const auto& gear = gearTable();
  const size_t normal = sizes.avg < n ? sizes.avg : n;
  uint64_t fp = 0;
  size_t i = sizes.min;
  for (; i < normal; ++i) {
    fp = (fp << 1) + gear[data[i]];
    if ((fp & masks.strict) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    fp = (fp << 1) + gear[data[i]];
    if ((fp & masks.loose) == 0) return i + 1;
  }
  return n;
}

std::vector<size_t> splitBuffer(std::span<const unsigned char> data, const ChunkSizes& sizes) {
  const CutMasks masks = cutMasks(sizes);
  std::vector<size_t> lengths;
  while (!data.empty()) {
    const size_t window = data.size() < sizes.max ? data.size() : sizes.max;
    const size_t length = cutPoint(data.first(window), sizes, masks);
    lengths.push_back(length);
    data = data.subspan(length);
  }
  return lengths;
}

ChunkStream::ChunkStream(platform::File& file, const ChunkSizes& sizes)
    : file_(file),
      sizes_(sizes),
      masks_(cutMasks(sizes)),
      capacity_(2 * sizes.max),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)) {}

// Tops the buffer up until it holds a whole maximum-size window or the file has ended.
Status ChunkStream::fill() {
  if (atEnd_ || end_ - begin_ >= sizes_.max) return {};
  std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < sizes_.max && !atEnd_) {
    auto n = file_.read(reinterpret_cast<char*>(buffer_.get() + end_), capacity_ - end_);
    if (!n) return fail(n.error());
    if (*n == 0) atEnd_ = true;
    end_ += *n;
  }
  return {};
}

Result<std::span<const unsigned char>> ChunkStream::next() {
  if (auto filled = fill(); !filled) return fail(filled.error());
  const size_t available = end_ - begin_;
  const size_t window = available < sizes_.max ? available : sizes_.max;
  const std::span<const unsigned char> chunk(buffer_.get() + begin_, window);
  const size_t length = cutPoint(chunk, sizes_, masks_);
  begin_ += length;
  return chunk.first(length);
}

}  // namespace chunking
