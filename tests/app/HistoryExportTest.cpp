// The history's CSV and JSON files as other programs read them (Python's csv and json modules),
// and the writing of export files when the disk or the folder refuses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/HistoryExport.h"
#include "fakes/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Fixed day, given wall time and offset in seconds east of UTC: At(8, 15, 30, 0, 3600) is written
// as "2026-12-13T08:15:30+01:00", and an offset of 0 is written with "Z".
history::TMoment At(int hour, int minute, int second, int msec, int32_t offset) {
  return {TDateTime::FromParts(2026, 12, 13, hour, minute, second, msec), offset};
}

// Only the wearer and the result vary; 08:15:30.000 to 08:16:12.500 at the same offset gives the
// 42.5 s duration, and the curve is in hundredths of hPa, so -325 reads back as -3.25.
history::TCheck Check(const std::string& AWearer, bool APassed) {
  history::TCheck c;
  c.Uid = "uid-" + AWearer;
  c.Station = "Gate 3";
  c.Started = At(8, 15, 30, 0, 3600);
  c.Ended = At(8, 16, 12, 500, 3600);
  c.Passed = APassed;
  c.Wearer = AWearer;
  c.Model = "SL4720";
  c.Serial = "0042137";
  c.Mac = "C0:FF:EE:00:11:22";
  c.Firmware = "2.4.1";
  c.Link = "BLE";
  c.Threshold = -3.25;
  c.RateHz = 25;
  c.Curve = {0, -150, -325, -410, -90};
  c.CurveSamples = 5;
  return c;
}

// The names that break naive files (separators, quotes, line breaks, letters beyond ASCII, formulas),
// and what a reader of the file gets back: the same text, or with the apostrophe that makes it inert.
struct THardName {
  // written goes into the record; read is what a CSV reader must get back from the file.
  std::string written, read;
};
// A leading =, -, @, +, tab or CR gets an apostrophe, as does a formula behind leading spaces;
// quotes, separators, line breaks and non-ASCII letters come back unchanged, and the empty name
// stays empty.
const std::vector<THardName> kHardNames = {
    {"Zoë Ångström", "Zoë Ångström"},
    {"O'Brien, \"Pat\"", "O'Brien, \"Pat\""},
    {"line\nbreak", "line\nbreak"},
    {"semi;colon", "semi;colon"},
    {"=1+2", "'=1+2"},
    {"-5", "'-5"},
    {"@x", "'@x"},
    {"+1", "'+1"},
    {"\tx", "'\tx"},
    {"\rx", "'\rx"},
    {"  =SUM(A1)", "'  =SUM(A1)"},
    {"", ""},
};

std::string Python() {
  const std::string python = SEALORA_PYTHON;
  // The configured interpreter path contains NOTFOUND when none was found; the empty result then
  // makes the Python tests skip.
  return python.find("NOTFOUND") == std::string::npos ? python : std::string();
}

// The file as Python's csv module reads it: whether a BOM leads, and the rows.
json ReadCsvWithPython(const fs::path& AFile, char ASeparator) {
  // utf-8-sig strips a leading BOM from the text while the raw bytes still report it; newline=''
  // keeps quoted line breaks inside their field, and strict=True makes bad quoting raise, which
  // fails the exit-code check.
  static const char* kScript = R"(
import csv, io, json, sys
raw = open(sys.argv[1], 'rb').read()
text = raw.decode('utf-8-sig')
rows = list(csv.reader(io.StringIO(text, newline=''), delimiter=sys.argv[2], strict=True))
print(json.dumps({'bom': raw.startswith(b'\xef\xbb\xbf'), 'rows': rows}))
)";
  const auto r = testenv::Run(Python(), {"-c", kScript, AFile.string(), std::string(1, ASeparator)}, 30s);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Parsed without exceptions: output that is not JSON yields a discarded value, which callers
  // catch with is_object.
  return json::parse(r.out, nullptr, false);
}

class HistoryExportTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testenv::MakeTempDir("sealora-export"); }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored first, since a test may stop while the folder is read-only; errors
    // are ignored through ec.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Sorted so the comparisons do not depend on directory order; used to prove no temporary file is
  // left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(HistoryExportTest, ChecksCsvReadsBackFieldForFieldWithEitherSeparator) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  std::vector<history::TCheck> checks;
  // Each hard name becomes one check's wearer, with even indexes passing and odd ones failing.
  for (size_t i = 0; i < kHardNames.size(); ++i) checks.push_back(Check(kHardNames[i].written, i % 2 == 0));
  // Every text column carries the hard text, not only the wearer.
  checks[1].Station = "=HYPERLINK(\"x\")";
  checks[1].Model = "-SL";
  checks[1].Serial = "@00";
  checks[1].Firmware = "+2";
  checks[1].Link = "Link, \"quoted\"";

  for (const char sep : {',', ';'}) {
    SCOPED_TRACE(std::string("separator ") + sep);
    const std::string csv = history::ChecksCsv(checks, sep);
    ASSERT_GE(csv.size(), 2u);
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n") << "every row ends in CR LF";
    const fs::path file = dir_ / "checks.csv";
    // The text goes through WriteExportFile, so Python reads the same file a user would get.
    history::WriteExportFile(file, csv);
    const json read = ReadCsvWithPython(file, sep);
    ASSERT_TRUE(read.is_object()) << testenv::ReadText(file);
    // The BOM must be present; because utf-8-sig removes it, the first header cell still reads
    // "station".
    EXPECT_TRUE(read["bom"].get<bool>());
    const auto& rows = read["rows"];
    // One header row plus one row per check; a line break inside a name must not split a row.
    ASSERT_EQ(rows.size(), checks.size() + 1);
    EXPECT_EQ(rows[0].get<std::vector<std::string>>(),
              (std::vector<std::string>{"station", "start", "end", "duration (s)", "result", "wearer", "model",
                                        "serial", "MAC", "firmware", "link", "threshold (hPa)", "samples"}));
    for (size_t i = 0; i < checks.size(); ++i) {
      SCOPED_TRACE("wearer " + json(kHardNames[i].written).dump());
      const auto row = rows[i + 1].get<std::vector<std::string>>();
      ASSERT_EQ(row.size(), 13u);
      // Only row 1 has the formula station, which gains the apostrophe.
      EXPECT_EQ(row[0], i == 1 ? "'=HYPERLINK(\"x\")" : "Gate 3");
      EXPECT_EQ(row[1], "2026-12-13T08:15:30+01:00");
      // Milliseconds are written only when not zero: the start has none, the end shows .500.
      EXPECT_EQ(row[2], "2026-12-13T08:16:12.500+01:00");
      EXPECT_EQ(row[3], "42.5");
      EXPECT_EQ(row[4], i % 2 == 0 ? "PASS" : "FAIL");
      EXPECT_EQ(row[5], kHardNames[i].read);
      EXPECT_EQ(row[6], i == 1 ? "'-SL" : "SL4720");
      EXPECT_EQ(row[7], i == 1 ? "'@00" : "0042137");
      EXPECT_EQ(row[8], "C0:FF:EE:00:11:22");
      EXPECT_EQ(row[9], i == 1 ? "'+2" : "2.4.1");
      // The comma and quotes survive through quoting alone; the text starts with no formula
      // character, so no apostrophe is added.
      EXPECT_EQ(row[10], i == 1 ? "Link, \"quoted\"" : "BLE");
      EXPECT_EQ(row[11], "-3.25") << "a negative number stays a number";
      EXPECT_EQ(row[12], "5");
    }
  }
}

TEST_F(HistoryExportTest, CsvQuotesTextAndLeavesNumbersBare) {
  history::TCheck c = Check("Ann", true);
  // 1234567.5 checks that a large number is written whole, not in exponent form.
  c.Threshold = 1234567.5;
  // An offset of -5 h 30 min (-19800 s) prints as -05:30; equal start and end give a duration of
  // 0.
  c.Started = At(23, 59, 59, 0, -5 * 3600 - 1800);
  c.Ended = At(23, 59, 59, 0, -5 * 3600 - 1800);
  const std::string csv = history::ChecksCsv({c}, ';');
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(csv.substr(3, csv.find("\r\n") - 3),
            "\"station\";\"start\";\"end\";\"duration (s)\";\"result\";\"wearer\";\"model\";\"serial\";\"MAC\";"
            "\"firmware\";\"link\";\"threshold (hPa)\";\"samples\"");
  // Text cells are quoted; duration, threshold and samples are left bare so spreadsheets read them
  // as numbers.
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
            "\"Gate 3\";\"2026-12-13T23:59:59-05:30\";\"2026-12-13T23:59:59-05:30\";0;\"PASS\";\"Ann\";\"SL4720\";"
            "\"0042137\";\"C0:FF:EE:00:11:22\";\"2.4.1\";\"BLE\";1234567.5;5\r\n");
}

TEST_F(HistoryExportTest, DurationCountsAcrossAChangeOfOffset) {
  // Summer time ends during the check: 02:59:50 at +02:00 to 02:00:10 at +01:00 is 20 s.
  history::TCheck c = Check("Ann", true);
  // 02:59:50 at +02:00 is 00:59:50 UTC and 02:00:10 at +01:00 is 01:00:10 UTC, so the span is 20 s
  // and not 59 min 40 s.
  c.Started = {TDateTime::FromParts(2026, 10, 25, 2, 59, 50), 7200};
  c.Ended = {TDateTime::FromParts(2026, 10, 25, 2, 0, 10), 3600};
  const std::string csv = history::ChecksCsv({c}, ',');
  // The CSV and the JSON both take the duration from the same UTC span.
  EXPECT_NE(csv.find("+01:00\",20,\"PASS\""), std::string::npos) << csv;
  EXPECT_EQ(json::parse(history::ChecksJson({c}, false))[0]["duration_s"].get<double>(), 20.0);
}

TEST_F(HistoryExportTest, DurationIsCountedOnTheUtcTimeLine) {
  // Moments near the limits of the int64 millisecond count must give no duration rather than a
  // wrapped one.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    history::TMoment started, ended;
    std::optional<int64_t> msecs;
  } cases[] = {
      {"plain", At(8, 15, 30, 0, 3600), At(8, 16, 12, 500, 3600), 42500},
      {"summer time ends",
       {TDateTime::FromParts(2026, 10, 25, 2, 59, 50), 7200},
       {TDateTime::FromParts(2026, 10, 25, 2, 0, 10), 3600},
       20000},
      {"clock set back mid-check", At(8, 0, 5, 0, 0), At(8, 0, 0, 0, 0), -5000},
      {"start beyond the count", {TDateTime::FromMsecs(kMin + 10), 3600}, At(8, 0, 0, 0, 0), std::nullopt},
      {"end beyond the count", At(8, 0, 0, 0, 0), {TDateTime::FromMsecs(kMax - 10), -3600}, std::nullopt},
      {"span beyond the count",
       {TDateTime::FromMsecs(kMin / 2 - 10), 0},
       {TDateTime::FromMsecs(kMax / 2 + 10), 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    history::TCheck check = Check("Ann", true);
    check.Started = c.started;
    check.Ended = c.ended;
    EXPECT_EQ(history::CheckDurationMsecs(check), c.msecs) << c.name;
  }
}

TEST_F(HistoryExportTest, TextThatIsNotUtf8NeverBreaksTheFiles) {
  // The explicit length keeps the NUL and the x: 3+2+5+1+1 is 12 bytes; each invalid byte becomes
  // U+FFFD (three bytes), so the JSON wearer is 12-2+6 = 16 bytes.
  history::TCheck c = Check(std::string("Bad\xff\xfe name\0x", 12), true);
  c.Threshold = std::numeric_limits<double>::quiet_NaN();
  const std::string csv = history::ChecksCsv({c}, ',');
  // In the CSV the NUL is replaced by U+FFFD as well, unlike in the JSON below.
  EXPECT_NE(csv.find("\"Bad\xEF\xBF\xBD\xEF\xBF\xBD name\xEF\xBF\xBDx\""), std::string::npos);
  EXPECT_NE(csv.find(",\"BLE\",,5\r\n"), std::string::npos) << "a threshold that is no number leaves its cell empty";
  const json j = json::parse(history::ChecksJson({c}, false));
  // JSON carries the NUL as an escape, which its readers take as it is.
  EXPECT_EQ(j[0]["wearer"], std::string("Bad\xEF\xBF\xBD\xEF\xBF\xBD name\0x", 16));
  // A NaN threshold becomes null in the JSON, matching the empty CSV cell.
  EXPECT_TRUE(j[0]["threshold_hpa"].is_null());
}

TEST_F(HistoryExportTest, AnotherSeparatorIsRefused) {
  // Only ',' and ';' are accepted; any other separator throws even when there are no rows.
  for (const char sep : {'\t', '"', '\n', ' ', '.'}) EXPECT_THROW(history::ChecksCsv({}, sep), std::invalid_argument);
  EXPECT_THROW(history::AlertsCsv({}, '|'), std::invalid_argument);
}

TEST_F(HistoryExportTest, AlertsCsvReadsBack) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  history::TAlert raised;
  raised.Station = "Gate 3";
  // The code is written as hex text, "0x21".
  raised.Code = 0x21;
  raised.Name = "Impact";
  raised.Raised = At(9, 0, 0, 0, 0);
  raised.Wearer = "O'Brien, \"Pat\"";
  raised.Model = "SL4720";
  // A serial starting with '-' gets the apostrophe, as the expected rows show.
  raised.Serial = "-0042";
  raised.Measured = 12.75;
  raised.Reference = 8;
  // The copy differs in a wearer with a line break, a cancel time and a negative measurement; the
  // raised one's cancelled cell stays empty.
  history::TAlert cancelled = raised;
  cancelled.Wearer = "Zoë\nÅngström";
  cancelled.Cancelled = At(9, 0, 20, 0, 0);
  cancelled.Measured = -0.5;
  for (const char sep : {',', ';'}) {
    SCOPED_TRACE(std::string("separator ") + sep);
    const fs::path file = dir_ / "alerts.csv";
    history::WriteExportFile(file, history::AlertsCsv({raised, cancelled}, sep));
    const json read = ReadCsvWithPython(file, sep);
    ASSERT_TRUE(read.is_object());
    EXPECT_TRUE(read["bom"].get<bool>());
    const auto rows = read["rows"].get<std::vector<std::vector<std::string>>>();
    const std::vector<std::vector<std::string>> expected = {
        {"station", "raised", "cancelled", "code", "name", "wearer", "model", "serial", "measured", "reference"},
        {"Gate 3", "2026-12-13T09:00:00Z", "", "0x21", "Impact", "O'Brien, \"Pat\"", "SL4720", "'-0042", "12.75", "8"},
        {"Gate 3", "2026-12-13T09:00:00Z", "2026-12-13T09:00:20Z", "0x21", "Impact", "Zoë\nÅngström", "SL4720", "'-0042",
         "-0.5", "8"}};
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(HistoryExportTest, ChecksJsonParsesWithTheSameFields) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  const std::vector<history::TCheck> checks = {Check("Zoë Ångström", true), Check("O'Brien, \"Pat\"", false)};
  for (const bool curves : {false, true}) {
    SCOPED_TRACE(curves ? "with curves" : "without curves");
    const fs::path file = dir_ / "checks.json";
    history::WriteExportFile(file, history::ChecksJson(checks, curves));
    // Python's json module is the judge of the syntax; it hands the data back for the comparison.
    const auto r = testenv::Run(
        Python(),
        {"-c", "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))", file.string()},
        30s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Parsed with exceptions here, so output Python could not produce as JSON fails the test.
    const json j = json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    // The second object, the failing check with quotes in its wearer, is compared field by field.
    const json& o = j[1];
    EXPECT_EQ(o["station"], "Gate 3");
    EXPECT_EQ(o["start"], "2026-12-13T08:15:30+01:00");
    EXPECT_EQ(o["end"], "2026-12-13T08:16:12.500+01:00");
    EXPECT_EQ(o["duration_s"], 42.5);
    EXPECT_EQ(o["result"], "FAIL");
    EXPECT_EQ(j[0]["result"], "PASS");
    EXPECT_EQ(o["wearer"], "O'Brien, \"Pat\"");
    EXPECT_EQ(j[0]["wearer"], "Zoë Ångström");
    EXPECT_EQ(o["model"], "SL4720");
    EXPECT_EQ(o["serial"], "0042137");
    EXPECT_EQ(o["mac"], "C0:FF:EE:00:11:22");
    EXPECT_EQ(o["firmware"], "2.4.1");
    EXPECT_EQ(o["link"], "BLE");
    EXPECT_EQ(o["threshold_hpa"], -3.25);
    EXPECT_EQ(o["samples"], 5);
    EXPECT_EQ(o["uid"], "uid-O'Brien, \"Pat\"");
    EXPECT_EQ(o.contains("curve_hpa"), curves);
    EXPECT_EQ(o.contains("rate_hz"), curves);
    if (curves) {
      EXPECT_EQ(o["rate_hz"], 25);
      // The curve is given in hundredths of hPa: 0, -150, -325, -410, -90 become 0, -1.5, -3.25,
      // -4.1, -0.9.
      EXPECT_EQ(o["curve_hpa"].get<std::vector<double>>(), (std::vector<double>{0, -1.5, -3.25, -4.1, -0.9}));
    }
  }
  // An empty list is written as "[]", with or without curves.
  EXPECT_EQ(history::ChecksJson({}, true), "[]");
}

TEST_F(HistoryExportTest, WriteExportFileReplacesTheOldFileWhole) {
  const fs::path file = dir_ / "checks.csv";
  history::WriteExportFile(file, "old");
  history::WriteExportFile(file, "new content");
  // The shorter old content leaves no bytes behind in the new file.
  EXPECT_EQ(testenv::ReadText(file), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"checks.csv"}) << "no temporary file stays beside it";
}

// Folders that refuse the file, each with an old export that must survive: a folder without
// write permission (not for root, who may write anyway), a file system mounted read-only and a
// full disk (in a mount namespace of their own, by this program run again inside it).
TEST_F(HistoryExportTest, AFolderThatRefusesTheFileThrowsNamingItAndLeavesNothing) {
  const fs::path file = dir_ / "checks.csv";
  history::WriteExportFile(file, "old");
  // Read and search only, so no new file, temporary or final, can be created in the folder.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // A user who may still write here, such as root, cannot test this; the folder is restored before
  // skipping.
  if (::access(dir_.c_str(), W_OK) == 0) {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    GTEST_SKIP() << "this user writes into any folder: the mounts below take its place";
  }
  try {
    history::WriteExportFile(file, history::ChecksCsv({Check("Ann", true)}, ','));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message must name the file the user asked for.
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  // Write permission comes back so the folder can be listed and cleaned.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(Names(), std::vector<std::string>{"checks.csv"});
  // The old export survives the failed write untouched.
  EXPECT_EQ(testenv::ReadText(file), "old");
}

TEST_F(HistoryExportTest, AReadOnlyOrFullFileSystemThrowsNamingTheFileAndLeavesNothing) {
  // unshare -r maps this user to root in a new user namespace and -m gives a mount namespace of
  // its own; without them the test skips.
  if (testenv::Run("unshare", {"-rm", "true"}, 10s).exitCode != 0) GTEST_SKIP() << "no mount namespaces here";
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  // A 64 KiB tmpfs is mounted over the folder, then the old export is written onto it.
  const std::string mount = "mount -t tmpfs -o size=64k none '" + dir_.string() + "' && printf old > '" +
                            (dir_ / "checks.csv").string() + "'";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"read-only", mount + " && mount -o remount,ro,bind '" + dir_.string() + "' '" + dir_.string() + "'"},
      {"full", mount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This same test binary runs again inside the namespace, filtered to the inside test, with the
    // folder passed through the environment.
    const auto r = testenv::Run(
        "unshare",
        {"-rm", "sh", "-c",
         c.script + " && exec '" + self + "' --gtest_filter=HistoryExportInside.RefusedWriteLeavesTheOldFile"},
        60s, {{"SEALORA_EXPORT_INSIDE", dir_.string()}});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Requires that the inside test really ran and passed; a skip would print no "1 test" passed
    // line.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  // The tmpfs, and the old file on it, existed only in the namespace, so the real folder is still
  // empty.
  EXPECT_TRUE(fs::is_empty(dir_)) << "the mounts went with their namespace";
}

// Runs only inside the test above, in a folder on a small or read-only file system.
TEST(HistoryExportInside, RefusedWriteLeavesTheOldFile) {
  const char* inside = std::getenv("SEALORA_EXPORT_INSIDE");
  // Without the variable the test is being run directly, not by the test above.
  if (inside == nullptr) GTEST_SKIP() << "runs inside a mount namespace of its own";
  const fs::path dir = inside;
  const fs::path file = dir / "checks.csv";
  // More than the file system holds.
  std::vector<history::TCheck> checks(2000, Check("Zoë Ångström", true));
  try {
    history::WriteExportFile(file, history::ChecksCsv(checks, ','));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    // Printed so the error appears in the output the outer test shows on failure.
    std::printf("%s\n", e.what());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Only the old export may remain: no temporary or partial file.
  EXPECT_EQ(names, std::vector<std::string>{"checks.csv"});
  EXPECT_EQ(testenv::ReadText(file), "old");
}

}  // namespace
