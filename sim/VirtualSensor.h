#pragma once
// A virtual Sealora sensor for tests, benchmarks and the demo: the sensor's
// own state and behaviour (VirtualSensor) and its USB front on a
// pseudo-terminal, which speaks the framed protocol the way a real sensor
// behind an FTDI adapter does, and its Bluetooth front on a simulated air
// (AttachBle), faults included on request.
// Texts are UTF-8 in this interface and Windows-1252 on the wire.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
class SimBleWorld;
class SimPeripheral;
class DfuBootloader;
using Clock = std::chrono::steady_clock;

struct SensorConfig {
  std::string model = "SL4720";        // SL4710, SL4711 or SL4720
  std::string userPart = "Demo";       // device name is model + "_" + userPart
  std::string modelNumber = "SL4720-A";
  std::string manufacturer = "Orvantis";
  std::string serialNumber = "A1B2C3D4";
  std::string firmwareRev = "1.4";  // major.minor, as the update check reads it
  std::string hardwareRev = "H3";
  std::string softwareRev = "S1.0";
  Bytes mac = {0xC4, 0x7F, 0x51, 0x12, 0x34, 0x56};
  Bytes sensors = {0x03, 0xFD, 0x96};        // capability bytes B0 B1 B2
  Bytes functionality = {0x1F, 0xF9, 0xEF};  // capability bytes B0 B1 B2
  int battery = 4;                 // battery level code
  int temperature = 24;            // degrees Celsius
  int humidity = 41;               // percent
  double threshold = 45.5;         // check activation threshold
  double sensitivity = 1.5;
  uint8_t maskType = 1;            // 1 full-face, 2 half mask
  std::string wearer = "N/A";
  // Pressure answers: a breathing curve, or (benchmarks) a counter 0, 1, 2, ...
  bool pressureSequence = false;
  // Seconds between automatic Sealora checks; 0 plays none on its own.
  int checkEverySeconds = 0;
  // Reports the sensor already holds when it starts, made up the same way for the same config.
  int storedReports = 0;
  // Received frames and pressure stamps kept at most; long runs set it low to bound memory.
  size_t recordLimit = 100000;
};

// One report in the sensor's store, as the sensor keeps it.
struct StoredReport {
  uint8_t code = 0;        // 0x11-0x13 checks, 0x14/0x15 breathing events, 0x20-0x33 alarms (SL4720 only)
  // Checks: figures in hundredths. Alarms: lowest = measured x100, start = reference x100.
  int16_t lowest = 0, start = 0, end = 0, fail = 0, samples = 0;
  uint8_t mask = 1;        // 1 full-face, 2 half mask
  std::string wearer;      // "N/A" when none was set; at most 9 characters are stored
  bool damaged = false;    // the sensor's integrity mark says damaged
  int64_t deviceTime = 0;  // seconds since 2019-01-01 00:00:00 of the device clock
  bool operator==(const StoredReport&) const = default;
};

// What a pressure answer carried and when it was written, for latency figures.
struct PressureStamp {
  int32_t value;
  Clock::time_point written;
};

class VirtualSensor {
 public:
  using StoredReport = sim::StoredReport;

  explicit VirtualSensor(SensorConfig config = {});
  ~VirtualSensor();
  VirtualSensor(const VirtualSensor&) = delete;
  VirtualSensor& operator=(const VirtualSensor&) = delete;

  // Creates the pseudo-terminal and starts answering; returns the port path
  // (the slave side) that the application opens.
  std::string Start();
  // Closes the pseudo-terminal as an unplugged cable would, and stops (but for a Bluetooth host).
  void Unplug();
  // Puts the sensor on a simulated Bluetooth air as well: it advertises its name at its MAC
  // address, serves the Device Information strings, notifies pressure at its own pace and its
  // alerts, and answers frames on its command characteristic, from the same state and scripts.
  void AttachBle(std::shared_ptr<SimBleWorld> world);
  // Its Bluetooth side, for faults on request (stops answering, drops the connection, ...); null
  // before AttachBle.
  SimPeripheral* BlePeripheral() const;
  // Asked for its update mode over Bluetooth, the sensor leaves the air and a Secure DFU
  // bootloader takes its place at its address plus one, named "Dfu_SL4xxx"; once an image is
  // installed the sensor comes back with the init packet's version. Null outside the update mode.
  DfuBootloader* Bootloader() const;
  std::string FirmwareRev() const;
  const std::string& PortPath() const;

  // Events the sensor raises on its own, sent at once as unsolicited frames.
  // A check is its start alert, then after `duration` its passed or failed alert.
  // A check's result, an alarm and a breathing event are also stored as the newest report,
  // before their frame goes out.
  // With leds the sensor also mirrors the check on its LED: yellow while it runs,
  // then green or red, as its automatic checks do.
  void PlayCheck(bool passed, std::chrono::milliseconds duration = std::chrono::milliseconds(300), bool leds = false);
  void RaiseAlarm(uint8_t code, double measured, double limit);  // SL4720 codes 0x20..0x33
  void SetLed(uint8_t code);                                      // 0x50..0x5A
  void SendBreathingEvent(uint8_t code);                          // 0x14 or 0x15

  // The store of reports the host reads with items 0x20 and 0x21.
  void AddReport(const StoredReport& r);      // appended as the newest; the wearer cut to 9 characters
  std::vector<StoredReport> Reports() const;  // oldest first

  // Faults on request.
  void SendGarbage(const Bytes& bytes);          // raw bytes straight to the line
  void CorruptNextAnswers(int count);            // next answers go out with a wrong CRC
  void SetSplitWrites(bool on);                  // every frame written in two pieces, a pause between
  void SetAnswerDelay(std::chrono::milliseconds delay);
  void SetSilent(bool on);                       // no answers at all (events still go out)
  void SetNameReply(const std::string& name);    // the name the handshake reply carries (default: the device name)

  // What the sensor has seen and holds now.
  std::string DeviceName() const;
  std::string Wearer() const;
  double Threshold() const;
  double Sensitivity() const;
  uint8_t MaskType() const;
  int64_t ClockOffsetSeconds() const;             // device clock minus host wall clock
  bool InDfuMode() const;
  std::vector<Bytes> ReceivedFrames() const;      // every well-formed frame the host sent
  size_t ReceivedCount(uint8_t item) const;
  std::vector<PressureStamp> TakePressureStamps();  // drains the record

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
