// The session, the BLE transport and link, our stack layer on the simulated air, and the
// virtual sensor's Bluetooth front, all together.
#include <gtest/gtest.h>

#include <thread>

#include "SimBle.h"
#include "VirtualSensor.h"
#include "app/SessionServices.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "links/SL47xx.Data.Phys.BLE.h"
#include "model/SL47xx.Data.h"
#include "storage/dDb.h"
#include "support/uGlobals.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

namespace {

// Fixture that joins one virtual sensor and one session over a simulated BLE world; Start must run
// before anything else, since every helper and callback uses the world, sensor and session it
// builds.
class BleSessionTest : public ConfigFixture {
 protected:
  void Start(sim::SensorConfig config = {}) {
    world = sim::SimBleWorld::Create();
    world->SetScanTime(200ms);
    sensor = std::make_unique<sim::VirtualSensor>(config);
    sensor->AttachBle(world);
    TTransportFactories factories;
    // The session calls this factory to build its BLE transport; the raw pointer kept in transport
    // stays null until then and is valid only while the session holds the returned shared_ptr.
    factories[CONN_BLE] = [this](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      auto t = std::make_shared<TSL47xxDataPhysBLE>(owner, name, world->MakeStack());
      transport = t.get();
      return t;
    };
    session = std::make_unique<TSL47xxDeviceData>(factories);
    AttachSessionServices(*session);
    // Each handler only counts or stores what arrived, so tests wait on these members through
    // WaitFor instead of blocking inside a callback.
    session->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string&, const TDevicesDict& d) {
      devices = d;
      ++scans;
    };
    session->OnConnected = [this](TSL47xxDeviceData*, const std::string& c, bool&) {
      EXPECT_EQ(c, CONN_BLE);
      ++connected;
      // onConnected is an optional hook, so a test can issue a command at the very moment the
      // connection is reported.
      if (onConnected) onConnected();
    };
    session->OnDisconnected = [this](TSL47xxDeviceData*, const std::string&) { ++disconnected; };
    session->OnReceivedPressure = [this](TSL47xxDeviceData*, const std::string&, TDateTime, int32_t p) {
      pressures.push_back(p);
    };
    session->OnReceivedAlert = [this](TSL47xxDeviceData*, const std::string&, TDateTime t, TAlertType a,
                                      const TBytes& d) { alerts.push_back({t, a, d}); };
    session->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      ++answers[id];
    };
  }
  // The session goes first, so none of its handlers, which capture this, can still run while the
  // sensor and the world are torn down.
  void TearDown() override {
    session.reset();
    sensor.reset();
    ConfigFixture::TearDown();
  }
  std::string Address() const { return sensor->BlePeripheral()->Address(); }
  bool Discover() {
    const int before = scans;
    session->DiscoverDevices(CONN_BLE);
    // Comparing with the count taken before the scan keeps an earlier scan's result from counting;
    // false means the wait ran out.
    return WaitFor([&] { return scans > before; });
  }
  bool Connect() {
    if (!Discover()) return false;
    session->Connect(CONN_BLE, Address());
    // This waits for exactly one connection, so a test that connects twice resets connected to
    // zero before calling again.
    return WaitFor([this] { return connected == 1; }, 10s);
  }
  // The frames the sensor received on its command characteristic, as item bytes.
  std::vector<uint8_t> Items() const {
    std::vector<uint8_t> out;
    // The item is the second byte of each received frame, so every frame must hold at least two
    // bytes.
    for (const auto& f : sensor->ReceivedFrames()) out.push_back(f[1]);
    return out;
  }

  struct Alert {
    TDateTime at;
    TAlertType alert;
    TBytes data;
  };
  std::shared_ptr<sim::SimBleWorld> world;
  std::unique_ptr<sim::VirtualSensor> sensor;
  std::unique_ptr<TSL47xxDeviceData> session;
  TSL47xxDataPhysBLE* transport = nullptr;
  std::function<void()> onConnected;
  TDevicesDict devices;
  int scans = 0, connected = 0, disconnected = 0;
  std::vector<int32_t> pressures;
  std::vector<Alert> alerts;
  std::map<TCmdID, int> answers;
};

}  // namespace

TEST_F(BleSessionTest, FoundByNameConnectedByAddressAndFilledFromTheStartupReads) {
  sim::SensorConfig config;
  config.userPart = "Team1";
  config.serialNumber = "SN-0042";
  Start(config);
  // The headphones stay in scope through Discover so that a non-sensor peripheral is on the air
  // when the name filter is checked.
  sim::SimPeripheral headphones(world, "11:22:33:44:55:66", "Headphones", {});
  ASSERT_TRUE(Discover());
  EXPECT_EQ(devices, (TDevicesDict{{Address(), "SL4720_Team1"}})) << "only sensors pass the name filter";
  // The window sets the clock as soon as it hears of the connection.
  onConnected = [this] { session->SetDateTime(TDateTime::Now()); };
  session->Connect(CONN_BLE, Address());
  EXPECT_EQ(session->DeviceAddress(), Address());
  ASSERT_TRUE(WaitFor([this] { return connected == 1; }, 10s));
  EXPECT_EQ(session->DeviceID(), Address());
  // The algorithm-sensitivity answer is taken as the sign that the start-up reads are done before
  // the filled fields are checked.
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdAlgSensitivity); }, 15s));
  EXPECT_EQ(session->DeviceName(), "SL4720_Team1");
  EXPECT_EQ(session->SerialNumber(), "SN-0042");
  EXPECT_EQ(session->ManufacturerName(), "Orvantis");
  EXPECT_EQ(session->FirmwareRev(), "1.4");
  EXPECT_EQ(session->MACAddress(), "C4:7F:51:12:34:56");
  EXPECT_EQ(session->BatteryLevel(), 4);
  EXPECT_FLOAT_EQ(session->SLActivatPt(), 45.5f);
  EXPECT_EQ(session->MaskType(), mtFFM);
  EXPECT_TRUE(session->Sensors().RTC());
  // The clock write goes ahead of the queued reads; then the framed start-up reads in their order.
  const std::vector<uint8_t> items = Items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front(), cmdClock);
  const std::vector<uint8_t> startup = {0x0A, 0x0B, 0x09, 0x20, 0x08, 0x14, 0x14, 0x12, 0x0A, 0x0B, 0xFC, 0xFB};
  std::vector<uint8_t> seen;
  // Clock items are skipped and only the first startup.size() others are kept, so later polling
  // frames cannot disturb the comparison; repeated items must appear in the listed order.
  for (uint8_t i : items)
    if (i != cmdClock && seen.size() < startup.size()) seen.push_back(i);
  EXPECT_EQ(seen, startup);
  EXPECT_TRUE(sensor->BlePeripheral()->Subscribed(ble::kPressureChar));
  EXPECT_TRUE(sensor->BlePeripheral()->Subscribed(ble::kAlertChar));
  EXPECT_TRUE(sensor->BlePeripheral()->Subscribed(ble::kCommandChar));
}

TEST_F(BleSessionTest, PressureAtTheSensorsPaceWithNoSampleLostOrReordered) {
  sim::SensorConfig config;
  config.pressureSequence = true;
  Start(config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 100; }, 20s));
  // With pressureSequence the sensor counts up by one per sample, so any gap or swap between
  // neighbours fails at its index.
  for (size_t i = 1; i < pressures.size(); ++i) ASSERT_EQ(pressures[i], pressures[i - 1] + 1) << i;
}

TEST_F(BleSessionTest, ChecksCarryTheSensorsTimeAndAlarmsTheirArrival) {
  Start();
  ASSERT_TRUE(Connect());
  session->SetDateTime(TDateTime::Now().AddSeconds(-3600));  // the sensor an hour behind
  // operator[] inserts a zero count when no answer has come yet, so this wait can start before the
  // first date-time answer.
  ASSERT_TRUE(WaitFor([this] { return answers[cmdDateTime] >= 3; }, 15s));
  sensor->PlayCheck(true, 200ms);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 2; }, 10s));
  EXPECT_EQ(alerts[0].alert, atSealoraStart);
  EXPECT_EQ(alerts[1].alert, atSealoraPassed);
  for (int i : {0, 1}) {
    // A check's time is decoded from its data starting at byte 1 and must equal the time the
    // session reported.
    EXPECT_EQ(alerts[i].at, TGlobals::DecodeDateTime(alerts[i].data, 1));
    // Within 5 s of minus one hour shows the time comes from the sensor's clock set above, not
    // from the local clock.
    EXPECT_NEAR(static_cast<double>(alerts[i].at.Seconds() - TDateTime::Now().Seconds()), -3600.0, 5.0);
  }
  const TDateTime before = TDateTime::Now();
  sensor->RaiseAlarm(atStopBreathing, 0.0, 20.0);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 3; }, 10s));
  EXPECT_EQ(alerts[2].alert, atStopBreathing);
  // An alarm's time cannot be older than the moment just before it was raised, which holds only if
  // its bytes are not read as a time.
  EXPECT_GE(alerts[2].at, before) << "an alarm's bytes 1 to 4 are its measured value, not a time";
}

TEST_F(BleSessionTest, WritesAreAppliedAndTheSixteenNewestReportsRead) {
  sim::SensorConfig config;
  config.storedReports = 24;
  Start(config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdReportsAvailable); }, 15s));
  session->SetSLActivatPt(30.25f);
  session->SetMaskType(mtHM);
  session->SetAlgSensitivity(2.5f);
  session->SetUserName("Zo\u00EB");
  ASSERT_TRUE(WaitFor([this] { return sensor->Wearer() == "Zo\u00EB"; }, 10s));
  EXPECT_DOUBLE_EQ(sensor->Threshold(), 30.25);
  EXPECT_DOUBLE_EQ(sensor->Sensitivity(), 2.5);
  // The sensor stores mtHM as the number 2.
  EXPECT_EQ(sensor->MaskType(), 2);
  ASSERT_EQ(session->NrReportsAvailable(), 24);
  session->FillHistoryRecords(-1, 16);
  ASSERT_TRUE(WaitFor([this] { return answers[cmdHistoryRecord] == 16; }, 20s));
  const auto stored = sensor->Reports();
  ASSERT_EQ(session->HistoryRecords().size(), 16u);
  // Records come newest first: with 24 stored, record 0 matches stored[23] and record 15 matches
  // stored[8].
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(session->HistoryRecords()[i]->DateTime,
              TGlobals::DecodeDateTime(static_cast<uint32_t>(stored[stored.size() - 1 - i].deviceTime)));
}

TEST_F(BleSessionTest, ASensorThatDropsTheConnectionIsReportedOnce) {
  Start();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 5; }, 10s));
  sensor->BlePeripheral()->DropConnection();
  ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 5s));
  EXPECT_FALSE(session->IsBLEConnected());
  // A predicate that never holds makes this a 300 ms pause, long enough for a second, duplicate
  // disconnect to show in the count.
  WaitFor([] { return false; }, 300ms);
  EXPECT_EQ(disconnected, 1);
  // It can be found and connected again.
  connected = 0;
  ASSERT_TRUE(Connect());
}

TEST_F(BleSessionTest, APeripheralThatStopsAnsweringNeverHangsTheSession) {
  Start();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdAlgSensitivity); }, 15s));
  sensor->BlePeripheral()->SetUnresponsive(true);
  // A count this large keeps every later notification from arriving, so each pending request can
  // only end by timing out.
  sensor->BlePeripheral()->LoseNextNotifications(1000000);
  session->AskBattery();
  session->AskTempHumid();
  session->SetUserName("Ann");
  // Its requests time out one by one; the session and the loop go on, and it can be closed.
  ASSERT_TRUE(WaitFor([this] { return transport->Link().PendingTasks() == 0; }, 10s));
  session->Disconnect();
  EXPECT_FALSE(session->IsBLEConnected());
  ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 5s));
  // One that stops answering before it shows its services is given up, not waited for.
  sensor->BlePeripheral()->SetUnresponsive(true);
  ASSERT_TRUE(Discover());
  session->Connect(CONN_BLE, Address());
  ASSERT_TRUE(WaitFor([this] { return disconnected == 2; }, 20s));
  // The second attempt ends in a disconnect without another OnConnected, so connected stays at 1.
  EXPECT_EQ(connected, 1);
}

TEST_F(BleSessionTest, AFloodingPeerAddsNoEmptySamplesAndNoReportsBeyondThoseAskedFor) {
  sim::SensorConfig config;
  config.storedReports = 24;
  config.pressureSequence = true;
  Start(config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdReportsAvailable); }, 15s));
  session->FillHistoryRecords(-1, 16);
  ASSERT_TRUE(WaitFor([this] { return answers[cmdHistoryRecord] == 16; }, 20s));
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 5; }, 10s));

  sim::SimPeripheral* peer = sensor->BlePeripheral();
  // The flood notifies through the peripheral directly, so the frames arrive unasked and outside
  // the virtual sensor's own pacing.
  std::thread flood([peer] {
    const auto frame = [](const sim::Bytes& payload) {
      // The length byte counts the four header bytes plus the payload: a 16-byte payload gives 20.
      sim::Bytes f = {0xAA, 0x21, 0x00, static_cast<uint8_t>(4 + payload.size())};
      f.insert(f.end(), payload.begin(), payload.end());
      return f;
    };
    for (int i = 0; i < 200; ++i) {
      peer->Notify(ble::kCommandChar, frame({0x00, 0, 0, 0, 0, 10, 0, 20, 0, 30, 0, 0, 0, 50, 0x12, 0x01}));
      peer->Notify(ble::kCommandChar, frame({0x40, 0, 0, 0, 'Z', 'e', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      peer->Notify(ble::kCommandChar, frame({0x80, 0, 0, 0, 0, 0, 0x0E, 0x10}));
      // Empty pressure notifications must add no samples, which the consecutive check at the end
      // would reveal.
      peer->Notify(ble::kPressureChar, {});
    }
  });
  // Joining first makes sure every flooded notification has been sent before the counts are read.
  flood.join();
  const size_t after = pressures.size();
  // Twenty more real samples after the flood show the session still processes the sensor's own
  // data.
  ASSERT_TRUE(WaitFor([&] { return pressures.size() >= after + 20; }, 10s));
  EXPECT_EQ(session->HistoryRecords().size(), 16u);
  EXPECT_EQ(answers[cmdHistoryRecord], 16);
  // The wearer name carried in the flooded frames must not reach the user database.
  EXPECT_EQ(dmDb().GetUserID("Zed"), 0);
  for (size_t i = 1; i < pressures.size(); ++i) ASSERT_EQ(pressures[i], pressures[i - 1] + 1) << i;
}
