// The history's recorder on a session of fakes, and the service it writes through.
#include <gtest/gtest.h>

#include "app/HistoryRecorder.h"
#include "app/HistoryService.h"
#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "storage/uConfiguration.h"

using namespace history;
using testenv::Hex;

namespace {
// Options that point the service at one file, with the station that every stored check is expected
// to carry.
THistoryService::TOptions At(const std::filesystem::path& file) {
  THistoryService::TOptions o;
  o.File = file;
  o.Station = "Gate 1";
  return o;
}
}  // namespace

class HistoryRecorderTest : public ConfigFixture {
 protected:
  // Each test gets its own service on history.db in the fixture's directory. It is installed with
  // UseHistoryService and fetched back through History(). A fresh file must open without an error,
  // or nothing below could be stored.
  void SetUp() override {
    ConfigFixture::SetUp();
    UseHistoryService(std::make_unique<THistoryService>(At(dir / "history.db")));
    service = History();
    ASSERT_EQ(service->OpenError(), "");
  }
  void TearDown() override {
    // The recorder is built on the rig's session, so it is destroyed before the rig. The service
    // is uninstalled before the base fixture's own teardown.
    recorder.reset();
    rig.reset();
    UseHistoryService(nullptr);
    ConfigFixture::TearDown();
  }
  void Start(const std::string& device) {
    rig = std::make_unique<FakeRig>(FakeRig::Options{.services = false});
    // The recorder exists before the link comes up, so it sees the connection and the device name
    // and serial sent afterwards; SN-77 is the serial the stored rows must carry.
    recorder = std::make_unique<THistoryRecorder>(*rig->session);
    rig->ConnectLocal();
    rig->ftdi->SimData(cmdDeviceName, bytes::FromText(device));
    rig->ftdi->SimData(cmdSerialNumber, bytes::FromText("SN-77"));
  }
  void Sample(int32_t value, int64_t msec) {
    // Pressure goes out as the raw bits of a signed value, so a sample of -200 must come back as
    // -200. Times here are in milliseconds.
    rig->ftdi->SimData(cmdPressure, bytes::FromUInt32(static_cast<uint32_t>(value)), TDateTime::FromMsecs(msec));
  }
  void Alert(const char* hex, int64_t msec) { rig->ftdi->SimData(cmdAlert, Hex(hex), TDateTime::FromMsecs(msec)); }
  void Report(const std::string& wearer) { rig->ftdi->SimReport(wearer); }

  THistoryService* service = nullptr;
  std::unique_ptr<FakeRig> rig;
  std::unique_ptr<THistoryRecorder> recorder;
};

TEST_F(HistoryRecorderTest, ACheckIsStoredWithEverySampleWhenItEnds) {
  Start("SL4710_A");
  service->CheckWearer = [] { return std::string("Zoë Ångström"); };
  const int64_t t0 = 1'800'000'000'000;
  Sample(999, t0 - 50);  // before the check: not part of its curve
  // Alert 11 opens the check at t0.
  Alert("11", t0);
  // There are 1200 samples 50 ms apart, from t0+50 to t0+60000, cycling from -200 to -151. 1200
  // samples over 60 s gives the 20 Hz rate expected below.
  for (int i = 0; i < 1200; ++i) Sample(-200 + i % 50, t0 + 50 * (i + 1));
  EXPECT_TRUE(recorder->CheckOpen());
  EXPECT_EQ(service->Local()->CheckCount(), 0) << "nothing is stored before the end";
  // Alert 13 closes the check as failed, hence Passed is false.
  Alert("13", t0 + 60'100);
  EXPECT_FALSE(recorder->CheckOpen());

  const auto checks = service->Local()->Checks({});
  ASSERT_EQ(checks.size(), 1u);
  const auto check = service->Local()->Check(checks[0].Id);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->Passed);
  EXPECT_EQ(check->Wearer, "Zoë Ångström");
  EXPECT_EQ(check->Serial, "SN-77");
  EXPECT_EQ(check->Link, CONN_FTDI);
  EXPECT_EQ(check->Station, "Gate 1");
  EXPECT_EQ(check->Started.Local, TDateTime::FromMsecs(t0));
  EXPECT_EQ(check->Ended.Local, TDateTime::FromMsecs(t0 + 60'100));
  ASSERT_EQ(check->Curve.size(), 1200u);
  EXPECT_EQ(check->Curve.front(), -200);
  EXPECT_NEAR(check->RateHz, 20.0, 0.01);
}

TEST_F(HistoryRecorderTest, ChecksCutByTheLinkAreDroppedAndAnEndAloneIsKept) {
  Start("SL4710_A");
  Alert("11", 1000);
  Sample(5, 1050);
  // Losing the link while a check is open drops that check rather than storing it.
  rig->ftdi->SimDisconnected();
  EXPECT_FALSE(recorder->CheckOpen());
  rig->ConnectLocal();
  Alert("12", 5000);
  const auto checks = service->Local()->Checks({});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].Passed);
  EXPECT_EQ(checks[0].Started, checks[0].Ended) << "an end without a start starts where it ends";
  EXPECT_EQ(checks[0].CurveSamples, 0);
}

TEST_F(HistoryRecorderTest, AlarmsOfAnSL4720AndTheirCancel) {
  Start("SL4720_A");
  // Both 4-byte values are big-endian: 00000064 is 100 and FFFFFF38 is -200. They are stored as
  // 1.0 and -2.0, a hundredth of the raw number each.
  Alert("20 00 00 00 64 FF FF FF 38", 1000);
  Alert("14", 2000);
  Alert("55", 3000);  // an LED state is no alert
  // Rows come back newest first, so the alarm sent at 1000 ms is the second row.
  auto alerts = service->Local()->Alerts({});
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].Code, 0x20);
  EXPECT_EQ(alerts[1].Measured, 1.0);
  EXPECT_EQ(alerts[1].Reference, -2.0);
  EXPECT_FALSE(alerts[1].Name.empty());
  // The cancel time is the one given on the first call; a second cancel of the same alarm reports
  // false.
  EXPECT_TRUE(service->CancelAlert(0x20, TMoment::FromLocal(TDateTime::FromMsecs(4000))));
  EXPECT_FALSE(service->CancelAlert(0x20, TMoment::Now())) << "cancelled once";
  alerts = service->Local()->Alerts({});
  ASSERT_TRUE(alerts[1].Cancelled);
  EXPECT_EQ(alerts[1].Cancelled->Local, TDateTime::FromMsecs(4000));
}

TEST_F(HistoryRecorderTest, AReportReadTwiceIsOneRow) {
  Start("SL4720_A");
  // Each report is preceded by the same read set-up, so the second report repeats the first; it
  // must not add a row or a second wearer.
  rig->session->FillHistoryRecords(-1, 1);
  Report("Ann");
  rig->session->FillHistoryRecords(-1, 1);
  Report("Ann");
  const auto reports = service->Local()->Reports({});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Wearer, "Ann");
  EXPECT_EQ(reports[0].Serial, "SN-77");
  EXPECT_EQ(service->Wearers(), std::vector<std::string>{"Ann"});
}

TEST_F(HistoryRecorderTest, AFileThatCannotBeOpenedLeavesMonitoringAlone) {
  // The file holds bytes that are no database; the test expects the open error to name its path
  // and the file to be left as it was.
  testenv::WriteBytes(dir / "bad.db", {'j', 'u', 'n', 'k'});
  UseHistoryService(std::make_unique<THistoryService>(At(dir / "bad.db")));
  service = History();
  EXPECT_NE(service->OpenError().find((dir / "bad.db").string()), std::string::npos) << service->OpenError();
  Start("SL4710_A");
  Alert("11", 1000);
  Alert("12", 2000);
  EXPECT_EQ(service->Checks({}).Checks.size(), 0u);
  EXPECT_EQ(testenv::ReadText(dir / "bad.db"), "junk");
  EXPECT_EQ(rig->session->DeviceType().substr(0, 6), "SL4710") << "the session goes on";
}
