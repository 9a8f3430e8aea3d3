// The demo's virtual devices: its firmware offer served from memory, read by the real update
// catalogue, and the window's port list with the virtual USB sensor first.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Demo.h"
#include "SimDfu.h"
#include "VirtualSensor.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.DFU.Secure.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "platform/HttpClient.h"

namespace {

using DemoTest = ConfigFixture;  // the catalogue reads the proxy settings

TEST_F(DemoTest, OffersNewerFirmwareForEveryModelFromMemory) {
  {
    sim::DemoUpdates updates;
    const std::string address = updates.Address();
    ASSERT_TRUE(address.starts_with("https://")) << address;
    struct Case {
      const char* model;
      const char* notes;
    };
    const Case cases[] = {{"SL4710", "Faster checks\r\n"},
                          {"SL4711", ""},
                          {"SL4720", "Faster checks\r\nLonger battery life\r\n"}};
    for (const auto& [model, notes] : cases) {
      SCOPED_TRACE(model);
      TUpdateInfo::TOffer offer;
      ASSERT_TRUE(TUpdateInfo::CheckNewFirmwareVersion(address + TUpdateInfo::VERSION_FILE(),
                                                       "JQ_" + std::string(model), offer));
      EXPECT_EQ(offer.Version, 1);
      EXPECT_EQ(offer.SubVersion, 5);
      EXPECT_EQ(offer.Path, address + "/fw/" + model + "-1.5.zip");
      EXPECT_EQ(offer.Message, notes);
      std::filesystem::path package;
      ASSERT_TRUE(TUpdateInfo::DownloadFirmware(offer.Path, package));
      // The package the sensor's bootloader takes: this model's image of version 1.5.
      const dfu::Package read = dfu::ReadPackage(dfu::ReadPackageFile(package.string()));
      const sim::Bytes image = sim::MakeImage(150 * 1024);
      EXPECT_TRUE(read.Bin == image);
      EXPECT_EQ(testenv::ToHex(read.Dat), testenv::ToHex(sim::MakeInitPacket(image, "1.5", model)));
      EXPECT_EQ(dfu::PackageMismatch(read, 1, 5, model), "");
      TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
    }
    // A path it does not serve is a 404; a body beyond the bound is cut off like any answer.
    EXPECT_EQ(platform::HttpGet(address + "/fw/none.zip").status, 404);
    platform::HttpRequest small;
    small.url = address + "/fw/SL4720-1.5.zip";
    small.maxBodyBytes = 1000;
    const platform::HttpResponse cut = platform::HttpSend(small);
    EXPECT_TRUE(cut.tooLarge);
    EXPECT_TRUE(cut.body.empty());
    EXPECT_FALSE(cut.Ok());
  }
  // Every offer has an address of its own; only HTTPS origins are served.
  EXPECT_NE(sim::DemoUpdates().Address(), sim::DemoUpdates().Address());
  EXPECT_THROW(platform::ServeInProcess("http://plain.sim.invalid", [](const platform::HttpRequest&) {
                 return platform::HttpResponse{};
               }),
               std::invalid_argument);
}

TEST_F(DemoTest, TheUsbSensorIsListedFirstAndTheUpdateOfferIsReady) {
  TDemo demo(false);
  const auto ports = demo.Ports();
  ports->Refresh();
  ASSERT_GE(ports->Count(), 1);
  EXPECT_EQ(ports->GetItemByIndex(0)->Name(), demo.Usb().PortPath());
  EXPECT_EQ(demo.Usb().DeviceName(), "SL4710_Bench");
  EXPECT_EQ(demo.Ble().DeviceName(), "SL4720_Site3");
  ASSERT_NE(demo.Ble().BlePeripheral(), nullptr);
  TUpdateInfo::TOffer offer;
  EXPECT_TRUE(TUpdateInfo::CheckNewFirmwareVersion(demo.UpdateServer() + TUpdateInfo::VERSION_FILE(), "JQ_SL4720", offer));
  EXPECT_TRUE(TUpdateInfo::IsNewer(demo.Ble().FirmwareRev(), offer.Version, offer.SubVersion));
}

}  // namespace
