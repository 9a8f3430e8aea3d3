#pragma once
// A virtual Sealora sensor for tests, benchmarks and the demo, whole: its model
// (SensorModel: state, behaviour, clock) with its USB front on a
// pseudo-terminal or an in-memory wire, its Bluetooth front on a simulated air
// (AttachBle) and the bootloader that takes its place there in the update
// mode; faults included on request. Its own thread runs the model's timed work
// and the fronts' pace.
// Texts are UTF-8 in this interface and Windows-1252 on the wire.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SensorModel.h"

namespace sim {

class SimBleWorld;
class SimPeripheral;
class DfuBootloader;
class MemoryWire;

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
  // Starts answering on an in-memory wire instead (Wire(), listed by TMemoryComPorts); returns its name.
  std::string StartInMemory();
  // The wire StartInMemory plugs in, the same one every time; made on first use.
  std::shared_ptr<MemoryWire> Wire();
  // Closes the line as an unplugged cable would, and stops (but for a Bluetooth host).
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
  // Switched on in the update mode, as a sensor whose transfer stopped is: its bootloader holds
  // that init packet and image (DfuBootloader::Restore). After AttachBle, on the main thread.
  void StartInBootloader(const Bytes& AInitPacket, const Bytes& AImage);
  // How long its bootloader takes to execute an object (a flash write); 0 at first. Main thread.
  void SetBootloaderExecuteDelay(std::chrono::milliseconds ADelay);
  std::string FirmwareRev() const;
  const std::string& PortPath() const;
  // The sensor's own state and behaviour.
  SensorModel& Model();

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
