#pragma once
// Runs a cpp-httplib server on 127.0.0.1 on a thread of its own, for the test
// servers: starts it only once its accept loop runs, and stops and joins it
// without hanging on a loop that never started.
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace sim {

class ServerThread {
 public:
  ~ServerThread() { Stop(); }
  // Binds the port (0: any free one) and serves; the port, or -1 when it cannot.
  int Start(httplib::Server& AServer, int APort);
  void Stop();
  bool Running() const { return server_ != nullptr; }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool done_ = false;  // under mutex_: the accept loop has returned
};

}  // namespace sim
