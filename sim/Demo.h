#pragma once
// The virtual devices of `--sim`, for the window and the command-line tool.
// TDemo, the window's: an SL4710 on an in-memory serial line that the USB link
// lists first (Ports), and an SL4720 on a simulated Bluetooth air (Stack), both
// running checks on their own, the SL4720 also an alarm now and then; and an
// offer of newer firmware (DemoUpdates), which the SL4720 installs through its
// virtual bootloader. Main thread.
#include <QTimer>
#include <memory>
#include <string>

#include "links/Norv.ComPort.h"
#include "platform/BleStack.h"

namespace sim {
class SimBleWorld;
class VirtualSensor;

// Firmware 1.5 (a 150 KB image) for every model, with release notes: a version file and its
// packages, served from memory at an HTTPS address of its own (no network, no server) while
// this lives.
class DemoUpdates {
 public:
  DemoUpdates();
  ~DemoUpdates();
  DemoUpdates(const DemoUpdates&) = delete;
  DemoUpdates& operator=(const DemoUpdates&) = delete;
  // "https://updatesN.sim.invalid", for the update screen or --server.
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
};
}  // namespace sim

class TDemo {
 public:
  // AAutomatic: the sensors run checks and alarms on their own (off for the screenshot tour).
  explicit TDemo(bool AAutomatic = true);
  ~TDemo();

  platform::BleStackPtr Stack();
  // The USB sensor's line first, then the system's own ports.
  std::unique_ptr<TComPortDevices> Ports();
  // Starts the alarms, one every AAlarmEverySeconds (the first after as long).
  void StartAlarms(int AAlarmEverySeconds = 45);
  sim::VirtualSensor& Usb() { return *FUsb; }
  sim::VirtualSensor& Ble() { return *FBle; }
  // The address of the firmware offer, for the window's UpdateServerAddress.
  const std::string& UpdateServer() const { return FUpdates.Address(); }

 private:
  std::shared_ptr<sim::SimBleWorld> FWorld;
  std::unique_ptr<sim::VirtualSensor> FUsb;
  std::unique_ptr<sim::VirtualSensor> FBle;
  sim::DemoUpdates FUpdates;
  QTimer FAlarms;
  bool FAutomatic;
};
