#include "ui/uMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <filesystem>

#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "platform/TextFile.h"
#include "support/uGlobals.h"
#include "ui/Accessibility.h"
#include "ui/dIcons.h"
#include "ui/uMain_OrvantisKWV.h"

QColor Argb(uint32_t AValue) {
  return QColor::fromRgb((AValue >> 16) & 0xFF, (AValue >> 8) & 0xFF, AValue & 0xFF, (AValue >> 24) & 0xFF);
}

namespace {

QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }

QString StyleSheet(TfrmMain::TLook ALook) {
  QFile file(ALook == TfrmMain::TLook::Orvantis ? ":/assets/style_orvantis.qss" : ":/assets/style_generic.qss");
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TfrmMain::TfrmMain(TSessionMaker AMakeSession, TLook ALook, QWidget* AParent) : TfrmBase(AParent), FLook(ALook) {
  setObjectName(ALook == TLook::Orvantis ? "frmMain_OrvantisKWV" : "frmMain");
  setWindowTitle("SL47xx");
  // One fixed, touch-sized window: a single border, a minimise button, no maximise button.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(309, 548);
  setStyleSheet(StyleSheet(ALook));

  tmrFirmwareUpdate = new QTimer(this);
  tmrFirmwareUpdate->setInterval(200);
  BuildConnecting();
  BuildWorking();
  BuildFirmware();
  // The layout's colours for the panel headers and the toolbar.
  for (TPanel* p : {pnlLed, pnlUser, pnlSettings, pnlInfo})
    p->Header->setStyleSheet(QString("#%1 { background-color: %2; }")
                                 .arg(p->Header->objectName(), Argb(TGlobals::ColorPanelHeader()).name(QColor::HexArgb)));
  tlbWorking->setStyleSheet(
      QString("#tlbWorking { background-color: %1; }").arg(Argb(TGlobals::ColorToolBar()).name(QColor::HexArgb)));
  tcMain->OnChange = [this](TTabControl*) { TcMainChange(); };
  tcWorking->OnChange = [this](TTabControl*) { TcWorkingChange(); };

  // FormCreate, in its order.
  SetupLanguages();
  FIsStarting = true;
  FLastKnownLat = FLastKnownLon = std::nan("");
  DFUInfo = {};
  imgUploadCloud->clear();
  imgLocation->clear();
  FNotifyTimes = {0, 0, 0};
  LastLedState = ledOff;
  lblDateTime->setText("---");
  imgBattery->setPixmap(dmIcons().Battery(0).pixmap(28, 28));
  FSelectedUserID = 0;
  FSelectedUserName.clear();
  DevData = AMakeSession();
  FRecorder = std::make_unique<TLocalRecorder>(*DevData, TLocalRecorder::TScope{.Run = true, .Wearers = false});
  FRecorder->CheckUserID = [this] { return FSelectedUserID; };
  FRecorder->RecordAlarms = [this] { return AlertList != nullptr; };  // no SL4720: its alarm codes mean nothing here
  DevData->OnConnected = [this](TSL47xxDeviceData*, const std::string& c, bool& a) { SessionConnected(c, a); };
  DevData->OnDisconnected = [this](TSL47xxDeviceData*, const std::string& c) { SessionDisconnected(c); };
  DevData->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string& c, const TDevicesDict& d) {
    SessionDevicesDiscovered(c, d);
  };
  DevData->OnReceivedPressure = [this](TSL47xxDeviceData*, const std::string& c, TDateTime t, int32_t p) {
    SessionPressure(c, t, p);
  };
  DevData->OnReceivedAlert = [this](TSL47xxDeviceData*, const std::string& c, TDateTime t, TAlertType a,
                                    const TBytes& d) { SessionAlert(c, t, a, d); };
  DevData->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string& c, TCmdID id, const TBytes& d) {
    SessionCmdAnswer(c, id, d);
  };
  DevData->OnReceivedData = [this](TSL47xxDeviceData*, const std::string& c, TCmdID id) { SessionData(c, id); };
  DevData->OnCloudSend = [this](TSL47xxDeviceData*) { SessionCloudSend(); };
  OnAfterShow = [this] { AfterShow(); };
  tcUserSel->Activate(tabUserSel);
  ShowUsersList(false);
  for (TPanel* p : {pnlLed, pnlResult, pnlUser, pnlReports, pnlInfo, pnlSettings}) p->Tabs->Activate(p->MainPage);
  // The panel buttons and their tags share one handler.
  const std::vector<std::pair<QToolButton*, int>> tags = {
      {pnlUser->InfoButton, 1},     {pnlUser->ExtraButton, 2},       {pnlLed->InfoButton, 3},
      {pnlResult->InfoButton, 4},   {pnlResult->ExtraButton, 5},     {pnlReports->InfoButton, 6},
      {pnlReports->ExtraButton, 7}, {pnlSettings->InfoButton, 8},    {pnlInfo->InfoButton, 9},
      {pnlSensors->InfoButton, 10}, {pnlReportsJob->InfoButton, 11}, {pnlAlertList->InfoButton, 12},
      {pnlAlertCmd->InfoButton, 13}};
  for (const auto& [button, tag] : tags) {
    if (!button) continue;
    button->setProperty("tag", tag);
    connect(button, &QToolButton::clicked, this, [this, tag = tag] { PanelButtonClick(tag); });
    PanelButtons.push_back(button);
  }
  lblSealoraDebug->hide();

  // Gestures; the branded window's table.
  for (size_t i = 0; i < imgTutorial.size(); ++i)
    OnSwipe(imgTutorial[i], [this, i](TSwipe s) {
      if (s == TSwipe::Right) TutorialGo(static_cast<int>(i) - 1);
      else if (i + 1 < imgTutorial.size() || FLook == TLook::Orvantis) TutorialGo(static_cast<int>(i) + 1);
    });
  OnSwipe(tlbWorking, [this](TSwipe s) {
    const int next = tcWorking->currentIndex() + (s == TSwipe::Left ? -1 : 1);
    if (next >= 0 && next < 3) tcWorking->SwitchTo(tcWorking->widget(next));
  });
  for (TPanel* p : {pnlInfo, pnlSettings})
    OnSwipe(p->Tabs, [this](TSwipe s) {
      const int next = tcWorking->currentIndex() + (s == TSwipe::Left ? 1 : -1);
      if (next >= 0 && next < 3) tcWorking->SwitchTo(tcWorking->widget(next));
    });
  if (FLook == TLook::Generic)
    OnSwipe(chResult, [this](TSwipe s) {
      if (s == TSwipe::Left) tcWorking->SwitchTo(tabReport);
    });

  // Polling and the header's timers.
  tmrNotify = new QTimer(this);
  tmrNotify->setInterval(1000);
  connect(tmrNotify, &QTimer::timeout, this, [this] { NotifyTick(); });
  tmrTime = new QTimer(this);
  tmrTime->setInterval(1000);
  connect(tmrTime, &QTimer::timeout, this, [this] {
    ++FSeconds;
    ShowClock();
  });
  tmrCloud = new QTimer(this);
  tmrCloud->setSingleShot(true);
  tmrCloud->setInterval(500);
  connect(tmrCloud, &QTimer::timeout, this, [this] { imgUploadCloud->clear(); });
  tmrLocation = new QTimer(this);
  tmrLocation->setSingleShot(true);
  tmrLocation->setInterval(500);
  connect(tmrLocation, &QTimer::timeout, this, [this] { imgLocation->clear(); });
}

TfrmMain::~TfrmMain() {
  // FormDestroy: nothing of the session reaches the window while it goes.
  tmrFirmwareUpdate->stop();
  tmrNotify->stop();
  if (DevData) DevData->Disconnect();
  DevData.reset();
}

void TfrmMain::showEvent(QShowEvent* AEvent) {
  TfrmBase::showEvent(AEvent);
  if (FFormShown) return;
  FFormShown = true;
  FormShow();
}

void TfrmMain::FormShow() {
  tcWorking->Activate(tabSettings);
  tcMain->setCurrentWidget(tabConnecting);
  TcMainChange();
  SetChosenUser("");
  LoadLayout(TGlobals::LayoutName());
  SoftwareRevShown(TGlobals::Version());
  SetLed(ledPurple, true, "Waiting Sealora");
  SizeSensorTiles();
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
  try {
    platform::RemoveStaleTemporariesIn(TGlobals::GetExportDir(), ".csv");  // exports of a killed run
  } catch (const std::exception&) {
    // No documents folder: nothing was exported there to clean up.
  }
}

void TfrmMain::AfterShow() {
  // Runs the connection screen's entry once more; a sensor that connected meanwhile keeps its screen.
  if (tcMain->currentWidget() == tabConnecting) tcMain->SwitchTo(tabConnecting);
}

void TfrmMain::closeEvent(QCloseEvent* AEvent) {
  tmrNotify->stop();
  DevData->Disconnect();  // BlueZ would otherwise keep the sensor's connection up
  TfrmBase::closeEvent(AEvent);
}

void TfrmMain::resizeEvent(QResizeEvent* AEvent) {
  TfrmBase::resizeEvent(AEvent);
  SizeSensorTiles();
}

// ---- screens

void TfrmMain::TcMainChange() {
  QWidget* page = tcMain->currentWidget();
  if (page != tabConnecting) TextWaitingStop();
  if (page == tabConnecting) {
    EnterConnecting();
  } else if (page == tabTutorial) {
    LoadTutorialImages();
    if (tcTutorial->currentIndex() != 0)
      tcTutorial->Activate(tcTutorial->widget(0));
    else
      UpdateTutorialButtons();
  } else if (page == tabWorking) {
    lvConnecting->clear();
    FContinueDiscoverDevices = false;
    if (FIsStarting) {
      tcWorking->SwitchTo(tabDashboard);
      FIsStarting = false;
    }
  } else if (page == tabFirmware) {
    EnterFirmware();
  }
}

void TfrmMain::TcWorkingChange() {
  tmrRedAlert->stop();
  for (QToolButton* b : {btnDashboard, btnReports, btnSettings}) b->setEnabled(true);
  QWidget* page = tcWorking->currentWidget();
  QToolButton* under = nullptr;
  if (page == tabDashboard) {
    under = btnDashboard;
  } else if (page == tabReport) {
    under = btnReports;
    EnterReports();
  } else if (page == tabSettings) {
    under = btnSettings;
    EnterSettings();
  } else if (page == tabAlert) {
    EnterAlerts();
    for (QToolButton* b : {btnDashboard, btnReports, btnSettings}) b->setEnabled(false);
  }
  if (under) rectTabSelected->setGeometry(under->x(), 0, under->width(), 3);
}

void TfrmMain::OnWorkingButtonClick(int ATag) {
  if (ATag == 1) tcWorking->SwitchTo(tabDashboard);
  if (ATag == 2) tcWorking->SwitchTo(tabReport);
  if (ATag == 3) tcWorking->SwitchTo(tabSettings);
}

void TfrmMain::PanelButtonClick(int ATag) {
  struct Target {
    TPanel* panel;
    bool extra;
    int interval;
  };
  const std::map<int, Target> targets = {
      {1, {pnlUser, false, 3000}},      {2, {pnlUser, true, 0}},      {3, {pnlLed, false, 3000}},
      {4, {pnlResult, false, 3000}},    {5, {pnlResult, true, 0}},    {6, {pnlReports, false, 3000}},
      {7, {pnlReports, true, 0}},       {8, {pnlSettings, false, 3000}}, {9, {pnlInfo, false, 3000}},
      {10, {pnlSensors, false, 3000}},  {11, {pnlReportsJob, false, 3000}},
      {12, {pnlAlertList, false, 3000}}, {13, {pnlAlertCmd, false, 3000}}};
  const auto it = targets.find(ATag);
  if (it == targets.end()) return;
  const Target& t = it->second;
  TogglePanelPage(t.panel->Tabs, t.extra ? t.panel->ExtraPage : t.panel->InfoPage, t.interval);
}

void TfrmMain::DoDisconnect() {
  StopClock();
  DevData->Disconnect();
}

void TfrmMain::StopClock() {
  // The clock runs on the last reading of a sensor: without one it would show a date again at its next tick.
  tmrTime->stop();
  FSeconds = 0;
  lblDateTime->setText("---");
}

// ---- header strip and polling

void TfrmMain::ShowClock() {
  lblDateTime->setText(QString::fromStdString(
      Configuration().FormatDateTime(DevData->DateTime().AddSeconds(static_cast<int64_t>(FSeconds)), false)));
}

void TfrmMain::NotifyTick() {
  tmrNotify->stop();
  for (size_t k = 0; k < FNotifyTimes.size(); ++k) {
    int& v = FNotifyTimes[k];
    if (v > 1 || (k == 2 && !DevData->Is4720())) {
      v = v > 0 ? v - 1 : 0;
      continue;
    }
    if (k == 0) {
      DevData->AskBattery();
      v = 60;
    } else if (k == 1) {
      DevData->AskTempHumid();
      v = 10;
    } else {
      DevData->AskAGM();
      v = 2;
    }
  }
  tmrNotify->start();
}

void TfrmMain::SessionCloudSend() {
  imgUploadCloud->setPixmap(dmIcons().Icons(8).pixmap(22, 22));
  tmrCloud->start();
}

void TfrmMain::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData) {
  if (AConnector == CONN_CLOUD) return;
  switch (ACmdID) {
    case cmdBatteryLevel:
      imgBattery->setPixmap(dmIcons().Battery(TGlobals::BatteryLevelToImageIndex(DevData->BatteryLevel())).pixmap(28, 28));
      break;
    case cmdDateTime:
      FSeconds = 0;
      ShowClock();
      tmrTime->start();
      break;
    case cmdTempHumid:
    case cmdAGM:
      ShowReadings(ACmdID);
      break;
    default:
      break;
  }
  CmdAnswerElsewhere(ACmdID, AData);
}

void TfrmMain::SessionData(const std::string& AConnector, TCmdID ADataType) {
  if (AConnector == CONN_CLOUD) return;
  if (ADataType == cmdDateTime) {
    FSeconds = 0;
    ShowClock();
    tmrTime->start();
  }
  if (ADataType == cmdTempHumid || ADataType == cmdAGM) ShowReadings(ADataType);
  if (ADataType == cmdDeviceName) {
    pnlUser->setVisible(!TGlobals::IsSL4720(DevData->DeviceName()));
  }
  DataElsewhere(ADataType);
}

// ---- tutorial

void TfrmMain::LoadTutorialImages() {
  TutorialTabsCount = 8;
  const auto dir = TGlobals::GetAppDir();
  for (size_t i = 0; i < imgTutorial.size(); ++i) {
    const QString file = QString::fromStdString((dir / ("Step" + std::to_string(i + 1) + ".png")).string());
    QPixmap picture(file);
    if (picture.isNull()) {
      picture = QPixmap(300, 330);
      picture.fill(Qt::white);  // a missing image shows a white page
    }
    imgTutorial[i]->setPixmap(picture.scaled(imgTutorial[i]->size().boundedTo(QSize(309, 500)), Qt::KeepAspectRatio,
                                             Qt::SmoothTransformation));
  }
}

void TfrmMain::CloseTutorial() { tcMain->SwitchTo(FIsStarting ? tabConnecting : tabWorking); }

// ---- languages and layout

void TfrmMain::SetupLanguages() {
  std::vector<std::string> names = {"English"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TGlobals::GetAppDir(), ec))
    if (entry.path().extension() == ".lng") names.push_back(entry.path().stem().string());
  std::vector<std::string> known;
  for (int i = 0; i < TLang::Count(); ++i) known.push_back(TLang::LangName(i));
  for (const auto& name : names)
    if (name != "English" && std::find(known.begin(), known.end(), name) == known.end()) {
      try {
        TLang::AddLang(name, (TGlobals::GetAppDir() / (name + ".lng")).string());
      } catch (const std::exception&) {
        // A file that went meanwhile is simply not offered.
      }
    }
  Languages = names;
  // User data and device values are never translated.
  for (QWidget* w : std::vector<QWidget*>{lblDateTime, lblUsers, lblSensorTemperature, lblSensorHumidity,
                                          lblSensorDirection, lblSensorSteps, lblConnectingWaiting, lblLedText,
                                          edtUserAdd, lblFirmwareStatus, lblLocation})
    if (w) TLang::ExcludeFromTranslation(w);
  ExcludeSettingsFromTranslation();
  TLang::SetDefaultLangName("English");
  ApplyLanguage();
}

void TfrmMain::ApplyLanguage() {
  TLang::SetLang(this, Configuration().Language());
  TranslateAccessibleNames(this);  // what a screen reader says changes language with what is shown
  std::string notice = TranslateText(
      "Please note that Sealora\u00AE, and results shown from Sealora\u00AE, are for information only and are not to be "
      "solely relied upon. Use of this device is no substitute for trained PPE handling, testing and fitting.%s%sPlease "
      "consult a trained expert if you are in any doubt. We can accept no liability as a result of your reliance on "
      "any information or data displayed by the device or software.");
  for (size_t at; (at = notice.find("%s")) != std::string::npos;) notice.replace(at, 2, "\n");
  lblWarning2->setText(QString::fromStdString(notice));
  lblLedText->setText(T(FLastLedText));
  if (IsNoUser(FSelectedUserName)) lblUsers->setText(T("CHOOSE USER"));
}

void TfrmMain::LoadLayout(const std::string& AName) {
  const auto defaults = [] {
    for (int i = 0; i < 7; ++i) dmIcons().SetBattery(i, dmIcons().BatteryDefaults(i));
  };
  if (AName.empty() || AName != TGlobals::LayoutName()) {
    defaults();
    return;
  }
  const auto dir = TGlobals::GetDataDir();
  if (QPixmap logo(QString::fromStdString((dir / "logo.png").string())); !logo.isNull()) {
    imgLogo->setIcon(QIcon(logo));
  }
  const QString header = Argb(TGlobals::ColorPanelHeader()).name(QColor::HexArgb);
  lblDateTime->setStyleSheet("color: " + header);
  lblConnectingWaiting->setStyleSheet("color: " + header);
  for (int i = 0; i < 7; ++i) {
    const QPixmap own(QString::fromStdString((dir / (std::to_string(i) + "battery.png")).string()));
    dmIcons().SetBattery(i, own.isNull() ? dmIcons().BatteryDefaults(i) : QIcon(own.scaled(32, 32)));
  }
}

namespace {

// Whether a focus change leaves an edit: Enter, or the focus moving on inside this window. The window
// losing activation (another program, or a message box of ours) or a popup opening is no leave: the
// edit gets the focus back as it was, text and all.
bool LeavesEdit(const QEvent* AEvent) {
  if (AEvent->type() != QEvent::FocusOut) return false;
  const Qt::FocusReason reason = static_cast<const QFocusEvent*>(AEvent)->reason();
  return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason;
}

}  // namespace

bool TfrmMain::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == lvConnecting && AEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_Space) {
    lvConnectingItemClick(lvConnecting->currentItem());
    return true;
  }
  if (AWatched == edtUserAdd) {
    if (AEvent->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(AEvent)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        chResult->setFocus();  // ends the editing
        return true;
      }
    } else if (LeavesEdit(AEvent) && tcUserSel->currentWidget() == tabUserSelAdd) {
      UserAddDone();
    }
  } else if (AWatched->property("tag").toInt() >= 100 &&
             (qobject_cast<QLineEdit*>(AWatched) || qobject_cast<QComboBox*>(AWatched))) {
    // The settings' edits apply their text when they are left, and only if it changed meanwhile:
    // passing through an edit (Tab, a click) sends and asks nothing. The text at entry is kept
    // until the edit is really left, so that an interruption does not count as a new entry.
    // The threshold is always handed on: the session compares it with the sensor's own value,
    // which may have changed under an edit that still shows the old one.
    auto* edit = qobject_cast<QLineEdit*>(AWatched);
    auto* box = qobject_cast<QComboBox*>(AWatched);
    const int tag = AWatched->property("tag").toInt();
    const QString text = edit ? edit->text() : box->currentText();
    if (AEvent->type() == QEvent::FocusIn && !AWatched->property("textAtEntry").isValid()) {
      AWatched->setProperty("textAtEntry", text);
    } else if (LeavesEdit(AEvent)) {
      const QVariant atEntry = AWatched->property("textAtEntry");
      AWatched->setProperty("textAtEntry", QVariant());
      if (tag == 201 || !atEntry.isValid() || atEntry.toString() != text) EditLeave(tag, text);
    }
  }
  // Pulling the reports list down from its top, or F5 on it, rebuilds it.
  if (lvReports && AWatched == lvReports->viewport()) {
    if (AEvent->type() == QEvent::MouseButtonPress) {
      FReportsPressY = lvReports->verticalScrollBar()->value() == lvReports->verticalScrollBar()->minimum()
                           ? static_cast<int>(static_cast<QMouseEvent*>(AEvent)->position().y())
                           : -1;
    } else if (AEvent->type() == QEvent::MouseButtonRelease && FReportsPressY >= 0) {
      if (static_cast<QMouseEvent*>(AEvent)->position().y() - FReportsPressY >= 60) FillReports();
      FReportsPressY = -1;
    }
  } else if (lvReports && AWatched == lvReports && AEvent->type() == QEvent::KeyPress &&
             static_cast<QKeyEvent*>(AEvent)->key() == Qt::Key_F5) {
    FillReports();
    return true;
  }
  if (AEvent->type() == QEvent::MouseButtonRelease) {
    if (AWatched == chResult->viewport() || AWatched == pnlLed->MainPage) ReturnToUserChoice();
    if (AWatched == rectLedColor) ShowUsersList(false);
  }
  return TfrmBase::eventFilter(AWatched, AEvent);
}
