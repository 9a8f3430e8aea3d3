/*
 * Drives a whole session through FakeRig: each test connects the local link, feeds items in
 * through the fake FTDI or cloud transport with SimData, then checks the session's getters, the
 * events captured by Raised and the write lines the fake log records. Loops build a fresh FakeRig
 * for every case, so one case's stored values and connectors cannot reach the next. Settings such
 * as cloud use, the cloud address and the default wearer come from ConfigFixture's Configuration()
 * and are set before the rig connects. The cases cover how each item is stored and which event it
 * raises, what items from the cloud may change, the clock answer, the SL4720 default wearer, alert
 * forwarding by model, and when the cloud connector is created.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "support/uGlobals.h"

using testenv::Hex;
using Lines = std::vector<std::string>;

namespace {

// What the session raised while one item was handled.
struct Raised {
  // Events in arrival order, each naming the event kind, the connector, the item id in hex and,
  // where given, the payload.
  Lines events;
  // Replaces the session's four handlers; the lambdas capture this, so the Raised object must live
  // as long as the session can raise events.
  void Attach(TSL47xxDeviceData& s) {
    s.OnReceivedData = [this](TSL47xxDeviceData*, const std::string& c, TCmdID id) {
      events.push_back("data " + c + " " + testenv::ToHex({id}));
    };
    s.OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string& c, TCmdID id, const TBytes& d) {
      events.push_back("answer " + c + " " + testenv::ToHex({id}) + " [" + testenv::ToHex(d) + "]");
    };
    // The time argument is dropped; only the connector and value are kept, e.g. "pressure FTDI
    // -200".
    s.OnReceivedPressure = [this](TSL47xxDeviceData*, const std::string& c, TDateTime, int32_t p) {
      events.push_back("pressure " + c + " " + std::to_string(p));
    };
    // The alert line keeps the raw payload besides the type, so tests can see the bytes an unknown
    // code arrived with.
    s.OnReceivedAlert = [this](TSL47xxDeviceData*, const std::string& c, TDateTime, TAlertType a, const TBytes& d) {
      events.push_back("alert " + c + " " + AlertTypeToString(a) + " [" + testenv::ToHex(d) + "]");
    };
  }
};

// One session case: check runs on the session after the item is fed, and events lists the expected
// Raised lines.
struct DecodeCase {
  const char* name;
  TCmdID item;
  const char* payload;
  std::function<void(const TSL47xxDeviceData&)> check;
  Lines events;  // with "%" for the connector
};

// Only the first '%' of each line is replaced, e.g. "data % 02" becomes "data FTDI 02" when the
// connector is CONN_FTDI.
Lines Expand(const Lines& in, const std::string& connector) {
  Lines out;
  for (auto l : in) {
    if (const auto at = l.find('%'); at != std::string::npos) l.replace(at, 1, connector);
    out.push_back(l);
  }
  return out;
}

}  // namespace

// The fixture supplies Configuration(), which tests change before building their FakeRig.
class DecodeTest : public ConfigFixture {};

// Identity texts raise OnReceivedData, pressure and alerts their own events, most other items
// OnReceivedCmdAnswer with the raw payload; a clock answer of 0 and ignored items raise nothing.
TEST_F(DecodeTest, EveryItemFromALocalLink) {
  const std::vector<DecodeCase> cases = {
      {"device name", cmdDeviceName, "20 53 4C 34 37 31 30 5F 46 72 6F 6E 74 20",
       [](auto& s) {
         EXPECT_EQ(s.DeviceName(), "SL4710_Front");
         // DeviceType is the part of the name before the underscore.
         EXPECT_EQ(s.DeviceType(), "SL4710");
       },
       {"data % 02"}},
      {"manufacturer in Windows-1252", cmdManufacturerName, "4F 72 76 E9",
       [](auto& s) { EXPECT_EQ(s.ManufacturerName(), "Orv\u00E9"); }, {"data % 03"}},
      {"serial", cmdSerialNumber, "41 31 42 32", [](auto& s) { EXPECT_EQ(s.SerialNumber(), "A1B2"); },
       {"data % 04"}},
      {"firmware", cmdFirmwareRev, "31 2E 32", [](auto& s) { EXPECT_EQ(s.FirmwareRev(), "1.2"); }, {"data % 05"}},
      {"hardware", cmdHardwareRev, "48 33", [](auto& s) { EXPECT_EQ(s.HardwareRev(), "H3"); }, {"data % 06"}},
      {"software", cmdSoftwareRev, "", [](auto& s) { EXPECT_EQ(s.SoftwareRev(), ""); }, {"data % 07"}},
      {"battery", cmdBatteryLevel, "04", [](auto& s) { EXPECT_EQ(s.BatteryLevel(), 4); }, {"answer % 08 [04]"}},
      {"battery signed", cmdBatteryLevel, "FF", [](auto& s) { EXPECT_EQ(s.BatteryLevel(), -1); },
       {"answer % 08 [FF]"}},
      {"battery empty", cmdBatteryLevel, "", [](auto& s) { EXPECT_EQ(s.BatteryLevel(), 0); }, {"answer % 08 []"}},
      {"mac", cmdMACAddress, "0A 1B 2C 3D 4E 5F 99",
       [](auto& s) { EXPECT_EQ(s.MACAddress(), "0A:1B:2C:3D:4E:5F"); }, {"answer % 09 [0A 1B 2C 3D 4E 5F 99]"}},
      {"mac short", cmdMACAddress, "0A 1B", [](auto& s) { EXPECT_EQ(s.MACAddress(), "0A:1B"); },
       {"answer % 09 [0A 1B]"}},
      {"sensors", cmdSensors, "02 05 96",
       [](auto& s) {
         EXPECT_TRUE(s.Sensors().RTC());
         EXPECT_EQ(s.Sensors().FlashMemorySize(), 6);
       },
       {"answer % 0A [02 05 96]"}},
      {"functionality", cmdFunctionality, "00 08 08",
       [](auto& s) {
         EXPECT_EQ(s.DeviceFunctionality().DFU(), 2);
         EXPECT_EQ(s.DeviceFunctionality().Temperature(), 1);
       },
       {"answer % 0B [00 08 08]"}},
      {"pressure", cmdPressure, "00 00 01 2C", [](auto& s) { EXPECT_EQ(s.Pressure(), 300); }, {"pressure % 300"}},
      {"pressure negative", cmdPressure, "FF FF FF 38", [](auto& s) { EXPECT_EQ(s.Pressure(), -200); },
       {"pressure % -200"}},
      {"pressure short", cmdPressure, "01 2C", [](auto& s) { EXPECT_EQ(s.Pressure(), 0); }, {"pressure % 0"}},
      {"temperature and humidity", cmdTempHumid, "19 2D",
       [](auto& s) {
         EXPECT_FLOAT_EQ(s.Temperature(), 25.0f);
         EXPECT_EQ(s.Humidity(), 45);
       },
       {"answer % 11 [19 2D]"}},
      {"temperature short keeps old", cmdTempHumid, "19",
       [](auto& s) {
         // A one-byte payload leaves the fresh session's zeros, so "keeps old" means the values
         // from before the item.
         EXPECT_FLOAT_EQ(s.Temperature(), 0.0f);
         EXPECT_EQ(s.Humidity(), 0);
       },
       {"answer % 11 [19]"}},
      {"motion", cmdAGM, "00 01 00 02 FF FE 00 03 00 04 00 05 00 06 00 07 FF F8 06 97",
       [](auto& s) {
         EXPECT_EQ(s.Magnetometer(), TAGMData::Create(8, -2, 2, 1));
         EXPECT_EQ(s.Gyroscope(), TAGMData::Create(1000, 5, 4, 3));
         EXPECT_EQ(s.Acceleration(), TAGMData::Create(4, -8, 7, 6));
       },
       {"answer % 12 [00 01 00 02 FF FE 00 03 00 04 00 05 00 06 00 07 FF F8 06 97]"}},
      {"motion short keeps old", cmdAGM, "00 01 00 02",
       [](auto& s) { EXPECT_EQ(s.Acceleration(), TAGMData()); }, {"answer % 12 [00 01 00 02]"}},
      {"device clock", cmdDateTime, "00 00 0E 10",
       [](auto& s) { EXPECT_EQ(s.DateTime(), TDateTime::FromParts(2019, 1, 1, 1, 0, 0)); },
       {"answer % 14 [00 00 0E 10]"}},
      {"reports available", cmdReportsAvailable, "00 00 01 02",
       [](auto& s) { EXPECT_EQ(s.NrReportsAvailable(), 258); }, {"answer % 20 [00 00 01 02]"}},
      {"reports available short", cmdReportsAvailable, "01",
       [](auto& s) { EXPECT_EQ(s.NrReportsAvailable(), 0); }, {"answer % 20 [01]"}},
      {"command answer", cmdCommand, "01 02", [](auto&) {}, {"answer % CC [01 02]"}},
      {"dfu answer", cmdDFUMode, "01", [](auto&) {}, {"answer % F2 [01]"}},
      {"clock answer 0", cmdClock, "00", [](auto&) {}, {}},
      {"sensitivity", cmdAlgSensitivity, "00 96 01",
       [](auto& s) {
         EXPECT_FLOAT_EQ(s.AlgSensitivity(), 1.5f);
         EXPECT_EQ(s.MaskType(), mtFFM);
       },
       {"answer % FB [00 96 01]"}},
      {"sensitivity other mask", cmdAlgSensitivity, "00 64 07",
       [](auto& s) { EXPECT_EQ(s.MaskType(), mtUndefined); }, {"answer % FB [00 64 07]"}},
      {"sensitivity without mask keeps mask", cmdAlgSensitivity, "00 C8",
       [](auto& s) {
         EXPECT_FLOAT_EQ(s.AlgSensitivity(), 2.0f);
         // The mask is still mtHM from the setup below, because a two-byte payload carries no mask
         // byte to change it.
         EXPECT_EQ(s.MaskType(), mtHM);
       },
       {"answer % FB [00 C8]"}},
      {"sensitivity short", cmdAlgSensitivity, "01",
       [](auto& s) { EXPECT_FLOAT_EQ(s.AlgSensitivity(), 0.0f); }, {"answer % FB [01]"}},
      {"threshold", cmdThreshold, "1F 40", [](auto& s) { EXPECT_FLOAT_EQ(s.SLActivatPt(), 80.0f); },
       {"answer % FC [1F 40]"}},
      {"alert", cmdAlert, "12 00 00 00 0A", [](auto&) {}, {"alert % Sealora Passed [12 00 00 00 0A]"}},
      {"alert unknown code", cmdAlert, "40", [](auto&) {}, {"alert % Unknown [40]"}},
      {"alert empty", cmdAlert, "", [](auto&) {}, {"alert % Unknown []"}},
      {"model number ignored", cmdModelNumber, "41", [](auto&) {}, {}},
      {"unknown item ignored", static_cast<TCmdID>(0x77), "41", [](auto&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRig rig;
    rig.ConnectLocal();
    // A known mask before every case lets the mask-keeping case tell a kept mask from a reset one.
    rig.session->SetMaskType(mtHM);
    Raised raised;
    // Handlers are attached after connecting, so events raised while the link opens are not
    // recorded.
    raised.Attach(*rig.session);
    rig.ftdi->SimData(c.item, Hex(c.payload));
    c.check(*rig.session);
    // The list must match exactly, so an extra or missing event fails the case as much as a wrong
    // one.
    EXPECT_EQ(raised.events, Expand(c.events, CONN_FTDI));
  }
}

// Identity texts, pressure, temperature-humidity and motion only count from the local link; the
// shared payload would read as pressure 300 locally, so Pressure staying 0 shows the cloud copy
// was dropped.
TEST_F(DecodeTest, LocalOnlyItemsFromTheCloudChangeNothing) {
  Configuration().SetUseCloud(true);
  FakeRig rig;
  rig.ConnectLocal();
  // Device name and serial number come first because the cloud connector is only created once both
  // are known.
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_A"));
  rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
  ASSERT_TRUE(rig.cloud);
  Raised raised;
  raised.Attach(*rig.session);
  for (TCmdID id : {cmdDeviceName, cmdManufacturerName, cmdSerialNumber, cmdFirmwareRev, cmdHardwareRev,
                    cmdSoftwareRev, cmdPressure, cmdTempHumid, cmdAGM})
    rig.cloud->SimData(id, Hex("00 00 01 2C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(raised.events.empty());
  EXPECT_EQ(rig.session->DeviceName(), "SL4720_A");
  EXPECT_EQ(rig.session->Pressure(), 0);

  // A clock reading from the cloud sets the sensor's clock, without an event.
  rig.log->Clear();
  // A cloud clock reading is written to the sensor at once over FTDI as item F1; the log shows 0B
  // where 0A arrived.
  rig.cloud->SimData(cmdDateTime, Hex("00 00 00 0A"));
  EXPECT_TRUE(raised.events.empty());
  EXPECT_EQ(rig.session->DateTime(), TDateTime::FromParts(2019, 1, 1, 0, 0, 10));
  EXPECT_EQ(rig.log->lines, Lines{"FTDI WriteNow F1 00 00 00 0B"});
}

// A clock answer of 01 makes the session request the device clock, item 14; an empty answer
// requests nothing.
TEST_F(DecodeTest, ClockAnswerOfOneAsksForTheClock) {
  FakeRig rig;
  rig.ConnectLocal();
  rig.ftdi->SimData(cmdClock, Hex("01"));
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Read 14"});
  rig.log->Clear();
  rig.ftdi->SimData(cmdClock, Hex(""));
  EXPECT_TRUE(rig.log->lines.empty());
}

// On an SL4720 the configured default wearer is written as item F0 followed by the name's bytes.
TEST_F(DecodeTest, DeviceNameOfAnSL4720SendsTheDefaultWearer) {
  Configuration().SetDefaultUserName("Officer");
  FakeRig rig;
  rig.ConnectLocal();
  Raised raised;
  raised.Attach(*rig.session);
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_Team1"));
  EXPECT_EQ(rig.session->DeviceType(), "SL4720");
  EXPECT_TRUE(rig.session->Is4720());
  EXPECT_EQ(raised.events, Lines{"data FTDI 02"});
  EXPECT_EQ(rig.session->UserName(), "Officer");
  EXPECT_EQ(rig.log->lines, Lines{"FTDI Write F0 4F 66 66 69 63 65 72"});

  // A wearer chosen after that stays when a repeated name request is answered late.
  rig.session->SetUserName("Ann");
  rig.log->Clear();
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_Team1"));
  EXPECT_TRUE(rig.log->lines.empty());
  EXPECT_EQ(rig.session->UserName(), "Ann");

  // An SL4710 name never triggers the wearer write.
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4710_Team1"));
  EXPECT_TRUE(rig.log->lines.empty());

  // The next connection is given the default again.
  rig.ConnectLocal();
  rig.log->Clear();
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_Team1"));
  EXPECT_EQ(rig.log->With("FTDI Write F0").size(), 1u);
  EXPECT_EQ(rig.session->UserName(), "Officer");
}

TEST_F(DecodeTest, AlertForwardingToTheCloudByModel) {
  struct Case {
    const char* device;
    uint8_t code;
    bool forwarded;
  };
  // An unnamed code (0x2A) arrives as atUnknown and stays local; an SL4711 counts as an SL4710.
  const Case cases[] = {
      {"SL4710_A", 0x11, true},  {"SL4710_A", 0x12, true},  {"SL4710_A", 0x13, true},  {"SL4710_A", 0x14, true},
      {"SL4710_A", 0x15, true},  {"SL4710_A", 0x20, false}, {"SL4710_A", 0x55, false}, {"SL4710_A", 0x40, false},
      {"SL4720_A", 0x12, true},  {"SL4720_A", 0x20, true},  {"SL4720_A", 0x2A, false},  {"SL4720_A", 0x33, true},
      {"SL4720_A", 0x55, false}, {"SL4720_A", 0x00, false}, {"SL4711_A", 0x22, false},
  };
  Configuration().SetUseCloud(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + testenv::ToHex({c.code}));
    FakeRig rig;
    rig.ConnectLocal();
    rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData(c.device));
    rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
    ASSERT_TRUE(rig.cloud);
    // Clearing after the connect and identity writes leaves only writes caused by the alert.
    rig.log->Clear();
    Raised raised;
    raised.Attach(*rig.session);
    // A code byte and four more bytes; a forwarded alert must reach the cloud unchanged after item
    // FF.
    const TBytes payload = {c.code, 0x00, 0x00, 0x01, 0x00};
    rig.ftdi->SimData(cmdAlert, payload);
    EXPECT_EQ(rig.log->With("CLOUD Write FF").size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(rig.log->With("CLOUD Write FF")[0], "CLOUD Write FF " + testenv::ToHex(payload));
    }
    // Every alert, forwarded or not, still raises exactly one local event.
    EXPECT_EQ(raised.events.size(), 1u);
  }
}

TEST_F(DecodeTest, PressureAndWearerReachTheCloud) {
  Configuration().SetUseCloud(true);
  FakeRig rig;
  rig.ConnectLocal();
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4710_A"));
  rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
  rig.log->Clear();
  rig.ftdi->SimData(cmdPressure, Hex("FF FF FF 38"));
  rig.session->SetUserName("Ann");
  // Pressure goes to the cloud as item 10 with its value as text; a new wearer is written to the
  // cloud before the sensor.
  EXPECT_EQ(rig.log->lines, (Lines{"CLOUD Write 10 2D 32 30 30", "CLOUD Write F0 41 6E 6E", "FTDI Write F0 41 6E 6E"}));
}

TEST_F(DecodeTest, SerialNumberOpensTheCloudOnlyWhenSwitchedOn) {
  {
    FakeRig rig;
    rig.ConnectLocal();
    rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_A"));
    rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
    // With cloud use switched off, knowing type and serial creates no cloud connector.
    EXPECT_EQ(rig.cloudCreated, 0);
  }
  Configuration().SetUseCloud(true);
  Configuration().SetCloudAddress("https://cloud.example/api");
  {
    FakeRig rig;
    rig.ConnectLocal();
    // Asking for the cloud before type and serial are known creates nothing yet; creation waits
    // for the serial number.
    rig.session->ConnectCloud(true);  // device type and serial number not known yet
    EXPECT_EQ(rig.cloudCreated, 0);
    rig.session->SetUserName("Ann");
    rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4720_A"));
    rig.session->SetUserName("Bob");
    rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
    ASSERT_EQ(rig.cloudCreated, 1);
    EXPECT_TRUE(rig.session->CloudConnected());
    EXPECT_EQ(rig.cloud->deviceType, "SL4720");
    EXPECT_EQ(rig.cloud->deviceIdent, "SN1");
    // The connector is created with the wearer current at that moment, so "Bob" set after the name
    // wins over "Ann".
    EXPECT_EQ(rig.cloud->userName, "Bob");
    EXPECT_EQ(rig.cloud->phoneId, TGlobals::GetPhoneID());
    EXPECT_EQ(rig.log->With("CLOUD Connect"), Lines{"CLOUD Connect https://cloud.example/api"});
    // Location set on the session is passed on to the cloud connector.
    rig.session->SetLocation(52.5, 13.4);
    EXPECT_DOUBLE_EQ(rig.cloud->latitude, 52.5);

    rig.session->ConnectCloud(true);  // already connected: nothing
    EXPECT_EQ(rig.log->With("CLOUD Connect").size(), 1u);
    rig.session->ConnectCloud(false);
    EXPECT_FALSE(rig.session->Connectors().contains(CONN_CLOUD));
    // A second disconnect with no cloud connector present must leave the session as it is.
    rig.session->ConnectCloud(false);
  }
  {
    FakeRig rig;  // a failed server check drops the cloud connector at once
    // The fake cloud reports a server error right after connecting, so the session drops the
    // connector at once.
    rig.cloudStateAfterConnect = dsServerError;
    rig.ConnectLocal();
    rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4710_A"));
    rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
    EXPECT_EQ(rig.cloudCreated, 1);
    EXPECT_FALSE(rig.session->Connectors().contains(CONN_CLOUD));
    EXPECT_TRUE(rig.cloud->userName.empty()) << "an SL4710 hands over no wearer";
  }
}

TEST_F(DecodeTest, CloudRequestSentRaisesOnCloudSend) {
  Configuration().SetUseCloud(true);
  FakeRig rig;
  rig.ConnectLocal();
  rig.ftdi->SimData(cmdDeviceName, TGlobals::String_ToData("SL4710_A"));
  rig.ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
  int sent = 0;
  rig.session->OnCloudSend = [&](TSL47xxDeviceData*) { ++sent; };
  // Only a write finished on the cloud transport raises OnCloudSend; the FTDI write after it must
  // not count.
  rig.cloud->SimWritten(cmdPressure);
  rig.ftdi->SimWritten(cmdClock);
  EXPECT_EQ(sent, 1);
}
