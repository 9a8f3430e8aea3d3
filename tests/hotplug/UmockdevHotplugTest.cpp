// A USB serial adapter plugged in and pulled out while the window runs, as the
// system tells it: umockdev stands in for sysfs and udev (the adapter is
// described by hand in ftdi.umockdev, its events sent in the kernel's order),
// and the real session, USB transport, POSIX port list and udev monitor
// watch it. Runs under umockdev-wrapper (see run.sh); skips elsewhere.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <QApplication>
#include <QListWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <nlohmann/json.hpp>

#include "SimBle.h"
#include "app/SessionWiring.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "platform/MainThread.h"
#include "platform/UsbWatch.h"
#include "ui/TabControl.h"
#include "ui/uMain.h"

using namespace std::chrono_literals;

namespace {

const char* const kUsbDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
const char* const kInterface = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
const char* const kPort = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0";
const char* const kTty = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0";

class UmockdevHotplug : public ConfigFixture {
 protected:
  void SetUp() override {
    // umockdev_in_mock_environment() says no in a position-independent program that has the
    // library preloaded, so the preload itself is looked for.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || std::string_view(preload).find("libumockdev-preload") == std::string_view::npos)
      GTEST_SKIP() << "not under umockdev-wrapper: run through run.sh";
    ConfigFixture::SetUp();
    testbed = umockdev_testbed_new();
  }
  void TearDown() override {
    window.reset();
    if (testbed) g_object_unref(testbed);
    ConfigFixture::TearDown();
  }

  // Plugged in: the devices appear, then their add events go out, the tty's last.
  void PlugIn() {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_file(testbed, SEALORA_FTDI_DEVICE, &error))
        << (error ? error->message : "");
    for (const char* device : {kUsbDevice, kInterface, kTty}) umockdev_testbed_uevent(testbed, device, "add");
  }
  // Pulled out: the remove events go out while the files are still there, as the kernel sends them.
  void SendRemoveEvents() {
    for (const char* device : {kTty, kInterface, kUsbDevice}) umockdev_testbed_uevent(testbed, device, "remove");
  }
  void RemoveFiles() {
    for (const char* device : {kTty, kPort, kInterface, kUsbDevice}) umockdev_testbed_remove_device(testbed, device);
  }

  QListWidgetItem* UsbRow() const {
    auto* list = window->findChild<QListWidget*>("lvConnecting");
    for (int i = 0; list && i < list->count(); ++i)
      if (list->item(i)->data(Qt::UserRole + 1).toString() == "/dev/ttyUSB0") return list->item(i);
    return nullptr;
  }

  UMockdevTestbed* testbed = nullptr;
  std::unique_ptr<TfrmMain> window;
};

}  // namespace

TEST_F(UmockdevHotplug, TheWindowListsAnAdapterWhenPluggedInByProductAndSerialAndDropsItWhenPulledOut) {
  // The machine's Bluetooth stays out; the USB search keeps its own pause (6 s and more), so a row
  // within the bounds below comes from the udev event, not from a search that happened to end.
  const auto world = sim::SimBleWorld::Create();
  TSessionWiring wiring;
  wiring.BleStack = [world] { return world->MakeStack(); };
  window = std::make_unique<TfrmMain>([wiring] { return MakeSession(wiring); });
  window->show();
  ASSERT_TRUE(platform::UsbWatch::Instance().Live()) << platform::UsbWatch::Instance().Unavailable();
  ASSERT_TRUE(testenv::WaitFor([&] { return window->tabConnecting->ContinueDiscoverDevices(); }));
  testenv::WaitFor([] { return false; }, 500ms);  // past the after-show step's search
  EXPECT_EQ(UsbRow(), nullptr);

  PlugIn();
  ASSERT_TRUE(testenv::WaitFor([&] { return UsbRow() != nullptr; }, 3s)) << "listed when plugged in";
  EXPECT_EQ(UsbRow()->text(), "FT232R USB UART \u00B7 A10K3XYZ\n/dev/ttyUSB0");
  EXPECT_EQ(UsbRow()->data(Qt::AccessibleDescriptionRole).toString(), "/dev/ttyUSB0");

  SendRemoveEvents();
  EXPECT_TRUE(testenv::WaitFor([&] { return UsbRow() == nullptr; }, 3s)) << "gone when pulled out, files or not";
  RemoveFiles();
  EXPECT_EQ(UsbRow(), nullptr);
}

TEST_F(UmockdevHotplug, SealoraCliListNamesTheAdapter) {
  PlugIn();
  const auto text = testenv::Run(SEALORA_CLI, {"--link", "usb", "list"}, 30s);
  ASSERT_TRUE(text.finished);
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "usb\t/dev/ttyUSB0\t\tFT232R USB UART\tA10K3XYZ\n");
  const auto json = testenv::Run(SEALORA_CLI, {"--link", "usb", "list", "--format", "json"}, 30s);
  ASSERT_TRUE(json.finished);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json::parse(R"([{"link":"usb","key":"/dev/ttyUSB0","name":"","product":"FT232R USB UART",)"
                                  R"("serial":"A10K3XYZ"}])"));
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  unsetenv("SEALORA_SERIAL_PORTS");  // the mocked system's ports alone
  const std::filesystem::path home = testenv::MakeTempDir("sealora-hotplug-home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  QApplication app(argc, argv);
  platform::InitMainThread();
  TTabControl::SlideMs() = 0;
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
