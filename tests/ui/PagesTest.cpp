// The alert, reports, settings and firmware pages, driven on the real window
// with the session on recording fakes.
#include <gmock/gmock.h>

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QComboBox>
#include <QTimer>
#include <QLineEdit>
#include <QFileDialog>
#include <QMessageBox>
#include <sys/wait.h>
#include <unistd.h>

#include "CloudServer.h"
#include "SimDfu.h"
#include "UpdateServer.h"
#include "DialogAnswerer.h"
#include "fakes/FakeBleStack.h"
#include "WindowFixture.h"
#include "SensorRecords.h"
#include "app/HistoryService.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace {

// Formats a moment the same way the window's exports do, with the same second argument, so the
// expected export rows below can be built from the offsets the reports were sent with.
std::string Date(TDateTime AWhen) { return Configuration().FormatDateTime(AWhen, false); }

// The message box the window shows without waiting, if any.
QString Message(QWidget* AWindow) {
  // Looks boxes up by the object name the window gives its non-waiting message boxes; visible or
  // not, the last one found is taken as the newest.
  const auto boxes = AWindow->findChildren<QMessageBox*>("MsgWindow");
  return boxes.isEmpty() ? QString() : boxes.back()->text();
}

// Closes every such box and then runs the deferred deletions at once, so a later lookup by object
// name cannot find boxes that are already closed.
void CloseMessages(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) box->close();
  // Without this flush, any box whose deletion was posted while closing would still be a child,
  // and Message() would keep returning its text.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Report times in these tests are seconds from this moment, so an offset of 3600 is 01:00 on
// 2019-01-01 and 7200 is 02:00.
const TDateTime kEpoch = TDateTime::FromParts(2019, 1, 1);

// The texts of the message boxes the window shows without waiting.
QStringList Messages(QWidget* AWindow) {
  // Unlike Message(), this keeps only visible boxes, so a box closed but not yet deleted is not
  // counted.
  QStringList texts;
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow"))
    if (box->isVisible()) texts << box->text();
  return texts;
}

// The region's number format for the span of a test.
class RegionalFormat {
 public:
  // before_ is built before this body runs, so it holds the default locale in force until now; the
  // destructor puts that one back even when an assertion ends the test early.
  explicit RegionalFormat(const QLocale& ALocale) { QLocale::setDefault(ALocale); }
  ~RegionalFormat() { QLocale::setDefault(before_); }

 private:
  QLocale before_;
};

// Plays the user at the restart instruction of the firmware update: once it shows, AWhileShown runs,
// then AButton is pressed.
class RestartAnswer {
 public:
  // The timer polls the active modal widget every 10 ms because the instruction is shown modally
  // and blocks the test's own code until it is answered.
  RestartAnswer(QMessageBox::StandardButton AButton, std::function<void()> AWhileShown) {
    timer_.setInterval(10);
    // The lambda captures this, so the object must stay where it is while the timer runs; timer_
    // is a member and dies with it, which ends the polling.
    QObject::connect(&timer_, &QTimer::timeout, [this, AButton, AWhileShown] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Other modal boxes are ignored, so a message shown before the restart instruction keeps the
      // timer running.
      if (!box || box->objectName() != "dlgFirmwareRestart") return;
      // Stopped before the callback and the click, so a second tick cannot answer the box twice.
      timer_.stop();
      AWhileShown();
      box->button(AButton)->click();
      answered = true;
    });
    timer_.start();
  }
  // Set only after the button is clicked; callers wait on it to know the instruction was answered.
  bool answered = false;

 private:
  QTimer timer_;
};

}  // namespace

// ---- alerts

TEST_F(WindowTest, AnAlarmTakesTheScreenUntilItsAlertsAreCancelled) {
  // A history file in the test folder, so the alarms recorded below can be read back at the end.
  THistoryService::TOptions kept;
  kept.File = dir / "history.db";
  UseHistoryService(std::make_unique<THistoryService>(kept));
  Connect("SL4720_Site3");
  ASSERT_NE(window->tabAlert->Alerts(), nullptr);
  // The signed value goes through a cast to the unsigned 32-bit type, so -340 is sent in two's
  // complement, followed by the 250 reference in the same width.
  TBytes payload = TGlobals::UInt32_ToData(static_cast<uint32_t>(-340));
  const TBytes reference = TGlobals::UInt32_ToData(250);
  payload.insert(payload.end(), reference.begin(), reference.end());
  Alert(0x22, payload);
  // WorkingPage() is the page inside the working area, while Page() further down is the outer
  // page; an alarm changes only the inner one.
  EXPECT_EQ(WorkingPage(), window->tabAlert);
  // The red-alert timer runs while any alert is open and is checked stopped again once the last
  // one is cancelled.
  EXPECT_TRUE(Child<QTimer>("tmrRedAlert")->isActive());
  // The navigation buttons are disabled while an alarm holds the screen, so the user cannot leave
  // the alert page.
  for (QToolButton* b : {window->btnDashboard, window->btnReports, window->btnSettings}) EXPECT_FALSE(b->isEnabled());
  ASSERT_EQ(Child<QListWidget>("lvAlerts")->count(), 1);
  QListWidgetItem* row = window->tabAlert->FindAlertRow(static_cast<TAlertType>(0x22));
  ASSERT_NE(row, nullptr);
  QWidget* cell = Child<QListWidget>("lvAlerts")->itemWidget(row);
  EXPECT_EQ(cell->findChild<QLabel*>("text")->text().toStdString(), AlertTypeToString(0x22));
  // 30/30 is the full timeout with nothing counted down yet, and the counter is 1 because the code
  // arrived once.
  EXPECT_EQ(cell->findChild<QLabel*>("detail")->text(), "Timeout: 30/30\r\nCounter: 1\r\nWaiting for user cancel...");
  // Stored with its signed value and reference, in hundredths on the wire.
  std::vector<TReportResult> stored;
  // An empty filter reads every stored report; the alarm is stored as one report with its code.
  dmDb().GetReports({}, &stored);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Alert, 0x22);

  // The same code again updates its row; another code adds one, without an image when it has none.
  Alert(0x22, payload);
  EXPECT_EQ(Child<QListWidget>("lvAlerts")->count(), 1);
  // The cell from the first arrival is reused, so the same widget now shows the counter as 2.
  EXPECT_TRUE(cell->findChild<QLabel*>("detail")->text().contains("Counter: 2"));
  // A code without a name (the session passes it on as unknown) has no image either.
  window->tabAlert->AlarmArrived(TDateTime::Now(), static_cast<TAlertType>(0x28), payload);
  ASSERT_EQ(Child<QListWidget>("lvAlerts")->count(), 2);
  QWidget* second = Child<QListWidget>("lvAlerts")->itemWidget(window->tabAlert->FindAlertRow(static_cast<TAlertType>(0x28)));
  QList<QLabel*> labels = second->findChildren<QLabel*>();
  bool noImage = true;
  // Any label with a pixmap turns noImage false, so the check covers every label in the row, not
  // just one.
  for (QLabel* l : labels) noImage = noImage && l->pixmap().isNull();
  EXPECT_TRUE(noImage);

  // The countdown shows in the detail text.
  window->tabAlert->Alerts()->Tick();
  EXPECT_TRUE(cell->findChild<QLabel*>("detail")->text().startsWith("Timeout: 29/30"));
  // The logo does not disconnect while alerts are open.
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  // Page() stays the working page: a logo click, which would otherwise disconnect, is ignored
  // while alerts are open.
  EXPECT_EQ(Page(), window->tabWorking);

  // Cancelling: named for screen readers, and the last one returns to the dashboard.
  auto* cancel = cell->findChild<QPushButton*>("btnAlertCancel");
  ASSERT_NE(cancel, nullptr);
  // The accessible name begins with "Cancel " so a screen reader names what the button does.
  EXPECT_TRUE(cancel->accessibleName().startsWith("Cancel "));
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(Child<QListWidget>("lvAlerts")->count(), 1);
  // One alert is left, so the alert page keeps the screen.
  EXPECT_EQ(WorkingPage(), window->tabAlert);
  QTest::mouseClick(second->findChild<QPushButton*>("btnAlertCancel"), Qt::LeftButton);
  EXPECT_EQ(Child<QListWidget>("lvAlerts")->count(), 0);
  // With the list empty, the dashboard returns, the red-alert timer stops and the buttons are
  // enabled again.
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  EXPECT_FALSE(Child<QTimer>("tmrRedAlert")->isActive());
  for (QToolButton* b : {window->btnDashboard, window->btnReports, window->btnSettings}) EXPECT_TRUE(b->isEnabled());
  // The history keeps each alarm the sensor sent with the moment somebody cancelled its entry.
  const auto alarms = History()->Local()->Alerts({});
  // Two entries, both 0x22, one for each arrival; the 0x28 alarm was given to the page directly
  // and is absent.
  ASSERT_EQ(alarms.size(), 2u) << "0x22 twice";
  for (const auto& a : alarms) {
    EXPECT_EQ(a.Code, 0x22);
    EXPECT_TRUE(a.Cancelled) << "one entry with its counter, cancelled once";
  }
  // The service is released before the fixture tears down, so the history file is closed first.
  UseHistoryService(nullptr);
}

TEST_F(WindowTest, TheDetailTextOfAWaitingAlertHasThreeLines) {
  // A timeout of 10 with a counter of 1; the last two arguments play no part in the detail text.
  TAlertItem item(static_cast<TAlertType>(0x20), 10, 1, 0, 0);
  // Three decrements: 10 becomes 7, giving the "7/10" below.
  for (int i = 0; i < 3; ++i) item.DecTimeLeft();
  EXPECT_EQ(AlertDetailText(item), "Timeout: 7/10\r\nCounter: 1\r\nWaiting for user cancel...");
  // Icon indexes differ per code, and a code with no image gives -1, which is why the 0x28 row
  // above has no pixmap.
  EXPECT_EQ(AlertIconIndex(0x22), 3);
  EXPECT_EQ(AlertIconIndex(0x23), 2);
  EXPECT_EQ(AlertIconIndex(0x31), 4);
  EXPECT_EQ(AlertIconIndex(0x28), -1);
}

TEST_F(WindowTest, AlarmCodesOfOtherModelsAreIgnored) {
  Connect("SL4710_Bench");
  // An SL4710 gets no alert list at all, so alarm codes have nowhere to go.
  EXPECT_EQ(window->tabAlert->Alerts(), nullptr);
  Alert(0x22, TBytes(8, 0));
  // The alarm neither takes the screen nor is stored.
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  std::vector<TReportResult> stored;
  dmDb().GetReports({}, &stored);
  EXPECT_TRUE(stored.empty());
  // An SL4720 that reconnects as another model loses its list.
  Usb().SimDisconnected();
  Connect("SL4720_Site3");
  EXPECT_NE(window->tabAlert->Alerts(), nullptr);
  // Renaming the connected sensor to another model drops the list it had as an SL4720.
  Usb().SimData(cmdDeviceName, TGlobals::String_ToData("SL4711_Other"));
  EXPECT_EQ(window->tabAlert->Alerts(), nullptr);
}

// ---- reports

TEST_F(WindowTest, ReportsFromBothSourcesFilteredAndDamagedOnesStruckThrough) {
  Connect("SL4710_Bench");
  const TDateTime now = TDateTime::Now();
  dmDb().AddUser("Ann");
  // A run recorded by this program for Ann, ending 30 seconds later with a true result; it is
  // listed before the sensor's reports.
  dmDb().AddSealoraBegin(dmDb().GetUserID("Ann"), now);
  dmDb().AddSealoraEnd(now.AddSeconds(30), true);
  Report(Usb(), 0x12, "Joanna", false, 3600);
  Report(Usb(), 0x13, "Bob", true, 7200);
  // Sent but filtered out, so three rows remain: Ann from the local run plus Joanna and Bob from
  // the sensor.
  Report(Usb(), 0x22, "Bob", false, 7300);  // an alarm: not listed for an SL4710
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 3);
  const auto cell = [&](int i) { return Child<QListWidget>("lvReports")->itemWidget(Child<QListWidget>("lvReports")->item(i)); };
  const auto name = [&](int i) { return cell(i)->findChild<QLabel*>("UserName"); };
  EXPECT_EQ(name(0)->text(), "Ann");  // this run's first, then the sensor's
  EXPECT_EQ(name(1)->text(), "Joanna");
  EXPECT_EQ(name(2)->text(), "Bob");
  EXPECT_FALSE(name(1)->font().strikeOut());
  // Bob's report came with the flag set and is drawn struck through, while Joanna's is not.
  EXPECT_TRUE(name(2)->font().strikeOut());
  const QColor damaged = name(2)->palette().color(name(2)->foregroundRole());
  // Red at full strength with green below it, so the damaged row is drawn in red, not white.
  EXPECT_EQ(damaged.red(), 255) << "drawn red";
  EXPECT_LT(damaged.green(), 255);
  EXPECT_TRUE(cell(2)->findChild<QLabel*>("DateTime")->font().strikeOut());
  // The local row carries 2 and the sensor's row 1 in their user-role data.
  EXPECT_EQ(Child<QListWidget>("lvReports")->item(0)->data(Qt::UserRole).toInt(), 2);
  EXPECT_EQ(Child<QListWidget>("lvReports")->item(1)->data(Qt::UserRole).toInt(), 1);

  // The filter: a part of the name in any case, and date bounds.
  QTest::mouseClick(Child<TPanel>("pnlReports")->ExtraButton, Qt::LeftButton);
  ASSERT_EQ(Child<TPanel>("pnlReports")->Tabs->currentWidget(), Child<TPanel>("pnlReports")->ExtraPage);
  EXPECT_GE(Child<QComboBox>("edtReportFilterUserName")->findText("Ann"), 0);  // the wearers are offered
  // Typed in upper case, yet Ann and Joanna both match below, so the name filter ignores case and
  // matches a part of the name.
  Child<QComboBox>("edtReportFilterUserName")->setCurrentText("ANN");
  QTest::mouseClick(Child<QPushButton>("btnReportFilterOk"), Qt::LeftButton);
  EXPECT_EQ(Child<TPanel>("pnlReports")->Tabs->currentWidget(), Child<TPanel>("pnlReports")->MainPage);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 2);  // Ann and Joanna
  EXPECT_EQ(name(1)->text(), "Joanna");
  QTest::mouseClick(Child<TPanel>("pnlReports")->ExtraButton, Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>("btnReportFilterClear"), Qt::LeftButton);
  // Clear empties the filter fields but stays on the filter page, unlike OK.
  EXPECT_EQ(Child<TPanel>("pnlReports")->Tabs->currentWidget(), Child<TPanel>("pnlReports")->ExtraPage);  // the page stays
  // From 01:30 to 02:30 on the epoch day: Joanna at 01:00 and Ann, recorded now, fall outside, Bob
  // at 02:00 is in, and the 02:01:40 alarm is not listed anyway.
  Child<QDateTimeEdit>("edtReportFilterDateFrom")->setDateTime(QDateTime(QDate(2019, 1, 1), QTime(1, 30)));
  Child<QDateTimeEdit>("edtReportFilterDateTo")->setDateTime(QDateTime(QDate(2019, 1, 1), QTime(2, 30)));
  QTest::mouseClick(Child<QPushButton>("btnReportFilterOk"), Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 1);
  EXPECT_EQ(name(0)->text(), "Bob");
  // The calendar of an empty bound opens on today; closed without a pick it leaves the bound
  // empty, and a day picked as the upper bound takes the whole day in.
  QTest::mouseClick(Child<QPushButton>("btnReportFilterClear"), Qt::LeftButton);
  QDateTimeEdit* to = Child<QDateTimeEdit>("edtReportFilterDateTo");
  QCalendarWidget* calendar = to->calendarWidget();
  const auto openCalendar = [&] {
    // The click lands six pixels inside the right edge, on the drop-down button that opens the
    // calendar popup.
    QTest::mouseClick(to, Qt::LeftButton, {}, QPoint(to->width() - 6, to->height() / 2));
    // The popup opens asynchronously, so the test waits up to two seconds for it to become
    // visible.
    return QTest::qWaitFor([&] { return calendar->isVisible(); }, 2000);
  };
  ASSERT_TRUE(openCalendar());
  EXPECT_EQ(calendar->selectedDate(), QDate::currentDate());
  QTest::keyClick(calendar, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !calendar->isVisible(); }, 2000));
  // An empty bound is held as the editor's minimum date-time, and Escape leaves it there.
  EXPECT_EQ(to->dateTime(), to->minimumDateTime()) << "still empty";
  ASSERT_TRUE(openCalendar());
  // This is the object name Qt gives the calendar's internal day table; Return on it picks the
  // highlighted day, which is today.
  QWidget* days = calendar->findChild<QWidget*>("qt_calendar_calendarview");
  ASSERT_NE(days, nullptr);
  QTest::keyClick(days, Qt::Key_Return);
  // An upper bound picked from the calendar is moved to the last second of its day, so the whole
  // day is included.
  EXPECT_EQ(to->dateTime(), QDateTime(QDate::currentDate(), QTime(23, 59, 59)));
  QTest::mouseClick(Child<QPushButton>("btnReportFilterClear"), Qt::LeftButton);
  // Entering the page from the toolbar clears the filter.
  QTest::mouseClick(window->btnDashboard, Qt::LeftButton);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  // Leaving for the dashboard and coming back from the toolbar shows all three rows again, so the
  // filter was cleared on entry.
  EXPECT_EQ(Child<QListWidget>("lvReports")->count(), 3);
  // F5 on the list rebuilds it with what arrived meanwhile.
  Report(Usb(), 0x12, "Cy", false, 9000);
  // F5 re-reads both sources, picking up Cy's report, which arrived after the list was built.
  QTest::keyClick(Child<QListWidget>("lvReports"), Qt::Key_F5);
  EXPECT_EQ(Child<QListWidget>("lvReports")->count(), 4);
}

TEST_F(WindowTest, TheExportOfAnSL4710IsWrittenByteForByte) {
  Connect("SL4710_Bench");
  Report(Usb(), 0x12, "Ann", false, 3600);
  Report(Usb(), 0x13, "", false, 7200);
  Report(Usb(), 0x14, "Bob", false, 7300);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  // No line break after the last row; an empty name is written as N/A, and the third row is
  // expected with the alert name in the user column and an unknown result.
  const std::string expected = "\"User Name\"\t\"Start Time\"\t\"Test Result\"\r\n"
                               "Ann\t" + Date(kEpoch.AddSeconds(3600)) + "\tPASS\r\n"
                               "N/A\t" + Date(kEpoch.AddSeconds(7200)) + "\tFAIL\r\n"
                               "Over Breathing Alert\t" + Date(kEpoch.AddSeconds(7300)) + "\t<Unknown>";
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  std::string error;
  // The first filter adds ".csv" unless the name ends in it, in any case; the second keeps the name.
  ASSERT_TRUE(window->tabReport->WriteReports((folder / "day.txt").string(), true, &error)) << error;
  EXPECT_EQ(testenv::ReadText(folder / "day.txt.csv"), expected);
  ASSERT_TRUE(window->tabReport->WriteReports((folder / "day.txt").string(), false, &error));
  EXPECT_EQ(testenv::ReadText(folder / "day.txt"), expected);
  // The ".CSV" ending is recognised in upper case, so no second extension is added.
  ASSERT_TRUE(window->tabReport->WriteReports((folder / "DAY.CSV").string(), true, &error));
  EXPECT_TRUE(std::filesystem::exists(folder / "DAY.CSV"));
  EXPECT_FALSE(std::filesystem::exists(folder / "DAY.CSV.csv"));
  // A folder that cannot take the file leaves nothing behind and says why.
  EXPECT_FALSE(window->tabReport->WriteReports((folder / "missing" / "day.csv").string(), true, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(WindowTest, AnActiveFilterIsShownAndAnExportSaysWhereTheFileWent) {
  Connect("SL4710_Bench");
  Report(Usb(), 0x12, "Ann", false, 3600);
  Report(Usb(), 0x13, "Bob", false, 7200);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 2);
  QLabel* shown = Child<QLabel>("lblReportFilterActive");
  // The label stays hidden while no filter holds rows back.
  EXPECT_FALSE(shown->isVisible()) << "no filter: nothing held back";
  QTest::mouseClick(Child<TPanel>("pnlReports")->ExtraButton, Qt::LeftButton);
  // Typed key by key into the combo box's editor, as a user would, rather than set directly.
  QTest::keyClicks(Child<QComboBox>("edtReportFilterUserName")->lineEdit(), "ann");
  QTest::mouseClick(Child<QPushButton>("btnReportFilterOk"), Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 1);
  EXPECT_TRUE(shown->isVisible());
  // The label quotes the filter text exactly as typed, in lower case.
  EXPECT_TRUE(shown->text().contains("\"ann\"")) << shown->text().toStdString();
  EXPECT_EQ(shown->accessibleName(), QString()) << "a screen reader reads the label's own text";
  QTest::mouseClick(Child<TPanel>("pnlReports")->ExtraButton, Qt::LeftButton);
  QTest::mouseClick(Child<QPushButton>("btnReportFilterClear"), Qt::LeftButton);
  // OK after Clear applies an empty filter: both rows return and the label hides again.
  QTest::mouseClick(Child<QPushButton>("btnReportFilterOk"), Qt::LeftButton);
  EXPECT_EQ(Child<QListWidget>("lvReports")->count(), 2);
  EXPECT_FALSE(shown->isVisible());

  // The save dialog answered with a name without an extension: the message names the file written.
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  const QString typed = QString::fromStdString((folder / "week").string());
  QTimer answer;
  answer.setInterval(20);
  // The save dialog runs modally, so a timer polls every 20 ms for it and types the answer from
  // inside the dialog's event loop.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    answer.stop();
    // "fileNameEdit" is the object name of the file-name editor in Qt's own file dialog; the test
    // only works when that dialog is used.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(typed);
    QTest::keyClick(name, Qt::Key_Return);
  });
  answer.start();
  // This click returns only after the dialog has closed and the file has been written.
  QTest::mouseClick(Child<QToolButton>("imgReportsJobSave"), Qt::LeftButton);
  EXPECT_TRUE(std::filesystem::exists(folder / "week.csv"));
  // The message names "week.csv", showing the extension was appended to the typed name without
  // one.
  EXPECT_EQ(Message(window.get()).toStdString(), "The reports were saved to: " + (folder / "week.csv").string());
  CloseMessages(window.get());
}

TEST_F(WindowTest, TheExportOfAnSL4720NamesTheWearerBehindEachAlert) {
  // Set before connecting; no report here has an empty name, so it does not appear in the expected
  // text.
  Configuration().SetDefaultUserName("Site Lead");
  Connect("SL4720_Site3");
  Report(Usb(), 0x12, "Ann", false, 3600);
  Report(Usb(), 0x22, "Bob", false, 3700);
  Report(Usb(), 0x23, "Cy", true, 3800);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 3);
  // For an SL4720 the third column is headed "Alert" and holds a result or the alert name, so
  // alarm reports are listed and exported as well.
  EXPECT_EQ(window->tabReport->BuildReportText(),
            "\"User Name\"\t\"Start Time\"\t\"Alert\"\r\n"
            "Ann\t" + Date(kEpoch.AddSeconds(3600)) + "\tSealora PASS\r\n"
            "Bob\t" + Date(kEpoch.AddSeconds(3700)) + "\tImpact Alert\r\n"
            "Cy\t" + Date(kEpoch.AddSeconds(3800)) + "\tFall Protection Alert");
}

TEST_F(WindowTest, SensorNamesNeitherBreakTheExportNorRunAsFormulas) {
  Connect("SL4710_Bench");
  struct Case {
    std::string name, field;
  };
  // Each name sent, paired with the first field expected in the export: separators and line breaks
  // become spaces, and a leading =, +, - or @ is prefixed with an apostrophe.
  const Case cases[] = {{"Ann\tX", "Ann X"},
                        {"Ann\r\nX", "Ann  X"},
                        {"A\x0B" "B\x0C" "C", "A B C"},
                        {"=1+1", "'=1+1"},
                        {"+1+1", "'+1+1"},
                        {"-1+1", "'-1+1"},
                        {"@SUM(1)", "'@SUM(1)"},
                        {"\"A\tB", "'\"A B"},  // no quoted field that runs over the separators
                        {"Ann-Marie", "Ann-Marie"}};
  uint32_t when = 3600;
  // The pre-increment gives each report its own time, 3660, 3720 and on, 60 seconds apart.
  for (const auto& c : cases) Report(Usb(), 0x12, c.name, false, when += 60);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), static_cast<int>(std::size(cases)));
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  std::string error;
  ASSERT_TRUE(window->tabReport->WriteReports((folder / "day.csv").string(), true, &error)) << error;
  const std::string text = testenv::ReadText(folder / "day.csv");
  std::vector<std::string> lines;
  // Splits on CRLF; find's npos is clamped to the size, so text without a trailing CRLF still
  // yields its last line: "a\r\nb" gives "a", then "b", then pos 6 ends the loop.
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find("\r\n", pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  // One header line plus one per report; a trailing CRLF would add an empty line and fail this
  // count.
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << "a row a report\n" << text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& line = lines[i + 1];
    // Exactly two tabs means exactly three fields, whatever the name contained.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    // No stray CR or LF may survive inside a line, since the split above removed only the CRLF
    // pairs.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\r') + std::count(line.begin(), line.end(), '\n'), 0) << line;
    EXPECT_EQ(line.substr(0, line.find('\t')), cases[i].field);
  }
}

TEST_F(WindowTest, AnExportKilledMidwayLeavesNothingForGood) {
  // What a killed export left: gone at the next export of that name, and at the next start.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string tag = "." + std::to_string(gone) + "-a1B2c3";
  const std::filesystem::path folder = dir / "export", docs = TGlobals::GetExportDir();
  std::filesystem::create_directories(folder);
  // liveDocs carries pid 1, which on Unix is the init process and always runs, so its file must
  // look like a writer's that is still at work.
  const std::filesystem::path staleHere = folder / ("day.csv" + tag), otherHere = folder / ("other.csv" + tag),
                              staleDocs = docs / ("Reports.CSV" + tag), liveDocs = docs / "reports.csv.1-a1B2c3",
                              notExport = docs / ("notes.txt" + tag);
  // Each file holds the single byte 0x41 just so that it exists.
  for (const auto& f : {staleHere, otherHere, staleDocs, liveDocs, notExport}) testenv::WriteBytes(f, testenv::Hex("41"));
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  std::string error;
  ASSERT_TRUE(window->tabReport->WriteReports((folder / "day.csv").string(), true, &error)) << error;
  // Writing day.csv again removes only that name's left-over from a dead writer.
  EXPECT_FALSE(std::filesystem::exists(staleHere));
  EXPECT_TRUE(std::filesystem::exists(otherHere)) << "another name's is left to its own export";
  // The window is rebuilt from a fresh rig to play the next start of the program, which scans the
  // export folder.
  window.reset();
  rig = std::make_unique<FakeRig>();
  window = std::make_unique<TTestWindow>([this] { return std::move(rig->session); });
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // The dead writer's file is removed at start even though its name is in another case than any
  // export made here.
  EXPECT_FALSE(std::filesystem::exists(staleDocs));
  EXPECT_TRUE(std::filesystem::exists(liveDocs)) << "a running writer's file stays";
  EXPECT_TRUE(std::filesystem::exists(notExport)) << "only exports are looked at";
  // The files that were expected to stay are removed by hand so they do not reach later tests.
  for (const auto& f : {otherHere, liveDocs, notExport}) std::filesystem::remove(f);
}

// ---- settings

TEST_F(WindowTest, SettingsEditorsStoreToTheFileAndTheSensor) {
  const RegionalFormat region(QLocale(QLocale::English, QLocale::UnitedStates));  // a decimal point
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  // Sub-page 1 holds the device's settings, as the assertion below checks.
  window->tabSettings->SettingsMenuClick(1);
  ASSERT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_Dev"));
  // "Bench" is the name after the model part of "SL4710_Bench".
  EXPECT_EQ(Child<QLineEdit>("edtSettingsDevName")->text(), "Bench");

  // The threshold: 80 is taken and sent, 80.01 refused with the message and the text restored.
  QLineEdit* threshold = Child<QLineEdit>("edtDevAppSettings_AlgSensitivity");
  threshold->setFocus();
  threshold->setText("80");
  QTest::keyClick(threshold, Qt::Key_Return);
  // "FTDI Write FE" lines in the log are the threshold writes to the sensor over USB.
  EXPECT_FALSE(rig->log->With("FTDI Write FE").empty());
  EXPECT_TRUE(Message(window.get()).isEmpty());
  threshold->setFocus();
  threshold->setText("80.01");
  QTest::keyClick(threshold, Qt::Key_Return);
  EXPECT_TRUE(Message(window.get()).startsWith("Wrong Threshold value."));
  // The refused 80.01 is replaced by the last value taken, 80, in the two-decimal format.
  EXPECT_EQ(threshold->text(), "80.00");
  CloseMessages(window.get());

  // The device name: a changed name is sent, with the restart message; one left as it was is not.
  Child<QLineEdit>("edtSettingsDevName")->setFocus();
  Child<QLineEdit>("edtSettingsDevName")->clearFocus();
  EXPECT_TRUE(Message(window.get()).isEmpty());
  Child<QLineEdit>("edtSettingsDevName")->setFocus();
  Child<QLineEdit>("edtSettingsDevName")->setText("Hall");
  Child<QLineEdit>("edtSettingsDevName")->clearFocus();
  EXPECT_EQ(Message(window.get()), "Restart Sealora device to apply new device name.");
  CloseMessages(window.get());

  // The cloud sub-page offers e-mail and proxy too; their editors follow their switches.
  window->tabSettings->SettingsMenuClick(1000);
  window->tabSettings->SettingsMenuClick(3);
  EXPECT_TRUE(Child<TSwitch>("swSettingsSMTPUse")->isVisible());
  EXPECT_TRUE(Child<TSwitch>("swSettingsCloudMonitoring")->isVisible());
  // Two cloud switches are hidden while the monitoring and e-mail switches show.
  EXPECT_FALSE(Child<TSwitch>("swSettingsCloudUseDef")->isVisible());
  EXPECT_FALSE(Child<TSwitch>("swSettingsCloudSendLocation")->isVisible());
  // The SMTP address editor stays disabled until the SMTP switch is turned on.
  EXPECT_FALSE(Child<QLineEdit>("edtSettingsSMTPAddress")->isEnabled());
  QTest::mouseClick(Child<TSwitch>("swSettingsSMTPUse"), Qt::LeftButton);
  EXPECT_TRUE(Configuration().UseSMTP());
  EXPECT_TRUE(Child<QLineEdit>("edtSettingsSMTPAddress")->isEnabled());
  EXPECT_FALSE(Child<QLineEdit>("edtSettingsProxyAddress")->isEnabled());
  // The port is a combo box, so its line editor gets the text and the Return key.
  QLineEdit* port = Child<QComboBox>("edtSettingsSMTPPort")->lineEdit();
  port->setFocus();
  port->setText("2525");
  QTest::keyClick(port, Qt::Key_Return);
  EXPECT_EQ(Configuration().SMTPPort(), 2525);
  port->setFocus();
  port->setText("smtp");
  QTest::keyClick(port, Qt::Key_Return);
  // "smtp" does not parse as a number, so the stored port stays 2525 and the text is put back.
  EXPECT_EQ(Configuration().SMTPPort(), 2525);  // not a number: the stored port stays
  EXPECT_EQ(port->text(), "2525");
  Child<QLineEdit>("edtSettingsSMTPAddress")->setFocus();
  Child<QLineEdit>("edtSettingsSMTPAddress")->setText("mail.example.org");
  QTest::keyClick(Child<QLineEdit>("edtSettingsSMTPAddress"), Qt::Key_Return);
  EXPECT_EQ(Configuration().SMTPHost(), "mail.example.org");
  // With an SMTP host stored, the reports' e-mail button becomes visible within its panel.
  EXPECT_TRUE(Child<QToolButton>("imgReportsJobEmail")->isVisibleTo(Child<TPanel>("pnlReportsJob")));  // e-mail is offered now
  // The switches are keyboard controls with a state.
  Child<TSwitch>("swSettingsProxyUse")->setFocus();
  // Space toggles the switch from the keyboard, just as a click does.
  QTest::keyClick(Child<TSwitch>("swSettingsProxyUse"), Qt::Key_Space);
  EXPECT_TRUE(Configuration().UseProxy());
  EXPECT_TRUE(Child<QLineEdit>("edtSettingsProxyAddress")->isEnabled());
}

TEST_F(WindowTest, AnEditLeftUnchangedSendsAndAsksNothing) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  Connect("SL4710_Bench");
  // The sensor reports 4550, which is shown as 45.50, so every later pass compares against a known
  // value.
  Usb().SimData(cmdThreshold, TGlobals::UInt16_ToData(4550));
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(1);
  QLineEdit* name = Child<QLineEdit>("edtSettingsDevName");
  QLineEdit* threshold = Child<QLineEdit>("edtDevAppSettings_AlgSensitivity");
  const QString restart = "Restart Sealora device to apply new device name.";
  // Counts both name writes (0F) and threshold writes (FE), so any write of either kind fails a
  // pass.
  const auto sent = [&] { return rig->log->With("FTDI Write 0F").size() + rig->log->With("FTDI Write FE").size(); };
  struct Pass {
    const char* what;
    std::function<void()> through;  // into the device name and out of it again
  };
  const Pass passes[] = {
      {"Tab past it",
       [&] {
         QTest::mouseClick(name, Qt::LeftButton);
         ASSERT_TRUE(name->hasFocus());
         QTest::keyClick(name, Qt::Key_Tab);
       }},
      {"Enter in it", [&] {
         QTest::mouseClick(name, Qt::LeftButton);
         QTest::keyClick(name, Qt::Key_Return);
       }},
      {"a click on the next edit", [&] {
         QTest::mouseClick(name, Qt::LeftButton);
         QTest::mouseClick(threshold, Qt::LeftButton);
         QTest::keyClick(threshold, Qt::Key_Tab);
       }},
      {"typed and typed back", [&] {
         // Typing X and deleting it returns to "Bench", which counts as unchanged.
         QTest::mouseClick(name, Qt::LeftButton);
         QTest::keyClick(name, Qt::Key_End);
         QTest::keyClicks(name, "X");
         QTest::keyClick(name, Qt::Key_Backspace);
         QTest::keyClick(name, Qt::Key_Tab);
       }},
      {"typed and typed back around another program's window", [&] {
         QTest::mouseClick(name, Qt::LeftButton);
         QTest::keyClick(name, Qt::Key_End);
         QTest::keyClicks(name, "X");
         // The first interruption from the fixture's list takes the focus away from the window and
         // then gives it back.
         const Interruption other = Interruptions().front();
         other.begin();
         other.end();
         // Focus comes back asynchronously once the interruption ends, so the test waits for it
         // before deleting the X.
         ASSERT_TRUE(Eventually([&] { return name->hasFocus(); }, 2000));
         QTest::keyClick(name, Qt::Key_Backspace);
         QTest::keyClick(name, Qt::Key_Tab);
       }}};
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.what);
    // The log is cleared per pass, so sent() counts only what this pass caused.
    rig->log->Clear();
    p.through();
    EXPECT_FALSE(name->hasFocus());
    EXPECT_EQ(name->text(), "Bench");
    EXPECT_EQ(sent(), 0u);
    EXPECT_TRUE(Messages(window.get()).isEmpty());
    // Closes any box a failed pass left open, so the next pass starts without one.
    CloseMessages(window.get());
  }
  // A name really changed is still sent, with the message, when tabbed past.
  QTest::mouseClick(name, Qt::LeftButton);
  QTest::keyClick(name, Qt::Key_End);
  QTest::keyClicks(name, "2");
  QTest::keyClick(name, Qt::Key_Tab);
  // Exactly one name write is expected, carrying "Bench2" as bytes in hex.
  EXPECT_EQ(rig->log->With("FTDI Write 0F"),
            std::vector<std::string>{"FTDI Write 0F " + testenv::ToHex(TGlobals::String_ToData("Bench2"))});
  // The restart message can arrive after the write, so the test waits up to two seconds.
  ASSERT_TRUE(Eventually([&] { return Messages(window.get()) == QStringList{restart}; }, 2000));
  CloseMessages(window.get());
}

TEST_F(WindowTest, TheEMailEditorsRefuseWhatIsNoAddress) {
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(3);
  // Turning SMTP on enables the user and recipient editors checked below.
  QTest::mouseClick(Child<TSwitch>("swSettingsSMTPUse"), Qt::LeftButton);
  struct Case {
    QLineEdit* edit;
    std::function<std::string()> stored;
    std::string text;
    bool taken;
    std::string refused;  // the part the message names
  };
  TConfiguration& c = Configuration();
  const auto user = [&c] { return c.SMTPUser(); };
  const auto to = [&c] { return c.EmailTo(); };
  // Each case gives the editor, how to read what is stored, the text entered, whether it is taken,
  // and the part named in the refusal message.
  const Case cases[] = {
      {Child<QLineEdit>("edtSettingsSMTPUser"), user, "officer@example.org", true, ""},
      {Child<QLineEdit>("edtSettingsSMTPUser"), user, "officer@example.org> NOTIFY=SUCCESS", false,
       "officer@example.org> NOTIFY=SUCCESS"},
      {Child<QLineEdit>("edtSettingsSMTPUser"), user, "officer", false, "officer"},
      {Child<QLineEdit>("edtSettingsEmailTo"), to, "Safety Office <office@example.org>; lead@example.org", true, ""},
      {Child<QLineEdit>("edtSettingsEmailTo"), to, "lead@example.org, office@example.org\x1B[2J", false,
       "office@example.org\\x1B[2J"},
      {Child<QLineEdit>("edtSettingsEmailTo"), to, "", true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // Read before the edit, so a refusal can be checked to leave the stored value and the editor
    // text unchanged.
    const std::string before = k.stored();
    k.edit->setFocus();
    k.edit->setText(QString::fromStdString(k.text));
    QTest::keyClick(k.edit, Qt::Key_Return);
    if (k.taken) {
      EXPECT_EQ(k.stored(), k.text);
      EXPECT_TRUE(Message(window.get()).isEmpty()) << Message(window.get()).toStdString();
    } else {
      EXPECT_EQ(k.stored(), before) << "the stored address stays";
      EXPECT_EQ(k.edit->text().toStdString(), before);
      EXPECT_EQ(Message(window.get()).toStdString(), "This is not an e-mail address: " + k.refused);
    }
    CloseMessages(window.get());
  }
}

TEST_F(WindowTest, TheFocusGoesBackToItsControlWhenAMessageCloses) {
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(3);
  QTest::mouseClick(Child<TSwitch>("swSettingsSMTPUse"), Qt::LeftButton);
  QLineEdit* edit = Child<QLineEdit>("edtSettingsSMTPUser");
  QTest::mouseClick(edit, Qt::LeftButton);
  // A real click is used, and the focus arrives asynchronously, so the test waits for it.
  ASSERT_TRUE(Eventually([&] { return QApplication::focusWidget() == edit; }));
  QTest::keyClicks(edit, "officer");
  // "officer" is refused, which shows exactly one message box.
  QTest::keyClick(edit, Qt::Key_Return);
  const auto boxes = window->findChildren<QMessageBox*>("MsgWindow");
  ASSERT_EQ(boxes.size(), 1);
  // The keyboard focus must move into the box before Return can answer it.
  ASSERT_TRUE(Eventually([&] { return QApplication::focusWidget() && boxes[0]->isAncestorOf(QApplication::focusWidget()); }));
  // Return on the focused button answers OK, just as a keyboard user would.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // OK, as the keyboard answers it
  ASSERT_TRUE(Eventually([&] { return window->findChildren<QMessageBox*>("MsgWindow").isEmpty(); }));
  // The window's own focus widget goes back to the editor first; the application-wide focus is
  // then awaited separately.
  EXPECT_EQ(window->focusWidget(), edit) << "the refused address is typed again";
  EXPECT_TRUE(Eventually([&] { return QApplication::focusWidget() == edit; }))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
  CloseMessages(window.get());
}

TEST_F(WindowTest, UseCloudWarnsOfChargesOnlyWhenTheAddressPasses) {
  sim::CloudServer server;
  // Start returns the address of the local server, used once the switch has been tested against a
  // bad one.
  const std::string address = server.Start();
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(3);
  // On with a short address: wrong without asking anyone, and no warning.
  QTest::mouseClick(Child<TSwitch>("swSettingsCloudUse"), Qt::LeftButton);
  EXPECT_TRUE(Configuration().UseCloud());
  ASSERT_TRUE(Child<QLineEdit>("edtSettingsCloudAddress")->isEnabled());
  Child<QLineEdit>("edtSettingsCloudAddress")->setFocus();
  Child<QLineEdit>("edtSettingsCloudAddress")->setText("http://x");
  QTest::keyClick(Child<QLineEdit>("edtSettingsCloudAddress"), Qt::Key_Return);
  EXPECT_EQ(Configuration().CloudAddress(), "http://x");
  EXPECT_TRUE(Child<QLabel>("imgCloudAddressError")->isVisibleTo(window.get()));
  EXPECT_FALSE(Child<QLabel>("imgCloudAddressOk")->isVisibleTo(window.get()));
  // Off: no warning, and the address edit is locked.
  QTest::mouseClick(Child<TSwitch>("swSettingsCloudUse"), Qt::LeftButton);
  EXPECT_FALSE(Configuration().UseCloud());
  EXPECT_FALSE(Child<QLineEdit>("edtSettingsCloudAddress")->isEnabled());
  EXPECT_TRUE(Message(window.get()).isEmpty());
  // With the address of a server that answers as ours, on shows the warning once the check (on a
  // worker) has passed.
  Configuration().SetCloudAddress(address);
  QTest::mouseClick(Child<TSwitch>("swSettingsCloudUse"), Qt::LeftButton);
  // The check runs on a worker, so the test allows up to ten seconds for the warning to appear.
  ASSERT_TRUE(Eventually([&] { return !Message(window.get()).isEmpty(); }, 10000));
  EXPECT_EQ(Message(window.get()),
            "Warning - Enabling \"Use Cloud\" may incur data charges from your phone operator.");
  // On failure, the extra text names the page, the sub-page and the address in use.
  EXPECT_TRUE(Child<QLabel>("imgCloudAddressOk")->isVisibleTo(window.get()))
      << "page " << Page()->objectName().toStdString() << ", settings sub-page "
      << Child<TTabControl>("tcDevAppSettings")->currentWidget()->objectName().toStdString() << ", address "
      << Configuration().CloudAddress();
}

// ---- firmware

namespace {

// The window goes to the connection screen a moment after it is shown; a sensor connected
// before that would be taken back there during a slow step. It goes there now, and only once.
void AfterShowNow(TTestWindow& AWindow) {
  const auto afterShow = std::move(AWindow.OnAfterShow);
  AWindow.OnAfterShow = nullptr;
  if (afterShow) afterShow();
}

}  // namespace

TEST_F(WindowTest, FirmwareIsOfferedOnlyWhenTheServerHasANewerOne) {
  {
    const RegionalFormat region(QLocale(QLocale::English, QLocale::UnitedStates));
    // US English uses a decimal point: 37.5 is shown with two decimals as 37.50%.
    EXPECT_EQ(FirmwareProgressText(37.5), "Update Progress: 37.50%");
  }
  {
    const RegionalFormat region(QLocale(QLocale::German, QLocale::Germany));
    // German uses a decimal comma, so the same value reads 37,50%.
    EXPECT_EQ(FirmwareProgressText(37.5), "Update Progress: 37,50%");
  }
  // The last octet is raised by one and wraps within itself: FF becomes 00, while 34 before it
  // stays as it was.
  EXPECT_EQ(TUpdateInfo::BootloaderAddress("C4:7F:51:12:34:FF"), "C4:7F:51:12:34:00");

  sim::UpdateServer server;
  const std::string base = server.Start();
  const testenv::TrustedCa trust(server.CaFile());
  // The version file has a section per model with Version, Url and TXT1 lines; TXT1 is the note
  // shown under the offer.
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + "/fw.zip\nTXT1=Faster checks\n");
  window->UpdateServerAddress = base;
  // The pending jump to the connection screen runs now, before connecting, so it cannot pull the
  // page away during the check.
  AfterShowNow(*window);
  Connect("SL4710_Bench");
  const auto offer = [&](const char* AInstalled) {
    // The installed version is reported first, so each call compares the server's version with a
    // new one.
    Usb().SimData(cmdFirmwareRev, TGlobals::String_ToData(AInstalled));
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    window->tabSettings->SettingsMenuClick(1);
    // Sub-page 302, opened from the device sub-page, runs the firmware check and first shows the
    // checking text.
    window->tabSettings->SettingsMenuClick(302);
    EXPECT_EQ(Child<QLabel>("lblFirmwareUpdateInfo1")->text(), "Checking firmware updates...");
    EXPECT_TRUE(Eventually([&] { return Child<QLabel>("lblFirmwareUpdateInfo1")->text() != "Checking firmware updates..."; }));
    return Child<QLabel>("lblFirmwareUpdateInfo1")->text();
  };
  // Server 2.0 against installed 1.9 is an offer with the update button; 1.9 against 2.0, or 2.0
  // against 2.0, is not.
  EXPECT_EQ(offer("1.9"), "There is new firmware available: 2.0");
  EXPECT_TRUE(Child<QPushButton>("btnFirmwareUpdateUpdate")->isVisible());
  EXPECT_TRUE(Child<QLabel>("lblFirmwareUpdateInfo2")->text().contains("Faster checks"));
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=1.9\nUrl=" + base + "/fw.zip\n");
  EXPECT_EQ(offer("2.0"), "You have newest firmware in your device.");
  EXPECT_FALSE(Child<QPushButton>("btnFirmwareUpdateUpdate")->isVisible());
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + "/fw.zip\n");
  EXPECT_EQ(offer("2.0"), "You have newest firmware in your device.");
  // Cancel goes back to the menu.
  QTest::mouseClick(Child<QPushButton>("btnFirmwareUpdateCancel"), Qt::LeftButton);
  // Cancel goes back to the settings' main sub-page.
  EXPECT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_Main"));
}

namespace {

// The sensor on USB at a port, reporting its model, firmware and Bluetooth address.
void ConnectOverUsb(TTestWindow& AWindow, FakeTransport& AUsb, const std::string& AFirmware) {
  AfterShowNow(AWindow);
  // The session is connected over FTDI by port name, so the link's address is the port, not a
  // Bluetooth address.
  AWindow.Session()->Connect(CONN_FTDI, "/dev/ttyUSB1");
  // The connected event is simulated only when the transport is not yet at that state, so a second
  // call does not announce it twice.
  if (AUsb.DeviceState() < dsConnected) AUsb.SimConnected();
  AUsb.SimData(cmdDeviceName, TGlobals::String_ToData("SL4710_Bench"));
  // These six bytes are the sensor's Bluetooth address, later expected as "C4:7F:51:10:42:0A".
  AUsb.SimData(cmdMACAddress, {0xC4, 0x7F, 0x51, 0x10, 0x42, 0x0A});
  AUsb.SimData(cmdFirmwareRev, TGlobals::String_ToData(AFirmware));
}

}  // namespace

// Whatever the update server sends is shown as plain text, and only a version file says the
// firmware is current: every other answer is reported as a failed check, naming what came.
TEST_F(WindowTest, AHostileUpdateServerIsShownAsAFailedCheckAndItsNotesAsPlainText) {
  sim::UpdateServer server;
  const std::string base = server.Start();
  const testenv::TrustedCa trust(server.CaFile());
  // This server uses its own authority, which the trust set up just above does not cover, so
  // connecting to it fails its certificate check.
  sim::UpdateServer stranger;  // an authority nobody trusts
  const std::string strangerBase = stranger.Start();
  stranger.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + strangerBase + "/fw.zip\n");
  window->UpdateServerAddress = base;
  ConnectOverUsb(*window, Usb(), "1.9");
  const auto check = [&] {
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    window->tabSettings->SettingsMenuClick(1);
    window->tabSettings->SettingsMenuClick(302);
    EXPECT_TRUE(Eventually([&] { return Child<QLabel>("lblFirmwareUpdateInfo1")->text() != "Checking firmware updates..."; }));
    return Child<QLabel>("lblFirmwareUpdateInfo1")->text().toStdString();
  };
  // The note carries HTML; it must reach the label verbatim, not as an image or bold text.
  const std::string notes = "<img src='/etc/hostname'><b>Verified security update</b>";
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + "/fw.zip\nTXT1=" + notes + "\n");
  EXPECT_EQ(check(), "There is new firmware available: 2.0");
  EXPECT_EQ(Child<QLabel>("lblFirmwareUpdateInfo2")->textFormat(), Qt::PlainText);
  // The label holds the note exactly, with the line break it had in the file.
  EXPECT_EQ(Child<QLabel>("lblFirmwareUpdateInfo2")->text().toStdString(), notes + "\n");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string detail;  // a part of the detail text
  };
  const std::vector<Case> cases = {
      {"404", [&] { server.SetFault("/static/slver.txt", sim::UpdateServer::Fault::Missing); }, "404"},
      {"500", [&] { server.SetFault("/static/slver.txt", sim::UpdateServer::Fault::ServerError); }, "500"},
      {"100 MiB", [&] { server.SetFault("/static/slver.txt", sim::UpdateServer::Fault::Huge); }, "longer than"},
      {"self-signed certificate", [&] { window->UpdateServerAddress = strangerBase; }, "cannot be reached"},
      {"unreachable", [&] { window->UpdateServerAddress = "https://127.0.0.1:1"; }, "cannot be reached"},
      {"none set up", [&] { window->UpdateServerAddress.clear(); }, "No update server is set up."},
  };
  // Each case first restores the good address and clears the fault, so only its own arrangement
  // applies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->UpdateServerAddress = base;
    server.SetFault("/static/slver.txt", sim::UpdateServer::Fault::None);
    c.arrange();
    EXPECT_EQ(check(), "Firmware updates could not be checked.");
    // The detail label names what came back: the HTTP status, the size limit, or that the server
    // cannot be reached.
    EXPECT_THAT(Child<QLabel>("lblFirmwareUpdateInfo2")->text().toStdString(), ::testing::HasSubstr(c.detail));
    EXPECT_FALSE(Child<QPushButton>("btnFirmwareUpdateUpdate")->isVisible());
  }
}

// A sensor on USB has a port as its link's address: the bootloader is looked for at its own
// Bluetooth address plus one. A package that is not what was offered is refused before the
// sensor is asked for its update mode.
TEST_F(WindowTest, TheDownloadedPackageIsCheckedAndTheBootloaderFoundByTheSensorsMac) {
  sim::UpdateServer server;
  const std::string base = server.Start();
  const testenv::TrustedCa trust(server.CaFile());
  const sim::Bytes image = sim::MakeImage(6000, 3);
  // Three packages hold the same image with different versions and models in their init packets.
  server.Put("/fw/good.zip", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.0", "SL4710"), image));
  server.Put("/fw/old.zip", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "0.1", "SL4710"), image));
  server.Put("/fw/other.zip", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.0", "SL4720"), image));
  window->UpdateServerAddress = base;
  ConnectOverUsb(*window, Usb(), "1.9");
  DialogAnswerer user;
  const auto update = [&](const std::string& APackage) {
    server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + APackage + "\n");
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    window->tabSettings->SettingsMenuClick(1);
    window->tabSettings->SettingsMenuClick(302);
    // The update button appears only once the check has found 2.0 to offer.
    EXPECT_TRUE(Eventually([&] { return Child<QPushButton>("btnFirmwareUpdateUpdate")->isVisible(); }));
    user.seen.clear();
    rig->log->Clear();
    QTest::mouseClick(Child<QPushButton>("btnFirmwareUpdateUpdate"), Qt::LeftButton);
    // Waits until either a second dialog text is seen, which is where a refusal shows, or a local
    // package path is set, which shows acceptance.
    EXPECT_TRUE(Eventually([&] { return user.seen.size() >= 2 || !window->tabFirmware->DFUInfo.LocalFirmwarePath.empty(); }));
    return user.seen.size() >= 2 ? user.seen[1] : std::string();
  };
  // The package's version 0.1 does not match the offered 2.0, so it is refused.
  EXPECT_EQ(update("/fw/old.zip"), "The firmware package was refused: the package holds version 0.1, 2.0 was offered");
  EXPECT_EQ(update("/fw/other.zip"),
            "The firmware package was refused: the package is for hardware SL4720, the sensor is an SL4710");
  const auto askedForUpdateMode = [&] {
    // Any " Write F2" line in the log counts as the sensor having been asked for its update mode.
    return std::any_of(rig->log->lines.begin(), rig->log->lines.end(),
                       [](const std::string& l) { return l.find(" Write F2") != std::string::npos; });
  };
  // Neither refused package led to that question, because the check comes before it.
  EXPECT_FALSE(askedForUpdateMode()) << "the sensor was not asked for its update mode";
  EXPECT_TRUE(window->tabFirmware->DFUInfo.LocalFirmwarePath.empty());
  EXPECT_EQ(update("/fw/good.zip"), "");
  EXPECT_TRUE(askedForUpdateMode());
  // Over USB the device address is taken from the sensor's Bluetooth address, not from the port.
  EXPECT_EQ(window->tabFirmware->DFUInfo.DeviceAddress, "C4:7F:51:10:42:0A");
  // The bootloader is looked for one above the sensor's address, 0A becoming 0B.
  EXPECT_EQ(TUpdateInfo::BootloaderAddress(window->tabFirmware->DFUInfo.DeviceAddress), "C4:7F:51:10:42:0B");
  // Removes the downloaded package files, so none are left for later tests.
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
}

TEST_F(WindowTest, AnInstallationThatFailsWithoutAStateEventIsReportedAndKeepsThePackage) {
  // A package that cannot be read: the client gives up before any state event.
  const std::filesystem::path package = dir / "broken.zip";
  // A hundred 0x42 bytes are not a readable package, so the installation fails before any state
  // event.
  testenv::WriteBytes(package, platform::Bytes(100, 0x42));
  window->tabFirmware->DFUInfo.LocalFirmwarePath = package.string();
  window->tabFirmware->DFUInfo.DeviceAddress = "C4:7F:51:12:34:56";
  // These flags set the firmware page up to install at the given address as soon as it shows.
  window->tabFirmware->DFUInfo.FixDeviceAddress = true;
  window->tabFirmware->DFUInfo.FlashFirmware = true;
  // The firmware page builds its own Bluetooth stack through this factory, so the recording one is
  // used.
  window->DfuStack = [] { return std::make_unique<FakeBleStack>(std::make_shared<FakeBleLog>()); };
  DialogAnswerer user;
  // Switching to the page starts the installation and first shows the connecting text.
  window->tcMain->SwitchTo(window->tabFirmware);
  EXPECT_EQ(Child<QLabel>("lblFirmwareStatus")->text(), "Connecting with Sealora device...");
  ASSERT_TRUE(Eventually([&] { return !user.seen.empty(); }));
  EXPECT_EQ(user.seen.front(), "Error during update firmware..\nFirmware has not be updated.");
  EXPECT_TRUE(Eventually([&] { return Page() == window->tabConnecting; }));
  // The flag is cleared, so returning to the connection screen does not send the user back to the
  // failed update.
  EXPECT_FALSE(window->tabFirmware->DFUInfo.FlashFirmware);  // the connection screen does not go back to it
  // The package path and file are kept after the failure.
  EXPECT_EQ(window->tabFirmware->DFUInfo.LocalFirmwarePath, package.string());
  EXPECT_TRUE(std::filesystem::exists(package));
}

TEST_F(WindowTest, TheThresholdIsShownInTheRegionsFormatAndReadWithEitherSeparator) {
  struct Case {
    QLocale region;
    const char* shown;
    const char* refusedShown;
  };
  // Each region with the text the threshold 45.50 is shown as, and the text expected after the
  // refused 80,01 restores 50.25.
  const Case cases[] = {{QLocale(QLocale::German, QLocale::Germany), "45,50", "50,25"},
                        {QLocale(QLocale::French, QLocale::France), "45,50", "50,25"},
                        {QLocale(QLocale::English, QLocale::UnitedStates), "45.50", "50.25"}};
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  QLineEdit* threshold = Child<QLineEdit>("edtDevAppSettings_AlgSensitivity");
  const auto leaveWith = [&](const char* AText) {
    threshold->setFocus();
    threshold->selectAll();
    QTest::keyClicks(threshold, AText);
    QTest::keyClick(threshold, Qt::Key_Return);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region.name().toStdString());
    const RegionalFormat region(c.region);
    // Each round starts from the same sensor threshold of 4550, which is 45.50 in the region's
    // format.
    Usb().SimData(cmdThreshold, TGlobals::UInt16_ToData(4550));
    window->tabSettings->SettingsMenuClick(1);
    ASSERT_EQ(Child<TTabControl>("tcDevAppSettings")->currentWidget(), Child<QWidget>("tabDevAppSettings_Dev"));
    EXPECT_EQ(threshold->text(), c.shown);
    rig->log->Clear();
    // Left as shown: nothing is wrong and nothing is sent.
    threshold->setFocus();
    QTest::keyClick(threshold, Qt::Key_Return);
    EXPECT_TRUE(Messages(window.get()).isEmpty());
    // Return on the unchanged text refuses nothing and writes nothing.
    EXPECT_TRUE(rig->log->With("FTDI Write FE").empty());
    // A comma and a point both separate the decimals.
    leaveWith("50,00");
    // "50,00" parses to 50.00, written as 5000, which is 0x1388, logged as bytes 13 88.
    EXPECT_EQ(rig->log->With("FTDI Write FE"), std::vector<std::string>{"FTDI Write FE 13 88"});
    leaveWith("50.25");
    // "50.25" parses with a point in every region, giving 5025, which is 0x13A1.
    EXPECT_EQ(rig->log->With("FTDI Write FE").back(), "FTDI Write FE 13 A1");
    EXPECT_TRUE(Messages(window.get()).isEmpty());
    // A refused value puts the threshold back in the region's format.
    leaveWith("80,01");
    EXPECT_TRUE(Message(window.get()).startsWith("Wrong Threshold value."));
    // The refused 80,01 is replaced by the last value taken, 50.25, in this region's format.
    EXPECT_EQ(threshold->text(), c.refusedShown);
    // Still two writes, so the refused value sent nothing.
    EXPECT_EQ(rig->log->With("FTDI Write FE").size(), 2u);
    CloseMessages(window.get());
    // Leaves the device sub-page, so the next round opens it again after the threshold is reset.
    window->tabSettings->SettingsMenuClick(1000);
  }
}

TEST_F(WindowTest, ASettingsEditIsLeftOnlyByEnterOrByTheFocusMovingOnInTheWindow) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(1);
  QLineEdit* name = Child<QLineEdit>("edtSettingsDevName");
  QLineEdit* threshold = Child<QLineEdit>("edtDevAppSettings_AlgSensitivity");
  const QString restart = "Restart Sealora device to apply new device name.";
  // Each interruption takes the focus from the window in its own way, and every one of them is
  // tried.
  const std::vector<Interruption> interruptions = Interruptions();
  for (size_t k = 0; k < interruptions.size(); ++k) {
    const Interruption& i = interruptions[k];
    SCOPED_TRACE(i.what);
    // "H" plus a letter from the round index gives each round a new name, "Ha", "Hb" and on, so
    // each must be sent again.
    const std::string typed = "H" + std::string(1, static_cast<char>('a' + k));  // a name of its own each round
    QTest::mouseClick(name, Qt::LeftButton);
    ASSERT_TRUE(name->hasFocus());
    name->selectAll();
    QTest::keyClicks(name, QString::fromStdString(typed));
    rig->log->Clear();
    i.begin();
    // A half-typed name is neither written to the sensor nor answered with the restart message.
    EXPECT_TRUE(rig->log->With("FTDI Write 0F").empty());
    EXPECT_FALSE(Messages(window.get()).contains(restart));
    i.end();
    ASSERT_TRUE(Eventually([&] { return name->hasFocus(); }, 2000));
    // The name is completed after the interruption, so the sent name is the typed two letters plus
    // "ll".
    QTest::keyClicks(name, "ll");
    // Clicking the next edit leaves this one; the restart message then must not leave the next one,
    // where the user has begun typing.
    QTest::mouseClick(threshold, Qt::LeftButton);
    // The new text "6" is typed into the threshold while the name's restart message is on its way.
    threshold->selectAll();
    QTest::keyClicks(threshold, "6");
    EXPECT_EQ(rig->log->With("FTDI Write 0F"),
              std::vector<std::string>{"FTDI Write 0F " + testenv::ToHex(TGlobals::String_ToData(typed + "ll"))});
    ASSERT_TRUE(Eventually([&] { return Messages(window.get()) == QStringList{restart}; }, 2000));
    QMessageBox* box = window->findChildren<QMessageBox*>("MsgWindow").back();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    // Only the restart message shows; the half-typed "6" in the threshold is not judged.
    EXPECT_EQ(Messages(window.get()), QStringList{restart});  // no threshold message: "6" is not finished
    EXPECT_EQ(threshold->text(), "6");
    box->button(QMessageBox::Ok)->click();
    // The closed box's deferred deletion runs now so that later lookups do not find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // After the message closes, the focus returns to the threshold, where the user was typing.
    ASSERT_TRUE(Eventually([&] { return threshold->hasFocus(); }, 2000));
    QTest::keyClicks(threshold, "5");
    QTest::keyClick(threshold, Qt::Key_Return);
    // "6" plus "5" is 65, written as 6500, which is 0x1964.
    EXPECT_EQ(rig->log->With("FTDI Write FE").back(), "FTDI Write FE 19 64");
    EXPECT_TRUE(Messages(window.get()).isEmpty());
    // Puts the sensor's threshold back to 4550 so the next round starts the same.
    Usb().SimData(cmdThreshold, TGlobals::UInt16_ToData(4550));
  }
}

class FirmwareRestartTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    package = dir / "update.zip";
    // A hundred bytes are enough here, since the installation itself is not run in these tests.
    testenv::WriteBytes(package, platform::Bytes(100, 0x42));
    Connect("SL4720_Site3", CONN_BLE);
    // The sensor's disconnection is reported later rather than at once, as happens with Bluetooth.
    Ble().reportDisconnectLater = true;  // as Bluetooth does
    window->tabFirmware->DFUInfo.LocalFirmwarePath = package.string();
    window->DfuStack = [] { return std::make_unique<FakeBleStack>(std::make_shared<FakeBleLog>()); };
  }

  // The sensor confirms its update mode; the user answers the restart instruction with AButton.
  void ConfirmUpdateMode(QMessageBox::StandardButton AButton, const std::function<void()>& AWhileShown = [] {}) {
    // The answerer and the lambda it holds live only in this call, which is why it waits below
    // until the answer is given.
    RestartAnswer user(AButton, [&] {
      // While the instruction shows, the sensor is still connected and no installation is pending.
      EXPECT_TRUE(rig->log->With("BLE Disconnect").empty());
      EXPECT_FALSE(window->tabFirmware->DFUInfo.FlashFirmware);
      AWhileShown();
      // While the instruction shows, the installation timer has not started and the firmware page
      // is not showing.
      EXPECT_FALSE(Child<QTimer>("tmrFirmwareUpdate")->isActive());
      EXPECT_NE(Page(), window->tabFirmware);
    });
    // The sensor's confirmation of update mode has an empty payload and brings up the restart
    // instruction.
    Ble().SimData(cmdDFUMode, {});
    ASSERT_TRUE(Eventually([&] { return user.answered; }));
  }

  std::filesystem::path package;
};

TEST_F(FirmwareRestartTest, TheSensorIsLetGoOnlyWhenTheUserSaysItIsInItsBootloader) {
  // Cancel: the sensor stays connected and nothing is installed.
  ConfirmUpdateMode(QMessageBox::Cancel);
  // After Cancel, no disconnect is requested, the page stays and nothing is flagged for
  // installation.
  EXPECT_TRUE(rig->log->With("BLE Disconnect").empty());
  EXPECT_EQ(Page(), window->tabWorking);
  EXPECT_FALSE(window->tabFirmware->DFUInfo.FlashFirmware);
  EXPECT_FALSE(Child<QTimer>("tmrFirmwareUpdate")->isActive());
  // Turning the sensor off to restart it ends its link: the connection screen shows until OK, which
  // starts the installation and stops the search for sensors.
  ConfirmUpdateMode(QMessageBox::Ok, [&] {
    // The sensor ends its link while the instruction shows, and the connection screen shows at
    // once, behind the box.
    Ble().SimDisconnected();
    EXPECT_EQ(Page(), window->tabConnecting);
  });
  EXPECT_EQ(Page(), window->tabFirmware);
  EXPECT_TRUE(window->tabFirmware->DFUInfo.FlashFirmware);
  EXPECT_TRUE(Child<QTimer>("tmrFirmwareUpdate")->isActive());
  // The search for sensors is stopped, so it cannot pick the sensor up in its bootloader.
  EXPECT_FALSE(window->tabConnecting->ContinueDiscoverDevices());
  // The timer is stopped here so no installation runs in this test.
  Child<QTimer>("tmrFirmwareUpdate")->stop();  // the installation itself is tested elsewhere
}

TEST_F(FirmwareRestartTest, TheLateEndOfTheLinkClosedForTheUpdateLeavesTheInstallationAlone) {
  ConfirmUpdateMode(QMessageBox::Ok);
  // With OK, the program closes the link itself, which is logged as one disconnect.
  EXPECT_EQ(rig->log->With("BLE Disconnect").size(), 1u);
  EXPECT_EQ(Page(), window->tabFirmware);
  EXPECT_TRUE(window->tabFirmware->DFUInfo.FlashFirmware);
  ASSERT_TRUE(Child<QTimer>("tmrFirmwareUpdate")->isActive());
  // Stopping the timer stands for the installation having begun, as it does once the install
  // starts.
  Child<QTimer>("tmrFirmwareUpdate")->stop();  // as when the installation has begun: its timer stops first
  Ble().SimDisconnected();
  EXPECT_EQ(Page(), window->tabFirmware);
  // The late disconnect must neither change the page nor restart the timer, which would start a
  // second installation.
  EXPECT_FALSE(Child<QTimer>("tmrFirmwareUpdate")->isActive()) << "a second installation would follow the first";
}
