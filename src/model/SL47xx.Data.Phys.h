#pragma once
// The contract every link to a sensor (and to the cloud) implements. All
// operations are called on the main thread and every callback is raised on it.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/SL47xx.Data.Types.h"

class ISL47xxDataPhys {
 public:
  virtual ~ISL47xxDataPhys() = default;
  ISL47xxDataPhys(const ISL47xxDataPhys&) = delete;
  ISL47xxDataPhys& operator=(const ISL47xxDataPhys&) = delete;

  // The name it was created with (its connector key); a link may name its device instead.
  virtual std::string Name() const { return FName; }
  virtual std::string DeviceID() const = 0;

  // Starts a search; throws when the link cannot search at all.
  virtual void DiscoverDevices() = 0;
  virtual void Connect(const std::string& SerialNumber) = 0;
  // Safe to call when not connected.
  virtual void Disconnect() = 0;

  virtual TDeviceState DeviceState() const = 0;
  virtual bool IsDiscovering() const { return DeviceState() == dsDiscovering; }
  virtual bool IsDiscovered() const { return DeviceState() > dsDiscovering; }
  virtual bool IsConnected() const { return DeviceState() >= dsConnected; }

  // Asks the device for an item; the answer comes through the data callback.
  virtual void Read(TCmdID DataType) = 0;

  // Every form does nothing when not connected and never waits for the device.
  void Write(TCmdID DataType, uint8_t AValue);
  void Write(TCmdID DataType, uint16_t AValue);
  void Write(TCmdID DataType, uint32_t AValue);
  void Write(TCmdID DataType, int32_t AValue);
  // The text in the wire code page, without terminator.
  void Write(TCmdID DataType, const std::string& AValue) { DoWriteText(DataType, AValue); }
  void Write(TCmdID DataType, const char* AValue) { DoWriteText(DataType, AValue); }
  void Write(TCmdID DataType, const TBytes& AData) { DoWrite(DataType, AData); }
  // Sent ahead of anything already queued.
  virtual void WriteNow(TCmdID DataType, const TBytes& AData) { DoWrite(DataType, AData); }
  // Calls AThen once the pauses the link keeps after earlier requests have
  // passed (a Bluetooth subscription settles): at once for a link that keeps
  // none; never when the link goes first.
  virtual void WhenSettled(std::function<void()> AThen) { AThen(); }

  void SetOnDiscoveredDevices(TOnSL47xxDiscoveredDevices Value) { FOnDiscoveredDevices = std::move(Value); }
  const TOnSL47xxDiscoveredDevices& GetOnDiscoveredDevices() const { return FOnDiscoveredDevices; }
  void SetOnConnected(TOnSL47xxNotify Value) { FOnConnected = std::move(Value); }
  const TOnSL47xxNotify& GetOnConnected() const { return FOnConnected; }
  void SetOnDisconnected(TOnSL47xxNotify Value) { FOnDisconnected = std::move(Value); }
  const TOnSL47xxNotify& GetOnDisconnected() const { return FOnDisconnected; }
  void SetOnDataReaded(TOnSL47xxDataReaded Value) { FOnDataReaded = std::move(Value); }
  const TOnSL47xxDataReaded& GetOnDataReaded() const { return FOnDataReaded; }
  void SetOnDataWritten(TOnSL47xxDataWritten Value) { FOnDataWritten = std::move(Value); }
  const TOnSL47xxDataWritten& GetOnDataWritten() const { return FOnDataWritten; }

  void* Owner() const { return FOwner; }

 protected:
  ISL47xxDataPhys(void* AOwner, std::string AName) : FOwner(AOwner), FName(std::move(AName)) {}

  // The general form every Write ends in.
  virtual void DoWrite(TCmdID DataType, const TBytes& AData) = 0;
  // The USB form: an empty text is sent as an empty payload. Links that send
  // nothing for an empty text override this.
  virtual void DoWriteText(TCmdID DataType, const std::string& AValue);

  // Raise a callback if one is assigned.
  void RaiseDiscovered(const TDevicesDict& Devices);
  void RaiseConnected();
  void RaiseDisconnected();
  void RaiseDataReaded(TDateTime DateTime, TCmdID DataType, const TBytes& AData);
  void RaiseDataWritten(TCmdID DataType);

 private:
  void* FOwner;
  std::string FName;
  TOnSL47xxDiscoveredDevices FOnDiscoveredDevices;
  TOnSL47xxNotify FOnConnected;
  TOnSL47xxNotify FOnDisconnected;
  TOnSL47xxDataReaded FOnDataReaded;
  TOnSL47xxDataWritten FOnDataWritten;
};

// What the session hands to the cloud link besides the contract.
class ISL47xxCloudPhys : public ISL47xxDataPhys {
 public:
  virtual void SetDevice_Type(const std::string& Value) = 0;
  virtual void SetDevice_ID(const std::string& Value) = 0;
  virtual void SetPhone_ID(const std::string& Value) = 0;
  virtual void SetUserName(const std::string& Value) = 0;
  virtual void SetLocation(double ALatitude, double ALongitude) = 0;

 protected:
  using ISL47xxDataPhys::ISL47xxDataPhys;
};

using TSL47xxDataPhysPtr = std::shared_ptr<ISL47xxDataPhys>;

// A link that cannot be used on this computer: the message for the user, and why in detail.
class ETransportUnavailable : public std::runtime_error {
 public:
  ETransportUnavailable(const std::string& AMessage, std::string AReason)
      : std::runtime_error(AMessage), Reason(std::move(AReason)) {}
  std::string Reason;
};
