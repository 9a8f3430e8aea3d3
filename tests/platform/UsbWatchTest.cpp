#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/TestEnv.h"
#include "platform/MainThread.h"
#include "platform/UsbWatch.h"

using platform::TtyChange;
using platform::UsbWatch;

// Changes raised from any thread reach every listener on the main thread, in order, until its
// token goes; a listener may let another go while the change is being told.
TEST(UsbWatch, ListenersHearChangesOnTheMainThreadUntilTheirTokenGoes) {
  UsbWatch& watch = UsbWatch::Instance();
  std::vector<std::string> heard;
  bool onMain = true;
  std::shared_ptr<void> second;
  auto first = watch.Subscribe([&](const TtyChange& c) {
    onMain = onMain && platform::IsMainThread();
    heard.push_back("first " + std::string(c.kind == TtyChange::Kind::Added ? "+" : "-") + c.devnode);
    second.reset();  // the second listener goes before it hears this change
  });
  second = watch.Subscribe([&](const TtyChange& c) { heard.push_back("second " + c.devnode); });
  std::thread worker([&] {
    watch.Raise({TtyChange::Kind::Added, "/dev/ttyUSB7"});
    watch.Raise({TtyChange::Kind::Removed, "/dev/ttyUSB7"});
  });
  worker.join();
  ASSERT_TRUE(testenv::WaitFor([&] { return heard.size() >= 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"first +/dev/ttyUSB7", "first -/dev/ttyUSB7"}));
  EXPECT_TRUE(onMain);
  first.reset();
  bool witness = false;
  const auto third = watch.Subscribe([&](const TtyChange&) { witness = true; });
  watch.Raise({TtyChange::Kind::Added, "/dev/ttyUSB8"});
  ASSERT_TRUE(testenv::WaitFor([&] { return witness; }));
  EXPECT_EQ(heard.size(), 2u) << "the first listener's token is gone";
  // Without udev (or its socket) the watch says why; with it, it runs.
  EXPECT_EQ(watch.Live(), watch.Unavailable().empty());
}
