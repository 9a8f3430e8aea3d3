// The BLE link and transport against a recording stack: the task list's pacing and time-out,
// the scan filter, subscriptions, and the mapping of data items to the sensor's GATT layout.
#include <gtest/gtest.h>

#include "fakes/ConfigFixture.h"
#include "fakes/FakeBleStack.h"
#include "fakes/TestEnv.h"
#include "links/Norv.BlueLE.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "model/SL47xx.Data.h"
#include "support/uGlobals.h"

using testenv::Hex;
using testenv::ToHex;
using Lines = std::vector<std::string>;

namespace {

const std::string kInfo = ble::kDeviceInformation;
const std::string kModel = platform::BleUuid16(0x2A24);
const std::string kMaker = platform::BleUuid16(0x2A29);

// Holds a TBlueLE over a FakeBleStack. The link owns the stack through the unique_ptr; the raw
// pointer kept here drives the stack's events from the test and is valid only while link lives.
// Both share one log of the operations the stack was asked for.
struct LinkRig {
  LinkRig() {
    auto s = std::make_unique<FakeBleStack>(log);
    stack = s.get();
    link = std::make_unique<TBlueLE>(std::move(s));
  }
  // Connected, with its services known.
  void Connect() {
    // A scan report must announce the device before Connect can name it by address. Up and
    // Services then play the stack's connection and service-discovery answers, in that order.
    stack->Found({"AA:BB:CC:DD:EE:01", "SL4720_A", -40});
    link->Connect(std::string("AA:BB:CC:DD:EE:01"));
    stack->Up();
    stack->Services({kInfo, ble::kSensorService});
    // Cleared so that each test sees only the operations it causes.
    log->lines.clear();
  }
  TBlueIOThread& Tasks() { return link->Tasks(); }
  std::shared_ptr<FakeBleLog> log = std::make_shared<FakeBleLog>();
  FakeBleStack* stack = nullptr;
  std::unique_ptr<TBlueLE> link;
};

}  // namespace

TEST(BleTaskList, OneOperationAPassAndUnconfirmedOnesDroppedAfterTenPasses) {
  LinkRig rig;
  rig.Connect();
  rig.link->Read(kInfo, kModel);
  rig.link->Read(kInfo, kMaker);
  // Each Pass starts at most one operation: the first read is sent and the second waits behind it.
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines, Lines{"Read 180A/2A24"});
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines.size(), 1u) << "the next waits for the first to be confirmed";
  // Value answers the read of 2A24 and so confirms it; only then does the next pass start 2A29.
  rig.stack->Value(kInfo, kModel, Hex("53 4C"));
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines, (Lines{"Read 180A/2A24", "Read 180A/2A29"}));
  // Never answered: dropped after 10 further passes, and the one behind it starts.
  rig.link->Write(ble::kSensorService, ble::kCommandChar, Hex("AA 08 00 04"));
  // The read of 2A29 started above is never answered. After nine passes both it and the write are
  // queued, the tenth drops the read, and the eleventh sends the write.
  for (int i = 0; i < 9; ++i) rig.Tasks().Pass();
  EXPECT_EQ(rig.Tasks().Count(), 2);
  rig.Tasks().Pass();
  EXPECT_EQ(rig.Tasks().Count(), 1) << "dropped on the tenth pass";
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines.back(), "Write CMD AA 08 00 04 with");
}

TEST(BleTaskList, WriteNowGoesFirstOrBehindATaskInProgress) {
  LinkRig rig;
  rig.Connect();
  rig.link->Read(kInfo, kModel);
  // WriteNow places its task ahead of the waiting ones. With nothing in progress, it goes ahead of
  // the queued read as well.
  rig.link->WriteNow(ble::kSensorService, ble::kCommandChar, Hex("AA F1 00 08 01 02 03 04"));
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines, Lines{"Write CMD AA F1 00 08 01 02 03 04 with"}) << "nothing in progress: first";
  // Written confirms the write, so the next pass can start the read.
  rig.stack->Written(ble::kSensorService, ble::kCommandChar);
  rig.Tasks().Pass();  // the read is in progress now
  rig.link->Read(kInfo, kMaker);
  rig.link->WriteNow(ble::kSensorService, ble::kCommandChar, Hex("AA 0A 00 04"));
  // Answers the read in progress. The pass below then takes the WriteNow task, which sits behind
  // that read but ahead of the 2A29 read queued before it.
  rig.stack->Value(kInfo, kModel, Hex("41"));
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines.back(), "Write CMD AA 0A 00 04 with") << "second, behind the read, ahead of the rest";
}

TEST(BleTaskList, ANotificationCompletesAPendingReadOfItsCharacteristic) {
  LinkRig rig;
  rig.Connect();
  rig.link->Subscribe(ble::kSensorService, ble::kPressureChar);
  // The second Subscribe for the same characteristic asks the stack for nothing.
  rig.link->Subscribe(ble::kSensorService, ble::kPressureChar);
  EXPECT_EQ(rig.log->With("Subscribe"), Lines{"Subscribe PRESSURE on"}) << "one subscription per characteristic";
  std::vector<std::string> notified;
  rig.link->OnSubscribbedDataReaded = [&](const std::string&, TDateTime, const TBytes& d) {
    notified.push_back(ToHex(d));
  };
  // The first pass starts the pressure read, and the 2A24 read waits behind it.
  rig.link->Read(ble::kSensorService, ble::kPressureChar);
  rig.link->Read(kInfo, kModel);
  rig.Tasks().Pass();
  // true marks the value as a notification. It reaches OnSubscribbedDataReaded and also confirms
  // the pending read of the same characteristic, so the next pass moves on.
  rig.stack->Value(ble::kSensorService, ble::kPressureChar, Hex("00 00 01 2C"), true);
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines.back(), "Read 180A/2A24");
  EXPECT_EQ(notified, Lines{"00 00 01 2C"});
}

TEST(BleTaskList, WritesWaitForAConnectionAndDisconnectDropsWhatWaits) {
  LinkRig rig;
  // Not connected yet: this write is dropped, while the read is kept.
  rig.link->Write(ble::kSensorService, ble::kCommandChar, Hex("AA 08 00 04"));
  rig.link->Read(kInfo, kModel);
  EXPECT_EQ(rig.Tasks().Count(), 1) << "a read is queued in any state, a write only when connected";
  rig.Connect();
  rig.link->Read(kInfo, kMaker);
  // Disconnect empties the list, including the read queued while connected.
  rig.link->Disconnect();
  EXPECT_TRUE(rig.Tasks().IsEmpty());
  rig.Connect();
  rig.link->Read(kInfo, kMaker);
  rig.Tasks().Pass();  // holds back only the task current at the clear
  rig.Tasks().Pass();
  EXPECT_EQ(rig.log->lines, Lines{"Read 180A/2A29"});
}

TEST(BleLink, ScanFilterAndTheEndOfAScan) {
  struct Case {
    std::vector<std::string> filter;
    std::string name;
    bool reported;
  };
  // A name is reported when it contains a filter entry, whatever the case: "sl4710-12" matches
  // "SL4710", "SL47" is too short to hold it, and one entry of a two-entry filter is enough. An
  // empty filter reports every device.
  const std::vector<Case> cases = {
      {{"SL4710"}, "sl4710-12", true}, {{"SL4710"}, "SL47", false}, {{}, "Headphones", true},
      {{"SL4710", "SL4720"}, "Mask SL4720_A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    std::vector<std::string> found, atEnd;
    rig.link->OnDeviceDiscovered = [&](const platform::BleDevice& d, int) { found.push_back(d.name); };
    rig.link->OnDeviceDiscoveringEnd = [&](const std::vector<platform::BleDevice>& list) {
      for (const auto& d : list) atEnd.push_back(d.name);
    };
    rig.link->DiscoverDevices(c.filter);
    EXPECT_EQ(rig.link->State(), bsDiscovering);
    // One report per case, then the end of the scan. That end returns the link to bsDisconnected
    // and hands over only the devices that were reported.
    rig.stack->Found({"AA:BB:CC:DD:EE:01", c.name, -40});
    rig.stack->ScanEnded();
    EXPECT_EQ(rig.link->State(), bsDisconnected);
    EXPECT_EQ(found, c.reported ? Lines{c.name} : Lines{});
    EXPECT_EQ(atEnd, found);
  }
  LinkRig off;
  // Setting unavailable makes the stack refuse, and DiscoverDevices turns that refusal into a
  // std::runtime_error.
  off.stack->unavailable = "the Bluetooth adapter is switched off";
  EXPECT_THROW(off.link->DiscoverDevices({"SL4720"}), std::runtime_error);
}

TEST(BleLink, ServicesAreAskedForThreeTimesAtMostThenTheDeviceIsGivenUp) {
  LinkRig rig;
  int connected = 0, disconnected = 0;
  rig.link->OnConnected = [&](const platform::BleDevice&) { ++connected; };
  rig.link->OnDisconnected = [&] { ++disconnected; };
  rig.stack->Found({"AA:BB:CC:DD:EE:01", "SL4720_A", -40});
  rig.link->Connect(std::string("AA:BB:CC:DD:EE:01"));
  rig.stack->Up();
  // Each empty service list counts as a failed discovery. The link asks again after the first two
  // and gives the device up after the third, without raising OnConnected and with exactly one
  // OnDisconnected.
  for (int i = 0; i < 3; ++i) rig.stack->Services({});
  EXPECT_EQ(rig.log->With("DiscoverServices").size(), 3u);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(rig.link->State(), bsDisconnected);
  EXPECT_EQ(rig.log->lines.back(), "Disconnect");
}

namespace {

// Fixture over TSL47xxDataPhysBLE with a FakeBleStack. got records each delivered item with its
// time and its payload in hex, in the order the transport reports them.
class BleTransportTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto s = std::make_unique<FakeBleStack>(log);
    stack = s.get();
    // No owner is given, and CONN_BLE is passed as the transport's name.
    transport = std::make_shared<TSL47xxDataPhysBLE>(nullptr, CONN_BLE, std::move(s));
    transport->SetOnDataReaded([this](ISL47xxDataPhys*, TDateTime t, TCmdID id, const TBytes& d) {
      got.push_back({t, id, ToHex(d)});
    });
  }
  void Connect() {
    stack->Found({"C4:7F:51:12:34:56", "SL4720_Bay4", -40});
    transport->Connect("C4:7F:51:12:34:56");
    stack->Up();
    stack->Services({ble::kDeviceInformation, ble::kSensorService});
    log->lines.clear();
  }
  // Runs the task list until it is empty, confirming each write.
  void Flush() {
    // Each pass confirms both characteristics the transport writes to, so no write waits out the
    // task list's time-out. The 50-pass cap ends the loop if the list never empties.
    for (int i = 0; i < 50 && !transport->Link().Tasks().IsEmpty(); ++i) {
      transport->Link().Tasks().Pass();
      stack->Written(ble::kSensorService, ble::kCommandChar);
      stack->Written(ble::kDeviceInformation, platform::BleUuid16(0x2A26));
    }
  }
  struct Got {
    TDateTime at;
    TCmdID item;
    std::string data;
  };
  std::shared_ptr<FakeBleLog> log = std::make_shared<FakeBleLog>();
  FakeBleStack* stack = nullptr;
  std::shared_ptr<TSL47xxDataPhysBLE> transport;
  std::vector<Got> got;
};

}  // namespace

TEST_F(BleTransportTest, WritesBecomeFramesOnTheCommandCharacteristicOrRawValues) {
  // Name and DeviceID stay empty until a connection is made; after it they are the device's name
  // and address.
  EXPECT_EQ(transport->Name(), "");
  EXPECT_EQ(transport->DeviceID(), "");
  transport->Write(cmdSensors, TBytes{});  // not connected: dropped
  Connect();
  EXPECT_EQ(transport->Name(), "SL4720_Bay4");
  EXPECT_EQ(transport->DeviceID(), "C4:7F:51:12:34:56");
  transport->Write(cmdSensors, TBytes{});
  // 300 is 0x012C. It goes most significant byte first as the raw value 01 2C of characteristic
  // 2A26, not as a frame.
  transport->Write(cmdFirmwareRev, static_cast<uint16_t>(300));
  // An empty user name produces no write at all. "AB" becomes a frame whose length byte 06 counts
  // four header bytes and two payload bytes.
  transport->Write(cmdUserName, std::string());
  transport->Write(cmdUserName, std::string("AB"));
  transport->WriteNow(cmdClock, Hex("0E 10 00 01"));
  Flush();
  // The WriteNow frame comes first although it was asked for last; the other writes keep the order
  // they were asked in.
  EXPECT_EQ(log->With("Write"), (Lines{"Write CMD AA F1 00 08 0E 10 00 01 with", "Write CMD AA 0A 00 04 with",
                                       "Write 2A26 01 2C with", "Write CMD AA F0 00 06 41 42 with"}));
}

TEST_F(BleTransportTest, ReadsSubscribeReadInformationAskTheSensorOrAnswerTheName) {
  Connect();
  // The four reads take four routes. Pressure is subscribed to, the manufacturer name is read from
  // the information service, and the battery level is asked of the sensor with a command frame.
  // The device name is answered from the stack's record.
  transport->Read(cmdPressure);
  transport->Read(cmdManufacturerName);
  transport->Read(cmdBatteryLevel);
  transport->Read(cmdDeviceName);
  // Once the subscription has settled.
  ASSERT_TRUE(testenv::WaitFor([this] { return !got.empty(); }, std::chrono::seconds(5)));
  ASSERT_EQ(got.size(), 1u) << "the name comes from the stack, nothing goes to the sensor";
  EXPECT_EQ(got[0].item, cmdDeviceName);
  EXPECT_EQ(got[0].data, ToHex(TGlobals::String_ToData("SL4720_Bay4")));
  Flush();
  EXPECT_EQ(log->lines, (Lines{"Subscribe PRESSURE on", "Read 180A/2A29", "Write CMD AA 08 00 04 with"}));
}

TEST_F(BleTransportTest, IncomingValuesAndTheTimeTheyCarry) {
  Connect();
  transport->Read(cmdAlert);
  transport->Read(cmdCommand);
  bool settled = false;
  transport->WhenSettled([&] { settled = true; });
  ASSERT_TRUE(testenv::WaitFor([&] { return settled; }, std::chrono::seconds(5)));
  // In the check and impact values below, the sensor's time is the four bytes after the first one,
  // 00 00 00 3C, which is 60.
  const TDateTime epoch60 = TGlobals::DecodeDateTime(60);
  struct Case {
    const char* name;
    std::string characteristic;
    const char* value;
    bool notification;
    TCmdID item;
    const char* data;
    bool sensorTime;
  };
  // The notified frame's length byte 06 limits its payload to 01 02, so the trailing FF is
  // dropped. Only the check and impact kinds carry the sensor's time; for the others the time of
  // receipt is used, so it is at or after before.
  const std::vector<Case> cases = {
      {"frame notified: extra bytes dropped", ble::kCommandChar, "AA 11 00 06 01 02 FF", true, cmdTempHumid, "01 02",
       false},
      {"item 0 stays a command block", ble::kCommandChar, "AA 00 00 04", true, cmdCommand, "AA 00 00 04", false},
      {"not a frame", ble::kCommandChar, "01 02", true, cmdCommand, "01 02", false},
      {"a check carries the sensor's time", ble::kAlertChar, "12 00 00 00 3C", true, cmdAlert, "12 00 00 00 3C",
       true},
      {"impact too", ble::kAlertChar, "22 00 00 00 3C 00 00 03 20", true, cmdAlert, "22 00 00 00 3C 00 00 03 20",
       true},
      {"an alarm's bytes are its measured value", ble::kAlertChar, "20 00 00 00 3C 00 00 03 20", true, cmdAlert,
       "20 00 00 00 3C 00 00 03 20", false},
      {"an LED state", ble::kAlertChar, "55 00 00 00 3C", true, cmdAlert, "55 00 00 00 3C", false},
      {"pressure", ble::kPressureChar, "FF FF FF 38", true, cmdPressure, "FF FF FF 38", false},
      {"information string", platform::BleUuid16(0x2A26), "31 2E 34", false, cmdFirmwareRev, "31 2E 34", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    const TDateTime before = TDateTime::Now();
    stack->Value(ble::kSensorService, c.characteristic, Hex(c.value), c.notification);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item, c.item);
    EXPECT_EQ(got[0].data, c.data);
    if (c.sensorTime)
      EXPECT_EQ(got[0].at, epoch60);
    else
      EXPECT_GE(got[0].at, before);
  }
  // Read rather than notified (the command characteristic unsubscribed), a frame keeps what follows it.
  ble::Incoming read;
  // false marks the value as read rather than notified, and the same frame then keeps FF after its
  // two payload bytes.
  ASSERT_TRUE(ble::DecodeValue(ble::kCommandChar, Hex("AA 11 00 06 01 02 FF"), false, read));
  EXPECT_EQ(read.item, cmdTempHumid);
  EXPECT_EQ(ToHex(read.payload), "01 02 FF");
  got.clear();
  // A characteristic UUID that is not in the sensor's layout.
  stack->Value(ble::kSensorService, "12345678-0000-1000-8000-00805F9B34FB", Hex("01"), true);
  EXPECT_TRUE(got.empty()) << "a characteristic outside the layout is dropped";
}

TEST_F(BleTransportTest, ASessionWithoutUsableBluetoothKeepsTheReason) {
  auto rigLog = std::make_shared<FakeBleLog>();
  TTransportFactories factories;
  // The factory gives each BLE transport of the session a stack that has no adapter.
  factories[CONN_BLE] = [&](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    auto s = std::make_unique<FakeBleStack>(rigLog);
    s->unavailable = "no Bluetooth adapter was found";
    return std::make_shared<TSL47xxDataPhysBLE>(owner, name, std::move(s));
  };
  TSL47xxDeviceData session(factories);
  // The session leaves the BLE connector out and keeps both the message for the user and the
  // stack's reason.
  EXPECT_FALSE(session.Connectors().contains(CONN_BLE));
  EXPECT_EQ(session.BleUnavailable().Message, "No necessary permissions to use this application.");
  EXPECT_EQ(session.BleUnavailable().Reason, "no Bluetooth adapter was found");
}

TEST_F(BleTransportTest, ASearchStartsOnceTheAdapterSettledAndOneThatCannotStartFailsTheNextSearch) {
  using namespace std::chrono_literals;
  std::vector<TDevicesDict> results;
  transport->SetOnDiscoveredDevices([&](ISL47xxDataPhys*, const TDevicesDict& d) { results.push_back(d); });
  const auto asked = std::chrono::steady_clock::now();
  transport->DiscoverDevices();
  transport->DiscoverDevices();  // about to start: nothing more
  EXPECT_TRUE(log->With("Scan").empty()) << "not before the adapter settled";
  ASSERT_TRUE(testenv::WaitFor([this] { return !log->With("Scan").empty(); }, 5s));
  // The scan starts no sooner than 500 ms after it was asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(log->With("Scan"), Lines{"Scan 3000"});
  EXPECT_EQ(transport->DeviceState(), dsDiscovering);
  // The end of the scan reports the found devices once.
  stack->ScanEnded();
  ASSERT_EQ(results.size(), 1u);

  // Bluetooth is switched off and stays off: the search ends with nothing, the next one says why.
  log->lines.clear();
  // The stack stays unavailable from here on.
  stack->unavailable = "the Bluetooth adapter is switched off";
  transport->DiscoverDevices();
  ASSERT_TRUE(testenv::WaitFor([&] { return results.size() == 2; }, 5s));
  EXPECT_TRUE(results[1].empty());
  EXPECT_TRUE(log->With("Scan").empty());
  // After a search ended for that reason, the next one is refused with std::runtime_error.
  EXPECT_THROW(transport->DiscoverDevices(), std::runtime_error);
}

TEST_F(BleTransportTest, ASubscriptionHoldsBackWhatFollowsForItsPauseInOrder) {
  using namespace std::chrono_literals;
  Connect();
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  const auto mark = [&](const std::string& what) { seen.emplace_back(what, std::chrono::steady_clock::now()); };
  // Reading the command item subscribes at once. Anything asked for afterwards is held for the
  // subscription's pause of at least 100 ms, and the device name's answer comes only then.
  transport->Read(cmdCommand);
  mark("subscribed");
  transport->Read(cmdDeviceName);
  transport->WhenSettled([&] { mark("settled 1"); });
  // This second subscription is sent only when the first pause is over, and it starts a pause of
  // its own, so settled 2 comes at least 100 ms after settled 1.
  transport->Read(cmdAlert);
  transport->WhenSettled([&] { mark("settled 2"); });
  EXPECT_EQ(log->lines, Lines{"Subscribe CMD on"});
  EXPECT_TRUE(got.empty()) << "the name waits its turn";
  ASSERT_TRUE(testenv::WaitFor([&] { return seen.size() == 3; }, 5s));
  EXPECT_EQ(log->lines, (Lines{"Subscribe CMD on", "Subscribe ALERT on"}));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(seen[1].first, "settled 1");
  EXPECT_EQ(seen[2].first, "settled 2");
  EXPECT_GE(seen[1].second - seen[0].second, 100ms);
  EXPECT_GE(seen[2].second - seen[1].second, 100ms);

  // Closing the link drops what it held: nothing meant for this sensor reaches the next.
  log->lines.clear();
  // The write and the settled callback are held behind this new subscription, so neither has run
  // when Disconnect drops them.
  transport->Read(cmdPressure);
  transport->Write(cmdUserName, std::string("AB"));
  bool settled = false;
  transport->WhenSettled([&] { settled = true; });
  transport->Disconnect();
  Connect();
  bool next = false;
  transport->WhenSettled([&] { next = true; });
  EXPECT_TRUE(next) << "nothing held any more";
  Flush();
  EXPECT_TRUE(log->With("Write").empty());
  EXPECT_FALSE(settled);
}
