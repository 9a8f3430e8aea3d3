/*
 * Scripts a tour of the main window with the demo's virtual sensors and saves a PNG of each state
 * into FDir. Start only queues steps on FSteps (actions, pauses, bounded waits and shots) and
 * starts the runner last. WaitFor polls its condition every 20 ms on FPoll; a wait that runs out
 * is printed, clears FOk and, with AOrStop, ends the tour. FLook, FUser and FWatch are separate
 * timers that picture and answer modal dialogs while the step that opened them waits inside them.
 * End stops polling, cancels the runner and passes FOk to the callback.
 */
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
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QLineSeries>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VirtualSensor.h"
#include "app/HistoryService.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "Demo.h"
#include "ui/uMain.h"

TScreenshots::TScreenshots(TfrmMain& AWindow, TDemo& ADemo, std::string ADir)
    : FWindow(AWindow), FDemo(ADemo), FDir(std::move(ADir)) {}

TScreenshots::~TScreenshots() {
  // FHistoryDir is only set when SeedHistory made its own history, and that service is handed back
  // before the member's destruction deletes the temporary folder holding history.db.
  if (FHistoryDir) UseHistoryService(nullptr);  // before its folder goes
}

void TScreenshots::SeedHistory() {
  // The virtual sensors' history is a temporary one already; without it the tour makes its own.
  if (!History() || !History()->OpenError().empty()) {
    FHistoryDir = std::make_unique<QTemporaryDir>();
    // Without a usable temporary folder nothing is seeded and the tour goes on with whatever
    // history there is.
    if (!FHistoryDir->isValid()) return;
    THistoryService::TOptions options;
    options.File = std::filesystem::path(FHistoryDir->path().toStdString()) / "history.db";
    options.Station = "Bay 4";
    UseHistoryService(std::make_unique<THistoryService>(options));
    // If the new file cannot be opened either, no checks are added.
    if (!History()->OpenError().empty()) return;
  }
  struct TSeed {
    const char* wearer;
    int daysAgo, hour, minute;
    bool passed;
    const char* serial;
  };
  // Seven checks spread over today and the three days before, two of them failed; the failed one
  // of A. Novak is the check the tour later opens in the history.
  const TSeed seeds[] = {{"M. Keller", 0, 7, 12, true, "4710-20931"},   {"A. Novak", 0, 6, 48, false, "4710-20931"},
                         {"A. Novak", 0, 6, 41, true, "4710-20931"},    {"J. Okafor", 1, 15, 5, true, "4720-11807"},
                         {"S. Lindqvist", 1, 9, 30, true, "4710-20931"}, {"M. Keller", 2, 14, 22, false, "4720-11807"},
                         {"J. Okafor", 3, 8, 2, true, "4710-20931"}};
  // Each start is this day's date plus an offset, e.g. {daysAgo 1, 15:05} gives yesterday plus
  // 15*3600 + 5*60 = 54300 s.
  const TDateTime today = TDateTime::Now().DateOnly();
  for (const TSeed& seed : seeds) {
    history::TCheck c;
    const TDateTime start = today.AddDays(-seed.daysAgo).AddSeconds(seed.hour * 3600 + seed.minute * 60);
    c.Wearer = seed.wearer;
    c.Passed = seed.passed;
    c.Serial = seed.serial;
    // rfind from position 0 is a prefix test: a serial beginning with "4720" gets the Bluetooth
    // model's details, every other one the USB model's.
    const bool is4720 = std::string(seed.serial).rfind("4720", 0) == 0;
    c.Model = is4720 ? "SL4720" : "SL4710";
    c.Mac = is4720 ? "C4:7F:51:12:34:56" : "";
    c.Link = is4720 ? "BLE" : "FTDI";
    c.Firmware = "2.1.7";
    c.Threshold = 2.5;
    c.RateHz = 10;
    // Breathing, then the held breath of the check: it holds above the threshold, or leaks away.
    for (int i = 0; i < 260; ++i) {
      // 260 samples at RateHz 10 are 26 s: t runs from 0.0 to 25.9.
      const double t = i / 10.0;
      double hPa = 0.4 * std::sin(t * 2.1);
      // From 6 s to 22 s the pressure climbs to the held level over 1.5 s; a passed check sinks
      // 0.04 per second, ending near 4.2 - 0.64 = 3.56, above the 2.5 threshold, while a failed
      // one sinks 0.19 per second, crossing 2.5 about 7.9 s in and ending near 0.96.
      if (t >= 6 && t < 22) {
        const double rise = std::min(1.0, (t - 6) / 1.5);
        const double held = seed.passed ? 4.2 - 0.04 * (t - 6) : 4.0 - 0.19 * (t - 6);
        hPa = rise * held + 0.05 * std::sin(t * 9);
      } else if (t >= 22) {
        // After 22 s the breathing wave returns, its amplitude growing back to full over 2 s.
        hPa = 0.4 * std::sin(t * 2.1) * std::min(1.0, (t - 22) / 2);
      }
      // Stored in hundredths, rounded: 3.56 becomes 356.
      c.Curve.push_back(static_cast<int32_t>(std::lround(hPa * 100)));
    }
    c.CurveSamples = static_cast<int32_t>(c.Curve.size());
    c.Started = history::TMoment::FromLocal(start);
    // The end lies 26000 ms after the start, the length of the 260 samples at 10 Hz.
    c.Ended = history::TMoment::FromLocal(start.AddMsecs(26000));
    History()->AddCheck(c);
  }
}

void TScreenshots::WaitFor(std::function<bool()> ACondition, int ALimitMs, const char* AWhat, bool AOrStop) {
  // The condition is looked at every 20 ms on a timer; the tour goes on when it holds or the time is up.
  FSteps.Await([this, ACondition = std::move(ACondition), ALimitMs, AWhat, AOrStop](base::TStepRunner::TResume resume) {
    // One clock is shared by every call of look, so the limit counts from the step's start and not
    // from each tick.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    const auto look = [this, ACondition, ALimitMs, AWhat, AOrStop, clock, resume] {
      if (ACondition()) {
        FPoll.stop();
        resume();
      } else if (clock->elapsed() > ALimitMs) {
        FPoll.stop();
        std::fprintf(stderr, "sealora: screenshots: no %s within %d ms\n", AWhat, ALimitMs);
        FOk = false;
        // With AOrStop the runner is cancelled through End rather than resumed, so the tour goes
        // no further.
        if (AOrStop) return End();
        resume();
      }
    };
    // FPoll serves every wait: dropping the previous step's connection keeps a finished condition
    // from being polled again.
    FPoll.disconnect();
    QObject::connect(&FPoll, &QTimer::timeout, look);
    FPoll.start(20);
    // A condition that already holds resumes at once instead of after the first 20 ms tick.
    look();
  });
}

void TScreenshots::Settle(int AMsecs) { FSteps.Pause(AMsecs); }

void TScreenshots::Do(std::function<void()> AAction) { FSteps.Do(std::move(AAction)); }

void TScreenshots::Shot(const std::string& AName) {
  // A 50 ms pause lets the last action's repaint happen before the window is grabbed.
  Settle(50);
  Do([this, AName] { TakeShot(AName); });
}

void TScreenshots::End() {
  FPoll.stop();
  FSteps.Cancel();
  // The callback's false means that some wait ran out or some picture could not be written.
  if (const auto done = std::move(FOnEnd)) done(FOk);
}

bool TScreenshots::TakeShot(const std::string& AName) {
  const QString file = QDir(QString::fromStdString(FDir)).filePath(QString::fromStdString(AName + ".png"));
  // grab renders the window's own widgets; a dialog in a window of its own is not in it, which is
  // what ShotWith adds.
  const bool written = FWindow.grab().save(file, "PNG");
  if (!written) {
    std::fprintf(stderr, "sealora: screenshots: cannot write %s\n", file.toLocal8Bit().constData());
    FOk = false;
  } else {
    // Each written path goes to standard output, and FCount is printed at the end of the tour.
    std::printf("%s\n", file.toLocal8Bit().constData());
    ++FCount;
  }
  return written;
}

bool TScreenshots::ShotWith(const std::string& AName, QWidget* ADialog) {
  QPixmap picture = FWindow.grab();
  {
    QPainter painter(&picture);
    // Both are top-level windows, so their geometries are in screen coordinates and the difference
    // places the dialog on the window's picture; the painter's scope ends before the picture is
    // saved.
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
  // The language switch and the move to the dashboard form one step, so the shot that follows
  // shows the translated page.
  Do([&w, ALanguage] {
    Configuration().SetLanguage(ALanguage);
    w.ApplyLanguage();
    w.tcWorking->SwitchTo(w.tabDashboard);
  });
  Settle(200);
  Shot(std::to_string(AFirst) + "-dashboard-new-sensor" + ASuffix);

  Do([&w] { w.MsgWindow(TranslateText("Restart Sealora device to apply new device name.")); });
  // Passes once the box is shown, or at once when no box of that name exists.
  WaitFor([&w] {
    auto* box = w.findChild<QMessageBox*>("MsgWindow");
    return !box || box->isVisible();
  }, 3000, "the message box");
  Settle(100);
  Do([this, &w, name = std::to_string(AFirst + 1) + "-message" + ASuffix] {
    if (auto* box = w.findChild<QMessageBox*>("MsgWindow")) {
      ShotWith(name, box);
      box->close();
      // Deferred deletions run now, so a box queued for deletion is gone before the next
      // language's step looks up "MsgWindow" again.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  });

  // The save dialog waits for its answer: it is pictured, then closed, from a timer.
  Do([&w] { w.tcWorking->SwitchTo(w.tabReport); });
  Settle(100);
  Do([this, &w, name = std::to_string(AFirst + 2) + "-save-dialog" + ASuffix] {
    // FLook is set up before the click because the click does not return while the dialog is open;
    // every 50 ms it looks for the modal file dialog, pictures it with the window and rejects it,
    // which lets the click return and the switch back to the dashboard run.
    FLook.disconnect();
    QObject::connect(&FLook, &QTimer::timeout, [this, name] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      FLook.stop();
      ShotWith(name, dialog);
      dialog->reject();
    });
    FLook.start(50);
    w.findChild<QToolButton*>("imgReportsJobSave")->click();
    w.tcWorking->SwitchTo(w.tabDashboard);
  });
}

void TScreenshots::Start(std::function<void(bool AOk)> AOnEnd) {
  FOnEnd = std::move(AOnEnd);
  // mkpath makes DIR and any missing parents; a folder that cannot be made shows up as failed
  // saves in TakeShot.
  QDir().mkpath(QString::fromStdString(FDir));
  Configuration().KeepChangesInMemory();  // the tour never changes the user's settings
  // Tab changes get no slide time, so a page is in place when it is pictured after a short pause.
  TTabControl::SlideMs() = 0;
  SeedHistory();
  TfrmMain& w = FWindow;

  // The connection screen with a sensor on each link.
  // A device row of a link: 1 Bluetooth, 2 USB.
  const auto deviceRow = [&w](int ALink) -> int {
    // The first row whose UserRole holds the link number and whose UserRole + 2 flag is not set;
    // -1 when there is none.
    for (int i = 0; i < w.findChild<QListWidget*>("lvConnecting")->count(); ++i) {
      const QListWidgetItem* row = w.findChild<QListWidget*>("lvConnecting")->item(i);
      if (row->data(Qt::UserRole).toInt() == ALink && !row->data(Qt::UserRole + 2).toBool()) return i;
    }
    return -1;
  };
  const auto sections = [deviceRow] { return deviceRow(1) >= 0 && deviceRow(2) >= 0; };
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 5000, "connection screen");
  // Up to 20 s for both virtual sensors to be listed; a miss is printed but the tour goes on.
  WaitFor(sections, 20000, "sensors on both links");
  Shot("01-connection-both-links");

  // Connect the SL4710 on USB: its row is chosen and the next USB result connects it.
  Do([&w, deviceRow] {
    // Without a USB row nothing is clicked, and the wait for the working screen below then ends
    // the tour.
    if (const int usb = deviceRow(2); usb >= 0) {
      w.findChild<QListWidget*>("lvConnecting")->setCurrentRow(usb);
      w.tabConnecting->lvConnectingItemClick(w.findChild<QListWidget*>("lvConnecting")->item(usb));
    }
  });
  Shot("02-connecting");
  // AOrStop: every later step needs a connected sensor.
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking; }, 20000, "connection", true);
  WaitFor([&w] { return w.tabDashboard->Curve()->count() >= 199; }, 20000, "pressure curve");
  // The temperature label shows "---" until a value has arrived.
  WaitFor([&w] { return w.findChild<QLabel*>("lblSensorTemperature")->text() != "---"; }, 15000, "temperature");
  Shot("03-dashboard");

  // The users list, then adding a wearer.
  Do([&w] { w.findChild<QPushButton*>("lblUsers")->click(); });
  Settle(100);
  Shot("04-users-list");
  Do([&w] {
    w.tabDashboard->Users()->lstUserSelItemClick(w.findChild<QListWidget*>("lstUserSel")->item(0));
    w.findChild<QLineEdit*>("edtUserAdd")->setText("M. Keller");
  });
  Shot("05-adding-wearer");
  Do([&w] {
    // A Return key press sent straight to the edit, as typing it would; the wait below sees the
    // wearer chosen once the users button shows the name.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w.findChild<QLineEdit*>("edtUserAdd"), &enter);
  });
  WaitFor([&w] { return w.findChild<QPushButton*>("lblUsers")->text() == "M. Keller"; }, 2000, "chosen wearer");

  // A check while it runs, passed, then failed.
  Do([this] { FDemo.Usb().PlayCheck(true, std::chrono::milliseconds(4000), true); });
  // The curve's pen changing to this colour is taken as the start of the check.
  WaitFor([&w] { return w.tabDashboard->Curve()->pen().color().rgba() == 0xFFB803FEu; }, 5000, "check start");
  Settle(2500);
  Shot("06-check-running");
  // The passed picture waits for the LED text and for its blinking to stop.
  WaitFor([&w] { return w.tabDashboard->LedText() == "Sealora PASS" && !w.tabDashboard->LedBlinking(); }, 8000, "passed check");
  Settle(600);
  Shot("07-check-passed");
  Do([this] { FDemo.Usb().PlayCheck(false, std::chrono::milliseconds(3000), true); });
  WaitFor([&w] { return w.tabDashboard->LedText() == "Sealora FAIL"; }, 8000, "failed check");
  Settle(600);
  Shot("08-check-failed");

  // Each LED state the sensor can show.
  const std::pair<uint8_t, const char*> leds[] = {
      {0x50, "off"},          {0x51, "red"},          {0x52, "red-blinking"},    {0x53, "yellow"},
      {0x54, "yellow-blinking"}, {0x55, "green"},     {0x56, "green-blinking"},  {0x57, "purple"},
      {0x58, "purple-blinking"}, {0x59, "blue"},      {0x5A, "blue-blinking"}};
  // Numbering goes on from 09: the eleven LED codes give 09-led-off up to 19-led-blue-blinking,
  // and n is 20 afterwards.
  int n = 9;
  struct TLed {
    TLedState state{};
    bool blink = false;
    std::string text;
  };
  // Shared so that the action step and the wait step of each code see one record: the LED as it
  // was just before the code is sent.
  const auto before = std::make_shared<TLed>();
  for (const auto& [code, name] : leds) {
    Do([this, &w, before, code = code] {
      *before = {w.tabDashboard->LedState(), w.tabDashboard->LedBlinking(), w.tabDashboard->LedText()};
      FDemo.Usb().SetLed(code);
    });
    // Any change of state, blink or text counts, since a code may change only one of them.
    WaitFor([&w, before] {
      return w.tabDashboard->LedState() != before->state || w.tabDashboard->LedBlinking() != before->blink || w.tabDashboard->LedText() != before->text;
    }, 3000, name);
    Do([&w] {
      // The blink timer is stopped so it cannot turn the tile off again before the shot.
      w.findChild<QTimer*>("tmrLedBlink")->stop();
      w.findChild<QWidget*>("rectLedColor")->setVisible(true);  // a blinking tile is pictured lit
    });
    char file[64];
    // e.g. n 9 and "off" give "09-led-off".
    std::snprintf(file, sizeof file, "%02d-led-%s", n++, name);
    Shot(file);
  }

  // The tutorial's first page, then the dashboard in German.
  Do([&w] { w.DisplayTutorial(); });
  Settle(200);
  // Tutorial 20, German dashboard 21, German settings 22.
  Shot(std::to_string(n++) + "-tutorial");
  Do([&w] { w.CloseTutorial(); });
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking; }, 3000, "return from the tutorial");
  Do([&w] {
    Configuration().SetLanguage("Deutsch");
    w.ApplyLanguage();
  });
  Settle(300);
  Shot(std::to_string(n++) + "-dashboard-german");
  Do([&w] { w.tcWorking->SwitchTo(w.tabSettings); });
  Settle(200);
  Shot(std::to_string(n++) + "-settings-german");
  Do([&w] {
    Configuration().SetLanguage("English");
    w.ApplyLanguage();
    // Back to English before disconnecting, so the Bluetooth part starts in English.
    w.DoDisconnect();
  });
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 5000, "disconnection");

  // The SL4720 on Bluetooth: an alarm, its stored reports, the settings and a firmware update.
  WaitFor([deviceRow] { return deviceRow(1) >= 0; }, 20000, "the Bluetooth sensor");
  Do([&w, deviceRow] {
    if (const int ble = deviceRow(1); ble >= 0) {
      w.findChild<QListWidget*>("lvConnecting")->setCurrentRow(ble);
      w.tabConnecting->lvConnectingItemClick(w.findChild<QListWidget*>("lvConnecting")->item(ble));
    }
  });
  // Both the working screen and a non-null alert list are needed; without them the tour ends.
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabWorking && w.tabAlert->Alerts(); }, 20000, "the SL4720", true);
  // The reports' progress bar is hidden once the stored reports have been read.
  WaitFor([&w] { return w.findChild<QWidget*>("aniReports")->isHidden(); }, 20000, "the stored reports");
  // The dashboard after the change of sensor, and the dialogs, in both languages.
  LanguageShots("English", "", 40);
  LanguageShots("Deutsch", "-german", 43);
  Do([this, &w] {
    Configuration().SetLanguage("English");
    w.ApplyLanguage();
    FDemo.Ble().RaiseAlarm(0x22, 3.4, 2.5);
    FDemo.Ble().RaiseAlarm(0x31, 412.0, 400.0);
  });
  // Both raised alarms have to be listed before they are pictured.
  WaitFor([&w] { return w.findChild<QListWidget*>("lvAlerts")->count() == 2; }, 5000, "the alarms");
  Do([&w] {
    // Seven ticks are run at once instead of waited for, and the blinking is stopped before the
    // picture.
    for (int i = 0; i < 7; ++i) w.tabAlert->Alerts()->Tick();
    w.tabAlert->StopBlinking();
  });
  Shot(std::to_string(n++) + "-alarm-countdown");
  // Every alert is removed, one at a time from the front, before the reports are shown.
  Do([&w] {
    while (w.tabAlert->Alerts() && w.tabAlert->Alerts()->Count() > 0) w.tabAlert->RemoveAlert(w.tabAlert->Alerts()->Item(0));
    w.tcWorking->SwitchTo(w.tabReport);
  });
  Settle(200);
  Shot(std::to_string(n++) + "-reports");
  Do([&w] { w.PanelButtonClick(7); });
  Settle(100);
  Shot(std::to_string(n++) + "-reports-filter");
  // The history of checks, reached from the reports, and a check opened.
  Do([&w] {
    // The same panel button again, then the History button of the reports' job panel.
    w.PanelButtonClick(7);
    w.findChild<QToolButton*>("imgReportsJobHistory")->click();
  });
  WaitFor([&w] { return w.tcWorking->currentWidget() == w.tabHistory; }, 3000, "the history");
  Shot(std::to_string(n++) + "-history");
  // The history panel's extra button is clicked once for the filter picture and once more in the
  // next step before a check is opened.
  Do([&w] { w.findChild<TPanel*>("pnlHistory")->ExtraButton->click(); });
  Shot(std::to_string(n++) + "-history-filter");
  Do([&w] {
    w.findChild<TPanel*>("pnlHistory")->ExtraButton->click();
    // A failed check of the days before, with its leaking curve.
    const auto& listed = w.tabHistory->Listed();
    const auto failed = std::find_if(listed.begin(), listed.end(), [](const history::TCheck& c) {
      return !c.Passed && c.Wearer == "A. Novak";
    });
    // The index of A. Novak's failed seeded check among the listed checks, or the first listed
    // check when it is not there.
    w.tabHistory->OpenCheck(failed == listed.end() ? 0 : static_cast<int>(failed - listed.begin()));
  });
  WaitFor([&w] { return w.tabHistory->Opened().has_value(); }, 3000, "an open check");
  Shot(std::to_string(n++) + "-history-check");
  Do([&w] {
    w.tabHistory->ShowList();
    w.tcWorking->SwitchTo(w.tabSettings);
  });
  Shot(std::to_string(n++) + "-settings");
  // Tag 4 is left out, its menu row being hidden; after each picture tag 1000 goes back to the
  // menu. These are pictures 30 to 34.
  for (const auto& [tag, name] : std::vector<std::pair<int, const char*>>{
           {1, "settings-device"}, {2, "settings-information"}, {3, "settings-cloud"}, {5, "settings-application"},
           {6, "settings-history"}}) {
    Do([&w, tag = tag] { w.tabSettings->SettingsMenuClick(tag); });
    Settle(100);
    Shot(std::to_string(n++) + "-" + name);
    Do([&w] { w.tabSettings->SettingsMenuClick(1000); });
  }
  Do([&w] {
    // Tag 1 then 302: the device page, then the firmware page, the way a user reaches it.
    w.tabSettings->SettingsMenuClick(1);
    w.tabSettings->SettingsMenuClick(302);
  });
  WaitFor([&w] { return w.findChild<QPushButton*>("btnFirmwareUpdateUpdate")->isVisible(); }, 10000, "the firmware offer");
  Shot(std::to_string(n++) + "-firmware-offer");

  // The user answers the dialogs: yes, then OK.
  Do([this, &w, installing = std::to_string(n++) + "-firmware-installing"] {
    // From here on FUser answers whatever modal message box is up every 30 ms, pressing Yes where
    // there is one and OK otherwise, and pictures the confirmation box once as
    // 46-firmware-confirm.
    FUser.disconnect();
    QObject::connect(&FUser, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      if (box->objectName() == "dlgFirmwareConfirm" && !FConfirmShown) {
        FConfirmShown = true;
        ShotWith("46-firmware-confirm", box);
      }
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      (yes ? yes : box->button(QMessageBox::Ok))->click();
    });
    FUser.start(30);
    FWatch.disconnect();
    // FWatch looks every 5 ms and pictures the firmware page once, the first time its progress bar
    // reaches 4500; FHalfWay both guards this and is what the next wait looks for.
    QObject::connect(&FWatch, &QTimer::timeout, [this, &w, installing] {
      if (FHalfWay || w.tcMain->currentWidget() != w.tabFirmware || w.findChild<QProgressBar*>("pbFirmware")->value() < 4500) return;
      FHalfWay = true;
      TakeShot(installing);
    });
    FWatch.start(5);
    // The update button is clicked only after both timers run, because the dialogs it opens hold
    // this step.
    w.findChild<QPushButton*>("btnFirmwareUpdateUpdate")->click();
  });
  WaitFor([this] { return FHalfWay; }, 60000, "the installation half way");
  // The installation ends with the window back on the connection screen.
  WaitFor([&w] { return w.tcMain->currentWidget() == w.tabConnecting; }, 60000, "the end of the installation");
  Do([this] {
    // Both dialog timers are stopped here, since End itself only stops FPoll.
    FUser.stop();
    FWatch.stop();
    std::printf("%d pictures\n", FCount);
    End();
  });
  // Nothing above has run yet: every step was only queued, and the runner starts here.
  FSteps.Start();
}
