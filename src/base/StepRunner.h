#pragma once
// Runs a list of steps one after another on the calling thread's event loop:
// actions, pauses on single-shot timers, and waits for something to call back.
// The thread is never held: between steps the event loop runs on.
// A step may cancel, restart or destroy its own runner. Thread: the one that made it.
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace base {

class TStepRunner {
 public:
  using TAction = std::function<void()>;
  // Safe to call at any time, more than once, or never; calls after a Cancel,
  // a new Start or the runner's end do nothing. Call on the runner's thread.
  using TResume = std::function<void()>;
  using TAwait = std::function<void(TResume AResume)>;

  TStepRunner();
  // Cancels: what is left never runs.
  ~TStepRunner();
  TStepRunner(const TStepRunner&) = delete;
  TStepRunner& operator=(const TStepRunner&) = delete;

  // Steps are added before Start, or while running (they join the end of the run).
  TStepRunner& Do(TAction AAction);
  // Never shorter than AMsecs.
  TStepRunner& Pause(int AMsecs);
  // The runner goes on once AAwait's resume function is called (at once is fine).
  TStepRunner& Await(TAwait AAwait);

  // Runs the steps up to the first pause or wait at once. AOnEnd runs after
  // the last step; a cancelled run never ends. Nothing while running: a new
  // run begins with Cancel, then its steps, then Start.
  void Start(TAction AOnEnd = {});
  // Drops every step not yet run; nothing more is raised.
  void Cancel();
  bool Running() const { return FRunning; }

 private:
  struct TStep {
    enum TKind { kAction, kPause, kAwait } Kind;
    TAction Run;
    int Msecs = 0;
    TAwait Wait;
  };
  void Advance();
  TResume MakeResume();

  std::vector<TStep> FSteps;
  size_t FNext = 0;
  bool FRunning = false;
  bool FAwaiting = false;
  bool FInAdvance = false;
  TAction FOnEnd;
  QTimer FTimer;
  // Its value is the run's number; gone with the runner. Callbacks that outlive
  // a run or the runner compare and stop.
  std::shared_ptr<uint64_t> FRun = std::make_shared<uint64_t>(0);
};

}  // namespace base
