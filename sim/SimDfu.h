#pragma once
// A virtual Secure DFU bootloader on the simulated Bluetooth air, and the
// firmware packages it takes, made the way a vendor's build makes them (a zip
// with manifest.json, an init packet and an image). It keeps what it received
// across connections, as a real one keeps its flash, so an interrupted
// transfer can be taken up again; faults on request.
// Threads: made, used and destroyed on the main thread, which the air reports on.
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimBle.h"

namespace sim {

// The init packet of an image for our virtual sensors: the version it installs ("2.3"), the
// model it is for ("SL4720"), the image's size and SHA-256. Real ones are also signed.
Bytes MakeInitPacket(const Bytes& AImage, const std::string& AVersion, const std::string& AModel = "SL4720");
// The version an init packet installs, "major.minor"; empty when it cannot be read.
std::string InitPacketVersion(const Bytes& AInitPacket);
// A firmware image of that size, the same bytes for the same seed.
Bytes MakeImage(size_t ASize, uint32_t ASeed = 1);
// A package: manifest.json naming firmware.dat and firmware.bin, holding both.
Bytes MakeFirmwarePackage(const Bytes& AInitPacket, const Bytes& AImage, const std::string& AManifest = {});
// A zip archive of the given entries, for broken packages.
Bytes MakeZip(const std::vector<std::pair<std::string, Bytes>>& AEntries);

class DfuBootloader {
 public:
  static constexpr uint32_t kMaxDataObject = 4096;
  static constexpr uint32_t kMaxCommandObject = 512;

  DfuBootloader(std::shared_ptr<SimBleWorld> AWorld, std::string AAddress, std::string AName = "Dfu_SL4xxx");
  ~DfuBootloader();
  DfuBootloader(const DfuBootloader&) = delete;
  DfuBootloader& operator=(const DfuBootloader&) = delete;

  SimPeripheral& Peripheral() { return *peripheral_; }
  const Bytes& InitPacket() const { return init_; }
  // The image executed so far; whole once Installed().
  Bytes Image() const { return Bytes(image_.begin(), image_.begin() + executed_); }
  bool Installed() const { return installed_; }
  // Switched on again holding this init packet and the image executed so far, as its flash kept them.
  void Restore(const Bytes& AInitPacket, const Bytes& AImage);
  // Told once the whole image is executed; the bootloader then restarts (drops the connection).
  std::function<void(const Bytes& AInitPacket, const Bytes& AImage)> OnInstalled;

  // Faults.
  void CorruptNextChecksum() { corruptChecksum_ = true; }
  void RefuseNextCreate(uint8_t AResult) { refuseCreate_ = AResult; }
  void ExtendedErrorOnNextExecute(uint8_t AExtended) { extendedError_ = AExtended; }
  // The connection drops once this many bytes of the image have arrived.
  void DropAfterBytes(size_t ABytes) { dropAfter_ = static_cast<long long>(ABytes); }
  // Execute answers after this long, as a flash erase takes.
  void SetExecuteDelay(std::chrono::milliseconds ADelay) { executeDelay_ = ADelay; }

 private:
  bool ControlPoint(const Bytes& ARequest);
  bool Packet(const Bytes& AValue);
  void Answer(const Bytes& AAnswer, std::chrono::milliseconds ADelay = std::chrono::milliseconds(0));
  uint32_t Crc(const Bytes& AData, size_t ASize) const;
  size_t InitImageSize() const;

  std::unique_ptr<SimPeripheral> peripheral_;
  QObject context_;  // timers of late answers die with the bootloader
  uint8_t type_ = 0;  // the object type being received: 1 command, 2 data
  Bytes command_;
  uint32_t commandSize_ = 0;
  Bytes init_;
  Bytes image_;       // every data byte received, executed or not
  size_t executed_ = 0;
  size_t objectStart_ = 0;
  uint32_t objectSize_ = 0;
  bool installed_ = false;
  bool corruptChecksum_ = false;
  uint8_t refuseCreate_ = 0;
  int extendedError_ = -1;
  long long dropAfter_ = -1;
  std::chrono::milliseconds executeDelay_{0};
};

}  // namespace sim
