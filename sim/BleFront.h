#pragma once
// The virtual sensor's Bluetooth front: a peripheral on the simulated air that
// advertises the sensor's name at its MAC address, serves the Device
// Information strings from the model, notifies pressure and alerts on their own
// characteristics and carries every other item as a frame on the command
// characteristic. What a subscription or a command starts is the owner's to
// run, on the sensor's own time (Hooks).
#include <functional>
#include <memory>
#include <string>

#include "SensorModel.h"
#include "SimBle.h"

namespace sim {

class BleFront {
 public:
  struct Hooks {
    std::function<void(bool AOn)> onPressureSubscribed;
    std::function<void(const Bytes& AFrame)> onCommand;  // a whole frame, length as its header says
  };
  BleFront(SensorModel& AModel, std::shared_ptr<SimBleWorld> AWorld, Hooks AHooks);
  ~BleFront();  // off the air; a connection to it drops
  BleFront(const BleFront&) = delete;
  BleFront& operator=(const BleFront&) = delete;

  SimPeripheral& Peripheral() { return *peripheral_; }
  const std::string& Address() const { return address_; }
  const std::shared_ptr<SimBleWorld>& World() const { return world_; }
  // A data item to the connected host; a pressure notification is stamped. False when nobody got it.
  bool Send(const SensorFrame& AFrame);
  bool PressureListened() const;
  // The name it advertises changes at once.
  void Rename(const std::string& AName);

 private:
  SensorModel& model_;
  std::shared_ptr<SimBleWorld> world_;
  std::string address_;
  std::unique_ptr<SimPeripheral> peripheral_;
};

}  // namespace sim
