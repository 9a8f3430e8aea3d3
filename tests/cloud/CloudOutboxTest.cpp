// The cloud outbox against the test cloud server: what leaves, in which order and form, and that
// nothing leaves the disk before the server has taken it.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <mutex>
#include <sys/resource.h>

#include "CloudServer.h"
#include "cloud/CloudOutbox.h"
#include "fakes/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::WaitFor;
using history::THistoryStore;

namespace {

// Login bodies for two sensors; each record is stored together with the login body of the sensor
// it belongs to.
const std::string kAnn = R"({"DeviceType":"SL4710","DeviceUID":"SN-1","PhoneUID":"P"})";
const std::string kBob = R"({"DeviceType":"SL4720","DeviceUID":"SN-2","PhoneUID":"P"})";

// Only the number differs between records, so records whose numbers have the same count of digits
// have the same size.
std::string Pressure(int i) { return R"({"Time": "2026-12-13 10:00:00","Pressure": )" + std::to_string(i) + "}"; }
std::string Event(const std::string& what) { return R"({"Time": "2026-12-13 10:00:00","Event": ")" + what + "\"}"; }

// CPU time this process used, user and system.
std::chrono::milliseconds CpuTime() {
  // Sums user and system time, turning each timeval into whole milliseconds: 1 s and 250000 µs
  // give 1250.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return int64_t(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return std::chrono::milliseconds(ms(usage.ru_utime) + ms(usage.ru_stime));
}

class CloudOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void StartServer() {
    server = std::make_unique<sim::CloudServer>();
    // The observer runs on the server's side, hence the lock; only /records answers in the 2xx
    // range count as taken, so a refused or failed try leaves no trace.
    server->SetObserver([this](const sim::ReceivedRequest& r, int status) {
      std::lock_guard lock(takenLock);
      if (r.path == "/records" && status >= 200 && status < 300) takenBodies.push_back(r.body);
    });
    // address is refreshed whenever a new server starts, so options built afterwards point at it.
    address = server->Start();
  }
  void TearDown() override {
    // The outbox is destroyed before its directory is removed, so it no longer holds the file.
    outbox.reset();
    fs::remove_all(dir);
  }
  // Short waits, so that a test sees several rounds of back-off in a second or two.
  TCloudOutbox::TOptions Options(const std::string& AServer) {
    TCloudOutbox::TOptions o;
    o.File = file;
    o.BaseAddress = AServer;
    o.Gather = 50ms;
    o.FirstRetry = 100ms;
    o.MaxRetry = 400ms;
    return o;
  }
  void Open(const std::string& AServer) { Open(Options(AServer)); }
  void Open(TCloudOutbox::TOptions AOptions) {
    // The old outbox is destroyed first, so two never hold the same file at once.
    outbox.reset();
    outbox = std::make_unique<TCloudOutbox>(std::move(AOptions));
  }
  // The records the server took, one entry per record, in the order they arrived.
  std::vector<std::string> Taken() {
    std::vector<std::string> bodies;
    {
      std::lock_guard lock(takenLock);
      bodies = takenBodies;
    }
    std::vector<std::string> out;
    for (const std::string& body : bodies) {
      if (body.empty()) continue;
      if (body.front() != '[') {
        out.push_back(body);
        continue;
      }
      // The elements are joined by "," CR LF, never inside one.
      const std::string inner = body.substr(1, body.size() - 2);
      for (size_t at = 0;;) {
        const size_t next = inner.find(",\r\n", at);
        // With no separator left, the last element runs to the end of the inner text.
        out.push_back(inner.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 3;
      }
    }
    return out;
  }
  bool Drained(std::chrono::milliseconds bound = 10s) {
    // Drained means nothing waits in the outbox, checked repeatedly up to the bound.
    return WaitFor([this] { return outbox->Status().Waiting == 0; }, bound);
  }

  std::mutex takenLock;
  std::vector<std::string> takenBodies;  // of the /records requests the server answered with success
  std::unique_ptr<sim::CloudServer> server;
  std::string address;
  // Each test gets its own temporary directory, which TearDown removes.
  fs::path dir = testenv::MakeTempDir("sealora-outbox");
  fs::path file = dir / "history.db";
  std::unique_ptr<TCloudOutbox> outbox;
};

}  // namespace

TEST_F(CloudOutboxTest, RecordsLeaveInOrderWithTheRequestsTheCloudLinkAlwaysMade) {
  Open(address);
  int sent = 0;
  const auto subscription = outbox->Subscribe([&](const TCloudOutbox::TEvent& e) {
    if (e.What == TCloudOutbox::TEvent::Kind::Sent) sent += static_cast<int>(e.Count);
  });
  // The true flag lets records join an array; the event added with false splits the run into two
  // batches.
  for (int i = 1; i <= 3; ++i) outbox->Add(kAnn, "/records", rmPOST, Pressure(i), true);
  outbox->Add(kAnn, "/records", rmPOST, Event("SEALORA START"), false);
  outbox->Add(kAnn, "/records", rmPOST, Pressure(4), true);
  outbox->Add(kAnn, "/records", rmPOST, Pressure(5), true);
  outbox->Add(kBob, "/records", rmPOST, Pressure(6), true);
  // All seven count as waiting at once, before anything is sent.
  EXPECT_EQ(outbox->Status().Waiting, 7);
  ASSERT_TRUE(Drained());

  const auto requests = server->Requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.path);
  // One /info, then a login for kAnn with her three bodies, then a login for kBob with his one
  // body.
  EXPECT_EQ(paths, (std::vector<std::string>{"/info", "/login", "/records", "/records", "/records", "/login",
                                             "/records"}));
  EXPECT_EQ(requests[1].body, kAnn);
  EXPECT_EQ(requests[2].body, "[" + Pressure(1) + ",\r\n" + Pressure(2) + ",\r\n" + Pressure(3) + "]");
  EXPECT_EQ(requests[3].body, Event("SEALORA START")) << "an event travels alone, between the arrays";
  EXPECT_EQ(requests[4].body, "[" + Pressure(4) + ",\r\n" + Pressure(5) + "]");
  EXPECT_EQ(requests[5].body, kBob) << "each sensor's records go under its own login";
  for (size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].Header("User-Agent"), "SL47XX-HttpClient/1.0");
  }
  EXPECT_EQ(requests[6].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(sent, 7);
  const auto status = outbox->Status();
  EXPECT_TRUE(status.LastSuccess.has_value());
  EXPECT_TRUE(status.LastError.empty());
  // A second store opened on the same file shows the records were removed on disk, not only in
  // memory.
  EXPECT_EQ(THistoryStore::OpenFile(file, "")->OutboxStats().Count, 0) << "gone from the disk too";
}

TEST_F(CloudOutboxTest, NothingLeavesTheDiskUntilTheServerTakesItAndNothingSpins) {
  struct Case {
    const char* name;
    std::function<void(sim::CloudServer&)> fault, mend;
    // A plain function pointer: capture-free lambdas such as same convert to it, and only the
    // time-out case changes the options.
    TCloudOutbox::TOptions (*options)(TCloudOutbox::TOptions);
  };
  const auto same = [](TCloudOutbox::TOptions o) { return o; };
  const std::vector<Case> cases = {
      {"answers 500", [](sim::CloudServer& s) { s.SetRecordsStatus(500); },
       [](sim::CloudServer& s) { s.SetRecordsStatus(200); }, same},
      {"closes the connection", [](sim::CloudServer& s) { s.SetCloseConnections(true); },
       [](sim::CloudServer& s) { s.SetCloseConnections(false); }, same},
      {"closes the connection halfway through its answer", [](sim::CloudServer& s) { s.SetCutAnswers("/records"); },
       [](sim::CloudServer& s) { s.SetCutAnswers(""); }, same},
      {"answers after the time-out", [](sim::CloudServer& s) { s.SetDelay(700ms); },
       [](sim::CloudServer& s) { s.SetDelay(0ms); },
       [](TCloudOutbox::TOptions o) {
         o.TimeoutMs = 300;
         return o;
       }},
      {"refuses the login and the records without it",
       [](sim::CloudServer& s) {
         s.SetRequireToken(true);
         s.SetLoginStatus(403);
       },
       [](sim::CloudServer& s) { s.SetLoginStatus(200); }, same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(*server);
    // The fault is set before the outbox opens, so even its first try fails.
    Open(c.options(Options(address)));
    for (int i = 1; i <= 5; ++i) outbox->Add(kAnn, "/records", rmPOST, Pressure(i), true);
    const auto cpuBefore = CpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    // Three requests and a recorded error show the outbox has tried and failed.
    ASSERT_TRUE(WaitFor([&] { return server->Requests().size() >= 3 && !outbox->Status().LastError.empty(); }, 10s));
    EXPECT_EQ(outbox->Status().Waiting, 5);
    // Back-off between tries: a busy loop would make hundreds of requests and burn a core.
    QEventLoop idle;
    QTimer::singleShot(1500ms, &idle, &QEventLoop::quit);
    idle.exec();
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    // Each try after the first few waits at least 200 ms here and makes at most two requests (a
    // login and the records): a bound a busy loop would pass many times over.
    const auto tries = 4 + std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() / 200;
    EXPECT_LE(server->Requests().size(), static_cast<size_t>(2 * tries + 1));
    // The process must have used less CPU time than half the wall time; a loop polling without
    // pause would not pass.
    EXPECT_LT(CpuTime() - cpuBefore, std::chrono::duration_cast<std::chrono::milliseconds>(wall) / 2);
    // All five records are still on disk after every failed try.
    EXPECT_EQ(THistoryStore::OpenFile(file, "")->OutboxStats().Count, 5);

    c.mend(*server);
    // SendNow skips the rest of the back-off, so the mended server is tried at once.
    outbox->SendNow();
    ASSERT_TRUE(Drained());
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i) expected.push_back(Pressure(i));
    const auto taken = Taken();
    // A time-out may have let the server take a batch that is then sent again: at least once.
    ASSERT_GE(taken.size(), 5u);
    // Only the final five taken are compared, in order, whatever came before them.
    EXPECT_EQ(std::vector<std::string>(taken.end() - 5, taken.end()), expected);
    outbox.reset();
    // A fresh server clears the fault and its request log, and removing the file starts the next
    // case with an empty disk.
    StartServer();
    takenBodies.clear();
    fs::remove(file);
  }
}

TEST_F(CloudOutboxTest, AnExpiredTokenBringsAFreshLoginAtOnce) {
  // With tokens required, a records request is accepted only with a token from a login.
  server->SetRequireToken(true);
  Open(address);
  outbox->Add(kAnn, "/records", rmPOST, Pressure(1), true);
  ASSERT_TRUE(Drained());
  server->ExpireTokens();
  outbox->Add(kAnn, "/records", rmPOST, Pressure(2), true);
  ASSERT_TRUE(Drained());
  // Two logins: the first one, and one brought on by the expired token.
  EXPECT_EQ(server->Count("/login"), 2u);
  EXPECT_EQ(Taken(), (std::vector<std::string>{Pressure(1), Pressure(2)}));
  // The last records request carries the token from the second login.
  const auto last = server->Requests("/records").back();
  EXPECT_EQ(last.Header("Authorization"), "Bearer tok-2");
}

TEST_F(CloudOutboxTest, WhatWaitedGoesAfterARestartUnderEachRecordsOwnLogin) {
  Open("");  // the cloud is off: records wait
  // Odd i goes under kAnn and even i under kBob, so the owners alternate.
  for (int i = 1; i <= 4; ++i) outbox->Add(i % 2 ? kAnn : kBob, "/records", rmPOST, Pressure(i), true);
  // With no server address set, nothing reaches the server within 300 ms.
  EXPECT_FALSE(WaitFor([this] { return server->Count("/records") > 0; }, 300ms));
  outbox.reset();

  Open(address);
  EXPECT_EQ(outbox->Status().Waiting, 4);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Taken(), (std::vector<std::string>{Pressure(1), Pressure(2), Pressure(3), Pressure(4)}));
  std::vector<std::string> logins;
  for (const auto& r : server->Requests("/login")) logins.push_back(r.body);
  // There is a login for each change of owner, so records of different sensors are never sent
  // under one login.
  EXPECT_EQ(logins, (std::vector<std::string>{kAnn, kBob, kAnn, kBob}));
}

TEST_F(CloudOutboxTest, OverItsLimitsTheOldestAreDroppedAndCounted) {
  {
    // A record from long ago, as a run 40 days back left it.
    auto store = THistoryStore::OpenFile(file, "");
    // Written straight to the store, with a time 40 days back, before the outbox opens.
    store->AddToOutbox(history::TOutboxRecord{0, kAnn, "/records", rmPOST, Pressure(0), true,
                                              history::TMoment::FromLocal(TDateTime::Now().AddSeconds(-40 * 86400))});
  }
  auto options = Options("");
  // Room for about ten of the twenty records added below, each the same size as Pressure(10).
  options.MaxBytes = 10 * static_cast<int64_t>(Pressure(10).size());
  Open(options);
  EXPECT_EQ(outbox->Status().Waiting, 0) << "older than 30 days";
  EXPECT_EQ(outbox->Status().Dropped, 1);
  for (int i = 10; i < 30; ++i) outbox->Add(kAnn, "/records", rmPOST, Pressure(i), true);
  const auto status = outbox->Status();
  EXPECT_LE(status.WaitingBytes, options.MaxBytes);
  // Dropped counts the old record too: at least ten of the twenty do not fit, which with the old
  // one makes more than ten.
  EXPECT_GT(status.Dropped, 10);
  EXPECT_TRUE(status.LastDrop.has_value());
  // Setting the server now starts sending what was kept.
  outbox->SetServer(address, {});
  ASSERT_TRUE(Drained());
  const auto taken = Taken();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), Pressure(29)) << "the newest are kept";
  // Each record is either taken or dropped, and counted once: the old one plus twenty.
  EXPECT_EQ(static_cast<int64_t>(taken.size()) + status.Dropped, 21);
}

TEST(CloudRetryDelay, DoublesWithJitterUpToFiveMinutes) {
  struct Case {
    int failures;
    int64_t low, high;
  };
  // The high bound is 1000 ms × 2^(n−1) and the low bound is half of it, so 9 failures give 128000
  // to 256000; from 10 failures on, the 300000 ms cap and its half hold.
  for (const Case c : {Case{0, 0, 0}, Case{1, 500, 1000}, Case{2, 1000, 2000}, Case{4, 4000, 8000},
                       Case{9, 128000, 256000}, Case{10, 150000, 300000}, Case{1000, 150000, 300000}}) {
    // Fifty draws per case, since the jitter is random.
    for (int i = 0; i < 50; ++i) {
      const int64_t d = CloudRetryDelay(c.failures, 1000ms, 300000ms).count();
      EXPECT_GE(d, c.low) << c.failures;
      EXPECT_LE(d, c.high) << c.failures;
    }
  }
}
