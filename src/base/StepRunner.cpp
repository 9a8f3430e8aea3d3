#include "base/StepRunner.h"

#include <utility>

namespace base {

TStepRunner::TStepRunner() {
  FTimer.setSingleShot(true);
  FTimer.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
  FTimer.callOnTimeout([this] { Advance(); });
}

TStepRunner::~TStepRunner() { Cancel(); }

TStepRunner& TStepRunner::Do(TAction AAction) {
  FSteps.push_back({TStep::kAction, std::move(AAction), 0, {}});
  return *this;
}

TStepRunner& TStepRunner::Pause(int AMsecs) {
  FSteps.push_back({TStep::kPause, {}, AMsecs < 0 ? 0 : AMsecs, {}});
  return *this;
}

TStepRunner& TStepRunner::Await(TAwait AAwait) {
  FSteps.push_back({TStep::kAwait, {}, 0, std::move(AAwait)});
  return *this;
}

void TStepRunner::Start(TAction AOnEnd) {
  if (FRunning) return;
  ++*FRun;
  FOnEnd = std::move(AOnEnd);
  FRunning = true;
  Advance();
}

void TStepRunner::Cancel() {
  ++*FRun;
  FTimer.stop();
  FSteps.clear();
  FNext = 0;
  FRunning = false;
  FAwaiting = false;
  FInAdvance = false;
  FOnEnd = nullptr;
}

TStepRunner::TResume TStepRunner::MakeResume() {
  return [this, run = std::weak_ptr<uint64_t>(FRun), number = *FRun] {
    const auto alive = run.lock();
    if (!alive || *alive != number || !FAwaiting) return;
    FAwaiting = false;
    if (!FInAdvance) Advance();  // a resume from inside the wait's own call is taken up by the loop
  };
}

void TStepRunner::Advance() {
  if (!FRunning || FAwaiting) return;
  const std::weak_ptr<uint64_t> run = FRun;
  const uint64_t number = *FRun;
  // After a step has run, the runner may be gone, cancelled or started afresh.
  const auto same = [&] {
    const auto alive = run.lock();
    return alive && *alive == number;
  };
  while (FNext < FSteps.size()) {
    TStep step = FSteps[FNext++];  // a copy: the step may change the list
    switch (step.Kind) {
      case TStep::kAction:
        step.Run();
        if (!same()) return;
        break;
      case TStep::kPause:
        FTimer.start(step.Msecs);
        return;
      case TStep::kAwait:
        FAwaiting = true;
        FInAdvance = true;
        step.Wait(MakeResume());
        if (!same()) return;
        FInAdvance = false;
        if (FAwaiting) return;
        break;
    }
  }
  FRunning = false;
  FSteps.clear();
  FNext = 0;
  TAction end = std::move(FOnEnd);
  FOnEnd = nullptr;
  if (end) end();
}

}  // namespace base
