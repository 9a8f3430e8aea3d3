// The cloud forwarder alone on a session of fakes: what reaches the cloud link, in what order.
#include <gtest/gtest.h>

#include "app/CloudForwarder.h"
#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"

using testenv::Hex;
using Lines = std::vector<std::string>;

// Fixture that owns one fake rig and, optionally, one forwarder; every call to Start replaces
// both, so a test can start again with another device or another cloud state.
class CloudForwarderTest : public ConfigFixture {
 protected:
  void TearDown() override {
    // The forwarder was built on the rig's session, so it is dropped before the rig.
    forwarder.reset();
    rig.reset();
    ConfigFixture::TearDown();
  }
  // A session with the cloud on and no services but this forwarder; the sensor has told its
  // name and serial number, so the cloud link is up.
  void Start(const std::string& device, TDeviceState cloudState = dsConnected, bool withForwarder = true) {
    rig = std::make_unique<FakeRig>(FakeRig::Options{.services = false});
    // The state the fake cloud link reports once it connects; the failure cases below pass
    // dsServerError or dsNoNetwork here.
    rig->cloudStateAfterConnect = cloudState;
    rig->session->SetPolicy([] {
      TSessionPolicy p;
      p.UseCloud = true;
      p.CloudAddress = "https://cloud.test";
      p.PhoneID = [] { return std::string("phone-1"); };
      return p;
    });
    // With withForwarder false the session runs without it, the baseline the last test compares
    // against.
    if (withForwarder) forwarder = std::make_unique<TCloudForwarder>(*rig->session);
    rig->ConnectLocal();
    rig->ftdi->SimData(cmdDeviceName, bytes::FromText(device));
    rig->ftdi->SimData(cmdSerialNumber, bytes::FromText("SN1"));
    // The log is cleared after the connect traffic, so each case sees only the lines its own data
    // causes.
    rig->log->Clear();
  }
  // Only the lines the fake cloud link logs; the local link's lines are left out.
  Lines Cloud() const { return rig->log->With("CLOUD"); }

  std::unique_ptr<FakeRig> rig;
  std::unique_ptr<TCloudForwarder> forwarder;
};

TEST_F(CloudForwarderTest, SamplesAndAlertsTheCloudTakes) {
  struct Case {
    const char* name;
    const char* device;
    TCmdID item;
    const char* payload;
    Lines cloud;
  };
  // The device name picks the model, the payload is hex sent as the given item, and cloud is the
  // exact list of writes expected, empty when nothing may reach the cloud.
  const std::vector<Case> cases = {
      {"pressure as decimal text", "SL4720_A", cmdPressure, "00 00 01 2C", {"CLOUD Write 10 33 30 30"}},
      {"negative pressure", "SL4710_A", cmdPressure, "FF FF FF 38", {"CLOUD Write 10 2D 32 30 30"}},
      {"an empty value is no sample", "SL4720_A", cmdPressure, "", {}},
      {"check start on an SL4710", "SL4710_A", cmdAlert, "11 00 00 00 0A", {"CLOUD Write FF 11 00 00 00 0A"}},
      {"check passed on an SL4720", "SL4720_A", cmdAlert, "12 00 00 00 0A", {"CLOUD Write FF 12 00 00 00 0A"}},
      {"check failed", "SL4710_A", cmdAlert, "13", {"CLOUD Write FF 13"}},
      {"breathing event on an SL4710", "SL4710_A", cmdAlert, "15 01", {"CLOUD Write FF 15 01"}},
      {"alarm on an SL4720", "SL4720_A", cmdAlert, "20 00 00 00 64", {"CLOUD Write FF 20 00 00 00 64"}},
      {"unnamed alarm code on an SL4720 counts as unknown", "SL4720_A", cmdAlert, "2F", {}},
      {"alarm on an SL4710 stays here", "SL4710_A", cmdAlert, "20 00 00 00 64", {}},
      {"LED state never", "SL4720_A", cmdAlert, "55", {}},
      {"unknown code never", "SL4720_A", cmdAlert, "40", {}},
      {"readings never", "SL4720_A", cmdBatteryLevel, "04", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start runs again for each case, giving a fresh rig and an empty log, so one case's writes
    // cannot show up in the next.
    Start(c.device);
    // Asserted so that a case whose cloud link never came up fails here rather than as a missing
    // write.
    ASSERT_TRUE(rig->session->CloudConnected());
    rig->ftdi->SimData(c.item, Hex(c.payload));
    EXPECT_EQ(Cloud(), c.cloud);
  }
}

TEST_F(CloudForwarderTest, NothingWithoutACloudLinkAndNothingFromIt) {
  Start("SL4720_A");
  // Data arriving on the cloud connector itself is not sent back to the cloud.
  rig->cloud->SimData(cmdPressure, Hex("00 00 01 2C"));
  EXPECT_EQ(Cloud(), Lines{}) << "a sample from the cloud is none";
  rig->session->ConnectCloud(false);
  // Cleared after the disconnect so the disconnect's own lines do not count; the local sample and
  // alert that follow must then produce nothing.
  rig->log->Clear();
  rig->ftdi->SimData(cmdPressure, Hex("00 00 01 2C"));
  rig->ftdi->SimData(cmdAlert, Hex("12"));
  EXPECT_EQ(Cloud(), Lines{});
}

TEST_F(CloudForwarderTest, CompletedReportsAsRecordText) {
  Start("SL4720_A");
  // The history read is started before any record frame arrives; the log is cleared afterwards so
  // the request's lines do not count.
  rig->session->FillHistoryRecords(-1, 1);
  rig->log->Clear();
  rig->ftdi->SimData(cmdHistoryRecord, Hex("00 00 00 00 FF 9C 00 00 00 00 00 00 00 05 12 02"));
  rig->ftdi->SimData(cmdHistoryRecord, Hex("40 00 00 00 41 6E 6E 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Cloud(), Lines{}) << "nothing until the report is complete";
  rig->ftdi->SimData(cmdHistoryRecord, Hex("80 00 00 00 00 00 0E 10"));
  ASSERT_EQ(rig->session->HistoryRecords().size(), 1u);
  // The expected write is built from the record the session parsed, so the test checks that the
  // forwarder sends that record's GetAsBytes text.
  const TBytes text = rig->session->HistoryRecords()[0]->GetAsBytes();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Cloud(), Lines{"CLOUD Write 21 " + testenv::ToHex(text)});
}

TEST_F(CloudForwarderTest, TheCloudHearsBeforeTheWindowDoes) {
  // A passed check on an SL4710 makes the window forget the wearer, which the cloud is told too:
  // the check reaches the cloud first, as it was made.
  Start("SL4710_A");
  rig->session->OnReceivedAlert = [this](TSL47xxDeviceData* s, const std::string&, TDateTime, TAlertType a,
                                         const TBytes&) {
    // Mirrors the window: a passed check clears the wearer's name from inside the alert handler.
    if (a == atSealoraPassed) s->SetUserName("");
  };
  rig->ftdi->SimData(cmdAlert, Hex("12 00 00 00 0A"));
  // The alert's write comes before the write that clearing the name causes, so the forwarder
  // handles the alert ahead of OnReceivedAlert.
  EXPECT_EQ(Cloud(), (Lines{"CLOUD Write FF 12 00 00 00 0A", "CLOUD Write F0"}));
}

TEST_F(CloudForwarderTest, IdentityAndTheDropOfAFailedServer) {
  Start("SL4720_A");
  ASSERT_TRUE(rig->cloud);
  // The type is the name up to the underscore: "SL4720_A" gives "SL4720".
  EXPECT_EQ(rig->cloud->deviceType, "SL4720");
  EXPECT_EQ(rig->cloud->deviceIdent, "SN1");
  // A later name or serial reaches the open link without a reconnect.
  rig->ftdi->SimData(cmdDeviceName, bytes::FromText("SL4710_B"));
  EXPECT_EQ(rig->cloud->deviceType, "SL4710") << "a new name's type reaches the cloud link";
  rig->ftdi->SimData(cmdSerialNumber, bytes::FromText("SN2"));
  EXPECT_EQ(rig->cloud->deviceIdent, "SN2");

  for (const TDeviceState failed : {dsServerError, dsNoNetwork}) {
    // With each failed server state, Start runs again, and the forwarder has removed the cloud
    // connector by the time Start returns.
    Start("SL4720_A", failed);
    EXPECT_FALSE(rig->session->Connectors().contains(CONN_CLOUD)) << "the next connection tries again";
  }
  Start("SL4720_A", dsServerError, /*withForwarder=*/false);
  EXPECT_TRUE(rig->session->Connectors().contains(CONN_CLOUD)) << "the drop is the forwarder's";
}
