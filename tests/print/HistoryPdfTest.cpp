// The printed pages of the history as a reader gets them: the text that poppler's pdftotext finds
// on them, and page 1 rendered by pdftoppm. With SEALORA_PRINT_SHOTS set to a folder, the rendered
// first pages are kept there to look at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/TestEnv.h"
#include "print/HistoryPdf.h"
#include "support/Norv.Lang.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The notice every page must carry; the German test looks up its translation by exactly this text.
const std::string kNotice = "A seal check is not a fit test.";

// A check as a sensor reports it: breathing, then the held breath that the sensor judges.
history::TCheck Check(const std::string& AWearer, bool APassed) {
  // The fields are fixed so the page text can be checked word for word; Started and Ended are 40 s
  // apart.
  history::TCheck c;
  c.Uid = "uid-" + AWearer;
  c.Station = "Gate 3";
  // Each time is a local time with its offset in seconds; 3600 appears on the page as UTC+01:00.
  c.Started = {TDateTime::FromParts(2026, 12, 13, 8, 15, 30), 3600};
  c.Ended = {TDateTime::FromParts(2026, 12, 13, 8, 16, 10), 3600};
  c.Passed = APassed;
  c.Wearer = AWearer;
  c.Model = "SL4720";
  c.Serial = "0042137";
  c.Mac = "C0:FF:EE:00:11:22";
  c.Firmware = "2.4.1";
  c.Link = "BLE";
  c.Threshold = -3.5;
  c.RateHz = 25;
  // 1000 samples at 25 Hz make 40 s of curve, the same span as Started to Ended.
  for (int i = 0; i < 1000; ++i) {
    const double t = i / 25.0;
    double hPa;
    // For 14 s, breathing with a 3.5 s period: dips to -2.6 hPa and rises to 0.6; then a fall to
    // -5.2 hPa over 2 s; then a hold that barely drifts when passed, and rises ten times faster
    // when failed.
    if (t < 14)
      hPa = -2.6 * std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * t / 3.5)), 2) +
            0.6 * std::max(0.0, -std::sin(2 * std::numbers::pi * t / 3.5));
    else if (t < 16)
      hPa = -5.2 * (t - 14) / 2;
    else
      hPa = APassed ? -5.2 + 0.03 * (t - 16) : -5.2 + 0.3 * (t - 16);
    // Stored in hundredths of a hectopascal, rounded, so -5.2 becomes -520.
    c.Curve.push_back(static_cast<int32_t>(std::lround(hPa * 100)));
  }
  c.CurveSamples = static_cast<int32_t>(c.Curve.size());
  return c;
}

// An empty string when the tool is not found on the search path.
std::string Tool(const char* AName) { return QStandardPaths::findExecutable(AName).toStdString(); }

class HistoryPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed when the tools are missing; dir_ then stays empty and TearDown
    // removes nothing.
    if (Tool("pdftotext").empty() || Tool("pdftoppm").empty()) GTEST_SKIP() << "poppler-utils are not installed";
    dir_ = testenv::MakeTempDir("sealora-print");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The text of the file, pages separated by form feeds; with ALayout, lines as they stand on the page.
  static std::string PdfText(const fs::path& AFile, bool ALayout = false) {
    // "-" sends the text to standard output; the optional -layout is put at the front so it comes
    // before the file name.
    std::vector<std::string> args = {"-enc", "UTF-8", AFile.string(), "-"};
    if (ALayout) args.insert(args.begin(), "-layout");
    const auto r = testenv::Run(Tool("pdftotext"), args, 30s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  // Page 1 as an image, and kept under AShot in SEALORA_PRINT_SHOTS when that is set.
  QImage FirstPage(const fs::path& AFile, int ADpi, const std::string& AShot) {
    // With -singlefile pdftoppm writes prefix.png without a page number, which is the name read
    // back at the end.
    const fs::path prefix = dir_ / (AFile.stem().string() + "-page");
    const auto r = testenv::Run(
        Tool("pdftoppm"),
        {"-png", "-r", std::to_string(ADpi), "-f", "1", "-l", "1", "-singlefile", AFile.string(), prefix.string()},
        30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The kept copy goes to the shots folder, not dir_, so the test's own file count is unchanged.
    if (const char* shots = std::getenv("SEALORA_PRINT_SHOTS"); shots != nullptr && *shots != 0)
      testenv::Run(Tool("pdftoppm"),
                   {"-png", "-r", "110", "-f", "1", "-l", "1", "-singlefile", AFile.string(),
                    (fs::path(shots) / AShot).string()},
                   30s);
    return QImage(QString::fromStdString(prefix.string() + ".png"));
  }
  // Pixels of about this colour (antialiased edges aside).
  static int Pixels(const QImage& AImage, QColor AColour) {
    // Counts pixels within 15 of the colour in each channel; (30, 80, 30) counts as kPassGreen
    // (2E, 7D, 32).
    int n = 0;
    for (int y = 0; y < AImage.height(); ++y)
      for (int x = 0; x < AImage.width(); ++x) {
        const QColor c = AImage.pixelColor(x, y);
        n += std::abs(c.red() - AColour.red()) < 16 && std::abs(c.green() - AColour.green()) < 16 &&
             std::abs(c.blue() - AColour.blue()) < 16;
      }
    return n;
  }
  static size_t Count(const std::string& AText, const std::string& APart) {
    size_t n = 0;
    // Matches do not overlap, because the search resumes after each one: "aa" occurs once in
    // "aaa".
    for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + APart.size())) ++n;
    return n;
  }
  // Whether the words stand one after the other in the text, with only blanks and line ends between.
  static bool InSequence(const std::string& AText, const std::vector<std::string>& AWords) {
    // Splitting on whitespace makes spacing and line breaks irrelevant, but a word with
    // punctuation attached will not match.
    std::istringstream in(AText);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return std::search(words.begin(), words.end(), AWords.begin(), AWords.end()) != words.end();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// The colours of the result badge that the page tests look for.
const QColor kPassGreen(0x2E, 0x7D, 0x32), kFailRed(0xC6, 0x28, 0x28);

TEST_F(HistoryPdfTest, CheckPageShowsTheCheckItsResultInColourAndTheNotice) {
  const struct {
    std::string wearer;
    bool passed;
    const char* result;
    QColor shown, absent;
  } cases[] = {{"Zoë Ångström", true, "PASS", kPassGreen, kFailRed},
               {"O'Brien, \"Pat\"", false, "FAIL", kFailRed, kPassGreen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const fs::path file = dir_ / (std::string("check-") + c.result + ".pdf");
    print::WriteCheckPdf(Check(c.wearer, c.passed), file);
    const std::string text = PdfText(file);
    // pdftotext ends each page with a form feed, so one form feed means one page.
    EXPECT_EQ(Count(text, "\f"), 1u) << "one page";
    for (const std::string& part :
         {std::string("Gate 3"), c.wearer, std::string(c.result), kNotice, std::string("SL4720"),
          std::string("0042137"), std::string("C0:FF:EE:00:11:22"), std::string("2.4.1"), std::string("BLE"),
          std::string("2026-12-13 08:15:30 UTC+01:00"), std::string("2026-12-13 08:16:10 UTC+01:00"),
          std::string("40 s"), std::string("-3.5 hPa"), std::string("Time (s)"), std::string("Pressure (hPa)")})
      EXPECT_NE(text.find(part), std::string::npos) << part << " not in:\n" << text;
    const QImage page = FirstPage(file, 60, std::string("check-") + c.result);
    ASSERT_FALSE(page.isNull());
    // Many pixels in the result's colour and almost none in the other.
    EXPECT_GT(Pixels(page, c.shown), 100) << "the result badge";
    EXPECT_LT(Pixels(page, c.absent), 5);
  }
  // Two PDFs and the two PNG pages FirstPage made; kept shots go elsewhere.
  EXPECT_EQ(Names().size(), 4u) << "the PDFs and the pictures of their pages, nothing else";
}

TEST_F(HistoryPdfTest, CheckPageCopesWithAnyCurve) {
  // Each case breaks one assumption of the curve drawing.
  history::TCheck empty = Check("Ann", true);
  empty.Curve.clear();
  empty.CurveSamples = 0;
  // A NaN threshold gives no place for the threshold line.
  empty.Threshold = std::numeric_limits<double>::quiet_NaN();
  history::TCheck one = Check("Ann", true);
  // One sample, while CurveSamples still says 1000.
  one.Curve = {-120};
  history::TCheck wild = Check("Ann\nNewline", false);
  // The int32 extremes, whose difference does not fit in an int32.
  wild.Curve = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, 5};
  wild.RateHz = std::numeric_limits<double>::infinity();
  wild.Ended = wild.Started;  // no rate and no duration: the samples are counted instead
  history::TCheck flat = Check("Ann", true);
  // A flat curve exactly at the threshold leaves the pressure axis no range.
  flat.Curve.assign(50, 0);
  flat.Threshold = 0;
  history::TCheck absurd = Check("Ann", false);
  absurd.Threshold = 1e308;
  absurd.RateHz = 1e-320;  // the curve would last longer than a double holds: spread over the check instead
  history::TCheck huge = Check("Ann", false);
  huge.RateHz = 0;  // spread over the check's 40 s instead
  huge.Curve.resize(400000);
  // Values from -500 to 499, so the thinned curve is not a straight line.
  for (size_t i = 0; i < huge.Curve.size(); ++i) huge.Curve[i] = static_cast<int32_t>((i * 7919) % 1000) - 500;
  const struct {
    const char* name;
    const history::TCheck& check;
    const char* shows;
  } cases[] = {{"no curve", empty, "No curve recorded."},
               {"one sample", one, "Time (s)"},
               {"extremes", wild, "Sample"},
               {"flat at the threshold", flat, "Threshold 0 hPa"},
               {"threshold and rate beyond measure", absurd, "Time (s)"},
               {"400000 samples", huge, "Time (s)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file in every case, replaced each time.
    const fs::path file = dir_ / "check.pdf";
    print::WriteCheckPdf(c.check, file);
    const std::string text = PdfText(file);
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_NE(text.find(kNotice), std::string::npos);
    // A long curve is thinned to what the page can show.
    EXPECT_LT(fs::file_size(file), 400u * 1024);
  }
}

TEST_F(HistoryPdfTest, GermanPagesReadGerman) {
  // The engine is swapped in so the pages are written in German, and the previous one is put back
  // once both are written, so later tests print in English.
  TLng engine;
  TLng* const previous = TLang::SetEngine(&engine);
  // The German language file is expected next to the test program.
  const std::string lng = (fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Deutsch.lng").string();
  ASSERT_GE(engine.AddLang("Deutsch", lng), 0);
  engine.SetLang(nullptr, "Deutsch");
  const fs::path check = dir_ / "check.pdf", period = dir_ / "period.pdf";
  print::WriteCheckPdf(Check("Zoë Ångström", false), check);
  print::WritePeriodPdf({Check("Zoë Ångström", true), Check("Ann", false)}, {"Gate 3", {}, {}}, period);
  TLang::SetEngine(previous);
  FirstPage(check, 60, "check-de");
  FirstPage(period, 60, "period-de");

  const std::string checkText = PdfText(check), periodText = PdfText(period);
  for (const std::string& text : {checkText, periodText}) {
    // Translations(0) maps English texts to German; at throws if the notice has no translation.
    EXPECT_NE(text.find(engine.Translations(0).at(kNotice)), std::string::npos) << text;
    EXPECT_EQ(text.find(kNotice), std::string::npos);
    // The two words may stand on separate lines, hence InSequence rather than find.
    EXPECT_TRUE(InSequence(text, {"NICHT", "BESTANDEN"}));
    EXPECT_NE(text.find("Träger"), std::string::npos);
  }
  for (const char* english : {"Sealora check", "Wearer", "Started", "Duration", "Threshold", "Pressure curve",
                              "Time (s)", "Pressure (hPa)", "Printed"})
    EXPECT_EQ(checkText.find(english), std::string::npos) << english << " left in English";
  for (const char* english : {"Sealora checks", "Period", "All dates", "Passed", "Failed", "Curve", "Page 1 of 1"})
    EXPECT_EQ(periodText.find(english), std::string::npos) << english << " left in English";
}

TEST_F(HistoryPdfTest, PeriodPagesListEveryCheckOnceWithTotalsAndBreakCleanly) {
  std::vector<history::TCheck> checks;
  // 45 checks, every third one failed: 30 passed and 15 failed.
  for (int i = 1; i <= 45; ++i) {
    checks.push_back(Check("Wearer " + std::to_string(100 + i), i % 3 != 0));
    // Each check starts i hours earlier, so the rows differ in time.
    checks.back().Started.Local = checks.back().Started.Local.AddSeconds(-3600 * i);
  }
  const fs::path file = dir_ / "period.pdf";
  print::WritePeriodPdf(
      checks, {"Gate 3", TDateTime::FromParts(2026, 12, 1), TDateTime::FromParts(2026, 12, 13, 18, 30)}, file);
  // Layout mode keeps each table row on one line, which the per-page row counts rely on.
  const std::string text = PdfText(file, true);
  const size_t pages = Count(text, "\f");
  EXPECT_GE(pages, 2u);
  // 45 rows must need more than one page, but no more than four.
  EXPECT_LE(pages, 4u);
  for (int i = 1; i <= 45; ++i) EXPECT_EQ(Count(text, "Wearer " + std::to_string(100 + i)), 1u) << i;
  EXPECT_TRUE(InSequence(text, {"45", "Checks"}));
  EXPECT_TRUE(InSequence(text, {"30", "Passed"}));
  EXPECT_TRUE(InSequence(text, {"15", "Failed"}));
  EXPECT_NE(text.find("Gate 3"), std::string::npos);
  EXPECT_NE(text.find("2026-12-01 – 2026-12-13 18:30"), std::string::npos);
  // Each page has its table head, its notice and its number; no row is cut by a page's end.
  size_t from = 0;
  for (size_t page = 1; page <= pages; ++page) {
    // The last page also ends with a form feed, so find always finds an end.
    const size_t end = text.find('\f', from);
    const std::string one = text.substr(from, end - from);
    SCOPED_TRACE("page " + std::to_string(page));
    EXPECT_EQ(Count(one, kNotice), 1u);
    EXPECT_NE(one.find("Page " + std::to_string(page) + " of " + std::to_string(pages)), std::string::npos);
    EXPECT_TRUE(InSequence(one, {"Time", "Wearer", "Sensor", "Result", "Curve"}));
    // "Wearer 1" matches each of the names Wearer 101 to 145; a row cut by a page's end would
    // leave its name and its sensor cell on different pages.
    EXPECT_EQ(Count(one, "Wearer 1"), Count(one, "SL4720 · 0042137")) << "every row whole on its page";
    from = end + 1;
  }
  const QImage page = FirstPage(file, 60, "period");
  EXPECT_GT(Pixels(page, kPassGreen), 20);
  EXPECT_GT(Pixels(page, kFailRed), 20);
}

TEST_F(HistoryPdfTest, AnEmptyPeriodSaysSo) {
  const fs::path file = dir_ / "period.pdf";
  // No checks and an empty filter: no station and no dates.
  print::WritePeriodPdf({}, {}, file);
  const std::string text = PdfText(file, true);
  EXPECT_EQ(Count(text, "\f"), 1u);
  for (const char* part : {"No checks in this period.", "All stations", "All dates", "Page 1 of 1"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in:\n" << text;
  EXPECT_TRUE(InSequence(text, {"0", "Checks"}));
  EXPECT_NE(text.find(kNotice), std::string::npos);
  // Only a start date is shown as "from", only an end date as "until".
  print::WritePeriodPdf({}, {"", TDateTime::FromParts(2026, 12, 1), {}}, file);
  EXPECT_NE(PdfText(file).find("from 2026-12-01"), std::string::npos);
  print::WritePeriodPdf({}, {"", {}, TDateTime::FromParts(2026, 12, 1)}, file);
  EXPECT_NE(PdfText(file).find("until 2026-12-01"), std::string::npos);
}

TEST_F(HistoryPdfTest, APlaceThatCannotHoldTheFileThrowsNamingItAndLeavesNothing) {
  const fs::path notAFolder = dir_ / "plain";
  testenv::WriteBytes(notAFolder, {'x'});
  // The temporary folder is counted before, to show that the drawing's own folder inside it is
  // removed after a failure.
  const fs::path tmp = std::getenv("TMPDIR");
  const auto tmpBefore = std::distance(fs::directory_iterator(tmp), fs::directory_iterator());
  // Two places that cannot hold a file: a parent that is a plain file, and a parent that does not
  // exist.
  for (const fs::path& file : {notAFolder / "check.pdf", dir_ / "missing" / "check.pdf"}) {
    SCOPED_TRACE(file.string());
    for (const bool period : {false, true}) {
      try {
        if (period)
          print::WritePeriodPdf({Check("Ann", true)}, {}, file);
        else
          print::WriteCheckPdf(Check("Ann", true), file);
        // Reached only when no exception was thrown.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      }
    }
  }
  // Nothing new in dir_, and the plain file keeps its content.
  EXPECT_EQ(Names(), std::vector<std::string>{"plain"});
  EXPECT_EQ(testenv::ReadText(notAFolder), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), tmpBefore)
      << "the drawing's temporary folder goes too";
}

// The page is drawn in the temporary folder first: when that runs full, the caller hears of it and
// nothing half made reaches the target. A small file system in a mount namespace of its own, with
// this program run again inside it.
TEST_F(HistoryPdfTest, AFullTemporaryFolderThrowsNamingTheFileAndLeavesNothing) {
  // unshare -rm makes a new user and mount namespace; where that is not allowed the test is
  // skipped.
  if (testenv::Run("unshare", {"-rm", "true"}, 10s).exitCode != 0) GTEST_SKIP() << "no mount namespaces here";
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  // Inside the namespace a 12k tmpfs is mounted over small, and this program runs again with only
  // the inside test, which SEALORA_PRINT_INSIDE lets run.
  const auto r = testenv::Run("unshare",
                              {"-rm", "sh", "-c",
                               "mount -t tmpfs -o size=12k none '" + small.string() + "' && exec '" + self +
                                   "' --gtest_filter=HistoryPdfInside.AFullTemporaryFolder"},
                              60s, {{"SEALORA_PRINT_INSIDE", small.string()}, {"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A skipped inner test would report zero passed, so this line shows it really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Runs only inside the test above.
TEST(HistoryPdfInside, AFullTemporaryFolder) {
  // Outside the namespace the variable is unset and the test skips.
  const char* inside = std::getenv("SEALORA_PRINT_INSIDE");
  if (inside == nullptr) GTEST_SKIP() << "runs inside a mount namespace of its own";
  const fs::path target = testenv::MakeTempDir("sealora-print-target");
  // The temporary folder is now the tiny file system, while the target lies outside it.
  setenv("TMPDIR", inside, 1);
  for (const bool period : {false, true}) {
    const fs::path file = target / "check.pdf";
    try {
      if (period)
        print::WritePeriodPdf(std::vector<history::TCheck>(60, Check("Ann", true)), {}, file);
      else
        print::WriteCheckPdf(Check("Ann", true), file);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      // Printed so the message shows up in the outer test's output.
      std::printf("%s\n", e.what());
    }
    // Neither the target nor the temporary folder keeps anything half made.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::is_empty(inside));
  }
  fs::remove_all(target);
}

}  // namespace
