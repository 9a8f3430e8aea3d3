#pragma once
// Our layer over the operating system's Bluetooth Low Energy stack: exactly
// what the BLE link and the firmware update need of it, and nothing more.
// Every call is made on the main thread and every report is delivered on the
// main thread, in the order things happened. A stack object talks to one
// device at a time. Two implementations: the system's (QtBluetooth: BlueZ on
// Linux, WinRT on Windows) and a simulated one in sim/ for tests and demos.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using BleBytes = std::vector<uint8_t>;

// UUIDs travel as canonical upper-case text: "0000180A-0000-1000-8000-00805F9B34FB".
std::string BleUuid16(uint16_t AShort);  // on the Bluetooth base UUID
std::string NormalizeBleUuid(std::string_view AUuid);

struct BleDevice {
  std::string address;  // "C4:7F:51:12:34:56", as the stack names it
  std::string name;
  int rssi = 0;
};

enum class BleWrite { WithResponse, WithoutResponse };

class BleStack {
 public:
  virtual ~BleStack() = default;

  // Empty when Bluetooth can be used; otherwise why not, in words for the user
  // (no adapter, adapter off, BlueZ not running, no permission).
  virtual std::string Unavailable() const = 0;
  // Switches the adapter on when it is off, without waiting: true when it is on. Otherwise false;
  // when the adapter is being switched on, PoweringOn() holds until OnPowered tells the outcome.
  virtual bool PowerOn() = 0;
  virtual bool PoweringOn() const { return false; }

  // Scans for at most ATimeoutMs, reporting each device found and then the end
  // with every device found. With AStopAt the scan ends at the first device whose
  // address or name equals it, without regard to letter case.
  virtual void StartScan(int ATimeoutMs, const std::string& AStopAt = {}) = 0;
  virtual void StopScan() = 0;
  virtual bool Scanning() const = 0;
  // The devices the scans have found so far.
  virtual std::vector<BleDevice> Devices() const = 0;

  // Connects the device with that address; OnConnected or OnDisconnected follows.
  virtual void Connect(const std::string& AAddress) = 0;
  // Closes the connection; OnDisconnected follows when there was one.
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  // The connected (or last) device.
  virtual BleDevice Device() const = 0;

  // Finds every service and its characteristics; OnServicesDiscovered follows.
  virtual void DiscoverServices() = 0;
  virtual bool HasCharacteristic(const std::string& AService, const std::string& ACharacteristic) const = 0;
  // OnValue follows with the value, or with ok false.
  virtual void Read(const std::string& AService, const std::string& ACharacteristic) = 0;
  // OnWritten follows, true once the peer confirmed (with response) or the stack
  // took the value (without response), false when either refused it.
  virtual void Write(const std::string& AService, const std::string& ACharacteristic, const BleBytes& AValue,
                     BleWrite AMode) = 0;
  // Through the client configuration descriptor; OnSubscribed follows.
  virtual void Subscribe(const std::string& AService, const std::string& ACharacteristic, bool AEnable) = 0;
  // The connection's MTU, or -1 when the stack does not say.
  virtual int Mtu() const = 0;

  // Unhooks every report: nothing reaches a receiver that is going.
  void DropReports() {
    OnDeviceFound = nullptr;
    OnScanEnded = nullptr;
    OnConnected = nullptr;
    OnServicesDiscovered = nullptr;
    OnValue = nullptr;
    OnWritten = nullptr;
    OnSubscribed = nullptr;
    OnDisconnected = nullptr;
    OnPowered = nullptr;
  }

  // Reports.
  std::function<void(const BleDevice& ADevice)> OnDeviceFound;
  std::function<void(const std::vector<BleDevice>& ADevices)> OnScanEnded;
  std::function<void()> OnConnected;
  std::function<void(const std::vector<std::string>& AServices)> OnServicesDiscovered;
  // A read's result (ANotification false) or a notification (true).
  std::function<void(const std::string& AService, const std::string& ACharacteristic, const BleBytes& AValue,
                     bool ANotification, bool AOk)>
      OnValue;
  std::function<void(const std::string& AService, const std::string& ACharacteristic, bool AOk)> OnWritten;
  std::function<void(const std::string& AService, const std::string& ACharacteristic, bool AEnabled, bool AOk)>
      OnSubscribed;
  // The connection ended or could not be made; AReason says why when the stack does.
  std::function<void(const std::string& AReason)> OnDisconnected;
  // The end of switching the adapter on that PowerOn began: on, or still off after a while.
  std::function<void(bool AOn)> OnPowered;
};

using BleStackPtr = std::unique_ptr<BleStack>;

// The system's stack: QtBluetooth, BlueZ on Linux.
BleStackPtr CreateSystemBleStack();

}  // namespace platform
