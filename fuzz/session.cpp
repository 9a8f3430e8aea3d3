// Everything a sensor sends, decoded by the device session: any data item with any payload,
// in any order, the three parts of stored reports included, and the cloud records made of them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>

#include "Check.h"
#include "app/SessionServices.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "model/SL47xx.Data.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace {

// A link that is connected and swallows what it is sent.
class SilentLink : public ISL47xxDataPhys {
 public:
  SilentLink(void* owner, const std::string& name) : ISL47xxDataPhys(owner, name) {}
  std::string DeviceID() const override { return "SL4720"; }
  void DiscoverDevices() override {}
  void Connect(const std::string&) override {}
  void Disconnect() override {}
  TDeviceState DeviceState() const override { return dsConnected; }
  void Read(TCmdID) override {}
  void Feed(TCmdID item, const TBytes& payload) { RaiseDataReaded(TDateTime::Now(), item, payload); }

 protected:
  void DoWrite(TCmdID, const TBytes&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Files of our own: the wearers found in reports go to a store whose folder does not exist,
  // so nothing is written to disk.
  std::string dir = (std::filesystem::temp_directory_path() / "sealora-fuzz-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  UseConfigurationFile(std::filesystem::path(dir) / "Settings.cfg");
  UseLocalStore(std::make_unique<TdmDb>(std::filesystem::path(dir) / "absent" / "users.db"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::shared_ptr<SilentLink> link;
  TTransportFactories factories;
  factories[CONN_FTDI] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    link = std::make_shared<SilentLink>(owner, name);
    return link;
  };
  TSL47xxDeviceData session(factories);
  AttachSessionServices(session);  // the cloud forwarder and the wearers' recorder, as the front ends have them
  TSL47xxDataPhysCloud cloud(nullptr, CONN_CLOUD);
  const TDateTime now = TDateTime::FromSeconds(1700000000);
  while (in.remaining_bytes() > 0) {
    const auto item = static_cast<TCmdID>(in.ConsumeIntegral<uint8_t>());
    const TBytes payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 255));
    link->Feed(item, payload);
    cloud.BuildCloudRecord(item, payload, now);
  }
  for (const auto& record : session.HistoryRecords()) record->GetAsString();
  FUZZ_CHECK(session.HistoryRecords().size() <= size);
  return 0;
}
