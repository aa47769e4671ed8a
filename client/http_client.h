// The process-wide HTTPS client (libcurl): one client created on first use, safe across
// threads, connection reuse, HTTP/2 over TLS with a switch to turn it off, proxies from the
// environment, redirects, gzip removed, a whole-request time limit, no cookies.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

// A cancellation context carried by a request; cancelling it aborts the request in flight.
struct RequestContext {
  std::atomic<bool> cancelled{false};
};
// A context that is never cancelled.
const RequestContext& backgroundContext();

class HttpClient {
 public:
  // Receives a response whose headers have arrived.
  struct ResponseHandler {
    virtual ~ResponseHandler() = default;
    // Called once with the final status; returning an error stops the request.
    virtual Status onResponse(long status, const std::string& statusText) = 0;
    // Body bytes (only after onResponse succeeded); returning an error stops the request.
    virtual Status onBody(const char* data, size_t size) = 0;
  };

  // The outcome of one request: no response at all (sending failed), or a response whose
  // handling or body reading failed, or success.
  struct Outcome {
    bool responded = false;  // headers of a final response arrived
    Status result;           // the first failure, or success
  };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Outcome get(const std::string& url, ResponseHandler& handler,
              const RequestContext& context = backgroundContext());

  // Requests that start later use HTTP/1.1. Safe while other threads send requests.
  void disableHTTP2() { http2_.store(false); }
  bool http2Enabled() const { return http2_.load(); }

 // The libcurl share object and its locks (public so the lock callbacks can reach it).
  struct Shared;

 private:
  Shared* shared_;
  std::atomic<bool> http2_{true};
};

// The shared client, created under a once-guard on the first call.
HttpClient& httpClient();

// "GET <url>: <code> <reason>"; the reason is the standard phrase when the response gave none.
Error statusError(const std::string& url, long status, const std::string& statusText);
std::string standardReasonPhrase(long status);

// One GET; the body of a 200 response, or an error ("GET %s: %s" for another status).
Result<std::string> httpGetBytes(const std::string& url);
Result<std::string> httpGetString(const std::string& url);
