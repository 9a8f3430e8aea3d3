#pragma once
// The sensor protocol over Bluetooth Low Energy: identity texts from the
// Device Information service, pressure and alerts as notifications of the
// sensor's own service, and every other data item as a small frame (AA, item,
// 0, length, payload) on its command characteristic.
// Threads: everything here runs on the main thread, as the link and the stack do.
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/StepRunner.h"
#include "links/Norv.BlueLE.h"
#include "model/SL47xx.Data.Phys.h"

namespace ble {

inline const std::string kDeviceInformation = "0000180A-0000-1000-8000-00805F9B34FB";
inline const std::string kSensorService = "06FF9E00-0305-2000-8181-1D7A1C6A6706";
inline const std::string kPressureChar = "06FF9E11-0305-2000-8181-1D7A1C6A6706";
inline const std::string kAlertChar = "06FF9E21-0305-2000-8181-1D7A1C6A6706";
inline const std::string kCommandChar = "06FF9E31-0305-2000-8181-1D7A1C6A6706";
inline const std::string kDeviceNameChar = "00002A00-0000-1000-8000-00805F9B34FB";

// The service and characteristic of a data item; the command characteristic for items without one.
std::pair<std::string, std::string> CharacteristicOf(TCmdID AItem);
// The data item of a characteristic; false for one outside the layout.
bool ItemOf(const std::string& ACharacteristic, TCmdID& AItem);

// What an incoming value becomes: the data item, the payload and, for an alert
// that carries the sensor's time, that time. False when the value is dropped.
struct Incoming {
  TCmdID item = cmdCommand;
  TBytes payload;
  bool hasSensorTime = false;
  TDateTime sensorTime;
};
bool DecodeValue(const std::string& ACharacteristic, const TBytes& AValue, bool ANotification, Incoming& AOut);
// The frame of a data item on the command characteristic; nothing for a payload over 251 bytes.
std::optional<TBytes> CommandFrame(TCmdID AItem, const TBytes& APayload);

}  // namespace ble

// Bluetooth cannot be used: the connector is left out; Reason says why.
using EBluetoothUnavailable = ETransportUnavailable;

class TSL47xxDataPhysBLE : public ISL47xxDataPhys {
 public:
  // Throws EBluetoothUnavailable when the stack cannot be used.
  TSL47xxDataPhysBLE(void* AOwner, const std::string& AName, platform::BleStackPtr AStack);
  ~TSL47xxDataPhysBLE() override;

  // The connected sensor's name and address; empty before a connection.
  std::string Name() const override { return FName; }
  std::string DeviceID() const override { return FDeviceID; }
  // Scans for 3 s for sensors (names holding SL4710, SL4711 or SL4720), after
  // 500 ms for the adapter to settle. A scan that cannot start then ends at once
  // with nothing found, and the next call throws why.
  void DiscoverDevices() override;
  // SerialNumber: the address a discovery reported.
  void Connect(const std::string& SerialNumber) override;
  void Disconnect() override;
  TDeviceState DeviceState() const override { return FDeviceState; }
  bool IsDiscovering() const override { return FBlue->State() == bsDiscovering; }
  bool IsDiscovered() const override { return FBlue->State() > bsDiscovering; }
  bool IsConnected() const override { return FBlue->State() == bsConnected; }
  // A subscription (items 16, 204, 255) holds back what follows for 100 ms while it settles.
  void Read(TCmdID DataType) override;
  void WriteNow(TCmdID DataType, const TBytes& AData) override;
  void WhenSettled(std::function<void()> AThen) override;

  TBlueLE& Link() const { return *FBlue; }

 protected:
  void DoWrite(TCmdID DataType, const TBytes& AData) override;
  // An empty text sends nothing.
  void DoWriteText(TCmdID DataType, const std::string& AValue) override;

 private:
  void Queue(TCmdID DataType, const TBytes& AData, bool ANow);
  void StartScan();
  void ReadNow(TCmdID DataType);
  // Runs ARequest now, or after the subscriptions before it have settled.
  void InTurn(std::function<void()> ARequest);
  void Settled();
  void DropHeld();
  void LinkConnected(const platform::BleDevice& ADevice);
  void LinkDisconnected();
  void LinkValue(const std::string& ACharacteristic, TDateTime ADateTime, const TBytes& AData, bool ANotification);
  void LinkScanEnded(const std::vector<platform::BleDevice>& ADevices);

  std::unique_ptr<TBlueLE> FBlue;
  std::string FName;
  std::string FDeviceID;
  TDeviceState FDeviceState = dsUnknown;
  // Requests held while a subscription settles, in the order they came.
  std::deque<std::function<void()>> FHeld;
  QTimer FSettling;
  base::TStepRunner FScanStart;
  std::string FScanError;  // why the last scan could not start; thrown by the next search
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
