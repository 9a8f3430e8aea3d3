#pragma once
// The firmware update: the offer on the settings' update sub-page, the
// download, the sensor's update mode, and the installation page while the
// Secure DFU client writes the package to the sensor's bootloader.
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>

#include "model/SL47xx.Data.h"
#include "platform/BleStack.h"
#include "ui/Screen.h"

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

class TFirmwareScreen : public QWidget {
 public:
  TFirmwareScreen(TSL47xxDeviceData& ASession, QWidget* AParent);

  // The update server; the settings' when it gives an empty one.
  std::function<std::string()> UpdateServerAddress;
  // The stack the firmware is installed through; the system's when it gives none.
  std::function<platform::BleStackPtr()> DfuStack;
  // The model and the installed firmware as the device information shows them.
  std::function<std::string()> ShownDeviceType, ShownFirmwareRev;
  // The user restarted the sensor into its bootloader: the shell lets the sensor go.
  std::function<void()> OnReadyToInstall;
  // The installation ended, failed or has nothing to do: the shell goes back to the connection screen.
  std::function<void()> OnBackToConnection;
  // The offer's Cancel button.
  std::function<void()> OnCancelOffer;

  // ---- session events
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);

  // The settings' update sub-page, made here; it lives in the settings' tab control.
  QWidget* OfferPage() const { return tabDevAppSettings_FirmwareUpdate; }
  void EnterFirmware();
  void CheckFirmware();
  void StopFirmwareCheck();
  // Whether a downloaded package waits to be installed.
  bool InstallationWaiting() const;
  void StopInstallation();
  TDFUInfo DFUInfo;

 private:
  void BuildFirmwareSubPage();
  void RunFirmwareUpdate();
  void SetFirmwareBorder(uint32_t AArgb);
  void ResetDFUInfo();
  void StartFirmwareUpdate();
  void FirmwareModeConfirmed();
  bool FirmwarePackageReady();  // false, said to the user, when the downloaded package is missing
  void FirmwareRestartAnswered(bool AOk);
  void FirmwareStepFailed(const TDFUInfo& AInfo, bool AEnded);

  TSL47xxDeviceData& DevData;
  QTimer* tmrFirmwareUpdate = nullptr;
  QLabel* lblFirmwareStatus = nullptr;
  QProgressBar* pbFirmware = nullptr;
  QWidget* tabDevAppSettings_FirmwareUpdate = nullptr;
  QProgressBar* aniFirmwareUpdate = nullptr;
  QFrame* rectFirmwareUpdateInfo = nullptr;
  QLabel* lblFirmwareUpdateInfo1 = nullptr;
  QLabel* lblFirmwareUpdateInfo2 = nullptr;
  QPushButton* btnFirmwareUpdateUpdate = nullptr;
  QPushButton* btnFirmwareUpdateCancel = nullptr;
  int FFirmwareCheck = 0;  // the number of the version check whose answer counts
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};

// "Update Progress: 37.50%" in the current locale.
std::string FirmwareProgressText(double APercents);
