#pragma once
// The settings page: a menu of sub-pages for the sensor's settings, the
// tutorial, the cloud, e-mail and proxy, the application and the history; and
// the device information panel. Every change is stored at once; there is no
// save button. Only the history waits for "Apply" to be opened anew with it.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudOutbox.h"
#include "model/SL47xx.Data.h"
#include "ui/Panel.h"
#include "ui/Switch.h"
#include "ui/Screen.h"

class TSettingsScreen : public QWidget {
 public:
  TSettingsScreen(TSL47xxDeviceData& ASession, QWidget* AParent);

  std::function<void()> OnShowTutorial;
  std::function<void()> OnLanguageChosen;
  // The firmware sub-page was shown (true) or left (false).
  std::function<void(bool AShown)> OnFirmwarePage;
  // What the switches and edits enable changed: e-mail may be offered now, or no longer.
  std::function<void()> OnSettingsEnabled;
  // "Apply" on the history sub-page: the history is to be opened again with the settings now stored.
  std::function<void()> OnApplyHistory;
  // The disk began to refuse the cloud outbox's records (why); told once until it takes them again.
  std::function<void(const std::string& AWhy)> OnOutboxStoreError;

  // ---- session events
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);
  void SessionData(const std::string& AConnector, TCmdID ADataType);

  // The firmware sub-page, built by the firmware screen.
  void AddFirmwarePage(QWidget* APage);
  void ShowMainMenu();
  void SetLanguages(std::vector<std::string> ALanguages);
  void SoftwareRevShown(const std::string& AVersion);
  void EnterSettings();
  void ForgetDevice();  // the device information texts are cleared
  void SettingsMenuClick(int ATag);
  std::string DeviceTypeShown() const;
  std::string FirmwareRevShown() const;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void ExcludeSettingsFromTranslation();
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
  void DeviceNameArrived(bool AAsAnswer);
  void LoadHistoryPage();
  void ShowHistoryState();
  void ApplyHistory();
  void WatchOutbox();
  void ShowOutboxState();
  // A limit typed into AEdit: stored when it is a whole number from 1 to AMost, else refused with AMessage.
  void StoreOutboxLimit(QLineEdit* AEdit, const QString& AText, int AMost, const std::function<void(int)>& AStore,
                        const std::function<int()>& AStored, const char* AMessage);

  TSL47xxDeviceData& DevData;
  std::vector<std::string> Languages;
  TPanel* pnlSettings = nullptr;
  TTabControl* tcDevAppSettings = nullptr;
  QWidget* tabDevAppSettings_Main = nullptr;
  QWidget* tabDevAppSettings_Dev = nullptr;
  QWidget* tabDevAppSettings_Info = nullptr;
  QWidget* tabDevAppSettings_Cloud = nullptr;
  QWidget* tabDevAppSettings_Alerts = nullptr;
  QWidget* tabDevAppSettings_App = nullptr;
  QWidget* tabDevAppSettings_History = nullptr;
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
  QLineEdit* edtSettingsStationName = nullptr;
  QComboBox* cbSettingsHistoryKeep = nullptr;
  TSwitch* swSettingsHistoryServer = nullptr;
  QLineEdit* edtSettingsHistoryHost = nullptr;
  QLineEdit* edtSettingsHistoryPort = nullptr;
  QLineEdit* edtSettingsHistoryDatabase = nullptr;
  QLineEdit* edtSettingsHistoryUser = nullptr;
  QLineEdit* edtSettingsHistoryPassword = nullptr;
  TSwitch* swSettingsHistoryTls = nullptr;
  QLabel* lblSettingsHistoryState = nullptr;
  QPushButton* btnSettingsHistoryApply = nullptr;
  QTimer* tmrSettingsHistory = nullptr;  // the server's state, every second while the sub-page shows
  QTimer* tmrSettingsHistoryApply = nullptr;  // "Apply" waiting for a connection attempt to end
  int FApplyWaits = 0;
  QLabel* lblSettingsOutboxState = nullptr;
  QPushButton* btnSettingsOutboxSendNow = nullptr;
  QLineEdit* edtSettingsOutboxMaxMB = nullptr;
  QLineEdit* edtSettingsOutboxMaxDays = nullptr;
  QTimer* tmrSettingsOutbox = nullptr;       // the outbox's changes, shown at most four times a second
  QTimer* tmrSettingsOutboxWatch = nullptr;  // an outbox opened or replaced since is found within a second
  std::vector<QWidget*> HiddenCloudRows;    // rows the cloud sub-page hides on entry
  std::vector<QWidget*> OptionalCloudRows;  // of those, the groups this program offers again
  TPanel* pnlInfo = nullptr;
  QLabel* litmDevInfo_Type = nullptr;
  QLabel* litmDevInfo_Serial = nullptr;
  QLabel* litmDevInfo_MAC = nullptr;
  QLabel* litmDevInfo_FirmwareRev = nullptr;
  QLabel* litmDevInfo_HardwareRev = nullptr;
  QLabel* litmDevInfo_SoftwareRev = nullptr;
  const TCloudOutbox* FOutboxWatched = nullptr;
  std::weak_ptr<int> FOutboxAlive;  // expires with the listener, when the outbox watched is gone
  bool FOutboxStoreErrorTold = false;
  TCloudOutbox::TSubscription FOutboxEvents;
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};
