#pragma once
// A stand-in for the cloud REST server, for end-to-end tests and manual runs:
// it answers /info, /login and /records on 127.0.0.1 the way the application
// expects, keeps every request it receives, and misbehaves on request (refused
// logins, error statuses, slow answers, dropped connections). With HTTPS it
// makes its own throw-away certificate authority, so that clients can be run
// both trusting and distrusting it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ServerThread.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

struct ReceivedRequest {
  std::string method, path, body;
  // Header names as the client spelled them; the server's own bookkeeping entries are left out.
  std::multimap<std::string, std::string> headers;
  std::chrono::steady_clock::time_point at;
  // The first value of a header, the name compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct CloudServerOptions {
  bool https = false;
  int port = 0;  // 0: any free port
};

class CloudServer {
 public:
  // Told of every request after it has been kept, on a server thread; status 0 means the
  // connection is dropped without an answer.
  using Observer = std::function<void(const ReceivedRequest&, int status)>;

  explicit CloudServer(CloudServerOptions options = {});
  ~CloudServer();  // stops, joins every server thread and removes the certificate folder
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  // Binds 127.0.0.1 and serves; returns the base address, "http://127.0.0.1:PORT" or
  // "https://127.0.0.1:PORT". Throws std::runtime_error when it cannot. Again while
  // serving: the same address.
  std::string Start();
  // Wakes delayed answers (they go out at once), stops listening and joins. Idempotent.
  void Stop();
  std::string Address() const;
  // With HTTPS: the PEM file of the authority that signed the server's certificate (what
  // SEALORA_CA_FILE names for clients that must trust it); empty otherwise.
  std::string CaFile() const;

  // Behaviour; each may change while serving and applies to the requests that arrive after.
  // The token /login hands out; by default "tok-1", "tok-2", ... one per login. Empty: the
  // answer has no token member. The body is the same whatever the login status, so that a
  // token in a refused answer shows whether a client wrongly takes it.
  void SetToken(const std::string& token);
  void SetLoginStatus(int status);    // default 200
  void SetRecordsStatus(int status);  // default 200
  // Records then need the bearer token of a login the server answered with 200, else 401.
  void SetRequireToken(bool on);
  // Every token handed out so far is no longer taken (a server restarted, a session timed out).
  void ExpireTokens();
  void SetInfoBody(const std::string& body);  // replaces the correct /info answer
  // Replaces the body of every answer for path (/login, /records, ...), whatever its status:
  // nested, huge or malformed answers on request. Nothing: the server's own answer again.
  void SetAnswerBody(const std::string& path, std::optional<std::string> body);
  // Requests for path are answered with a redirect of that status (301, 302, 303, 307, 308) to location.
  void SetRedirect(const std::string& path, int status, const std::string& location);
  // Every answer's body never ends: it streams until the client hangs up or the server stops.
  void SetEndlessAnswers(bool on);
  // Bytes of endless bodies written so far.
  size_t EndlessBytesSent() const;
  void SetDelay(std::chrono::milliseconds delay);  // every answer waits this long first
  // Every request is kept, then its connection is shut down without a byte of answer: a
  // client sees an empty reply (or, over TLS, an end of stream), a failure with no status.
  void SetCloseConnections(bool on);
  // Answers for path (empty: none) announce their whole body, send half of it and shut the
  // connection: the client sees the status line, then a cut transfer.
  void SetCutAnswers(const std::string& path);
  void SetObserver(Observer observer);

  // What arrived, in arrival order, refused and unknown requests included.
  std::vector<ReceivedRequest> Requests() const;
  std::vector<ReceivedRequest> Requests(const std::string& path) const;
  size_t Count(const std::string& path) const;
  // Whether at least n requests for path arrived within the bound.
  bool WaitForCount(const std::string& path, size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    bool endless = false;
    std::string location = {};  // a redirect's target
  };
  Answer Decide(const ReceivedRequest& request);
  Answer DecideOwn(const ReceivedRequest& request);
  void Handle(const httplib::Request& req, httplib::Response& res);
  size_t CountLocked(const std::string& path) const;
  void MakeCertificates();

  const CloudServerOptions options_;
  std::string folder_;  // private folder of the certificate files, made by the first HTTPS start
  std::string caFile_, certFile_, keyFile_;
  std::unique_ptr<httplib::Server> server_;
  ServerThread listener_;
  std::string address_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;  // a request was kept
  std::condition_variable wake_;             // Stop() cuts delays short
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::optional<std::string> token_;
  unsigned long tokenCounter_ = 0;
  int loginStatus_ = 200;
  int recordsStatus_ = 200;
  bool requireToken_ = false;
  std::set<std::string> validTokens_;
  std::map<std::string, std::string> answerBodies_;  // by path
  std::map<std::string, std::pair<int, std::string>> redirects_;  // by path: status, location
  bool endless_ = false;
  size_t endlessSent_ = 0;
  std::chrono::milliseconds delay_{0};
  bool closeConnections_ = false;
  std::string cutAnswers_;
  Observer observer_;
};

}  // namespace sim
