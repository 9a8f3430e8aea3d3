/*
 * Sends HTTP requests through a libcurl easy handle owned by HttpSession, or answers them from
 * handlers registered per HTTPS origin. Send asks AnswerInProcess first. Only when no origin
 * matches does it set every per-request option on the handle, attach OnBody, OnHeader and
 * OnProgress, and run the transfer. The trust bundle is rebuilt on each send. Process-wide state
 * sits behind its own mutexes, while a session is not locked.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace platform {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  size_t limit;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // The check comes before appending, so the body never exceeds the limit. With the default 4 <<
  // 20 = 4194304 bytes, a chunk that would take the body from 4194000 to 4194400 bytes is refused
  // whole.
  if (sink->body->size() + size * count > sink->limit) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Each status line starts the list afresh, so after redirects only the final answer's headers
  // remain. The empty line that ends a header block has no colon and is skipped.
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer after a redirect
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The system bundle followed by the extra authority, or empty when none is named.
namespace {
std::mutex gExtraCaMutex;
std::string gExtraCa;  // under gExtraCaMutex
}  // namespace

void SetExtraTrustedCa(const std::string& APemFile) {
  std::lock_guard lock(gExtraCaMutex);
  gExtraCa = APemFile;
}

std::string TrustBundleWithExtraCa() {
  std::string own;
  {
    std::lock_guard lock(gExtraCaMutex);
    own = gExtraCa;
  }
  const char* env = std::getenv("SEALORA_CA_FILE");
  const std::string named = env ? env : "";
  // With neither extra file named, the empty result leaves libcurl on its own default trust store.
  if (own.empty() && named.empty()) return {};
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) bundle = ReadWhole(info->cainfo);
  // The environment's file comes before the one set in code. A newline is added wherever the
  // content so far lacks one, so two PEM blocks never run together on one line.
  for (const std::string& extra : {named, own}) {
    if (extra.empty()) continue;
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    bundle += ReadWhole(extra.c_str());
  }
  return bundle;
}

namespace {
std::mutex gInProcessMutex;
std::map<std::string, InProcessHandler> gInProcess;  // by origin, under gInProcessMutex

std::optional<HttpResponse> AnswerInProcess(const HttpRequest& request) {
  InProcessHandler handler;
  {
    std::lock_guard lock(gInProcessMutex);
    for (const auto& [origin, h] : gInProcess)
      if (request.url.starts_with(origin + "/")) handler = h;
  }
  if (!handler) return std::nullopt;
  HttpResponse response = handler(request);
  if (response.body.size() > request.maxBodyBytes) {
    response.tooLarge = true;
    response.error = "answer longer than " + std::to_string(request.maxBodyBytes) + " bytes";
    response.body.clear();
  }
  return response;
}
}  // namespace

void ServeInProcess(const std::string& AOrigin, InProcessHandler AHandler) {
  if (!AOrigin.starts_with("https://") || AOrigin.size() <= 8 || AOrigin.find('/', 8) != std::string::npos)
    throw std::invalid_argument("not an HTTPS origin: " + AOrigin);
  std::lock_guard lock(gInProcessMutex);
  if (AHandler)
    gInProcess[AOrigin] = std::move(AHandler);
  else
    gInProcess.erase(AOrigin);
}

HttpSession::HttpSession() {
  GlobalInit();
  // curl_ may stay null when libcurl cannot make a handle; Send then reports "HTTP client
  // unavailable" without sending.
  curl_ = curl_easy_init();
  // Cookies live with the session. The handle is never reset: this libcurl loses the pending cookie
  // file names when it is.
  if (curl_) curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");
}

HttpSession::~HttpSession() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpSend(const HttpRequest& request) { return HttpSession().Send(request); }

void HttpGlobalInit() { GlobalInit(); }

namespace {

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* check = static_cast<const std::function<bool()>*>(user);
  // A nonzero return makes libcurl abort the transfer, and Send reports that through the error
  // text of CURLE_ABORTED_BY_CALLBACK.
  return (*check && (*check)()) ? 1 : 0;
}

}  // namespace

HttpResponse HttpSession::Send(const HttpRequest& request) {
  // An in-process answer bypasses the handle entirely, so none of the TLS, proxy or redirect
  // settings below apply to it.
  if (std::optional<HttpResponse> own = AnswerInProcess(request)) return *own;
  HttpResponse response;
  if (!curl_) {
    response.error = "HTTP client unavailable";
    return response;
  }
  CURL* h = static_cast<CURL*>(curl_);
  // Every option a request may change is set anew, so nothing carries over but the cookies and the connection.
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limiting both the first URL and every redirect target keeps httpsOnly in force across each
  // hop. A refused scheme comes back as CURLE_UNSUPPORTED_PROTOCOL.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
  // A POST stays a POST, with its body, across 301, 302 and 303.
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // CURL_BLOB_NOCOPY makes libcurl read these bytes in place, so the string must outlive
  // curl_easy_perform; both live in this function's scope.
  const std::string bundle = TrustBundleWithExtraCa();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, bundle.empty() ? nullptr : &blob);

  // Cleared first so that a method such as PUT from an earlier request does not stick to a later
  // GET or POST.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Any method other than GET is sent as a POST with the body attached. For methods besides
    // POST, only the verb on the request line is replaced.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it keeps curl from sending a header of its own.
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    // release hands the list to curl_slist_append and reset takes back its result, so the
    // unique_ptr owns the list and frees it when Send returns.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const std::string proxy = request.proxy.host.empty()
                                ? std::string()
                                : request.proxy.host + ":" + std::to_string(request.proxy.port);
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore proxy variables of the environment
  }
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy.user.empty() ? nullptr : request.proxy.user.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxy.user.empty() ? nullptr : request.proxy.password.c_str());
  if (!request.cookieFile.empty()) curl_easy_setopt(h, CURLOPT_COOKIEFILE, request.cookieFile.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort_);

  BodySink sink{&response.body, request.maxBodyBytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, since the refusal in OnBody also makes curl_easy_perform fail. The status
  // had already arrived and is kept; the partial body is dropped and its memory returned.
  if (sink.tooLarge) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.tooLarge = true;
    response.error = "answer longer than " + std::to_string(request.maxBodyBytes) + " bytes";
    response.body.clear();
    response.body.shrink_to_fit();
    return response;
  }
  if (rc != CURLE_OK) {
    response.error = curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.httpsOnly)
      response.error = "an address that is not HTTPS was refused";
    response.status = 0;
    // Too many redirects: answers did arrive, the last of them a redirect.
    if (rc == CURLE_TOO_MANY_REDIRECTS) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body.clear();
    return response;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace platform
