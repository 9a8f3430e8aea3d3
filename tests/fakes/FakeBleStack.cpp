/*
 * Turns the fake stack's UUIDs and writes into log lines; Short also decides which characteristics
 * HasCharacteristic reports as present.
 */
#include "fakes/FakeBleStack.h"

#include "fakes/TestEnv.h"
#include "links/SL47xx.Data.Phys.BLE.h"

std::string FakeBleStack::Short(const std::string& uuid) {
  if (uuid == ble::kPressureChar) return "PRESSURE";
  if (uuid == ble::kAlertChar) return "ALERT";
  if (uuid == ble::kCommandChar) return "CMD";
  if (uuid == ble::kSensorService) return "SENSOR";
  // A 16-bit UUID on the Bluetooth base shortens to its four hex digits only in upper case, e.g.
  // 0000180A-0000-1000-8000-00805F9B34FB gives 180A.
  if (uuid.size() == 36 && uuid.substr(8) == "-0000-1000-8000-00805F9B34FB") return uuid.substr(4, 4);
  return "MISSING";
}

void FakeBleStack::Write(const std::string&, const std::string& c, const platform::BleBytes& v,
                         platform::BleWrite m) {
  log_->lines.push_back("Write " + Short(c) + " " + testenv::ToHex(v) +
                        (m == platform::BleWrite::WithResponse ? " with" : " without"));
}
