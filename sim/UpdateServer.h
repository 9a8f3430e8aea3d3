#pragma once
// A stand-in for the vendor's firmware update server: it serves the version
// file (/static/slver.txt) and firmware packages on 127.0.0.1, and misbehaves
// on request: a missing file, a 500, a slow answer, a redirect chain, a
// package cut short.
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
  enum class Fault { None, Missing, ServerError, Slow, CutShort };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:PORT"; throws std::runtime_error when it cannot serve.
  std::string Start();
  void Stop();
  std::string Address() const;

  void Put(const std::string& APath, std::vector<uint8_t> AContent);
  void Put(const std::string& APath, const std::string& AText) { Put(APath, std::vector<uint8_t>(AText.begin(), AText.end())); }
  void SetFault(const std::string& APath, Fault AFault);
  // Every request first goes through this many redirects.
  void SetRedirects(int ACount);
  size_t Count(const std::string& APath) const;
  // Offers firmware 1.5 (a 150 KB image) for every model, with release notes; the demo's catalogue.
  void PutDemoOffer();

 private:
  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
  mutable std::mutex mutex_;
  std::string address_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, size_t> counts_;
  int redirects_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace sim
