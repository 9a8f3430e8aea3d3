// The history on a real PostgreSQL server that several stations share: the schema, what a
// check keeps, lists, stations writing at once, and rows moving up from a station's file while
// the server goes away and comes back.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "PgServer.h"
#include "fakes/TestEnv.h"
#include "storage/HistoryStore.h"

namespace fs = std::filesystem;
using namespace history;

namespace {

// Every timestamp falls in one fixed year, so tests vary only the month, day and time; the
// millisecond part lets round trips check sub-second precision.
TDateTime Day(int month, int day, int hour = 8, int minute = 0, int second = 0, int msec = 0) {
  return TDateTime::FromParts(2026, month, day, hour, minute, second, msec);
}

// A minute of breathing at 20 Hz in hundredths of hPa: a slow sine with noise on it.
std::vector<int32_t> Breathing(size_t ASamples, unsigned ASeed) {
  // A fixed seed makes the curve repeatable from run to run.
  std::mt19937 rng(ASeed);
  std::normal_distribution<double> noise(0, 4);
  std::vector<int32_t> curve;
  for (size_t i = 0; i < ASamples; ++i) {
    const double t = static_cast<double>(i) / 20.0;
    // Sample i lies at i/20 seconds on a 4.2 s sine of amplitude 140 around -60, plus noise with a
    // standard deviation of 4, rounded to the nearest integer. Sample 0, for example, is -60 plus
    // its noise.
    curve.push_back(static_cast<int32_t>(std::lround(-60 - 140 * std::sin(2 * M_PI * t / 4.2) + noise(rng))));
  }
  return curve;
}

TCheck MakeCheck(const std::string& AUid, const std::string& AStation, TDateTime AStart, const std::string& AWearer,
                 bool APassed, const std::string& ASerial = "SL4720-000123", const std::string& AMac = "C0:FF:EE:00:00:01") {
  // Every field is filled so that equality checks in round trips cover all of them. The check ends
  // one minute after it starts, with the same 3600-second offset, and 1200 samples at 20 Hz fill
  // that minute.
  TCheck c;
  c.Uid = AUid;
  c.Station = AStation;
  c.Started = TMoment{AStart, 3600};
  c.Ended = TMoment{AStart.AddSeconds(60), 3600};
  c.Passed = APassed;
  c.Wearer = AWearer;
  c.Model = "SL4720";
  c.Serial = ASerial;
  c.Mac = AMac;
  c.Firmware = "2.4.1";
  c.Link = "BLE";
  c.Threshold = 1.5;
  c.RateHz = 20;
  // Seeding from the uid's hash gives each check its own curve, the same each time within one
  // build.
  c.Curve = Breathing(1200, static_cast<unsigned>(std::hash<std::string>{}(AUid)));
  c.CurveSamples = static_cast<int32_t>(c.Curve.size());
  return c;
}

TAlert MakeAlert(const std::string& AUid, const std::string& AStation, TDateTime ARaised, int32_t AOffset) {
  // The offset is a parameter so that tests can store negative and positive UTC offsets.
  TAlert a;
  a.Uid = AUid;
  a.Station = AStation;
  a.Code = 0x21;
  a.Name = "Fall";
  a.Raised = TMoment{ARaised, AOffset};
  a.Wearer = "Ann";
  a.Model = "SL4720";
  a.Serial = "SL4720-000123";
  a.Measured = 3.25;
  a.Reference = 2.5;
  return a;
}

TStoredReport MakeReport(const std::string& AStation, const std::string& ASerial, TBytes ARaw) {
  // Tests vary the station, serial and raw bytes; the serial and the bytes decide whether the
  // store treats a report as one it already has.
  TStoredReport r;
  r.Station = AStation;
  r.Model = "SL4720";
  r.Serial = ASerial;
  r.At = Day(5, 4, 10, 11, 12);
  r.Code = 0x12;
  r.Name = "Sealora check passed";
  r.Wearer = "Ann";
  r.Pass = true;
  r.CrcOk = true;
  r.Measured = 1.75;
  r.Reference = 1.5;
  r.Raw = std::move(ARaw);
  r.Read = TMoment{Day(6, 1, 9), 7200};
  return r;
}

template <typename Row>
std::vector<std::string> Uids(const std::vector<Row>& ARows) {
  // Uids keep the order of the rows, so comparing them also checks the order of a list.
  std::vector<std::string> out;
  for (const auto& r : ARows) out.push_back(r.Uid);
  return out;
}

// A filter with one part set; designated initialisers would warn about the parts left out.
template <typename Set>
TFilter Where(Set ASet) {
  TFilter f;
  ASet(f);
  return f;
}

// SQL on a store's own connection: what a test does behind the store's back.
void Exec(const THistoryStore& AStore, const QString& ASql) {
  // Passing false looks up the store's existing connection without opening a new one, so the SQL
  // runs in the store's own session. The ASSERT returns only from this helper, not from the
  // calling test.
  QSqlQuery q(QSqlDatabase::database(AStore.ConnectionName(), false));
  ASSERT_TRUE(q.exec(ASql)) << ASql.toStdString() << ": " << q.lastError().text().toStdString();
}

// Runs AWork on a thread of its own and keeps what it threw, for the test's thread to check.
class TWorker {
 public:
  // The lambda runs on the new thread and writes FError. FError is declared before FThread, so it
  // is constructed before the thread can write it.
  explicit TWorker(std::function<void()> AWork)
      : FThread([this, work = std::move(AWork)] {
          try {
            work();
          } catch (const std::exception& e) {
            // The message is kept for Join to hand back; the test thread reads it only after the
            // join.
            FError = e.what();
          }
        }) {}
  ~TWorker() { Join(); }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;
  // Empty when the work ended without an exception.
  const std::string& Join() {
    // The joinable check lets both the test and the destructor call Join, in either order.
    if (FThread.joinable()) FThread.join();
    return FError;
  }

 private:
  std::string FError;
  std::thread FThread;
};

// A fresh database on one server all tests of the suite share, and a folder for station files.
class HistoryServerTest : public ::testing::Test {
 protected:
  // The server is started once for the whole suite. When none can be run, FServer stays null and
  // SetUp skips every test.
  static void SetUpTestSuite() {
    if (!sim::TPgServer::Available()) return;
    FServer = std::make_unique<sim::TPgServer>();
    FServer->Start();
  }
  static void TearDownTestSuite() { FServer.reset(); }

  void SetUp() override {
    if (!FServer) GTEST_SKIP() << sim::TPgServer::WhyUnavailable();
    // Each test gets a new database named after an increasing counter, so no test sees another's
    // rows.
    FDatabase = NewDatabase();
  }
  void TearDown() override { fs::remove_all(FFolder); }

  std::string NewDatabase() {
    const std::string name = "history_" + std::to_string(++FDatabases);
    FServer->CreateDatabase(name);
    return name;
  }
  TServerAddress Address() const { return FServer->Address(FDatabase); }
  std::unique_ptr<THistoryStore> OpenServer(const std::string& AStation) const {
    return THistoryStore::OpenServer(Address(), AStation);
  }
  std::unique_ptr<THistoryStore> OpenLocal(const std::string& AStation) const {
    // Every OpenLocal call within a test opens the same file, so two stores opened this way share
    // their rows.
    return THistoryStore::OpenFile(FFolder / "history.db", AStation);
  }

  static inline std::unique_ptr<sim::TPgServer> FServer;
  static inline int FDatabases = 0;
  std::string FDatabase;
  fs::path FFolder = testenv::MakeTempDir("sealora-history-server");
};

}  // namespace

TEST_F(HistoryServerTest, TheSchemaIsMadeOnAnEmptyDatabaseAndASecondStationSharesIt) {
  auto a = OpenServer("Gate A");
  EXPECT_TRUE(a->IsServer());
  EXPECT_EQ(a->Station(), "Gate A");
  // Where() describes the connection for display and must not include the password.
  EXPECT_EQ(a->Where().find(Address().Password), std::string::npos) << a->Where();
  EXPECT_EQ(a->CheckCount(), 0);
  EXPECT_EQ(a->PendingCount(), 0);

  auto b = OpenServer("Gate B");
  a->AddCheck(MakeCheck("c-1", "Gate A", Day(3, 1), "Ann", true));
  b->AddWearer("Bob");
  // A row written through one station's store is visible through the other's.
  ASSERT_EQ(b->Checks({}).size(), 1u);
  EXPECT_EQ(b->Checks({})[0].Station, "Gate A");
  // The wearer list merges the check's wearer with the one another station added, sorted by name.
  EXPECT_EQ(a->Wearers(), (std::vector<std::string>{"Ann", "Bob"}));

  // A station opening the database again finds the schema it made, with its rows.
  a.reset();
  EXPECT_EQ(OpenServer("Gate A")->CheckCount(), 1);
}

// A server that cannot be used is refused with a message that names it, never its password.
TEST_F(HistoryServerTest, AServerThatCannotBeUsedIsRefusedByName) {
  struct TCase {
    const char* name;
    std::function<void(TServerAddress&)> spoil;
  };
  const TCase cases[] = {
      {"a wrong password", [](TServerAddress& a) { a.Password += "x"; }},
      {"no such database", [](TServerAddress& a) { a.Database = "nowhere"; }},
      {"TLS required of a server without it", [](TServerAddress& a) { a.Tls = true; }},
      {"nothing listening", [](TServerAddress& a) { a.Port = static_cast<uint16_t>(a.Port == 1 ? 2 : 1); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TServerAddress address = Address();
    c.spoil(address);
    try {
      THistoryStore::OpenServer(address, "Gate A");
      ADD_FAILURE() << "opened";
    } catch (const THistoryError& e) {
      EXPECT_EQ(e.WhatKind(), THistoryError::Kind::Unreachable) << e.what();
      // The message names the server through Display(), and the next check makes sure the password
      // is absent from it.
      EXPECT_NE(std::string(e.what()).find(address.Display()), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(address.Password), std::string::npos) << e.what();
    }
  }
}

TEST_F(HistoryServerTest, StationsOpeningAnEmptyDatabaseTogetherAllGetTheSchema) {
  constexpr int kStations = 4;
  // The barrier releases all four threads together, so they race to create the schema on an empty
  // database; each one must finish without an exception.
  std::barrier start(kStations);
  std::vector<std::unique_ptr<TWorker>> stations;
  for (int i = 0; i < kStations; ++i) {
    stations.push_back(std::make_unique<TWorker>([&, i] {
      start.arrive_and_wait();
      auto store = OpenServer("Gate " + std::to_string(i));
      store->AddCheck(MakeCheck("c-" + std::to_string(i), store->Station(), Day(3, 1 + i), "Ann", true));
    }));
  }
  for (auto& s : stations) EXPECT_EQ(s->Join(), "");
  EXPECT_EQ(OpenServer("Gate 0")->CheckCount(), kStations);
}

TEST_F(HistoryServerTest, ACheckAlertsReportsAndWearersRoundTrip) {
  auto store = OpenServer("Gate A");
  // An empty uid makes the store assign one, and the wearer's name goes beyond ASCII.
  TCheck check = MakeCheck("", "Gate A", Day(3, 1, 9, 15, 30, 250), "Zoë Ångström", true);
  // Extremes of what a sensor can send, one after the other.
  check.Curve.insert(check.Curve.end(), {INT32_MAX, INT32_MIN, 0, -1, INT32_MAX});
  check.CurveSamples = static_cast<int32_t>(check.Curve.size());
  const int64_t id = store->AddCheck(check);
  ASSERT_GT(id, 0);
  const auto back = store->Check(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Uid.empty());
  TCheck expected = check;
  expected.Id = id;
  // The expected check is the input plus the id and uid the store assigned.
  expected.Uid = back->Uid;
  EXPECT_EQ(*back, expected);

  const auto listed = store->Checks({});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].Curve.empty()) << "lists leave curves out unless asked";
  // Lists still report the sample count: 1200 plus the 5 extreme samples gives 1205.
  EXPECT_EQ(listed[0].CurveSamples, 1205);
  EXPECT_EQ(store->Checks(Where([](TFilter& f) { f.WithCurves = true; })), std::vector<TCheck>{expected});
  // Adding the same check again returns its existing id and adds no row.
  EXPECT_EQ(store->AddCheck(expected), id) << "the same check again";
  EXPECT_EQ(store->CheckCount(), 1);

  // An offset of -19800 seconds is five and a half hours behind UTC, and the 5 ms checks precision
  // below one second.
  TAlert raised = MakeAlert("", "Gate A", Day(3, 1, 9, 20, 0, 5), -19800);
  TAlert cancelled = MakeAlert("a-2", "Gate A", Day(3, 1, 9, 21), 3600);
  raised.Id = store->AddAlert(raised);
  cancelled.Id = store->AddAlert(cancelled);
  ASSERT_GT(raised.Id, 0);
  ASSERT_GT(cancelled.Id, 0);
  cancelled.Cancelled = TMoment{Day(3, 1, 9, 21, 12, 500), 3600};
  store->SetAlertCancelled(cancelled.Id, *cancelled.Cancelled);
  auto alerts = store->Alerts({});
  ASSERT_EQ(alerts.size(), 2u);
  raised.Uid = alerts[1].Uid;
  // The cancelled alarm was raised a minute after the other, so it comes first.
  EXPECT_EQ(alerts, (std::vector<TAlert>{cancelled, raised})) << "newest first";

  TStoredReport report = MakeReport("Gate A", "SL4720-000123", {0x12, 0x00, 0xFF, 0x7F, 0x80});
  EXPECT_TRUE(store->AddReport(report));
  TStoredReport readAgain = report;
  readAgain.Station = "Gate B";
  readAgain.Read = TMoment{Day(6, 2, 9), 7200};
  // Another station and another read time do not make a new report when the serial and raw bytes
  // match.
  EXPECT_FALSE(store->AddReport(readAgain)) << "the same sensor, the same bytes";
  TStoredReport other = report;
  // Changing only the last byte makes the report a different one.
  other.Raw.back() = 0x81;
  EXPECT_TRUE(store->AddReport(other));
  const auto reports = store->Reports({});
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    // The order of the two reports is not checked, so each row is matched to its input by its raw
    // bytes.
    TStoredReport stored = r.Raw == report.Raw ? report : other;
    stored.Id = r.Id;
    EXPECT_EQ(r, stored);
  }

  store->AddWearer("ann");
  store->AddWearer("Bob");
  store->AddWearer("BOB");
  store->AddWearer("zoë ångström");
  // Names that differ only in case, including case beyond ASCII, count as one, and the spelling
  // written first is kept.
  EXPECT_EQ(store->Wearers(), (std::vector<std::string>{"Ann", "Bob", "Zoë Ångström"}))
      << "the check's and the report's wearers, each once, as first written";
}

TEST_F(HistoryServerTest, FiltersByWearerSensorResultDatesAndStation) {
  auto a = OpenServer("Gate A");
  auto b = OpenServer("Gate B");
  a->AddCheck(MakeCheck("c1", "Gate A", Day(3, 1, 8), "Johanna Berg", true, "SL4720-000123", "C0:FF:EE:00:00:01"));
  b->AddCheck(MakeCheck("c2", "Gate B", Day(3, 15, 12, 30), "ANNA Ek", false, "SL4710-000777", "AA:BB:CC:DD:EE:02"));
  // Its last millisecond before midnight checks that the To bound includes that exact instant.
  a->AddCheck(MakeCheck("c3", "Gate A", Day(4, 2, 23, 59, 59, 999), "Bob", true, "SL4711-000124", "C0:FF:EE:00:00:03"));
  b->AddCheck(MakeCheck("c4", "Gate B", Day(4, 3, 0), "Dr. 100% Åsa", false, "SL4720-000999", "AA:BB:CC:DD:EE:04"));
  a->AddCheck(MakeCheck("c5", "Gate A", Day(4, 3, 7), "", true, "SL4720-000555", "AA:BB:CC:DD:EE:05"));

  struct TCase {
    const char* name;
    std::function<void(TFilter&)> set;
    std::vector<std::string> uids;  // newest first
  };
  // Wearer and sensor filters match part of the text in any case. '%' and '_' count as plain
  // characters, not wildcards, so "_" matches no one. The sensor filter looks at both the serial
  // and the MAC, while the station filter must match the whole name.
  const TCase cases[] = {
      {"everything", [](TFilter&) {}, {"c5", "c4", "c3", "c2", "c1"}},
      {"a part of the wearer", [](TFilter& f) { f.Wearer = "ann"; }, {"c2", "c1"}},
      {"the wearer in capitals", [](TFilter& f) { f.Wearer = "ANN"; }, {"c2", "c1"}},
      {"a wearer beyond ASCII", [](TFilter& f) { f.Wearer = "åSA"; }, {"c4"}},
      {"a percent sign is a letter", [](TFilter& f) { f.Wearer = "%"; }, {"c4"}},
      {"an underscore is a letter", [](TFilter& f) { f.Wearer = "_"; }, {}},
      {"a part of the serial", [](TFilter& f) { f.Sensor = "000124"; }, {"c3"}},
      {"a part of the MAC", [](TFilter& f) { f.Sensor = "C0:FF:EE"; }, {"c3", "c1"}},
      {"passed", [](TFilter& f) { f.Passed = true; }, {"c5", "c3", "c1"}},
      {"failed", [](TFilter& f) { f.Passed = false; }, {"c4", "c2"}},
      {"from and to, both inclusive",
       [](TFilter& f) {
         f.From = Day(3, 15, 12, 30);
         f.To = Day(4, 2, 23, 59, 59, 999);
       },
       {"c3", "c2"}},
      {"to alone", [](TFilter& f) { f.To = Day(3, 1, 8); }, {"c1"}},
      {"from alone", [](TFilter& f) { f.From = Day(4, 3, 0); }, {"c5", "c4"}},
      {"a station", [](TFilter& f) { f.Station = "Gate B"; }, {"c4", "c2"}},
      {"a station is the whole name", [](TFilter& f) { f.Station = "Gate"; }, {}},
      {"wearer and station",
       [](TFilter& f) {
         f.Wearer = "ann";
         f.Station = "Gate B";
       },
       {"c2"}},
      {"the newest two", [](TFilter& f) { f.Limit = 2; }, {"c5", "c4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TFilter filter = Where(c.set);
    EXPECT_EQ(Uids(a->Checks(filter)), c.uids);
    // Each station's store must list exactly the same rows in the same order.
    EXPECT_EQ(Uids(b->Checks(filter)), c.uids) << "the other station lists the same";
  }
}

// Each station its own store on its own thread, the same wearers and reports arriving at both.
TEST_F(HistoryServerTest, TwoStationsWritingAtOnceLoseNothing) {
  constexpr int kChecks = 120;
  std::barrier start(2);
  std::atomic<int> reportsAdded{0};
  auto station = [&](const std::string& AName, const std::string& AWearer) {
    // Each station opens its own store on its own thread before the barrier; an opening failure is
    // rethrown so that Join reports it.
    return [&, AName, AWearer] {
      std::unique_ptr<THistoryStore> store;
      try {
        store = OpenServer(AName);
      } catch (...) {
        start.arrive_and_drop();  // the other station must not wait for this one
        throw;
      }
      start.arrive_and_wait();
      for (int i = 0; i < kChecks; ++i) {
        store->AddCheck(MakeCheck(AName + "-" + std::to_string(i), AName, Day(3, 1).AddSeconds(i * 90), AWearer, i % 3 != 0));
        // The two spellings alternate from both stations, so the shared name must end up stored
        // once.
        store->AddWearer(i % 2 ? "Shared Wearer" : "SHARED wearer");
        // The same report read at both stations: stored once, and only one of them is told it is new.
        if (store->AddReport(MakeReport(AName, "SL4720-000123", {0x12, static_cast<uint8_t>(i)}))) ++reportsAdded;
      }
    };
  };
  TWorker gateA(station("Gate A", "Ann"));
  TWorker gateB(station("Gate B", "ann"));
  EXPECT_EQ(gateA.Join(), "");
  EXPECT_EQ(gateB.Join(), "");

  auto store = OpenServer("Gate C");
  EXPECT_EQ(store->CheckCount(), 2 * kChecks);
  for (const char* name : {"Gate A", "Gate B"}) {
    const auto checks = store->Checks(Where([&](TFilter& f) { f.Station = name; }));
    EXPECT_EQ(checks.size(), size_t{kChecks}) << name;
    const std::vector<std::string> listed = Uids(checks);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), size_t{kChecks}) << name;
  }
  EXPECT_EQ(store->Reports({}).size(), size_t{kChecks});
  // Across both stations, each of the 120 reports was reported as new exactly once.
  EXPECT_EQ(reportsAdded.load(), kChecks);
  const auto wearers = store->Wearers();
  EXPECT_EQ(wearers.size(), 2u);
  // Both stations used the first wearer's name in different case; whichever wrote it first keeps
  // its spelling, and only that one is listed.
  EXPECT_EQ(std::count_if(wearers.begin(), wearers.end(), [](const std::string& w) { return w == "Ann" || w == "ann"; }), 1);
}

// A station's file with everything it keeps, moved up in small steps; then moved again after its
// marks were lost, as when the station died between the server's commit and its own.
TEST_F(HistoryServerTest, RowsMoveFromAStationFileInOrderAndOnce) {
  auto local = OpenLocal("Gate A");
  auto server = OpenServer("Gate A");
  std::vector<std::string> order;
  for (int i = 0; i < 25; ++i) {
    const std::string uid = "c-" + std::to_string(i);
    // Stored in an order that is not the order of their starts.
    local->AddCheck(MakeCheck(uid, "Gate A", Day(3, 1).AddSeconds((i * 7) % 25 * 600), i % 2 ? "Ann" : "Bob", i % 4 != 0));
    order.push_back(uid);
  }
  TAlert cancelled = MakeAlert("a-1", "Gate A", Day(3, 2), 3600);
  cancelled.Cancelled = TMoment{Day(3, 2, 8, 0, 20), 3600};
  local->AddAlert(cancelled);
  const int64_t open = local->AddAlert(MakeAlert("a-2", "Gate A", Day(3, 3), 3600));
  local->AddReport(MakeReport("Gate A", "SL4720-000123", {1, 2, 3}));
  // The server has this report already, from another station.
  server->AddReport(MakeReport("Gate B", "SL4720-000123", {4, 5, 6}));
  local->AddReport(MakeReport("Gate A", "SL4720-000123", {4, 5, 6}));
  local->AddWearer("Cy");
  const int64_t pending = local->PendingCount();
  // 3 wearers (two from the checks, one added) + 25 checks + 2 alerts + 2 reports = 32.
  EXPECT_EQ(pending, 3 + 25 + 2 + 2) << "wearers, checks, alerts, reports";

  int64_t moved = 0;
  // Each step moves at most 4 rows, and the pending count must fall by exactly that many; the
  // 100-step cap keeps a stuck mover from looping forever.
  for (int step = 0; step < 100; ++step) {
    const int64_t n = local->MoveTo(*server, 4);
    ASSERT_LE(n, 4);
    if (n == 0) break;
    moved += n;
    EXPECT_EQ(local->PendingCount(), pending - moved);
  }
  EXPECT_EQ(moved, pending);
  EXPECT_EQ(local->MoveTo(*server, 4), 0);

  auto onServer = server->Checks(Where([](TFilter& f) { f.WithCurves = true; }));
  std::sort(onServer.begin(), onServer.end(), [](const TCheck& x, const TCheck& y) { return x.Id < y.Id; });
  // Server ids follow the order in which the station stored the checks, not the order of their
  // start times.
  EXPECT_EQ(Uids(onServer), order) << "in the order the station stored them";
  const auto here = local->Checks(Where([](TFilter& f) { f.WithCurves = true; }));
  for (const TCheck& c : here) {
    auto there = std::find_if(onServer.begin(), onServer.end(), [&](const TCheck& s) { return s.Uid == c.Uid; });
    ASSERT_NE(there, onServer.end()) << c.Uid;
    TCheck same = c;
    same.Id = there->Id;
    EXPECT_EQ(*there, same);
  }
  const auto alerts = server->Alerts({});
  ASSERT_EQ(alerts.size(), 2u);
  // Alerts come newest first, so index 1 is the alarm raised earlier, the one cancelled before
  // moving.
  EXPECT_EQ(alerts[1].Cancelled, cancelled.Cancelled);
  EXPECT_EQ(server->Reports({}).size(), 2u);
  // The report the server already had keeps the station that stored it first.
  EXPECT_EQ(server->Reports({})[0].Station == "Gate B" || server->Reports({})[1].Station == "Gate B", true)
      << "the report stays as the station that read it first stored it";
  EXPECT_EQ(server->Wearers(), (std::vector<std::string>{"Ann", "Bob", "Cy"}));

  // Every mark lost: everything goes again, and the server keeps one of each.
  for (const char* table : {"checks", "alerts", "reports", "wearers"}) {
    // Clearing the moved column by hand makes every row pending again, as if the station's commit
    // had never happened.
    Exec(*local, QStringLiteral("UPDATE %1 SET moved = 0").arg(table));
  }
  EXPECT_EQ(local->PendingCount(), pending);
  while (local->MoveTo(*server, 10) > 0) {
  }
  // Moving everything a second time adds nothing: the server keeps one row of each.
  EXPECT_EQ(server->CheckCount(), 25);
  EXPECT_EQ(server->Alerts({}).size(), 2u);
  EXPECT_EQ(server->Reports({}).size(), 2u);
  EXPECT_EQ(server->Wearers().size(), 3u);

  // An alarm cancelled after it reached the server is cancelled there too.
  const TMoment cancel{Day(3, 3, 8, 0, 9), 3600};
  local->SetAlertCancelled(open, cancel);
  // Cancelling an alarm that has already moved makes it pending again, and the next move carries
  // the cancel to the server.
  EXPECT_EQ(local->PendingCount(), 1);
  EXPECT_EQ(local->MoveTo(*server), 1);
  // Index 0 is the newest alarm, the one cancelled here.
  EXPECT_EQ(server->Alerts({})[0].Cancelled, cancel);
}

// A row the server refuses half-way through a batch: nothing of the batch stays there, nothing
// here is marked, and once the server takes it everything arrives once.
TEST_F(HistoryServerTest, AFailureInsideABatchLeavesNothingHalfMoved) {
  auto local = OpenLocal("Gate A");
  auto server = OpenServer("Gate A");
  for (int i = 0; i < 10; ++i) local->AddCheck(MakeCheck("c-" + std::to_string(i), "Gate A", Day(3, 1 + i), "Ann", true));
  // The trigger refuses exactly one check in the middle of the batch.
  Exec(*server, "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
                "IF NEW.uid = 'c-6' THEN RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$ "
                "LANGUAGE plpgsql");
  Exec(*server, "CREATE TRIGGER refuse BEFORE INSERT ON checks FOR EACH ROW EXECUTE FUNCTION refuse()");
  const int64_t pending = local->PendingCount();

  try {
    // A batch of 200 covers every pending row in a single move.
    local->MoveTo(*server, 200);
    ADD_FAILURE() << "a refused row goes unnoticed";
  } catch (const THistoryError& e) {
    EXPECT_NE(std::string(e.what()).find("refused for the test"), std::string::npos) << e.what();
  }
  EXPECT_EQ(local->PendingCount(), pending);
  EXPECT_EQ(server->CheckCount(), 0);
  // The wearers went in the same batch as the checks, so they are gone from the server too.
  EXPECT_TRUE(server->Wearers().empty());

  Exec(*server, "DROP TRIGGER refuse ON checks");
  // With the trigger dropped, one move carries every pending row.
  EXPECT_EQ(local->MoveTo(*server, 200), pending);
  EXPECT_EQ(server->CheckCount(), 10);
  EXPECT_EQ(local->PendingCount(), 0);
}

// The mover has read an alarm and waits for the server when the wearer cancels it at the station:
// the cancel must still reach the server.
TEST_F(HistoryServerTest, AnAlarmCancelledWhileItMovesIsCancelledOnTheServer) {
  auto local = OpenLocal("Gate A");
  const int64_t id = local->AddAlert(MakeAlert("a-1", "Gate A", Day(3, 2), 3600));
  auto blocker = OpenServer("Gate A");
  // Inserts into alerts wait for a lock the test holds.
  Exec(*blocker, "CREATE FUNCTION hold() RETURNS trigger AS $$ BEGIN "
                 "PERFORM pg_advisory_xact_lock_shared(4711); RETURN NEW; END $$ LANGUAGE plpgsql");
  Exec(*blocker, "CREATE TRIGGER hold BEFORE INSERT ON alerts FOR EACH ROW EXECUTE FUNCTION hold()");
  Exec(*blocker, "SELECT pg_advisory_lock(4711)");

  TWorker mover([&] {
    auto moverLocal = OpenLocal("Gate A");
    auto moverServer = OpenServer("Gate A");
    moverLocal->MoveTo(*moverServer, 200);
  });
  QSqlQuery waiting(QSqlDatabase::database(blocker->ConnectionName(), false));
  // Up to 20 s are given for pg_locks to show an advisory lock not yet granted, which means the
  // mover has read the alarm and is waiting in its insert.
  const bool blocked = testenv::WaitFor(
      [&] {
        return waiting.exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") &&
               waiting.next() && waiting.value(0).toInt() > 0;
      },
      std::chrono::seconds(20));
  const TMoment cancel{Day(3, 2, 8, 0, 14), 3600};
  // Cancelling only while the mover is blocked puts the cancel between the mover reading the alarm
  // and committing it.
  if (blocked) local->SetAlertCancelled(id, cancel);
  Exec(*blocker, "SELECT pg_advisory_unlock(4711)");
  // The lock is released before the join, so the mover can finish even when the wait timed out;
  // the ASSERT comes after the join so that no thread is left behind.
  EXPECT_EQ(mover.Join(), "");
  ASSERT_TRUE(blocked) << "the mover never reached the server";

  // Further moves must carry the cancel made while the alarm was in flight.
  while (local->MoveTo(*blocker, 200) > 0) {
  }
  const auto alerts = blocker->Alerts({});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Cancelled, cancel);
  EXPECT_EQ(local->PendingCount(), 0);
}

namespace {

// A server of its own, which the test stops or kills.
class HistoryServerFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test starts its own server, which it can stop or kill without touching other tests.
  void SetUp() override {
    if (!sim::TPgServer::Available()) GTEST_SKIP() << sim::TPgServer::WhyUnavailable();
    FServer.Start();
    FServer.CreateDatabase("history");
  }
  void TearDown() override { fs::remove_all(FFolder); }
  void TakeDown() {
    // The parameter picks a kill (true) or a regular stop (false).
    if (GetParam()) {
      FServer.Kill();
    } else {
      FServer.Stop();
    }
  }

  sim::TPgServer FServer;
  fs::path FFolder = testenv::MakeTempDir("sealora-history-fault");
};

}  // namespace

// The server goes away between two steps of moving; the station keeps everything and moves it
// once the server is back.
TEST_P(HistoryServerFaultTest, TheServerGoneInTheMiddleOfMovingLosesNothing) {
  auto local = THistoryStore::OpenFile(FFolder / "history.db", "Gate A");
  std::vector<std::string> uids;
  for (int i = 0; i < 40; ++i) {
    uids.push_back("c-" + std::to_string(i));
    local->AddCheck(MakeCheck(uids.back(), "Gate A", Day(3, 1).AddSeconds(i * 120), "Ann", true));
  }
  auto server = THistoryStore::OpenServer(FServer.Address("history"), "Gate A");
  const int64_t pending = local->PendingCount();
  // Ten of the forty checks reach the server before it goes away.
  EXPECT_EQ(local->MoveTo(*server, 10), 10);

  TakeDown();
  try {
    // With the server down, a move may return 0 or throw Unreachable; either way no row may be
    // marked as moved.
    EXPECT_EQ(local->MoveTo(*server, 10), 0);
  } catch (const THistoryError& e) {
    EXPECT_EQ(e.WhatKind(), THistoryError::Kind::Unreachable) << e.what();
  }
  // The station still has all 40 checks, with 30 of them pending.
  EXPECT_EQ(local->PendingCount(), pending - 10);
  EXPECT_EQ(local->CheckCount(), 40);
  try {
    THistoryStore::OpenServer(FServer.Address("history"), "Gate A");
    ADD_FAILURE() << "a server that is down opened";
  } catch (const THistoryError& e) {
    EXPECT_EQ(e.WhatKind(), THistoryError::Kind::Unreachable) << e.what();
  }

  FServer.Start();
  // The store of before may have lost its connection for good: a station opens the server anew.
  auto again = THistoryStore::OpenServer(FServer.Address("history"), "Gate A");
  // The step cap ends the loop even when moves keep succeeding without the pending count ever
  // reaching zero.
  for (int step = 0; step < 100 && local->MoveTo(*again, 10) > 0; ++step) {
  }
  EXPECT_EQ(local->PendingCount(), 0);
  auto onServer = again->Checks({});
  std::sort(onServer.begin(), onServer.end(), [](const TCheck& x, const TCheck& y) { return x.Id < y.Id; });
  // Sorted by server id, the checks arrive in the order the station stored them.
  EXPECT_EQ(Uids(onServer), uids);
}

// The test names end in "Stopped" or "Killed", after the parameter.
INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, HistoryServerFaultTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& AInfo) { return AInfo.param ? "Killed" : "Stopped"; });

// A server that takes every statement and never answers: each call gives up as unreachable
// instead of waiting for it (a watchdog thaws the server after a minute, so that a call that
// waits fails the test instead of hanging it).
TEST(HistoryServerFrozen, CallsGiveUpOnAServerThatNeverAnswers) {
  if (!sim::TPgServer::Available()) GTEST_SKIP() << sim::TPgServer::WhyUnavailable();
  sim::TPgServer pg;
  pg.Start();
  pg.CreateDatabase("history");
  TServerAddress address = pg.Address("history");
  auto store = THistoryStore::OpenServer(address, "Gate A");
  store->AddCheck(MakeCheck("c-1", "Gate A", Day(3, 1), "Ann", true));

  pg.Freeze();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, thawed = false;
  // The watchdog waits up to 60 s for done. If time runs out, it thaws the server so that a
  // waiting call can return, and it records that it had to.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      thawed = true;
      pg.Thaw();
    }
  });
  // Each call, including opening a new connection, must give up by throwing Unreachable.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"a list", [&] { store->Checks({}); }},
      {"a check", [&] { store->AddCheck(MakeCheck("c-2", "Gate A", Day(3, 2), "Ann", true)); }},
      {"a count", [&] { store->CheckCount(); }},
      {"a new connection", [&] { THistoryStore::OpenServer(address, "Gate A"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "answered";
    } catch (const THistoryError& e) {
      EXPECT_EQ(e.WhatKind(), THistoryError::Kind::Unreachable) << e.what();
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  // thawed is set only when some call still waited after 60 s.
  EXPECT_FALSE(thawed) << "a call waited for the frozen server";

  pg.Thaw();
  // After the thaw, a new connection finds only the check written before the freeze; the one
  // attempted while frozen is not there.
  EXPECT_EQ(THistoryStore::OpenServer(address, "Gate B")->CheckCount(), 1);
}
