// The session, the USB transport, the POSIX port layer and the virtual sensor
// on a real pseudo-terminal, all together; and some of it again on the
// in-memory serial line that the demo and the command-line tool use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fakes/SensorRig.h"
#include "fakes/TestEnv.h"
#include "links/Norv.Posix.ComPort.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "model/SL47xx.Data.h"
#include "storage/dDb.h"
#include "support/uGlobals.h"

using namespace std::chrono_literals;
using testenv::WaitFor;

using UsbSessionTest = SensorRig;

TEST_F(UsbSessionTest, ListedConnectedAndFilledFromTheStartupReads) {
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in-memory line" : "pseudo-terminal");
    inMemory = memory;
    sim::SensorConfig config;
    config.userPart = "Team1";
    config.serialNumber = "SN-0042";
    config.threshold = 45.5;
    StartSensor(config);
    ASSERT_TRUE(Discover());
    ASSERT_TRUE(devices.contains(port));
    ASSERT_TRUE(Handshake());
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(session->DeviceID(), "SL4720");
    EXPECT_EQ(session->DeviceAddress(), port);
    ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdAlgSensitivity); }, 10s));
    EXPECT_EQ(session->DeviceName(), "SL4720_Team1");
    EXPECT_TRUE(session->Is4720());
    EXPECT_EQ(session->SerialNumber(), "SN-0042");
    EXPECT_EQ(session->ManufacturerName(), "Orvantis");
    EXPECT_EQ(session->FirmwareRev(), "1.4");
    EXPECT_EQ(session->MACAddress(), "C4:7F:51:12:34:56");
    EXPECT_EQ(session->BatteryLevel(), 4);
    EXPECT_TRUE(session->Sensors().RTC());
    EXPECT_EQ(session->DeviceFunctionality().DFU(), 2);
    EXPECT_FLOAT_EQ(session->SLActivatPt(), 45.5f);
    EXPECT_FLOAT_EQ(session->AlgSensitivity(), 1.5f);
    EXPECT_EQ(session->MaskType(), mtFFM);
    EXPECT_LE(std::abs(session->DateTime().Seconds() - TDateTime::Now().Seconds()), 2);
    TearDown();
    SetUp();
  }
}

TEST_F(UsbSessionTest, HandshakeVariants) {
  struct Case {
    const char* name;
    std::function<void(sim::VirtualSensor&)> setup;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"reply split over two reads", [](sim::VirtualSensor& s) { s.SetSplitWrites(true); }, true},
      {"lower-case name", [](sim::VirtualSensor& s) { s.SetNameReply("sl4710_front"); }, true},
      {"wrong name", [](sim::VirtualSensor& s) { s.SetNameReply("XY4720_A"); }, false},
      {"silence", [](sim::VirtualSensor& s) { s.SetSilent(true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartSensor();
    c.setup(*sensor);
    ASSERT_TRUE(Discover());
    EXPECT_EQ(Handshake(), c.connects);
    EXPECT_EQ(connected, c.connects ? 1 : 0);
    if (!c.connects) {
      EXPECT_EQ(sensor->ReceivedCount(cmdDeviceName), 2u) << "two attempts";
      EXPECT_EQ(usb->DeviceState(), dsDisconnected);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(UsbSessionTest, TheHandshakeEndsByEventAndASearchAskedMeanwhileFollowsAFailure) {
  StartSensor();
  sensor->SetSilent(true);
  ASSERT_TRUE(Discover());
  session->Connect(CONN_FTDI, port);
  EXPECT_EQ(usb->DeviceState(), dsConnecting) << "Connect returns at once";
  discovered = false;
  session->DiscoverDevices(CONN_FTDI);  // as the window's search goes on right after Connect
  ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 10s)) << "no sensor answered";
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(sensor->ReceivedCount(cmdDeviceName), 2u) << "two attempts";
  ASSERT_TRUE(WaitFor([this] { return discovered; }, 5s)) << "the search goes on after the failure";

  // Disconnect drops a handshake under way without a word; the port is fit for the next one.
  session->Connect(CONN_FTDI, port);
  EXPECT_EQ(usb->DeviceState(), dsConnecting);
  session->Disconnect();
  EXPECT_EQ(usb->DeviceState(), dsDisconnected);
  sensor->SetSilent(false);
  ASSERT_TRUE(Handshake());
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(disconnected, 1);
}

TEST_F(UsbSessionTest, ClockWriteReachesTheSensorAndIsReadBack) {
  StartSensor();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers[cmdDateTime] >= 2; }, 10s));
  const int before = answers[cmdDateTime];
  session->SetDateTime(TDateTime::Now().AddSeconds(3600));
  // The sensor confirms with 01, upon which the session reads the clock again.
  ASSERT_TRUE(WaitFor([&] { return answers[cmdDateTime] > before; }, 5s));
  EXPECT_NEAR(static_cast<double>(sensor->ClockOffsetSeconds()), 3601.0, 2.0);
  EXPECT_NEAR(static_cast<double>(session->DateTime().Seconds() - TDateTime::Now().Seconds()), 3601.0, 2.0);
}

TEST_F(UsbSessionTest, PressureFlowsAndCommandsAreNotStuckBehindPolling) {
  StartSensor();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return pressures.size() >= 20; }, 10s));
  // Polling never piles up requests: at most the one pressure request and the start-up reads wait.
  ASSERT_TRUE(WaitFor([this] { return usb->PendingFrames() <= 1; }, 5s));
  int worst = 0;
  for (int i = 0; i < 50; ++i) {
    WaitFor([] { return false; }, 10ms);
    worst = std::max(worst, usb->PendingFrames());
  }
  EXPECT_LE(worst, 1);
  for (int32_t p : pressures) {
    EXPECT_GE(p, -400);
    EXPECT_LE(p, 400);
  }
  // An SL4720 has had the default wearer sent at connection. A command waits behind one
  // pressure request at most (its latency is measured in bench/soak).
  const size_t namesBefore = sensor->ReceivedCount(cmdUserName);
  session->SetUserName("Ann");
  EXPECT_LE(usb->PendingFrames(), 2);
  ASSERT_TRUE(WaitFor([&] { return sensor->ReceivedCount(cmdUserName) == namesBefore + 1; }, 2s));
  EXPECT_EQ(sensor->Wearer(), "Ann");
}

TEST_F(UsbSessionTest, CheckArrivesAsItsTwoAlertsAndWritesAreApplied) {
  StartSensor();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdThreshold); }, 10s));
  sensor->PlayCheck(false, 200ms);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 2; }, 5s));
  EXPECT_EQ(alerts[0].alert, atSealoraStart);
  EXPECT_EQ(alerts[1].alert, atSealoraFailed);
  EXPECT_EQ(alerts[1].data.size(), 15u);
  sensor->RaiseAlarm(atImpact, 12.5, 8.0);
  ASSERT_TRUE(WaitFor([this] { return alerts.size() >= 3; }, 5s));
  EXPECT_EQ(alerts[2].alert, atImpact);
  EXPECT_EQ(testenv::ToHex(alerts[2].data), "22 00 00 04 E2 00 00 03 20");

  session->SetSLActivatPt(30.25f);
  session->SetMaskType(mtHM);
  session->SetAlgSensitivity(2.5f);
  session->SetDeviceName("Bay4");
  ASSERT_TRUE(WaitFor([this] { return sensor->ReceivedCount(cmdSetDeviceName) == 1; }, 5s));
  EXPECT_DOUBLE_EQ(sensor->Threshold(), 30.25);
  EXPECT_DOUBLE_EQ(sensor->Sensitivity(), 2.5);
  EXPECT_EQ(sensor->MaskType(), 2);
  EXPECT_EQ(sensor->DeviceName(), "SL4720_Bay4");
}

TEST_F(UsbSessionTest, GarbageAndBadFramesAreSkippedAndEveryValidFrameArrives) {
  StartSensor();
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdAlgSensitivity); }, 10s));
  sensor->SetSplitWrites(true);
  const int before = answers[cmdBatteryLevel];
  sensor->CorruptNextAnswers(1);  // some answer goes out with a wrong CRC
  for (int i = 0; i < 6; ++i) {
    sensor->SendGarbage({0x00, 0xAA, 0x13, 0xFF, 0xAA});
    session->AskBattery();
  }
  ASSERT_TRUE(WaitFor([&] { return sensor->ReceivedCount(cmdBatteryLevel) >= 7u; }, 10s));
  // Every answer that left intact arrives; at most the one corrupted is missing.
  ASSERT_TRUE(WaitFor([&] { return answers[cmdBatteryLevel] - before >= 5; }, 10s));
  const size_t p = pressures.size();
  ASSERT_TRUE(WaitFor([&] { return pressures.size() > p + 5; }, 10s)) << "pressure keeps flowing";
}

TEST_F(UsbSessionTest, UnpluggingDeliversEveryByteInOrderThenRaisesOnDisconnectedOnce) {
  sim::SensorConfig config;
  config.pressureSequence = true;  // answers count 0, 1, 2, ...: a lost or reordered one shows
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    inMemory = round >= 5;  // five rounds on each line
    StartSensor(config);
    std::vector<int32_t> atDisconnect;
    session->OnDisconnected = [&](TSL47xxDeviceData*, const std::string&) {
      ++disconnected;
      if (disconnected == 1) atDisconnect = pressures;
    };
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitFor([&] { return pressures.size() >= 3u + static_cast<size_t>(round) * 3; }, 10s));
    sensor->Unplug();
    ASSERT_TRUE(WaitFor([this] { return disconnected == 1; }, 5s));
    EXPECT_FALSE(session->IsUSBConnected());
    // Every sample came before the news, in order, none twice and none missing between.
    WaitFor([] { return false; }, 300ms);
    EXPECT_EQ(pressures, atDisconnect) << "nothing arrives after OnDisconnected";
    for (size_t i = 1; i < pressures.size(); ++i) ASSERT_EQ(pressures[i], pressures[i - 1] + 1) << i;
    // The window's answer to the notification raises it once more, as the link closes.
    session->Disconnect();
    EXPECT_EQ(disconnected, 2);
    EXPECT_EQ(usb->DeviceState(), dsDisconnected);
    session->Disconnect();
    EXPECT_EQ(disconnected, 2) << "a closed link closes once";
    // A search after the cable is back works again.
    EXPECT_TRUE(Discover());
    TearDown();
    SetUp();
  }
}

TEST_F(UsbSessionTest, FortyStoredReportsReadInOrder) {
  sim::SensorConfig config;
  config.storedReports = 40;
  StartSensor(config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(WaitFor([this] { return answers.contains(cmdReportsAvailable); }, 10s));
  ASSERT_EQ(session->NrReportsAvailable(), 40);
  session->FillHistoryRecords(-1, session->NrReportsAvailable());
  ASSERT_TRUE(WaitFor([this] { return answers[cmdHistoryRecord] == 40; }, 20s));
  const auto stored = sensor->Reports();  // oldest first
  const auto& records = session->HistoryRecords();
  ASSERT_EQ(records.size(), 40u);
  EXPECT_EQ(session->LastRetrievedReport(), 40);
  int damaged = 0, named = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const sim::StoredReport& want = stored[stored.size() - 1 - i];  // newest first
    const THistoryRecord& got = *records[i];
    EXPECT_EQ(got.AlertType(), want.code);
    EXPECT_EQ(got.DateTime, TGlobals::DecodeDateTime(static_cast<uint32_t>(want.deviceTime)));
    EXPECT_EQ(got.UserName, want.wearer == "N/A" ? "" : want.wearer.substr(0, 9));
    EXPECT_EQ(got.CrcOk, !want.damaged);
    if (want.code >= 0x11 && want.code <= 0x13) {
      EXPECT_EQ(got.LowestPoint, want.lowest);
      EXPECT_EQ(got.SamplesCount, want.samples);
    }
    damaged += want.damaged ? 1 : 0;
    named += got.UserName.empty() ? 0 : 1;
  }
  EXPECT_GT(damaged, 0) << "the store holds damaged reports to read";
  EXPECT_GT(named, 0);
  EXPECT_GT(dmDb().TableUsers().size(), 0u) << "their wearers join the local list";
}
