// The history in an SQLite file: what it keeps, what it lists, and files it must not touch.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <cmath>
#include <thread>

#include "fakes/TestEnv.h"
#include "storage/HistoryStore.h"

namespace fs = std::filesystem;
using namespace history;

namespace {

TMoment At(int day, int hour, int minute = 0, int second = 0) {
  return TMoment{TDateTime::FromParts(2026, 11, day, hour, minute, second), 3600};
}

std::vector<int32_t> Breathing(int n) {
  std::vector<int32_t> curve;
  for (int i = 0; i < n; ++i) curve.push_back(static_cast<int32_t>(-250 + 180 * std::sin(i / 12.0) + (i * 7919) % 13));
  return curve;
}

TCheck MakeCheck(const std::string& wearer, TMoment started, bool passed, const std::string& serial = "SN-0001") {
  TCheck c;
  c.Started = started;
  c.Ended = TMoment{started.Local.AddSeconds(60), started.OffsetSeconds};
  c.Passed = passed;
  c.Wearer = wearer;
  c.Model = "SL4710";
  c.Serial = serial;
  c.Mac = "C0:FF:EE:00:00:01";
  c.Firmware = "2.3";
  c.Link = "BLE";
  c.Threshold = 35.5;
  c.RateHz = 20;
  c.Curve = Breathing(1200);
  return c;
}

// A filter with one part set; designated initialisers would warn about the parts left out.
template <typename Set>
TFilter Where(Set set) {
  TFilter f;
  set(f);
  return f;
}

TAlert Fall(TMoment raised) {
  TAlert a;
  a.Code = 0x21;
  a.Name = "Fall";
  a.Raised = raised;
  return a;
}

std::string Bytes(const fs::path& p) { return testenv::ReadText(p); }

struct HistoryStoreTest : ::testing::Test {
  fs::path dir = testenv::MakeTempDir("sealora-history");
  fs::path file = dir / "history.db";
  void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(HistoryStoreTest, ACheckComesBackWithItsCurveAfterReopening) {
  TCheck check = MakeCheck("Zoë Ångström", At(3, 9, 15, 30), true);
  {
    auto store = THistoryStore::OpenFile(file, "Gate 1");
    const int64_t id = store->AddCheck(check);
    EXPECT_GT(id, 0);
  }
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  const auto list = store->Checks({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Curve.empty()) << "lists leave curves out unless asked";
  EXPECT_EQ(list[0].CurveSamples, 1200);
  const auto opened = store->Check(list[0].Id);
  ASSERT_TRUE(opened);
  check.Id = opened->Id;
  check.Uid = opened->Uid;
  check.Station = "Gate 1";
  check.CurveSamples = 1200;
  EXPECT_EQ(*opened, check);
  EXPECT_EQ(store->Wearers(), std::vector<std::string>{"Zoë Ångström"});
}

TEST_F(HistoryStoreTest, FiltersByWearerSensorResultDateAndStation) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  store->AddCheck(MakeCheck("Joanna", At(1, 8), true, "SN-A"));
  store->AddCheck(MakeCheck("ANDY", At(2, 8), false, "SN-B"));
  store->AddCheck(MakeCheck("Bob", At(3, 8), true, "SN-A"));
  TCheck other = MakeCheck("Ann_1%", At(4, 8), false, "SN-C");
  other.Station = "Gate 2";
  store->AddCheck(other);

  const auto wearers = [&](TFilter f) {
    std::vector<std::string> names;
    for (const TCheck& c : store->Checks(f)) names.push_back(c.Wearer);
    return names;
  };
  struct Case {
    const char* what;
    TFilter filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"everything, newest first", {}, {"Ann_1%", "Bob", "ANDY", "Joanna"}},
      {"a part of the name in any case", Where([](TFilter& f) { f.Wearer = "aN"; }), {"Ann_1%", "ANDY", "Joanna"}},
      {"LIKE's wildcards are plain letters", Where([](TFilter& f) { f.Wearer = "_1%"; }), {"Ann_1%"}},
      {"no name holds it", Where([](TFilter& f) { f.Wearer = "zz"; }), {}},
      {"serial part", Where([](TFilter& f) { f.Sensor = "sn-a"; }), {"Bob", "Joanna"}},
      {"MAC part", Where([](TFilter& f) { f.Sensor = "c0:ff"; }), {"Ann_1%", "Bob", "ANDY", "Joanna"}},
      {"passed", Where([](TFilter& f) { f.Passed = true; }), {"Bob", "Joanna"}},
      {"failed", Where([](TFilter& f) { f.Passed = false; }), {"Ann_1%", "ANDY"}},
      {"date range, both ends inclusive", Where([](TFilter& f) { f.From = At(2, 8).Local; f.To = At(3, 8).Local; }), {"Bob", "ANDY"}},
      {"station", Where([](TFilter& f) { f.Station = "Gate 2"; }), {"Ann_1%"}},
      {"limit takes the newest", Where([](TFilter& f) { f.Limit = 2; }), {"Ann_1%", "Bob"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wearers(c.filter), c.expected) << c.what;
}

TEST_F(HistoryStoreTest, TheSameCheckReportAndWearerAreStoredOnce) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  TCheck check = MakeCheck("Ann", At(1, 8), true);
  check.Uid = "fixed-uid";
  const int64_t first = store->AddCheck(check);
  EXPECT_EQ(store->AddCheck(check), first);
  EXPECT_EQ(store->CheckCount(), 1);

  TStoredReport report;
  report.Serial = "SN-1";
  report.Code = 0x12;
  report.Wearer = "ann";
  report.Raw = {0x12, 0x00, 0x01, 0x02};
  EXPECT_TRUE(store->AddReport(report));
  EXPECT_FALSE(store->AddReport(report)) << "the same report read again";
  report.Serial = "SN-2";
  EXPECT_TRUE(store->AddReport(report)) << "the same bytes from another sensor are another report";
  EXPECT_EQ(store->Reports({}).size(), 2u);
  store->AddWearer("ANN");
  EXPECT_EQ(store->Wearers(), std::vector<std::string>{"Ann"}) << "kept as first written";
}

TEST_F(HistoryStoreTest, FiguresThatAreNoNumbersDoNotCostTheCheck) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  TCheck check = MakeCheck("Ann", At(1, 8), true);
  check.Threshold = std::nan("");
  check.RateHz = INFINITY;
  store->AddCheck(check);
  TAlert alert = Fall(At(1, 9));
  alert.Measured = -INFINITY;
  store->AddAlert(alert);
  ASSERT_EQ(store->Checks({}).size(), 1u);
  EXPECT_EQ(store->Checks({})[0].Threshold, 0.0);
  EXPECT_EQ(store->Alerts({}).size(), 1u);
}

TEST_F(HistoryStoreTest, AnAlarmIsCancelledLater) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  TAlert alert;
  alert.Code = 0x21;
  alert.Name = "Fall";
  alert.Raised = At(5, 10);
  alert.Measured = -1.25;
  alert.Wearer = "Joanna";
  const int64_t id = store->AddAlert(alert);
  EXPECT_EQ(store->Alerts(Where([](TFilter& f) { f.Wearer = "AN"; })).size(), 1u) << "found by a part of the wearer";
  EXPECT_EQ(store->Alerts(Where([](TFilter& f) { f.Wearer = "bob"; })).size(), 0u);
  EXPECT_FALSE(store->Alerts({})[0].Cancelled);
  store->SetAlertCancelled(id, At(5, 10, 0, 12));
  const auto alerts = store->Alerts({});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Cancelled, At(5, 10, 0, 12));
  EXPECT_EQ(alerts[0].Measured, -1.25);
}

TEST_F(HistoryStoreTest, FilesThatAreNotOursAreReportedByNameAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    THistoryError::Kind kind;
  };
  const Case cases[] = {
      {"random bytes", [](const fs::path& p) { testenv::WriteBytes(p, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'}); },
       THistoryError::Kind::Corrupt},
      {"a damaged database",
       [](const fs::path& p) {
         { THistoryStore::OpenFile(p, "x")->AddCheck(MakeCheck("Ann", At(1, 1), true)); }
         std::string bytes = testenv::ReadText(p);
         for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
         testenv::WriteBytes(p, platform::Bytes(bytes.begin(), bytes.end()));
       },
       THistoryError::Kind::Corrupt},
      {"another program's database",
       [](const fs::path& p) {
         {
           QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
           db.setDatabaseName(QString::fromStdString(p.string()));
           ASSERT_TRUE(db.open());
           QSqlQuery(db).exec("CREATE TABLE invoices (n INTEGER)");
           db.close();
         }
         QSqlDatabase::removeDatabase("foreign");
       },
       THistoryError::Kind::Foreign},
      {"a newer version's",
       [](const fs::path& p) {
         auto store = THistoryStore::OpenFile(p, "x");
         QSqlQuery(QSqlDatabase::database(store->ConnectionName()))
             .exec("UPDATE meta SET value = '99' WHERE key = 'schema'");
       },
       THistoryError::Kind::Newer},
      {"a folder under the file's name", [](const fs::path& p) { fs::create_directory(p); },
       THistoryError::Kind::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir / (std::string(c.what) + ".db");
    c.make(p);
    const std::string before = fs::is_regular_file(p) ? Bytes(p) : "";
    try {
      THistoryStore::OpenFile(p, "Gate 1");
      ADD_FAILURE() << "opened";
    } catch (const THistoryError& e) {
      EXPECT_EQ(e.WhatKind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
    if (fs::is_regular_file(p)) {
      EXPECT_EQ(Bytes(p), before) << "the file is left exactly as it was";
    }
  }
}

TEST_F(HistoryStoreTest, ABackupWhileAnotherConnectionWritesIsWholeAndOpens) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  for (int i = 0; i < 20; ++i) store->AddCheck(MakeCheck("Ann", At(1, i), true));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto other = THistoryStore::OpenFile(file, "Gate 1");
    while (!stop) {
      other->AddCheck(MakeCheck("Bob", At(2, 1), false));
      ++written;
    }
  });
  while (written < 5) std::this_thread::yield();
  const fs::path copy = dir / "backup.db";
  store->Backup(copy);
  stop = true;
  writer.join();
  auto restored = THistoryStore::OpenFile(copy, "Gate 1");
  EXPECT_GE(restored->CheckCount(), 25);
  EXPECT_EQ(restored->Checks(Where([](TFilter& f) { f.Wearer = "Ann"; })).size(), 20u);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(HistoryStoreTest, RowsMoveToAnotherStoreInOrderAndOnce) {
  auto local = THistoryStore::OpenFile(file, "Gate 1");
  auto shared = THistoryStore::OpenFile(dir / "shared.db", "Gate 1");
  for (int i = 0; i < 5; ++i) local->AddCheck(MakeCheck("Ann", At(1, i), i % 2 == 0));
  local->AddAlert(Fall(At(1, 6)));
  EXPECT_EQ(local->PendingCount(), 7) << "five checks, an alarm, a wearer";
  EXPECT_EQ(local->MoveTo(*shared, 3), 3);
  EXPECT_EQ(local->MoveTo(*shared), 4);
  EXPECT_EQ(local->MoveTo(*shared), 0);
  EXPECT_EQ(local->PendingCount(), 0);
  // Killed between the server's commit and the local marks: everything goes again, nothing doubles.
  QSqlQuery(QSqlDatabase::database(local->ConnectionName())).exec("UPDATE checks SET moved = 0");
  EXPECT_EQ(local->MoveTo(*shared), 5);
  const auto moved = shared->Checks({});
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved[0].Started, At(1, 4));
  EXPECT_EQ(shared->Check(moved[0].Id)->Curve.size(), 1200u);
  // A cancel after the alarm moved goes too.
  local->SetAlertCancelled(local->Alerts({})[0].Id, At(1, 7));
  EXPECT_EQ(local->MoveTo(*shared), 1);
  EXPECT_EQ(shared->Alerts({})[0].Cancelled, At(1, 7));
}

TEST_F(HistoryStoreTest, PruneKeepsWhatHasNotReachedTheServer) {
  auto store = THistoryStore::OpenFile(file, "Gate 1");
  store->AddCheck(MakeCheck("Old", At(1, 8), true));
  store->AddCheck(MakeCheck("New", At(20, 8), true));
  EXPECT_EQ(store->Prune(At(10, 0).Local, true), 0);
  EXPECT_EQ(store->Prune(At(10, 0).Local), 1);
  ASSERT_EQ(store->Checks({}).size(), 1u);
  EXPECT_EQ(store->Checks({})[0].Wearer, "New");
}

TEST_F(HistoryStoreTest, TheOutboxKeepsOrderLimitsAndItsStateAcrossReopening) {
  const auto record = [](int i, TMoment created) {
    return TOutboxRecord{0, "{\"DeviceUID\":\"SN-1\"}", "/records", 0, "{\"Pressure\": " + std::to_string(i) + "}",
                         true, created};
  };
  {
    auto store = THistoryStore::OpenFile(file, "A");
    store->AddToOutbox(record(0, At(1, 8)));  // older than the age limit below
    for (int i = 1; i <= 9; ++i) EXPECT_GT(store->AddToOutbox(record(i, TMoment::Now())), 0);
    const auto head = store->OutboxHead(4);
    ASSERT_EQ(head.size(), 4u);
    EXPECT_EQ(head[1].Body, "{\"Pressure\": 1}");
    EXPECT_EQ(head[1].Login, "{\"DeviceUID\":\"SN-1\"}");
    EXPECT_TRUE(head[1].IsArray);
    EXPECT_EQ(store->OutboxHead(2, head[1].Id).front().Body, "{\"Pressure\": 2}") << "after a given id";
    store->RemoveFromOutbox(head[1].Id, head[1].Id, At(2, 9));
    store->NoteOutboxError("No answer from the cloud server", At(2, 10));
    // The one from November goes for its age, then the oldest until the bodies fit in 3 x 15 bytes.
    EXPECT_EQ(store->DropFromOutbox(45, TDateTime::Now().AddSeconds(-86400)), 6);
  }
  auto store = THistoryStore::OpenFile(file, "A");
  const TOutboxStats stats = store->OutboxStats();
  EXPECT_EQ(stats.Count, 3);
  EXPECT_EQ(stats.Bytes, 45);
  EXPECT_EQ(stats.Dropped, 6);
  ASSERT_TRUE(stats.LastSuccess && stats.LastErrorAt && stats.LastDrop);
  EXPECT_EQ(*stats.LastSuccess, At(2, 9));
  EXPECT_EQ(stats.LastError, "No answer from the cloud server");
  std::vector<std::string> left;
  for (const auto& r : store->OutboxHead(10)) left.push_back(r.Body);
  EXPECT_EQ(left, (std::vector<std::string>{"{\"Pressure\": 7}", "{\"Pressure\": 8}", "{\"Pressure\": 9}"}));
}

TEST_F(HistoryStoreTest, AFileOfTheFirstSchemaGainsTheOutboxAndKeepsItsChecks) {
  {
    auto store = THistoryStore::OpenFile(file, "A");
    store->AddCheck(MakeCheck("Ann", At(1, 1), true));
  }
  {
    // What the first version of the program left behind.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "v1");
    db.setDatabaseName(QString::fromStdString(file.string()));
    ASSERT_TRUE(db.open());
    QSqlQuery(db).exec("DROP TABLE outbox");
    QSqlQuery(db).exec("UPDATE meta SET value = '1' WHERE key = 'schema'");
    db.close();
  }
  QSqlDatabase::removeDatabase("v1");
  auto store = THistoryStore::OpenFile(file, "A");
  EXPECT_EQ(store->CheckCount(), 1);
  EXPECT_GT(store->AddToOutbox(TOutboxRecord{0, "{}", "/records", 0, "{}", false, TMoment::Now()}), 0);
}

TEST(HistoryCurve, SamplesSurviveTheCompactForm) {
  const std::vector<std::vector<int32_t>> cases = {
      {}, {0}, {INT32_MAX, INT32_MIN, 0, -1, 1}, Breathing(1200)};
  for (const auto& samples : cases) EXPECT_EQ(DecodeCurve(EncodeCurve(samples)), samples);
  const TBytes compact = EncodeCurve(Breathing(1200));
  EXPECT_LT(compact.size(), 1200u * 2) << "about a byte or two a sample";
  // Cut anywhere: what was whole comes back, nothing made up.
  for (size_t cut = 0; cut < compact.size(); cut += 97) {
    const auto part = DecodeCurve(TBytes(compact.begin(), compact.begin() + cut));
    const auto whole = Breathing(1200);
    ASSERT_LE(part.size(), whole.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
  }
  EXPECT_TRUE(DecodeCurve({9, 1, 2}).empty()) << "an unknown format";
  // A step no two samples can make (here the largest varint there is) ends the curve, without overflow.
  EXPECT_EQ(DecodeCurve({1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
            std::vector<int32_t>{2});
}

TEST(HistoryMoment, Iso8601CarriesTheOffset) {
  EXPECT_EQ((TMoment{TDateTime::FromParts(2026, 12, 13, 8, 5, 9), 3600}).Iso8601(), "2026-12-13T08:05:09+01:00");
  EXPECT_EQ((TMoment{TDateTime::FromParts(2026, 12, 13, 8, 5, 9, 250), -16200}).Iso8601(),
            "2026-12-13T08:05:09.250-04:30");
  EXPECT_EQ((TMoment{TDateTime::FromParts(2026, 12, 13, 8, 5, 9), 0}).Iso8601(), "2026-12-13T08:05:09Z");
  // A damaged row's offset: printed, not overflowed.
  EXPECT_EQ((TMoment{TDateTime::FromParts(2026, 12, 13), INT32_MIN}).Iso8601(), "2026-12-13T00:00:00-596523:14");
}

TEST(HistoryServerAddress, ParsesWhatAUserTypes) {
  const auto a = TServerAddress::Parse("postgresql://officer:s%40cret@db.site.example:6543/fit?sslmode=require");
  EXPECT_EQ(a.Host, "db.site.example");
  EXPECT_EQ(a.Port, 6543);
  EXPECT_EQ(a.Database, "fit");
  EXPECT_EQ(a.User, "officer");
  EXPECT_EQ(a.Password, "s@cret");
  EXPECT_TRUE(a.Tls);
  EXPECT_EQ(a.Display(), "postgresql://officer@db.site.example:6543/fit?sslmode=require");
  for (const char* bad : {"http://host/db", "postgresql:///db", "postgresql://h:99999/db", "postgresql://h/db?sslmode=maybe",
                          "not an address"})
    EXPECT_THROW(TServerAddress::Parse(bad), std::invalid_argument) << bad;
}
