#include "ui/Screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDir>
#include <QFileDialog>
#include <QPainter>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineSeries>
#include <QPixmap>
#include <cstdio>

#include "VirtualSensor.h"
#include "platform/MainThread.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "Demo.h"
#include "ui/uMain.h"

TScreenshots::TScreenshots(TfrmMain& AWindow, TDemo& ADemo, std::string ADir)
    : FWindow(AWindow), FDemo(ADemo), FDir(std::move(ADir)) {}

bool TScreenshots::WaitFor(const std::function<bool()>& ACondition, int ALimitMs, const char* AWhat) {
  QElapsedTimer clock;
  clock.start();
  while (!ACondition()) {
    if (clock.elapsed() > ALimitMs) {
      std::fprintf(stderr, "sealora: screenshots: no %s within %d ms\n", AWhat, ALimitMs);
      FOk = false;
      return false;
    }
    platform::PassTime(20);
  }
  return true;
}

void TScreenshots::Settle(int AMsecs) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < AMsecs) platform::PassTime(10);
}

bool TScreenshots::Shot(const std::string& AName) {
  Settle(50);
  const QString file = QDir(QString::fromStdString(FDir)).filePath(QString::fromStdString(AName + ".png"));
  const bool written = FWindow.grab().save(file, "PNG");
  if (!written) {
    std::fprintf(stderr, "sealora: screenshots: cannot write %s\n", file.toLocal8Bit().constData());
    FOk = false;
  } else {
    std::printf("%s\n", file.toLocal8Bit().constData());
    ++FCount;
  }
  return written;
}

bool TScreenshots::ShotWith(const std::string& AName, QWidget* ADialog) {
  QPixmap picture = FWindow.grab();
  {
    QPainter painter(&picture);
    painter.drawPixmap(ADialog->geometry().topLeft() - FWindow.geometry().topLeft(), ADialog->grab());
  }
  const QString file = QDir(QString::fromStdString(FDir)).filePath(QString::fromStdString(AName + ".png"));
  if (!picture.save(file, "PNG")) {
    std::fprintf(stderr, "sealora: screenshots: cannot write %s\n", file.toLocal8Bit().constData());
    FOk = false;
    return false;
  }
  std::printf("%s\n", file.toLocal8Bit().constData());
  ++FCount;
  return true;
}

void TScreenshots::LanguageShots(const char* ALanguage, const std::string& ASuffix, int AFirst) {
  TfrmMain& w = FWindow;
  Configuration().SetLanguage(ALanguage);
  w.ApplyLanguage();
  w.tcWorking->SwitchTo(w.tabDashboard);
  Settle(200);
  Shot(std::to_string(AFirst) + "-dashboard-new-sensor" + ASuffix);

  w.MsgWindow(TranslateText("Restart Sealora device to apply new device name."));
  if (auto* box = w.findChild<QMessageBox*>("MsgWindow")) {
    WaitFor([box] { return box->isVisible(); }, 3000, "the message box");
    Settle(100);
    ShotWith(std::to_string(AFirst + 1) + "-message" + ASuffix, box);
    box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The save dialog waits for its answer: it is pictured, then closed, from a timer.
  w.tcWorking->SwitchTo(w.tabReport);
  Settle(100);
  QTimer look;
  look.setInterval(50);
  const std::string name = std::to_string(AFirst + 2) + "-save-dialog" + ASuffix;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    look.stop();
    ShotWith(name, dialog);
    dialog->reject();
  });
  look.start();
  w.findChild<QToolButton*>("imgReportsJobSave")->click();
  w.tcWorking->SwitchTo(w.tabDashboard);
}

bool TScreenshots::Run() {
  QDir().mkpath(QString::fromStdString(FDir));
  Configuration().KeepChangesInMemory();  // the tour never changes the user's settings
  TTabControl::SlideMs() = 0;
  TfrmMain& w = FWindow;
  auto* lvConnecting = w.findChild<QListWidget*>("lvConnecting");
  const QLineSeries* curve = w.tabDashboard->Curve();
  TUsersPanel* users = w.tabDashboard->Users();
  const TDashboardScreen* dashboard = w.tabDashboard;

  // The connection screen with a sensor on each link.
  // A device row of a link: 1 Bluetooth, 2 USB.
  const auto deviceRow = [lvConnecting](int ALink) -> int {
    for (int i = 0; i < lvConnecting->count(); ++i) {
      const QListWidgetItem* row = lvConnecting->item(i);
      if (row->data(Qt::UserRole).toInt() == ALink && !row->data(Qt::UserRole + 2).toBool()) return i;
    }
    return -1;
  };
  const auto sections = [&deviceRow] { return deviceRow(1) >= 0 && deviceRow(2) >= 0; };
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 5000, "connection screen");
  WaitFor(sections, 20000, "sensors on both links");
  Shot("01-connection-both-links");

  // Connect the SL4710 on USB: its row is chosen and the next USB result connects it.
  if (const int usb = deviceRow(2); usb >= 0) {
    lvConnecting->setCurrentRow(usb);
    w.tabConnecting->lvConnectingItemClick(lvConnecting->item(usb));
  }
  Shot("02-connecting");
  if (!WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking; }, 20000, "connection")) return false;
  WaitFor([curve] { return curve->count() >= 199; }, 20000, "pressure curve");
  WaitFor([&w] { return w.findChild<QLabel*>("lblSensorTemperature")->text() != "---"; }, 15000, "temperature");
  Shot("03-dashboard");

  // The users list, then adding a wearer.
  w.findChild<QPushButton*>("lblUsers")->click();
  Settle(100);
  Shot("04-users-list");
  users->lstUserSelItemClick(w.findChild<QListWidget*>("lstUserSel")->item(0));
  w.findChild<QLineEdit*>("edtUserAdd")->setText("M. Keller");
  Shot("05-adding-wearer");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(w.findChild<QLineEdit*>("edtUserAdd"), &enter);
  WaitFor([&w] { return w.findChild<QPushButton*>("lblUsers")->text() == "M. Keller"; }, 2000, "chosen wearer");

  // A check while it runs, passed, then failed.
  FDemo.Usb().PlayCheck(true, std::chrono::milliseconds(4000), true);
  WaitFor([curve] { return curve->pen().color().rgba() == 0xFFB803FEu; }, 5000, "check start");
  Settle(2500);
  Shot("06-check-running");
  WaitFor([dashboard] { return dashboard->LedText() == "Sealora PASS" && !dashboard->LedBlinking(); }, 8000, "passed check");
  Settle(600);
  Shot("07-check-passed");
  FDemo.Usb().PlayCheck(false, std::chrono::milliseconds(3000), true);
  WaitFor([dashboard] { return dashboard->LedText() == "Sealora FAIL"; }, 8000, "failed check");
  Settle(600);
  Shot("08-check-failed");

  // Each LED state the sensor can show.
  const std::pair<uint8_t, const char*> leds[] = {
      {0x50, "off"},          {0x51, "red"},          {0x52, "red-blinking"},    {0x53, "yellow"},
      {0x54, "yellow-blinking"}, {0x55, "green"},     {0x56, "green-blinking"},  {0x57, "purple"},
      {0x58, "purple-blinking"}, {0x59, "blue"},      {0x5A, "blue-blinking"}};
  int n = 9;
  for (const auto& [code, name] : leds) {
    const TLedState before = dashboard->LedState();
    const bool blinkBefore = dashboard->LedBlinking();
    const std::string textBefore = dashboard->LedText();
    FDemo.Usb().SetLed(code);
    WaitFor([&] {
      return dashboard->LedState() != before || dashboard->LedBlinking() != blinkBefore ||
             dashboard->LedText() != textBefore;
    },
            3000, name);
    w.findChild<QTimer*>("tmrLedBlink")->stop();
    w.findChild<QWidget*>("rectLedColor")->setVisible(true);  // a blinking tile is pictured lit
    char file[64];
    std::snprintf(file, sizeof file, "%02d-led-%s", n++, name);
    Shot(file);
  }

  // The tutorial's first page, then the dashboard in German.
  w.DisplayTutorial();
  Settle(200);
  Shot(std::to_string(n++) + "-tutorial");
  w.CloseTutorial();
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking; }, 3000, "return from the tutorial");
  Configuration().SetLanguage("Deutsch");
  w.ApplyLanguage();
  Settle(300);
  Shot(std::to_string(n++) + "-dashboard-german");
  w.tcWorking->SwitchTo(w.tabSettings);
  Settle(200);
  Shot(std::to_string(n++) + "-settings-german");
  Configuration().SetLanguage("English");
  w.ApplyLanguage();

  w.DoDisconnect();
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 5000, "disconnection");

  // The SL4720 on Bluetooth: an alarm, its stored reports, the settings and a firmware update.
  WaitFor([&] { return deviceRow(1) >= 0; }, 20000, "the Bluetooth sensor");
  if (const int ble = deviceRow(1); ble >= 0) {
    lvConnecting->setCurrentRow(ble);
    w.tabConnecting->lvConnectingItemClick(lvConnecting->item(ble));
  }
  if (!WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking && w.tabAlert->Alerts(); }, 20000, "the SL4720"))
    return false;
  WaitFor([&w] { return w.findChild<QWidget*>("aniReports")->isHidden(); }, 20000, "the stored reports");
  // The dashboard after the change of sensor, and the dialogs, in both languages.
  LanguageShots("English", "", 40);
  LanguageShots("Deutsch", "-german", 43);
  Configuration().SetLanguage("English");
  w.ApplyLanguage();
  FDemo.Ble().RaiseAlarm(0x22, 3.4, 2.5);
  FDemo.Ble().RaiseAlarm(0x31, 412.0, 400.0);
  WaitFor([&w] { return w.findChild<QListWidget*>("lvAlerts")->count() == 2; }, 5000, "the alarms");
  for (int i = 0; i < 7; ++i) w.tabAlert->Alerts()->Tick();
  w.tabAlert->StopBlinking();
  Shot(std::to_string(n++) + "-alarm-countdown");
  while (w.tabAlert->Alerts() && w.tabAlert->Alerts()->Count() > 0)
    w.tabAlert->RemoveAlert(w.tabAlert->Alerts()->Item(0));

  w.tcWorking->SwitchTo(w.tabReport);
  Settle(200);
  Shot(std::to_string(n++) + "-reports");
  w.PanelButtonClick(7);
  Settle(100);
  Shot(std::to_string(n++) + "-reports-filter");
  w.PanelButtonClick(7);

  w.tcWorking->SwitchTo(w.tabSettings);
  Shot(std::to_string(n++) + "-settings");
  for (const auto& [tag, name] : std::vector<std::pair<int, const char*>>{
           {1, "settings-device"}, {2, "settings-information"}, {3, "settings-cloud"}, {5, "settings-application"}}) {
    w.tabSettings->SettingsMenuClick(tag);
    Settle(100);
    Shot(std::to_string(n++) + "-" + name);
    w.tabSettings->SettingsMenuClick(1000);
  }
  w.tabSettings->SettingsMenuClick(1);
  w.tabSettings->SettingsMenuClick(302);
  WaitFor([&w] { return w.findChild<QPushButton*>("btnFirmwareUpdateUpdate")->isVisible(); }, 10000, "the firmware offer");
  Shot(std::to_string(n++) + "-firmware-offer");

  // The user answers the dialogs: yes, then OK.
  QTimer user;
  user.setInterval(30);
  bool confirmShown = false;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (box->objectName() == "dlgFirmwareConfirm" && !confirmShown) {
      confirmShown = true;
      ShotWith("46-firmware-confirm", box);
    }
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    (yes ? yes : box->button(QMessageBox::Ok))->click();
  });
  user.start();
  bool halfWay = false;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (halfWay || w.tcMain->currentWidget() != w.tabFirmware || w.findChild<QProgressBar*>("pbFirmware")->value() < 4500) return;
    halfWay = true;
    Shot(std::to_string(n++) + "-firmware-installing");
  });
  watch.start();
  w.findChild<QPushButton*>("btnFirmwareUpdateUpdate")->click();
  WaitFor([&] { return halfWay; }, 60000, "the installation half way");
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 60000, "the end of the installation");
  std::printf("%d pictures\n", FCount);
  return FOk;
}
