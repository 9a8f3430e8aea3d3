#include "cli/Doctor.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QMap>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <fstream>
#include <optional>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include "links/Norv.Posix.ComPort.h"

namespace fs = std::filesystem;

namespace {

const char* const kRule = "70-sealora.rules";
const char* const kBrlttyRule = "85-brltty.rules";
const char* const kDialoutFix = "sudo usermod -aG dialout $USER   (then log out and in again)";

// The rule's lines that udev reads: comments left out.
std::vector<std::string> RuleLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') lines.push_back(line);
  }
  return lines;
}

bool RuleSays(const fs::path& p, const std::string& text) {
  for (const auto& line : RuleLines(p))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool ProcessRunning(const fs::path& AProc, const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(AProc, ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (SysfsText(entry.path() / "comm") == name) return true;
  }
  return false;
}

// The rule of that name udev follows: one in /etc stands for those in /run and the system's folders.
std::optional<fs::path> EffectiveRule(const fs::path& ARoot, const std::string& AName) {
  for (const char* dir : {"etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d", "lib/udev/rules.d"}) {
    std::error_code ec;
    const fs::path p = ARoot / dir / AName;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return p;
  }
  return std::nullopt;
}

// Masked: a link to /dev/null or an empty file, which udev takes as no rule at all.
bool Masked(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(p, ec) && fs::read_symlink(p, ec) == "/dev/null") return true;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == 0;
}

#ifndef _WIN32
bool InGroup(const std::string& group) {
  const struct group* g = getgrnam(group.c_str());
  if (!g) return false;
  if (getegid() == g->gr_gid) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == g->gr_gid) return true;
  return false;
}
#endif

// What is found on this computer's files, with no bus to ask.
struct TLocal {
  std::vector<Finding> Radio;  // rfkill
  std::vector<Finding> Usb;
};

TLocal ExamineFiles(const TDoctorPlaces& APlaces) {
  TLocal out;
  const fs::path root = APlaces.Root;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/class/rfkill", ec)) {
    if (SysfsText(entry.path() / "type") != "bluetooth") continue;
    if (SysfsText(entry.path() / "hard") == "1")
      out.Radio.push_back({false, "Bluetooth is switched off by a hardware switch", "turn the computer's wireless switch on"});
    else if (SysfsText(entry.path() / "soft") == "1")
      out.Radio.push_back({false, "Bluetooth is blocked (rfkill)", "rfkill unblock bluetooth"});
  }

#ifndef _WIN32
  std::vector<Finding>& usb = out.Usb;
  // The driver and the ports.
  const char* extra = std::getenv("SEALORA_SERIAL_PORTS");
  const std::vector<std::string> ports =
      ListSerialPorts((root / "sys/class/tty").string(), true, extra ? extra : "");
  const bool driver =
      fs::exists(root / "sys/bus/usb-serial/drivers/ftdi_sio", ec) || fs::exists(root / "sys/module/ftdi_sio", ec);
  if (ports.empty())
    usb.push_back(driver ? Finding{true, "no FTDI serial port is plugged in now", ""}
                         : Finding{true, "no FTDI serial port is plugged in, and the ftdi_sio driver is not loaded",
                                   "sudo modprobe ftdi_sio"});
  else
    for (const auto& p : ports) usb.push_back({true, "serial port " + p, ""});

  // The right to open them: our udev rule gives the port to the user at the computer (uaccess);
  // the dialout group gives every port to its members. Either will do.
  const std::optional<fs::path> rule = EffectiveRule(root, kRule);
  const bool ruleActive = rule && !Masked(*rule);
  const bool uaccess = ruleActive && RuleSays(*rule, "uaccess");
  // Installed under /usr/local, where udev does not look.
  const fs::path local = root / "usr/local/lib/udev/rules.d" / kRule;
  const std::string ruleFix =
      !rule && fs::exists(local, ec)
          ? std::string("sudo cp /usr/local/lib/udev/rules.d/") + kRule +
                " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger"
          : std::string("install the program's package: it puts its udev rule ") + kRule +
                " in /usr/lib/udev/rules.d (then plug the sensor in again)";
  const std::string accessFix = ruleFix + "\n" + kDialoutFix;
  const bool root_ = APlaces.IsRoot ? APlaces.IsRoot() : geteuid() == 0;
  const bool dialout = APlaces.InGroup ? APlaces.InGroup("dialout") : InGroup("dialout");
  if (root_)
    usb.push_back({true, "running as root: serial ports can be opened", ""});
  else if (uaccess)
    usb.push_back({true, std::string("the udev rule ") + kRule +
                             " gives the sensor's port to the user at this computer (uaccess)", ""});
  else if (dialout)
    usb.push_back({true, "you are in the dialout group, so serial ports can be opened", ""});
  else
    usb.push_back({false,
                   std::string("neither the udev rule ") + kRule +
                       " (uaccess) nor the dialout group lets you open the sensor's serial port; either fix will do",
                   accessFix});
  for (const auto& p : ports)
    if (::access(p.c_str(), R_OK | W_OK) != 0) usb.push_back({false, "you may not open " + p, accessFix});

  // ModemManager probes new serial ports for a modem and holds them meanwhile, unless told not to.
  if (!ProcessRunning(root / "proc", "ModemManager"))
    usb.push_back({true, "ModemManager is not running", ""});
  else if (ruleActive && RuleSays(*rule, "ID_MM_DEVICE_IGNORE"))
    usb.push_back({true, std::string("ModemManager leaves the sensor's port alone (") + kRule + ")", ""});
  else
    usb.push_back({false, "ModemManager is running and probes the sensor's serial port as a modem, holding it for a while",
                   ruleFix + "\nsudo systemctl disable --now ModemManager   (only if no mobile broadband modem is used)"});

  // brltty's udev rule takes FTDI adapters for Braille displays and closes them under us. Its rule
  // is masked, never the package removed: that is someone's screen reader.
  const std::optional<fs::path> brltty = EffectiveRule(root, kBrlttyRule);
  const auto grabsFtdi = [](const fs::path& p) {
    return RuleSays(p, "\"403/") || RuleSays(p, "idVendor}==\"0403\"");
  };
  if (!brltty)
    usb.push_back({true, "brltty does not stand in the way", ""});
  else if (Masked(*brltty))
    usb.push_back({true, "brltty's udev rule is masked: it leaves FTDI adapters alone", ""});
  else if (!grabsFtdi(*brltty))
    usb.push_back({true, "brltty's udev rule leaves FTDI adapters alone", ""});
  else if (brltty->parent_path() == root / "etc/udev/rules.d")
    usb.push_back({false, "brltty's udev rule in /etc takes FTDI adapters (USB sensors) for Braille displays",
                   std::string("remove the lines with 403/ (FTDI) from /etc/udev/rules.d/") + kBrlttyRule +
                       ", then: sudo udevadm control --reload"});
  else
    usb.push_back({false, "brltty's udev rule takes FTDI adapters (USB sensors) for Braille displays",
                   std::string("sudo ln -s /dev/null /etc/udev/rules.d/") + kBrlttyRule +
                       " && sudo udevadm control --reload   (brltty stays for Braille displays)"});
#endif
  return out;
}

using TInterfaces = QMap<QString, QVariantMap>;
using TObjects = QMap<QDBusObjectPath, TInterfaces>;

// The Bluetooth findings from BlueZ's answer to GetManagedObjects.
std::vector<Finding> BluezFindings(const QDBusMessage& AReply) {
  const Finding noService{false, "the Bluetooth service (BlueZ) is not running", "sudo systemctl enable --now bluetooth"};
  if (AReply.type() == QDBusMessage::ErrorMessage) {
    const QString name = AReply.errorName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return {noService};
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout")
      return {{false, "the Bluetooth service (BlueZ) does not answer", "sudo systemctl restart bluetooth"}};
    return {{false, "the Bluetooth service (BlueZ) cannot be asked: " + AReply.errorMessage().toStdString(),
             "sudo systemctl restart bluetooth"}};
  }
  if (AReply.signature() != "a{oa{sa{sv}}}" || AReply.arguments().isEmpty())
    return {{false, "the Bluetooth service (BlueZ) gave an answer that cannot be read", "sudo systemctl restart bluetooth"}};
  TObjects objects;
  AReply.arguments().front().value<QDBusArgument>() >> objects;
  std::vector<Finding> out{{true, "the Bluetooth service (BlueZ) is running", ""}};
  std::vector<std::string> on, off;
  for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
    const auto adapter = it.value().constFind("org.bluez.Adapter1");
    if (adapter == it.value().cend()) continue;
    std::string name = it.key().path().toStdString();
    name = name.substr(name.rfind('/') + 1);
    (adapter->value("Powered").toBool() ? on : off).push_back(name);
  }
  if (!on.empty())
    out.push_back({true, "the Bluetooth adapter " + on.front() + " is present and switched on", ""});
  else if (!off.empty())
    out.push_back({false, "the Bluetooth adapter " + off.front() + " is switched off", "bluetoothctl power on"});
  else
    out.push_back({false, "BlueZ knows no Bluetooth adapter",
                   "plug in a Bluetooth adapter, then: sudo systemctl restart bluetooth"});
  return out;
}

}  // namespace

void Examine(const TDoctorPlaces& APlaces, std::function<void(std::vector<Finding>)> done) {
  const TLocal local = ExamineFiles(APlaces);
  const auto report = [local, done](std::vector<Finding> bluetooth) {
    bluetooth.insert(bluetooth.end(), local.Radio.begin(), local.Radio.end());
    bluetooth.insert(bluetooth.end(), local.Usb.begin(), local.Usb.end());
    done(std::move(bluetooth));
  };
  // A connection of its own, so that a bus given for a test is the one asked.
  static std::atomic<int> count{0};
  const QString name = QString("sealora-doctor-%1").arg(++count);
  QDBusConnection bus = APlaces.SystemBus.empty()
                            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                            : QDBusConnection::connectToBus(QString::fromStdString(APlaces.SystemBus), name);
  if (!bus.isConnected()) {
    const std::string why = bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(name);
    const std::vector<Finding> found = {{false, "the system's message bus (D-Bus) cannot be reached: " + why,
                                         "sudo systemctl start dbus"}};
    QTimer::singleShot(0, [report, found] { report(found); });
    return;
  }
  const QDBusMessage ask = QDBusMessage::createMethodCall("org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                          "GetManagedObjects");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, APlaces.BusTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [report, name](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const std::vector<Finding> found = BluezFindings(w->reply());
    QDBusConnection::disconnectFromBus(name);
    report(found);
  });
}
