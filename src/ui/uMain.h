#pragma once
// The window's shell: the main tab control, the header strip, the working
// pages' tab control and toolbar, the tutorial, the look, the polling timers,
// and the one device session whose events it hands to the screens. Each screen
// is a class of its own (ConnectionScreen, DashboardScreen, ReportsScreen,
// HistoryScreen, SettingsScreen, AlertsScreen, FirmwareScreen) and is the page it shows.
// Threads: everything here runs on the main thread; the session and the
// window's timers deliver there.
#include <QCloseEvent>
#include <QToolButton>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "app/LocalRecorder.h"
#include "model/SL47xx.Data.h"
#include "platform/BleStack.h"
#include "support/uConsts.h"
#include "ui/AlertsScreen.h"
#include "ui/ConnectionScreen.h"
#include "ui/DashboardScreen.h"
#include "ui/FirmwareScreen.h"
#include "ui/HistoryScreen.h"
#include "ui/ReportsScreen.h"
#include "ui/Screen.h"
#include "ui/SettingsScreen.h"
#include "ui/UsersPanel.h"
#include "ui/uFrmBase.h"

class TfrmMain : public TfrmBase {
 public:
  using TSessionMaker = std::function<std::unique_ptr<TSL47xxDeviceData>()>;
  using TLook = ::TLook;
  // AMakeSession builds the device session (the program's wiring, or fakes in tests).
  explicit TfrmMain(TSessionMaker AMakeSession, TLook ALook = TLook::Generic, QWidget* AParent = nullptr);
  ~TfrmMain() override;

  void DoDisconnect();
  void ApplyLanguage();
  void LoadLayout(const std::string& AName);
  void MsgWindow(const std::string& AMessage, QWidget* AReturnTo = nullptr);

  TSL47xxDeviceData* Session() const { return DevData.get(); }

  // ---- state of the shell
  std::unique_ptr<TSL47xxDeviceData> DevData;
  std::unique_ptr<TLocalRecorder> FRecorder;  // the run's samples, checks and alarms into the local store
  TSubscription FEvents;  // the shell's own part of the session's events
  bool FIsStarting = true;
  unsigned FSeconds = 0;
  double FLastKnownLat = std::nan("");  // the last known position: not a number until one is known
  double FLastKnownLon = std::nan("");
  std::vector<int> FNotifyTimes;
  // The update server; the settings' when empty.
  std::string UpdateServerAddress;
  // The stack the firmware is installed through; the system's when empty.
  std::function<platform::BleStackPtr()> DfuStack;

  // ---- timers
  QTimer* tmrTime = nullptr;
  QTimer* tmrNotify = nullptr;
  QTimer* tmrCloud = nullptr;
  QTimer* tmrLocation = nullptr;

  // ---- the screens, each the page it is shown on
  TConnectionScreen* tabConnecting = nullptr;
  TDashboardScreen* tabDashboard = nullptr;
  TReportsScreen* tabReport = nullptr;
  TSettingsScreen* tabSettings = nullptr;
  TAlertsScreen* tabAlert = nullptr;
  TFirmwareScreen* tabFirmware = nullptr;
  THistoryScreen* tabHistory = nullptr;  // reached from the reports

  // ---- working screen: header, pages, toolbar
  QWidget* tabWorking = nullptr;
  QFrame* rectHeader = nullptr;
  QToolButton* imgLogo = nullptr;
  QLabel* lblDateTime = nullptr;
  QLabel* imgBattery = nullptr;
  QLabel* imgUploadCloud = nullptr;
  QLabel* imgLocation = nullptr;
  TTabControl* tcWorking = nullptr;
  QFrame* tlbWorking = nullptr;
  QToolButton* btnDashboard = nullptr;
  QToolButton* btnReports = nullptr;
  QToolButton* btnSettings = nullptr;
  QFrame* rectTabSelected = nullptr;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void CloseTutorial() override;

  void BuildWorking();
  void WireScreens();

  // ---- the shell
  void FormShow();
  void AfterShow();
  void TcMainChange();
  void TcWorkingChange();
  void OnWorkingButtonClick(int ATag);
  void PanelButtonClick(int ATag);
  void NotifyTick();
  void ShowClock();
  void StopClock();
  void LoadTutorialImages();
  void SetupLanguages();

  // ---- session events the shell itself shows
  void SessionConnected(const std::string& AConnector, bool& AAccepted);
  void SessionDisconnected(const std::string& AConnector);
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);
  void SessionData(const std::string& AConnector, TCmdID ADataType);
  void SessionCloudSend();

 private:
  friend class TScreenshots;  // walks the screens as a user would
  TPanel* Panel(const char* AName) const;
  std::vector<QToolButton*> PanelButtons;
  TLook FLook;
  bool FFormShown = false;
};
