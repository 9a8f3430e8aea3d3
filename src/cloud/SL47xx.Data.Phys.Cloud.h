#pragma once
// The cloud link: turns what the session writes to it into JSON records and
// hands them, with the sensor's login, to the cloud outbox, which keeps them
// on disk until the cloud server has taken them. Main thread only.
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/CloudOutbox.h"
#include "cloud/Norv.RESTSender.h"
#include "model/SL47xx.Data.Phys.h"
#include "platform/MainThread.h"

class TSL47xxDataPhysCloud : public ISL47xxCloudPhys, public std::enable_shared_from_this<TSL47xxDataPhysCloud> {
 public:
  TSL47xxDataPhysCloud(void* AOwner, const std::string& AName);
  ~TSL47xxDataPhysCloud() override;

  // The cloud base address, not the sensor's serial number.
  std::string DeviceID() const override;
  void DiscoverDevices() override {}
  bool IsDiscovering() const override { return true; }
  bool IsDiscovered() const override { return true; }
  // Checks the server at SerialNumber (an address) on a worker, then logs in.
  // Records written meanwhile go to the outbox at once. A server that does not
  // answer does not stop the link: its records wait in the outbox.
  void Connect(const std::string& SerialNumber) override;
  void Disconnect() override;
  TDeviceState DeviceState() const override { return FState; }
  bool IsConnected() const override { return FState >= dsConnecting; }
  void Read(TCmdID) override {}

  void SetDevice_Type(const std::string& Value) override { FDeviceType = Value; }
  void SetDevice_ID(const std::string& Value) override {
    if (Value != FDeviceID) FDeviceID = Value;
  }
  void SetPhone_ID(const std::string& Value) override { FPhoneID = Value; }
  void SetUserName(const std::string& Value) override { FUserName = Value; }
  void SetLocation(double ALatitude, double ALongitude) override {
    FLatitude = ALatitude;
    FLongitude = ALongitude;
  }
  const std::string& Device_Type() const { return FDeviceType; }
  const std::string& Device_ID() const { return FDeviceID; }
  const std::string& Phone_ID() const { return FPhoneID; }
  const std::string& UserName() const { return FUserName; }

  using ISL47xxCloudPhys::WriteNow;
  // The login goes ahead of everything else; any other request joins the outbox.
  void WriteNow(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
                const TStringDict* AParameters, bool AIsArray);

  // The pieces of the records, exposed for tests.
  std::string GetLoginBody() const;
  struct CloudRequest {
    std::string path;
    TRESTRequestMethod method = rmPOST;
    std::string body;
    bool isArray = false;
  };
  std::optional<CloudRequest> BuildCloudRecord(TCmdID DataType, const TBytes& AData, TDateTime ANow);
  // Where the records go: the program's outbox, or one of the link's own, in memory, in a
  // program that has none.
  TCloudOutbox* Outbox();

 protected:
  void DoWrite(TCmdID DataType, const TBytes& AData) override;
  // Nothing for an empty text.
  void DoWriteText(TCmdID DataType, const std::string& AValue) override;

 private:
  std::string GetLocationText() const;
  std::string NameMember() const;
  void OutboxEvent(const TCloudOutbox::TEvent& AEvent);
  void CloudResponseReceived(int ACode, bool ATokenSet);
  void CloudRequestSent(bool ASuccess);
  void ServerChecked(TGlobals::TServerCheck AResult);

  std::unique_ptr<TCloudOutbox> FOwnOutbox;
  TCloudOutbox::TSubscription FOutboxSubscription;
  TDeviceState FState = dsUnknown;
  std::string FDeviceType;
  std::string FDeviceID;
  std::string FPhoneID;
  std::string FUserName;
  double FLatitude = std::nan("");
  double FLongitude = std::nan("");
  std::unique_ptr<platform::MainThreadGate> FCheckGate;
};

// The token of a login answer: the first member named Token (any letter case) anywhere in it.
std::string ParseToken(const std::string& ABody);
