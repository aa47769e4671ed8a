// The test helpers themselves: the process runner that the end-to-end tests use to run the
// program, and the servers' request logs that the other tests read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "subprocess.h"
#include "temp_dir.h"
#include "test_release.h"
#include "test_servers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

namespace {

TEST(SupportProcess, FeedsInputAndCapturesBothOutputs) {
  // The shell reads one line from stdin, writes to both streams and exits 3, so input, stdout,
  // stderr and the exit code are each checked apart.
  ProcessResult result = runProcess(
      {.argv = {"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"},
       .input = "hello\n"});
  EXPECT_EQ(result.exitCode, 3) << result.describe();
  EXPECT_EQ(result.out, "out:hello\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_FALSE(result.timedOut);
}

TEST(SupportProcess, AppliesEnvironmentAndWorkingDirectory) {
  TempDir dir("zorv-support");
  setenv("ZORV_SUPPORT_REMOVED", "still here", 1);
  // A value sets a variable, and nullopt removes one inherited from this process. ${VAR-unset}
  // prints "unset" only when the variable is absent.
  ProcessResult result = runProcess(
      {.argv = {"sh", "-c", "pwd; echo \"[$ZORV_SUPPORT_SET][${ZORV_SUPPORT_REMOVED-unset}]\""},
       .workingDirectory = dir.str(),
       .environment = {{"ZORV_SUPPORT_SET", "set"}, {"ZORV_SUPPORT_REMOVED", std::nullopt}}});
  // Removed afterwards, so the variable does not leak into later tests.
  unsetenv("ZORV_SUPPORT_REMOVED");
  EXPECT_EQ(result.out, fs::canonical(dir.path()).string() + "\n[set][unset]\n")
      << result.describe();
}

TEST(SupportProcess, TimeoutKillsTheProcess) {
  // A 200 ms limit on a 30-second sleep, which must end with SIGKILL.
  ProcessResult result = runProcess({.argv = {"sleep", "30"}, .timeout = 200ms});
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(SupportServers, LogsRequestsWithProtocolAndAnswerSteps) {
  TempDir root("zorv-support-www");
  writeFile(root / "file.txt", "content");
  // An array lists answers in order: 504, then 200 with "ok". The last answer repeats once the
  // list is used up.
  FaultServer server(root.str(),
                     {.paths = {{"/seq", nlohmann::json::array({{{"status", 504}},
                                                                {{"body", "ok"}}})}}});
  for (const char* path : {"/seq", "/seq", "/seq", "/file.txt"}) {
    // curl is forced onto HTTP/1.1 and trusts only the test CA.
    ProcessResult curl = runProcess({.argv = {"curl", "-sS", "--http1.1", "--cacert",
                                              testCA().caCertificate, "-o", "/dev/null",
                                              server.url(path)}});
    ASSERT_EQ(curl.exitCode, 0) << curl.describe();
  }
  auto logged = server.requests();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].status, 504);
  EXPECT_EQ(logged[1].status, 200);
  EXPECT_EQ(logged[2].raw["step"], 1) << "the last answer repeats";
  // A path with no answer list carries no step in its log entry.
  EXPECT_EQ(logged[3].raw["step"], nullptr);
  for (const auto& request : logged) EXPECT_EQ(request.protocol, "HTTP/1.1");
  EXPECT_EQ(server.requestCount("/seq"), 3u);
}

}  // namespace
