#include "cli/Doctor.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include "links/Norv.Posix.ComPort.h"

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

bool ProcessRunning(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadLine(entry.path() / "comm") == name) return true;
  }
  return false;
}

bool FileMentions(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

#ifndef _WIN32
bool InGroup(const char* group) {
  const struct group* g = getgrnam(group);
  if (!g) return false;
  if (getegid() == g->gr_gid) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == g->gr_gid) return true;
  return false;
}
#endif

}  // namespace

std::vector<Finding> Examine(platform::BleStackPtr AStack) {
  std::vector<Finding> out;
#ifndef _WIN32
  // Bluetooth: the service, the radio switch, the adapter.
  const bool bluez = ProcessRunning("bluetoothd");
  out.push_back(bluez ? Finding{true, "the Bluetooth service (BlueZ) is running", ""}
                      : Finding{false, "the Bluetooth service (BlueZ) is not running",
                                "sudo systemctl enable --now bluetooth"});
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/rfkill", ec)) {
    if (ReadLine(entry.path() / "type") != "bluetooth") continue;
    if (ReadLine(entry.path() / "hard") == "1")
      out.push_back({false, "Bluetooth is switched off by a hardware switch", "turn the computer's wireless switch on"});
    else if (ReadLine(entry.path() / "soft") == "1")
      out.push_back({false, "Bluetooth is blocked (rfkill)", "rfkill unblock bluetooth"});
  }
#endif
  const std::string why = AStack ? AStack->Unavailable() : "no Bluetooth stack";
  if (why.empty())
    out.push_back({true, "a Bluetooth adapter is present and switched on", ""});
  else if (why.find("switched off") != std::string::npos)
    out.push_back({false, why, "bluetoothctl power on"});
  else
    out.push_back({false, why, "plug in a Bluetooth adapter, then: sudo systemctl restart bluetooth"});

#ifndef _WIN32
  // USB: the driver, the ports and the right to open them, and brltty.
  const char* extra = std::getenv("SEALORA_SERIAL_PORTS");
  const std::vector<std::string> ports = ListSerialPorts("/sys/class/tty", true, extra ? extra : "");
  const bool driver = fs::exists("/sys/bus/usb-serial/drivers/ftdi_sio") || fs::exists("/sys/module/ftdi_sio");
  if (ports.empty())
    out.push_back(driver ? Finding{true, "no FTDI serial port is plugged in now", ""}
                         : Finding{true, "no FTDI serial port is plugged in, and the ftdi_sio driver is not loaded",
                                   "sudo modprobe ftdi_sio"});
  else
    for (const auto& p : ports) out.push_back({true, "serial port " + p, ""});
  if (geteuid() == 0) {
    out.push_back({true, "running as root: serial ports can be opened", ""});
  } else if (!InGroup("dialout")) {
    out.push_back({false, "you are not in the dialout group, so serial ports cannot be opened",
                   "sudo usermod -aG dialout $USER   (then log out and in again)"});
  } else {
    out.push_back({true, "you are in the dialout group", ""});
  }
  for (const auto& p : ports)
    if (::access(p.c_str(), R_OK | W_OK) != 0)
      out.push_back({false, "you may not open " + p, "sudo usermod -aG dialout $USER   (then log out and in again)"});
  // brltty takes FTDI adapters for Braille displays and closes them under us.
  const bool brlttyRule = FileMentions("/usr/lib/udev/rules.d/85-brltty.rules", "0403") ||
                          FileMentions("/lib/udev/rules.d/85-brltty.rules", "0403");
  if (ProcessRunning("brltty") || brlttyRule)
    out.push_back({false, "brltty is installed and grabs FTDI adapters (USB sensors) for Braille displays",
                   "sudo apt remove brltty"});
  else
    out.push_back({true, "brltty does not stand in the way", ""});
#endif
  return out;
}
