#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform {
namespace {

// Tasks travel in a queue of our own under a std::mutex; Qt only carries a
// wake-up event whose content is never read. This keeps every hand-over
// visible to the thread sanitizer, which cannot see inside Qt.
class Dispatcher : public QObject {
 public:
  void Push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(fn));
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }

 protected:
  void customEvent(QEvent*) override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    fn();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

Dispatcher* TheDispatcher() {
  static Dispatcher* dispatcher = [] {
    auto* d = new Dispatcher;  // lives as long as the process
    d->moveToThread(QCoreApplication::instance()->thread());
    return d;
  }();
  return dispatcher;
}

}  // namespace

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

void ProcessPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace platform

namespace platform {

struct MainThreadGate::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
};

MainThreadGate::MainThreadGate() : state_(std::make_shared<State>()) {}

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
