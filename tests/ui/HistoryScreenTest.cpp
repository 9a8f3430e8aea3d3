// The history page on the real window, over a temporary history.db: the list
// and its filters, an open check with its curve, the CSV export, and a history
// that could not be opened.
#include <QAccessible>
#include <QChartView>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QLineSeries>
#include <QTimer>
#include <QValueAxis>
#include <cmath>
#include <limits>

#include "WindowFixture.h"
#include "app/HistoryService.h"
#include "storage/uConfiguration.h"

namespace {

struct CheckSeed {
  std::string wearer;
  int hoursAgo;
  bool passed;
  std::string serial;
  size_t samples = 0;
};

history::TCheck MakeCheck(const CheckSeed& ASeed, const std::string& AStation) {
  history::TCheck c;
  const TDateTime start = TDateTime::Now().DateOnly().AddSeconds(-3600LL * ASeed.hoursAgo + 12 * 3600);
  c.Station = AStation;
  c.Started = history::TMoment::FromLocal(start);
  c.Ended = history::TMoment::FromLocal(start.AddSeconds(42));
  c.Passed = ASeed.passed;
  c.Wearer = ASeed.wearer;
  c.Model = "SL4710";
  c.Serial = ASeed.serial;
  c.Mac = "C4:7F:51:12:34:56";
  c.Firmware = "2.1.7";
  c.Link = "FTDI";
  c.Threshold = 2.5;
  c.RateHz = 10;
  for (size_t i = 0; i < ASeed.samples; ++i) c.Curve.push_back(static_cast<int32_t>(100 + (i % 40) * 10));
  c.CurveSamples = static_cast<int32_t>(c.Curve.size());
  return c;
}

QString Message(QWidget* AWindow) {
  const auto boxes = AWindow->findChildren<QMessageBox*>("MsgWindow");
  return boxes.isEmpty() ? QString() : boxes.back()->text();
}

void CloseMessages(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class HistoryScreenTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    file = dir / "history.db";
  }
  void TearDown() override {
    UseHistoryService(nullptr);  // before its folder goes
    WindowTest::TearDown();
  }

  void OpenService() {
    THistoryService::TOptions options;
    options.File = file;
    options.Station = "Bay 4";
    UseHistoryService(std::make_unique<THistoryService>(options));
  }
  void Seed(const std::vector<CheckSeed>& AChecks) {
    if (!History()) OpenService();
    ASSERT_TRUE(History()->OpenError().empty()) << History()->OpenError();
    for (const CheckSeed& s : AChecks) ASSERT_TRUE(History()->AddCheck(MakeCheck(s, "Bay 4"))) << History()->LastWriteError();
  }
  // The reports page, then its "History" button, as a user gets there.
  void GoToHistory() {
    Connect();
    QTest::mouseClick(window->btnReports, Qt::LeftButton);
    QTest::mouseClick(Child<QToolButton>("imgReportsJobHistory"), Qt::LeftButton);
    ASSERT_EQ(WorkingPage(), window->tabHistory);
  }
  QListWidget* List() const { return Child<QListWidget>("lvHistory"); }
  std::vector<std::string> ListedWearers() const {
    std::vector<std::string> out;
    for (const auto& c : window->tabHistory->Listed()) out.push_back(c.Wearer);
    return out;
  }
  void ApplyFilter(const std::function<void()>& AFill) {
    TPanel* panel = Child<TPanel>("pnlHistory");
    QTest::mouseClick(panel->ExtraButton, Qt::LeftButton);
    ASSERT_EQ(panel->Tabs->currentWidget(), panel->ExtraPage);
    QTest::mouseClick(Child<QPushButton>("btnHistoryFilterClear"), Qt::LeftButton);
    AFill();
    QTest::mouseClick(Child<QPushButton>("btnHistoryFilterOk"), Qt::LeftButton);
    ASSERT_EQ(panel->Tabs->currentWidget(), panel->MainPage);
  }
  // Answers the next save dialog with AName under the filter of that index.
  void AnswerSaveDialog(QTimer& ATimer, const QString& AName, int AFilter) {
    ATimer.setInterval(20);
    QObject::connect(&ATimer, &QTimer::timeout, [&ATimer, AName, AFilter] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      ATimer.stop();
      dialog->selectNameFilter(dialog->nameFilters().value(AFilter));
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(AName);
      QTest::keyClick(name, Qt::Key_Return);
    });
    ATimer.start();
  }

  std::filesystem::path file;
};

const std::vector<CheckSeed> kFour = {{"Ann", 72, true, "100123"},
                                      {"JOANNA", 48, false, "100123"},
                                      {"Bob", 24, true, "204711"},
                                      {"Anna Berg", 0, false, "100123"}};

}  // namespace

TEST_F(HistoryScreenTest, TheListShowsTheNewestFirstAndTheFiltersNarrowIt) {
  Seed(kFour);
  GoToHistory();
  ASSERT_EQ(List()->count(), 4);
  EXPECT_EQ(ListedWearers(), (std::vector<std::string>{"Anna Berg", "Bob", "JOANNA", "Ann"}));
  // The result is told in words as well as by the icon, to the eye and to a screen reader.
  EXPECT_TRUE(List()->item(0)->text().contains("FAIL")) << List()->item(0)->text().toStdString();
  EXPECT_TRUE(List()->item(1)->text().contains("PASS"));
  EXPECT_TRUE(List()->item(1)->text().contains("SL4710 204711"));
  EXPECT_FALSE(Child<QLabel>("lblHistoryEmpty")->isVisible());
  EXPECT_FALSE(Child<QLabel>("lblHistoryNotice")->isVisible());

  const QDate today = QDate::currentDate();
  struct Case {
    const char* what;
    QString wearer, sensor;
    int result;  // 0 all, 1 passed, 2 failed
    QDateTime from, to;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a part of the name in any case", "aNN", "", 0, {}, {}, {"Anna Berg", "JOANNA", "Ann"}},
      {"failed ones", "", "", 2, {}, {}, {"Anna Berg", "JOANNA"}},
      {"passed ones of a wearer", "ann", "", 1, {}, {}, {"Ann"}},
      {"a part of the serial", "", "4711", 0, {}, {}, {"Bob"}},
      {"a part of the MAC", "", "51:12", 0, {}, {}, {"Anna Berg", "Bob", "JOANNA", "Ann"}},
      {"from a day on", "", "", 0, QDateTime(today.addDays(-1), QTime(0, 0)), {}, {"Anna Berg", "Bob"}},
      {"up to a day", "", "", 0, {}, QDateTime(today.addDays(-2), QTime(23, 59, 59)), {"JOANNA", "Ann"}},
      {"between two days", "", "", 0, QDateTime(today.addDays(-2), QTime(0, 0)),
       QDateTime(today.addDays(-1), QTime(23, 59, 59)), {"Bob", "JOANNA"}},
      {"nothing", "Cy", "", 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyFilter([&] {
      if (!c.wearer.isEmpty()) QTest::keyClicks(Child<QComboBox>("edtHistoryFilterWearer")->lineEdit(), c.wearer);
      if (!c.sensor.isEmpty()) QTest::keyClicks(Child<QLineEdit>("edtHistoryFilterSensor"), c.sensor);
      Child<QComboBox>("cbHistoryFilterResult")->setCurrentIndex(c.result);
      if (c.from.isValid()) Child<QDateTimeEdit>("edtHistoryFilterDateFrom")->setDateTime(c.from);
      if (c.to.isValid()) Child<QDateTimeEdit>("edtHistoryFilterDateTo")->setDateTime(c.to);
    });
    EXPECT_EQ(ListedWearers(), c.expected);
    EXPECT_EQ(List()->count(), static_cast<int>(c.expected.size()));
    EXPECT_TRUE(Child<QLabel>("lblHistoryFilterActive")->isVisible()) << "rows held back are said to be";
    EXPECT_EQ(Child<QLabel>("lblHistoryEmpty")->isVisible(), c.expected.empty());
  }
  EXPECT_EQ(Child<QLabel>("lblHistoryEmpty")->text(), "No checks pass the filter.");
  // The wearers of the history are offered, and Clear Filter brings every check back.
  ApplyFilter([&] { EXPECT_GE(Child<QComboBox>("edtHistoryFilterWearer")->findText("JOANNA"), 0); });
  EXPECT_EQ(List()->count(), 4);
  EXPECT_FALSE(Child<QLabel>("lblHistoryFilterActive")->isVisible());
  // Back leads to the reports.
  QTest::mouseClick(Child<QToolButton>("btnHistoryBack"), Qt::LeftButton);
  EXPECT_EQ(WorkingPage(), window->tabReport);
}

TEST_F(HistoryScreenTest, AnEmptyHistorySaysSoAndOffersNoExport) {
  OpenService();
  GoToHistory();
  EXPECT_EQ(List()->count(), 0);
  EXPECT_TRUE(Child<QLabel>("lblHistoryEmpty")->isVisible());
  EXPECT_EQ(Child<QLabel>("lblHistoryEmpty")->text(), "No checks in the history yet.");
  for (const char* job : {"btnHistoryOpen", "btnHistoryCsv", "btnHistoryPdf"})
    EXPECT_FALSE(Child<QToolButton>(job)->isEnabled()) << job;
  // A check stored meanwhile shows when the list is rebuilt.
  Seed({{"Ann", 1, true, "100123"}});
  QTest::keyClick(List(), Qt::Key_F5);
  EXPECT_EQ(List()->count(), 1);
  EXPECT_FALSE(Child<QLabel>("lblHistoryEmpty")->isVisible());
  EXPECT_TRUE(Child<QToolButton>("btnHistoryCsv")->isEnabled());
}

TEST_F(HistoryScreenTest, AnOpenCheckShowsItsCurveAndDetails) {
  Seed({{"Ann", 30, true, "100123", 250}, {"Bob", 2, false, "204711", 80}});
  GoToHistory();
  const auto value = [&](const char* AName) {
    return Child<QLabel>((std::string("lblHistoryCheck") + AName + "Value").c_str())->text().toStdString();
  };
  auto* curve = Child<QChartView>("chHistoryCurve")->chart()->findChild<QLineSeries*>("serHistoryCurve");
  ASSERT_NE(curve, nullptr);
  struct Way {
    const char* what;
    int row;
    std::function<void()> open;
  };
  const std::vector<Way> ways = {
      {"Enter", 0, [&] {
         List()->setFocus();
         List()->setCurrentRow(0);
         QTest::keyClick(List(), Qt::Key_Return);
       }},
      {"a double-click", 1, [&] {
         const QPoint at = List()->visualItemRect(List()->item(1)).center();
         QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, at);  // a double-click's first press
         QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, at);
       }},
      {"the Open button", 1, [&] {
         List()->setCurrentRow(1);
         QTest::mouseClick(Child<QToolButton>("btnHistoryOpen"), Qt::LeftButton);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    way.open();
    ASSERT_TRUE(window->tabHistory->Opened().has_value());
    ASSERT_TRUE(Child<QWidget>("tabHistoryCheck")->isVisible());
    const bool bob = way.row == 0;
    EXPECT_EQ(curve->count(), bob ? 80 : 250);
    EXPECT_EQ(value("Wearer"), bob ? "Bob" : "Ann");
    EXPECT_EQ(value("Serial"), bob ? "204711" : "100123");
    EXPECT_EQ(value("Result"), bob ? "FAIL" : "PASS");
    EXPECT_EQ(value("Station"), "Bay 4");
    EXPECT_EQ(value("Model"), "SL4710");
    EXPECT_EQ(value("MAC"), "C4:7F:51:12:34:56");
    EXPECT_EQ(value("Firmware"), "2.1.7");
    EXPECT_EQ(value("Link"), "FTDI");
    EXPECT_EQ(value("Threshold"), QLocale().toString(2.5, 'f', 2).toStdString() + " hPa");
    EXPECT_EQ(value("Duration"), "42 s");
    EXPECT_EQ(value("Start"), Configuration().FormatDateTime(window->tabHistory->Opened()->Started.Local, false));
    // Time in seconds at the sensor's rate, pressure in hPa, and the threshold across the curve.
    EXPECT_DOUBLE_EQ(curve->at(10).x(), 1.0);
    EXPECT_DOUBLE_EQ(curve->at(1).y(), 1.1);
    auto* threshold = Child<QChartView>("chHistoryCurve")->chart()->findChild<QLineSeries*>("serHistoryThreshold");
    ASSERT_EQ(threshold->count(), 2);
    EXPECT_DOUBLE_EQ(threshold->at(0).y(), 2.5);
    EXPECT_DOUBLE_EQ(threshold->at(1).x(), curve->at(curve->count() - 1).x());
    QTest::mouseClick(Child<QPushButton>("btnHistoryCheckBack"), Qt::LeftButton);
    EXPECT_TRUE(Child<QWidget>("tabHistoryList")->isVisible());
    EXPECT_EQ(WorkingPage(), window->tabHistory);
  }
  // Escape on an open check goes back as well.
  List()->setCurrentRow(0);
  QTest::keyClick(List(), Qt::Key_Return);
  ASSERT_TRUE(Child<QWidget>("tabHistoryCheck")->isVisible());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(Child<QWidget>("tabHistoryList")->isVisible());
}

TEST_F(HistoryScreenTest, ACheckWithFiguresBeyondMeasureOpensWithoutHangingTheChart) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double threshold, rate;
  };
  // (A store keeps no NaN: it would be no number at all there.)
  const Case cases[] = {{"an endless threshold", -inf, 10}, {"a huge threshold", 1e300, 10},
                        {"a huge rate", 2.5, 1e300},        {"an endless rate", 2.5, inf},
                        {"a negative rate", 2.5, -5},       {"a tiny rate", 2.5, 1e-300}};
  OpenService();
  for (const Case& c : cases) {
    history::TCheck check = MakeCheck({c.what, 1, true, "100123", 50}, "Bay 4");
    check.Threshold = c.threshold;
    check.RateHz = c.rate;
    ASSERT_TRUE(History()->AddCheck(check)) << History()->LastWriteError();
  }
  GoToHistory();
  auto* curve = Child<QChartView>("chHistoryCurve")->chart()->findChild<QLineSeries*>("serHistoryCurve");
  for (int row = 0; row < List()->count(); ++row) {
    SCOPED_TRACE(window->tabHistory->Listed()[static_cast<size_t>(row)].Wearer);
    ASSERT_TRUE(window->tabHistory->OpenCheck(row));
    Child<QWidget>("chHistoryCurve")->grab();  // drawn, not only laid out
    EXPECT_EQ(curve->count(), 50);
    for (int i = 0; i < curve->count(); ++i) ASSERT_TRUE(std::isfinite(curve->at(i).x()));
    auto* ax = static_cast<QValueAxis*>(Child<QChartView>("chHistoryCurve")->chart()->axes(Qt::Horizontal).front());
    auto* ay = static_cast<QValueAxis*>(Child<QChartView>("chHistoryCurve")->chart()->axes(Qt::Vertical).front());
    // The curve fills the chart: neither squeezed into a line nor lost in a range of figures beyond measure.
    EXPECT_GT(ax->max(), ax->min());
    EXPECT_GE(ax->max(), curve->at(curve->count() - 1).x());
    EXPECT_LT(ax->max(), 1e6);
    EXPECT_GT(ay->min(), -100);
    EXPECT_LT(ay->max(), 100);
    EXPECT_LT(Child<QLabel>("lblHistoryCheckThresholdValue")->text().size(), 20);
    window->tabHistory->ShowList();
  }
}

TEST_F(HistoryScreenTest, TheCsvExportWritesTheChosenSeparator) {
  Seed(kFour);
  GoToHistory();
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  struct Case {
    int filter;
    const char* name;
    char sep, other;
  };
  for (const Case& c : {Case{0, "comma", ',', ';'}, Case{1, "semicolon", ';', ','}}) {
    SCOPED_TRACE(c.name);
    QTimer answer;
    AnswerSaveDialog(answer, QString::fromStdString((folder / c.name).string()), c.filter);
    QTest::mouseClick(Child<QToolButton>("btnHistoryCsv"), Qt::LeftButton);
    const std::filesystem::path written = folder / (std::string(c.name) + ".csv");
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(Message(window.get()).toStdString(), "The checks were saved to: " + written.string());
    CloseMessages(window.get());
    const std::string text = testenv::ReadText(written);
    const std::string header = text.substr(0, text.find('\n'));
    EXPECT_NE(header.find(c.sep), std::string::npos) << header;
    EXPECT_EQ(header.find(c.other), std::string::npos) << header;
    for (const char* wearer : {"Ann", "JOANNA", "Bob", "Anna Berg"}) EXPECT_NE(text.find(wearer), std::string::npos);
  }
  // The filter's checks only.
  ApplyFilter([&] { QTest::keyClicks(Child<QLineEdit>("edtHistoryFilterSensor"), "4711"); });
  std::string error;
  ASSERT_TRUE(window->tabHistory->ExportCsv((folder / "bob").string(), ',', &error)) << error;
  const std::string text = testenv::ReadText(folder / "bob.csv");
  EXPECT_NE(text.find("Bob"), std::string::npos);
  EXPECT_EQ(text.find("JOANNA"), std::string::npos);
  // A folder that cannot take the file says why.
  EXPECT_FALSE(window->tabHistory->ExportCsv((folder / "missing" / "x.csv").string(), ',', &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(HistoryScreenTest, ThePdfExportWritesTheListsPeriodOrTheOpenCheck) {
  Seed({{"Ann", 30, true, "100123", 120}, {"Bob", 2, false, "204711", 80}});
  GoToHistory();
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    const char* button;
    bool openFirst;
  };
  for (const Case& c : {Case{"period", "btnHistoryPdf", false}, Case{"check", "btnHistoryCheckPdf", true}}) {
    SCOPED_TRACE(c.name);
    if (c.openFirst) QTest::keyClick(List(), Qt::Key_Return);
    QTimer answer;
    AnswerSaveDialog(answer, QString::fromStdString((folder / c.name).string()), 0);
    QWidget* button = Child<QWidget>(c.button);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    const std::filesystem::path written = folder / (std::string(c.name) + ".pdf");
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(testenv::ReadText(written).substr(0, 5), "%PDF-");
    EXPECT_EQ(Message(window.get()).toStdString(), "The checks were saved to: " + written.string());
    CloseMessages(window.get());
  }
  // A folder that cannot take the file says why, and leaves nothing.
  std::string error;
  EXPECT_FALSE(window->tabHistory->ExportPdf((folder / "missing" / "x.pdf").string(), false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST_F(HistoryScreenTest, AServerThatDoesNotAnswerIsSaidAndTheStationsChecksShowWithTheirStation) {
  THistoryService::TOptions options;
  options.File = file;
  options.Station = "Bay 4";
  options.Server = history::TServerAddress::Parse("postgresql://sealora:secret@127.0.0.1:9/sealora");
  options.Server->ConnectTimeoutSeconds = 1;
  UseHistoryService(std::make_unique<THistoryService>(options));
  Seed({{"Ann", 3, true, "100123"}});
  GoToHistory();
  ASSERT_EQ(List()->count(), 1);
  QLabel* notice = Child<QLabel>("lblHistoryNotice");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(notice->text().contains("127.0.0.1")) << notice->text().toStdString();
  EXPECT_FALSE(notice->text().contains("secret")) << "no password on the screen";
  // Checks of a shared history name their station.
  EXPECT_TRUE(List()->item(0)->text().endsWith(", Bay 4")) << List()->item(0)->text().toStdString();
}

TEST_F(HistoryScreenTest, AHistoryThatCannotBeOpenedIsNamedAndTheWindowWorksOn) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"a file that is no database",
       [&] {
         testenv::WriteBytes(file, platform::Bytes(2048, 'x'));
         OpenService();
         ASSERT_FALSE(History()->OpenError().empty());
       }},
      {"no history at all", [&] { UseHistoryService(nullptr); }},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    QTest::mouseClick(window->btnReports, Qt::LeftButton);
    QTest::mouseClick(Child<QToolButton>("imgReportsJobHistory"), Qt::LeftButton);
    ASSERT_EQ(WorkingPage(), window->tabHistory);
    QLabel* notice = Child<QLabel>("lblHistoryNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().contains(QString::fromStdString(file.filename().string()))) << notice->text().toStdString();
    EXPECT_FALSE(List()->isVisible());
    for (const char* job : {"btnHistoryOpen", "btnHistoryCsv", "btnHistoryPdf"})
      EXPECT_FALSE(Child<QToolButton>(job)->isEnabled()) << job;
    // The filter page opens and applies without a store behind it.
    ApplyFilter([&] { QTest::keyClicks(Child<QLineEdit>("edtHistoryFilterSensor"), "1"); });
    // The rest of the window goes on: back to the reports, the dashboard, a pressure sample.
    QTest::mouseClick(Child<QToolButton>("btnHistoryBack"), Qt::LeftButton);
    EXPECT_EQ(WorkingPage(), window->tabReport);
    QTest::mouseClick(window->btnDashboard, Qt::LeftButton);
    EXPECT_EQ(WorkingPage(), window->tabDashboard);
    const int before = static_cast<int>(window->tabDashboard->Curve()->count());
    for (int i = 0; i < 3; ++i) Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(60));  // the chart draws a mean of three
    EXPECT_GT(window->tabDashboard->Curve()->count(), before);
  }
  // The file was left as it was.
  EXPECT_EQ(testenv::ReadText(file), std::string(2048, 'x'));
}

TEST_F(HistoryScreenTest, EveryControlIsNamedAndReachedByTheKeyboardInTheLayoutsOrder) {
  Seed(kFour);
  GoToHistory();
  window->activateWindow();
  const auto walk = [&](QWidget* AFrom) {
    AFrom->setFocus();
    std::vector<QWidget*> order;
    QStringList unnamed;
    for (int i = 0; i < 60; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      if (!w || (!order.empty() && w == order.front())) break;
      order.push_back(w);
      const QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
      if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty()) unnamed << w->objectName();
    }
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
    return order;
  };
  const auto names = [](const std::vector<QWidget*>& AOrder) {
    std::string all;
    for (QWidget* w : AOrder) all += w->objectName().toStdString() + " ";
    return all;
  };
  const auto position = [](const std::vector<QWidget*>& AOrder, QWidget* AWidget) {
    return std::find(AOrder.begin(), AOrder.end(), AWidget) - AOrder.begin();
  };
  std::vector<QWidget*> order = walk(window->btnDashboard);
  const std::vector<QWidget*> listPage = {Child<TPanel>("pnlHistory")->ExtraButton, Child<TPanel>("pnlHistory")->InfoButton,
                                          List(), Child<QWidget>("btnHistoryBack"), Child<QWidget>("btnHistoryOpen"),
                                          Child<QWidget>("btnHistoryCsv"), Child<QWidget>("btnHistoryPdf")};
  for (size_t i = 0; i < listPage.size(); ++i) {
    ASSERT_LT(position(order, listPage[i]), static_cast<long>(order.size())) << listPage[i]->objectName().toStdString();
    if (i > 0) {
      EXPECT_LT(position(order, listPage[i - 1]), position(order, listPage[i])) << listPage[i]->objectName().toStdString();
    }
  }
  // The filter page, top to bottom.
  QTest::mouseClick(Child<TPanel>("pnlHistory")->ExtraButton, Qt::LeftButton);
  order = walk(window->btnDashboard);
  const std::vector<QWidget*> filterPage = {Child<QWidget>("edtHistoryFilterWearer"), Child<QWidget>("edtHistoryFilterSensor"),
                                            Child<QWidget>("cbHistoryFilterResult"), Child<QWidget>("edtHistoryFilterDateFrom"),
                                            Child<QWidget>("edtHistoryFilterDateTo"), Child<QWidget>("btnHistoryFilterClear"),
                                            Child<QWidget>("btnHistoryFilterOk")};
  for (size_t i = 1; i < filterPage.size(); ++i)
    EXPECT_LT(position(order, filterPage[i - 1]), position(order, filterPage[i])) << names(order);
  EXPECT_LT(position(order, filterPage.back()), static_cast<long>(order.size()));
  // Enter in the wearer field applies the filter.
  Child<QComboBox>("edtHistoryFilterWearer")->lineEdit()->setFocus();
  QTest::keyClicks(Child<QComboBox>("edtHistoryFilterWearer")->lineEdit(), "bob");
  QTest::keyClick(Child<QComboBox>("edtHistoryFilterWearer")->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(ListedWearers(), std::vector<std::string>{"Bob"});
  // An open check: its buttons, named.
  QTest::keyClick(List(), Qt::Key_Return);
  ASSERT_TRUE(Child<QWidget>("tabHistoryCheck")->isVisible());
  order = walk(Child<QWidget>("btnHistoryCheckBack"));
  EXPECT_LT(position(order, Child<QWidget>("btnHistoryCheckPdf")), static_cast<long>(order.size()));
}

TEST_F(HistoryScreenTest, TheScreenSpeaksGerman) {
  Seed(kFour);
  GoToHistory();
  // A check opened and left: a change of language keeps the page the user is on.
  QTest::keyClick(List(), Qt::Key_Return);
  QTest::mouseClick(Child<QPushButton>("btnHistoryCheckBack"), Qt::LeftButton);
  Configuration().SetLanguage("Deutsch");
  window->ApplyLanguage();
  EXPECT_TRUE(Child<QWidget>("tabHistoryList")->isVisible());
  EXPECT_EQ(Child<QToolButton>("btnHistoryCsv")->text(), "CSV exportieren");
  EXPECT_EQ(Child<QToolButton>("btnHistoryBack")->accessibleName(), "Zurück");
  EXPECT_EQ(Child<QComboBox>("cbHistoryFilterResult")->itemText(2), "Nicht bestanden");
  EXPECT_TRUE(List()->item(0)->text().contains("NICHT BESTANDEN")) << List()->item(0)->text().toStdString();
  EXPECT_EQ(Child<QToolButton>("imgReportsJobHistory")->accessibleName(), "Historie");
  // On an open check, its details change language with the page.
  QTest::keyClick(List(), Qt::Key_Return);
  Configuration().SetLanguage("English");
  window->ApplyLanguage();
  EXPECT_EQ(Child<QLabel>("lblHistoryCheckResultValue")->text(), "FAIL");
  Configuration().SetLanguage("Deutsch");
  window->ApplyLanguage();
  EXPECT_TRUE(Child<QWidget>("tabHistoryCheck")->isVisible());
  EXPECT_EQ(Child<QLabel>("lblHistoryCheckResultValue")->text(), "NICHT BESTANDEN");
  EXPECT_EQ(Child<QLabel>("lblHistoryCheckThreshold")->text(), "Schwelle");
  QTest::mouseClick(Child<QPushButton>("btnHistoryCheckBack"), Qt::LeftButton);
  Configuration().SetLanguage("English");
  window->ApplyLanguage();
  EXPECT_EQ(Child<QToolButton>("btnHistoryCsv")->text(), "Export CSV");
  EXPECT_TRUE(List()->item(0)->text().contains("FAIL"));
}
