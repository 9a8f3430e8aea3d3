#pragma once
// sealora-cli doctor: what stands between this computer and a sensor, each
// finding with the one command that fixes it.
#include <string>
#include <vector>

#include "platform/BleStack.h"

struct Finding {
  bool ok = true;
  std::string text;
  std::string fix;  // a command to run; empty when there is nothing to do
};

// Looks at the Bluetooth adapter (through the stack), the Bluetooth service,
// rfkill, the user's access to serial ports, the FTDI driver and brltty.
std::vector<Finding> Examine(platform::BleStackPtr AStack);
