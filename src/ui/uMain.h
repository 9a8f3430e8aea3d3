#pragma once
// The window: every screen, every handler and the one device session. The
// screens are built and handled in files of their own beside this one
// (uMain.Connecting, uMain.Dashboard, uMain.Users, uMain.Working, ...).
// Threads: everything here runs on the main thread; the session and the
// window's timers deliver there.
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QChart>
#include <QChartView>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QProgressBar>
#include <QVariantAnimation>
#include <QToolButton>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "firmware/SL47xx.UpdateInfo.h"
#include "model/SL47xx.Data.h"
#include "platform/BleStack.h"
#include "storage/dDb.h"
#include "support/SL47xx.AlertList.h"
#include "support/uGlobals.h"
#include "support/uConsts.h"
#include "ui/Panel.h"
#include "ui/Switch.h"
#include "ui/uFrmBase.h"

// A pending firmware update.
struct TDFUInfo {
  std::string ServerFirmwareURL;
  std::string LocalFirmwarePath;
  bool FindByDeviceName = false;
  std::string DeviceName;
  std::string DeviceAddress;
  bool FixDeviceAddress = false;
  bool FlashFirmware = false;
  // What was offered and for which model: the downloaded package must be just that.
  int OfferedVersion = 0, OfferedSubVersion = 0;
  std::string Model;
};

class TfrmMain : public TfrmBase {
 public:
  using TSessionMaker = std::function<std::unique_ptr<TSL47xxDeviceData>()>;
  enum class TLook { Generic, Orvantis };
  // AMakeSession builds the device session (the program's wiring, or fakes in tests).
  explicit TfrmMain(TSessionMaker AMakeSession, TLook ALook = TLook::Generic, QWidget* AParent = nullptr);
  ~TfrmMain() override;

  void SetLed(TLedState AState, bool ABlink, const std::string& AText);
  void WaitingTextStart(const std::string& AWaitingText);
  void TextWaitingStop();
  void DoDisconnect();
  void ApplyLanguage();
  void LoadLayout(const std::string& AName);

  TSL47xxDeviceData* Session() const { return DevData.get(); }

  // ---- state (Part of the shell)
  std::unique_ptr<TSL47xxDeviceData> DevData;
  bool FIsStarting = true;
  bool FContinueDiscoverDevices = false;
  QTimer* FTmrTextAnimation = nullptr;
  std::string FWaitingText;
  std::string FLastLedText;
  std::optional<double> FChartPressure;  // the newest point of the curve
  QElapsedTimer FChartTold;              // when the chart's description last changed
  TLedState LastLedState = ledOff;
  bool LastLedBlink = false;
  std::array<int, 3> AvgBuffer{};
  int AvgBufferSize = 0;
  unsigned FSeconds = 0;
  std::vector<int> FNotifyTimes;
  int FSelectedUserID = 0;
  std::string FSelectedUserName;
  double FLastKnownLat = std::nan("");
  double FLastKnownLon = std::nan("");
  TDFUInfo DFUInfo;
  QTimer* tmrFirmwareUpdate = nullptr;

  // ---- timers
  QTimer* tmrTime = nullptr;
  QTimer* tmrNotify = nullptr;
  QTimer* tmrCloud = nullptr;
  QTimer* tmrLocation = nullptr;
  QTimer* tmrLedBlink = nullptr;
  QTimer* tmrBreathingColorOff = nullptr;
  QTimer* tmrRedAlert = nullptr;

  // ---- connection screen
  QWidget* tabConnecting = nullptr;
  QFrame* rectConnectingBackground = nullptr;
  QLabel* imgConnecting = nullptr;
  QLabel* lblConnectingWaiting = nullptr;
  QFrame* rectConnecting = nullptr;
  QLabel* lblConnecting = nullptr;
  QListWidget* lvConnecting = nullptr;
  QFrame* rectWarning = nullptr;
  QLabel* lblWarning1 = nullptr;
  QLabel* lblWarning2 = nullptr;

  // ---- working screen: header, pages, toolbar
  QWidget* tabWorking = nullptr;
  QFrame* rectHeader = nullptr;
  QToolButton* imgLogo = nullptr;
  QLabel* lblDateTime = nullptr;
  QLabel* imgBattery = nullptr;
  QLabel* imgUploadCloud = nullptr;
  QLabel* imgLocation = nullptr;
  QLabel* lblLocation = nullptr;
  TTabControl* tcWorking = nullptr;
  QWidget* tabDashboard = nullptr;
  QWidget* tabReport = nullptr;
  QWidget* tabSettings = nullptr;
  QWidget* tabAlert = nullptr;
  QFrame* tlbWorking = nullptr;
  QToolButton* btnDashboard = nullptr;
  QToolButton* btnReports = nullptr;
  QToolButton* btnSettings = nullptr;
  QFrame* rectTabSelected = nullptr;

  // ---- dashboard
  TPanel* pnlLed = nullptr;
  QFrame* rectLedColor = nullptr;
  QLabel* lblLedText = nullptr;
  TPanel* pnlResult = nullptr;
  QChartView* chResult = nullptr;
  QLineSeries* serResult = nullptr;
  QLabel* lblSealoraDebug = nullptr;
  TPanel* pnlSensors = nullptr;
  QLabel* lblSensorTemperature = nullptr;
  QLabel* lblSensorHumidity = nullptr;
  QLabel* lblSensorDirection = nullptr;
  QLabel* lblSensorSteps = nullptr;
  QWidget* rectSensorDistance = nullptr;
  std::array<QWidget*, 4> SensorTiles{};

  // ---- users panel
  TPanel* pnlUser = nullptr;
  TTabControl* tcUserSel = nullptr;
  QWidget* tabUserSel = nullptr;
  QWidget* tabUserSelAdd = nullptr;
  QPushButton* lblUsers = nullptr;
  QLineEdit* edtUserAdd = nullptr;
  QListWidget* lstUserSel = nullptr;
  QVariantAnimation* aniUsersList = nullptr;

  // ---- reports
  TPanel* pnlReports = nullptr;
  QListWidget* lvReports = nullptr;
  QLabel* lblReportFilterActive = nullptr;  // says which filter holds rows back
  QProgressBar* aniReports = nullptr;
  QComboBox* edtReportFilterUserName = nullptr;
  QDateTimeEdit* edtReportFilterDateFrom = nullptr;
  QDateTimeEdit* edtReportFilterDateTo = nullptr;
  QPushButton* btnReportFilterClear = nullptr;
  QPushButton* btnReportFilterOk = nullptr;
  TPanel* pnlReportsJob = nullptr;
  QToolButton* imgReportsJobSave = nullptr;
  QToolButton* imgReportsJobEmail = nullptr;
  QToolButton* imgReportsJobShare = nullptr;

  // ---- settings
  TPanel* pnlSettings = nullptr;
  TTabControl* tcDevAppSettings = nullptr;
  QWidget* tabDevAppSettings_Main = nullptr;
  QWidget* tabDevAppSettings_Dev = nullptr;
  QWidget* tabDevAppSettings_Info = nullptr;
  QWidget* tabDevAppSettings_Cloud = nullptr;
  QWidget* tabDevAppSettings_Alerts = nullptr;
  QWidget* tabDevAppSettings_App = nullptr;
  QWidget* tabDevAppSettings_FirmwareUpdate = nullptr;
  QComboBox* cbSettingsAppLang = nullptr;
  QLineEdit* edtSettingsAppUserName = nullptr;
  QWidget* rowSettingsAppUserName = nullptr;
  QLineEdit* edtSettingsDevName = nullptr;
  QLineEdit* edtDevAppSettings_AlgSensitivity = nullptr;
  QPushButton* rowAlertsSettings = nullptr;
  TSwitch* swSettingsCloudUse = nullptr;
  TSwitch* swSettingsCloudUseDef = nullptr;
  QLineEdit* edtSettingsCloudAddress = nullptr;
  QLabel* imgCloudAddressOk = nullptr;
  QLabel* imgCloudAddressError = nullptr;
  TSwitch* swSettingsCloudSendLocation = nullptr;
  TSwitch* swSettingsCloudMonitoring = nullptr;
  TSwitch* swSettingsSMTPUse = nullptr;
  QLineEdit* edtSettingsSMTPAddress = nullptr;
  QComboBox* edtSettingsSMTPPort = nullptr;
  QLineEdit* edtSettingsSMTPUser = nullptr;
  QLineEdit* edtSettingsSMTPPass = nullptr;
  QLineEdit* edtSettingsEmailTo = nullptr;
  QLineEdit* edtSettingsEmailSubject = nullptr;
  TSwitch* swSettingsProxyUse = nullptr;
  QLineEdit* edtSettingsProxyAddress = nullptr;
  QComboBox* edtSettingsProxyPort = nullptr;
  QLineEdit* edtSettingsProxyUser = nullptr;
  QLineEdit* edtSettingsProxyPass = nullptr;
  std::vector<QWidget*> HiddenCloudRows;  // rows the cloud sub-page hides on entry
  std::vector<QWidget*> OptionalCloudRows;  // of those, the groups this program offers again
  TPanel* pnlInfo = nullptr;
  QLabel* litmDevInfo_Type = nullptr;
  QLabel* litmDevInfo_Serial = nullptr;
  QLabel* litmDevInfo_MAC = nullptr;
  QLabel* litmDevInfo_FirmwareRev = nullptr;
  QLabel* litmDevInfo_HardwareRev = nullptr;
  QLabel* litmDevInfo_SoftwareRev = nullptr;

  // ---- alerts
  QFrame* rectAlert = nullptr;
  TPanel* pnlAlertList = nullptr;
  QListWidget* lvAlerts = nullptr;
  TPanel* pnlAlertCmd = nullptr;
  std::unique_ptr<TAlertList> AlertList;

  // ---- firmware
  QWidget* tabFirmware = nullptr;
  QLabel* lblFirmwareStatus = nullptr;
  QProgressBar* pbFirmware = nullptr;
  QProgressBar* aniFirmwareUpdate = nullptr;
  QFrame* rectFirmwareUpdateInfo = nullptr;
  QLabel* lblFirmwareUpdateInfo1 = nullptr;
  QLabel* lblFirmwareUpdateInfo2 = nullptr;
  QPushButton* btnFirmwareUpdateUpdate = nullptr;
  QPushButton* btnFirmwareUpdateCancel = nullptr;
  int FFirmwareCheck = 0;  // the number of the version check whose answer counts
  // The update server; the settings' when empty.
  std::string UpdateServerAddress;
  // The stack the firmware is installed through; the system's when empty.
  std::function<platform::BleStackPtr()> DfuStack;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void CloseTutorial() override;

  // ---- building (one file per screen)
  void BuildConnecting();
  void BuildWorking();
  void BuildDashboard();
  void BuildUsers();
  void BuildReports();
  void BuildSettings();
  void BuildAlerts();
  void BuildFirmware();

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

  // ---- session events
  void SessionConnected(const std::string& AConnector, bool& AAccepted);
  void SessionDisconnected(const std::string& AConnector);
  void SessionDevicesDiscovered(const std::string& AConnector, const TDevicesDict& ADevices);
  void SessionPressure(const std::string& AConnector, TDateTime ADateTime, int32_t APressure);
  void SessionAlert(const std::string& AConnector, TDateTime ADateTime, TAlertType AAlert, const TBytes& AData);
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);
  void SessionData(const std::string& AConnector, TCmdID ADataType);
  void SessionCloudSend();

  // ---- the pages of the second half (reports, settings, alerts, firmware)
  std::vector<std::string> Languages;
  void SoftwareRevShown(const std::string& AVersion);
  void EnterReports();
  void EnterSettings();
  void EnterAlerts();
  void EnterFirmware();
  void CmdAnswerElsewhere(TCmdID ACmdID, const TBytes& AData);
  void DataElsewhere(TCmdID ADataType);
  void ExcludeSettingsFromTranslation();
  void ForgetDevice();       // the device information texts and the reports list are cleared
  void ForgetAlertList();
  void ConnectedElsewhere();  // what the reports page does at a connection
  void AlarmArrived(TDateTime ADateTime, TAlertType AAlert, const TBytes& AData);

  // ---- reports
  void FillReports();
  void ClearReportFilter();
  // ---- settings
  void SettingsMenuClick(int ATag);
  void TcDevAppSettingsChange();
  void LanguageChosen();
  void SwitchChange(int ATag, bool AOn);
  void EditLeave(int ATag, const QString& AText);
  // False, with a message and the stored text back in the editor, when the text (or with
  // AList one of its addresses) is not an e-mail address; an empty text is no address to refuse.
  bool MailAddressesOrRefuse(QLineEdit* AEdit, const std::string& AText, bool AList, const std::string& AStored);
  void CheckCloudAddress(bool AWarnWhenCorrect);
  void UpdateSettingsEnabled();
  void Store(const std::function<void()>& ASet);
  void MsgWindow(const std::string& AMessage, QWidget* AReturnTo = nullptr);
  void SaveReports();
  void EmailReports();
  std::string BuildReportText() const;
  bool WriteReports(std::string AFileName, bool ACsvFilter, std::string* AError,
                    std::string* ASavedAs = nullptr) const;
  void ReportsAnswer(TCmdID ACmdID, const TBytes& AData);
  void DeviceNameArrived(bool AAsAnswer);
  void CheckFirmware();
  void RunFirmwareUpdate();
  void BuildFirmwareSubPage();
  void SetFirmwareBorder(uint32_t AArgb);
  void StopFirmwareCheck();
  void ResetDFUInfo();
  void StartFirmwareUpdate();
  void FirmwareModeConfirmed();
  bool FirmwarePackageReady();  // false, said to the user, when the downloaded package is missing
  void FirmwareRestartAnswered(bool AOk);
  void FirmwareStepFailed(const TDFUInfo& AInfo, bool AEnded);
  // ---- alerts
  void CreateAlertList();
  void FreeAlertList();
  QListWidgetItem* FindAlertRow(TAlertType ACode) const;
  void AlertChanged(TAlertItem* AItem);
  void RemoveAlert(TAlertItem* AItem);

  // ---- connection screen
  void EnterConnecting();
  void UpdateDeviceSection(int ASection, const TDevicesDict& ADevices);
  void lvConnectingItemClick(QListWidgetItem* AItem);
  QListWidgetItem* ChosenDeviceRow(int ASection) const;
  void WaitingTick();

  // ---- dashboard
  void AddChartPoint(double AValue);
  void SetSeriesColor(uint32_t AArgb);
  void ShowReadings(TCmdID AItem);
  void SizeSensorTiles();
  void DescribeChart();  // the chart's description for a screen reader: pressure and check state
  void ClearDashboard();  // what one sensor drew and reported goes with its link

  // ---- users panel
  bool IsNoUser(const std::string& AName) const;
  void SetChosenUser(const std::string& AName);
  void SelectUser(const std::string& AName);
  void FillUserList();
  void ShowUsersList(bool AShow);
  void lstUserSelItemClick(QListWidgetItem* AItem);
  void UserAddDone();
  void UserSelChange();
  void ReturnToUserChoice();

 private:
  friend class TScreenshots;  // walks the screens as a user would
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  std::vector<QToolButton*> PanelButtons;
  int FReportsPressY = -1;  // where a pull on the reports list began
  TLook FLook;
  bool FFormShown = false;
};

// The image of an alert code in ilSealora's order, -1 for none.
int AlertIconIndex(uint8_t ACode);
// Whether a record read from the sensor passes the reports filter.
bool HistoryMatchesFilter(const THistoryRecord& ARecord, const TReportFilter& AFilter);
// The countdown, the counter and the state of an open alert, in three lines.
std::string AlertDetailText(const TAlertItem& AItem);

// "Update Progress: 37.50%" in the current locale.
std::string FirmwareProgressText(double APercents);

// The colour of an ARGB value.
QColor Argb(uint32_t AValue);
