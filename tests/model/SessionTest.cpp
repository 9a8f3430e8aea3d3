/*
 * Tests the session over fake transports. They cover which connectors it keeps, discovery,
 * connecting, the start-up reads and their pacing, refusal or loss of the link during start-up,
 * and the setters that write device commands. Each FakeRig builds a session whose fake links log
 * every call as a line such as "FTDI Read 02". Tests drive the fakes with Sim calls and compare
 * that log; Paced() gives it with pauses as "wait" lines.
 */
#include <gtest/gtest.h>

#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "support/uGlobals.h"

using testenv::Hex;
using Lines = std::vector<std::string>;

class SessionTest : public ConfigFixture {};

TEST_F(SessionTest, BluetoothThatCannotBeCreatedIsLeftOut) {
  // Creating BLE throws, so only FTDI is kept, and discovery with an empty name reaches only it.
  FakeRig rig({.withBle = true, .bleThrows = true});
  ASSERT_EQ(rig.session->Connectors().size(), 1u);
  EXPECT_TRUE(rig.session->Connectors().contains(CONN_FTDI));
  rig.session->DiscoverDevices("");
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Discover"});
}

TEST_F(SessionTest, DiscoveryDropsLocalConnectorsThatThrowAndReportsFinds) {
  FakeRig rig;
  std::vector<std::pair<std::string, TDevicesDict>> seen;
  rig.session->OnDevicesDiscovered = [&](TSL47xxDeviceData*, const std::string& c, const TDevicesDict& d) {
    seen.emplace_back(c, d);
  };
  rig.ftdi->SimDiscovered({{"/dev/ttyUSB0", "SL4720_A"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, CONN_FTDI);
  EXPECT_EQ(seen[0].second.at("/dev/ttyUSB0"), "SL4720_A");

  // Naming a connector asks only that one.
  rig.session->DiscoverDevices(CONN_BLE);
  EXPECT_EQ(rig.log->lines, Lines{"BLE Discover"});
  rig.ble->throwOnDiscover = true;
  rig.ftdi->throwOnDiscover = true;
  // Both throw during discovery, so both are dropped and the connector list is left empty.
  rig.session->DiscoverDevices("");
  EXPECT_TRUE(rig.session->Connectors().empty());
  // A dropped transport's late callback reaches nobody.
  rig.ftdi->SimDiscovered({});
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SessionTest, ConnectWithoutConnectorTriesEachLinkUntilOneIsConnected) {
  {
    FakeRig rig;  // links connect later: both are asked
    // With no connector named, BLE is asked before FTDI. Neither connects during its Connect call,
    // so both are asked, and the address is kept.
    rig.session->Connect("", "dev-1");
    EXPECT_EQ(rig.log->lines, (Lines{"BLE Connect dev-1", "FTDI Connect dev-1"}));
    EXPECT_EQ(rig.session->DeviceAddress(), "dev-1");
  }
  {
    FakeRig rig;  // the first one connects at once: the second is left alone
    // BLE connects inside its Connect call, so FTDI is never asked.
    rig.ble->connectOnConnect = true;
    rig.session->Connect("", "dev-2");
    EXPECT_EQ(rig.log->With("FTDI Connect"), Lines{});
    EXPECT_EQ(rig.session->DeviceAddress(), "dev-2");
    rig.log->Clear();
    rig.session->Connect(CONN_FTDI, "dev-3");  // a local link is already open
    EXPECT_EQ(rig.log->With("FTDI Connect"), Lines{});
    EXPECT_EQ(rig.session->DeviceAddress(), "dev-2");
  }
  {
    FakeRig rig;  // a link whose Connect fails keeps the last address
    rig.session->Connect(CONN_FTDI, "dev-4");
    rig.ftdi->throwOnConnect = true;
    // The throw from the link's Connect reaches the caller, and the address stays the last one
    // set.
    EXPECT_THROW(rig.session->Connect(CONN_FTDI, "dev-5"), std::runtime_error);
    EXPECT_EQ(rig.session->DeviceAddress(), "dev-4");
  }
}

TEST_F(SessionTest, StartupReadsInOrderAndSpacingOverUsb) {
  FakeRig rig;
  Lines atConnected;
  rig.session->OnConnected = [&](TSL47xxDeviceData*, const std::string& c, bool&) {
    EXPECT_EQ(c, CONN_FTDI);
    atConnected = rig.log->lines;
  };
  rig.ftdi->deviceId = "/dev/ttyUSB0";
  rig.ftdi->SimConnected();
  // DeviceID is taken from the transport's deviceId when it connects.
  EXPECT_EQ(rig.session->DeviceID(), "/dev/ttyUSB0");
  // Over USB, read 02 is followed by a 100 ms pause and then the rest back to back. 14 is read
  // twice, and 09, 0A and 0B are read again near the end.
  const Lines expected = {
      "FTDI Read 02", "wait 100",     "FTDI Read 01", "FTDI Read 03", "FTDI Read 06", "FTDI Read 05",
      "FTDI Read 07", "FTDI Read 04", "FTDI Read 0A", "FTDI Read 0B", "FTDI Read 09", "FTDI Read 20",
      "FTDI Read 08", "FTDI Read 14", "FTDI Read 14", "FTDI Read 12", "FTDI Read 10", "FTDI Read 09",
      "FTDI Read 0A", "FTDI Read 0B", "FTDI Read FC", "FTDI Read FB"};
  EXPECT_EQ(rig.log->Paced(), expected);
  // OnConnected already sees the whole log, so no read follows it.
  EXPECT_EQ(atConnected, rig.log->lines) << "OnConnected comes after the start-up reads";
}

TEST_F(SessionTest, StartupReadsInOrderAndSpacingOverBluetooth) {
  FakeRig rig;
  rig.ble->SimConnected();
  // BLE first reads CC and FF, each followed by a 100 ms pause, then the USB sequence without its
  // second 09 read.
  const Lines expected = {"BLE Read CC",  "wait 100",     "BLE Read FF",  "wait 100",     "BLE Read 02",
                          "BLE Read 01",  "BLE Read 03",  "BLE Read 06",  "BLE Read 05",  "BLE Read 07",
                          "BLE Read 04",  "BLE Read 0A",  "BLE Read 0B",  "BLE Read 09",  "BLE Read 20",
                          "BLE Read 08",  "BLE Read 14",  "BLE Read 14",  "BLE Read 12",  "BLE Read 10",
                          "BLE Read 0A",  "BLE Read 0B",  "BLE Read FC",  "BLE Read FB"};
  EXPECT_EQ(rig.log->Paced(), expected);
}

TEST_F(SessionTest, RefusedConnectionIsClosedAfterTheStartupReads) {
  FakeRig rig;
  Lines disconnected;
  // Refusing in OnConnected closes the link right after the last start-up read, FB, and
  // OnDisconnected gets the connector name.
  rig.session->OnConnected = [](TSL47xxDeviceData*, const std::string&, bool& accepted) { accepted = false; };
  rig.session->OnDisconnected = [&](TSL47xxDeviceData*, const std::string& c) { disconnected.push_back(c); };
  rig.ftdi->SimConnected();
  EXPECT_EQ(rig.log->lines.back(), "FTDI Disconnect");
  EXPECT_EQ(rig.log->lines[rig.log->lines.size() - 2], "FTDI Read FB");
  EXPECT_EQ(disconnected, Lines{CONN_FTDI});
  EXPECT_FALSE(rig.session->IsDevConnected());
}

TEST_F(SessionTest, ALinkLostDuringTheStartupReadsIsNeverReportedConnected) {
  // Over BLE reading pressure subscribes and lets time pass; the sensor may go in that time,
  // as in any other wait of the start-up.
  for (const TCmdID lostAt : {cmdCommand, cmdAlert, cmdPressure, cmdAlgSensitivity}) {
    SCOPED_TRACE(static_cast<int>(lostAt));
    FakeRig rig;
    Lines events;
    rig.session->OnConnected = [&](TSL47xxDeviceData*, const std::string& c, bool&) {
      events.push_back("connected " + c);
    };
    rig.session->OnDisconnected = [&](TSL47xxDeviceData*, const std::string& c) {
      events.push_back("disconnected " + c);
    };
    rig.ble->onRead = [&](TCmdID id) {
      // The link is closed from inside the read of lostAt. Whichever read that is, OnConnected
      // never runs and only the disconnect is reported.
      if (id == lostAt) rig.ble->SimDisconnected();
    };
    rig.ble->SimConnected();
    EXPECT_EQ(events, Lines{"disconnected " + CONN_BLE});
    EXPECT_FALSE(rig.session->IsDevConnected());
  }
}

TEST_F(SessionTest, WhatIsLeftOfTheStartupReadsIsDroppedWhenTheLinkClosesOrTheSessionGoesInAPause) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "session destroyed" : "link closed and back");
    FakeRig rig;
    int connected = 0;
    rig.session->OnConnected = [&](TSL47xxDeviceData*, const std::string&, bool&) { ++connected; };
    // SimConnected then returns while the start-up waits out its first pause after read 02, so
    // StartingUp is still true.
    rig.ftdi->waitForStartup = false;
    rig.ftdi->SimConnected();
    EXPECT_TRUE(rig.session->StartingUp());
    if (destroy) {
      rig.session.reset();
    } else {
      rig.ftdi->SimDisconnected();
      EXPECT_FALSE(rig.session->StartingUp());
    }
    // Marks the fake connected again, so any read the dropped start-up still sent would show in
    // the log.
    rig.ftdi->state = dsConnected;  // whatever still went out would be logged
    // A pause that ends well after the start-up's own would have.
    bool past = false;
    base::TStepRunner later;
    // 250 ms is well past the start-up's 100 ms pause.
    later.Pause(250).Start([&] { past = true; });
    ASSERT_TRUE(testenv::WaitFor([&] { return past; }, std::chrono::seconds(5)));
    EXPECT_EQ(rig.log->With("FTDI Read"), Lines{"FTDI Read 02"});
    EXPECT_EQ(connected, 0);
  }
}

TEST_F(SessionTest, ThresholdIsCheckedAndSentAtHundredthResolution) {
  FakeRig rig;
  rig.ConnectLocal();
  // 85 is above the accepted range. The message is checked, then rethrown for EXPECT_THROW.
  EXPECT_THROW(
      {
        try {
          rig.session->SetSLActivatPt(85.0f);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Wrong Threshold value");
          throw;
        }
      },
      std::exception);
  // 19.99 is just below 20. Rejected values send nothing and leave SLActivatPt at 0.
  EXPECT_THROW(rig.session->SetSLActivatPt(19.99f), std::exception);
  EXPECT_FLOAT_EQ(rig.session->SLActivatPt(), 0.0f);
  EXPECT_TRUE(rig.log->lines.empty());

  // Values go out as hundredths, big-endian after FE: 80 gives 8000 (1F 40), 20 gives 2000 (07 D0)
  // and 20.07 gives 2007 (07 D7).
  rig.session->SetSLActivatPt(80.0f);
  rig.session->SetSLActivatPt(20.0f);
  rig.session->SetSLActivatPt(20.004f);  // same hundredth: ignored
  rig.session->SetSLActivatPt(20.07f);   // a float just below 20.07 still sends 2007
  EXPECT_EQ(rig.log->lines, (Lines{"FTDI Write FE 1F 40", "FTDI Write FE 07 D0", "FTDI Write FE 07 D7"}));
  EXPECT_FLOAT_EQ(rig.session->SLActivatPt(), 20.07f);
}

TEST_F(SessionTest, PropertyWritesSendTheirCommands) {
  FakeRig rig;
  rig.ConnectLocal();
  // Only one FD write appears, carrying 150 (00 96) for 1.5 and the byte 02, the half-mask value
  // seen in history reports.
  rig.session->SetMaskType(mtHM);
  rig.session->SetAlgSensitivity(1.5f);
  rig.session->SetAlgSensitivity(1.501f);  // same hundredth
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Write FD 00 96 02"});

  rig.log->Clear();
  // The device reports its full name; the "SL4720_" prefix is kept and only the user part is
  // written.
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_Team1"));
  rig.log->Clear();
  rig.session->SetDeviceName("Team2");
  rig.session->SetDeviceName("Team2");  // unchanged user part
  EXPECT_EQ(rig.session->DeviceName(), "SL4720_Team2");
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Write 0F 54 65 61 6D 32"});

  rig.log->Clear();
  // The user name is cut to 10 characters before it is sent.
  rig.session->SetUserName("Alexandrovich");
  EXPECT_EQ(rig.session->UserName(), "Alexandrov");
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Write F0 41 6C 65 78 61 6E 64 72 6F 76"});

  rig.log->Clear();
  // 10.5 s after 2019-01-01 00:00 goes out as 11 (00 00 00 0B), through WriteNow rather than
  // Write.
  const auto t = TDateTime::FromParts(2019, 1, 1, 0, 0, 10, 500);
  rig.session->SetDateTime(t);
  rig.session->SetDateTime(t);  // unchanged
  EXPECT_EQ(rig.log->lines, Lines{"FTDI WriteNow F1 00 00 00 0B"});

  rig.log->Clear();
  rig.session->AskDFUMode();
  // AskDFUMode writes F2 with no data, and AskBattery reads 08.
  rig.session->AskBattery();
  EXPECT_EQ(rig.log->lines, (Lines{"FTDI Write F2", "FTDI Read 08"}));
}

TEST_F(SessionTest, DisconnectResetsReportCountersAndClosesEveryLink) {
  FakeRig rig;
  rig.ConnectLocal();
  // 00 00 00 28 is 40.
  rig.ftdi->SimData(cmdReportsAvailable, Hex("00 00 00 28"));
  EXPECT_EQ(rig.session->NrReportsAvailable(), 40);
  // Disconnect sets the count back to 0 and disconnects both BLE and FTDI.
  rig.session->Disconnect();
  EXPECT_EQ(rig.session->NrReportsAvailable(), 0);
  EXPECT_EQ(rig.log->With("BLE Disconnect").size(), 1u);
  EXPECT_EQ(rig.log->With("FTDI Disconnect").size(), 1u);
}

TEST_F(SessionTest, EventsAreSilentDuringTeardown) {
  FakeRig rig;
  rig.ConnectLocal();
  int disconnected = 0;
  rig.session->OnDisconnected = [&](TSL47xxDeviceData*, const std::string&) { ++disconnected; };
  // Destroying the session calls no OnDisconnected.
  rig.session.reset();
  EXPECT_EQ(disconnected, 0);
}
