// The firmware update: the offer on the settings' update sub-page, the
// download, the sensor's update mode, and the installation page while the
// Secure DFU client writes the package to the sensor's bootloader.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <filesystem>

#include "firmware/SL47xx.DFU.Secure.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "platform/Background.h"
#include "platform/MainThread.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/uGlobals.h"
#include "ui/FirmwareScreen.h"
#include "ui/Panel.h"
#include "ui/Screen.h"
#include "ui/UiGlobals.h"

namespace {

QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }

// Replaces every occurrence and resumes after the inserted text, so that text is never searched
// again; Replace("a%db%d", "%d", "7") gives "a7b7".
std::string Replace(std::string AText, const std::string& AWhat, const std::string& AWith) {
  for (size_t at = 0; (at = AText.find(AWhat, at)) != std::string::npos; at += AWith.size())
    AText.replace(at, AWhat.size(), AWith);
  return AText;
}

// The installation under way, a child of the window so that it goes with it at the latest.
class TFirmwareInstall : public QObject {
 public:
  // RunFirmwareUpdate looks for this object name among the screen's direct children to tell that
  // an installation is already running.
  TFirmwareInstall(QObject* AParent, platform::BleStackPtr AStack) : QObject(AParent), Client(std::move(AStack)) {
    setObjectName("FirmwareInstall");
  }
  TSecureDFU Client;
  bool Ended = false;  // a state event took the window back to the connection screen
};

}  // namespace

// Two decimals in the current locale's number format, so 37.5 becomes 37.50 with the locale's
// decimal sign.
std::string FirmwareProgressText(double APercents) {
  return TranslateText("Update Progress: ") + QLocale().toString(APercents, 'f', 2).toStdString() + "%";
}

// Subscribes to the session's events first, then builds the installation page: a status line, a
// title and a progress bar, with a 200 ms timer that starts the installation once the page is
// entered.
TFirmwareScreen::TFirmwareScreen(TSL47xxDeviceData& ASession, QWidget* AParent) : QWidget(AParent), DevData(ASession) {
  FEvents = SubscribeScreen(DevData, this);
  setObjectName("tabFirmware");
  tmrFirmwareUpdate = new QTimer(this);
  tmrFirmwareUpdate->setObjectName("tmrFirmwareUpdate");
  tmrFirmwareUpdate->setInterval(200);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 0, 24, 0);
  column->addStretch(1);
  lblFirmwareStatus = new QLabel(this);
  lblFirmwareStatus->setObjectName("lblFirmwareStatus");
  lblFirmwareStatus->setAlignment(Qt::AlignCenter);
  lblFirmwareStatus->setWordWrap(true);
  lblFirmwareStatus->setTextFormat(Qt::PlainText);
  column->addWidget(lblFirmwareStatus);
  auto* title = new QLabel("Sealora Firmware Update", this);
  title->setObjectName("lblFirmwareTitle");
  title->setProperty("styleClass", "FirmwareTitle");
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  column->addWidget(title);
  pbFirmware = new QProgressBar(this);
  pbFirmware->setObjectName("pbFirmware");
  pbFirmware->setAccessibleName("Update Progress");
  // The bar counts hundredths of a percent: 37.5 % is 3750 of 10000.
  pbFirmware->setRange(0, 10000);
  pbFirmware->setValue(0);
  pbFirmware->setTextVisible(false);
  column->addWidget(pbFirmware);
  column->addStretch(1);
  connect(tmrFirmwareUpdate, &QTimer::timeout, this, [this] { RunFirmwareUpdate(); });
  TLang::ExcludeFromTranslation(lblFirmwareStatus);  // the DFU client's own messages
  BuildFirmwareSubPage();
}

// True only when the user confirmed the restart into the bootloader and the downloaded file is
// still on disk.
bool TFirmwareScreen::InstallationWaiting() const {
  return DFUInfo.FlashFirmware && std::filesystem::exists(DFUInfo.LocalFirmwarePath);
}

void TFirmwareScreen::StopInstallation() { tmrFirmwareUpdate->stop(); }

void TFirmwareScreen::SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes&) {
  // Only a device's answer to the update-mode request moves the update on; cloud answers and other
  // commands are ignored.
  if (AConnector == CONN_CLOUD || ACmdID != cmdDFUMode) return;
  // Outside the session's own event: the step asks the user before the sensor is let go.
  QTimer::singleShot(0, this, [this] { FirmwareModeConfirmed(); });
}

void TFirmwareScreen::BuildFirmwareSubPage() {
  // Made without a parent: OfferPage hands it to the settings' tab control.
  tabDevAppSettings_FirmwareUpdate = new QWidget();
  tabDevAppSettings_FirmwareUpdate->setObjectName("tabDevAppSettings_FirmwareUpdate");
  auto* column = new QVBoxLayout(tabDevAppSettings_FirmwareUpdate);
  column->setContentsMargins(8, 8, 8, 8);
  aniFirmwareUpdate = BusyBar(tabDevAppSettings_FirmwareUpdate, "aniFirmwareUpdate", "Checking firmware");
  column->addWidget(aniFirmwareUpdate);
  rectFirmwareUpdateInfo = new QFrame(tabDevAppSettings_FirmwareUpdate);
  rectFirmwareUpdateInfo->setObjectName("rectFirmwareUpdateInfo");
  auto* box = new QVBoxLayout(rectFirmwareUpdateInfo);
  lblFirmwareUpdateInfo1 = new QLabel(rectFirmwareUpdateInfo);
  lblFirmwareUpdateInfo1->setObjectName("lblFirmwareUpdateInfo1");
  lblFirmwareUpdateInfo1->setWordWrap(true);
  lblFirmwareUpdateInfo1->setAlignment(Qt::AlignCenter);
  box->addWidget(lblFirmwareUpdateInfo1);
  column->addWidget(rectFirmwareUpdateInfo);
  auto* scroll = new QScrollArea(tabDevAppSettings_FirmwareUpdate);
  scroll->setObjectName("sbFirmwareUpdateInfo2");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAccessibleName("Firmware details");  // a stop of its own, to scroll long notes by keys
  NameScrollBars(scroll);
  lblFirmwareUpdateInfo2 = new QLabel(scroll);
  lblFirmwareUpdateInfo2->setObjectName("lblFirmwareUpdateInfo2");
  lblFirmwareUpdateInfo2->setWordWrap(true);
  lblFirmwareUpdateInfo2->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The notes come from the server: shown as they are, never as markup that could load files or draw.
  lblFirmwareUpdateInfo2->setTextFormat(Qt::PlainText);
  lblFirmwareUpdateInfo1->setTextFormat(Qt::PlainText);
  scroll->setWidget(lblFirmwareUpdateInfo2);
  column->addWidget(scroll, 1);
  btnFirmwareUpdateUpdate = new QPushButton("Update Firmware", tabDevAppSettings_FirmwareUpdate);
  btnFirmwareUpdateUpdate->setObjectName("btnFirmwareUpdateUpdate");
  btnFirmwareUpdateCancel = new QPushButton("Cancel", tabDevAppSettings_FirmwareUpdate);
  btnFirmwareUpdateCancel->setObjectName("btnFirmwareUpdateCancel");
  column->addWidget(btnFirmwareUpdateUpdate);
  column->addWidget(btnFirmwareUpdateCancel);
  // Both labels hold texts already translated here or sent by the server, so the language pass
  // must leave them alone.
  for (QLabel* l : {lblFirmwareUpdateInfo1, lblFirmwareUpdateInfo2}) TLang::ExcludeFromTranslation(l);
  connect(btnFirmwareUpdateCancel, &QPushButton::clicked, this, [this] {
    if (OnCancelOffer) OnCancelOffer();
  });
  connect(btnFirmwareUpdateUpdate, &QPushButton::clicked, this, [this] { StartFirmwareUpdate(); });
}

void TFirmwareScreen::SetFirmwareBorder(uint32_t AArgb) {
  // The ID selector styles only the frame and not its children; the colour is written as #RRGGBB,
  // so its alpha byte is dropped.
  rectFirmwareUpdateInfo->setStyleSheet(
      QString("#rectFirmwareUpdateInfo { border: 2px solid %1; }").arg(Argb(AArgb).name(QColor::HexRgb)));
}

void TFirmwareScreen::StopFirmwareCheck() {
  aniFirmwareUpdate->hide();
  ++FFirmwareCheck;  // a check still running is no longer wanted
}

void TFirmwareScreen::ResetDFUInfo() { DFUInfo = {}; }

// Clears any earlier offer, then asks the chosen server on a worker for the version file of this
// brand and model; the answer is shown only if it belongs to the latest check.
void TFirmwareScreen::CheckFirmware() {
  StopFirmwareCheck();
  ResetDFUInfo();
  btnFirmwareUpdateUpdate->hide();
  lblFirmwareUpdateInfo1->setText(T("Checking firmware updates..."));
  lblFirmwareUpdateInfo2->clear();
  SetFirmwareBorder(0xFF32CD32);
  const std::string own = UpdateServerAddress ? UpdateServerAddress() : std::string();
  // The shell's own server wins; only an empty one falls back to the configured server.
  const std::string server = own.empty() ? Configuration().UpdateServer() : own;
  const std::string model = QString::fromStdString(ShownDeviceType ? ShownDeviceType() : std::string())
                                .toUpper()
                                .toStdString();
  // The brand key joins the default brand and the upper-cased model, so a shown type "sl4720" is
  // looked up under BRAND_DEFAULT() + "_SL4720".
  const std::string brand = TUpdateInfo::BRAND_DEFAULT() + "_" + model;
  const std::string installed = ShownFirmwareRev ? ShownFirmwareRev() : std::string();
  // Captures this, but runs only inside the posted answer after the self check, so the screen
  // still exists when it runs.
  const auto newest = [this] { lblFirmwareUpdateInfo1->setText(T("You have newest firmware in your device.")); };
  if (server.empty()) {
    // Without a server nothing is known about newer firmware.
    lblFirmwareUpdateInfo1->setText(T("Firmware updates could not be checked."));
    lblFirmwareUpdateInfo2->setText(T("No update server is set up."));
    SetFirmwareBorder(0xFFFF0000);
    return;
  }
  aniFirmwareUpdate->show();
  // The number lets StopFirmwareCheck, or a newer check, void this answer.
  const int check = ++FFirmwareCheck;
  QPointer<TFirmwareScreen> self(this);
  // The server is asked on a worker: a slow one never freezes the window.
  platform::RunInBackground([self, check, server, brand, installed, newest, model] {
    TUpdateInfo::TOffer offer;
    bool offered = false;
    std::string failure;
    try {
      offered = TUpdateInfo::CheckNewFirmwareVersion(server + TUpdateInfo::VERSION_FILE(), brand, offer);
    } catch (const std::exception& e) {
      failure = e.what();
      offered = false;
    }
    platform::PostToMain([self, check, offered, offer, installed, newest, failure, model] {
      // Drops the answer when the screen is gone or another check, or StopFirmwareCheck, came
      // after it.
      if (!self || self->FFirmwareCheck != check) return;
      self->aniFirmwareUpdate->hide();
      if (!failure.empty()) {
        // Only a version file says the firmware is current; a failed check says what went wrong.
        self->lblFirmwareUpdateInfo1->setText(T("Firmware updates could not be checked."));
        self->lblFirmwareUpdateInfo2->setText(QString::fromStdString(failure));
        self->SetFirmwareBorder(0xFFFF0000);
        return;
      }
      // Stored even when nothing newer is offered; StartFirmwareUpdate needs the URL, and the
      // download is checked against this version and model.
      self->DFUInfo.ServerFirmwareURL = offer.Path;
      self->DFUInfo.OfferedVersion = offer.Version;
      self->DFUInfo.OfferedSubVersion = offer.SubVersion;
      self->DFUInfo.Model = model;
      // A missing offer and an offer no newer than the installed revision both read as up to date.
      if (!offered || !TUpdateInfo::IsNewer(installed, offer.Version, offer.SubVersion)) {
        newest();
        return;
      }
      // The pattern is filled twice: "%d.%d" takes version and sub-version, and a translation with
      // a lone "%d" still gets the version. With 3 and 12 the text ends in "3.12".
      self->lblFirmwareUpdateInfo1->setText(
          QString::fromStdString(Replace(Replace(TranslateText("There is new firmware available: %d.%d"), "%d.%d",
                                                 std::to_string(offer.Version) + "." + std::to_string(offer.SubVersion)),
                                         "%d", std::to_string(offer.Version))));
      // Windows line ends in the server's notes become single line breaks in the label.
      self->lblFirmwareUpdateInfo2->setText(QString::fromStdString(Replace(offer.Message, "\r\n", "\n")));
      self->SetFirmwareBorder(0xFFFF0000);
      self->btnFirmwareUpdateUpdate->show();
    });
  });
}

void TFirmwareScreen::StartFirmwareUpdate() {
  TMessageBox ask(QMessageBox::Question, window()->windowTitle(),
                  T("Are you sure, you want upgrade firmware in your Sealora device?"),
                  QMessageBox::Yes | QMessageBox::No, window());
  ask.setObjectName("dlgFirmwareConfirm");
  ask.setDefaultButton(QMessageBox::No);
  // Nothing happens on No, which is the default button, or when no offer URL is known.
  if (ask.exec() != QMessageBox::Yes || DFUInfo.ServerFirmwareURL.empty()) return;
  // The bootloader is found by the sensor's own Bluetooth address; over USB the link's address is a port.
  const std::string mac = TUpdateInfo::IsBluetoothAddress(DevData.MACAddress()) ? DevData.MACAddress()
                          : TUpdateInfo::IsBluetoothAddress(DevData.DeviceAddress()) ? DevData.DeviceAddress()
                                                                                      : std::string();
  if (mac.empty()) {
    MsgWindow(window(), TranslateText("The sensor's Bluetooth address is not known."));
    return;
  }
  // The worker gets copies and never touches the screen.
  const std::string url = DFUInfo.ServerFirmwareURL;
  const TDFUInfo offer = DFUInfo;
  aniFirmwareUpdate->show();
  btnFirmwareUpdateUpdate->setEnabled(false);
  QPointer<TFirmwareScreen> self(this);
  platform::RunInBackground([self, url, offer, mac] {
    std::filesystem::path local;
    bool ok = false;
    std::string refused;
    try {
      // Download first, then read the package and compare it with the offered version, sub-version
      // and model; a non-empty answer names the mismatch.
      ok = TUpdateInfo::DownloadFirmware(url, local);
      // The package must be the offered version for this model, before anything is sent to the sensor.
      if (ok) {
        refused = dfu::PackageMismatch(dfu::ReadPackage(dfu::ReadPackageFile(local.string())), offer.OfferedVersion,
                                       offer.OfferedSubVersion, offer.Model);
      }
    } catch (const std::exception& e) {
      // An exception from the download leaves refused empty and ends in the download message; one
      // from reading the package becomes the refusal reason.
      if (ok) refused = e.what();
      ok = false;
    }
    if (!refused.empty()) {
      ok = false;
      // A refused package is deleted so it cannot be installed later.
      std::error_code ec;
      std::filesystem::remove(local, ec);
    }
    platform::PostToMain([self, ok, local, refused, mac] {
      if (!self) return;
      self->aniFirmwareUpdate->hide();
      self->btnFirmwareUpdateUpdate->setEnabled(true);
      if (!refused.empty()) {
        MsgWindow(self->window(), TranslateText("The firmware package was refused:") + " " + refused);
        return;
      }
      if (!ok) {
        MsgWindow(self->window(), TranslateText("The firmware could not be downloaded."));
        return;
      }
      // The package now waits; FlashFirmware stays false until the user confirms the restart. The
      // sensor's answer to AskDFUMode reaches SessionCmdAnswer and then FirmwareModeConfirmed.
      self->DFUInfo.LocalFirmwarePath = local.string();
      self->DFUInfo.FindByDeviceName = false;
      self->DFUInfo.DeviceName = TUpdateInfo::DEFAULT_DEVICE_NAME();
      // With FixDeviceAddress set, RunFirmwareUpdate derives the bootloader's address from this
      // one.
      self->DFUInfo.DeviceAddress = mac;
      self->DFUInfo.FixDeviceAddress = true;
      self->DFUInfo.FlashFirmware = false;
      self->DevData.AskDFUMode();
    });
  });
}

void TFirmwareScreen::FirmwareModeConfirmed() {
  if (!FirmwarePackageReady()) return;
  // A repeated answer from the sensor while the dialog is still up opens no second dialog.
  if (auto* shown = window()->findChild<QMessageBox*>("dlgFirmwareRestart"); shown && shown->isVisible()) return;
  // Ask first: the sensor stays connected and nothing is installed until the user has restarted it
  // into its bootloader and said so.
  auto* restart = new TMessageBox(QMessageBox::Information, window()->windowTitle(),
                                  T("Turn off the device and then hold the power button for 10 seconds until it "
                                    "shows a solid green light. Then click Ok button."),
                                  QMessageBox::Ok | QMessageBox::Cancel, window());
  restart->setObjectName("dlgFirmwareRestart");
  restart->setDefaultButton(QMessageBox::Ok);
  // Opened without blocking and deleted on close; its finished signal carries the user's answer.
  restart->setAttribute(Qt::WA_DeleteOnClose);
  connect(restart, &QMessageBox::finished, this, [this, restart] {
    // Only the Ok button counts as yes; Cancel or closing the dialog counts as no.
    FirmwareRestartAnswered(restart->clickedButton() == restart->button(QMessageBox::Ok));
  });
  restart->open();
}

bool TFirmwareScreen::FirmwarePackageReady() {
  // False also when the path is set but the file has been removed since the download.
  if (!DFUInfo.LocalFirmwarePath.empty() && std::filesystem::exists(DFUInfo.LocalFirmwarePath)) return true;
  auto* error = new TMessageBox(QMessageBox::Critical, window()->windowTitle(),
                                T("Error: No firmware image downloaded."), QMessageBox::Ok, window());
  error->setAttribute(Qt::WA_DeleteOnClose);
  error->open();
  return false;
}

void TFirmwareScreen::FirmwareRestartAnswered(bool AOk) {
  // Cleared first, so a cancel or a missing file leaves no installation pending.
  DFUInfo.FlashFirmware = false;
  if (!AOk || !FirmwarePackageReady()) return;
  DFUInfo.FlashFirmware = true;
  // The connection screen forgets the sensor and goes on to the installation page; a link that reports
  // its end only later no longer moves the window from there.
  if (OnReadyToInstall) OnReadyToInstall();
}

void TFirmwareScreen::EnterFirmware() {
  lblFirmwareStatus->setText(T("Connecting with Sealora device..."));
  // With nothing to install the page has no work and the shell goes straight back.
  if (DFUInfo.FlashFirmware)
    tmrFirmwareUpdate->start();
  else if (OnBackToConnection)
    OnBackToConnection();
}

void TFirmwareScreen::RunFirmwareUpdate() {
  // The timer is only a delayed start; it never repeats an attempt.
  tmrFirmwareUpdate->stop();
  if (findChild<QObject*>("FirmwareInstall", Qt::FindDirectChildrenOnly)) return;  // one runs already
  // A copy: FirmwareStepFailed puts it back even after ResetDFUInfo.
  const TDFUInfo info = DFUInfo;
  // The shell's stack when it gives one, otherwise the system's.
  platform::BleStackPtr stack = DfuStack ? DfuStack() : nullptr;
  auto* run = new TFirmwareInstall(this, stack ? std::move(stack) : platform::CreateSystemBleStack());
  TSecureDFU& dfu = run->Client;
  dfu.OnProgress = [this](TSecureDFU*, uint32_t, uint32_t, double APercents) {
    lblFirmwareStatus->setText(QString::fromStdString(FirmwareProgressText(APercents)));
    // Percent to the bar's hundredths, kept in range: 37.5 gives 3750, anything above 100 stops at
    // 10000.
    pbFirmware->setValue(std::clamp(static_cast<int>(APercents * 100), 0, 10000));
  };
  dfu.OnStateChanged = [this, run](TSecureDFU*, TDFUState AState, const std::string& AMessage) {
    // Error, wrong CRC and done end the installation: the result is told, the pending update
    // forgotten and the window goes back.
    if (AState == dfuError || AState == dfuWrongCRC || AState == dfuDone) {
      lblFirmwareStatus->clear();
      pbFirmware->setValue(0);
      if (AState == dfuDone)
        TMessageBox::Ask(window(), QMessageBox::Information, T("Firmware updated successfully."));
      else
        TMessageBox::Ask(
            window(), QMessageBox::Critical,
            QString::fromStdString(Replace(TranslateText("Error during update firmware..%sFirmware has not be updated."),
                                           "%s", "\n")));
      // Marks that the user was told, so OnFinished or a failed start does not report a second
      // time.
      run->Ended = true;
      ResetDFUInfo();
      if (OnBackToConnection) OnBackToConnection();
      return;
    }
    // Any other state shows the client's own message, untranslated.
    lblFirmwareStatus->setText(QString::fromStdString(AMessage));
  };
  dfu.OnFinished = [this, run, info](TSecureDFU*, bool AOk, std::exception_ptr) {
    const bool ended = run->Ended;
    // Without its name the guard in RunFirmwareUpdate no longer sees it, while deleteLater keeps
    // the object alive until control returns to the event loop.
    run->setObjectName({});  // done: another may begin before it is gone
    run->deleteLater();
    // A failure that came without a terminal state event is reported once by FirmwareStepFailed.
    if (!AOk) FirmwareStepFailed(info, ended);
  };
  std::string address = info.DeviceAddress;
  // By device name the name is the target; with a fixed address the bootloader's address is
  // derived from the sensor's; otherwise the stored address is used as it is.
  if (info.FindByDeviceName)
    address = info.DeviceName;
  else if (info.FixDeviceAddress)
    address = TUpdateInfo::BootloaderAddress(info.DeviceAddress);
  // Connects, sends the init packet and the firmware, and ends in OnFinished. A package that cannot
  // be read raises; nothing may escape into the event loop.
  bool started = false;
  try {
    // Start runs only when the zip has loaded.
    started = dfu.LoadZipFile(info.LocalFirmwarePath) && dfu.Start(address, info.FindByDeviceName);
  } catch (const std::exception&) {
    started = false;
  }
  // Started: the callbacks report the rest.
  if (started) return;
  const bool ended = run->Ended;
  // Not started: the object is freed here and the failure reported.
  delete run;
  FirmwareStepFailed(info, ended);
}

void TFirmwareScreen::FirmwareStepFailed(const TDFUInfo& AInfo, bool AEnded) {
  if (AEnded) return;
  // A step failed without a state event: say so and go back, keeping the package for another try.
  lblFirmwareStatus->clear();
  pbFirmware->setValue(0);
  TMessageBox::Ask(
      window(), QMessageBox::Critical,
      QString::fromStdString(Replace(TranslateText("Error during update firmware..%sFirmware has not be updated."),
                                     "%s", "\n")));
  // The package and its address stay for another try, but nothing is pending until the user
  // confirms again.
  DFUInfo = AInfo;
  DFUInfo.FlashFirmware = false;
  if (OnBackToConnection) OnBackToConnection();
}
