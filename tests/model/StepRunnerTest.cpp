/*
 * Tests base::TStepRunner. Steps are built with Do (run a callable), Pause (wait the given
 * milliseconds) and Await (hand the callable a resume callback and wait for it). Start runs them,
 * then calls an optional end callback. Inside Start, steps run straight away up to the first pause
 * or unresumed await; the rest run later from timers, which testenv::WaitFor waits for. Cancel,
 * destroying the runner, stale resumes, and steps or runs added while running are covered too.
 */
#include "base/StepRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/TestEnv.h"

using base::TStepRunner;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(StepRunnerTest, ActionsRunAtOnceUpToThePauseAndThePauseIsNeverShort) {
  TStepRunner runner;
  Lines seen;
  std::chrono::steady_clock::time_point before, after;
  bool ended = false;
  runner.Do([&] { seen.push_back("a"); })
      .Do([&] { before = std::chrono::steady_clock::now(); })
      .Pause(100)
      .Do([&] {
        after = std::chrono::steady_clock::now();
        seen.push_back("b");
      });
  runner.Start([&] { ended = true; });
  // Start runs "a" and the timestamp step at once and stops at the pause.
  EXPECT_EQ(seen, Lines{"a"});
  EXPECT_TRUE(runner.Running());
  ASSERT_TRUE(testenv::WaitFor([&] { return ended; }, 5s));
  EXPECT_EQ(seen, (Lines{"a", "b"}));
  // The pause is at least the 100 ms asked for.
  EXPECT_GE(after - before, 100ms);
  EXPECT_FALSE(runner.Running());
}

TEST(StepRunnerTest, AnEmptyListEndsAtOnce) {
  TStepRunner runner;
  int ended = 0;
  // An empty list calls the end callback at once, and only once.
  runner.Start([&] { ++ended; });
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(runner.Running());
}

TEST(StepRunnerTest, AwaitGoesOnWhenResumedAtOnceOrLaterAndOnlyOnce) {
  TStepRunner runner;
  Lines seen;
  TStepRunner::TResume later;
  // A resume called inside the await continues straight away, before Start returns.
  runner.Await([&](TStepRunner::TResume resume) { resume(); })
      .Do([&] { seen.push_back("after at once"); })
      .Await([&](TStepRunner::TResume resume) { later = resume; })
      .Do([&] { seen.push_back("after later"); });
  bool ended = false;
  runner.Start([&] { ended = true; });
  EXPECT_EQ(seen, Lines{"after at once"});
  // Resuming later runs the rest and the end callback inside this call.
  later();
  later();  // a second call changes nothing
  EXPECT_EQ(seen, (Lines{"after at once", "after later"}));
  EXPECT_TRUE(ended);
}

TEST(StepRunnerTest, CancellingOrDestroyingDropsWhatIsLeft) {
  struct Case {
    const char* name;
    bool destroy;       // else cancel
    bool fromAStep;     // else from outside, during the pause
  };
  for (const Case c : {Case{"cancel from outside", false, false}, Case{"destroy from outside", true, false},
                       Case{"cancel from a step", false, true}, Case{"destroy from a step", true, true}}) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_unique<TStepRunner>();
    Lines seen;
    bool ended = false;
    // Either destroys the runner or cancels it, as the case says.
    const auto stop = [&] {
      if (c.destroy)
        runner.reset();
      else
        runner->Cancel();
    };
    runner->Do([&] { seen.push_back("first"); }).Pause(20);
    // From a step: stop runs right after the first pause, before "dropped".
    if (c.fromAStep) runner->Do([&] { stop(); });
    runner->Do([&] { seen.push_back("dropped"); }).Pause(20).Do([&] { seen.push_back("dropped too"); });
    runner->Start([&] { ended = true; });
    // From outside: stop runs while the first pause is still pending.
    if (!c.fromAStep) stop();
    // A pause that ends after both would have: timers fire in the order they fall due.
    bool past = false;
    TStepRunner later;
    later.Pause(60).Start([&] { past = true; });
    ASSERT_TRUE(testenv::WaitFor([&] { return past; }, 5s));
    EXPECT_EQ(seen, Lines{"first"});
    EXPECT_FALSE(ended);
    if (runner) {
      EXPECT_FALSE(runner->Running());
    }
  }
}

TEST(StepRunnerTest, AResumeThatOutlivesItsRunOrItsRunnerDoesNothing) {
  TStepRunner::TResume stale;
  Lines seen;
  {
    TStepRunner runner;
    // stale keeps the resume of the first run.
    runner.Await([&](TStepRunner::TResume resume) { stale = resume; }).Do([&] { seen.push_back("first run"); });
    runner.Start();
    runner.Cancel();
    // Steps added after Cancel form a second run with its own await.
    runner.Await([](TStepRunner::TResume) {}).Do([&] { seen.push_back("second run"); });
    runner.Start();
    stale();  // belongs to the cancelled run: the second run still waits
    EXPECT_EQ(seen, Lines{});
    EXPECT_TRUE(runner.Running());
  }
  stale();  // the runner is gone
  EXPECT_EQ(seen, Lines{});
}

TEST(StepRunnerTest, StepsAddedWhileRunningJoinTheRunAndANewRunCanStartFromTheEnd) {
  TStepRunner runner;
  Lines seen;
  int ends = 0;
  runner.Do([&] {
    seen.push_back("one");
    // Steps added by a running step join the current run, so "added" runs before the end callback.
    runner.Pause(10).Do([&] { seen.push_back("added"); });
  });
  runner.Start([&] {
    ++ends;
    // Begins afresh from its own end.
    runner.Do([&] { seen.push_back("next run"); });
    // The end callback may start a new run. The guard allows one extra run, so ends reaches 2.
    if (ends == 1) runner.Start([&] { ++ends; });
  });
  ASSERT_TRUE(testenv::WaitFor([&] { return ends == 2; }, 5s));
  EXPECT_EQ(seen, (Lines{"one", "added", "next run"}));
}
