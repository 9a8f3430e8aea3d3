#pragma once
// A stand-in for the vendor's firmware update server: it serves the version
// file (/static/slver.txt) and firmware packages on 127.0.0.1, over HTTPS with a
// throw-away authority of its own (CaFile) unless told to speak plain HTTP, and
// misbehaves on request: a missing file, a 500, a slow answer, a package cut
// short, an answer of 100 MiB or one that never ends, redirects anywhere.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerThread.h"

namespace httplib {
class Server;
}

namespace sim {

class UpdateServer {
 public:
  enum class Fault { None, Missing, ServerError, Slow, CutShort, Huge, Endless };

  explicit UpdateServer(bool AHttps = true);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:PORT" (or http:); throws std::runtime_error when it cannot serve.
  std::string Start();
  void Stop();
  std::string Address() const;
  // The PEM file of the authority that signed its certificate; empty over plain HTTP.
  std::string CaFile() const { return caFile_; }

  void Put(const std::string& APath, std::vector<uint8_t> AContent);
  void Put(const std::string& APath, const std::string& AText) { Put(APath, std::vector<uint8_t>(AText.begin(), AText.end())); }
  void SetFault(const std::string& APath, Fault AFault);
  // Every request first goes through this many redirects.
  void SetRedirects(int ACount);
  // A request for the path is answered with a 302 to ALocation (a path of this server or a
  // whole address elsewhere; the path itself makes a loop). Empty: no more.
  void SetRedirect(const std::string& APath, const std::string& ALocation);
  size_t Count(const std::string& APath) const;

 private:
  const bool https_;
  std::string folder_, caFile_, certFile_, keyFile_;
  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
  mutable std::mutex mutex_;
  std::string address_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::string> redirectTo_;
  std::map<std::string, size_t> counts_;
  int redirects_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace sim
