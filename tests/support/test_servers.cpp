/*
 * Starts real HTTPS servers as background processes for tests and reads back what they logged. A
 * shared test CA is made once per process by a shell script. Each server gets its own TempDir for
 * logs and, for the fault server, its script file. Constructors launch the process and poll until
 * it accepts connections or reports its port. TestServer then parses the newline-delimited JSON
 * request log on demand, reading only complete lines. Destruction stops the process before the
 * work folder is removed.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Strings come back unquoted, null as empty and anything else as JSON text, so a numeric
// connection 7 becomes "7".
std::string fromLogValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

LoggedRequest parseLogRecord(const nlohmann::json& record) {
  LoggedRequest request;
  request.raw = record;
  // nginx logs the request line and the decoded URI; the fault server logs method and path.
  if (record.contains("request")) {
    // A request line such as "GET /a HTTP/2.0" gives method "GET"; a line with no space gives the
    // whole line.
    std::string line = record.value("request", "");
    request.method = line.substr(0, line.find(' '));
    request.path = record.value("uri", "");
  } else {
    request.method = record.value("method", "");
    request.path = record.value("path", "");
  }
  request.protocol = record.value("protocol", "");
  request.connection = fromLogValue(record.value("connection", nlohmann::json()));
  request.status = record.value("status", 0);
  request.acceptEncoding = record.value("accept_encoding", "");
  request.contentEncoding = record.value("content_encoding", "");
  return request;
}

// A successful connect to the loopback address means something listens; the socket is closed at
// once without sending anything.
bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A missing file gives an empty text instead of an error, which the polling callers treat as
  // nothing written yet.
  text << in.rdbuf();
  return text.str();
}

// The text is written beside its target and renamed over it, so a reader sees either the old file
// or the new one, never a partly written one.
void writeAtomically(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp";
  writeFile(temporary, text);
  fs::rename(temporary, path);
}

}  // namespace

std::string supportSourceDir() { return ZORV_TEST_SUPPORT_DIR; }
std::string pythonWithH2() { return ZORV_TEST_PYTHON; }

const TestCA& testCA() {
  // A function-local static is initialised once per process even with concurrent callers; if the
  // script fails, the exception propagates and a later call tries again.
  static const TestCA ca = [] {
    TestCA made;
    made.directory = std::string(ZORV_TEST_BUILD_DIR) + "/test-ca";
    ProcessResult result =
        runProcess({.argv = {"sh", supportSourceDir() + "/make_test_ca.sh", made.directory}});
    if (result.exitCode != 0) {
      throw std::runtime_error("make_test_ca.sh failed: " + result.describe());
    }
    made.caCertificate = made.directory + "/ca.pem";
    made.serverCertificateChain = made.directory + "/server-chain.pem";
    made.serverKey = made.directory + "/server.key";
    return made;
  }();
  return ca;
}

// Overwrites any SSL_CERT_FILE value already set.
void trustTestCA() { setenv("SSL_CERT_FILE", testCA().caCertificate.c_str(), 1); }

int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, read back with getsockname; after close the port is
  // free again, and another program may take it.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// ---- TestServer ------------------------------------------------------------------------------

TestServer::TestServer(std::string_view name) : work_(name) {}

TestServer::~TestServer() { stop(); }

std::string TestServer::baseURL() const { return "https://localhost:" + std::to_string(port_); }

std::vector<LoggedRequest> TestServer::requests() const {
  std::vector<LoggedRequest> result;
  std::string text = readText(logPath_);
  size_t start = 0;
  // Only whole lines: the server may be writing the last one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    // Blank lines are skipped; a complete line that is not JSON makes parse throw.
    if (line.empty()) continue;
    result.push_back(parseLogRecord(nlohmann::json::parse(line)));
  }
  return result;
}

std::vector<LoggedRequest> TestServer::requestsFor(const std::string& path) const {
  std::vector<LoggedRequest> result;
  for (auto& request : requests()) {
    if (request.path == path) result.push_back(std::move(request));
  }
  return result;
}

std::set<std::string> TestServer::connections() const {
  std::set<std::string> result;
  for (const auto& request : requests()) result.insert(request.connection);
  return result;
}

std::vector<LoggedRequest> TestServer::waitForRequests(size_t count,
                                                       std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto logged = requests();
    // The log is reread each time, so the result may hold more than count requests, or fewer when
    // the deadline passed.
    if (logged.size() >= count || Clock::now() >= deadline) return logged;
    std::this_thread::sleep_for(10ms);
  }
}

std::string TestServer::serverErrors() const { return readText(work_ / "stderr.log"); }

void TestServer::stop() {
  // Gives the process five seconds after SIGTERM before it is killed.
  if (process_) process_->stop(SIGTERM, 5s);
}

// ---- NginxServer -----------------------------------------------------------------------------

NginxServer::NginxServer(const std::string& root) : NginxServer(root, Options{}) {}

NginxServer::NginxServer(const std::string& root, Options options) : TestServer("zorv-nginx") {
  const TestCA& ca = testCA();
  fs::path nginxDir = work_ / "nginx";
  logPath_ = (nginxDir / "access.log").string();
  // The port is chosen here and released before nginx binds it; another program may take it
  // in between, so a start that fails is tried again on a new port.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A fixed port in options is reused on every attempt; only port 0 picks a new one each time.
    port_ = options.port != 0 ? options.port : unusedPort();
    std::vector<std::string> argv = {"sh", supportSourceDir() + "/nginx.sh", "run", root,
                                     nginxDir.string(), ca.directory, "--port",
                                     std::to_string(port_), "--exit-with-parent"};
    if (!options.http2) argv.push_back("--no-http2");
    // Assigning a new process destroys the previous attempt's object, which was already stopped.
    process_ = std::make_unique<BackgroundProcess>(ProcessOptions{.argv = argv},
                                                   (work_ / "stdout.log").string(),
                                                   (work_ / "stderr.log").string());
    auto deadline = Clock::now() + 10s;
    // Polls every 5 ms until the port accepts; an nginx that exits early ends the wait at once
    // instead of after 10 seconds.
    while (process_->running() && Clock::now() < deadline) {
      if (acceptsConnections(port_)) return;
      std::this_thread::sleep_for(5ms);
    }
    process_->stop(SIGKILL, 1s);
  }
  // All attempts append to the same stderr.log, so the message holds the errors of each try.
  throw std::runtime_error("nginx did not start: " + serverErrors());
}

// ---- FaultServer -----------------------------------------------------------------------------

FaultServer::FaultServer(const std::string& root) : FaultServer(root, Options{}) {}

FaultServer::FaultServer(const std::string& root, Options options)
    : TestServer("zorv-fault-server") {
  const TestCA& ca = testCA();
  logPath_ = (work_ / "requests.log").string();
  scriptPath_ = (work_ / "script.json").string();
  // The log and the script exist before the server starts, so it can read its script at once and
  // requests() finds a log.
  writeFile(logPath_, std::string());
  setPaths(options.paths);
  fs::path portFile = work_ / "port";
  std::vector<std::string> argv = {pythonWithH2(), supportSourceDir() + "/fault_server.py",
                                   "--root", root,
                                   "--cert", ca.serverCertificateChain,
                                   "--key", ca.serverKey,
                                   "--script", scriptPath_,
                                   "--log", logPath_,
                                   "--port-file", portFile.string(),
                                   "--port", std::to_string(options.port),
                                   "--exit-with-parent"};
  if (!options.http2) argv.push_back("--no-http2");
  process_ = std::make_unique<BackgroundProcess>(ProcessOptions{.argv = argv},
                                                 (work_ / "stdout.log").string(),
                                                 (work_ / "stderr.log").string());
  auto deadline = Clock::now() + 10s;
  while (process_->running() && Clock::now() < deadline) {
    std::string text = readText(portFile);
    // The trailing newline shows the port number is completely written, so a partly written file
    // is never parsed.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  process_->stop(SIGKILL, 1s);
  throw std::runtime_error("fault_server.py did not start: " + serverErrors());
}

void FaultServer::setPaths(const nlohmann::json& paths) {
  // The paths are wrapped as {"paths": ...}, the same shape the constructor writes before the
  // server starts.
  writeAtomically(scriptPath_, nlohmann::json{{"paths", paths}}.dump(2));
}

}  // namespace testsupport
