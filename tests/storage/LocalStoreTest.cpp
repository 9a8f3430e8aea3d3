#include <gtest/gtest.h>

#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "storage/dDb.h"

#include <sys/stat.h>

using testenv::Hex;
using testenv::ReadText;

namespace {
TDateTime At(int h, int m, int s, int ms = 0) { return TDateTime::FromParts(2026, 5, 4, h, m, s, ms); }
}  // namespace

class LocalStoreTest : public ConfigFixture {
 protected:
  TdmDb& db() { return dmDb(); }
  std::filesystem::path UsersFile() const { return dir / "users.db"; }
};

TEST_F(LocalStoreTest, WearersByIdWithoutRegardToCase) {
  EXPECT_EQ(db().AddUser("Ann"), 1);
  EXPECT_EQ(db().AddUser("ann"), 1);
  EXPECT_EQ(db().AddUser("Bob"), 2);
  EXPECT_EQ(db().AddUser(""), 0);
  EXPECT_EQ(db().GetUserID("ANN"), 1);
  EXPECT_EQ(db().GetUserID(""), 0);
  EXPECT_EQ(db().GetUserID("Cy"), 0);
  EXPECT_EQ(db().GetUser(2), "Bob");
  for (int id : {0, -1, 3}) EXPECT_EQ(db().GetUser(id), "");
  std::vector<std::string> users;
  db().GetUsers(&users);
  EXPECT_EQ(users, (std::vector<std::string>{"Ann", "Bob"}));
  db().GetUsers(nullptr);
  db().Flush();
  EXPECT_EQ(ReadText(UsersFile()), "Ann\r\nBob\r\n");
}

TEST_F(LocalStoreTest, OverlappingWritersLeaveTheWholeNewestList) {
  for (int i = 0; i < 60; ++i) db().AddUser("User" + std::to_string(i));
  db().Flush();
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "User" + std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadText(UsersFile()), expected);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename() == "users.db" ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(LocalStoreTest, FileEncodingsAndClearReloads) {
  // Windows-1252 without a mark, an empty line as a wearer with an empty name.
  testenv::WriteBytes(UsersFile(), Hex("52 E9 6D 79 0D 0A 0D 0A 42 6F 62 0D 0A"));
  db().AddPressure(At(10, 0, 0), 5);
  db().AddAlert(atImpact, 1, 2, At(10, 0, 1));
  db().Clear();
  EXPECT_TRUE(db().TablePressures().empty());
  EXPECT_TRUE(db().TableResults().empty());
  EXPECT_EQ(db().TableUsers(), (std::vector<std::string>{"R\u00E9my", "", "Bob"}));
  db().AddUser("Zo\u00EB");
  db().Flush();
  EXPECT_EQ(ReadText(UsersFile()), "R\xE9my\r\n\r\nBob\r\nZo\xEB\r\n");
  // A name the code page cannot hold moves the file to UTF-8 with a mark instead of losing it.
  db().AddUser("\u0141ukasz");
  db().Flush();
  EXPECT_TRUE(ReadText(UsersFile()).starts_with("\xEF\xBB\xBFR\xC3\xA9my\r\n"));
  db().Clear();
  EXPECT_EQ(db().GetUserID("\u0141UKASZ"), 5) << "letter case beyond ASCII";
  EXPECT_EQ(db().GetUser(5), "\u0141ukasz");
  // A missing file gives no users.
  std::filesystem::remove(UsersFile());
  db().Clear();
  EXPECT_TRUE(db().TableUsers().empty());
}

TEST_F(LocalStoreTest, ChecksAndAlertsInOrder) {
  db().AddUser("Ann");
  db().AddSealoraBegin(1, At(10, 0, 0));
  db().AddAlert(atImpact, 12.5, 8.0, At(10, 0, 10));
  db().AddSealoraEnd(At(10, 0, 45, 900), true);
  std::vector<TReportResult> rows;
  db().GetReports({}, &rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].UserName, "Ann");
  EXPECT_EQ(rows[1].Alert, atSealoraPassed) << "the check takes the end, not the alert";
  EXPECT_EQ(rows[1].SealoraTime, 45);
  EXPECT_EQ(rows[0].Alert, atImpact) << "the alert keeps its own code";
  db().AddSealoraEnd(At(10, 1, 0), false);  // a second end overwrites the same check
  db().GetReports({}, &rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Alert, atSealoraFailed);
  EXPECT_EQ(rows[1].SealoraTime, 60);

  db().Clear();
  db().AddSealoraEnd(At(9, 0, 0), false);  // without a begin: a check of its own, no wearer, no length
  db().AddSealoraBegin(-3, At(11, 0, 0));
  db().GetReports({}, &rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].UserName, "");
  EXPECT_EQ(rows[1].SealoraTime, 0);
  EXPECT_EQ(rows[1].Alert, atSealoraFailed);
  EXPECT_EQ(rows[0].Alert, 0) << "a check not yet ended";
  EXPECT_EQ(db().TableResults()[1]->UserID(), 0) << "a negative wearer counts as none";
  db().Clear();  // between a begin and an end
  db().AddSealoraEnd(At(11, 0, 30), true);

  db().GetReports({}, &rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserName, "");
  EXPECT_EQ(rows[0].SealoraTime, 0);
  EXPECT_EQ(rows[0].Alert, atSealoraPassed);
  ASSERT_EQ(db().TableResults().size(), 1u);
}

TEST_F(LocalStoreTest, ReportRowsNewestFirstThroughTheFilter) {
  db().AddUser("Joanna");
  db().AddUser("ANDY");
  db().AddUser("Bob");
  db().AddSealoraBegin(1, At(8, 0, 0));
  db().AddAlert(atImpact, 12.5, 8.0, At(8, 0, 10));
  db().AddSealoraEnd(At(8, 0, 45, 900), true);
  db().AddSealoraBegin(2, At(9, 0, 0));
  db().AddSealoraEnd(At(9, 1, 0), false);
  db().AddSealoraBegin(3, At(10, 0, 0));
  db().AddSealoraEnd(At(10, 0, 20), true);

  std::vector<TReportResult> rows;
  db().GetReports({}, &rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].UserName, "Bob");
  EXPECT_EQ(rows[2].UserName, "");
  EXPECT_EQ(rows[2].Alert, atImpact);
  EXPECT_EQ(rows[3].UserName, "Joanna");
  EXPECT_EQ(rows[3].SealoraTime, 45);
  EXPECT_TRUE(rows[3].ResultPass);
  EXPECT_EQ(rows[3].Alert, atSealoraPassed);
  EXPECT_EQ(rows[1].Alert, atSealoraFailed);
  EXPECT_TRUE(rows[1].CRCOk);

  struct Case {
    const char* name;
    TReportFilter filter;
    std::vector<std::string> users;
  };
  const std::vector<Case> cases = {
      {"part of a name, any case", {"AN", false, {}, false, {}}, {"ANDY", "Joanna"}},
      {"no match", {"zed", false, {}, false, {}}, {}},
      {"from 09:00: alerts never pass a lower bound", {"", true, At(9, 0, 0), false, {}}, {"Bob", "ANDY"}},
      {"up to 09:00 inclusive, by the start date", {"", false, {}, true, At(9, 0, 0)}, {"ANDY", "", "Joanna"}},
      {"both bounds", {"", true, At(8, 0, 0), true, At(9, 30, 0)}, {"ANDY", "Joanna"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().GetReports(c.filter, &rows);
    std::vector<std::string> users;
    for (const auto& r : rows) users.push_back(r.UserName);
    EXPECT_EQ(users, c.users);
  }
  db().GetReports({}, nullptr);
}

TEST_F(LocalStoreTest, TheFileIsReadBeforeItIsEverWritten) {
  testenv::WriteBytes(UsersFile(), Hex("41 6E 6E 0D 0A 42 6F 62 0D 0A 43 79 0D 0A"));  // Ann, Bob, Cy
  TdmDb store(UsersFile());  // as a front end that never calls Clear
  EXPECT_EQ(store.GetUserID("Bob"), 2);
  EXPECT_EQ(store.AddUser("Dee"), 4);
  store.Flush();
  EXPECT_EQ(ReadText(UsersFile()), "Ann\r\nBob\r\nCy\r\nDee\r\n");
}

TEST_F(LocalStoreTest, ClearRightAfterAddUserKeepsTheNewWearer) {
  for (int i = 0; i < 50; ++i) {
    const std::string name = "W" + std::to_string(i);
    db().AddUser(name);
    db().Clear();  // the writer of the new list may still be running
    ASSERT_GT(db().GetUserID(name), 0) << name;
  }
  db().Flush();
  EXPECT_EQ(TdmDb(UsersFile()).TableUsers().size(), 50u);
}

TEST_F(LocalStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  std::filesystem::create_directory(UsersFile());  // exists, cannot be read
  TdmDb store(UsersFile());
  EXPECT_NE(store.LoadError().find(UsersFile().string()), std::string::npos) << store.LoadError();
  EXPECT_EQ(store.AddUser("Ann"), 1) << "the list in memory still serves";
  store.Flush();
  EXPECT_TRUE(std::filesystem::is_directory(UsersFile()));
  try {
    store.Clear();
    ADD_FAILURE() << "the read error reaches the caller of Clear";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(UsersFile().string()), std::string::npos);
  }
  EXPECT_EQ(store.GetUserID("Ann"), 1) << "and the list stays as it was";
  // Once the file can be read, the wearers that could not be written are kept and written.
  std::filesystem::remove(UsersFile());
  testenv::WriteBytes(UsersFile(), Hex("42 6F 62 0D 0A"));  // Bob
  store.Clear();
  EXPECT_EQ(store.TableUsers(), (std::vector<std::string>{"Bob", "Ann"}));
  store.Flush();
  EXPECT_EQ(ReadText(UsersFile()), "Bob\r\nAnn\r\n");
  EXPECT_EQ(store.LoadError(), "");
}

TEST_F(LocalStoreTest, AWearerWhoseWritingFailedIsKeptAndWrittenAgain) {
  const auto folder = dir / "later";
  TdmDb store(folder / "users.db");  // its folder does not exist yet: every write fails
  store.AddUser("Ann");
  store.Clear();
  EXPECT_EQ(store.GetUserID("Ann"), 1);
  std::filesystem::create_directory(folder);
  store.Clear();
  store.Flush();
  EXPECT_EQ(ReadText(folder / "users.db"), "Ann\r\n");
}

TEST_F(LocalStoreTest, ALineBreakInANameFromASensorMakesOneWearer) {
  EXPECT_EQ(db().AddUser("Ann\r\nBob"), 1);
  EXPECT_EQ(db().AddUser("Cy\nDee\rEd"), 2);
  EXPECT_EQ(db().GetUserID("ann\r\nbob"), 1) << "the name as the sensor sent it still finds its wearer";
  EXPECT_EQ(db().AddUser("Ann\r\nBob"), 1);
  EXPECT_EQ(db().GetUser(1), "Ann  Bob");
  db().Flush();
  EXPECT_EQ(ReadText(UsersFile()), "Ann  Bob\r\nCy Dee Ed\r\n");
  EXPECT_EQ(TdmDb(UsersFile()).TableUsers(), (std::vector<std::string>{"Ann  Bob", "Cy Dee Ed"}));
}

TEST_F(LocalStoreTest, TheFileIsForTheUsersEyesOnly) {
  // Names of people: not readable by others, whatever the umask lets through.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove(UsersFile());
    const mode_t old = ::umask(mask);
    TdmDb store(UsersFile());
    store.AddUser("Ann");
    store.Flush();
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(UsersFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LocalStoreTest, AlarmsAndSamplesAreBoundedWithEveryCheckKept) {
  const size_t maxAlarms = TdmDb::kMaxAlarmRows;
  db().AddSealoraBegin(0, At(9, 0, 0));
  db().AddSealoraEnd(At(9, 0, 30), true);
  db().AddSealoraBegin(0, At(9, 1, 0));  // still open while alarms flood in
  const int flood = static_cast<int>(maxAlarms) * 3;
  for (int i = 0; i < flood; ++i) db().AddAlert(atImpact, i, 0, At(10, 0, 0));
  db().AddSealoraEnd(At(9, 1, 30), false);
  const auto& rows = db().TableResults();
  size_t alarms = 0, checks = 0;
  for (const auto& r : rows) (r->IsAlarm() ? alarms : checks) += 1;
  EXPECT_EQ(checks, 2u);
  EXPECT_GE(alarms, maxAlarms);
  EXPECT_LE(alarms, maxAlarms + maxAlarms / 4);
  EXPECT_EQ(rows.back()->ValueMeasured(), flood - 1) << "the newest alarms are kept";
  EXPECT_FALSE(rows[1]->Pass()) << "the open check is ended, not another row";
  EXPECT_EQ(rows[1]->StopDate(), At(9, 1, 30));
  EXPECT_TRUE(rows[0]->Pass());

  const size_t maxSamples = TdmDb::kMaxPressures;
  for (size_t i = 0; i < maxSamples * 2; ++i) db().AddPressure(At(11, 0, 0), static_cast<int32_t>(i));
  EXPECT_GE(db().TablePressures().size(), maxSamples);
  EXPECT_LE(db().TablePressures().size(), maxSamples + maxSamples / 4);
  EXPECT_EQ(db().TablePressures().back()->Pressure(), static_cast<int32_t>(maxSamples * 2 - 1));
}
