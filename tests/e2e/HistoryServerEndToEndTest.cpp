// The station's history service with a real PostgreSQL server that goes away and comes back:
// checks are written to history.db whatever the server does, listed from there while it is
// gone, and reach it once when it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "PgServer.h"
#include "app/HistoryService.h"
#include "fakes/TestEnv.h"

namespace fs = std::filesystem;
using namespace history;
using namespace std::chrono_literals;

namespace {

TCheck MakeCheck(const std::string& AUid, int AMinute) {
  TCheck c;
  c.Uid = AUid;
  c.Started = TMoment{TDateTime::FromParts(2026, 12, 13, 8, AMinute), 3600};
  c.Ended = TMoment{c.Started.Local.AddSeconds(60), 3600};
  c.Passed = true;
  c.Wearer = "Ann";
  c.Model = "SL4720";
  c.Serial = "SL4720-000123";
  c.Link = "BLE";
  c.RateHz = 20;
  for (int i = 0; i < 1200; ++i) c.Curve.push_back((i * 37) % 300 - 150);
  return c;
}

std::set<std::string> Uids(const std::vector<TCheck>& AChecks) {
  std::set<std::string> out;
  for (const auto& c : AChecks) out.insert(c.Uid);
  return out;
}

class HistoryServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::TPgServer::Available()) GTEST_SKIP() << sim::TPgServer::WhyUnavailable();
    FServer.Start();
    FServer.CreateDatabase("history");
  }
  void TearDown() override {
    FService.reset();
    fs::remove_all(FFolder);
  }
  void OpenService() {
    THistoryService::TOptions options;
    options.File = FFolder / "history.db";
    options.Station = "Gate A";
    options.Server = FServer.Address("history");
    FService = std::make_unique<THistoryService>(options);
    ASSERT_EQ(FService->OpenError(), "");
  }
  // The mover may be waiting out its back-off: told to try now, it reaches the server at once.
  bool WaitUntilMoved() {
    FService->Nudge();
    return testenv::WaitFor(
        [&] { return FService->ServerState() == THistoryService::TServerState::Online && FService->Pending() == 0; },
        60s);
  }
  std::set<std::string> OnServer() {
    return Uids(THistoryStore::OpenServer(FServer.Address("history"), "Gate B")->Checks({}));
  }

  sim::TPgServer FServer;
  fs::path FFolder = testenv::MakeTempDir("sealora-history-e2e");
  std::unique_ptr<THistoryService> FService;
};

// Stopped (a fast shutdown) or killed.
class HistoryServerEndToEndTest : public HistoryServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TakeDown() {
    if (GetParam()) {
      FServer.Kill();
    } else {
      FServer.Stop();
    }
  }
};

}  // namespace

// Down from the start: the station records, lists its own checks with a notice, and moves
// them up once the server is there.
TEST_P(HistoryServerEndToEndTest, ChecksWrittenWhileTheServerIsDownReachItWhenItIsBack) {
  TakeDown();
  OpenService();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FService->AddCheck(MakeCheck("c-" + std::to_string(i), i)));
  const THistoryService::TList offline = FService->Checks({});
  EXPECT_EQ(Uids(offline.Checks), (std::set<std::string>{"c-0", "c-1", "c-2"}));
  EXPECT_FALSE(offline.Notice.empty()) << "the list holds this station's checks only, and says so";
  EXPECT_GT(FService->Pending(), 0);
  EXPECT_NE(FService->ServerState(), THistoryService::TServerState::Online);

  FServer.Start();
  ASSERT_TRUE(WaitUntilMoved()) << FService->ServerMessage();
  const THistoryService::TList online = FService->Checks({});
  EXPECT_EQ(online.Notice, "");
  EXPECT_EQ(online.Checks.size(), 3u) << "each once";
  EXPECT_EQ(OnServer(), (std::set<std::string>{"c-0", "c-1", "c-2"}));
}

// Gone after it was reached, with the service's own connections to it broken.
TEST_P(HistoryServerEndToEndTest, ChecksWrittenAfterTheServerWentAwayReachItWhenItIsBack) {
  OpenService();
  EXPECT_TRUE(FService->AddCheck(MakeCheck("before", 0)));
  ASSERT_TRUE(WaitUntilMoved()) << FService->ServerMessage();
  EXPECT_EQ(FService->Checks({}).Notice, "");  // the window's connection to the server is open now

  TakeDown();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FService->AddCheck(MakeCheck("c-" + std::to_string(i), 1 + i)));
  const THistoryService::TList offline = FService->Checks({});
  EXPECT_EQ(Uids(offline.Checks), (std::set<std::string>{"before", "c-0", "c-1", "c-2"}));
  EXPECT_FALSE(offline.Notice.empty());

  FServer.Start();
  ASSERT_TRUE(WaitUntilMoved()) << FService->ServerMessage();
  const THistoryService::TList online = FService->Checks({});
  EXPECT_EQ(online.Notice, "");
  EXPECT_EQ(online.Checks.size(), 4u) << "each once";
  EXPECT_EQ(OnServer(), (std::set<std::string>{"before", "c-0", "c-1", "c-2"}));
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, HistoryServerEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) { return AInfo.param ? "Killed" : "Stopped"; });

namespace {

// Runs ACall; if it has not returned within the bound, thaws the server so that a call that
// waits for it ends (and the test fails instead of hanging). True when ACall returned by itself.
bool ReturnsWhileFrozen(sim::TPgServer& AServer, const std::function<void()>& ACall) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false, thawed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, 60s, [&] { return done; })) {
      thawed = true;
      AServer.Thaw();
    }
  });
  ACall();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_all();
  watchdog.join();
  return !thawed;
}

}  // namespace

// A server that takes every request and never answers (a paused machine, a link that drops
// everything): the window's lists and the program's end must not wait for it.
TEST_F(HistoryServerFixture, NothingWaitsForAServerThatNeverAnswers) {
  OpenService();
  EXPECT_TRUE(FService->AddCheck(MakeCheck("before", 0)));
  ASSERT_TRUE(WaitUntilMoved()) << FService->ServerMessage();
  EXPECT_EQ(FService->Checks({}).Notice, "");

  FServer.Freeze();
  EXPECT_TRUE(FService->AddCheck(MakeCheck("frozen", 1)));  // the mover is sent to the frozen server
  THistoryService::TList list;
  EXPECT_TRUE(ReturnsWhileFrozen(FServer, [&] { list = FService->Checks({}); }))
      << "the list waited for a server that never answers";
  EXPECT_EQ(Uids(list.Checks), (std::set<std::string>{"before", "frozen"}));
  EXPECT_FALSE(list.Notice.empty());
  EXPECT_TRUE(ReturnsWhileFrozen(FServer, [&] { FService.reset(); }))
      << "the service's end waited for a server that never answers";
  FServer.Thaw();
}
