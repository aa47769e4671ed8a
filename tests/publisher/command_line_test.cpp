// The built zorv-publish as a program: its outputs, exit codes and the key file it makes.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "publisher_test_util.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::writeFile;

namespace {

testsupport::ProcessResult publishTool(std::vector<std::string> args) {
  args.insert(args.begin(), ZORV_PUBLISH_EXE);
  return runProcess({.argv = args, .environment = {{"SOURCE_DATE_EPOCH", "1700000000"}}});
}

// Every text form in which a leaked secret key could show up.
std::vector<std::string> secretForms(const std::string& keyFileText) {
  const size_t at = keyFileText.find("secret ");
  const std::string base64 = keyFileText.substr(at + 7, 88);
  std::vector<unsigned char> raw(64);
  size_t length = 0;
  EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), base64.data(), base64.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  char hex[129];
  sodium_bin2hex(hex, sizeof hex, raw.data(), 32);
  char seedBase64[64];
  sodium_bin2base64(seedBase64, sizeof seedBase64, raw.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  return {base64, base64.substr(0, 43), hex, seedBase64};
}

void expectNoSecret(const testsupport::ProcessResult& run, const std::vector<std::string>& forms) {
  for (const auto& form : forms) {
    EXPECT_EQ(run.out.find(form), std::string::npos) << "secret on stdout";
    EXPECT_EQ(run.err.find(form), std::string::npos) << "secret on stderr";
  }
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  testsupport::TempDir temp_{"zorv-publish-cli"};
};

TEST_F(CommandLine, KeygenPrintsThePublicKeyAndKeepsTheSecretInAnOwnerOnlyFile) {
  const std::string key = (temp_ / "release.key").string();
  const auto run = publishTool({"keygen", "--out", key});
  ASSERT_EQ(run.exitCode, 0) << run.describe();
  ASSERT_EQ(run.out.size(), 45u) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  const std::string publicKey = run.out.substr(0, 44);
  EXPECT_EQ(publicKey.back(), '=');

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string keyText = readFile(key);
  EXPECT_TRUE(keyText.starts_with("ZORV-PUBLISH ED25519 SECRET KEY v1\n"));
  expectNoSecret(run, secretForms(keyText));

  const auto pubkey = publishTool({"pubkey", "--key", key});
  EXPECT_EQ(pubkey.exitCode, 0) << pubkey.describe();
  EXPECT_EQ(pubkey.out, publicKey + "\n");
  expectNoSecret(pubkey, secretForms(keyText));

  // Publishing and checking with it never shows the secret either.
  writeFile(temp_ / "game/data.bin", pubtest::randomBytes(4, 100000));
  const auto published = publishTool({"publish", "--key", key, "--version", "1",
                                      (temp_ / "game").string(), (temp_ / "out").string()});
  ASSERT_EQ(published.exitCode, 0) << published.describe();
  expectNoSecret(published, secretForms(keyText));
  EXPECT_NE(published.out.find("1 new"), std::string::npos) << published.out;
  const auto verified = publishTool({"verify", "--pubkey", publicKey, (temp_ / "out").string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.describe();
  expectNoSecret(verified, secretForms(keyText));
}

TEST_F(CommandLine, KeygenNeverOverwritesAKeyFile) {
  const std::string key = (temp_ / "release.key").string();
  writeFile(key, "precious");
  const auto run = publishTool({"keygen", "--out", key});
  EXPECT_EQ(run.exitCode, 1) << run.describe();
  EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(key), "precious");
}

TEST_F(CommandLine, PublishAndVerifyReportThroughTheirExitCodes) {
  const std::string key = (temp_ / "k").string();
  const std::string publicKey = publishTool({"keygen", "--out", key}).out.substr(0, 44);
  writeFile(temp_ / "game/a.txt", "alpha\n");
  const std::string game = (temp_ / "game").string();
  const std::string out = (temp_ / "out").string();

  const auto first = publishTool({"publish", "--key", key, "--version=1", "--min-size", "1K",
                                  "--avg-size", "4K", "--max-size", "16K", game, out});
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  EXPECT_NE(first.out.find("files:  1"), std::string::npos) << first.out;

  const auto again = publishTool({"publish", "--key", key, "--version", "1", game, out});
  EXPECT_EQ(again.exitCode, 1) << again.describe();
  EXPECT_NE(again.err.find("already published"), std::string::npos) << again.err;

  EXPECT_EQ(publishTool({"verify", "--pubkey", publicKey, out}).exitCode, 0);
  writeFile(temp_ / "out/manifest-1.json", readFile(temp_ / "out/manifest-1.json") + "\n");
  const auto tampered = publishTool({"verify", "--pubkey", publicKey, out});
  EXPECT_EQ(tampered.exitCode, 1) << tampered.describe();
  EXPECT_NE(tampered.out.find("Result: FAILED"), std::string::npos) << tampered.out;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* complaint;
};

class CommandLineUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsage, ExitsWithCodeTwo) {
  const auto run = publishTool(GetParam().args);
  EXPECT_EQ(run.exitCode, 2) << run.describe();
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"deploy"}, "unknown command deploy"},
        UsageCase{"UnknownOption", {"keygen", "--out", "k", "--print"}, "unknown option --print"},
        UsageCase{"MissingFolders", {"publish", "--key", "k", "--version", "1"}, "GAME_DIR"},
        UsageCase{"OptionTwice",
                  {"publish", "--key", "k", "--key", "j", "--version", "1", "g", "r"},
                  "--key is given twice"},
        UsageCase{"BadSize",
                  {"publish", "--key", "k", "--version", "1", "--avg-size", "1X", "g", "r"},
                  "unknown unit"},
        UsageCase{"VerifyWithoutKey", {"verify", "r"}, "--pubkey"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
