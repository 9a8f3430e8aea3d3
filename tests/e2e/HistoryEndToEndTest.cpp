// The history with the real pieces: a virtual sensor's check over USB into history.db, and
// sealora-cli listing, exporting and copying what is kept.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "app/HistoryService.h"
#include "fakes/SensorRig.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
using testenv::WaitFor;
namespace fs = std::filesystem;

namespace {

// The sensor rig with a history service writing to history.db in the test directory, for station
// "Bay 4".
class HistoryEndToEndTest : public SensorRig {
 protected:
  void SetUp() override {
    SensorRig::SetUp();
    THistoryService::TOptions o;
    o.File = dir / "history.db";
    o.Station = "Bay 4";
    UseHistoryService(std::make_unique<THistoryService>(o));
  }
  void TearDown() override {
    SensorRig::TearDown();
    // The history service goes after the rig's own teardown.
    UseHistoryService(nullptr);
  }
};

}  // namespace

TEST_F(HistoryEndToEndTest, AVirtualSensorsCheckIsKeptWithItsCurve) {
  inMemory = true;
  StartSensor();
  ASSERT_TRUE(Connect());
  // The threshold answer must arrive first, so SLActivatPt is known when the stored threshold is
  // compared.
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdThreshold); }, 10s));
  size_t before = 0;
  ASSERT_TRUE(WaitFor([&] { return !pressures.empty(); }, 5s)) << "the sensor breathes";
  sensor->PlayCheck(true, 1500ms);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 1; }, 5s));
  // Counted from the first alert, so during is the number of samples that arrived while the check
  // was stored.
  before = pressures.size();
  ASSERT_TRUE(WaitFor([] { return History()->Local()->CheckCount() == 1; }, 10s));
  const size_t during = pressures.size() - before;

  const auto list = History()->Checks({});
  ASSERT_EQ(list.Checks.size(), 1u);
  EXPECT_EQ(list.Notice, "");
  const auto check = History()->Check(list.Checks[0].Uid);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->Passed);
  EXPECT_EQ(check->Station, "Bay 4");
  EXPECT_EQ(check->Link, CONN_FTDI);
  EXPECT_EQ(check->Serial, session->SerialNumber());
  EXPECT_FALSE(check->Serial.empty());
  EXPECT_DOUBLE_EQ(check->Threshold, session->SLActivatPt());
  // Every sample between the check's two alerts, as the sensor sent it.
  EXPECT_GE(check->Curve.size() + 1, during);
  EXPECT_GT(check->Curve.size(), 5u);
  EXPECT_GT(check->RateHz, 0);
  EXPECT_GE(check->Ended.Local, check->Started.Local);
}

namespace {

// The CLI runs with home as XDG_DATA_HOME, so it finds the history at home/Orvantis/history.db,
// which SetUp fills with four checks.
class HistoryCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testenv::MakeTempDir("sealora-cli-history");
    data = home / "Orvantis";
    fs::create_directories(data);
    auto store = history::THistoryStore::OpenFile(data / "history.db", "Bay 4");
    // Names with quotes and a comma, non-ASCII letters, a formula-like text and a line break, to
    // test quoting in every output.
    const char* names[] = {"O'Brien, \"Pat\"", "Zoë Ångström", "=1+2", "line\nbreak"};
    for (int i = 0; i < 4; ++i) {
      history::TCheck c;
      // Checks on 10 to 13 November, one per day, each lasting 61 s; even indexes pass.
      c.Started = history::TMoment{TDateTime::FromParts(2026, 11, 10 + i, 9, 30), 3600};
      c.Ended = history::TMoment{c.Started.Local.AddSeconds(61), 3600};
      c.Passed = i % 2 == 0;
      c.Wearer = names[i];
      c.Model = "SL4710";
      c.Serial = "SN-" + std::to_string(i);
      c.RateHz = 20;
      // 1200 samples cycling through -300 to -261.
      for (int s = 0; s < 1200; ++s) c.Curve.push_back(-300 + s % 40);
      store->AddCheck(c);
    }
  }
  void TearDown() override { fs::remove_all(home); }
  testenv::RunResult Cli(std::vector<std::string> args) {
    return testenv::Run(SEALORA_CLI, args, 60s, {{"XDG_DATA_HOME", home.string()}, {"QT_QPA_PLATFORM", "offscreen"}});
  }
  fs::path home, data;
};

}  // namespace

TEST_F(HistoryCliTest, ListsFiltersExportsAndCopies) {
  // Only the checks of 11 and 12 November match; the first row is that of the 12th, so the list
  // puts the newest first.
  auto r = Cli({"history", "list", "--format", "json", "--from", "2026-11-11", "--to", "2026-11-12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
  ASSERT_EQ(rows.size(), 2) << r.out;
  EXPECT_EQ(rows[0].toObject()["wearer"].toString().toStdString(), "=1+2") << "JSON keeps text as it is";

  // "ÅNG" must match Ångström regardless of case, and of the failed checks (odd indexes) only
  // Zoë's has that text; O'Brien passed.
  r = Cli({"history", "list", "--wearer", "ÅNG", "--result", "fail"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Zoë Ångström"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("O'Brien"), std::string::npos) << r.out;

  // The CSV as a spreadsheet program's reader takes it.
  const fs::path csv = home / "checks.csv";
  r = Cli({"history", "export", csv.string(), "--separator", "semicolon"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Python's csv module reads the file, skipping the byte-order mark, and prints the wearer column
  // of each row joined by "|".
  const auto py = testenv::Run(
      "python3",
      {"-c",
       "import csv,sys\n"
       "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline=''),delimiter=';'))\n"
       "w=rows[0].index(next(h for h in rows[0] if h.lower()=='wearer'))\n"
       "print('|'.join(r[w] for r in rows[1:]))",
       csv.string()},
      30s);
  ASSERT_EQ(py.exitCode, 0) << py.err;
  // Newest first; the formula-like name gets a leading apostrophe in the CSV, and the line break
  // and quotes survive the quoting.
  EXPECT_EQ(py.out, "line\nbreak|'=1+2|Zoë Ångström|O'Brien, \"Pat\"\n");

  const fs::path pdf = home / "period.pdf";
  // "sn-0" selects the check with serial SN-0 regardless of case.
  r = Cli({"history", "export", pdf.string(), "--sensor", "sn-0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto text = testenv::Run("pdftotext", {pdf.string(), "-"}, 30s);
  // Where pdftotext is not available, the PDF's text goes unchecked.
  if (text.exitCode == 0) {
    EXPECT_NE(text.out.find("O'Brien"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not a fit test"), std::string::npos) << text.out;
  }

  const fs::path copy = home / "copy.db";
  r = Cli({"history", "backup", copy.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The backup holds all four checks.
  EXPECT_EQ(history::THistoryStore::OpenFile(copy, "x")->CheckCount(), 4);
}

TEST_F(HistoryCliTest, WrongUsesAndAForeignFileAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Each wrong use ends with exit code 1 and a message naming what is wrong.
  const Case cases[] = {
      {{"history"}, 1, "history takes list"},
      {{"history", "remove"}, 1, "history takes list"},
      {{"history", "list", "--from", "2026-02-30"}, 1, "--from takes a day"},
      {{"history", "list", "--result", "maybe"}, 1, "--result takes pass or fail"},
      {{"history", "list", "--format", "pdf"}, 1, "export writes pdf"},
      {{"history", "backup", "x.db", "--wearer", "a"}, 1, "takes no filter"},
      {{"history", "list", "--history", "http://x"}, 1, "Not a PostgreSQL address"},
      {{"list", "--wearer", "a"}, 1, "goes with history"},
  };
  for (const Case& c : cases) {
    const auto r = Cli(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args.back();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // A file that is not a database stands at the history's place.
  testenv::WriteBytes(data / "history.db", {'n', 'o', 'p', 'e'});
  const auto r = Cli({"history", "list"});
  // A foreign history file gives exit code 12 and a message naming its path, and the file is left
  // as it was.
  EXPECT_EQ(r.exitCode, 12);
  EXPECT_NE(r.err.find((data / "history.db").string()), std::string::npos) << r.err;
  EXPECT_EQ(testenv::ReadText(data / "history.db"), "nope");
}
