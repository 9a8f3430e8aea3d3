// sealora-cli: the command-line front end for scripting and service work on a
// sensor connected over USB or Bluetooth LE, or on a virtual one (--sim).
#include <QCommandLineParser>
#include <QByteArray>
#include <QCoreApplication>
// Only to make a GUI application for printing: qApp then means a QGuiApplication, so this file says
// QCoreApplication::instance() instead.
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <chrono>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Demo.h"
#include "MemoryComPort.h"
#include "SimBle.h"
#include "SimDfu.h"
#include "VirtualSensor.h"
#include "cli/CommandHelp.h"
#include "cli/Doctor.h"
#include "cli/KeptFirmware.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "firmware/SL47xx.DFU.Secure.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "platform/HttpClient.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "app/SessionWiring.h"
#include "platform/MainThread.h"
#include "app/CloudForwarder.h"
#include "storage/HistoryStore.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/TextFile.h"
#include "app/HistoryService.h"
#include "cloud/CloudOutbox.h"
#include "cli/CloudStatusCommand.h"
#include "cli/HistoryCommand.h"
#include "support/Norv.Strings.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "model/SL47xx.Data.h"
#include "support/uGlobals.h"

namespace {

using ordered_json = nlohmann::ordered_json;

enum ExitCode {
  kOk = 0,
  kUsage = 1,
  kRefused = 2,
  kCannotOpen = 3,
  kNoSensor = 4,
  kIncomplete = 5,
  kDisconnected = 6,
  kInTheWay = 7,
  kCurrent = 8,         // no newer firmware is offered
  kUpdateFailed = 9,
  kNoUpdateServer = 10,  // none set up, or it cannot be reached
  kNoDataFolder = 11,    // the folder of the settings and the wearers cannot be made or used
  kNoHistory = 12,       // the history cannot be opened, read or written
};

std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};           // the signal that ended the run, if one did
std::atomic<bool> gOutputClosed{false};  // whoever read standard output has gone (monitor | head -1)

void OnSignal(int ASignal) {
  gSignal = ASignal;
  gInterrupted = true;
}

std::string Hex(const TBytes& data, const char* separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i && *separator) s += separator;
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 0x0F]);
  }
  return s;
}

// A reader that went away ends the run quietly, through the normal way out.
// Times in JSON: ISO 8601 with the offset of this computer's clock, which the sensor's follows.
std::string IsoTime(TDateTime AAt) { return history::TMoment::FromLocal(AAt).Iso8601(); }

void Print(const ordered_json& j) {
  if (gOutputClosed) return;
  if (std::fputs((j.dump() + "\n").c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    gOutputClosed = true;
    gInterrupted = true;
  }
}

// Messages may quote what a sensor or a server sent: shown, never obeyed by the terminal.
int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "sealora-cli: %s\n", strs::VisibleControlChars(message).c_str());
  platform::LogError("cli", message);
  return code;
}

// The data folder (settings, wearers) cannot be made or used.
int DataFolderFail(const std::filesystem::filesystem_error& e) {
  // An unwritable HOME (sudo -u, a service account) is the usual cause.
  const std::string where = e.path1().empty() ? "" : " " + e.path1().string();
  return Fail(kNoDataFolder, "the folder" + where + " cannot be made or used: " + e.code().message() +
                                 "; set HOME or XDG_DATA_HOME to a folder this user can write");
}

ordered_json SensorsJson(const TSL47xxSensors& s) {
  return {{"usbConnectionType", s.USBConnectionType()},
          {"acceleration", s.Acceleration()},
          {"gyroscope", s.Gyroscope()},
          {"humidity", s.Humidity()},
          {"pressure2", s.Pressure2()},
          {"pressure1", s.Pressure1()},
          {"magneticSensor", s.MagneticSensor()},
          {"flashMemorySize", s.FlashMemorySize()},
          {"uController", s.uController()},
          {"airQualitySensor", s.AirQualitySensor()},
          {"temperature", s.Temperature()},
          {"rtc", s.RTC()},
          {"bluetoothVersion", s.BluetoothVersion()},
          {"batteryCharger", s.BatteryCharger()},
          {"ethanolSensor", s.EthanolSensor()},
          {"co2Sensor", s.CO2Sensor()},
          {"serialPort", s.SerialPort()}};
}

ordered_json FunctionalityJson(const TSL47xxFunctionality& f) {
  return {{"fixedSealora", f.FixedSealora()},
          {"workOnBreathing", f.WorkOnBreathing()},
          {"impactDetection", f.ImpactDetection()},
          {"humidity", f.Humidity()},
          {"movement", f.Movement()},
          {"alertTemperatureTooLow", f.Alert_TemperatureTooLow()},
          {"failProtection", f.FailProtection()},
          {"automaticSealora", f.AutomaticSealora()},
          {"alertSealora", f.Alert_Sealora()},
          {"alertFallProtection", f.Alert_FallProtection()},
          {"alertTemperatureTooHigh", f.Alert_TemperatureTooHigh()},
          {"alertHumidityTooLow", f.Alert_HumidityTooLow()},
          {"alertBreathingTooLow", f.Alert_BreathingTooLow()},
          {"magnetic", f.Magnetic()},
          {"alertImpact", f.Alert_Impact()},
          {"dfu", f.DFU()},
          {"temperature", f.Temperature()},
          {"alertStopBreathing", f.Alert_StopBreathing()},
          {"alertHumidityTooHigh", f.Alert_HumidityTooHigh()}};
}

const char* MaskName(TMaskType m) { return m == mtFFM ? "FFM" : m == mtHM ? "HM" : "undefined"; }

double Round2(double v) { return static_cast<double>(static_cast<long long>(v * 100 + (v < 0 ? -0.5 : 0.5))) / 100; }

struct Options {
  std::string command;
  std::vector<std::string> args;
  std::string link;    // "usb", "ble" or empty: either
  std::string device;  // a port path or a Bluetooth address; empty: the first sensor that answers
  bool trace = false;
  bool sim = false;
  std::string simModel = "SL4720";
  double seconds = 0;
  std::string cloud;
  int maxReports = -1;
  std::string format = "tsv";
  std::string server;      // the firmware update server
  std::string bootloader;  // firmware install: the bootloader's Bluetooth name
};

bool LooksLikeBleAddress(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

class Cli {
 public:
  explicit Cli(Options o) : opt_(std::move(o)) {
    if (opt_.sim) StartVirtualSensor();
    TSessionWiring wiring;
    wiring.Ble = opt_.link != "usb";
    if (world_) wiring.BleStack = [this] { return world_->MakeStack(); };
    if (sensor_) {
      wiring.Ports = [s = sensor_.get()] {
        return std::make_unique<sim::TMemoryComPorts>(std::vector{s->Wire()}, "/sys/class/tty");
      };
    }
    wiring.UsbDiscoveryDelayMs = 0;
    if (opt_.trace) wiring.UsbTrace = [](bool sent, const TBytes& frame) { Trace("usb", sent, frame); };
    TSessionLinks links;
    OpenStores();
    session_ = MakeSession(wiring, &links);
    usb_ = links.Usb;
    ble_ = links.Ble;
    session_->OnCloudSend = [this](TSL47xxDeviceData*) { ++cloudSent_; };
    session_->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string& link, const TDevicesDict& d) {
      for (const auto& [key, text] : d) found_[link][key] = text;
      discovered_.insert(link);
    };
    session_->OnConnected = [this](TSL47xxDeviceData*, const std::string& link, bool&) {
      connectedLink_ = link;
      platform::LogInfo("cli", "connected to " + session_->DeviceAddress() + " over " + LinkName(link));
    };
    session_->OnReceivedData = [this](TSL47xxDeviceData*, const std::string&, TCmdID id) { seen_.insert(id); };
    session_->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      seen_.insert(id);
    };
    session_->OnDisconnected = [this](TSL47xxDeviceData*, const std::string& link) {
      disconnected_ = true;
      platform::LogInfo("cli", "disconnected from " + session_->DeviceAddress() + " over " + LinkName(link));
    };
    tick_.callOnTimeout([this] { Tick(); });
  }

  ~Cli() {
    // Every way out closes the link: BlueZ would otherwise keep the sensor's connection up.
    if (session_) session_->Disconnect();
    session_.reset();
    dfu_.reset();
    if (sensor_) KeepVirtualSensor();
    sensor_.reset();
  }

  // Then: the condition held (false: time up, or interrupted). Done: an exit code.
  using TThen = std::function<void(bool)>;
  using TDone = std::function<void(int)>;

  // Runs the command on the event loop; its end leaves the loop with QCoreApplication::exit(code).
  void Start() {
    Safely([this] {
      const std::string& c = opt_.command;
      static const std::set<std::string> kCommands = {"list", "info", "monitor", "set-clock", "set-threshold",
                                                      "set-name", "set-user", "reports", "doctor", "firmware"};
      if (!kCommands.contains(c)) return Finish(Fail(kUsage, "unknown command " + c + " (see --help)"));
      if (c == "doctor") return Doctor();
      if (c == "firmware" && opt_.args.front() == "install") return FirmwareInstall(opt_.args.at(1));
      if (!opt_.cloud.empty()) UseCloudFor(opt_.cloud);
      // A file that exists but cannot be read is left alone; say so rather than work on silently.
      for (const std::string* error : {&Configuration().LoadError(), &dmDb().LoadError()})
        if (!error->empty()) std::fprintf(stderr, "sealora-cli: %s; it is left as it is\n", error->c_str());
      if (opt_.link == "ble" && !session_->Connectors().contains(CONN_BLE))
        return Finish(Fail(kNoSensor, "Bluetooth cannot be used: " + session_->BleUnavailable().Reason +
                                          " (see 'sealora-cli doctor')"));
      if (c == "list") return List();
      if (c == "firmware") return Firmware();
      ConnectSensor([this](int rc) {
        const std::string& command = opt_.command;
        if (rc != kOk) return Finish(rc);
        if (command == "info") return Info();
        if (command == "monitor") return Monitor();
        if (command == "set-clock") return SetClock();
        if (command == "set-threshold") return SetThreshold();
        if (command == "set-name") return SetName();
        if (command == "set-user") return SetUser();
        Reports();
      });
    });
  }

 private:
  // The computer's own state: --sim or not, the doctor looks at the real Bluetooth and ports.
  void Doctor() {
    Examine({}, [this](const std::vector<Finding>& findings) {
      bool inTheWay = false;
      for (const Finding& f : findings) {
        // Findings quote the system's Bluetooth service and port names.
        std::printf("%s  %s\n", f.ok ? "ok     " : "PROBLEM", strs::VisibleControlChars(f.text).c_str());
        for (size_t pos = 0; pos < f.fix.size();) {
          const size_t end = std::min(f.fix.find('\n', pos), f.fix.size());
          std::printf("         %s %s\n", pos == 0 ? "fix:" : " or:", f.fix.substr(pos, end - pos).c_str());
          pos = end + 1;
        }
        inTheWay = inTheWay || !f.ok;
      }
      Finish(inTheWay ? kInTheWay : kOk);
    });
  }

  // ---- firmware

  void Firmware() {
    const std::string sub = opt_.args.front();
    again_ = "sealora-cli" + std::string(opt_.sim ? " --sim" : "") +
             (opt_.server.empty() ? "" : " --server " + ShellWord(opt_.server)) + " firmware update";
    if (sub == "update") {
      // A transfer that did not end left the sensor in its bootloader: that goes on first.
      std::string why;
      const std::optional<TKeptFirmware> kept = FindKeptFirmware(why);
      if (!why.empty())
        std::fprintf(stderr, "sealora-cli: the kept firmware package was removed, not installed: %s\n",
                     strs::VisibleControlChars(why).c_str());
      if (kept) return ResumeKept(*kept);
    }
    FirmwareFromSensor();
  }

  // Installs the kept package on the bootloader it was meant for; when that does not answer, the
  // sensor itself is asked as usual.
  void ResumeKept(const TKeptFirmware& AKept) {
    std::fprintf(stderr, "sealora-cli: going on with the update of an %s to firmware %d.%d that stopped; looking for its bootloader %s\n",
                 strs::VisibleControlChars(AKept.Model).c_str(), AKept.Version, AKept.SubVersion,
                 AKept.Bootloader.c_str());
    platform::LogInfo("cli", "resuming the firmware transfer kept for " + AKept.Bootloader);
    noBootloader_ = [this, AKept] {
      std::fprintf(stderr, "sealora-cli: no bootloader answered at %s; asking the sensor\n", AKept.Bootloader.c_str());
      FirmwareFromSensor();
    };
    Install(AKept.Package.string(), AKept.Bootloader, false, 10000, [this](int rc) {
      if (rc == kOk) RemoveKeptFirmware();
      Finish(rc);
    });
  }

  void FirmwareFromSensor() {
    const std::string sub = opt_.args.front();
    std::string server = opt_.server.empty() ? Configuration().UpdateServer() : opt_.server;
    if (server.empty() && opt_.sim) server = StartUpdateServer();
    if (server.empty())
      return Finish(Fail(kNoUpdateServer,
                         "no update server is set up: give --server URL, or set Server= under [Update] in Settings.cfg"));
    if (sub == "update" && opt_.link.empty()) opt_.link = "ble";  // the update itself goes over Bluetooth
    ConnectSensor([this, sub, server](int rc) {
      if (rc != kOk) return Finish(rc);
      WaitFor({cmdFirmwareRev, cmdDeviceName}, 10000, [this, sub, server](bool reported) {
        if (!reported) return Finish(Fail(kIncomplete, "the sensor did not report its model and firmware"));
        // The bootloader is found by the sensor's own Bluetooth address, whatever link asks for the update mode.
        if (sub != "update" || TUpdateInfo::IsBluetoothAddress(session_->MACAddress()))
          return FirmwareOffer(sub, server);
        WaitFor({cmdMACAddress}, 10000, [this, sub, server](bool got) {
          if (!got && !TUpdateInfo::IsBluetoothAddress(session_->DeviceAddress()))
            return Finish(Fail(kIncomplete, "the sensor did not report its Bluetooth address"));
          FirmwareOffer(sub, server);
        });
      });
    });
  }

  void FirmwareOffer(const std::string& sub, const std::string& server) {
    const std::string installed = session_->FirmwareRev();
    // The sensor answers, so it is not waiting in its bootloader: a kept package that is not for it,
    // or not newer than what it runs, is of no use.
    std::string unusable;
    if (const std::optional<TKeptFirmware> kept = FindKeptFirmware(unusable)) {
      if (!strs::SameText(kept->Model, session_->DeviceType()))
        unusable = "it is for an " + kept->Model + ", the sensor is an " + session_->DeviceType();
      else if (!TUpdateInfo::IsNewer(installed, kept->Version, kept->SubVersion))
        unusable = "its version " + std::to_string(kept->Version) + "." + std::to_string(kept->SubVersion) +
                   " is not newer than the sensor's " + installed;
      if (!unusable.empty()) RemoveKeptFirmware();
    }
    if (!unusable.empty())
      std::fprintf(stderr, "sealora-cli: the kept firmware package was removed, not installed: %s\n",
                   strs::VisibleControlChars(unusable).c_str());
    TUpdateInfo::TOffer offer;
    bool offered;
    try {
      offered = TUpdateInfo::CheckNewFirmwareVersion(
          StripSlash(server) + TUpdateInfo::VERSION_FILE(),
          TUpdateInfo::BRAND_DEFAULT() + "_" + strs::UpperAscii(session_->DeviceType()), offer);
    } catch (const std::exception& e) {
      return Finish(Fail(kNoUpdateServer, strs::VisibleControlChars(e.what())));
    }
    std::printf("installed\t%s\n", strs::VisibleControlChars(installed).c_str());
    if (offered) {
      std::printf("offered\t%d.%d\n", offer.Version, offer.SubVersion);
      for (size_t pos = 0; pos < offer.Message.size();) {
        const size_t end = offer.Message.find("\r\n", pos);
        std::printf("note\t%s\n", strs::VisibleControlChars(offer.Message.substr(pos, end - pos)).c_str());
        pos = end == std::string::npos ? offer.Message.size() : end + 2;
      }
    }
    const bool newer = offered && TUpdateInfo::IsNewer(installed, offer.Version, offer.SubVersion);
    if (!newer) {
      std::printf("You have newest firmware in your device.\n");
      return Finish(kCurrent);
    }
    if (sub == "check") return Finish(kOk);
    std::filesystem::path package;
    try {
      if (!TUpdateInfo::DownloadFirmware(offer.Path, package))
        return Finish(Fail(kUpdateFailed, "the firmware could not be downloaded from " + offer.Path));
    } catch (const std::exception& e) {
      return Finish(Fail(kUpdateFailed, e.what()));
    }
    // The package must be what was offered, for this sensor, before anything is sent to it.
    try {
      const dfu::Package got = dfu::ReadPackage(dfu::ReadPackageFile(package.string()));
      const std::string why = dfu::PackageMismatch(got, offer.Version, offer.SubVersion, session_->DeviceType());
      if (!why.empty()) throw std::runtime_error("the package does not fit: " + why);
    } catch (const std::exception& e) {
      std::error_code ec;
      std::filesystem::remove(package, ec);
      return Finish(
          Fail(kUpdateFailed, strs::VisibleControlChars(std::string(e.what()) + " (from " + offer.Path + ")")));
    }
    if (sub == "download") {
      std::printf("package\t%s\n", package.string().c_str());
      return Finish(kOk);
    }
    // Into the update mode: the sensor confirms, then restarts into its bootloader.
    seen_.erase(cmdDFUMode);
    session_->AskDFUMode();
    WaitFor({cmdDFUMode}, 10000, [this, package, offer](bool confirmed) {
      if (!confirmed) return Finish(Fail(kUpdateFailed, "the sensor did not enter its update mode"));
      const std::string mac = TUpdateInfo::IsBluetoothAddress(session_->MACAddress()) ? session_->MACAddress()
                                                                                      : session_->DeviceAddress();
      const std::string address = TUpdateInfo::BootloaderAddress(mac);
      session_->Disconnect();
      std::fprintf(stderr,
                   "sealora-cli: the sensor is in its update mode. If it does not restart by itself, turn it off and "
                   "hold its power button for 10 seconds until it shows a solid green light.\n");
      const TKeptFirmware kept{address, session_->DeviceType(), offer.Version, offer.SubVersion, {}};
      Install(package.string(), address, false, 120000, [this, package, kept](int rc) {
        std::error_code ec;
        if (rc == kOk) {
          std::filesystem::remove(package, ec);
          RemoveKeptFirmware();
          return Finish(rc);
        }
        // The sensor may wait in its bootloader, where it answers for neither its model nor its
        // version: the next update goes on with this package.
        try {
          KeepFirmware(package, kept);
        } catch (const std::exception& e) {
          std::filesystem::remove(package, ec);
          std::fprintf(stderr, "sealora-cli: the package could not be kept for the next run: %s\n", e.what());
        }
        Finish(rc);
      });
    });
  }

  void FirmwareInstall(const std::string& APackage) {
    if (!opt_.device.empty() && !opt_.bootloader.empty())
      return Finish(Fail(kUsage, "give --device or --name, not both"));
    // What is not a sound package (no regular file, too large, damaged) is refused before Bluetooth is touched.
    try {
      dfu::ReadPackage(dfu::ReadPackageFile(APackage));
    } catch (const std::exception& e) {
      return Finish(Fail(kUpdateFailed, strs::VisibleControlChars(e.what())));
    }
    const bool byName = opt_.device.empty();
    again_ = "sealora-cli firmware install " + ShellWord(APackage) +
             (byName ? (opt_.bootloader.empty() ? "" : " --name " + ShellWord(opt_.bootloader))
                     : " --device " + ShellWord(opt_.device));
    Install(APackage,
            byName ? (opt_.bootloader.empty() ? TUpdateInfo::DEFAULT_DEVICE_NAME() : opt_.bootloader) : opt_.device,
            byName, 30000, [this](int rc) { Finish(rc); });
  }

  // Installs the package on the bootloader, looking for it for up to ALookMs; then done(exit code).
  void Install(const std::string& APackage, const std::string& AKey, bool AByName, int ALookMs, TDone done) {
    installDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ALookMs);
    bar_ = std::make_unique<Progress>();
    installing_ = true;
    // Ctrl+C stops the transfer between two of the client's steps: the bootloader keeps what it
    // took, so the next run goes on from there.
    stopWatch_.callOnTimeout([this, AKey, done] {
      if (!gInterrupted || !installing_) return;
      if (dfu_) {
        dfu_->OnFinished = nullptr;
        dfu_->Disconnect();
      }
      dfu_.reset();
      bar_->End();
      const std::string stopped =
          "the update was stopped at " + std::to_string(static_cast<int>(bar_->Percents())) +
          "%; the sensor waits in its bootloader (" + strs::VisibleControlChars(AKey) + "). Run '" +
          strs::VisibleControlChars(again_) + "' to go on from where it stopped.";
      std::fprintf(stderr, "sealora-cli: %s\n", stopped.c_str());
      platform::LogWarning("cli", stopped);
      EndInstall(done, 128 + gSignal);
    });
    stopWatch_.start(50);
    InstallAttempt(APackage, AKey, AByName, std::move(done));
  }

  void EndInstall(const TDone& done, int rc) {
    installing_ = false;
    noBootloader_ = nullptr;
    stopWatch_.stop();
    stopWatch_.disconnect();
    done(rc);
  }

  void InstallAttempt(const std::string& APackage, const std::string& AKey, bool AByName, TDone done) {
    try {
      // A failed Connect leaves its client refusing another: each look gets a new one.
      dfu_ = std::make_unique<TSecureDFU>(world_ ? world_->MakeStack() : platform::CreateSystemBleStack());
      TSecureDFU& dfu = *dfu_;
      if (!dfu.LoadZipFile(APackage))
        return EndInstall(done, Fail(kUpdateFailed, "the package holds no firmware: " + APackage));
      dfuLast_ = dfuDisconnected;
      dfuMessage_.clear();
      dfu.OnStateChanged = [this](TSecureDFU*, TDFUState state, const std::string& text) {
        dfuLast_ = state;
        dfuMessage_ = text;
        if (state != dfuSendingFirmware) bar_->Line(text);
      };
      dfu.OnProgress = [this](TSecureDFU* client, uint32_t, uint32_t, double percents) {
        bar_->Show(percents, client->ImageSize());
      };
      // The client is freed once its report is over, from the event loop.
      const auto ended = [this, APackage, AKey, AByName, done](bool ok, std::exception_ptr error) {
        QTimer::singleShot(0, QCoreApplication::instance(), [=, this] { InstallEnded(APackage, AKey, AByName, ok, error, done); });
      };
      dfu.OnFinished = [ended](TSecureDFU*, bool ok, std::exception_ptr error) { ended(ok, error); };
      if (!dfu.Start(AKey, AByName)) {
        dfu.OnFinished = nullptr;
        ended(false, nullptr);
      }
    } catch (...) {
      InstallEnded(APackage, AKey, AByName, false, std::current_exception(), std::move(done));
    }
  }

  void InstallEnded(const std::string& APackage, const std::string& AKey, bool AByName, bool AOk,
                    std::exception_ptr AError, const TDone& done) {
    if (!installing_) return;  // stopped by Ctrl+C meanwhile
    const TDFUState state = dfu_ ? dfu_->State() : dfuDisconnected;
    dfu_.reset();
    if (!AOk && !AError && state == dfuConnecting) {  // no bootloader found or reached
      // An interrupt counts between looks.
      if (gInterrupted || std::chrono::steady_clock::now() >= installDeadline_) {
        if (!gInterrupted && noBootloader_) {
          installing_ = false;
          stopWatch_.stop();
          stopWatch_.disconnect();
          bar_->End();
          return std::exchange(noBootloader_, nullptr)();
        }
        return EndInstall(done, Fail(kUpdateFailed, "no bootloader " + AKey + " was found"));
      }
      return InstallAttempt(APackage, AKey, AByName, done);
    }
    bar_->End();
    try {
      if (AError) std::rethrow_exception(AError);
    } catch (const ERemoteDfuException& e) {
      return EndInstall(done, Fail(kUpdateFailed, std::string(e.what()) + " (" + e.ErrorCodeAsString() +
                                                      "). Firmware has not been updated; run '" + again_ + "' to try again."));
    } catch (const std::exception& e) {
      return EndInstall(
          done, Fail(kUpdateFailed, std::string(e.what()) + ". Firmware has not been updated; run '" + again_ + "' to try again."));
    }
    if (AOk && dfuLast_ == dfuDone) {
      std::printf("Firmware updated successfully.\n");
      return EndInstall(done, kOk);
    }
    EndInstall(done, Fail(kUpdateFailed, dfuMessage_ + " Firmware has not been updated; run '" + again_ + "' to try again."));
  }

  // Progress on standard error: a bar on a terminal, plain lines every ten per cent elsewhere.
  class Progress {
   public:
    Progress() : tty_(isatty(2) != 0), start_(std::chrono::steady_clock::now()) {}
    void Line(const std::string& text) {
      End();
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    double Percents() const { return percents_; }
    void Show(double percents, size_t bytes) {
      percents_ = percents;
      const auto now = std::chrono::steady_clock::now();
      if (!tty_) {
        const int tenth = static_cast<int>(percents / 10);
        if (tenth > lastTenth_) {
          lastTenth_ = tenth;
          std::fprintf(stderr, "progress %d%%\n", tenth * 10);
        }
        return;
      }
      if (now - shown_ < std::chrono::milliseconds(100) && percents < 100) return;
      shown_ = now;
      const double secs = std::chrono::duration<double>(now - start_).count();
      const double done = bytes * percents / 100 / 1024;
      const double speed = secs > 0 ? done / secs : 0;
      const double left = speed > 0 ? (bytes / 1024.0 - done) / speed : 0;
      const int width = 30, filled = static_cast<int>(percents / 100 * width);
      std::fprintf(stderr, "\r[%s%s] %6.2f%%  %.1f/%.1f KB  %.1f KB/s  %d:%02d left ",
                   std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(width - filled), ' ').c_str(), percents, done, bytes / 1024.0,
                   speed, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
      open_ = true;
    }
    void End() {
      if (open_) std::fputs("\n", stderr);
      open_ = false;
    }

   private:
    bool tty_;
    bool open_ = false;
    double percents_ = 0;
    int lastTenth_ = -1;
    std::chrono::steady_clock::time_point start_, shown_;
  };

  // A word the shell takes as it is.
  static std::string ShellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-") ==
                          std::string::npos)
      return s;
    std::string quoted = "'";
    for (const char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  static std::string StripSlash(std::string s) {
    if (s.ends_with('/')) s.pop_back();
    return s;
  }

  // --sim without --server: a newer firmware for the virtual sensor, offered from inside this program.
  std::string StartUpdateServer() {
    updates_ = std::make_unique<sim::DemoUpdates>();
    return updates_->Address();
  }

  static void Trace(const char* link, bool sent, const TBytes& frame) {
    const std::string line = TDateTime::Now().Format("hh:nn:ss.zzz") + " " + link + (sent ? " -> " : " <- ") +
                             Hex(frame, " ") + "\n";
    std::fputs(line.c_str(), stderr);
  }

  // A virtual sensor inside this process: on a simulated Bluetooth air, and on an in-memory serial
  // line that is listed first among the serial ports.
  void StartVirtualSensor() {
    sim::SensorConfig config;
    config.model = opt_.simModel;
    config.storedReports = 20;
    config.checkEverySeconds = 20;
    // Switched on as the last run left it: its firmware, and in its bootloader with what that holds.
    ordered_json kept;
    if (const auto bytes = platform::ReadFileBytes(VirtualSensorFile())) {
      kept = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (!kept.is_object()) kept = ordered_json::object();
    }
    const auto text = [&kept](const char* key) {
      const auto it = kept.find(key);
      return it != kept.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!text("firmware").empty()) config.firmwareRev = text("firmware");
    sensor_ = std::make_unique<sim::VirtualSensor>(config);
    world_ = sim::SimBleWorld::Create();
    world_->SetScanTime(std::chrono::milliseconds(300));
    sensor_->AttachBle(world_);
    // A flash write takes its time on a real one too; a transfer runs long enough to be stopped.
    sensor_->SetBootloaderExecuteDelay(std::chrono::milliseconds(100));
    if (text("mode") == "bootloader") {
      const auto bytes = [&text](const char* key) {
        const QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(text(key)));
        return sim::Bytes(b.begin(), b.end());
      };
      sensor_->StartInBootloader(bytes("initPacket"), bytes("image"));
    }
    sensor_->StartInMemory();
  }

  static std::filesystem::path VirtualSensorFile() { return platform::DataDir() / "virtual-sensor.json"; }

  // What the virtual sensor keeps when it is switched off, for the next --sim run.
  void KeepVirtualSensor() {
    ordered_json kept = {{"model", opt_.simModel}, {"firmware", sensor_->FirmwareRev()}};
    const sim::DfuBootloader* b = sensor_->Bootloader();
    if (b && b->Installed()) {
      // Its restart into the new firmware had not come round yet.
      const std::string version = sim::InitPacketVersion(b->InitPacket());
      if (!version.empty()) kept["firmware"] = version;
    } else if (b) {
      const auto hex = [](const sim::Bytes& data) {
        return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()))
            .toHex()
            .toStdString();
      };
      kept["mode"] = "bootloader";
      kept["initPacket"] = hex(b->InitPacket());
      kept["image"] = hex(b->Image());
    }
    try {
      const std::string text = kept.dump() + "\n";
      platform::WriteFileAtomic(VirtualSensorFile(), platform::Bytes(text.begin(), text.end()), true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sealora-cli: the virtual sensor's state is not kept: %s\n", e.what());
    }
  }

  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    if (opt_.link != "ble") links.push_back(CONN_FTDI);
    if (opt_.link != "usb" && session_->Connectors().contains(CONN_BLE)) links.push_back(CONN_BLE);
    return links;
  }

  // One search on each link; false when none finished.
  void Discover(const std::vector<std::string>& links, TThen then) {
    discovered_.clear();
    found_.clear();
    for (const auto& link : links) session_->DiscoverDevices(link);
    WaitUntil(
        [this, links] {
          for (const auto& link : links)
            if (session_->Connectors().contains(link) && !discovered_.contains(link)) return false;
          return true;
        },
        10000, std::move(then));
  }

  static const char* LinkName(const std::string& key) { return key == CONN_BLE ? "ble" : "usb"; }

  void List() {
    Discover(Links(), [this](bool finished) {
      if (!finished) return Finish(Fail(kNoSensor, "the search did not finish"));
      // A USB port also names the adapter behind it, as the system describes it.
      ordered_json all = ordered_json::array();
      for (const auto& link : Links())
        for (const auto& [key, name] : found_[link]) {
          const TComPortDevice::TAdapter adapter =
              link == CONN_FTDI && usb_ ? usb_->AdapterOf(key) : TComPortDevice::TAdapter{};
          if (opt_.format == "json") {
            all.push_back({{"link", LinkName(link)},
                           {"key", key},
                           {"name", link == CONN_BLE ? name : ""},
                           {"product", adapter.Product},
                           {"serial", adapter.Serial}});
            continue;
          }
          std::printf("%s\t%s\t%s\t%s\t%s\n", LinkName(link), strs::VisibleControlChars(key).c_str(),
                      link == CONN_BLE ? strs::VisibleControlChars(name).c_str() : "",
                      strs::VisibleControlChars(adapter.Product).c_str(),
                      strs::VisibleControlChars(adapter.Serial).c_str());
        }
      if (opt_.format == "json") Print(all);
      if (!session_->BleUnavailable().Reason.empty() && opt_.link.empty())
        std::fprintf(stderr, "sealora-cli: Bluetooth not searched: %s\n",
                     strs::VisibleControlChars(session_->BleUnavailable().Reason).c_str());
      Finish(kOk);
    });
  }

  void ConnectSensor(TDone done) {
    std::vector<std::string> links = Links();
    // An explicit device names its link: an address is Bluetooth, anything else a port.
    if (!opt_.device.empty() && opt_.link.empty())
      links = {LooksLikeBleAddress(opt_.device) && session_->Connectors().contains(CONN_BLE) ? CONN_BLE : CONN_FTDI};
    ConnectOn(links, 0, std::move(done));
  }

  // Tries the links from the i-th on.
  void ConnectOn(const std::vector<std::string>& links, size_t i, TDone done) {
    if (i >= links.size()) return done(Fail(kNoSensor, "no sensor answered"));
    const bool usb = links[i] == CONN_FTDI;
    auto next = [this, links, i, usb, done](int rc) {
      if (usb ? rc != kNoSensor || links.size() == 1 : rc != kNoSensor || links[i] == links.back()) return done(rc);
      ConnectOn(links, i + 1, done);
    };
    if (usb)
      ConnectUsb(std::move(next));
    else
      ConnectBle(std::move(next));
  }

  void ConnectUsb(TDone done) {
    Discover({CONN_FTDI}, [this, done](bool finished) {
      if (!finished) return done(Fail(kNoSensor, "the port search did not finish"));
      std::vector<std::string> candidates;
      for (const auto& [key, text] : found_[CONN_FTDI]) candidates.push_back(key);
      if (!opt_.device.empty()) {
        usb_->AddPort(opt_.device);  // used even when the system does not list it
        candidates = {opt_.device};
      }
      if (candidates.empty()) return done(Fail(kNoSensor, "no serial port found; is the sensor plugged in?"));
      TryPorts(candidates, 0, done);
    });
  }

  void TryPorts(const std::vector<std::string>& ports, size_t i, TDone done) {
    if (i >= ports.size())
      return done(Fail(kNoSensor, opt_.device.empty() ? "no sensor answered on any port"
                                                      : "no sensor answered on " + opt_.device));
    connectedLink_.clear();
    try {
      session_->Connect(CONN_FTDI, ports[i]);
    } catch (const std::exception& e) {
      if (!opt_.device.empty()) return done(Fail(kCannotOpen, e.what()));
      return TryPorts(ports, i + 1, done);
    }
    // The handshake ends by event (two silent attempts take about 4 s); a sensor that
    // answered counts once its start-up reads went out.
    WaitUntil(
        [this] {
          return connectedLink_ == CONN_FTDI || (usb_->DeviceState() != dsConnecting && !session_->StartingUp());
        },
        10000, [this, ports, i, done](bool) {
          if (session_->IsUSBConnected()) {
            link_ = CONN_FTDI;
            return done(kOk);
          }
          TryPorts(ports, i + 1, done);
        });
  }

  void ConnectBle(TDone done) {
    Discover({CONN_BLE}, [this, done](bool finished) {
      if (!finished) return done(Fail(kNoSensor, "the Bluetooth search did not finish"));
      std::vector<std::string> candidates;
      for (const auto& [key, text] : found_[CONN_BLE]) candidates.push_back(key);
      if (!opt_.device.empty()) {
        const auto it = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const std::string& k) { return strs::SameText(k, opt_.device); });
        if (it == candidates.end()) return done(Fail(kNoSensor, "no sensor " + opt_.device + " was found on Bluetooth"));
        candidates = {*it};
      }
      if (candidates.empty()) return done(Fail(kNoSensor, "no sensor was found on Bluetooth"));
      TryAddresses(candidates, 0, done);
    });
  }

  void TryAddresses(const std::vector<std::string>& addresses, size_t i, TDone done) {
    if (i >= addresses.size()) return done(Fail(kNoSensor, "no sensor answered on Bluetooth"));
    connectedLink_.clear();
    disconnected_ = false;
    session_->Connect(CONN_BLE, addresses[i]);
    // Connected once the services are known and the start-up reads went out.
    WaitUntil([this] { return connectedLink_ == CONN_BLE || disconnected_; }, 15000,
              [this, addresses, i, done](bool ended) {
                if (ended && connectedLink_ == CONN_BLE) {
                  link_ = CONN_BLE;
                  return done(kOk);
                }
                session_->Disconnect();
                TryAddresses(addresses, i + 1, done);
              });
  }

  ISL47xxDataPhys& Link() const { return *session_->Connectors().at(link_); }

  // Waits for the answers to the given requests, or until the time is up.
  void WaitFor(std::set<TCmdID> items, int msecs, TThen then) {
    WaitUntil(
        [this, items] {
          for (auto id : items)
            if (!seen_.contains(id)) return false;
          return true;
        },
        msecs, std::move(then));
  }

  // Until the frames of this item queued for the sensor have been written. Over USB the
  // polling refills the queue with pressure requests, so the queue as a whole is rarely empty.
  void Drain(TCmdID AItem, TThen then) {
    WaitUntil(
        [this, AItem] {
          return link_ == CONN_BLE ? ble_->Link().PendingTasks() == 0 : usb_->PendingFrames(AItem) == 0;
        },
        5000, std::move(then));
  }

  void Info() {
    session_->AskTempHumid();
    WaitFor({cmdDeviceName, cmdManufacturerName, cmdSerialNumber, cmdFirmwareRev, cmdHardwareRev, cmdSoftwareRev,
             cmdBatteryLevel, cmdMACAddress, cmdSensors, cmdFunctionality, cmdDateTime, cmdReportsAvailable,
             cmdAlgSensitivity, cmdThreshold, cmdTempHumid},
            10000, [this](bool complete) {
              const auto& s = *session_;
              ordered_json j = {{"deviceName", s.DeviceName()},
                                {"deviceType", s.DeviceType()},
                                {"manufacturerName", s.ManufacturerName()},
                                {"serialNumber", s.SerialNumber()},
                                {"firmwareRev", s.FirmwareRev()},
                                {"hardwareRev", s.HardwareRev()},
                                {"softwareRev", s.SoftwareRev()},
                                {"macAddress", s.MACAddress()},
                                {"batteryLevel", s.BatteryLevel()},
                                {"temperature", s.Temperature()},
                                {"humidity", s.Humidity()},
                                {"threshold", Round2(s.SLActivatPt())},
                                {"algSensitivity", Round2(s.AlgSensitivity())},
                                {"maskType", MaskName(s.MaskType())},
                                {"reportsAvailable", s.NrReportsAvailable()},
                                {"dateTime", IsoTime(s.DateTime())},
                                {"sensors", SensorsJson(s.Sensors())},
                                {"functionality", FunctionalityJson(s.DeviceFunctionality())}};
              Print(j);
              if (!complete)
                return Finish(
                    Fail(kIncomplete, "the sensor did not answer every request; some values are missing"));
              Finish(kOk);
            });
  }

  void Monitor() {
    session_->OnReceivedPressure = [](TSL47xxDeviceData*, const std::string&, TDateTime t, int32_t p) {
      Print(ordered_json{{"event", "pressure"}, {"time", IsoTime(t)}, {"value", p}});
    };
    session_->OnReceivedAlert = [](TSL47xxDeviceData*, const std::string&, TDateTime t, TAlertType a,
                                   const TBytes& d) {
      Print(ordered_json{{"event", "alert"},
                         {"time", IsoTime(t)},
                         {"code", AlertCodeText(d.empty() ? 0 : d[0])},
                         {"name", AlertTypeToString(a)},
                         {"data", Hex(d, "")}});
    };
    const int limit = opt_.seconds > 0 ? static_cast<int>(opt_.seconds * 1000) : 0;
    timeUp_ = false;
    if (limit) {
      timeLimit_.setSingleShot(true);
      timeLimit_.callOnTimeout([this] { timeUp_ = true; });
      timeLimit_.start(limit);
    }
    WaitUntil([this] { return timeUp_ || disconnected_ || gInterrupted; }, limit ? limit + 1000 : 24 * 3600 * 1000,
              [this](bool) {
                if (opt_.cloud.empty()) return MonitorEnd();
                // No new samples from here on; what is queued for the cloud leaves before we go.
                const bool wasDisconnected = disconnected_;
                Link().Disconnect();
                disconnected_ = wasDisconnected;
                if (TCloudOutbox* outbox = CloudOutbox()) outbox->SendNow();
                WaitUntil([] { return !CloudOutbox() || CloudOutbox()->Status().Waiting == 0; }, 15000,
                          [this](bool) {
                            std::fprintf(stderr, "sealora-cli: %d requests sent to %s\n", cloudSent_,
                                         opt_.cloud.c_str());
                            if (const TCloudOutbox* outbox = CloudOutbox(); outbox && outbox->Status().Waiting > 0)
                              std::fprintf(stderr,
                                           "sealora-cli: %lld records wait in the outbox (%s); they go with the "
                                           "next run that uploads\n",
                                           static_cast<long long>(outbox->Status().Waiting),
                                           outbox->Status().LastError.c_str());
                            MonitorEnd();
                          });
              });
  }

  void MonitorEnd() {
    if (disconnected_) {
      Print(ordered_json{{"event", "disconnected"}, {"time", IsoTime(TDateTime::Now())}});
      return Finish(Fail(kDisconnected, "the sensor was disconnected"));
    }
    Finish(kOk);
  }

  void SetClock() {
    seen_.erase(cmdDateTime);
    WaitFor({cmdDateTime}, 5000, [this](bool) {  // the start-up reads' clock answers
      seen_.erase(cmdDateTime);
      const TDateTime now = TDateTime::Now();
      session_->SetDateTime(now);
      // The sensor confirms the clock write, and the session then reads the clock back.
      WaitFor({cmdDateTime}, 5000, [this](bool confirmed) {
        if (!confirmed) return Finish(Fail(kIncomplete, "the sensor did not confirm the new clock"));
        std::printf("Sensor clock set to %s\n", session_->DateTime().Format("yyyy-mm-dd hh:nn:ss").c_str());
        Finish(kOk);
      });
    });
  }

  void SetThreshold() {
    if (opt_.args.size() != 1) return Finish(Fail(kUsage, "set-threshold takes one value"));
    const std::string& v = opt_.args[0];
    float value = 0;
    // The whole text, so that "45,5" is refused rather than read as 45.
    const auto parsed = std::from_chars(v.data(), v.data() + v.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != v.data() + v.size() || !std::isfinite(value))
      return Finish(Fail(kUsage, "set-threshold takes a number from 20.00 to 80.00 (hPa, a point before the "
                                 "decimals), not " + v));
    if (!(value >= 20.0f && value <= 80.0f))
      return Finish(Fail(kRefused, "the threshold must be from 20.00 to 80.00 hPa, not " + v));
    WaitFor({cmdThreshold}, 5000, [this, value](bool) {  // compare with the sensor's own value
      try {
        session_->SetSLActivatPt(value);
      } catch (const std::exception& e) {
        return Finish(Fail(kRefused, e.what()));
      }
      Drain(cmdSetThreshold, [this](bool) {
        seen_.erase(cmdThreshold);
        Link().Read(cmdThreshold);
        WaitFor({cmdThreshold}, 5000, [this](bool reported) {
          if (!reported) return Finish(Fail(kIncomplete, "the sensor did not report its threshold"));
          std::printf("Threshold %s\n", TGlobals::FormatThreshold(session_->SLActivatPt()).c_str());
          Finish(kOk);
        });
      });
    });
  }

  void SetName() {
    if (opt_.args.size() != 1) return Finish(Fail(kUsage, "set-name takes one name"));
    const std::string& name = opt_.args[0];
    if (name.empty() || name.size() > 9 || !TGlobals::String_ToData(name).size())
      return Finish(Fail(kRefused, "a sensor name has 1 to 9 characters"));
    WaitFor({cmdDeviceName}, 5000, [this, name](bool reported) {
      if (!reported) return Finish(Fail(kIncomplete, "the sensor did not report its name"));
      session_->SetDeviceName(name);
      Drain(cmdSetDeviceName, [this](bool sent) {
        if (!sent) return Finish(Fail(kIncomplete, "the new name could not be sent"));
        const auto show = [this] {
          std::printf("Sensor name %s\n", strs::VisibleControlChars(session_->DeviceName()).c_str());
          Finish(kOk);
        };
        // Over Bluetooth the name is what the stack saw at connection; the sensor is asked over USB only.
        if (link_ != CONN_FTDI) return show();
        seen_.erase(cmdDeviceName);
        Link().Read(cmdDeviceName);
        WaitFor({cmdDeviceName}, 5000, [this, show](bool again) {
          if (!again) return Finish(Fail(kIncomplete, "the sensor did not report its name"));
          show();
        });
      });
    });
  }

  void SetUser() {
    if (opt_.args.size() != 1) return Finish(Fail(kUsage, "set-user takes one name"));
    // An SL4720 is sent the default wearer when its name arrives; ours must come after that.
    WaitFor({cmdDeviceName}, 5000, [this](bool reported) {
      if (!reported) return Finish(Fail(kIncomplete, "the sensor did not report its name"));
      session_->SetUserName(opt_.args[0]);
      Drain(cmdUserName, [this](bool sent) {
        if (!sent) return Finish(Fail(kIncomplete, "the wearer's name could not be sent"));
        std::printf("Wearer %s\n", strs::VisibleControlChars(session_->UserName()).c_str());
        Finish(kOk);
      });
    });
  }

  void Reports() {
    WaitFor({cmdReportsAvailable, cmdDeviceName}, 5000, [this](bool reported) {
      if (!reported) return Finish(Fail(kIncomplete, "the sensor did not say how many reports it holds"));
      int wanted = session_->NrReportsAvailable();
      if (link_ == CONN_BLE) wanted = std::min(wanted, 16);  // the window reads no more over Bluetooth
      if (opt_.maxReports >= 0) wanted = std::min(wanted, opt_.maxReports);
      completed_ = 0;
      session_->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
        if (id == cmdHistoryRecord) ++completed_;
      };
      if (wanted <= 0) return ReportsEnd(wanted);
      session_->FillHistoryRecords(-1, wanted);
      // Reports the model rule skips (an SL4710 keeps only checks and breathing events) are
      // accounted for as they arrive; a sensor that falls silent ends the wait after a quiet spell.
      struct Quiet {
        int last = -1;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
      };
      const auto quiet = std::make_shared<Quiet>();
      WaitUntil(
          [this, wanted, quiet] {
            const int done = completed_ + session_->SkippedReports();
            if (done != quiet->last) {
              quiet->last = done;
              quiet->since = std::chrono::steady_clock::now();
            }
            return done >= wanted || std::chrono::steady_clock::now() - quiet->since > std::chrono::seconds(3);
          },
          10000 + wanted * 200, [this, wanted](bool) { ReportsEnd(wanted); });
    });
  }

  void ReportsEnd(int wanted) {
    const int completed = completed_;
    const int skipped = session_->SkippedReports();
    const auto& records = session_->HistoryRecords();
    const auto result = [](const THistoryRecord& r) { return r.Pass ? "passed" : r.Fail ? "failed" : ""; };
    if (opt_.format == "json") {
      ordered_json all = ordered_json::array();
      for (const auto& r : records)
        all.push_back({{"wearer", r->UserName},
                       {"time", IsoTime(r->DateTime)},
                       {"code", AlertCodeText(r->AlertType())},
                       {"type", AlertTypeToString(r->AlertType())},
                       {"result", result(*r)},
                       {"maskType", MaskName(r->MaskType)},
                       {"damaged", !r->CrcOk},
                       {"lowestPoint", r->LowestPoint / 100.0},
                       {"startPoint", r->StartPoint / 100.0},
                       {"endPoint", r->EndPoint / 100.0},
                       {"failPoint", r->FailPoint / 100.0},
                       {"samples", r->SamplesCount},
                       {"valueMeasured", r->ValueMeasured},
                       {"valueReference", r->ValueReference}});
      Print(all);
    } else {
      // A name from the sensor: its control characters shown (a tab or line break would shift
      // the columns, an escape code drive the terminal), and no formula for a spreadsheet.
      const auto field = [](const std::string& v) { return strs::InertCell(strs::VisibleControlChars(v)); };
      std::printf("wearer\ttime\ttype\tresult\tmask\tdamaged\n");
      for (const auto& r : records)
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", field(r->UserName).c_str(), r->DateTime.Format("yyyy-mm-dd hh:nn:ss").c_str(),
                    AlertTypeToString(r->AlertType()).c_str(), result(*r), MaskName(r->MaskType),
                    r->CrcOk ? "no" : "yes");
    }
    if (completed + skipped < wanted)
      return Finish(Fail(kIncomplete, "the sensor sent " + std::to_string(completed + skipped) + " of " +
                                          std::to_string(wanted) + " reports"));
    Finish(kOk);
  }

  // ---- waiting on the event loop

  // Looks at cond every 10 ms until it holds, the time is up or the run is interrupted,
  // then goes on with then(cond()). One wait at a time; at once when cond holds already.
  void WaitUntil(std::function<bool()> cond, int msecs, TThen then) {
    if (finished_) return;
    if (cond()) return then(true);
    waitCond_ = std::move(cond);
    waitThen_ = std::move(then);
    waitEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    tick_.start(10);
  }

  void Tick() {
    if (!waitCond_ || !(waitCond_() || gInterrupted || std::chrono::steady_clock::now() >= waitEnd_)) return;
    tick_.stop();
    const auto cond = std::move(waitCond_);
    const auto then = std::move(waitThen_);
    waitCond_ = nullptr;
    waitThen_ = nullptr;
    Safely([&] { then(cond()); });
  }

  // Runs a step; the data folder failing in it ends the run.
  void Safely(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::filesystem::filesystem_error& e) {
      Finish(DataFolderFail(e));
    }
  }

  void Finish(int code) {
    if (finished_) return;
    finished_ = true;
    tick_.stop();
    timeLimit_.stop();
    QCoreApplication::exit(code);
  }

  // Uploads as UseCloud with that address would. The changes stay in memory, so the
  // user's own settings stay as they are and no copy of them (passwords included) is made.
  void UseCloudFor(const std::string& address) {
    try {
      TGlobals::GetPhoneID();  // the installation keeps its identifier
    } catch (const std::exception&) {
      // Settings that cannot be written: the identifier lives for this run only.
    }
    Configuration().KeepChangesInMemory();
    Configuration().SetUseCloud(true);
    Configuration().SetUseDefaultCloudBaseAddress(false);
    Configuration().SetCloudAddress(address);
    Configuration().SetUseCloudMonitoring(true);
    ApplyCloudSettings();
  }

  Options opt_;
  int cloudSent_ = 0;
  std::unique_ptr<sim::VirtualSensor> sensor_;
  std::unique_ptr<sim::DemoUpdates> updates_;
  std::shared_ptr<sim::SimBleWorld> world_;
  std::unique_ptr<TSL47xxDeviceData> session_;
  TSL47xxDataPhysFTDI* usb_ = nullptr;
  TSL47xxDataPhysBLE* ble_ = nullptr;
  std::string link_;           // the link the sensor is on
  std::string connectedLink_;  // the link OnConnected named last
  std::map<std::string, std::map<std::string, std::string>> found_;  // link: key to name
  std::set<std::string> discovered_;
  bool disconnected_ = false;
  std::set<TCmdID> seen_;
  bool timeUp_ = false;
  int completed_ = 0;  // reports read
  // The one wait under way.
  QTimer tick_;
  QTimer timeLimit_;
  std::function<bool()> waitCond_;
  TThen waitThen_;
  std::chrono::steady_clock::time_point waitEnd_;
  bool finished_ = false;
  // The firmware installation under way: its client, progress and last state.
  std::unique_ptr<Progress> bar_;
  std::chrono::steady_clock::time_point installDeadline_;
  TDFUState dfuLast_ = dfuDisconnected;
  std::string dfuMessage_;
  std::unique_ptr<TSecureDFU> dfu_;
  bool installing_ = false;
  QTimer stopWatch_;  // looks for Ctrl+C while the client works
  std::string again_;  // the command that goes on with a transfer that stopped
  std::function<void()> noBootloader_;  // a resumed transfer whose bootloader is not there
};

}  // namespace

int main(int argc, char** argv) {
  // A PDF needs fonts, which come with a GUI application; it is drawn offscreen, never shown.
  bool printing = false;
  for (int i = 1; i < argc; ++i) printing |= std::string_view(argv[i]) == "pdf" || std::string_view(argv[i]).ends_with(".pdf");
  if (printing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::unique_ptr<QCoreApplication> application =
      printing ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication& app = *application;
  QCoreApplication::setApplicationName("sealora-cli");
  platform::InitMainThread();
  std::setlocale(LC_NUMERIC, "C");  // numbers in JSON and messages always use a point

  // Qt's own warnings (a missing BlueZ, say) are for developers; doctor tells the user in words.
  // They go to the log as they are.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    platform::LogQtMessage(type, context, text);
    if (type == QtCriticalMsg || type == QtFatalMsg || std::getenv("SEALORA_QT_MESSAGES"))
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  });
  QCommandLineParser parser;
  // The commands one a line; each command's own page (COMMAND --help) has its options and exit codes.
  const std::string description = "Scripting and service work on a Sealora sensor over USB or Bluetooth LE.\n\n" +
                                  CommandsOverview() +
                                  "\nExit codes: 0 done, 1 wrong usage, 2 value refused by the sensor's rules, 3 port cannot be opened,\n"
                                  "4 no sensor answering, 5 the sensor did not answer every request, 6 the sensor was disconnected\n"
                                  "while monitoring, 7 doctor found something in the way, 8 no newer firmware is offered, 9 the firmware\n"
                                  "update failed (run it again), 10 no update server is set up or it cannot be reached, 11 the data\n"
                                  "folder (settings, wearers) cannot be made or used, 12 the history cannot be opened, read or written,\n"
                                  "128 + the signal's number when a signal ended the run (130 for Ctrl+C), after the link is closed.\n\n"
                                  "Ports named in SEALORA_SERIAL_PORTS (separated by ':') are listed besides the FTDI adapters.";
  parser.setApplicationDescription(QString::fromStdString(description));
  parser.addHelpOption();
  const QCommandLineOption versionOption("version", "Show the program's version and end.");
  parser.addOption(versionOption);
  const QCommandLineOption link("link", "Use only this link: usb or ble.", "usb|ble");
  const QCommandLineOption device("device", "The sensor to use: a port path or a Bluetooth address.", "key");
  const QCommandLineOption port("port", "The same as --device, for a USB port.", "path");
  const QCommandLineOption trace("trace", "Write every USB frame sent and received to standard error.");
  const QCommandLineOption simOption("sim", "Work with a virtual sensor inside this program (both links).");
  const QCommandLineOption simModel("sim-model", "The virtual sensor's model: SL4710, SL4711 or SL4720.", "model");
  const QCommandLineOption seconds("seconds", "monitor: stop after this many seconds.", "n");
  const QCommandLineOption cloud("cloud", "monitor: upload to this cloud server as well.", "url");
  const QCommandLineOption max("max", "reports: read at most this many.", "n");
  const QCommandLineOption format("format", "reports and list: tsv or json; history: tsv, csv, json or pdf; cloud status: text or json.", "format");
  const QCommandLineOption from("from", "history: checks from this day or time on (2026-12-01, 2026-12-01T08:00).", "time");
  const QCommandLineOption to("to", "history: checks up to this day (inclusive) or time.", "time");
  const QCommandLineOption wearer("wearer", "history: checks of wearers whose name holds this text.", "text");
  const QCommandLineOption sensor("sensor", "history: checks of sensors whose serial or MAC holds this text.", "text");
  const QCommandLineOption result("result", "history: pass or fail.", "pass|fail");
  const QCommandLineOption separator("separator", "history: the CSV separator, comma or semicolon.", "comma|semicolon");
  const QCommandLineOption checkId("check", "history export: this check alone (its id from history list).", "id");
  const QCommandLineOption historyServer("history", "history: use this PostgreSQL server instead of the settings' "
                                         "(postgresql://user:password@host:port/database?sslmode=require); "
                                         "cloud status: read this history file instead of the station's.", "url|file");
  const QCommandLineOption server("server", "firmware: the update server (else the setting).", "url");
  const QCommandLineOption name("name", "firmware install: the bootloader's Bluetooth name.", "name");
  parser.addOptions({link, device, port, trace, simOption, simModel, seconds, cloud, max, format, server, name, from, to,
                     wearer, sensor, result, separator, checkId, historyServer});
  parser.addPositionalArgument("command", "What to do; see above.");
  parser.addPositionalArgument("value", "The value of set-threshold, set-name and set-user; firmware's step.",
                               "[value]");
  if (!parser.parse(app.arguments())) {
    std::fprintf(stderr, "sealora-cli: %s (see --help)\n", parser.errorText().toStdString().c_str());
    return kUsage;
  }
  const QStringList positional = parser.positionalArguments();
  // COMMAND --help and help COMMAND: that command's page; --help and help alone: the general one.
  const bool helpCommand = !positional.isEmpty() && positional.front() == "help";
  if (parser.isSet("help") || helpCommand) {
    const qsizetype at = helpCommand ? 1 : 0;
    if (positional.size() <= at) {
      std::fputs(parser.helpText().toStdString().c_str(), stdout);
      return kOk;
    }
    const std::string command = positional[at].toStdString();
    const std::string page = CommandHelp(command);
    if (page.empty()) return Fail(kUsage, "there is no command " + command + " (see --help)");
    std::fputs(page.c_str(), stdout);
    return kOk;
  }
  if (parser.isSet(versionOption)) {
    std::printf("sealora-cli %s\n", TGlobals::Version().c_str());
    return kOk;
  }
  if (positional.isEmpty()) {
    std::fputs(parser.helpText().toStdString().c_str(), stderr);
    return kUsage;
  }
  Options opt;
  opt.command = positional.front().toStdString();
  for (qsizetype i = 1; i < positional.size(); ++i) opt.args.push_back(positional[i].toStdString());
  opt.link = parser.value(link).toLower().toStdString();
  if (!opt.link.empty() && opt.link != "usb" && opt.link != "ble") return Fail(kUsage, "--link takes usb or ble");
  opt.device = parser.value(parser.isSet(device) ? device : port).toStdString();
  opt.trace = parser.isSet(trace);
  opt.sim = parser.isSet(simOption);
  // The log: the program's own messages are on standard error already. A virtual sensor's run
  // logs apart, as it keeps its files apart.
  platform::StartLog({.Dir = opt.sim ? platform::LogDir() / "sim" : std::filesystem::path(),
                      .Program = "sealora-cli",
                      .EchoToStderr = false});
  // The command alone: values may hold a password or a wearer's name.
  static const std::set<std::string> subcommands = {"history", "cloud", "firmware"};
  platform::LogInfo("cli", "sealora-cli " + TGlobals::Version() + " started: " + opt.command +
                               (opt.args.empty() || !subcommands.contains(opt.command) ? "" : " " + opt.args.front()) + (opt.sim ? " (virtual sensor)" : ""));

  if (parser.isSet(simModel)) opt.simModel = parser.value(simModel).toUpper().toStdString();
  if (opt.simModel != "SL4710" && opt.simModel != "SL4711" && opt.simModel != "SL4720")
    return Fail(kUsage, "--sim-model takes SL4710, SL4711 or SL4720");
  bool ok = true;
  if (parser.isSet(seconds)) {
    opt.seconds = parser.value(seconds).toDouble(&ok);
    if (!ok || opt.seconds <= 0) return Fail(kUsage, "--seconds needs a positive number");
  }
  opt.cloud = parser.value(cloud).toStdString();
  if (parser.isSet(max)) {
    opt.maxReports = parser.value(max).toInt(&ok);
    if (!ok || opt.maxReports < 0) return Fail(kUsage, "--max needs a whole number");
  }
  if (opt.command == "history") {
    for (const QCommandLineOption* o : {&link, &device, &port, &trace, &simOption, &simModel, &seconds, &cloud, &max,
                                        &server, &name})
      if (parser.isSet(*o)) return Fail(kUsage, "--" + o->names().front().toStdString() + " does not go with history");
    THistoryArgs h;
    h.Action = opt.args.empty() ? "" : opt.args.front();
    const size_t wants = h.Action == "list" ? 1 : 2;
    if ((h.Action != "list" && h.Action != "export" && h.Action != "backup") || opt.args.size() != wants)
      return Fail(kUsage, "history takes list, export FILE or backup FILE");
    if (wants == 2) h.File = opt.args[1];
    if (h.Action == "backup" && (parser.isSet(format) || parser.isSet(from) || parser.isSet(to) ||
                                 parser.isSet(wearer) || parser.isSet(sensor) || parser.isSet(result) ||
                                 parser.isSet(separator) || parser.isSet(checkId)))
      return Fail(kUsage, "history backup copies everything and takes no filter or format");
    h.Format = parser.value(format).toLower().toStdString();
    static const std::set<std::string> kFormats = {"", "tsv", "csv", "json", "pdf"};
    if (!kFormats.contains(h.Format)) return Fail(kUsage, "--format takes tsv, csv, json or pdf with history");
    for (const auto& [option, end] : {std::pair{&from, false}, std::pair{&to, true}}) {
      if (!parser.isSet(*option)) continue;
      const auto at = ParseCliTime(parser.value(*option).toStdString(), end);
      if (!at) return Fail(kUsage, "--" + option->names().front().toStdString() + " takes a day like 2026-12-01 or a time like 2026-12-01T08:30");
      (end ? h.Filter.To : h.Filter.From) = at;
    }
    h.Filter.Wearer = parser.value(wearer).toStdString();
    h.Filter.Sensor = parser.value(sensor).toStdString();
    if (parser.isSet(result)) {
      const QString r = parser.value(result).toLower();
      if (r != "pass" && r != "fail") return Fail(kUsage, "--result takes pass or fail");
      h.Filter.Passed = r == "pass";
    }
    if (parser.isSet(separator)) {
      const QString sep = parser.value(separator).toLower();
      if (sep == "comma" || sep == ",") h.Separator = ',';
      else if (sep == "semicolon" || sep == ";") h.Separator = ';';
      else return Fail(kUsage, "--separator takes comma or semicolon");
    }
    h.Check = parser.value(checkId).toStdString();
    if (parser.isSet(historyServer)) {
      try {
        h.Server = history::TServerAddress::Parse(parser.value(historyServer).toStdString());
      } catch (const std::invalid_argument& e) {
        return Fail(kUsage, std::string("--history: ") + e.what());
      }
    }
    try {
      const int rc = RunHistory(h);
      UseHistoryService(nullptr);
      return rc;
    } catch (const std::filesystem::filesystem_error& e) {
      return DataFolderFail(e);
    }
  }
  if (opt.command == "cloud") {
    for (const QCommandLineOption* o : {&link, &device, &port, &trace, &simOption, &simModel, &seconds, &cloud, &max,
                                        &server, &name, &from, &to, &wearer, &sensor, &result, &separator, &checkId})
      if (parser.isSet(*o))
        return Fail(kUsage, "--" + o->names().front().toStdString() + " does not go with cloud status");
    if (opt.args.size() != 1 || opt.args.front() != "status") return Fail(kUsage, "cloud takes status");
    TCloudStatusArgs c;
    const QString f = parser.value(format).toLower();
    if (parser.isSet(format) && f != "text" && f != "json")
      return Fail(kUsage, "--format takes text or json with cloud status");
    c.Json = f == "json";
    // Empty: the station's own file, as without the option.
    const std::string file = parser.value(historyServer).toStdString();
    if (file.starts_with("postgres"))
      return Fail(kUsage, "cloud status reads a history file: the outbox is kept in the station's file, never on a server");
    c.File = file;
    try {
      return RunCloudStatus(c);
    } catch (const std::filesystem::filesystem_error& e) {
      return DataFolderFail(e);
    }
  }
  for (const QCommandLineOption* o : {&from, &to, &wearer, &sensor, &result, &separator, &checkId, &historyServer})
    if (parser.isSet(*o)) return Fail(kUsage, "--" + o->names().front().toStdString() + " goes with history");
  if (parser.isSet(format)) {
    opt.format = parser.value(format).toStdString();
    if (opt.format != "tsv" && opt.format != "json") return Fail(kUsage, "--format takes tsv or json");
  }
  // Options that belong to one command only.
  if ((parser.isSet(seconds) || parser.isSet(cloud)) && opt.command != "monitor")
    return Fail(kUsage, "--seconds and --cloud go with monitor");
  if (parser.isSet(max) && opt.command != "reports") return Fail(kUsage, "--max goes with reports");
  if (parser.isSet(format) && opt.command != "reports" && opt.command != "list")
    return Fail(kUsage, "--format goes with reports and list");
  opt.server = parser.value(server).toStdString();
  opt.bootloader = parser.value(name).toStdString();
  if ((parser.isSet(server) || parser.isSet(name)) && opt.command != "firmware")
    return Fail(kUsage, "--server and --name go with firmware");
  if (opt.command == "firmware") {
    static const std::set<std::string> kSubs = {"check", "download", "update", "install"};
    if (opt.args.empty() || !kSubs.contains(opt.args.front()))
      return Fail(kUsage, "firmware takes check, download, update or install PACKAGE.zip");
    if (opt.args.size() != (opt.args.front() == "install" ? 2u : 1u))
      return Fail(kUsage, opt.args.front() == "install" ? "firmware install takes the package's path"
                                                        : "firmware " + opt.args.front() + " takes no value");
  } else {
    const bool takesValue = opt.command == "set-threshold" || opt.command == "set-name" || opt.command == "set-user";
    if (opt.args.size() != (takesValue ? 1u : 0u))
      return Fail(kUsage, takesValue ? opt.command + " takes one value" : opt.command + " takes no value");
  }

  // Ctrl+C and a polite kill end the run through the normal way out, which closes the link.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGHUP, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // A virtual sensor's run keeps its settings, wearers, history and outbox in a folder of its
    // own, so the station's real files never see it; it is there again for the next --sim run.
    if (opt.sim) platform::UseDataDir(platform::DataDir() / "sim");
    OpenHistory();
    if (!History()->OpenError().empty())
      std::fprintf(stderr, "sealora-cli: %s; checks are not kept in the history\n", History()->OpenError().c_str());
    // What the sensor reports for the cloud waits on disk until the server takes it.
    if (opt.command == "monitor" || opt.command == "reports") OpenCloudOutbox(History()->Options().File);
    int rc = kOk;
    {
      Cli cli(std::move(opt));
      QTimer::singleShot(0, &app, [&cli] { cli.Start(); });
      rc = QCoreApplication::exec();
    }
    // As shells expect: a run ended by a signal says which, after it has closed the link and
    // removed its files.
    if (gSignal != 0) rc = 128 + gSignal;
    platform::LogInfo("cli", "ended with exit code " + std::to_string(rc));
    // After the session and its recorder, before the application.
    UseCloudOutbox(nullptr);
    UseHistoryService(nullptr);
    return rc;
  } catch (const std::filesystem::filesystem_error& e) {
    UseCloudOutbox(nullptr);
    UseHistoryService(nullptr);
    return DataFolderFail(e);
  }
}
