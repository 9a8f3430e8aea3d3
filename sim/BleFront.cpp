/*
 * Builds the virtual sensor's Bluetooth peripheral from two services: Device Information, whose
 * strings are read from the model on each read, and the sensor service with pressure, alert and
 * command characteristics. Host writes to the command characteristic are checked for a frame
 * header and cut to their stated length before they reach the owner's onCommand hook. Send sends
 * each outgoing item on the characteristic that matches its type. The peripheral is created last,
 * from the finished services.
 */
#include "BleFront.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "UsbFront.h"

namespace sim {
namespace {

// The sensor's Bluetooth service: pressure and alert notifications, and the command characteristic.
const std::string kBleService = "06FF9E00-0305-2000-8181-1D7A1C6A6706";
const std::string kBlePressure = "06FF9E11-0305-2000-8181-1D7A1C6A6706";
const std::string kBleAlert = "06FF9E21-0305-2000-8181-1D7A1C6A6706";
const std::string kBleCommand = "06FF9E31-0305-2000-8181-1D7A1C6A6706";

// Formats the first six bytes as colon-separated upper-case hex, e.g. C4 7F 51 10 42 0A gives
// "C4:7F:51:10:42:0A"; its 17 characters plus the terminator fit in 24. The MAC must hold at least
// six bytes.
std::string AddressText(const Bytes& mac) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

BleFront::BleFront(SensorModel& AModel, std::shared_ptr<SimBleWorld> AWorld, Hooks AHooks)
    : model_(AModel), world_(std::move(AWorld)), address_(AddressText(AModel.Mac())) {
  // Makes one read callback per item, and each read asks the model again, so the strings follow
  // the model's current values.
  const auto info = [this](uint8_t item) { return [this, item] { return model_.ReadInfo(item); }; };
  GattService device{platform::BleUuid16(0x180A), {}};
  // Standard 16-bit Device Information UUIDs, each paired with the model info item it returns.
  for (const auto& [uuid, item] : std::vector<std::pair<uint16_t, uint8_t>>{
           {0x2A24, 0x01}, {0x2A29, 0x03}, {0x2A25, 0x04}, {0x2A26, 0x05}, {0x2A27, 0x06}, {0x2A28, 0x07}})
    device.characteristics.push_back({platform::BleUuid16(uuid), true, false, false, false, info(item), {}, {}});
  GattService sensor{kBleService, {}};
  GattCharacteristic pressureChar{kBlePressure, false, false, false, true, {}, {}, {}};
  pressureChar.onSubscribe = AHooks.onPressureSubscribed;
  sensor.characteristics.push_back(pressureChar);
  sensor.characteristics.push_back({kBleAlert, false, false, false, true, {}, {}, {}});
  GattCharacteristic command{kBleCommand, false, true, true, true, {}, {}, {}};
  command.onWrite = [onCommand = AHooks.onCommand](const Bytes& value) {
    // A frame: AA, item, ignored, length, payload.
    if (value.size() < 4 || value[0] != kFrameStart || value[3] < 4 || value.size() < value[3]) return true;
    onCommand(Bytes(value.begin(), value.begin() + value[3]));
    return true;
  };
  sensor.characteristics.push_back(command);
  peripheral_ = std::make_unique<SimPeripheral>(world_, address_, model_.DeviceName(),
                                                std::vector<GattService>{device, sensor});
}

BleFront::~BleFront() = default;

bool BleFront::Send(const SensorFrame& AFrame) {
  // A frame that carries a pressure reading is stamped in the model before it is sent, whichever
  // characteristic it goes out on.
  if (AFrame.pressure) model_.Stamp(*AFrame.pressure);
  // Pressure and alerts have characteristics of their own; every other item is a frame on the command one.
  if (AFrame.item == kPressureItem) return peripheral_->Notify(kBlePressure, AFrame.payload);
  if (AFrame.item == kAlertItem) return peripheral_->Notify(kBleAlert, AFrame.payload);
  Bytes frame = MakeSensorFrame(AFrame.item, AFrame.payload);
  frame[2] = 0x00;  // no check value over Bluetooth
  return peripheral_->Notify(kBleCommand, frame);
}

bool BleFront::PressureListened() const { return peripheral_->Subscribed(kBlePressure); }

void BleFront::Rename(const std::string& AName) { peripheral_->SetName(AName); }

}  // namespace sim
