#include "ServerThread.h"

#include <httplib.h>
#include <signal.h>

#include <chrono>

namespace sim {

int ServerThread::Start(httplib::Server& AServer, int APort) {
  if (server_) return -1;
  int port = APort;
  if (port == 0) {
    port = AServer.bind_to_any_port("127.0.0.1");
  } else if (!AServer.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  {
    std::lock_guard lock(mutex_);
    done_ = false;
  }
  server_ = &AServer;
  thread_ = std::thread([this] {
    // The server threads all start from here and inherit this mask: a write to a connection the
    // client has dropped (TLS writes use plain write()) then fails with EPIPE instead of killing
    // the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_->listen_after_bind();
    std::lock_guard lock(mutex_);
    done_ = true;
  });
  // The library offers no readiness signal, and its stop() does nothing before the accept loop
  // runs; so wait for the loop here, which keeps Stop() from hanging on a loop not yet started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AServer.is_running()) {
    bool ended;
    {
      std::lock_guard lock(mutex_);
      ended = done_;
    }
    if (ended || std::chrono::steady_clock::now() > deadline) {
      Stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void ServerThread::Stop() {
  if (!server_) return;
  if (thread_.joinable()) {
    // Only a start that gave up gets here before the loop runs; it will run or end shortly.
    for (;;) {
      if (server_->is_running()) {
        server_->stop();
        break;
      }
      {
        std::lock_guard lock(mutex_);
        if (done_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
  server_ = nullptr;
}

}  // namespace sim
