#pragma once
// A recording stand-in for every kind of transport, and a rig that builds a
// session on them. Calls land in one shared log, in order, as text lines such
// as "FTDI Read 02" or "FTDI Write F0 41 42".
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/SL47xx.Data.h"

struct CallLog {
  std::vector<std::string> lines;
  void Add(std::string line);
  // Lines that start with prefix.
  std::vector<std::string> With(const std::string& prefix) const;
  void Clear();
  // The lines with the pauses between them: "wait 100" where the event loop ran
  // between two lines and at least 100 ms passed, "wait N" for a shorter N ms.
  // Lines sent in one go, without the event loop in between, have none.
  std::vector<std::string> Paced() const;

 private:
  struct Stamp {
    uint64_t turn;  // lines of one go share it
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Stamp> stamps_;
};

class FakeTransport : public ISL47xxCloudPhys {
 public:
  FakeTransport(void* owner, const std::string& name, std::shared_ptr<CallLog> log)
      : ISL47xxCloudPhys(owner, name), log_(std::move(log)) {}

  std::string DeviceID() const override { return deviceId; }
  void DiscoverDevices() override;
  void Connect(const std::string& SerialNumber) override;
  void Disconnect() override;
  TDeviceState DeviceState() const override { return state; }
  void Read(TCmdID DataType) override;
  void WriteNow(TCmdID DataType, const TBytes& AData) override;

  void SetDevice_Type(const std::string& v) override { deviceType = v; }
  void SetDevice_ID(const std::string& v) override { deviceIdent = v; }
  void SetPhone_ID(const std::string& v) override { phoneId = v; }
  void SetUserName(const std::string& v) override { userName = v; }
  void SetLocation(double lat, double lon) override {
    latitude = lat;
    longitude = lon;
  }

  // Drive the callbacks as the link would. SimConnected returns once the
  // session's start-up reads have gone out (and OnConnected was raised).
  void SimConnected();
  void SimDisconnected();
  void SimData(TCmdID id, const TBytes& data, TDateTime at = TDateTime::FromSeconds(1700000000));
  // The three parts of a stored report of a passed check worn by the wearer.
  void SimReport(const std::string& wearer);
  void SimDiscovered(const TDevicesDict& devices) { RaiseDiscovered(devices); }
  void SimWritten(TCmdID id) { RaiseDataWritten(id); }

  TDeviceState state = dsUnknown;
  std::string deviceId = "fake-device";
  bool throwOnDiscover = false;
  bool connectOnConnect = false;              // Connect reports connected at once
  bool throwOnConnect = false;                // Connect fails as a port that cannot be opened
  bool reportDisconnectLater = false;         // as Bluetooth: the end of a link we close comes later (SimDisconnected)
  TDeviceState stateAfterConnect = dsUnknown;  // e.g. dsServerError for a cloud link
  std::function<void(TCmdID)> onRead;         // after a Read is logged, as a link's own wait would run it
  bool waitForStartup = true;                 // SimConnected returns once the start-up reads went out
  std::string deviceType, deviceIdent, phoneId, userName;
  double latitude = 0, longitude = 0;

 protected:
  void DoWrite(TCmdID DataType, const TBytes& AData) override;

 private:
  std::shared_ptr<CallLog> log_;
};

struct FakeRig {
  struct Options {
    bool withBle = true;
    bool bleThrows = false;
    bool services = true;  // the settings as policy, the cloud forwarder and the wearers' recorder
  };
  FakeRig() : FakeRig(Options{}) {}
  explicit FakeRig(Options options);
  ~FakeRig();

  // Connects the FTDI (or BLE) fake and clears the log.
  void ConnectLocal(const std::string& key = CONN_FTDI);

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeTransport> ble, ftdi, cloud;
  // Applied to the cloud fake when the session makes it.
  TDeviceState cloudStateAfterConnect = dsConnected;
  int cloudCreated = 0;
  std::unique_ptr<TSL47xxDeviceData> session;
};
