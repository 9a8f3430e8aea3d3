#include "ui/uMain.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>
#include <filesystem>

#include "app/HistoryService.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "platform/Log.h"
#include "platform/TextFile.h"
#include "support/uGlobals.h"
#include "ui/Accessibility.h"
#include "ui/UiGlobals.h"
#include "ui/dIcons.h"
#include "ui/uMain_OrvantisKWV.h"

namespace {

QString StyleSheet(TfrmMain::TLook ALook) {
  QFile file(ALook == TfrmMain::TLook::Orvantis ? ":/assets/style_orvantis.qss" : ":/assets/style_generic.qss");
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The window's part in the history's service: whom a check is recorded under, and a failed write said at once.
void HookHistory(TfrmMain& AWindow) {
  THistoryService* history = History();
  if (!history) return;
  history->CheckWearer = [&AWindow] {
    return AWindow.DevData->Is4710() ? AWindow.tabDashboard->Users()->SelectedUserName()
                                     : Configuration().DefaultUserName();
  };
  // A check that could not be stored (a full disk): the user must know at once.
  history->OnWriteError = [&AWindow](const std::string& AMessage) {
    AWindow.MsgWindow(TranslateText("The check could not be stored in the history:") + "\n" + AMessage);
  };
}

// The history again, as the settings now name it: the same file (a simulated run keeps its own), this
// station's name, retention and server. The service is a new one, so the window's hooks go on it anew.
void ReopenHistory(TfrmMain& AWindow) {
  std::filesystem::path file;
  if (const THistoryService* history = History()) file = history->Options().File;
  OpenHistory(file);
  HookHistory(AWindow);
  if (History() && !History()->OpenError().empty())
    AWindow.MsgWindow(TranslateText("Checks are not kept in the history in this run:") + "\n" + History()->OpenError());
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

  DevData = AMakeSession();
  // The session's listeners, in this order: the recorder, the shell, then each screen as it is built.
  FRecorder = std::make_unique<TLocalRecorder>(*DevData, TLocalRecorder::TScope{.Run = true, .Wearers = false});
  FRecorder->CheckUserID = [this] { return tabDashboard->Users()->SelectedUserID(); };
  FRecorder->RecordAlarms = [this] { return tabAlert->Alerts() != nullptr; };  // no SL4720: its codes mean nothing here
  HookHistory(*this);
  FEvents = DevData->Events().Subscribe([this](const TSessionEvent& AEvent) {
    if (const auto* e = std::get_if<TSessionConnected>(&AEvent))
      SessionConnected(e->Connector, *e->Accepted);
    else if (const auto* d = std::get_if<TSessionDisconnected>(&AEvent))
      SessionDisconnected(d->Connector);
    else if (const auto* a = std::get_if<TSessionCmdAnswer>(&AEvent))
      SessionCmdAnswer(a->Connector, a->CmdID, a->Data);
    else if (const auto* t = std::get_if<TSessionStaticData>(&AEvent))
      SessionData(t->Connector, t->DataType);
    else if (std::holds_alternative<TSessionCloudSend>(AEvent))
      SessionCloudSend();
  });
  tabConnecting = new TConnectionScreen(*DevData, FLook, tcMain);
  tcMain->addWidget(tabConnecting);
  BuildWorking();
  tabFirmware = new TFirmwareScreen(*DevData, tcMain);
  tcMain->addWidget(tabFirmware);
  tabSettings->AddFirmwarePage(tabFirmware->OfferPage());
  // The layout's colours for the panel headers and the toolbar.
  for (TPanel* p : {Panel("pnlLed"), Panel("pnlUser"), Panel("pnlSettings"), Panel("pnlInfo")})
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
  imgUploadCloud->clear();
  imgLocation->clear();
  FNotifyTimes = {0, 0, 0};
  lblDateTime->setText("---");
  imgBattery->setPixmap(dmIcons().Battery(0).pixmap(28, 28));
  WireScreens();
  OnAfterShow = [this] { AfterShow(); };
  // The panel buttons and their tags share one handler.
  const std::vector<std::pair<QToolButton*, int>> tags = {
      {Panel("pnlUser")->InfoButton, 1},     {Panel("pnlUser")->ExtraButton, 2},
      {Panel("pnlLed")->InfoButton, 3},      {Panel("pnlResult")->InfoButton, 4},
      {Panel("pnlResult")->ExtraButton, 5},  {Panel("pnlReports")->InfoButton, 6},
      {Panel("pnlReports")->ExtraButton, 7}, {Panel("pnlSettings")->InfoButton, 8},
      {Panel("pnlInfo")->InfoButton, 9},     {Panel("pnlSensors")->InfoButton, 10},
      {Panel("pnlReportsJob")->InfoButton, 11}, {Panel("pnlAlertList")->InfoButton, 12},
      {Panel("pnlAlertCmd")->InfoButton, 13}};
  for (const auto& [button, tag] : tags) {
    if (!button) continue;
    button->setProperty("tag", tag);
    connect(button, &QToolButton::clicked, this, [this, tag = tag] { PanelButtonClick(tag); });
    PanelButtons.push_back(button);
  }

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
  for (TPanel* p : {Panel("pnlInfo"), Panel("pnlSettings")})
    OnSwipe(p->Tabs, [this](TSwipe s) {
      const int next = tcWorking->currentIndex() + (s == TSwipe::Left ? 1 : -1);
      if (next >= 0 && next < 3) tcWorking->SwitchTo(tcWorking->widget(next));
    });
  if (FLook == TLook::Generic)
    OnSwipe(findChild<QWidget*>("chResult"), [this](TSwipe s) {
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

TPanel* TfrmMain::Panel(const char* AName) const { return findChild<TPanel*>(AName); }

void TfrmMain::WireScreens() {
  // What the connection screen forgets on entry: what the screens showed of the sensor before.
  tabConnecting->OnForgetDevice = [this] {
    tabSettings->ForgetDevice();
    tabReport->ForgetDevice();
    tabDashboard->ClearDashboard();
    FRecorder->ResetAverage();  // the next sensor starts a fresh mean, as its curve does
    tabAlert->ForgetAlertList();
  };
  tabConnecting->OnFirmwareWaiting = [this] {
    if (!tabFirmware->InstallationWaiting()) return false;
    tcMain->SwitchTo(tabFirmware);
    return true;
  };
  tabAlert->OnAllDone = [this] { tcWorking->SwitchTo(tabDashboard); };
  tabSettings->OnShowTutorial = [this] { DisplayTutorial(); };
  tabSettings->OnLanguageChosen = [this] { ApplyLanguage(); };
  tabSettings->OnFirmwarePage = [this](bool AShown) {
    if (AShown)
      tabFirmware->CheckFirmware();
    else
      tabFirmware->StopFirmwareCheck();
  };
  tabSettings->OnSettingsEnabled = [this] {
    tabReport->ShowMailJob();
    tabHistory->ShowMailJob();
  };
  tabReport->OnShowHistory = [this] { tcWorking->SwitchTo(tabHistory); };
  tabHistory->OnBack = [this] { tcWorking->SwitchTo(tabReport); };
  tabSettings->OnApplyHistory = [this] { ReopenHistory(*this); };
  // The disk refuses the cloud's records (a full disk): they wait in memory, and the user must know.
  tabSettings->OnOutboxStoreError = [this](const std::string& AWhy) {
    MsgWindow(TranslateText("The records for the cloud cannot be kept on the disk:") + "\n" + AWhy);
  };
  tabFirmware->UpdateServerAddress = [this] { return UpdateServerAddress; };
  tabFirmware->DfuStack = [this] { return DfuStack ? DfuStack() : nullptr; };
  tabFirmware->ShownDeviceType = [this] { return tabSettings->DeviceTypeShown(); };
  tabFirmware->ShownFirmwareRev = [this] { return tabSettings->FirmwareRevShown(); };
  tabFirmware->OnCancelOffer = [this] { tabSettings->ShowMainMenu(); };
  tabFirmware->OnReadyToInstall = [this] {
    tmrNotify->stop();
    DoDisconnect();
    if (tcMain->currentWidget() != tabFirmware) tcMain->SwitchTo(tabConnecting);
  };
  tabFirmware->OnBackToConnection = [this] { tcMain->SwitchTo(tabConnecting); };
}

TfrmMain::~TfrmMain() {
  // FormDestroy: nothing of the session reaches the window while it goes.
  tabFirmware->StopInstallation();
  tmrNotify->stop();
  if (DevData) DevData->Disconnect();
  DevData.reset();
  if (THistoryService* history = History()) {
    history->CheckWearer = nullptr;
    history->OnWriteError = nullptr;
  }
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
  tabDashboard->Users()->SetChosenUser("");
  LoadLayout(TGlobals::LayoutName());
  tabSettings->SoftwareRevShown(TGlobals::Version());
  tabDashboard->SetLed(ledPurple, true, "Waiting Sealora");
  tabDashboard->SizeSensorTiles();
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
  try {
    platform::RemoveStaleTemporariesIn(TGlobals::GetExportDir(), ".csv");  // exports of a killed run
  } catch (const std::exception&) {
    // No documents folder: nothing was exported there to clean up.
  }
  // The program monitors without a history it cannot open, and says why once.
  if (History() && !History()->OpenError().empty())
    MsgWindow(TranslateText("Checks are not kept in the history in this run:") + "\n" + History()->OpenError());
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
  if (tabDashboard) tabDashboard->SizeSensorTiles();
}

// ---- screens

void TfrmMain::TcMainChange() {
  QWidget* page = tcMain->currentWidget();
  if (page != tabConnecting) tabConnecting->TextWaitingStop();
  if (page == tabConnecting) {
    tabConnecting->EnterConnecting();
  } else if (page == tabTutorial) {
    LoadTutorialImages();
    if (tcTutorial->currentIndex() != 0)
      tcTutorial->Activate(tcTutorial->widget(0));
    else
      UpdateTutorialButtons();
  } else if (page == tabWorking) {
    tabConnecting->LeaveConnecting();
    if (FIsStarting) {
      tcWorking->SwitchTo(tabDashboard);
      FIsStarting = false;
    }
  } else if (page == tabFirmware) {
    tabFirmware->EnterFirmware();
  }
}

void TfrmMain::TcWorkingChange() {
  tabAlert->StopBlinking();
  for (QToolButton* b : {btnDashboard, btnReports, btnSettings}) b->setEnabled(true);
  QWidget* page = tcWorking->currentWidget();
  QToolButton* under = nullptr;
  if (page == tabDashboard) {
    under = btnDashboard;
  } else if (page == tabReport) {
    under = btnReports;
    tabReport->EnterReports();
  } else if (page == tabSettings) {
    under = btnSettings;
    tabSettings->EnterSettings();
  } else if (page == tabHistory) {
    under = btnReports;  // a part of the reports
    tabHistory->EnterHistory();
  } else if (page == tabAlert) {
    tabAlert->EnterAlerts();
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
      {1, {Panel("pnlUser"), false, 3000}},       {2, {Panel("pnlUser"), true, 0}},
      {3, {Panel("pnlLed"), false, 3000}},        {4, {Panel("pnlResult"), false, 3000}},
      {5, {Panel("pnlResult"), true, 0}},         {6, {Panel("pnlReports"), false, 3000}},
      {7, {Panel("pnlReports"), true, 0}},        {8, {Panel("pnlSettings"), false, 3000}},
      {9, {Panel("pnlInfo"), false, 3000}},       {10, {Panel("pnlSensors"), false, 3000}},
      {11, {Panel("pnlReportsJob"), false, 3000}}, {12, {Panel("pnlAlertList"), false, 3000}},
      {13, {Panel("pnlAlertCmd"), false, 3000}}};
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

void TfrmMain::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes&) {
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
    default:
      break;
  }
}

void TfrmMain::SessionData(const std::string& AConnector, TCmdID ADataType) {
  if (AConnector == CONN_CLOUD) return;
  if (ADataType == cmdDateTime) {
    FSeconds = 0;
    ShowClock();
    tmrTime->start();
  }
}

void TfrmMain::SessionConnected(const std::string& AConnector, bool& AAccepted) {
  if (AConnector == CONN_CLOUD) return;
  platform::LogInfo("window", "connected to " + DevData->DeviceAddress() + " over " + AConnector);
  FNotifyTimes = {0, 0, 0};
  tmrNotify->start();
  tcMain->SwitchTo(tabWorking);
  tcWorking->SwitchTo(tabDashboard);
  try {
    Configuration().SetRegisteredDevice(DevData->DeviceID());
  } catch (const std::exception&) {
    // Settings that cannot be written: the sensor still connects.
  }
  DevData->SetDateTime(TDateTime::Now());
  AAccepted = true;
}

void TfrmMain::SessionDisconnected(const std::string& AConnector) {
  if (AConnector == CONN_CLOUD) return;
  platform::LogInfo("window", "disconnected from " + DevData->DeviceAddress() + " over " + AConnector);
  tmrNotify->stop();
  StopClock();
  // The installation page stays: the end of the link closed for the update may be reported late.
  if (tcMain->currentWidget() == tabConnecting || tcMain->currentWidget() == tabFirmware) return;
  tcMain->SwitchTo(tabConnecting);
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
  tabSettings->SetLanguages(names);
  TLang::ExcludeFromTranslation(lblDateTime);  // the sensor's clock
  TLang::SetDefaultLangName("English");
  ApplyLanguage();
}

void TfrmMain::ApplyLanguage() {
  // Qt's own texts (the buttons of its dialogs) in the same language, where the system has them.
  delete findChild<QTranslator*>("qtTexts", Qt::FindDirectChildrenOnly);
  if (Configuration().Language() == "Deutsch") {
    auto* qtTexts = new QTranslator(this);
    qtTexts->setObjectName("qtTexts");
    if (qtTexts->load("qtbase_de", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(qtTexts);
    else
      delete qtTexts;
  }
  TLang::SetLang(this, Configuration().Language());
  TranslateAccessibleNames(this);  // what a screen reader says changes language with what is shown
  tabConnecting->ApplyLanguage();
  tabDashboard->ApplyLanguage();
  tabHistory->ApplyLanguage();
}

void TfrmMain::MsgWindow(const std::string& AMessage, QWidget* AReturnTo) { ::MsgWindow(this, AMessage, AReturnTo); }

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
  tabConnecting->SetWaitingTextColour(header);
  for (int i = 0; i < 7; ++i) {
    const QPixmap own(QString::fromStdString((dir / (std::to_string(i) + "battery.png")).string()));
    dmIcons().SetBattery(i, own.isNull() ? dmIcons().BatteryDefaults(i) : QIcon(own.scaled(32, 32)));
  }
}
