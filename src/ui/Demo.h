#pragma once
// The virtual sensors of `sealora --sim`: an SL4710 on a pseudo-terminal that
// the USB link lists first, and an SL4720 on a simulated Bluetooth air, both
// running checks on their own, the SL4720 also an alarm now and then; and an
// update server offering newer firmware, which the SL4720 installs through
// its virtual bootloader. Main thread.
#include <QTimer>
#include <memory>
#include <string>

#include "platform/BleStack.h"

namespace sim {
class SimBleWorld;
class UpdateServer;
class VirtualSensor;
}  // namespace sim
class TfrmMain;

class TDemo {
 public:
  // AAutomatic: the sensors run checks and alarms on their own (off for the screenshot tour).
  explicit TDemo(bool AAutomatic = true);
  ~TDemo();

  platform::BleStackPtr Stack();
  // Points the window at the demo's update server and starts the alarms, one every
  // AAlarmEverySeconds (the first after as long).
  void Attach(TfrmMain* AWindow, int AAlarmEverySeconds = 45);
  sim::VirtualSensor& Usb() { return *FUsb; }
  sim::VirtualSensor& Ble() { return *FBle; }
  const std::string& UpdateServer() const { return FUpdateAddress; }

 private:
  std::shared_ptr<sim::SimBleWorld> FWorld;
  std::unique_ptr<sim::VirtualSensor> FUsb;
  std::unique_ptr<sim::VirtualSensor> FBle;
  std::unique_ptr<sim::UpdateServer> FUpdates;
  std::string FUpdateAddress;
  QTimer FAlarms;
  bool FAutomatic;
};
