#include "chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "publisher_test_util.h"
#include "temp_dir.h"

namespace {

using chunking::ChunkSizes;

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Small sizes keep the cases fast; the rules are the same at any scale.
constexpr ChunkSizes kSmall{8 * 1024, 32 * 1024, 128 * 1024};

std::vector<std::string> chunkDigests(const std::string& data, const ChunkSizes& sizes) {
  std::vector<std::string> digests;
  size_t at = 0;
  for (size_t length : chunking::splitBuffer(bytesOf(data), sizes)) {
    digests.push_back(testsupport::sha256Hex(std::string_view(data).substr(at, length)));
    at += length;
  }
  return digests;
}

// A file that hands out its bytes in small, uneven reads, as pipes and slow disks do.
class TrickleFile final : public platform::File {
 public:
  explicit TrickleFile(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buffer, size_t size) override {
    const size_t n = std::min({size, data_.size() - at_, size_t{1} + (at_ * 7919) % 5000});
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status write(const char*, size_t) override { return fail("read only"); }
  Status sync() override { return {}; }
  Status close() override { return {}; }

 private:
  std::string data_;
  size_t at_ = 0;
};

TEST(GearTable, IsTheSha256OfTheCounter) {
  // printf '\x00\x00\x00\x00' | sha256sum  -> df3f619804a92fdb...
  const auto& gear = chunking::gearTable();
  EXPECT_EQ(gear[0], 0xdf3f619804a92fdbULL);
  EXPECT_EQ(gear[1], 0x67abdd721024f0ffULL);
  EXPECT_EQ(gear[255], 0x81ff65efc4487853ULL);
}

struct ExactCase {
  const char* name;
  std::string data;
  ChunkSizes sizes;
  std::vector<size_t> lengths;
};

class ExactChunking : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactChunking, CutsWhereExpected) {
  const ExactCase& c = GetParam();
  EXPECT_EQ(chunking::splitBuffer(bytesOf(c.data), c.sizes), c.lengths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactChunking,
    ::testing::Values(
        ExactCase{"EmptyFileHasNoChunks", "", kSmall, {}}, ExactCase{"OneByte", "x", kSmall, {1}},
        ExactCase{"SmallerThanTheMinimumIsOneChunk", pubtest::randomBytes(1, 5000), kSmall, {5000}},
        ExactCase{"ExactlyTheMinimumIsOneChunk", pubtest::randomBytes(2, 8192), kSmall, {8192}},
        // Zeros never satisfy the mask, so the maximum decides.
        ExactCase{
            "ExactlyTheMaximumIsOneChunk", std::string(128 * 1024, '\0'), kSmall, {128 * 1024}},
        ExactCase{
            "OneByteOverTheMaximum", std::string(128 * 1024 + 1, '\0'), kSmall, {128 * 1024, 1}},
        ExactCase{"FixedSizesWhenMinEqualsMax",
                  pubtest::randomBytes(3, 2500),
                  {1000, 1000, 1000},
                  {1000, 1000, 500}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundsCase {
  const char* name;
  size_t size;
  ChunkSizes sizes;
};

class ChunkBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(ChunkBounds, RandomDataStaysWithinTheSizes) {
  const BoundsCase& c = GetParam();
  const std::string data = pubtest::randomBytes(42, c.size);
  const auto lengths = chunking::splitBuffer(bytesOf(data), c.sizes);
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), data.size());
  for (size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], c.sizes.min) << "chunk " << i;
    EXPECT_LE(lengths[i], c.sizes.max) << "chunk " << i;
  }
  EXPECT_LE(lengths.back(), c.sizes.max);
  // Content-defined, not fixed: the sizes vary and their mean is near the average.
  EXPECT_GT(std::set<size_t>(lengths.begin(), lengths.end()).size(), lengths.size() / 2);
  const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(mean, c.sizes.avg * 0.5);
  EXPECT_LT(mean, c.sizes.avg * 2.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkBounds,
                         ::testing::Values(BoundsCase{"SmallSizes", 3 << 20, kSmall},
                                           BoundsCase{"DefaultSizes", 12 << 20, ChunkSizes{}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EditCase {
  const char* name;
  size_t offset;
  size_t removed;
  std::string inserted;
};

class ShiftResistance : public ::testing::TestWithParam<EditCase> {};

TEST_P(ShiftResistance, OnlyChunksAroundTheEditChange) {
  const EditCase& c = GetParam();
  const std::string original = pubtest::randomBytes(7, 2 << 20);
  std::string edited = original;
  edited.replace(c.offset, c.removed, c.inserted);

  const auto before = chunkDigests(original, kSmall);
  const auto after = chunkDigests(edited, kSmall);
  const std::set<std::string> known(before.begin(), before.end());
  const auto changed = std::count_if(after.begin(), after.end(),
                                     [&](const std::string& d) { return !known.contains(d); });
  ASSERT_GT(before.size(), 30u);
  EXPECT_GE(changed, 1);
  EXPECT_LE(changed, 2) << "of " << after.size() << " chunks";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftResistance,
    ::testing::Values(EditCase{"InsertNearTheStart", 3000, 0, pubtest::randomBytes(9, 100)},
                      EditCase{"DeleteNearTheStart", 3000, 57, ""},
                      EditCase{"OverwriteInTheMiddle", 1 << 20, 10, std::string(10, 'z')},
                      EditCase{"AppendAtTheEnd", 2 << 20, 0, pubtest::randomBytes(11, 4000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkStream, CutsAFileReadInPiecesLikeTheWholeBuffer) {
  const std::string data = pubtest::randomBytes(5, 1 << 20);
  TrickleFile file(data);
  chunking::ChunkStream stream(file, kSmall);
  std::vector<size_t> lengths;
  std::string joined;
  for (;;) {
    auto chunk = stream.next();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    if (chunk->empty()) break;
    lengths.push_back(chunk->size());
    joined.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  EXPECT_EQ(lengths, chunking::splitBuffer(bytesOf(data), kSmall));
  EXPECT_EQ(joined, data);
}

TEST(ChunkStream, PinnedCutPointsWithTheDefaultSizes) {
  // Every published chunk depends on these: a change here makes every player download
  // everything again. Change the chunker only on purpose, and then update this list.
  const std::string data = pubtest::randomBytes(2024, 6 << 20);
  const std::vector<size_t> expected = {2479363, 262769, 492731, 1122857, 514736, 703862, 715138};
  EXPECT_EQ(chunking::splitBuffer(bytesOf(data), ChunkSizes{}), expected);
}

struct SizesCase {
  const char* name;
  ChunkSizes sizes;
  const char* complaint;  // empty when valid
};

class SizeRules : public ::testing::TestWithParam<SizesCase> {};

TEST_P(SizeRules, AreChecked) {
  const SizesCase& c = GetParam();
  auto valid = chunking::validateSizes(c.sizes);
  if (std::string(c.complaint).empty()) {
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
  } else {
    ASSERT_FALSE(valid.has_value());
    EXPECT_NE(valid.error().message().find(c.complaint), std::string::npos)
        << valid.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeRules,
    ::testing::Values(SizesCase{"Defaults", {}, ""},
                      SizesCase{"ZeroMinimum", {0, 1024, 4096}, "at least 1 byte"},
                      SizesCase{"TinyAverage", {16, 32, 64}, "average must be at least"},
                      SizesCase{"MinAboveAverage", {8192, 4096, 16384}, "minimum <= average"},
                      SizesCase{"AverageAboveMax", {1024, 8192, 4096}, "minimum <= average"},
                      SizesCase{"HugeMaximum", {1024, 4096, size_t{1} << 30}, "at most"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
