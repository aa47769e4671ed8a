/*
 * Runs HTTP GET requests through libcurl, one easy handle per call on a process-wide HttpClient
 * whose share handle pools connections, DNS results and TLS sessions across calls and threads. The
 * header and body callbacks feed the caller's ResponseHandler: it hears the final response's
 * status once, then the body pieces, and a failing handler stops the transfer. Proxies, the
 * no-proxy list and extra CA locations are read from environment variables on every request.
 * httpGetBytes and httpGetString collect a 200 body into one string.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform.h"
#include "settings.h"
#include "text.h"

namespace {

constexpr long kMaxRedirects = 9;  // the tenth redirect ends the request with an error
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kReceiveBufferBytes = 256 * 1024;

// A variable that is set but empty is skipped in favour of the other; with neither usable the
// result is empty.
std::string environmentFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto [set, value] = platform::environmentVariable(name);
    if (set && !value.empty()) return value;
  }
  return {};
}

// The proxy for a URL, chosen from the environment with the upper-case names first.
std::string proxyFor(const std::string& url) {
  bool https = text::toLowerAscii(url.substr(0, 8)) == "https://";
  return https ? environmentFirst("HTTPS_PROXY", "https_proxy")
               : environmentFirst("HTTP_PROXY", "http_proxy");
}

// What one transfer learned from the response headers, and what its handler said.
struct Transfer {
  // Used to read the response code when a header block ends.
  CURL* easy = nullptr;
  HttpClient::ResponseHandler* handler = nullptr;
  const RequestContext* context = nullptr;
  std::string statusText;  // the reason phrase of the current response, if it gave one
  // Set by a Location header and reset at each status line, so only a 3xx carrying one is taken as
  // a redirect that libcurl follows.
  bool hasLocation = false;
  // Set once the handler has been told of the final response; any later header block no longer
  // calls it.
  bool responded = false;
  // The first failure of onResponse or onBody; get reports it ahead of libcurl's own error code.
  Status handlerResult;
};

// libcurl calls this for each header line of every response, redirects and interim ones included;
// returning anything but the line length aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  if (line.rfind("HTTP/", 0) == 0) {
    t->hasLocation = false;
    t->statusText.clear();
    size_t codeStart = line.find(' ');
    if (codeStart != std::string::npos) {
      size_t reasonStart = line.find(' ', codeStart + 1);
      // For "HTTP/1.1 404 Not Found" the text is "Not Found"; "HTTP/2 404" has no second space, so
      // the text stays empty and statusError falls back to the standard phrase.
      if (reasonStart != std::string::npos) t->statusText = text::trimSpace(line.substr(reasonStart + 1));
    }
    return length;
  }
  // Names match case-insensitively; only the presence of Location matters, and its value is left
  // to libcurl.
  if (text::toLowerAscii(line.substr(0, 9)) == "location:") {
    t->hasLocation = true;
    return length;
  }
  // Other non-empty lines are ignored; the empty line ends a header block and is where the
  // response is judged.
  if (!line.empty()) return length;

  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  bool informational = status >= 100 && status < 200;
  bool followed = status >= 300 && status < 400 && t->hasLocation;
  // A 1xx or a followed redirect is skipped because another header block follows; a 3xx without
  // Location is final and reaches the handler.
  if (informational || followed || t->responded) return length;

  t->responded = true;
  t->handlerResult = t->handler->onResponse(status, t->statusText);
  // Returning 0 makes libcurl fail with a write error, which get replaces with handlerResult.
  return t->handlerResult ? length : 0;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  // Body bytes before a final response, or after the handler has failed, stop the transfer.
  if (!t->responded || !t->handlerResult) return 0;
  t->handlerResult = t->handler->onBody(data, length);
  return t->handlerResult ? length : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which get reports as
  // "context canceled".
  return t->context->cancelled.load() ? 1 : 0;
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlockShared(CURL*, curl_lock_data data, void* user);

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so connection, DNS and TLS
  // session locks never block each other.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

}  // namespace

const RequestContext& backgroundContext() {
  // get compares addresses against this context to decide whether to install the cancellation
  // check.
  static const RequestContext context;
  return context;
}

HttpClient::HttpClient() : shared_(new Shared) {
  // curl_global_init runs before the share handle and any easy handle are created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_);
  // Connections, DNS entries and TLS sessions are pooled, so later requests reuse what earlier
  // ones opened, even on other threads, under the lock callbacks.
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  curl_share_cleanup(shared_->share);
  delete shared_;
}

HttpClient::Outcome HttpClient::get(const std::string& url, ResponseHandler& handler,
                                    const RequestContext& context) {
  CURL* easy = curl_easy_init();
  // Without a handle the handler is never called and the outcome reports no response.
  if (easy == nullptr) return {false, fail("Get " + text::quote(url) + ": cannot start a request")};
  Transfer t;
  t.easy = easy;
  t.handler = &handler;
  t.context = &context;
  // libcurl writes its detailed failure message here; the local buffer lives until after
  // curl_easy_perform returns.
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  // HTTP/2 is asked for, over TLS only, while http2_ holds; once it is cleared, new requests use
  // HTTP/1.1 and requests already running keep their setting.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   http2_.load() ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // The limit covers the whole request, redirects included, and is read fresh for each call.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings::requestTimeLimitMs.load()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy string makes libcurl use no proxy, so only the variables read here decide;
  // libcurl keeps its own copy of the string, so the temporary may end with the statement.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyFor(url).c_str());
  std::string noProxy = environmentFirst("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  // Tests and private deployments trust their own CA the way every OpenSSL program does.
  auto [hasCertFile, certFile] = platform::environmentVariable("SSL_CERT_FILE");
  if (hasCertFile && !certFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, certFile.c_str());
  auto [hasCertDir, certDir] = platform::environmentVariable("SSL_CERT_DIR");
  if (hasCertDir && !certDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, certDir.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Cancellation is watched only for contexts other than the shared background one, and watching
  // needs the progress callback switched on.
  if (&context != &backgroundContext()) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode code = curl_easy_perform(easy);
  Outcome outcome;
  // So a handler such as ChunkWriter always gets onResponse exactly once after a clean transfer.
  if (code == CURLE_OK && !t.responded) {
    // A body-less final response whose header end we did not see as such.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.responded = true;
    t.handlerResult = handler.onResponse(status, t.statusText);
  }
  outcome.responded = t.responded;
  // A handler failure comes first, because libcurl then reports only a generic write error or
  // abort.
  if (!t.handlerResult) {
    outcome.result = t.handlerResult;
  } else if (code != CURLE_OK) {
    std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK) detail = "context canceled";
    // Only libcurl's timeout carries the mark; isTimeoutErr also matches timeouts by their text.
    ErrorMark mark = code == CURLE_OPERATION_TIMEDOUT ? ErrorMark::timeout : ErrorMark::none;
    outcome.result = fail(Error("Get " + text::quote(url) + ": " + detail, mark));
  }
  curl_easy_cleanup(easy);
  return outcome;
}

HttpClient& httpClient() {
  static std::once_flag httpOnce;
  static HttpClient* sharedClient = nullptr;
  // Created once even under concurrent first calls, and never deleted, so the client stays valid
  // through process exit.
  std::call_once(httpOnce, [] { sharedClient = new HttpClient(); });
  return *sharedClient;
}

// Codes not listed fall back to a generic text: 299 gives "status code 299".
std::string standardReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "status code " + std::to_string(status);
  }
}

Error statusError(const std::string& url, long status, const std::string& statusText) {
  // A server's own reason phrase wins; 503 with none gives "GET <url>: 503 Service Unavailable".
  std::string reason = statusText.empty() ? standardReasonPhrase(status) : statusText;
  return Error("GET " + url + ": " + std::to_string(status) + " " + reason);
}

namespace {

// Collects the body of a 200 response; any other status is the "GET %s: %s" error. The pieces
// are joined once at the end, so a large manifest is never held twice over by a doubling buffer.
class BodyCollector final : public HttpClient::ResponseHandler {
 public:
  explicit BodyCollector(const std::string& url) : url_(url) {}
  Status onResponse(long status, const std::string& statusText) override {
    if (status != 200) return fail(statusError(url_, status, statusText));
    return {};
  }
  Status onBody(const char* data, size_t size) override {
    pieces_.emplace_back(data, size);
    size_ += size;
    return {};
  }
  // Reserves the total once, so appending never reallocates, and frees each piece right after
  // copying it.
  std::string take() {
    std::string body;
    body.reserve(size_);
    for (std::string& piece : pieces_) {
      body += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
    return body;
  }

 private:
  // Only a reference is kept, so the URL must outlive the collector, as it does in httpGetBytes.
  const std::string& url_;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

}  // namespace

Result<std::string> httpGetBytes(const std::string& url) {
  BodyCollector collector(url);
  HttpClient::Outcome outcome = httpClient().get(url, collector);
  if (!outcome.result) return fail(outcome.result.error());
  return collector.take();
}

// Returns the same bytes as httpGetBytes, with no decoding or validation of the text.
Result<std::string> httpGetString(const std::string& url) { return httpGetBytes(url); }
