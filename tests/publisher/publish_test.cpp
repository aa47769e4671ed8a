#include "publish.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "platform.h"
#include "publisher_test_util.h"
#include "release_reader.h"
#include "signing.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr chunking::ChunkSizes kSmall{8 * 1024, 32 * 1024, 128 * 1024};

void setModified(const fs::path& path, int64_t unixSeconds) {
  const auto system = std::chrono::sys_seconds(std::chrono::seconds(unixSeconds));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(system));
}

// Removes SOURCE_DATE_EPOCH for the test and puts it back afterwards.
class SourceDateEpochGuard {
 public:
  SourceDateEpochGuard() {
    if (const char* value = std::getenv("SOURCE_DATE_EPOCH")) saved_ = value;
    unsetenv("SOURCE_DATE_EPOCH");
  }
  ~SourceDateEpochGuard() {
    if (saved_)
      setenv("SOURCE_DATE_EPOCH", saved_->c_str(), 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }

 private:
  std::optional<std::string> saved_;
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signing::initSodium().has_value());
    auto publicKey = signing::generateKeyFile(keyFile());
    ASSERT_TRUE(publicKey.has_value()) << publicKey.error().message();
    publicKey_ = *publicKey;
    writeFile(game() / "data/big.bin", pubtest::randomBytes(1, 3 << 20));
    writeFile(game() / "data/sub/small.txt", "small file\n");
    writeFile(game() / "readme.txt", "read me\n");
    writeFile(game() / "empty.dat", "");
    for (const auto& path : testsupport::listFiles(game())) setModified(game() / path, 1700000000);
  }

  fs::path game() const { return temp_ / "MyGame"; }
  fs::path release() const { return temp_ / "release"; }
  std::string keyFile() const { return (temp_ / "publisher.key").string(); }

  publish::Options options(const std::string& version, fs::path releaseDir = {}) const {
    publish::Options o;
    o.keyFile = keyFile();
    o.version = version;
    o.gameDir = game().string();
    o.releaseDir = (releaseDir.empty() ? release() : releaseDir).string();
    o.sizes = kSmall;
    return o;
  }

  publish::Summary publishOk(const publish::Options& o) {
    auto summary = publish::publishRelease(o, {});
    EXPECT_TRUE(summary.has_value()) << summary.error().message();
    return summary.value_or(publish::Summary{});
  }

  Manifest readBack(const std::string& name) {
    auto manifest = readManifest(readFile(release() / name));
    EXPECT_TRUE(manifest.has_value()) << manifest.error().message();
    return manifest.value_or(Manifest{});
  }

  std::string assemble(const FileEntry& file) {
    std::string bytes;
    for (const auto& chunk : file.Chunks)
      bytes += readFile(release() / "chunks" / chunk.SHA256.substr(0, 2) / chunk.SHA256);
    return bytes;
  }

  SourceDateEpochGuard epoch_;
  TempDir temp_{"zorv-publish"};
  std::string publicKey_;
};

TEST_F(PublishTest, ManifestRebuildsEveryFileAndIsSigned) {
  const auto summary = publishOk(options("1"));
  const Manifest m = readBack("manifest-1.json");
  EXPECT_EQ(m.AppID, "MyGame");
  EXPECT_EQ(m.Version, "1");
  EXPECT_EQ(m.CreatedAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(m.Self.has_value());
  std::vector<std::string> paths;
  for (const auto& file : m.Files) {
    paths.push_back(file.Path);
    const std::string original = readFile(game() / file.Path);
    EXPECT_EQ(file.SHA256, testsupport::sha256Hex(original)) << file.Path;
    EXPECT_EQ(file.Size, static_cast<int64_t>(original.size())) << file.Path;
    EXPECT_EQ(assemble(file), original) << file.Path;
    for (const auto& chunk : file.Chunks)
      EXPECT_EQ(chunk.SHA256,
                testsupport::sha256Hex(
                    readFile(release() / "chunks" / chunk.SHA256.substr(0, 2) / chunk.SHA256)));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"data/big.bin", "data/sub/small.txt", "empty.dat",
                                             "readme.txt"}));
  EXPECT_TRUE(m.Files[2].Chunks.empty());

  const std::string signature = readFile(release() / "manifest-1.sig");
  EXPECT_EQ(signature.size(), 89u);
  EXPECT_EQ(signature.back(), '\n');
  auto key = signing::decodePublicKey(publicKey_);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(signing::verifySignatureText(signature, readFile(release() / "manifest-1.json"), *key)
                  .has_value());

  auto index = readIndexFile(readFile(release() / "index.json"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Latest, "1");
  ASSERT_EQ(index->Releases.size(), 1u);
  EXPECT_EQ(index->Releases[0].Manifest, "manifest-1.json");
  EXPECT_EQ(index->Releases[0].CreatedAt, "2023-11-14T22:13:20Z");

  EXPECT_EQ(summary.files, 4);
  EXPECT_EQ(summary.totalBytes, (3 << 20) + 11 + 8);
  EXPECT_EQ(summary.newChunks, summary.distinctChunks);
  EXPECT_EQ(summary.newBytes, summary.totalBytes);
  EXPECT_FALSE(fs::exists(release() / "manifest.json"));
}

TEST_F(PublishTest, SameInputGivesAnIdenticalTree) {
  publishOk(options("1"));
  publishOk(options("1", temp_ / "again"));
  const auto first = pubtest::snapshot(release());
  EXPECT_EQ(first, pubtest::snapshot(temp_ / "again"));
  auto forced = options("1");
  forced.force = true;
  publishOk(forced);
  EXPECT_EQ(first, pubtest::snapshot(release()));
}

TEST_F(PublishTest, CreatedAtComesFromTheOptionThenSourceDateEpochThenTheFiles) {
  setModified(game() / "readme.txt", 1700000100);
  publishOk(options("1"));
  EXPECT_EQ(readBack("manifest-1.json").CreatedAt, "2023-11-14T22:15:00Z");

  setenv("SOURCE_DATE_EPOCH", "86400", 1);
  publishOk(options("2"));
  EXPECT_EQ(readBack("manifest-2.json").CreatedAt, "1970-01-02T00:00:00Z");

  auto given = options("3");
  given.createdAt = "2024-05-01T12:00:00+02:00";
  publishOk(given);
  EXPECT_EQ(readBack("manifest-3.json").CreatedAt, "2024-05-01T12:00:00+02:00");

  given.version = "4";
  given.createdAt = "yesterday";
  auto refused = publish::publishRelease(given, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("RFC 3339"), std::string::npos);

  setenv("SOURCE_DATE_EPOCH", "soon", 1);
  auto badEpoch = publish::publishRelease(options("5"), {});
  ASSERT_FALSE(badEpoch.has_value());
  EXPECT_NE(badEpoch.error().message().find("SOURCE_DATE_EPOCH"), std::string::npos);
}

TEST_F(PublishTest, RefusesToOverwriteAVersionUnlessForced) {
  publishOk(options("1"));
  writeFile(game() / "readme.txt", "changed\n");
  const auto before = pubtest::snapshot(release());
  auto again = publish::publishRelease(options("1"), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("already published"), std::string::npos);
  EXPECT_NE(again.error().message().find("--force"), std::string::npos);
  EXPECT_EQ(pubtest::snapshot(release()), before);

  auto forced = options("1");
  forced.force = true;
  publishOk(forced);
  const Manifest m = readBack("manifest-1.json");
  EXPECT_EQ(m.Files.back().SHA256, testsupport::sha256Hex("changed\n"));
  EXPECT_EQ(readIndexFile(readFile(release() / "index.json"))->Releases.size(), 1u);
}

TEST_F(PublishTest, NextVersionAddsOnlyTheNewChunks) {
  publishOk(options("1.9"));
  const std::string manifest1 = readFile(release() / "manifest-1.9.json");
  std::string big = readFile(game() / "data/big.bin");
  big.replace(100000, 0, "a small patch in the middle of a big file");
  writeFile(game() / "data/big.bin", big);

  const auto summary = publishOk(options("1.10"));
  EXPECT_GE(summary.newChunks, 1);
  EXPECT_LE(summary.newChunks, 2);
  EXPECT_LT(summary.newBytes * 10, summary.totalBytes);
  EXPECT_EQ(readFile(release() / "manifest-1.9.json"), manifest1);
  auto index = readIndexFile(readFile(release() / "index.json"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Latest, "1.10");
  ASSERT_EQ(index->Releases.size(), 2u);
  EXPECT_EQ(index->Releases[0].Version, "1.9");
  EXPECT_EQ(index->Releases[1].Version, "1.10");
  const Manifest m = readBack("manifest-1.10.json");
  EXPECT_EQ(assemble(m.Files[0]), big);
}

TEST_F(PublishTest, ShipsTheUpdaterBuildUnderSelf) {
  writeFile(temp_ / "build/zorv-updater.exe", pubtest::randomBytes(3, 200000));
  auto o = options("1");
  o.selfPath = (temp_ / "build/zorv-updater.exe").string();
  o.selfVersion = " 1.0.4 ";
  o.fallback = true;
  publishOk(o);
  const Manifest m = readBack("manifest-1.json");
  ASSERT_TRUE(m.Self.has_value());
  EXPECT_EQ(m.Self->Version, "1.0.4");
  EXPECT_EQ(m.Self->Path, "_self/zorv-updater.exe");
  EXPECT_EQ(m.Self->SHA256, testsupport::sha256Hex(readFile(temp_ / "build/zorv-updater.exe")));
  EXPECT_EQ(m.Self->Size, 200000);
  const auto self = std::find_if(m.Files.begin(), m.Files.end(), [](const FileEntry& f) {
    return f.Path == "_self/zorv-updater.exe";
  });
  ASSERT_NE(self, m.Files.end());
  EXPECT_EQ(assemble(*self), readFile(temp_ / "build/zorv-updater.exe"));
  EXPECT_TRUE(checkManifestSafety(m).has_value());
  // --fallback: the unversioned pair is a copy.
  EXPECT_EQ(readFile(release() / "manifest.json"), readFile(release() / "manifest-1.json"));
  EXPECT_EQ(readFile(release() / "manifest.sig"), readFile(release() / "manifest-1.sig"));
}

TEST_F(PublishTest, WarnsWhenTheGameFolderHoldsACopyOfTheUpdater) {
  writeFile(temp_ / "build/zorv-updater.exe", "new build");
  auto o = options("1");
  o.selfPath = (temp_ / "build/zorv-updater.exe").string();
  o.selfVersion = "1.0.4";
  EXPECT_TRUE(publishOk(o).warnings.empty());

  writeFile(game() / "bin/Zorv-Updater.exe", "old build");
  o.version = "2";
  const auto summary = publishOk(o);
  ASSERT_EQ(summary.warnings.size(), 1u);
  EXPECT_NE(summary.warnings[0].find("\"bin/Zorv-Updater.exe\""), std::string::npos)
      << summary.warnings[0];
}

// Fails writing to any file whose name contains `victim`, like a full disk would.
class FailingWrites final : public platform::FileSystem {
 public:
  explicit FailingWrites(std::string victim) : victim_(std::move(victim)) {}
  Result<platform::FileStatus> stat(const std::string& p) override { return real().stat(p); }
  Status chmod(const std::string& p, uint32_t m) override { return real().chmod(p, m); }
  Status remove(const std::string& p) override { return real().remove(p); }
  Status rename(const std::string& f, const std::string& t) override { return real().rename(f, t); }
  Result<platform::FilePtr> openRead(const std::string& p) override { return real().openRead(p); }
  Result<platform::FilePtr> createTruncate(const std::string& p, uint32_t m) override {
    auto file = real().createTruncate(p, m);
    if (!file || p.find(victim_) == std::string::npos) return file;
    return platform::FilePtr(new HalfWriter(std::move(*file), p));
  }
  Result<platform::FilePtr> openAppend(const std::string& p, uint32_t m) override {
    return real().openAppend(p, m);
  }
  Status makeDirectory(const std::string& p, uint32_t m) override {
    return real().makeDirectory(p, m);
  }
  Status touch(const std::string& p) override { return real().touch(p); }
  Result<std::string> workingDirectory() override { return real().workingDirectory(); }
  Result<std::string> absolutePath(const std::string& p) override { return real().absolutePath(p); }

 private:
  // Writes half of what it is given, then reports the disk full.
  class HalfWriter final : public platform::File {
   public:
    HalfWriter(platform::FilePtr file, std::string path) : file_(std::move(file)), path_(path) {}
    Result<size_t> read(char* b, size_t n) override { return file_->read(b, n); }
    Status write(const char* data, size_t size) override {
      (void)file_->write(data, size / 2);
      return fail("write " + path_ + ": No space left on device");
    }
    Status sync() override { return file_->sync(); }
    Status close() override { return file_->close(); }

   private:
    platform::FilePtr file_;
    std::string path_;
  };
  static platform::FileSystem& real() { return platform::realFileSystem(); }
  std::string victim_;
};

struct FailureCase {
  const char* victim;
  bool manifestComplete;  // the manifest was written before the failure
};

class PublishFailure : public PublishTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PublishFailure, LeavesNoHalfWrittenFileUnderItsFinalName) {
  publishOk(options("1"));
  std::string big = readFile(game() / "data/big.bin");
  big[2000000] ^= 1;
  writeFile(game() / "data/big.bin", big);
  const auto before = pubtest::snapshot(release());

  FailingWrites failing(GetParam().victim);
  platform::setFileSystem(&failing);
  auto failed = publish::publishRelease(options("2"), {});
  platform::setFileSystem(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("No space left"), std::string::npos);

  // Whatever got written is whole, nothing temporary is left, and the index still says 1.
  for (const auto& [path, bytes] : pubtest::snapshot(release())) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    if (before.contains(path) && path.find("manifest-2") == std::string::npos) {
      EXPECT_EQ(bytes, before.at(path)) << path;
    }
  }
  EXPECT_EQ(readIndexFile(readFile(release() / "index.json"))->Latest, "1");
  EXPECT_EQ(fs::exists(release() / "manifest-2.json"), GetParam().manifestComplete);

  // Publishing again once the disk has room completes the release. A complete manifest counts
  // as published, so that retry needs --force.
  auto retry = options("2");
  retry.force = GetParam().manifestComplete;
  publishOk(retry);
  EXPECT_EQ(assemble(readBack("manifest-2.json").Files[0]), big);
  EXPECT_EQ(readIndexFile(readFile(release() / "index.json"))->Latest, "2");
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishFailure,
                         ::testing::Values(FailureCase{"chunks/", false},
                                           FailureCase{"manifest-2.sig", false},
                                           FailureCase{"manifest-2.json", false},
                                           FailureCase{"index.json", true}),
                         [](const auto& info) {
                           std::string name = info.param.victim;
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

TEST_F(PublishTest, RewritesAChunkWhoseSizeIsWrong) {
  publishOk(options("1"));
  const Manifest m = readBack("manifest-1.json");
  const std::string digest = m.Files[0].Chunks[0].SHA256;
  const fs::path chunk = release() / "chunks" / digest.substr(0, 2) / digest;
  writeFile(chunk, "truncated");
  auto forced = options("1");
  forced.force = true;
  const auto summary = publishOk(forced);
  EXPECT_EQ(summary.newChunks, 1);
  EXPECT_EQ(testsupport::sha256Hex(readFile(chunk)), digest);
}

struct RefusalCase {
  const char* name;
  std::function<void(publish::Options&, const fs::path& temp)> change;
  const char* complaint;
};

class PublishRefusal : public PublishTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PublishRefusal, ExplainsAndWritesNothing) {
  auto o = options("1");
  GetParam().change(o, temp_.path());
  auto refused = publish::publishRelease(o, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(GetParam().complaint), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(fs::path(o.releaseDir) / "manifest-1.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRefusal,
    ::testing::Values(
        RefusalCase{"ReleaseInsideGame",
                    [](publish::Options& o, const fs::path&) { o.releaseDir = o.gameDir + "/out"; },
                    "inside the game folder"},
        RefusalCase{"EmptyGameFolder",
                    [](publish::Options& o, const fs::path& t) {
                      fs::create_directories(t / "empty");
                      o.gameDir = (t / "empty").string();
                    },
                    "holds no files"},
        RefusalCase{"NotAKeyFile",
                    [](publish::Options& o, const fs::path& t) {
                      writeFile(t / "other.key", "-----BEGIN PRIVATE KEY-----\n");
                      o.keyFile = (t / "other.key").string();
                    },
                    "is not a zorv-publish key file"},
        RefusalCase{
            "MissingKeyFile",
            [](publish::Options& o, const fs::path& t) { o.keyFile = (t / "nope.key").string(); },
            "nope.key"},
        RefusalCase{"SelfWithoutVersion",
                    [](publish::Options& o, const fs::path&) { o.selfPath = "/bin/sh"; },
                    "--self and --self-version go together"},
        RefusalCase{"BadVersionLabel",
                    [](publish::Options& o, const fs::path&) { o.version = "1/2"; }, "--version"},
        RefusalCase{"BadChunkSizes",
                    [](publish::Options& o, const fs::path&) {
                      o.sizes = {4096, 1024, 8192};
                    },
                    "minimum <= average"},
        RefusalCase{"UnreadableIndex",
                    [](publish::Options& o, const fs::path&) {
                      writeFile(fs::path(o.releaseDir) / "index.json", "{\"latest\": 1}");
                    },
                    "index.json cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
