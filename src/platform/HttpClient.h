#pragma once
// A small blocking HTTP client on libcurl. HTTPS verifies the server's
// certificate and host name against the system trust store (plus the
// authority named by SEALORA_CA_FILE) and speaks TLS 1.2 or later only.
// Redirects keep the method and body of a POST; answers are bounded in size.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpProxy {
  std::string host;  // empty: no proxy
  int port = 0;
  std::string user, password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeoutMs = 10000;
  int maxRedirects = 10;
  HttpProxy proxy;
  std::string cookieFile;  // cookies to start from; a session keeps what servers set either way
  // A longer answer is cut off: its body is dropped and error says so.
  size_t maxBodyBytes = 4 << 20;
  // Refuses any address that is not https:, the first and every redirect's.
  bool httpsOnly = false;
};

struct HttpResponse {
  long status = 0;      // 0 when no answer arrived; kept for an answer cut off for its size
  std::string error;    // empty when an answer arrived whole
  bool tooLarge = false;  // the answer was longer than maxBodyBytes
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  bool Ok() const { return error.empty() && status != 0; }
};

// A client that keeps its connection and cookies from one request to the
// next. One thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  HttpResponse Send(const HttpRequest& request);
  // Called now and then during a transfer; returning true cuts the transfer short.
  void SetAbortCheck(std::function<bool()> check) { abort_ = std::move(check); }

 private:
  void* curl_;
  std::function<bool()> abort_;
};

// Sets up the HTTP and TLS libraries; call on the main thread before the first
// request on any other thread.
void HttpGlobalInit();
// The trust store for TLS: the system bundle followed by the authority that SEALORA_CA_FILE
// names and the one SetExtraTrustedCa names; empty when none is named (libcurl then uses the
// system bundle alone).
std::string TrustBundleWithExtraCa();
// Trusts the authority in this PEM file as well, for the whole process (the built-in test
// servers of the demo); empty: no more. Any thread.
void SetExtraTrustedCa(const std::string& APemFile);

// Answers the requests for one HTTPS origin ("https://host") from inside this process instead of
// the network: the demo's own firmware offer. Requests elsewhere go out as ever; the answer keeps
// to the request's size bound. An empty handler removes the origin. Any thread.
using InProcessHandler = std::function<HttpResponse(const HttpRequest&)>;
void ServeInProcess(const std::string& AOrigin, InProcessHandler AHandler);

// One request on a session of its own.
HttpResponse HttpSend(const HttpRequest& request);
inline HttpResponse HttpGet(const std::string& url, long timeoutMs = 10000) {
  HttpRequest r;
  r.url = url;
  r.timeoutMs = timeoutMs;
  return HttpSend(r);
}

}  // namespace platform
