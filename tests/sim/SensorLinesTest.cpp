// The virtual sensor through its other fronts: the in-memory serial line as the application's
// port layer sees it, and its peripheral on the simulated Bluetooth air.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MemoryComPort.h"
#include "SensorBytes.h"
#include "SimBle.h"
#include "VirtualSensor.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
using namespace sensorbytes;
using testenv::Hex;
using testenv::ToHex;

namespace {

// The application's port list with one virtual sensor on an in-memory wire.
class MemoryLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sensor_ = std::make_unique<sim::VirtualSensor>();
    name_ = sensor_->StartInMemory();
    ports_ = std::make_unique<sim::TMemoryComPorts>(std::vector{sensor_->Wire()});
    ports_->OnReaded = [this](int index, const std::vector<uint8_t>& data) {
      EXPECT_EQ(index, 0);
      received_.insert(received_.end(), data.begin(), data.end());
    };
    ports_->OnDisconnected = [this](int, const std::string& name) { closed_.push_back(name); };
    ports_->Refresh();
  }
  void TearDown() override {
    ports_.reset();
    sensor_.reset();
  }
  // A request through the port, and the bytes that came back once they make a whole frame.
  Bytes Ask(uint8_t item, const Bytes& payload = {}) {
    received_.clear();
    ports_->GetItemByIndex(0)->Send(Frame(item, payload));
    testenv::WaitFor([this] { return received_.size() >= 4 && received_.size() >= received_[3]; });
    return received_;
  }

  std::unique_ptr<sim::VirtualSensor> sensor_;
  std::string name_;
  std::unique_ptr<sim::TMemoryComPorts> ports_;
  Bytes received_;
  std::vector<std::string> closed_;
};

TEST_F(MemoryLineTest, AnswersAndEventsReachThePortOnTheMainThread) {
  ASSERT_EQ(ports_->Count(), 1);
  const TComPortDevicePtr port = ports_->GetItemByIndex(0);
  EXPECT_EQ(port->Name(), name_);
  EXPECT_EQ(sensor_->PortPath(), name_);
  EXPECT_EQ(sensor_->StartInMemory(), name_) << "started already: the same line";
  EXPECT_EQ(port->Baudrate(), 115200);
  port->SetActive(true);
  ASSERT_TRUE(port->GetActive());
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Text("SL4720_Demo"))));
  // A command comes back exactly as sent, and a request split across writes is waited for.
  EXPECT_EQ(ToHex(Ask(cmdCommand, Hex("01 02 03"))), ToHex(Frame(cmdCommand, Hex("01 02 03"))));
  received_.clear();
  const Bytes battery = Frame(0x08);
  port->Send(Bytes(battery.begin(), battery.begin() + 2));
  port->Send(Bytes(battery.begin() + 2, battery.end()));
  ASSERT_TRUE(testenv::WaitFor([this] { return received_.size() >= 5; }));
  EXPECT_EQ(ToHex(received_), ToHex(Frame(0x08, Hex("04"))));

  received_.clear();
  sensor_->SetLed(0x55);
  ASSERT_TRUE(testenv::WaitFor([this] { return received_.size() >= 5; }));
  EXPECT_EQ(ToHex(received_), ToHex(Frame(0xFF, Hex("55"))));

  port->SetActive(false);
  EXPECT_EQ(closed_, std::vector<std::string>{name_});
  received_.clear();
  sensor_->SetLed(0x51);  // nobody listening: dropped, as on a closed port
  port->SetActive(true);
  EXPECT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));
}

TEST_F(MemoryLineTest, UnpluggedTheLineHangsUpAndCannotBeOpenedUntilPluggedAgain) {
  const TComPortDevicePtr port = ports_->GetItemByIndex(0);
  port->SetActive(true);
  sensor_->Unplug();
  ASSERT_TRUE(testenv::WaitFor([&] { return !port->GetActive(); }));
  EXPECT_EQ(closed_, std::vector<std::string>{name_});
  EXPECT_EQ(port->status(), psDisconnected);
  try {
    port->SetActive(true);
    ADD_FAILURE() << "an unplugged line opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open port " + name_);
  }
  EXPECT_EQ(port->status(), psDisconnected);

  EXPECT_EQ(sensor_->StartInMemory(), name_);  // the same wire, plugged in again
  port->SetActive(true);
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Text("SL4720_Demo"))));
  // One port at a time, as the system's ports are opened exclusively.
  sim::TMemoryComPort second(sensor_->Wire());
  EXPECT_THROW(second.Open(), std::runtime_error);
}

TEST_F(MemoryLineTest, TheSystemsPortsFollowTheWires) {
  // A tty folder of our own with one serial port, so that this machine's ports stay out.
  const std::filesystem::path ttys = testenv::MakeTempDir("sealora-ttys");
  std::filesystem::create_directories(ttys / "ttyUSB7" / "device");
  sim::TMemoryComPorts ports({sensor_->Wire()}, ttys);
  ports.Refresh();
  ASSERT_EQ(ports.Count(), 2);
  EXPECT_EQ(ports.GetItemByIndex(0)->Name(), name_);
  EXPECT_EQ(ports.GetItemByIndex(1)->Name(), "/dev/ttyUSB7");
  EXPECT_EQ(ports.AddDevice("/dev/ttyUSB9"), 2);
  ports.Refresh();
  EXPECT_EQ(ports.Count(), 2);
  std::error_code ec;
  std::filesystem::remove_all(ttys, ec);
}

// A client stack on the air plays the application's Bluetooth link.
class BleFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = sim::SimBleWorld::Create();
    sensor_ = std::make_unique<sim::VirtualSensor>();
    sensor_->AttachBle(world_);
    stack_ = world_->MakeStack();
    stack_->OnConnected = [this] { connected_ = true; };
    stack_->OnServicesDiscovered = [this](const std::vector<std::string>&) { discovered_ = true; };
    stack_->OnSubscribed = [this](const std::string&, const std::string& c, bool, bool ok) {
      if (ok) subscribed_.push_back(c);
    };
    stack_->OnValue = [this](const std::string&, const std::string& c, const Bytes& v, bool notification, bool ok) {
      ASSERT_TRUE(ok);
      (notification ? notified_ : read_)[c].push_back(v);
    };
  }
  void TearDown() override {
    stack_.reset();
    sensor_.reset();
  }

  std::shared_ptr<sim::SimBleWorld> world_;
  std::unique_ptr<sim::VirtualSensor> sensor_;
  platform::BleStackPtr stack_;
  bool connected_ = false, discovered_ = false;
  std::vector<std::string> subscribed_;
  std::map<std::string, std::vector<Bytes>> read_, notified_;
};

TEST_F(BleFrontTest, ServesReadsNotificationsAndCommandFrames) {
  const std::string service = "06FF9E00-0305-2000-8181-1D7A1C6A6706";
  const std::string pressure = "06FF9E11-0305-2000-8181-1D7A1C6A6706";
  const std::string alert = "06FF9E21-0305-2000-8181-1D7A1C6A6706";
  const std::string command = "06FF9E31-0305-2000-8181-1D7A1C6A6706";
  ASSERT_NE(sensor_->BlePeripheral(), nullptr);
  EXPECT_EQ(sensor_->BlePeripheral()->Address(), "C4:7F:51:12:34:56");
  EXPECT_EQ(sensor_->BlePeripheral()->Name(), "SL4720_Demo");
  ASSERT_TRUE(stack_->PowerOn());
  stack_->Connect("C4:7F:51:12:34:56");
  ASSERT_TRUE(testenv::WaitFor([this] { return connected_; }));
  stack_->DiscoverServices();
  ASSERT_TRUE(testenv::WaitFor([this] { return discovered_; }));

  const std::string info = platform::BleUuid16(0x180A);
  const std::string modelNumber = platform::BleUuid16(0x2A24);
  stack_->Read(info, modelNumber);
  ASSERT_TRUE(testenv::WaitFor([&] { return !read_[modelNumber].empty(); }));
  EXPECT_EQ(ToHex(read_[modelNumber][0]), ToHex(Text("SL4720-A")));

  // Pressure at the sensor's own pace once somebody listens; alerts on their own characteristic.
  for (const std::string& c : {pressure, alert, command}) stack_->Subscribe(service, c, true);
  ASSERT_TRUE(testenv::WaitFor([&] { return subscribed_.size() == 3; }));
  ASSERT_TRUE(testenv::WaitFor([&] { return notified_[pressure].size() >= 3; }));
  EXPECT_EQ(notified_[pressure][0].size(), 4u);
  EXPECT_GE(sensor_->TakePressureStamps().size(), 3u);
  sensor_->SetLed(0x53);
  ASSERT_TRUE(testenv::WaitFor([&] { return !notified_[alert].empty(); }));
  EXPECT_EQ(ToHex(notified_[alert][0]), "53");

  // Any other item is a frame on the command characteristic, without a check value.
  const auto write = [&](uint8_t item, const Bytes& payload) {
    Bytes frame = Frame(item, payload);
    frame[2] = 0x00;
    stack_->Write(service, command, frame, platform::BleWrite::WithResponse);
  };
  write(0x0F, Text("Team2"));
  ASSERT_TRUE(testenv::WaitFor([&] { return sensor_->DeviceName() == "SL4720_Team2"; }));
  EXPECT_TRUE(testenv::WaitFor([&] { return sensor_->BlePeripheral()->Name() == "SL4720_Team2"; }))
      << "the new name is advertised at once";
  write(0x02, {});
  ASSERT_TRUE(testenv::WaitFor([&] { return !notified_[command].empty(); }));
  Bytes expected = Frame(0x02, Text("SL4720_Team2"));
  expected[2] = 0x00;
  EXPECT_EQ(ToHex(notified_[command][0]), ToHex(expected));
}

}  // namespace
