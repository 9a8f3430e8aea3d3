#pragma once
// sealora-cli doctor: what stands between this computer and a sensor, each
// finding with the commands that fix it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct Finding {
  bool ok = true;
  std::string text;
  std::string fix;  // commands to run, one a line (either one does); empty when there is nothing to do
};

// Where the doctor looks; the defaults are this computer's own.
struct TDoctorPlaces {
  // The udev rules folders, /sys and /proc are looked for under it.
  std::filesystem::path Root = "/";
  // The system bus's D-Bus address; empty: the system bus as D-Bus finds it.
  std::string SystemBus;
  // How long BlueZ may take to answer, in ms.
  int BusTimeoutMs = 5000;
  // Whether the user is in that group, and whether the program runs as root.
  std::function<bool(const std::string& AGroup)> InGroup;
  std::function<bool()> IsRoot;
};

// Looks at BlueZ and its adapters (asked over D-Bus), rfkill, the right to open the serial ports
// (the installed udev rule or the dialout group), ModemManager and brltty; then done(findings),
// from the event loop, without blocking it on D-Bus.
void Examine(const TDoctorPlaces& APlaces, std::function<void(std::vector<Finding>)> done);
