#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

// Tasks travel in a queue of our own under a std::mutex. The main thread is
// woken through a pipe watched by a socket notifier: no object crosses threads
// inside Qt, where the thread sanitizer cannot follow the hand-over.
class Dispatcher : public QObject {
 public:
  // A notifier can only be made on the thread it watches for.
  explicit Dispatcher(bool onMainThread) {
#ifndef _WIN32
    if (onMainThread && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
      notifier_ = new QSocketNotifier(wake_[0], QSocketNotifier::Read, this);
      QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });
    }
#endif
  }

  void Push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(fn));
    }
    if (notifier_) {
      const char b = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);  // a full pipe already wakes the main thread
    } else {
      QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }
  }

 protected:
  void customEvent(QEvent*) override { Drain(); }

 private:
  void Drain() {
#ifndef _WIN32
    if (notifier_) {
      char buf[256];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
#endif
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  int wake_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

Dispatcher* TheDispatcher() {
  static Dispatcher* dispatcher = [] {
    auto* d = new Dispatcher(IsMainThread());  // lives as long as the process; normally made on the main thread
    d->moveToThread(QCoreApplication::instance()->thread());
    return d;
  }();
  return dispatcher;
}

}  // namespace

void InitMainThread() { TheDispatcher(); }

bool IsMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void PostToMain(std::function<void()> fn) {
  if (!QCoreApplication::instance()) return;
  TheDispatcher()->Push(std::move(fn));
}

void RunOnMainAndWait(const std::function<void()>& fn) {
  if (!QCoreApplication::instance()) return;
  if (IsMainThread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  TheDispatcher()->Push([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace platform

namespace platform {

struct MainThreadGate::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
};

MainThreadGate::MainThreadGate() : state_(std::make_shared<State>()) {
  if (IsMainThread()) TheDispatcher();  // the dispatcher's notifier belongs on the main thread
}

bool MainThreadGate::RunAndWait(std::function<void()> fn) {
  auto st = state_;
  if (IsMainThread()) {
    if (IsClosed()) return false;
    fn();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(st->mutex);
    if (st->closed) return false;
  }
  PostToMain([st, done, fn = std::move(fn)] {
    {
      std::lock_guard lock(st->mutex);
      if (st->closed) return;
    }
    // Close() runs on this same thread, so it cannot slip in while fn runs.
    fn();
    std::lock_guard lock(st->mutex);
    *done = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mutex);
  st->cv.wait(lock, [&] { return *done || st->closed; });
  return *done;
}

void MainThreadGate::Post(std::function<void()> fn) {
  auto st = state_;
  PostToMain([st, fn = std::move(fn)] {
    {
      std::lock_guard lock(st->mutex);
      if (st->closed) return;
    }
    fn();
  });
}

void MainThreadGate::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_all();
}

bool MainThreadGate::IsClosed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace platform
