// Real HTTPS servers on 127.0.0.1 for tests: nginx (HTTP/2, TLS, gzip) and the scripted fault
// server (fault_server.py), both with the throwaway test CA's certificate for localhost.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "subprocess.h"
#include "temp_dir.h"

namespace testsupport {

// The throwaway CA and the server certificate for localhost / 127.0.0.1, made once per
// process with make_test_ca.sh into the build tree (and reused by later processes).
struct TestCA {
  std::string directory;
  std::string caCertificate;           // ca.pem: what clients trust
  std::string serverCertificateChain;  // server-chain.pem
  std::string serverKey;               // server.key
};
const TestCA& testCA();
// Makes this process's TLS clients trust the test CA: SSL_CERT_FILE = its ca.pem.
void trustTestCA();

// Where the support files live (make_test_ca.sh, fault_server.py, nginx.sh), and the Python
// with h2 that runs the fault server.
std::string supportSourceDir();
std::string pythonWithH2();

// One request as the server logged it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string protocol;    // "HTTP/1.1" or "HTTP/2.0"
  std::string connection;  // the server's number of the TCP connection
  int status = 0;          // the status the server answered (or meant to answer)
  std::string acceptEncoding;
  std::string contentEncoding;  // nginx: the response's Content-Encoding ("" when none)
  nlohmann::json raw;           // the whole log record
};

// What both servers share: a process, a port, a request log.
class TestServer {
 public:
  virtual ~TestServer();
  int port() const { return port_; }
  // "https://localhost:PORT", no trailing "/".
  std::string baseURL() const;
  std::string url(const std::string& path) const { return baseURL() + path; }

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsFor(const std::string& path) const;
  size_t requestCount(const std::string& path) const { return requestsFor(path).size(); }
  // The distinct connection numbers that carried requests.
  std::set<std::string> connections() const;
  // Waits until at least `count` requests are logged (nginx logs a request after answering
  // it) and returns them; returns what is there when `timeout` passes.
  std::vector<LoggedRequest> waitForRequests(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // What the server printed on its error output (for failure messages).
  std::string serverErrors() const;
  // Ends the server; later calls do nothing. The destructor calls it.
  void stop();

 protected:
  TestServer(std::string_view name);
  TempDir work_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  std::string logPath_;
};

// nginx serving `root` on a free port of 127.0.0.1 through nginx.sh: TLS with the test CA,
// HTTP/2 offered (unless http2 is false), gzip for application/json, an access log with
// request, status, bytes sent, protocol and connection number.
class NginxServer : public TestServer {
 public:
  struct Options {
    bool http2 = true;
    int port = 0;  // 0: a free port; otherwise this one (a program built for a fixed URL)
  };
  explicit NginxServer(const std::string& root);
  NginxServer(const std::string& root, Options options);
};

// fault_server.py serving `root`, answering the paths of its script as told (see the script's
// own description for the answer keys: status, reason, body, redirect, gzip, corrupt, delay,
// cut, stall, reset; a list answers repeated requests in turn).
class FaultServer : public TestServer {
 public:
  struct Options {
    bool http2 = true;
    int port = 0;  // 0: a free port; otherwise this one (a program built for a fixed URL)
    // {"/path": answer or [answers...]}
    nlohmann::json paths = nlohmann::json::object();
  };
  explicit FaultServer(const std::string& root);
  FaultServer(const std::string& root, Options options);
  // Replaces the script; the positions in answer lists start again.
  void setPaths(const nlohmann::json& paths);

 private:
  std::string scriptPath_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int unusedPort();

}  // namespace testsupport
