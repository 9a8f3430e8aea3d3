// The alert, reports, settings and firmware pages, driven on the real window
// with the session on recording fakes.
#include <QAbstractButton>
#include <QCalendarWidget>
#include <QComboBox>
#include <QMessageBox>

#include "CloudServer.h"
#include "UpdateServer.h"
#include "DialogAnswerer.h"
#include "fakes/FakeBleStack.h"
#include "WindowFixture.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace {

// A stored report as the sensor sends it, in its three parts, once the sensor has said it holds
// one and the window has asked for it.
void Report(FakeTransport& ALink, uint8_t ACode, const std::string& AWearer, bool ADamaged, uint32_t ASeconds) {
  ALink.SimData(cmdReportsAvailable, TGlobals::UInt32_ToData(1));
  TBytes part0 = testenv::Hex("00 00 00 07 FF 9C 11 C6 03 39 00 00 00 96");
  part0.push_back(ACode);
  part0.push_back(0x02);
  ALink.SimData(cmdHistoryRecord, part0);
  TBytes part1 = testenv::Hex("40 00 00 07");
  const TBytes name = TGlobals::String_ToData(AWearer);
  part1.insert(part1.end(), name.begin(), name.end());
  while (part1.size() < 15) part1.push_back(0);
  part1.push_back(ADamaged ? 0x55 : 0x00);
  ALink.SimData(cmdHistoryRecord, part1);
  TBytes part2 = testenv::Hex("80 00 00 07");
  const TBytes when = TGlobals::UInt32_ToData(ASeconds);
  part2.insert(part2.end(), when.begin(), when.end());
  ALink.SimData(cmdHistoryRecord, part2);
}

std::string Date(TDateTime AWhen) { return Configuration().FormatDateTime(AWhen, false); }

// The message box the window shows without waiting, if any.
QString Message(QWidget* AWindow) {
  const auto boxes = AWindow->findChildren<QMessageBox*>("MsgWindow");
  return boxes.isEmpty() ? QString() : boxes.back()->text();
}

void CloseMessages(QWidget* AWindow) {
  for (QMessageBox* box : AWindow->findChildren<QMessageBox*>("MsgWindow")) box->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

const TDateTime kEpoch = TDateTime::FromParts(2019, 1, 1);

}  // namespace

// ---- alerts

TEST_F(WindowTest, AnAlarmTakesTheScreenUntilItsAlertsAreCancelled) {
  Connect("SL4720_Site3");
  ASSERT_NE(window->AlertList, nullptr);
  TBytes payload = TGlobals::UInt32_ToData(static_cast<uint32_t>(-340));
  const TBytes reference = TGlobals::UInt32_ToData(250);
  payload.insert(payload.end(), reference.begin(), reference.end());
  Alert(0x22, payload);
  EXPECT_EQ(WorkingPage(), window->tabAlert);
  EXPECT_TRUE(window->tmrRedAlert->isActive());
  for (QToolButton* b : {window->btnDashboard, window->btnReports, window->btnSettings}) EXPECT_FALSE(b->isEnabled());
  ASSERT_EQ(window->lvAlerts->count(), 1);
  QListWidgetItem* row = window->FindAlertRow(static_cast<TAlertType>(0x22));
  ASSERT_NE(row, nullptr);
  QWidget* cell = window->lvAlerts->itemWidget(row);
  EXPECT_EQ(cell->findChild<QLabel*>("text")->text().toStdString(), AlertTypeToString(0x22));
  EXPECT_EQ(cell->findChild<QLabel*>("detail")->text(), "Timeout: 30/30\r\nCounter: 1\r\nWaiting for user cancel...");
  // Stored with its signed value and reference, in hundredths on the wire.
  std::vector<TReportResult> stored;
  dmDb().GetReports({}, &stored);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Alert, 0x22);

  // The same code again updates its row; another code adds one, without an image when it has none.
  Alert(0x22, payload);
  EXPECT_EQ(window->lvAlerts->count(), 1);
  EXPECT_TRUE(cell->findChild<QLabel*>("detail")->text().contains("Counter: 2"));
  // A code without a name (the session passes it on as unknown) has no image either.
  window->AlarmArrived(TDateTime::Now(), static_cast<TAlertType>(0x28), payload);
  ASSERT_EQ(window->lvAlerts->count(), 2);
  QWidget* second = window->lvAlerts->itemWidget(window->FindAlertRow(static_cast<TAlertType>(0x28)));
  QList<QLabel*> labels = second->findChildren<QLabel*>();
  bool noImage = true;
  for (QLabel* l : labels) noImage = noImage && l->pixmap().isNull();
  EXPECT_TRUE(noImage);

  // The countdown shows in the detail text.
  window->AlertList->Tick();
  EXPECT_TRUE(cell->findChild<QLabel*>("detail")->text().startsWith("Timeout: 29/30"));
  // The logo does not disconnect while alerts are open.
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  EXPECT_EQ(Page(), window->tabWorking);

  // Cancelling: named for screen readers, and the last one returns to the dashboard.
  auto* cancel = cell->findChild<QPushButton*>("btnAlertCancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->accessibleName().startsWith("Cancel "));
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(window->lvAlerts->count(), 1);
  EXPECT_EQ(WorkingPage(), window->tabAlert);
  QTest::mouseClick(second->findChild<QPushButton*>("btnAlertCancel"), Qt::LeftButton);
  EXPECT_EQ(window->lvAlerts->count(), 0);
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  EXPECT_FALSE(window->tmrRedAlert->isActive());
  for (QToolButton* b : {window->btnDashboard, window->btnReports, window->btnSettings}) EXPECT_TRUE(b->isEnabled());
}

TEST_F(WindowTest, TheDetailTextOfAWaitingAlertHasThreeLines) {
  TAlertItem item(static_cast<TAlertType>(0x20), 10, 1, 0, 0);
  for (int i = 0; i < 3; ++i) item.DecTimeLeft();
  EXPECT_EQ(AlertDetailText(item), "Timeout: 7/10\r\nCounter: 1\r\nWaiting for user cancel...");
  EXPECT_EQ(AlertIconIndex(0x22), 3);
  EXPECT_EQ(AlertIconIndex(0x23), 2);
  EXPECT_EQ(AlertIconIndex(0x31), 4);
  EXPECT_EQ(AlertIconIndex(0x28), -1);
}

TEST_F(WindowTest, AlarmCodesOfOtherModelsAreIgnored) {
  Connect("SL4710_Bench");
  EXPECT_EQ(window->AlertList, nullptr);
  Alert(0x22, TBytes(8, 0));
  EXPECT_EQ(WorkingPage(), window->tabDashboard);
  std::vector<TReportResult> stored;
  dmDb().GetReports({}, &stored);
  EXPECT_TRUE(stored.empty());
  // An SL4720 that reconnects as another model loses its list.
  Usb().SimDisconnected();
  Connect("SL4720_Site3");
  EXPECT_NE(window->AlertList, nullptr);
  Usb().SimData(cmdDeviceName, TGlobals::String_ToData("SL4711_Other"));
  EXPECT_EQ(window->AlertList, nullptr);
}

// ---- reports

TEST_F(WindowTest, ReportsFromBothSourcesFilteredAndDamagedOnesStruckThrough) {
  Connect("SL4710_Bench");
  const TDateTime now = TDateTime::Now();
  dmDb().AddUser("Ann");
  dmDb().AddSealoraBegin(dmDb().GetUserID("Ann"), now);
  dmDb().AddSealoraEnd(now.AddSeconds(30), true);
  Report(Usb(), 0x12, "Joanna", false, 3600);
  Report(Usb(), 0x13, "Bob", true, 7200);
  Report(Usb(), 0x22, "Bob", false, 7300);  // an alarm: not listed for an SL4710
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(window->lvReports->count(), 3);
  const auto cell = [&](int i) { return window->lvReports->itemWidget(window->lvReports->item(i)); };
  const auto name = [&](int i) { return cell(i)->findChild<QLabel*>("UserName"); };
  EXPECT_EQ(name(0)->text(), "Ann");  // this run's first, then the sensor's
  EXPECT_EQ(name(1)->text(), "Joanna");
  EXPECT_EQ(name(2)->text(), "Bob");
  EXPECT_FALSE(name(1)->font().strikeOut());
  EXPECT_TRUE(name(2)->font().strikeOut());
  EXPECT_TRUE(name(2)->styleSheet().contains("#FF0000"));
  EXPECT_TRUE(cell(2)->findChild<QLabel*>("DateTime")->font().strikeOut());
  EXPECT_EQ(window->lvReports->item(0)->data(Qt::UserRole).toInt(), 2);
  EXPECT_EQ(window->lvReports->item(1)->data(Qt::UserRole).toInt(), 1);

  // The filter: a part of the name in any case, and date bounds.
  QTest::mouseClick(window->pnlReports->ExtraButton, Qt::LeftButton);
  ASSERT_EQ(window->pnlReports->Tabs->currentWidget(), window->pnlReports->ExtraPage);
  EXPECT_GE(window->edtReportFilterUserName->findText("Ann"), 0);  // the wearers are offered
  window->edtReportFilterUserName->setCurrentText("ANN");
  QTest::mouseClick(window->btnReportFilterOk, Qt::LeftButton);
  EXPECT_EQ(window->pnlReports->Tabs->currentWidget(), window->pnlReports->MainPage);
  ASSERT_EQ(window->lvReports->count(), 2);  // Ann and Joanna
  EXPECT_EQ(name(1)->text(), "Joanna");
  QTest::mouseClick(window->pnlReports->ExtraButton, Qt::LeftButton);
  QTest::mouseClick(window->btnReportFilterClear, Qt::LeftButton);
  EXPECT_EQ(window->pnlReports->Tabs->currentWidget(), window->pnlReports->ExtraPage);  // the page stays
  window->edtReportFilterDateFrom->setDateTime(QDateTime(QDate(2019, 1, 1), QTime(1, 30)));
  window->edtReportFilterDateTo->setDateTime(QDateTime(QDate(2019, 1, 1), QTime(2, 30)));
  QTest::mouseClick(window->btnReportFilterOk, Qt::LeftButton);
  ASSERT_EQ(window->lvReports->count(), 1);
  EXPECT_EQ(name(0)->text(), "Bob");
  // The calendar of an empty bound opens on today; closed without a pick it leaves the bound
  // empty, and a day picked as the upper bound takes the whole day in.
  QTest::mouseClick(window->btnReportFilterClear, Qt::LeftButton);
  QDateTimeEdit* to = window->edtReportFilterDateTo;
  QCalendarWidget* calendar = to->calendarWidget();
  const auto openCalendar = [&] {
    QTest::mouseClick(to, Qt::LeftButton, {}, QPoint(to->width() - 6, to->height() / 2));
    return QTest::qWaitFor([&] { return calendar->isVisible(); }, 2000);
  };
  ASSERT_TRUE(openCalendar());
  EXPECT_EQ(calendar->selectedDate(), QDate::currentDate());
  QTest::keyClick(calendar, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !calendar->isVisible(); }, 2000));
  EXPECT_EQ(to->dateTime(), to->minimumDateTime()) << "still empty";
  ASSERT_TRUE(openCalendar());
  QWidget* days = calendar->findChild<QWidget*>("qt_calendar_calendarview");
  ASSERT_NE(days, nullptr);
  QTest::keyClick(days, Qt::Key_Return);
  EXPECT_EQ(to->dateTime(), QDateTime(QDate::currentDate(), QTime(23, 59, 59)));
  QTest::mouseClick(window->btnReportFilterClear, Qt::LeftButton);
  // Entering the page from the toolbar clears the filter.
  QTest::mouseClick(window->btnDashboard, Qt::LeftButton);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  EXPECT_EQ(window->lvReports->count(), 3);
  // F5 on the list rebuilds it with what arrived meanwhile.
  Report(Usb(), 0x12, "Cy", false, 9000);
  QTest::keyClick(window->lvReports, Qt::Key_F5);
  EXPECT_EQ(window->lvReports->count(), 4);
}

TEST_F(WindowTest, TheExportOfAnSL4710IsWrittenByteForByte) {
  Connect("SL4710_Bench");
  Report(Usb(), 0x12, "Ann", false, 3600);
  Report(Usb(), 0x13, "", false, 7200);
  Report(Usb(), 0x14, "Bob", false, 7300);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  const std::string expected = "\"User Name\"\t\"Start Time\"\t\"Test Result\"\r\n"
                               "Ann\t" + Date(kEpoch.AddSeconds(3600)) + "\tPASS\r\n"
                               "N/A\t" + Date(kEpoch.AddSeconds(7200)) + "\tFAIL\r\n"
                               "Over Breathing Alert\t" + Date(kEpoch.AddSeconds(7300)) + "\t<Unknown>";
  const std::filesystem::path folder = dir / "export";
  std::filesystem::create_directories(folder);
  std::string error;
  // The first filter adds ".csv" unless the name ends in it, in any case; the second keeps the name.
  ASSERT_TRUE(window->WriteReports((folder / "day.txt").string(), true, &error)) << error;
  EXPECT_EQ(testenv::ReadText(folder / "day.txt.csv"), expected);
  ASSERT_TRUE(window->WriteReports((folder / "day.txt").string(), false, &error));
  EXPECT_EQ(testenv::ReadText(folder / "day.txt"), expected);
  ASSERT_TRUE(window->WriteReports((folder / "DAY.CSV").string(), true, &error));
  EXPECT_TRUE(std::filesystem::exists(folder / "DAY.CSV"));
  EXPECT_FALSE(std::filesystem::exists(folder / "DAY.CSV.csv"));
  // A folder that cannot take the file leaves nothing behind and says why.
  EXPECT_FALSE(window->WriteReports((folder / "missing" / "day.csv").string(), true, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(WindowTest, TheExportOfAnSL4720NamesTheWearerBehindEachAlert) {
  Configuration().SetDefaultUserName("Site Lead");
  Connect("SL4720_Site3");
  Report(Usb(), 0x12, "Ann", false, 3600);
  Report(Usb(), 0x22, "Bob", false, 3700);
  Report(Usb(), 0x23, "Cy", true, 3800);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(window->lvReports->count(), 3);
  EXPECT_EQ(window->BuildReportText(),
            "\"User Name\"\t\"Start Time\"\t\"Alert\"\r\n"
            "Ann\t" + Date(kEpoch.AddSeconds(3600)) + "\tSealora PASS\r\n"
            "Bob\t" + Date(kEpoch.AddSeconds(3700)) + "\tImpact Alert\r\n"
            "Cy\t" + Date(kEpoch.AddSeconds(3800)) + "\tFall Protection Alert");
}

// ---- settings

TEST_F(WindowTest, SettingsEditorsStoreToTheFileAndTheSensor) {
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->SettingsMenuClick(1);
  ASSERT_EQ(window->tcDevAppSettings->currentWidget(), window->tabDevAppSettings_Dev);
  EXPECT_EQ(window->edtSettingsDevName->text(), "Bench");

  // The threshold: 80 is taken and sent, 80.01 refused with the message and the text restored.
  QLineEdit* threshold = window->edtDevAppSettings_AlgSensitivity;
  threshold->setFocus();
  threshold->setText("80");
  QTest::keyClick(threshold, Qt::Key_Return);
  EXPECT_FALSE(rig->log->With("FTDI Write FE").empty());
  EXPECT_TRUE(Message(window.get()).isEmpty());
  threshold->setFocus();
  threshold->setText("80.01");
  QTest::keyClick(threshold, Qt::Key_Return);
  EXPECT_TRUE(Message(window.get()).startsWith("Wrong Threshold value."));
  EXPECT_EQ(threshold->text(), "80.00");
  CloseMessages(window.get());

  // The device name: the restart message on every leave, changed or not.
  window->edtSettingsDevName->setFocus();
  window->edtSettingsDevName->clearFocus();
  EXPECT_EQ(Message(window.get()), "Restart Sealora device to apply new device name.");
  CloseMessages(window.get());

  // The cloud sub-page offers e-mail and proxy too; their editors follow their switches.
  window->SettingsMenuClick(1000);
  window->SettingsMenuClick(3);
  EXPECT_TRUE(window->swSettingsSMTPUse->isVisible());
  EXPECT_TRUE(window->swSettingsCloudMonitoring->isVisible());
  EXPECT_FALSE(window->swSettingsCloudUseDef->isVisible());
  EXPECT_FALSE(window->swSettingsCloudSendLocation->isVisible());
  EXPECT_FALSE(window->edtSettingsSMTPAddress->isEnabled());
  QTest::mouseClick(window->swSettingsSMTPUse, Qt::LeftButton);
  EXPECT_TRUE(Configuration().UseSMTP());
  EXPECT_TRUE(window->edtSettingsSMTPAddress->isEnabled());
  EXPECT_FALSE(window->edtSettingsProxyAddress->isEnabled());
  QLineEdit* port = window->edtSettingsSMTPPort->lineEdit();
  port->setFocus();
  port->setText("2525");
  QTest::keyClick(port, Qt::Key_Return);
  EXPECT_EQ(Configuration().SMTPPort(), 2525);
  port->setFocus();
  port->setText("smtp");
  QTest::keyClick(port, Qt::Key_Return);
  EXPECT_EQ(Configuration().SMTPPort(), 2525);  // not a number: the stored port stays
  EXPECT_EQ(port->text(), "2525");
  window->edtSettingsSMTPAddress->setFocus();
  window->edtSettingsSMTPAddress->setText("mail.example.org");
  QTest::keyClick(window->edtSettingsSMTPAddress, Qt::Key_Return);
  EXPECT_EQ(Configuration().SMTPHost(), "mail.example.org");
  EXPECT_TRUE(window->imgReportsJobEmail->isVisibleTo(window->pnlReportsJob));  // e-mail is offered now
  // The switches are keyboard controls with a state.
  window->swSettingsProxyUse->setFocus();
  QTest::keyClick(window->swSettingsProxyUse, Qt::Key_Space);
  EXPECT_TRUE(Configuration().UseProxy());
  EXPECT_TRUE(window->edtSettingsProxyAddress->isEnabled());
}

TEST_F(WindowTest, UseCloudWarnsOfChargesOnlyWhenTheAddressPasses) {
  sim::CloudServer server;
  const std::string address = server.Start();
  Connect("SL4710_Bench");
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->SettingsMenuClick(3);
  // On with a short address: wrong without asking anyone, and no warning.
  QTest::mouseClick(window->swSettingsCloudUse, Qt::LeftButton);
  EXPECT_TRUE(Configuration().UseCloud());
  ASSERT_TRUE(window->edtSettingsCloudAddress->isEnabled());
  window->edtSettingsCloudAddress->setFocus();
  window->edtSettingsCloudAddress->setText("http://x");
  QTest::keyClick(window->edtSettingsCloudAddress, Qt::Key_Return);
  EXPECT_EQ(Configuration().CloudAddress(), "http://x");
  EXPECT_TRUE(window->imgCloudAddressError->isVisibleTo(window.get()));
  EXPECT_FALSE(window->imgCloudAddressOk->isVisibleTo(window.get()));
  // Off: no warning, and the address edit is locked.
  QTest::mouseClick(window->swSettingsCloudUse, Qt::LeftButton);
  EXPECT_FALSE(Configuration().UseCloud());
  EXPECT_FALSE(window->edtSettingsCloudAddress->isEnabled());
  EXPECT_TRUE(Message(window.get()).isEmpty());
  // With the address of a server that answers as ours, on shows the warning once the check (on a
  // worker) has passed.
  Configuration().SetCloudAddress(address);
  QTest::mouseClick(window->swSettingsCloudUse, Qt::LeftButton);
  ASSERT_TRUE(Eventually([&] { return !Message(window.get()).isEmpty(); }, 10000));
  EXPECT_EQ(Message(window.get()),
            "Warning - Enabling \"Use Cloud\" may incur data charges from your phone operator.");
  EXPECT_TRUE(window->imgCloudAddressOk->isVisibleTo(window.get()));
}

// ---- firmware

TEST_F(WindowTest, FirmwareIsOfferedOnlyWhenTheServerHasANewerOne) {
  EXPECT_EQ(FirmwareProgressText(37.5), "Update Progress: 37.50%");
  EXPECT_EQ(TUpdateInfo::BootloaderAddress("C4:7F:51:12:34:FF"), "C4:7F:51:12:34:00");

  sim::UpdateServer server;
  const std::string base = server.Start();
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + "/fw.zip\nTXT1=Faster checks\n");
  window->UpdateServerAddress = base;
  Connect("SL4710_Bench");
  const auto offer = [&](const char* AInstalled) {
    Usb().SimData(cmdFirmwareRev, TGlobals::String_ToData(AInstalled));
    QTest::mouseClick(window->btnSettings, Qt::LeftButton);
    window->SettingsMenuClick(1);
    window->SettingsMenuClick(302);
    EXPECT_EQ(window->lblFirmwareUpdateInfo1->text(), "Checking firmware updates...");
    EXPECT_TRUE(Eventually([&] { return window->lblFirmwareUpdateInfo1->text() != "Checking firmware updates..."; }));
    return window->lblFirmwareUpdateInfo1->text();
  };
  EXPECT_EQ(offer("1.9"), "There is new firmware available: 2.0");
  EXPECT_TRUE(window->btnFirmwareUpdateUpdate->isVisible());
  EXPECT_TRUE(window->lblFirmwareUpdateInfo2->text().contains("Faster checks"));
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=1.9\nUrl=" + base + "/fw.zip\n");
  EXPECT_EQ(offer("2.0"), "You have newest firmware in your device.");
  EXPECT_FALSE(window->btnFirmwareUpdateUpdate->isVisible());
  server.Put("/static/slver.txt", "[JQ_SL4710]\nVersion=2.0\nUrl=" + base + "/fw.zip\n");
  EXPECT_EQ(offer("2.0"), "You have newest firmware in your device.");
  // Cancel goes back to the menu.
  QTest::mouseClick(window->btnFirmwareUpdateCancel, Qt::LeftButton);
  EXPECT_EQ(window->tcDevAppSettings->currentWidget(), window->tabDevAppSettings_Main);
}

TEST_F(WindowTest, AnInstallationThatFailsWithoutAStateEventIsReportedAndKeepsThePackage) {
  // A package that cannot be read: the client gives up before any state event.
  const std::filesystem::path package = dir / "broken.zip";
  testenv::WriteBytes(package, platform::Bytes(100, 0x42));
  window->DFUInfo.LocalFirmwarePath = package.string();
  window->DFUInfo.DeviceAddress = "C4:7F:51:12:34:56";
  window->DFUInfo.FixDeviceAddress = true;
  window->DFUInfo.FlashFirmware = true;
  window->DfuStack = [] { return std::make_unique<FakeBleStack>(std::make_shared<FakeBleLog>()); };
  DialogAnswerer user;
  window->tcMain->SwitchTo(window->tabFirmware);
  EXPECT_EQ(window->lblFirmwareStatus->text(), "Connecting with Sealora device...");
  ASSERT_TRUE(Eventually([&] { return !user.seen.empty(); }));
  EXPECT_EQ(user.seen.front(), "Error during update firmware..\nFirmware has not be updated.");
  EXPECT_TRUE(Eventually([&] { return Page() == window->tabConnecting; }));
  EXPECT_FALSE(window->DFUInfo.FlashFirmware);  // the connection screen does not go back to it
  EXPECT_EQ(window->DFUInfo.LocalFirmwarePath, package.string());
  EXPECT_TRUE(std::filesystem::exists(package));
}
