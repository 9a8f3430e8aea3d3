#pragma once
// Hand-over of work to the main thread, which runs the Qt event loop.
#include <functional>

namespace platform {

// Call on the main thread once the Qt application exists, before any worker starts.
void InitMainThread();
bool IsMainThread();
// Queues fn to run on the main thread and returns at once.
void PostToMain(std::function<void()> fn);
// Runs fn on the main thread and waits for it; runs it directly when called on
// the main thread. The main thread must be processing events.
void RunOnMainAndWait(const std::function<void()>& fn);

}  // namespace platform

#include <memory>

namespace platform {

// A worker's door to the main thread that its owner can shut. Once Close()
// has run (on the main thread) no task passed through it runs any more, and a
// worker waiting in RunAndWait returns at once, so the owner can join that
// worker without a deadlock and be destroyed safely.
class MainThreadGate {
 public:
  MainThreadGate();
  // Runs fn on the main thread and waits; false when the gate was closed first.
  bool RunAndWait(std::function<void()> fn);
  // Queues fn for the main thread; dropped when the gate is closed by then.
  void Post(std::function<void()> fn);
  // Main thread only.
  void Close();
  bool IsClosed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
