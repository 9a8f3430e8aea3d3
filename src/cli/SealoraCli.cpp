// sealora-cli: the command-line front end for scripting and service work on a
// sensor connected over USB.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/MainThread.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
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
};

std::atomic<bool> gInterrupted{false};

void OnSignal(int) { gInterrupted = true; }

const char* kUsageText =
    "usage: sealora-cli [--port NAME] [--trace] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                  the serial ports a sensor may be on\n"
    "  info                  the sensor's identity, capabilities and readings as one JSON object\n"
    "  monitor [--seconds N] [--cloud URL]\n"
    "                        pressure samples and alerts as JSON lines, until interrupted or N seconds;\n"
    "                        with --cloud, uploads them to that cloud server while monitoring\n"
    "  set-clock             set the sensor's clock to this computer's\n"
    "  set-threshold X       set the check activation threshold (20.00 to 80.00)\n"
    "  set-name NAME         set the user part of the sensor's name (1 to 9 characters)\n"
    "  set-user NAME         send the wearer's name (up to 10 characters)\n"
    "  reports [--max N] [--format tsv|json]\n"
    "                        the reports stored in the sensor, newest first\n"
    "\n"
    "Options:\n"
    "  --port NAME  use this port from 'list'; without it, the first port whose sensor answers\n"
    "  --trace      write every frame sent and received to standard error\n"
    "\n"
    "Ports named in SEALORA_SERIAL_PORTS (separated by ':') are listed besides the FTDI adapters.\n";

// Runs the event loop until cond holds or the time is up; false on time-out or interrupt.
bool WaitUntil(const std::function<bool()>& cond, int msecs) {
  if (cond()) return true;
  QEventLoop loop;
  QTimer tick;
  tick.callOnTimeout([&] {
    if (cond() || gInterrupted) loop.quit();
  });
  tick.start(10);
  QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
  loop.exec();
  return cond();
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

void Print(const ordered_json& j) {
  std::fputs((j.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "sealora-cli: %s\n", message.c_str());
  return code;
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
  std::string port;
  bool trace = false;
  std::string command;
  std::vector<std::string> args;
};

class Cli {
 public:
  explicit Cli(Options o) : opt_(std::move(o)) {
    TTransportFactories factories;
    factories[CONN_FTDI] = [this](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      auto t = std::make_shared<TSL47xxDataPhysFTDI>(owner, name);
      t->SetDiscoveryDelay(0);
      if (opt_.trace)
        t->OnTrace = [](bool sent, const TBytes& frame) {
          const std::string line = TDateTime::Now().Format("hh:nn:ss.zzz") + (sent ? " -> " : " <- ") +
                                   Hex(frame, " ") + "\n";
          std::fputs(line.c_str(), stderr);
        };
      usb_ = t.get();
      return t;
    };
    factories[CONN_CLOUD] = [](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      return std::make_shared<TSL47xxDataPhysCloud>(owner, name);
    };
    session_ = std::make_unique<TSL47xxDeviceData>(factories);
    session_->OnCloudSend = [this](TSL47xxDeviceData*) { ++cloudSent_; };
    session_->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string&, const TDevicesDict& d) {
      ports_.clear();
      for (const auto& [key, text] : d) ports_.push_back(key);
      discovered_ = true;
    };
    session_->OnReceivedData = [this](TSL47xxDeviceData*, const std::string&, TCmdID id) { seen_.insert(id); };
    session_->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      seen_.insert(id);
    };
    session_->OnDisconnected = [this](TSL47xxDeviceData*, const std::string&) { disconnected_ = true; };
  }

  // Checks the command's arguments before any port is touched.
  int CheckArguments() {
    if (opt_.command == "monitor") {
      for (size_t i = 0; i < opt_.args.size(); ++i) {
        if (opt_.args[i] == "--seconds" && i + 1 < opt_.args.size()) {
          const std::string& v = opt_.args[++i];
          if (std::from_chars(v.data(), v.data() + v.size(), seconds_).ec != std::errc() || seconds_ <= 0)
            return Fail(kUsage, "--seconds needs a positive number");
        } else if (opt_.args[i] == "--cloud" && i + 1 < opt_.args.size()) {
          cloud_ = opt_.args[++i];
        } else {
          return Fail(kUsage, "monitor takes --seconds N and --cloud URL");
        }
      }
      if (!cloud_.empty()) UseCloudFor(cloud_);
    }
    if (opt_.command == "reports") {
      for (size_t i = 0; i < opt_.args.size(); ++i) {
        const std::string& a = opt_.args[i];
        if (a == "--max" && i + 1 < opt_.args.size()) {
          const std::string& v = opt_.args[++i];
          if (std::from_chars(v.data(), v.data() + v.size(), maxReports_).ec != std::errc() || maxReports_ < 0)
            return Fail(kUsage, "--max needs a whole number");
        } else if (a == "--format" && i + 1 < opt_.args.size() &&
                   (opt_.args[i + 1] == "tsv" || opt_.args[i + 1] == "json")) {
          format_ = opt_.args[++i];
        } else {
          return Fail(kUsage, "reports takes --max N and --format tsv|json");
        }
      }
    }
    return kOk;
  }

  ~Cli() {
    if (session_) session_->Disconnect();
    session_.reset();
  }

  int Run() {
    const std::string& c = opt_.command;
    if (const int rc = CheckArguments(); rc != kOk) return rc;
    // A file that exists but cannot be read is left alone; say so rather than work on silently.
    for (const std::string* error : {&Configuration().LoadError(), &dmDb().LoadError()})
      if (!error->empty()) std::fprintf(stderr, "sealora-cli: %s; it is left as it is\n", error->c_str());
    if (c == "list") return List();
    const int rc = ConnectSensor();
    if (rc != kOk) return rc;
    if (c == "info") return Info();
    if (c == "monitor") return Monitor();
    if (c == "set-clock") return SetClock();
    if (c == "set-threshold") return SetThreshold();
    if (c == "set-name") return SetName();
    if (c == "set-user") return SetUser();
    if (c == "reports") return Reports();
    return Fail(kUsage, "unknown command " + c);
  }

 private:
  bool Discover() {
    discovered_ = false;
    session_->DiscoverDevices(CONN_FTDI);
    return WaitUntil([this] { return discovered_; }, 5000);
  }

  int List() {
    if (!Discover()) return Fail(kNoSensor, "the port search did not finish");
    for (const auto& p : ports_) std::printf("usb\t%s\n", p.c_str());
    return kOk;
  }

  int ConnectSensor() {
    if (!Discover()) return Fail(kNoSensor, "the port search did not finish");
    std::vector<std::string> candidates = ports_;
    if (!opt_.port.empty()) {
      if (std::find(ports_.begin(), ports_.end(), opt_.port) == ports_.end())
        return Fail(kCannotOpen, "port " + opt_.port + " is not listed (see 'sealora-cli list')");
      candidates = {opt_.port};
    }
    if (candidates.empty()) return Fail(kNoSensor, "no serial port found; is the sensor plugged in?");
    for (const auto& port : candidates) {
      try {
        session_->Connect(CONN_FTDI, port);
      } catch (const std::exception& e) {
        if (!opt_.port.empty()) return Fail(kCannotOpen, e.what());
        continue;
      }
      if (session_->IsUSBConnected()) return kOk;
    }
    return Fail(kNoSensor, opt_.port.empty() ? "no sensor answered on any port" : "no sensor answered on " + opt_.port);
  }

  // Waits for the answers to the given requests, or until the time is up.
  bool WaitFor(std::set<TCmdID> items, int msecs) {
    return WaitUntil(
        [&] {
          for (auto id : items)
            if (!seen_.contains(id)) return false;
          return true;
        },
        msecs);
  }

  bool Drain() { return WaitUntil([this] { return usb_->PendingFrames() == 0; }, 5000); }

  int Info() {
    session_->AskTempHumid();
    const bool complete = WaitFor({cmdDeviceName, cmdManufacturerName, cmdSerialNumber, cmdFirmwareRev,
                                   cmdHardwareRev, cmdSoftwareRev, cmdBatteryLevel, cmdMACAddress, cmdSensors,
                                   cmdFunctionality, cmdDateTime, cmdReportsAvailable, cmdAlgSensitivity,
                                   cmdThreshold, cmdTempHumid},
                                  10000);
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
                      {"dateTime", s.DateTime().Format("yyyy-mm-dd hh:nn:ss")},
                      {"sensors", SensorsJson(s.Sensors())},
                      {"functionality", FunctionalityJson(s.DeviceFunctionality())}};
    Print(j);
    if (!complete) return Fail(kIncomplete, "the sensor did not answer every request; some values are missing");
    return kOk;
  }

  int Monitor() {
    session_->OnReceivedPressure = [](TSL47xxDeviceData*, const std::string&, TDateTime t, int32_t p) {
      Print(ordered_json{{"event", "pressure"}, {"time", t.Format("yyyy-mm-dd hh:nn:ss.zzz")}, {"value", p}});
    };
    session_->OnReceivedAlert = [](TSL47xxDeviceData*, const std::string&, TDateTime t, TAlertType a,
                                   const TBytes& d) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", d.empty() ? 0 : d[0]);
      Print(ordered_json{{"event", "alert"},
                         {"time", t.Format("yyyy-mm-dd hh:nn:ss.zzz")},
                         {"code", code},
                         {"name", AlertTypeToString(a)},
                         {"data", Hex(d, "")}});
    };
    const int limit = seconds_ > 0 ? static_cast<int>(seconds_ * 1000) : 0;
    bool timeUp = false;
    if (limit) QTimer::singleShot(limit, [&] { timeUp = true; });
    WaitUntil([&] { return timeUp || disconnected_ || gInterrupted; }, limit ? limit + 1000 : 24 * 3600 * 1000);
    if (!cloud_.empty()) {
      // No new samples from here on; what is queued for the cloud leaves before we go.
      const bool wasDisconnected = disconnected_;
      session_->Connectors().at(CONN_FTDI)->Disconnect();
      disconnected_ = wasDisconnected;
      const auto it = session_->Connectors().find(CONN_CLOUD);
      const auto* cloud = it == session_->Connectors().end() ? nullptr
                                                             : dynamic_cast<TSL47xxDataPhysCloud*>(it->second.get());
      WaitUntil([&] { return !cloud || !cloud->RESTSender() || cloud->RESTSender()->Pending() == 0; }, 15000);
      std::fprintf(stderr, "sealora-cli: %d requests sent to %s\n", cloudSent_, cloud_.c_str());
    }
    if (disconnected_) {
      Print(ordered_json{{"event", "disconnected"}, {"time", TDateTime::Now().Format("yyyy-mm-dd hh:nn:ss.zzz")}});
      return Fail(kDisconnected, "the sensor was disconnected");
    }
    return kOk;
  }

  int SetClock() {
    seen_.erase(cmdDateTime);
    WaitFor({cmdDateTime}, 5000);  // the start-up reads' clock answers
    seen_.erase(cmdDateTime);
    const TDateTime now = TDateTime::Now();
    session_->SetDateTime(now);
    // The sensor confirms the clock write, and the session then reads the clock back.
    if (!WaitFor({cmdDateTime}, 5000)) return Fail(kIncomplete, "the sensor did not confirm the new clock");
    std::printf("Sensor clock set to %s\n", session_->DateTime().Format("yyyy-mm-dd hh:nn:ss").c_str());
    return kOk;
  }

  int SetThreshold() {
    if (opt_.args.size() != 1) return Fail(kUsage, "set-threshold takes one value");
    const std::string& v = opt_.args[0];
    float value = 0;
    if (std::from_chars(v.data(), v.data() + v.size(), value).ec != std::errc())
      return Fail(kUsage, "not a number: " + v);
    WaitFor({cmdThreshold}, 5000);  // compare with the sensor's own value
    try {
      session_->SetSLActivatPt(value);
    } catch (const std::exception& e) {
      return Fail(kRefused, e.what());
    }
    Drain();
    seen_.erase(cmdThreshold);
    session_->Connectors().at(CONN_FTDI)->Read(cmdThreshold);
    if (!WaitFor({cmdThreshold}, 5000)) return Fail(kIncomplete, "the sensor did not report its threshold");
    std::printf("Threshold %s\n", TGlobals::FormatThreshold(session_->SLActivatPt()).c_str());
    return kOk;
  }

  int SetName() {
    if (opt_.args.size() != 1) return Fail(kUsage, "set-name takes one name");
    const std::string& name = opt_.args[0];
    if (name.empty() || name.size() > 9 || !TGlobals::String_ToData(name).size())
      return Fail(kRefused, "a sensor name has 1 to 9 characters");
    if (!WaitFor({cmdDeviceName}, 5000)) return Fail(kIncomplete, "the sensor did not report its name");
    session_->SetDeviceName(name);
    Drain();
    seen_.erase(cmdDeviceName);
    session_->Connectors().at(CONN_FTDI)->Read(cmdDeviceName);
    if (!WaitFor({cmdDeviceName}, 5000)) return Fail(kIncomplete, "the sensor did not report its name");
    std::printf("Sensor name %s\n", session_->DeviceName().c_str());
    return kOk;
  }

  int SetUser() {
    if (opt_.args.size() != 1) return Fail(kUsage, "set-user takes one name");
    // An SL4720 is sent the default wearer when its name arrives; ours must come after that.
    if (!WaitFor({cmdDeviceName}, 5000)) return Fail(kIncomplete, "the sensor did not report its name");
    session_->SetUserName(opt_.args[0]);
    if (!Drain()) return Fail(kIncomplete, "the wearer's name could not be sent");
    std::printf("Wearer %s\n", session_->UserName().c_str());
    return kOk;
  }

  int Reports() {
    if (!WaitFor({cmdReportsAvailable, cmdDeviceName}, 5000))
      return Fail(kIncomplete, "the sensor did not say how many reports it holds");
    int wanted = session_->NrReportsAvailable();
    if (maxReports_ >= 0) wanted = std::min(wanted, maxReports_);
    int completed = 0;
    session_->OnReceivedCmdAnswer = [&](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      if (id == cmdHistoryRecord) ++completed;
    };
    if (wanted > 0) {
      session_->FillHistoryRecords(-1, wanted);
      // Reports the model rule skips (an SL4710 keeps only checks and breathing events) are
      // accounted for as they arrive; a sensor that falls silent ends the wait after a quiet spell.
      int last = -1;
      auto quietSince = std::chrono::steady_clock::now();
      WaitUntil(
          [&] {
            const int done = completed + session_->SkippedReports();
            if (done != last) {
              last = done;
              quietSince = std::chrono::steady_clock::now();
            }
            return done >= wanted || std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(3);
          },
          10000 + wanted * 200);
    }
    const int skipped = session_->SkippedReports();
    const auto& records = session_->HistoryRecords();
    const auto result = [](const THistoryRecord& r) { return r.Pass ? "passed" : r.Fail ? "failed" : ""; };
    if (format_ == "json") {
      ordered_json all = ordered_json::array();
      for (const auto& r : records)
        all.push_back({{"wearer", r->UserName},
                       {"time", r->DateTime.Format("yyyy-mm-dd hh:nn:ss")},
                       {"code", r->AlertType()},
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
      // A tab or line break inside a name would shift the columns.
      const auto field = [](std::string v) {
        for (char& ch : v)
          if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
        return v;
      };
      std::printf("wearer\ttime\ttype\tresult\tmask\tdamaged\n");
      for (const auto& r : records)
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", field(r->UserName).c_str(), r->DateTime.Format("yyyy-mm-dd hh:nn:ss").c_str(),
                    AlertTypeToString(r->AlertType()).c_str(), result(*r), MaskName(r->MaskType),
                    r->CrcOk ? "no" : "yes");
    }
    if (completed + skipped < wanted)
      return Fail(kIncomplete, "the sensor sent " + std::to_string(completed + skipped) + " of " +
                                   std::to_string(wanted) + " reports");
    return kOk;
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
  }

  Options opt_;
  double seconds_ = 0;
  std::string cloud_;
  int cloudSent_ = 0;
  int maxReports_ = -1;
  std::string format_ = "tsv";
  std::unique_ptr<TSL47xxDeviceData> session_;
  TSL47xxDataPhysFTDI* usb_ = nullptr;
  std::vector<std::string> ports_;
  bool discovered_ = false;
  bool disconnected_ = false;
  std::set<TCmdID> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  platform::InitMainThread();
  std::setlocale(LC_NUMERIC, "C");  // numbers in JSON and messages always use a point
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      opt.port = args[++i];
    } else if (args[i] == "--trace") {
      opt.trace = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (args[i].starts_with("--")) {
      std::fputs(kUsageText, stderr);
      return kUsage;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  opt.command = args[i];
  opt.args.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  Cli cli(std::move(opt));
  return cli.Run();
}
