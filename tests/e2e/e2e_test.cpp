// The built updater in temporary game folders against real HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/vfs.h>

#include <thread>

#include "subprocess.h"
#include "temp_dir.h"
#include "test_release.h"
#include "test_servers.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The base URL the updater is expected to print and request. serveWithNginx and serveWithFaults
// both bind ZORV_E2E_PORT, so whichever server a case starts answers it.
const std::string kBase = "https://localhost:" + std::to_string(ZORV_E2E_PORT);

// The first five lines of every run, the last one empty. Tests compare the start of the output
// with this list, so the updater's header and its version string 1.0.3 must match it exactly. The
// Temp line follows the TMPDIR that runUpdater sets.
std::vector<std::string> banner(const std::string& tempRoot) {
  return {"ZORV Updater", "Base : " + kBase, "Temp : " + tempRoot,
          "This updater version: 1.0.3", ""};
}

// A game folder, a temporary directory and a release folder for one case.
class UpdaterCase : public ::testing::Test {
 protected:
  // The key from seed 0x5A is the one TheProgramTrustsTheTestKey checks against the program's
  // built-in public key. Releases signed with any other key fail the signature check. The three
  // folders exist before any server or run touches them.
  UpdaterCase() : key_(TestKey::fromSeed(0x5A)) {
    fs::create_directories(game());
    fs::create_directories(tmp());
    fs::create_directories(www());
  }

  fs::path game() const { return dir_ / "game"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path www() const { return dir_ / "www"; }
  // The updater's working folder under TMPDIR, which runUpdater points at tmp(). Its staging
  // subfolder is inspected by the self-swap case.
  std::string tempRoot() const { return (tmp() / "zorv-updater").string(); }
  // The updater runs with game() as its working directory, so the crash log is expected there.
  std::string crashLog() const { return (game() / "updater_crash.log").string(); }

  void serveWithNginx() {
    // Resetting first destroys the running server before the new one is built on the same port. A
    // plain assignment would build the new server while the old one still exists.
    server_.reset();
    server_ = std::make_unique<NginxServer>(www().string(), NginxServer::Options{.port = ZORV_E2E_PORT});
  }
  void serveWithFaults(const nlohmann::json& paths) {
    server_.reset();
    // The paths object maps a request path to its scripted answer, for example a 204 status for
    // /index.json.
    server_ = std::make_unique<FaultServer>(
        www().string(), FaultServer::Options{.port = ZORV_E2E_PORT, .paths = paths});
  }

  // TMPDIR keeps the updater's files inside this case's tmp() folder. SSL_CERT_FILE makes the test
  // CA's certificate for localhost acceptable, and both proxy variables are removed so requests go
  // straight to 127.0.0.1. The default input of one newline answers the closing "Press Enter to
  // exit..." prompt.
  ProcessResult runUpdater(std::vector<std::string> args = {}, const std::string& program = ZORV_E2E_PROGRAM,
                           const std::string& input = "\n") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess({.argv = argv,
                       .workingDirectory = game().string(),
                       .environment = {{"TMPDIR", tmp().string()},
                                       {"SSL_CERT_FILE", testCA().caCertificate},
                                       {"HTTPS_PROXY", std::nullopt},
                                       {"https_proxy", std::nullopt}},
                       .input = input,
                       .timeout = 60s});
  }

  // The label equals the version, giving files named manifest-<version>.json. Each publish adds a
  // release to the same www folder, so a later publish becomes what the next run installs.
  WrittenRelease publish(const std::vector<ReleaseFile>& files, const std::string& version,
                         size_t chunkSize = 4096) {
    ReleaseOptions options;
    options.version = version;
    options.label = version;
    options.chunkSize = chunkSize;
    return writeRelease(www(), files, key_, options);
  }

  // Counts every chunk request logged since the server started, without waiting. Totals therefore
  // accumulate across runs, and the tests compare them with running sums.
  size_t chunkRequests() const {
    size_t n = 0;
    for (const LoggedRequest& r : server_->waitForRequests(0, 0ms))
      n += r.path.rfind("/chunks/", 0) == 0;
    return n;
  }

  // Members are destroyed in reverse order, so server_ goes before dir_, the folder it serves
  // from.
  TempDir dir_{"zorv-e2e"};
  TestKey key_;
  std::unique_ptr<TestServer> server_;
};


// Fills eight bytes per step and copies only the remainder on the last step. For example, n = 10
// gives one full word and then 2 bytes. Different seeds give unrelated content, so files share
// bytes only where a test builds them from the same call.
std::string pseudoRandom(size_t n, uint32_t seed) {
  // xorshift64*: cheap enough for hundreds of mebibytes, and the same bytes for the same seed.
  std::string out(n, '\0');
  // The constant's upper 32 bits are nonzero, so no 32-bit seed produces the all-zero state, at
  // which xorshift would only ever yield zeros.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // Only the output word is multiplied; the state itself advances by the shifts alone.
    uint64_t word = state * 0x2545F4914F6CDD1Dull;
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, n - i));
  }
  return out;
}

}  // namespace

// If this fails, every signed-release case fails for the same reason: the program was built with a
// different trusted key.
TEST(E2E, TheProgramTrustsTheTestKey) {
  EXPECT_EQ(TestKey::fromSeed(0x5A).publicKeyBase64(), ZORV_E2E_PUBLIC_KEY);
}

TEST_F(UpdaterCase, FreshInstallThenNothingToDoThenOnlyTheChangedChunks) {
  // Both level files begin with these 4096 bytes, one full chunk at the default chunk size, so the
  // two files can refer to the same chunk.
  const std::string shared = pseudoRandom(4096, 7);
  std::vector<ReleaseFile> v1 = {
      {"data/maps/level1.bin", shared + pseudoRandom(10000, 1), ""},
      {"data/maps/level2.bin", shared + pseudoRandom(5000, 2), ""},
      {"empty.dat", "", ""},
      {"readme.txt", "hello\n", ""},
  };
  WrittenRelease release = publish(v1, "1.0.0");
  serveWithNginx();

  ProcessResult first = runUpdater();
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  std::vector<std::string> expected = banner(tempRoot());
  // On an empty game folder every chunk of the release is prefetched, and the counter starts at
  // zero.
  std::vector<std::string> tail = {"Using manifest: manifest-1.0.0.json", "Remote game version: 1.0.0",
                                   "Prefetch chunks: " + std::to_string(release.chunks.size()),
                                   "Downloading chunks: 0/" + std::to_string(release.chunks.size())};
  expected.insert(expected.end(), tail.begin(), tail.end());
  std::vector<std::string> got = splitLines(first.out);
  ASSERT_GE(got.size(), expected.size()) << first.out;
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  // After the counter reaches the total, there is one "update:" line per file, including the empty
  // one, then the done line.
  std::vector<std::string> ending = {"Downloading chunks: " + std::to_string(release.chunks.size()) + "/" +
                                         std::to_string(release.chunks.size()),
                                     "update: data/maps/level1.bin", "update: data/maps/level2.bin",
                                     "update: empty.dat", "update: readme.txt", "Update done ✓"};
  EXPECT_EQ(std::vector<std::string>(got.end() - ending.size(), got.end()), ending) << first.out;
  for (const ReleaseFile& f : v1) EXPECT_EQ(readFile(game() / f.path), f.bytes) << f.path;
  EXPECT_FALSE(fs::exists(crashLog()));
  EXPECT_EQ(chunkRequests(), release.chunks.size());  // the shared chunk travelled once

  // The second run is compared line for line: no prefetch or counter lines, and no new chunk
  // requests.
  ProcessResult second = runUpdater();
  ASSERT_EQ(second.exitCode, 0) << second.describe();
  std::vector<std::string> upToDate = banner(tempRoot());
  for (const char* l : {"Using manifest: manifest-1.0.0.json", "Remote game version: 1.0.0",
                        "Already up to date (game data).", "Update done ✓"})
    upToDate.push_back(l);
  EXPECT_EQ(splitLines(second.out), upToDate);
  EXPECT_EQ(chunkRequests(), release.chunks.size());

  // Only level2's tail changes. At 4096 bytes per chunk its 5000 new bytes make two new chunks
  // (4096 + 904), which gives "Prefetch chunks: 2" and two more requests. The shared first chunk
  // is already cached.
  std::vector<ReleaseFile> v2 = v1;
  v2[1].bytes = shared + pseudoRandom(5000, 99);
  publish(v2, "1.1.0");
  ProcessResult third = runUpdater();
  ASSERT_EQ(third.exitCode, 0) << third.describe();
  EXPECT_NE(third.out.find("Prefetch chunks: 2\n"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("update: data/maps/level2.bin\nUpdate done ✓\n"), std::string::npos) << third.out;
  EXPECT_EQ(readFile(game() / "data/maps/level2.bin"), v2[1].bytes);
  EXPECT_EQ(chunkRequests(), release.chunks.size() + 2);
}

TEST_F(UpdaterCase, ABadSignatureFailsWithAReportEveryTime) {
  publish({{"a.bin", "content", ""}}, "2.0");
  // The signature is a valid signature over the exact manifest bytes, but from seed 0x01's key
  // rather than the trusted one.
  writeFile(www() / "manifest-2.0.sig", TestKey::fromSeed(0x01).signBase64(readFile(www() / "manifest-2.0.json")) + "\n");
  serveWithNginx();

  // Running twice shows the failure repeats and that each run appends its own record to the crash
  // log.
  for (int run = 1; run <= 2; ++run) {
    ProcessResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    std::vector<std::string> expected = banner(tempRoot());
    expected.push_back("Using manifest: manifest-2.0.json");
    expected.push_back("Update failed: manifest signature invalid");
    expected.push_back("Press Enter to exit...");  // the prompt has no line end
    EXPECT_EQ(splitLines(r.out), expected);
    EXPECT_EQ(r.out.back(), '.');
  }
  std::vector<std::string> log = splitLines(readFile(crashLog()));
  ASSERT_EQ(log.size(), 6u);
  for (int record : {0, 3}) {
    // The record's first line is only checked for length: 20 characters when it ends in Z,
    // otherwise 25.
    EXPECT_EQ(log[record].size(), log[record].back() == 'Z' ? 20u : 25u) << log[record];
    EXPECT_EQ(log[record + 1], "Update failed: manifest signature invalid");
    EXPECT_EQ(log[record + 2], "");
  }
  EXPECT_FALSE(fs::exists(game() / "a.bin"));
}

TEST_F(UpdaterCase, NeitherIndexNorFallbackManifestNamesBothFailures) {
  serveWithNginx();
  // With empty input the closing prompt meets end of input at once instead of a newline, and the
  // run must still end with exit code 1.
  ProcessResult r = runUpdater({}, ZORV_E2E_PROGRAM, "");  // standard input already at its end
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  // Both failures appear in one message: the index error first, then the fallback manifest's.
  std::string expected = "Update failed: get index.json failed: GET " + kBase +
                         "/index.json: 404 Not Found; fallback manifest.json failed: GET " + kBase +
                         "/manifest.json: 404 Not Found\n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Using manifest:"), std::string::npos);
}

TEST_F(UpdaterCase, OddStatusesAndTheFallbackManifest) {
  ReleaseOptions options;  // no label: manifest.json and manifest.sig, no index
  writeRelease(www(), {{"x.txt", "x", ""}}, key_, options);
  serveWithFaults({{"/index.json", {{"status", 204}}}});
  ProcessResult r = runUpdater();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("Using manifest: manifest.json\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(game() / "x.txt"), "x");
}

TEST_F(UpdaterCase, TheSecondOfThreeFilesFailingStopsTheRun) {
  WrittenRelease release = publish({{"1.bin", "one", ""}, {"2.bin", "two", ""}, {"3.bin", "three", ""}}, "3");
  // Re-sign a manifest whose second file claims another digest than its chunks give.
  std::string manifest = release.manifestBytes;
  // The digest is replaced and the manifest re-signed with the trusted key, so the signature check
  // passes. The mismatch surfaces only when 2.bin is rebuilt from its chunks.
  const std::string twoDigest = release.files[1].sha256;
  manifest.replace(manifest.find(twoDigest), twoDigest.size(), sha256Hex("not two"));
  writeSigned(www(), "manifest-3.json", "manifest-3.sig", manifest, key_);
  // A pre-existing 3.bin shows that files after the failing one are left as they were.
  writeFile(game() / "3.bin", "old three");
  serveWithNginx();

  ProcessResult r = runUpdater();
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.out.find("update: 1.bin\nupdate: 2.bin\nUpdate failed: file 2.bin hash mismatch\n"), std::string::npos) << r.out;
  // 1.bin stays installed: files before the failure are not rolled back, and 2.bin is not written
  // at all.
  EXPECT_EQ(readFile(game() / "1.bin"), "one");
  EXPECT_FALSE(fs::exists(game() / "2.bin"));
  EXPECT_EQ(readFile(game() / "3.bin"), "old three");
  EXPECT_NE(readFile(crashLog()).find("Update failed: file 2.bin hash mismatch\n\n"), std::string::npos);
}

TEST_F(UpdaterCase, AManifestPathLeavingTheGameFolderIsRefused) {
  publish({{"../escaped.bin", "evil", ""}, {"ok.bin", "fine", ""}}, "4");
  serveWithNginx();
  ProcessResult r = runUpdater();
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_NE(r.out.find("Update failed: manifest refused: file path \"../escaped.bin\" would leave the game folder\n"),
            std::string::npos) << r.out;
  // The whole manifest is refused, so even the harmless ok.bin is never written.
  EXPECT_FALSE(fs::exists(dir_ / "escaped.bin"));
  EXPECT_FALSE(fs::exists(game() / "ok.bin"));
}

TEST_F(UpdaterCase, ResumeSelfInAnyCaseSkipsTheSelfUpdate) {
  ReleaseOptions options;
  options.label = "5";
  // The self entry names a newer version, which would normally start a self-update.
  options.self = nlohmann::ordered_json{{"version", "9.9.9"}, {"path", "_self/zorv-updater"},
                                        {"sha256", sha256Hex("other build")}, {"size", 11}};
  writeRelease(www(), {{"g.bin", "game", ""}, {"_self/zorv-updater", "other build", ""}}, key_, options);
  serveWithNginx();
  // The flag is given in capitals and after another argument, and it still suppresses the
  // self-update. The _self file is not installed into the game folder either.
  ProcessResult r = runUpdater({"extra", "--RESUME-SELF"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(r.out.find("Self-update"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("update: g.bin\nUpdate done ✓\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(game() / "_self"));
}

TEST_F(UpdaterCase, TheUpdaterReplacesItselfAndRunsAgain) {
  // The running copy lives in the temporary folder; the new build is the same program with a
  // marker appended, so that its bytes (and digest) differ and it still runs.
  const fs::path bin = dir_ / "bin with blank";
  fs::create_directories(bin);
  const fs::path exe = bin / "zorv-updater";
  fs::copy_file(ZORV_E2E_PROGRAM, exe);
  fs::permissions(exe, fs::perms::owner_all);
  const std::string newBuild = readFile(ZORV_E2E_PROGRAM) + "\nNEW BUILD MARKER\n";

  ReleaseOptions options;
  options.label = "6";
  // A 1 MiB chunk size keeps the self build to a few chunks.
  options.chunkSize = 1 << 20;
  options.self = nlohmann::ordered_json{{"version", "2.0.0"}, {"path", "_self/zorv-updater"},
                                        {"sha256", sha256Hex(newBuild)}, {"size", newBuild.size()}};
  WrittenRelease release = writeRelease(www(), {{"_self/zorv-updater", newBuild, ""}}, key_, options);
  serveWithNginx();

  ProcessResult r = runUpdater({}, exe.string());
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  std::vector<std::string> expected = banner(tempRoot());
  for (std::string l : {"Using manifest: manifest-6.json", "Remote game version: 1.0.0",
                        "Already up to date (game data).",
                        "Self-update required by version: current 1.0.3 -> remote 2.0.0"})
    expected.push_back(l);
  std::vector<std::string> got = splitLines(r.out);
  ASSERT_GE(got.size(), expected.size() + 2) << r.out;
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  // The line right after the expected prefix reports how many chunks of the new build are
  // prefetched.
  EXPECT_EQ(got[expected.size()], "Prefetch self chunks: " + std::to_string(release.chunks.size()));
  EXPECT_EQ(got.back(), "Self-swap scheduled. Exiting to allow replacement...");
  EXPECT_EQ(r.out.find("Update done"), std::string::npos);

  // The swap script waits for the old process, moves the new build in and starts it again.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool swapped = false;
  while (std::chrono::steady_clock::now() < deadline && !swapped) {
    swapped = fs::exists(exe) && readFile(exe) == newBuild && server_->requestCount("/index.json") >= 2;
    if (!swapped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(swapped) << "index requests: " << server_->requestCount("/index.json");
  // The staged .new file has been moved into place, while the swap script stays in staging.
  EXPECT_FALSE(fs::exists(tempRoot() + "/staging/_self/zorv-updater.new"));
  EXPECT_TRUE(fs::exists(tempRoot() + "/staging/self_swap.sh"));
}

TEST(FaultGuard, ReportsAnUnexpectedFaultWithTheStackWhereItArose) {
  TempDir dir("zorv-fault");
  // The probe's at() call throws std::out_of_range, whose message the guard prints after "Panic:
  // ". Both named probe functions are noinline, so each shows up in the stack line.
  ProcessResult r = runProcess({.argv = {ZORV_FAULT_PROBE}, .workingDirectory = dir.str(), .input = "\n"});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  EXPECT_EQ(r.out.rfind("Panic: vector::_M_range_check", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nStack: "), std::string::npos);
  EXPECT_NE(r.out.find("readPastTheEnd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("applyPhaseWithABug"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nPress Enter to exit...")) << r.out;
  std::string log = readFile(dir / "updater_crash.log");
  EXPECT_NE(log.find("\nPanic: vector::_M_range_check"), std::string::npos);
  EXPECT_TRUE(log.ends_with("\n\n"));
}

TEST_F(UpdaterCase, FilesReachAGameFolderOnAnotherFileSystemByCopying) {
  // The staging folder sits under the temporary directory: put that on a memory file system
  // while the game stays on the disk, so that no rename can cross.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to put the staging folder on";
  struct statfs shm {}, disk {};
  if (statfs("/dev/shm", &shm) != 0 || statfs(game().c_str(), &disk) != 0 || shm.f_type == disk.f_type)
    GTEST_SKIP() << "/dev/shm is on the same kind of file system as the game folder";
  TempDir memoryTemp("zorv-e2e-shm", "/dev/shm");
  // The old content is longer than nothing but shorter than the new bytes. The digest check on the
  // result also confirms that no stale tail remains in big.bin.
  writeFile(game() / "data/big.bin", "old and longer than the new content");
  WrittenRelease release = publish({{"data/big.bin", pseudoRandom(100000, 5), ""}}, "7");
  serveWithNginx();

  ProcessResult r = runProcess({.argv = {ZORV_E2E_PROGRAM},
                                .workingDirectory = game().string(),
                                .environment = {{"TMPDIR", memoryTemp.str()},
                                                {"SSL_CERT_FILE", testCA().caCertificate}},
                                .input = "\n"});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(sha256Hex(readFile(game() / "data/big.bin")), release.files[0].sha256);
  // After the copy, the game folder holds only the installed file and staging is left empty.
  EXPECT_EQ(listFiles(game()), (std::vector<std::string>{"data/big.bin"}));
  EXPECT_EQ(listFiles(memoryTemp / "zorv-updater/staging"), std::vector<std::string>{});
}

TEST_F(UpdaterCase, ChunksTravelOverHttp2AndReuseConnections) {
  // With 1024-byte chunks, 200 KiB of distinct bytes gives 200 chunks, enough to show whether
  // connections are reused.
  WrittenRelease release = publish({{"a.bin", pseudoRandom(200 * 1024, 11), ""}}, "8", 1024);
  serveWithNginx();
  ProcessResult r = runUpdater();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  // Waits until the chunk requests plus three more (index, manifest and signature) are logged.
  std::vector<LoggedRequest> requests = server_->waitForRequests(release.chunks.size() + 3);
  size_t chunkRequestsOverHttp2 = 0;
  for (const LoggedRequest& q : requests) chunkRequestsOverHttp2 += q.path.rfind("/chunks/", 0) == 0 && q.protocol == "HTTP/2.0";
  EXPECT_EQ(chunkRequestsOverHttp2, release.chunks.size());
  // Six workers and the manifest requests, not one connection per chunk.
  EXPECT_LE(server_->connections().size(), 12u) << "chunks: " << release.chunks.size();
}

// Six paks of 48 MiB at 96 KiB per chunk give 512 chunks each, 3072 in total. The 200 small files,
// 3000 to 3199 bytes each, add one chunk apiece, so the release has 3272 chunks.
TEST_F(UpdaterCase, InstallsAReleaseOfHundredsOfMebibytesByteForByte) {
  std::vector<ReleaseFile> files;
  for (int i = 0; i < 6; ++i)
    files.push_back({"paks/pak" + std::to_string(i) + ".bin", pseudoRandom(48u << 20, 100 + i), ""});
  for (int i = 0; i < 200; ++i)
    files.push_back({"small/" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".dat", pseudoRandom(3000 + i, 500 + i), ""});
  WrittenRelease release = publish(files, "9", 96 * 1024);
  ASSERT_GE(release.chunks.size(), 3000u);
  serveWithNginx();

  ProcessResult r = runUpdater();
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_NE(r.out.find("Prefetch chunks: " + std::to_string(release.chunks.size()) + "\n"), std::string::npos);
  for (const WrittenFile& f : release.files) ASSERT_EQ(sha256Hex(readFile(game() / f.path)), f.sha256) << f.path;

  // A second run over hundreds of mebibytes must find every file current and fetch nothing.
  ProcessResult again = runUpdater();
  ASSERT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_NE(again.out.find("Already up to date (game data).\n"), std::string::npos) << again.out;
}
