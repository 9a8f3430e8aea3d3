// The local recorder alone on a session of fakes: what reaches the local store.
#include <gtest/gtest.h>

#include "app/LocalRecorder.h"
#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

using testenv::Hex;

class LocalRecorderTest : public ConfigFixture {
 protected:
  void TearDown() override {
    recorder.reset();
    rig.reset();
    ConfigFixture::TearDown();
  }
  // The recorder is created before the link comes up, so it sees the device name. The scope
  // chooses what it records, and by default it is the brace-initialised TScope.
  void Start(const std::string& device, TLocalRecorder::TScope scope = {}) {
    rig = std::make_unique<FakeRig>(FakeRig::Options{.services = false});
    recorder = std::make_unique<TLocalRecorder>(*rig->session, scope);
    rig->ConnectLocal();
    rig->ftdi->SimData(cmdDeviceName, bytes::FromText(device));
  }
  // Unlike the history tests, times here are whole seconds.
  void Sample(int32_t value, int64_t second) {
    rig->ftdi->SimData(cmdPressure, bytes::FromUInt32(static_cast<uint32_t>(value)), TDateTime::FromSeconds(second));
  }
  void Alert(const char* hex, int64_t second) { rig->ftdi->SimData(cmdAlert, Hex(hex), TDateTime::FromSeconds(second)); }
  void Report(const std::string& wearer) { rig->ftdi->SimReport(wearer); }
  // The database is flushed first so pending writes reach users.db. A missing file reads as an
  // empty string, which the tests treat as not yet written.
  std::string UsersFile() {
    dmDb().Flush();
    return std::filesystem::exists(dir / "users.db") ? testenv::ReadText(dir / "users.db") : std::string();
  }

  std::unique_ptr<FakeRig> rig;
  std::unique_ptr<TLocalRecorder> recorder;
};

TEST_F(LocalRecorderTest, EachSampleStoredIsTheMeanOfTheLastThree) {
  Start("SL4710_A");
  std::vector<std::optional<double>> means;
  // Each sample's time is 1700000000 plus its value, so the stored times also show which sample a
  // mean was stored under.
  for (const int32_t p : {3, 6, 10, 12, -30, -1}) {
    Sample(p, 1700000000 + p);
    means.push_back(recorder->Average());
  }
  // The mean needs three samples, e.g. 3, 6 and 10 give 19/3. Then 6, 10, 12 give 28/3; 10, 12,
  // -30 give -8/3; 12, -30, -1 give -19/3.
  EXPECT_EQ(means, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 19.0 / 3, 28.0 / 3, -8.0 / 3,
                                                        -19.0 / 3}));
  std::vector<std::pair<int64_t, int32_t>> stored;
  for (const auto& r : dmDb().TablePressures()) stored.emplace_back(r->DateTime().Seconds(), r->Pressure());
  // 19/3 is stored as 6 and -8/3 as -2, the integer part toward zero, each at the time of the
  // third sample in its window.
  EXPECT_EQ(stored, (std::vector<std::pair<int64_t, int32_t>>{
                        {1700000010, 6}, {1700000012, 9}, {1699999970, -2}, {1699999999, -6}}))
      << "each the mean cut towards zero, at its sample's time";
  // After a reset, two new samples give no mean yet; the third gives the mean of 100 alone.
  recorder->ResetAverage();
  Sample(100, 1700000100);
  Sample(100, 1700000101);
  EXPECT_EQ(recorder->Average(), std::nullopt) << "the next sensor starts a fresh mean";
  Sample(100, 1700000102);
  EXPECT_EQ(recorder->Average(), 100.0);
}

TEST_F(LocalRecorderTest, ChecksBreathingEventsAndAlarms) {
  struct Case {
    const char* name;
    const char* device;
    bool alarmsListed;
    std::vector<const char*> alerts;
    // Each stored result: user, alert code, pass, measured, reference.
    std::vector<std::tuple<int32_t, uint8_t, bool, double, double>> results;
  };
  // Results list user, alert code, pass flag, measured and reference values. Breathing events and
  // alarms carry user 0. The SL4720 check with a trailing value is expected under the default
  // wearer (1), not under the one CheckUserID returns.
  const std::vector<Case> cases = {
      {"an SL4710's check under the chosen wearer", "SL4710_A", false, {"11", "12"}, {{2, 0x12, true, 0, 0}}},
      {"a failed check", "SL4710_A", false, {"11", "13"}, {{2, 0x13, false, 0, 0}}},
      {"an SL4720's check under the default wearer", "SL4720_A", true, {"11 00 00 00 01", "12"},
       {{1, 0x12, true, 0, 0}}},
      {"breathing events", "SL4710_A", false, {"14", "15 01 02"}, {{0, 0x14, false, 0, 0}, {0, 0x15, false, 0, 0}}},
      {"an alarm with its values, while alarms are listed", "SL4720_A", true, {"20 00 00 00 64 FF FF FF 38"},
       {{0, 0x20, false, 1.0, -2.0}}},
      {"an alarm without its values", "SL4720_A", true, {"25 00 00"}, {{0, 0x25, false, 0, 0}}},
      {"no alarm while none are listed", "SL4720_A", false, {"20 00 00 00 64"}, {}},
      {"LED states and unknown codes are not stored", "SL4720_A", true, {"55", "40", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the database and adds Default before Chosen, so they get ids 1 and 2 as the
    // expected user ids assume.
    dmDb().Clear();
    dmDb().AddUser("Default");
    dmDb().AddUser("Chosen");
    Configuration().SetDefaultUserName("Default");
    Start(c.device);
    // The callbacks are set after Start; the recorder consults them when an alert arrives.
    recorder->CheckUserID = [] { return 2; };
    const bool listed = c.alarmsListed;
    recorder->RecordAlarms = [listed] { return listed; };
    // Each alert is sent one second after the previous one.
    int64_t at = 1700000000;
    for (const char* a : c.alerts) Alert(a, at++);
    std::vector<std::tuple<int32_t, uint8_t, bool, double, double>> results;
    for (const auto& r : dmDb().TableResults())
      results.emplace_back(r->UserID(), r->Alert(), r->Pass(), r->ValueMeasured(), r->ValueReference());
    EXPECT_EQ(results, c.results);
  }
}

TEST_F(LocalRecorderTest, TheWearersOfAReadAreWrittenOnceWhenItEnds) {
  // Only wearers are recorded here. A read of three reports sets the pace: names go into the users
  // table at once, but users.db waits for the read to end.
  Start("SL4720_A", {.Run = false, .Wearers = true});
  rig->session->FillHistoryRecords(-1, 3);
  Report("Ann");
  Report("N/A");
  EXPECT_EQ(dmDb().GetUserID("Ann"), 1) << "in the list at once";
  EXPECT_EQ(dmDb().TableUsers().size(), 1u) << "N/A is nobody";
  EXPECT_EQ(UsersFile(), "") << "not written while the read goes on";
  Report("Bob");
  // The file holds one name per line, each ended by CR LF; N/A never appears.
  EXPECT_EQ(UsersFile(), "Ann\r\nBob\r\n");
  // A read cut short: written when the recorder goes.
  rig->session->FillHistoryRecords(-1, 2);
  Report("Cy");
  EXPECT_EQ(UsersFile(), "Ann\r\nBob\r\n");
  // Destroying the recorder writes the wearers of a read still open.
  recorder.reset();
  EXPECT_EQ(UsersFile(), "Ann\r\nBob\r\nCy\r\n");
}

TEST_F(LocalRecorderTest, EachScopeRecordsOnlyItsOwn) {
  // With Run off, samples and alerts leave no pressure rows, no results and no mean.
  Start("SL4710_A", {.Run = false, .Wearers = true});
  for (int i = 0; i < 3; ++i) Sample(5, 1700000000 + i);
  Alert("11", 1700000010);
  EXPECT_TRUE(dmDb().TablePressures().empty());
  EXPECT_TRUE(dmDb().TableResults().empty());
  EXPECT_EQ(recorder->Average(), std::nullopt);

  // A second Start replaces rig and recorder; with Wearers off, a report adds no user.
  Start("SL4710_A", {.Run = true, .Wearers = false});
  rig->session->FillHistoryRecords(-1, 1);
  Report("Ann");
  EXPECT_TRUE(dmDb().TableUsers().empty());
}
