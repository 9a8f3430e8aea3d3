/*
 * Serves the cloud test endpoints through httplib and listener_, keeping each request and choosing
 * its answer under one mutex. Handle copies the request, stores it, gets the answer from Decide
 * and snapshots the misbehaviour settings while locked. It then notifies waiters and the observer
 * and carries out any delay, drop, cut or endless stream outside the lock. Decide lets a redirect
 * win outright; otherwise it takes DecideOwn's answer and overlays a configured body and the
 * endless flag. Stop sets stopping_, which ends delays early and stops endless bodies, before the
 * listener is stopped.
 */
#include "CloudServer.h"

#include "TestCertificates.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using namespace std::chrono_literals;

// ---- requests

// Entries that the server library adds to a request's headers itself; they did not come from the client.
bool IsLibraryEntry(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Case-insensitive equality; strings of different lengths are never equal, because the
// four-iterator std::equal compares lengths.
bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Port in host byte order for IPv4 or IPv6 addresses; -1 for any other family, such as a Unix
// socket.
int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Shuts down the server's end of the connection that carries req. The server library gives a
// handler no way to refuse an answer, so the socket is found by its two ports among the
// process's open descriptors. Only shutdown, never close: the library still owns the descriptor
// and closes it once its answer fails to go out.
bool ShutDownConnection(const httplib::Request& req) {
  // Errors go to ec instead of throwing, and a failed listing or step ends the loop with false.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int fd = -1;
    // Directory entries whose names are not numbers are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t size = sizeof local;
    // getsockname fails on descriptors that are not sockets, so those are passed over; a match
    // needs both the server-side port and the client's port to agree with the request.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || PortOf(local) != req.local_port)
      continue;
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || PortOf(peer) != req.remote_port)
      continue;
    // Shut down in both directions, so the client reads an end of stream with no answer; false
    // when shutdown fails or no descriptor matched.
    return shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// Current UTC time as year-month-dayThour:minute:secondZ, 20 characters that fit in 32; gmtime_r
// is used so concurrent handlers do not share gmtime's static buffer.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// The multimap's keys are ordered case-sensitively, so names that differ only in case are separate
// entries, and the one that sorts first is returned.
std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameText(key, name)) return value;
  return {};
}

CloudServer::CloudServer(CloudServerOptions options) : options_(options) {}

// Stop runs first, so no handler is still running when the certificate folder is removed; errors
// during removal are ignored.
CloudServer::~CloudServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void CloudServer::MakeCertificates() {
  // The folder is made once and reused; MakeTestCertificates is called again on every HTTPS start.
  if (folder_.empty()) folder_ = MakeCertificateFolder("sealora-cloud");
  const TestCertificates files = MakeTestCertificates(folder_, "Sealora cloud test");
  caFile_ = files.caFile;
  certFile_ = files.certFile;
  keyFile_ = files.keyFile;
}

std::string CloudServer::Start() {
  // Already serving: no new server is made, and the same address is returned.
  if (server_) return Address();
  std::unique_ptr<httplib::Server> server;
  if (options_.https) {
    MakeCertificates();
    server = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // is_valid is false when, for example, the certificate or key files cannot be loaded.
  if (!server->is_valid()) throw std::runtime_error("the cloud test server cannot be set up");
  const httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res);
  };
  // Every method on every path goes to Handle, so unknown paths and methods are also kept and get
  // DecideOwn's 404 or 405 answers instead of the library's own.
  server->Get(".*", handler).Post(".*", handler).Put(".*", handler);
  server->Patch(".*", handler).Delete(".*", handler).Options(".*", handler);
  // An idle kept-alive connection holds a server thread, and Stop() joins them all: keep it short.
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(2);
  // An answer's head and body go out as separate writes: without this the body waits for the
  // client's delayed ACK, some 40 ms a request, which benchmarks would take for the client's time.
  server->set_tcp_nodelay(true);

  // With options_.port 0 the listener picks a free port; the port actually bound is returned, and
  // 0 or less means failure.
  const int port = listener_.Start(*server, options_.port);
  if (port <= 0) throw std::runtime_error("cannot serve on 127.0.0.1:" + std::to_string(options_.port));
  {
    std::lock_guard lock(mutex_);
    // Reset so that a server started again after Stop() runs delays and endless bodies normally.
    stopping_ = false;
    address_ = (options_.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
  }
  // server_ is set only after listening succeeded, so a throw above leaves server_ empty and Start
  // callable again.
  server_ = std::move(server);
  return Address();
}

void CloudServer::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before notifying, so a handler cannot test the flag, miss the
    // notification and then sleep its whole delay.
    stopping_ = true;
  }
  wake_.notify_all();
  // The listener is stopped only after the waits are woken, so a delayed handler does not hold it
  // up.
  listener_.Stop();
  server_.reset();
}

std::string CloudServer::Address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

std::string CloudServer::CaFile() const { return options_.https ? caFile_ : std::string(); }

void CloudServer::SetToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
}

void CloudServer::SetLoginStatus(int status) {
  std::lock_guard lock(mutex_);
  loginStatus_ = status;
}

void CloudServer::SetRecordsStatus(int status) {
  std::lock_guard lock(mutex_);
  recordsStatus_ = status;
}

void CloudServer::SetCutAnswers(const std::string& path) {
  std::lock_guard lock(mutex_);
  cutAnswers_ = path;
}

void CloudServer::SetRequireToken(bool on) {
  std::lock_guard lock(mutex_);
  requireToken_ = on;
}

void CloudServer::ExpireTokens() {
  std::lock_guard lock(mutex_);
  validTokens_.clear();
}

void CloudServer::SetInfoBody(const std::string& body) { SetAnswerBody("/info", body); }

// nullopt removes the override; an empty string is still an override and gives an empty body.
void CloudServer::SetAnswerBody(const std::string& path, std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  if (body)
    answerBodies_[path] = std::move(*body);
  else
    answerBodies_.erase(path);
}

// A later call for the same path replaces the earlier status and location.
void CloudServer::SetRedirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = {status, location};
}

void CloudServer::SetEndlessAnswers(bool on) {
  std::lock_guard lock(mutex_);
  endless_ = on;
}

size_t CloudServer::EndlessBytesSent() const {
  std::lock_guard lock(mutex_);
  return endlessSent_;
}

void CloudServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void CloudServer::SetCloseConnections(bool on) {
  std::lock_guard lock(mutex_);
  closeConnections_ = on;
}

void CloudServer::SetObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Called with mutex_ held.
CloudServer::Answer CloudServer::Decide(const ReceivedRequest& request) {
  // A redirect has an empty body and ignores body overrides and endless mode; Handle sends only
  // its status and Location header.
  if (const auto it = redirects_.find(request.path); it != redirects_.end())
    return {it->second.first, "", false, it->second.second};
  Answer answer = DecideOwn(request);
  // Only the body is replaced; the status stays as DecideOwn chose it, so a 401 on /records with a
  // configured body is still 401.
  if (const auto it = answerBodies_.find(request.path); it != answerBodies_.end()) answer.body = it->second;
  // Endless mode applies to every answer except redirects, 404s and 405s included.
  answer.endless = endless_;
  return answer;
}

CloudServer::Answer CloudServer::DecideOwn(const ReceivedRequest& request) {
  using Json = nlohmann::ordered_json;
  // E.g. a GET to /login gets 405 with {"error":"method GET not allowed here"}.
  const auto notAllowed = [&] {
    return Answer{405, Json{{"error", "method " + request.method + " not allowed here"}}.dump()};
  };
  if (request.path == "/info") {
    if (request.method != "GET") return notAllowed();
    return {200, Json{{"Type", "SL47xx Cloud Server"}, {"Version", 1}, {"Subversion", 0}, {"DateTime", UtcNow()}}
                     .dump()};
  }
  if (request.path == "/login") {
    if (request.method != "POST") return notAllowed();
    // A set token, even an empty one, is handed out on every login; otherwise the counter rises on
    // every login, refused ones included, giving tok-1, tok-2 and so on.
    const std::string token = token_ ? *token_ : "tok-" + std::to_string(++tokenCounter_);
    // Only tokens from a 200 login become valid, so a client that uses a token taken from a
    // refused answer fails the /records check.
    if (loginStatus_ == 200 && !token.empty()) validTokens_.insert(token);
    return {loginStatus_, token.empty() ? std::string("{}") : Json{{"Token", token}}.dump()};
  }
  if (request.path == "/records") {
    if (request.method != "POST") return notAllowed();
    if (requireToken_) {
      const std::string authorization = request.Header("Authorization");
      const std::string bearer = "Bearer ";
      // The header must start with exactly "Bearer ", case-sensitive, and the rest must be a valid
      // token; e.g. "Bearer tok-1" passes after a 200 login, while "bearer tok-1" gets 401.
      if (authorization.rfind(bearer, 0) != 0 || !validTokens_.contains(authorization.substr(bearer.size())))
        return {401, Json{{"error", "log in first"}}.dump()};
    }
    // The body is the same whatever recordsStatus_ is.
    return {recordsStatus_, Json{{"result", "ok"}}.dump()};
  }
  return {404, Json{{"error", "no such resource"}}.dump()};
}

void CloudServer::Handle(const httplib::Request& req, httplib::Response& res) {
  // The request is copied, because it is kept in requests_ and handed to the observer.
  ReceivedRequest request{req.method, req.path, req.body, {}, std::chrono::steady_clock::now()};
  for (const auto& [name, value] : req.headers)
    if (!IsLibraryEntry(name)) request.headers.emplace(name, value);

  Answer answer;
  bool drop, cut;
  std::chrono::milliseconds delay;
  Observer observer;
  {
    // Everything needed later is read in this one locked step, so a setting changed during the
    // request cannot mix old and new behaviour within it.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    answer = Decide(request);
    drop = closeConnections_;
    cut = !cutAnswers_.empty() && cutAnswers_ == request.path;
    delay = delay_;
    observer = observer_;
  }
  // Notified after the lock is released; WaitForCount checks the count again under the lock.
  arrived_.notify_all();
  // The observer runs without the lock, so it may call the server's setters; 0 stands for a
  // dropped connection.
  if (observer) observer(request, drop ? 0 : answer.status);

  if (delay > 0ms) {
    std::unique_lock lock(mutex_);
    // Waits the full delay, or less once Stop() sets stopping_; a spurious wake-up tests the flag
    // again.
    wake_.wait_for(lock, delay, [this] { return stopping_; });
  }
  // If no matching socket is found, the request falls through to a normal answer.
  if (drop && ShutDownConnection(req)) {
    res.status = 500;  // never reaches the client
    return;
  }
  res.status = answer.status;
  if (!answer.location.empty()) {
    res.set_header("Location", answer.location);
    return;
  }
  if (cut) {
    // The announced length is the whole body, but only the first half is written on the first
    // call, e.g. 5 bytes of a 10-byte body.
    res.set_content_provider(answer.body.size(), "application/json",
                             [body = answer.body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size() / 2);
                               return false;  // the library then closes the connection
                             });
    return;
  }
  if (!answer.endless) {
    res.set_content(answer.body, "application/json");
    return;
  }
  // Streams 64 KiB chunks of '[' until the sink refuses a write or Stop() sets stopping_;
  // endlessSent_ counts only chunks the sink accepted, and the static chunk is shared by all
  // handlers.
  res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
    static const std::string chunk(64 * 1024, '[');
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    if (!sink.write(chunk.data(), chunk.size())) return false;  // the client hung up
    std::lock_guard lock(mutex_);
    endlessSent_ += chunk.size();
    return true;
  });
}

// Caller holds mutex_; counts every kept request for path, whatever its method or status.
size_t CloudServer::CountLocked(const std::string& path) const {
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const ReceivedRequest& r) { return r.path == path; }));
}

std::vector<ReceivedRequest> CloudServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ReceivedRequest> CloudServer::Requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedRequest> found;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
               [&](const ReceivedRequest& r) { return r.path == path; });
  return found;
}

size_t CloudServer::Count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return CountLocked(path);
}

bool CloudServer::WaitForCount(const std::string& path, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Waits on arrived_ until the count for path reaches n or the bound passes; the predicate is
  // tested first, so a count already reached returns true at once.
  return arrived_.wait_for(lock, bound, [&] { return CountLocked(path) >= n; });
}

}  // namespace sim
