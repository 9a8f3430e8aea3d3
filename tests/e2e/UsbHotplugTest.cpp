// The USB search as the connection screen runs it (each result asks for the
// next), on in-memory lines that are listed only while their sensor is plugged
// in and that tell of their plugging as the system's udev monitor does: a
// changed list is reported at once, the same list only after the pause.
#include <gtest/gtest.h>

#include <chrono>

#include "MemoryComPort.h"
#include "VirtualSensor.h"
#include "app/SessionWiring.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "model/SL47xx.Data.h"
#include "platform/UsbWatch.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

class UsbHotplug : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    sim::SensorConfig one;
    one.userPart = "One";
    first = std::make_unique<sim::VirtualSensor>(one);
    first->StartInMemory();
    sim::SensorConfig two;
    two.model = "SL4711";
    two.userPart = "Two";
    second = std::make_unique<sim::VirtualSensor>(two);
    TSessionWiring wiring;
    wiring.Ble = false;
    wiring.Ports = [this] {
      auto ports = std::make_unique<sim::TMemoryComPorts>(std::vector{first->Wire(), second->Wire()});
      ports->SetListPluggedOnly(true);
      return ports;
    };
    TSessionLinks links;
    session = MakeSession(wiring, &links);
    usb = links.Usb;
    usb->SetDiscoveryDelay(60000);  // longer than any bound here: only a change or a request reports
    session->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string&, const TDevicesDict& d) {
      reports.push_back(d);
      if (searching) session->DiscoverDevices(CONN_FTDI);
    };
    session->OnConnected = [this](TSL47xxDeviceData*, const std::string&, bool&) { connected = true; };
  }
  void TearDown() override {
    searching = false;
    session.reset();
    first.reset();
    second.reset();
    ConfigFixture::TearDown();
  }

  // The next report within the bound.
  bool Reported(std::chrono::milliseconds ABound = 1s) {
    const size_t before = reports.size();
    return WaitFor([&] { return reports.size() > before; }, ABound);
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> keys;
    for (const auto& [key, text] : reports.back()) keys.push_back(key);
    return keys;
  }

  std::unique_ptr<sim::VirtualSensor> first, second;
  std::unique_ptr<TSL47xxDeviceData> session;
  TSL47xxDataPhysFTDI* usb = nullptr;
  std::vector<TDevicesDict> reports;
  bool searching = true;
  bool connected = false;
};

}  // namespace

TEST_F(UsbHotplug, AChangedListIsReportedAtOnceTheSameListAfterThePause) {
  const std::string a = first->Wire()->Name(), b = second->Wire()->Name();
  session->DiscoverDevices(CONN_FTDI);
  ASSERT_TRUE(Reported()) << "the first search reports at once";
  EXPECT_EQ(Listed(), std::vector{a});
  EXPECT_FALSE(Reported(300ms)) << "the same list waits the pause";

  second->StartInMemory();
  ASSERT_TRUE(Reported()) << "a sensor plugged in is reported at once";
  EXPECT_EQ(Listed(), (std::vector{a, b}));
  second->Unplug();
  ASSERT_TRUE(Reported()) << "and pulled out";
  EXPECT_EQ(Listed(), std::vector{a});

  // A change on another kind of tty leaves the list as it is: nothing to report.
  platform::UsbWatch::Instance().Raise({platform::TtyChange::Kind::Added, "/dev/ttyS9"});
  EXPECT_FALSE(Reported(300ms));
  // Asked again while its search waits, the link answers at once.
  session->DiscoverDevices(CONN_FTDI);
  ASSERT_TRUE(Reported());
  EXPECT_EQ(Listed(), std::vector{a});
}

TEST_F(UsbHotplug, TheFirstSearchAfterAConnectionReportsAtOnceAndNamesTheSensor) {
  const std::string a = first->Wire()->Name();
  session->DiscoverDevices(CONN_FTDI);
  ASSERT_TRUE(Reported());
  EXPECT_EQ(reports.back().at(a), a) << "nothing known of it yet but its port";
  searching = false;
  session->Connect(CONN_FTDI, a);
  ASSERT_TRUE(WaitFor([&] { return connected && !session->StartingUp(); }, 10s));
  session->Disconnect();
  searching = true;
  session->DiscoverDevices(CONN_FTDI);
  ASSERT_TRUE(Reported());
  EXPECT_EQ(reports.back().at(a), "SL4720_One") << "the name it told";
}
