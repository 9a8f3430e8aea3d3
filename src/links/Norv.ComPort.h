#pragma once
// Serial ports, independent of the operating system: the list of ports the
// system offers (TComPortDevices) and one port (TComPortDevice). Reads and
// close notifications are raised on the main thread; Send may be called from
// a worker thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum TPortStatus : uint8_t { psDisconnected, psConnecting, psConnected };

using TOnComPortRead = std::function<void(const std::string& AName, const std::vector<uint8_t>& Data)>;
using TOnDeviceDisconnected = std::function<void(const std::string& AName)>;
using TOnComPortReaded = std::function<void(int Index, const std::vector<uint8_t>& Data)>;
using TOnPortListDisconnected = std::function<void(int Index, const std::string& AName)>;
using TOnTxBufferEmpty = std::function<void(int Index)>;

class TComPortDevice {
 public:
  explicit TComPortDevice(std::string AName) : FName(std::move(AName)) {}
  virtual ~TComPortDevice() = default;
  TComPortDevice(const TComPortDevice&) = delete;
  TComPortDevice& operator=(const TComPortDevice&) = delete;

  const std::string& Name() const { return FName; }
  TPortStatus status() const { return FStatus; }
  virtual bool GetActive() const = 0;
  // Opening raises "Can't open port %s" on failure; setting the current value does nothing.
  void SetActive(bool Value);
  int Baudrate() const { return FBaudrate; }
  // Reopens an open port at the new rate.
  void SetBaudrate(int Value);
  void Reopen();

  virtual void Open() = 0;
  virtual void Close() = 0;
  // Writes the bytes in blocks; nothing when the port is closed or Data is empty.
  virtual void Send(const std::vector<uint8_t>& Data) = 0;

  // The USB adapter behind the port as the system describes it; empty when it does not.
  struct TAdapter {
    std::string Product;  // "FT232R USB UART"
    std::string Serial;   // "A10K3XYZ"
  };
  const TAdapter& Adapter() const { return FAdapter; }
  void SetAdapter(TAdapter AAdapter) { FAdapter = std::move(AAdapter); }

  TOnComPortRead OnComPortRead;
  std::function<void(TComPortDevice* Sender)> OnTxBufferEmpty;
  TOnDeviceDisconnected OnDisconnected;

 protected:
  virtual void ApplySettings() = 0;
  void SetStatus(TPortStatus Value) { FStatus = Value; }

 private:
  std::string FName;
  TPortStatus FStatus = psDisconnected;
  int FBaudrate = 0;
  TAdapter FAdapter;
};

using TComPortDevicePtr = std::shared_ptr<TComPortDevice>;

class TComPortDevices {
 public:
  TComPortDevices() = default;
  virtual ~TComPortDevices();
  TComPortDevices(const TComPortDevices&) = delete;
  TComPortDevices& operator=(const TComPortDevices&) = delete;

  // The implementation for this operating system.
  static std::unique_ptr<TComPortDevices> CreateNew();

  // Rebuilds the list; ports of the old list are closed first.
  virtual void Refresh() = 0;
  virtual int AddDevice(const std::string& AName) = 0;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Throws std::out_of_range outside 0..Count-1.
  TComPortDevicePtr GetItemByIndex(int Index) const;
  // Without regard to letter case; null when none matches.
  TComPortDevicePtr ItemByName(const std::string& AName) const;
  // Exact name; -1 when none matches.
  int IndexOfName(const std::string& AName) const;

  bool ShowFTDIDevicesOnly() const { return FFtdiOnly; }
  void SetShowFTDIDevicesOnly(bool Value) { FFtdiOnly = Value; }

  TOnComPortReaded OnReaded;
  TOnTxBufferEmpty OnTxBufferEmpty;
  TOnPortListDisconnected OnDisconnected;

 protected:
  // Closes and drops every port.
  void ClearItems();
  // Appends a port and forwards its events to the list's.
  int Append(const TComPortDevicePtr& Port);

 private:
  std::vector<TComPortDevicePtr> FItems;
  bool FFtdiOnly = false;
};
