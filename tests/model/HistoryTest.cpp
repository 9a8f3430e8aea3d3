/*
 * Checks how the session builds history reports from the three parts that arrive as
 * cmdHistoryRecord data. Part 0 holds the measurements and event code, part 1 the wearer's name
 * and an integrity mark, and part 2 the time. The fixture connects a FakeRig and asks for 100
 * reports, since parts become records only while a request is open. Name sets the device model,
 * which decides which reports are kept, and Feed delivers one part. completed counts
 * OnReceivedCmdAnswer calls for cmdHistoryRecord, one per finished record; finished records also
 * add their wearer to dmDb.
 */
#include <gtest/gtest.h>

#include "fakes/ConfigFixture.h"
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "storage/dDb.h"
#include "support/uGlobals.h"

using testenv::Hex;
using Lines = std::vector<std::string>;

namespace {

// Part headers carry the part number in their top two bits.
const char* kPart0 = "00 00 00 07 ";
// 0x40 has top bits 01 and 0x80 has 10, giving parts 1 and 2; the other header bytes are the same
// in all three.
const char* kPart1 = "40 00 00 07 ";
const char* kPart2 = "80 00 00 07 ";

// The header text is joined to the rest before Hex, so each header string must end in a space.
TBytes Part(const char* header, const std::string& rest) { return Hex(header + rest); }

// Builds a part 1: the header, the name's bytes, zero padding up to 15 bytes, then the mark as
// byte 15. A name of 11 bytes or more gets no padding, and the mark follows straight after it.
TBytes NamePart(const std::string& name, uint8_t mark) {
  TBytes p = Hex(kPart1);
  const TBytes n = TGlobals::String_ToData(name);
  p.insert(p.end(), n.begin(), n.end());
  while (p.size() < 15) p.push_back(0);
  p.push_back(mark);
  return p;
}

}  // namespace

class HistoryTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    rig = std::make_unique<FakeRig>();
    rig->ConnectLocal();
    // Reports are taken only when asked for, as the window and the tool ask.
    rig->session->FillHistoryRecords(-1, 100);
    // Drops the connect traffic so each test's log starts with its own writes.
    rig->log->Clear();
    rig->session->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      if (id == cmdHistoryRecord) ++completed;
    };
  }
  void TearDown() override {
    rig.reset();
    ConfigFixture::TearDown();
  }
  void Name(const char* device) { rig->ftdi->SimData(cmdDeviceName, TGlobals::String_ToData(device)); }
  void Feed(const TBytes& part) { rig->ftdi->SimData(cmdHistoryRecord, part); }
  // Returns the session's list by reference, so a size read after further Feed calls sees the new
  // records.
  const auto& Records() { return rig->session->HistoryRecords(); }

  std::unique_ptr<FakeRig> rig;
  int completed = 0;
};

TEST_F(HistoryTest, RequestForStoredReports) {
  // -1 goes out as FF FF FF FF and the counts 16 and 40 as 00 00 00 10 and 00 00 00 28, each
  // big-endian after command byte 21; 3 goes out as 00 00 00 03.
  rig->session->FillHistoryRecords(-1, 16);
  rig->session->FillHistoryRecords(3, 40);
  EXPECT_EQ(rig->log->lines, (Lines{"FTDI Write 21 FF FF FF FF 00 00 00 10", "FTDI Write 21 00 00 00 03 00 00 00 28"}));
}

TEST_F(HistoryTest, PassedCheckAssembledFromItsThreePartsAndItsText) {
  Name("SL4710_A");
  // Matched by the checks below: FF 9C as signed 16-bit is -100 (LowestPoint), 11 C6 is 4550, 03
  // 39 is 825, and 00 96 is 150 samples. 12 is the passed code and 02 the half mask.
  Feed(Part(kPart0, "FF 9C 11 C6 03 39 00 00 00 96 12 02"));
  // Parts 0 and 1 alone finish nothing; the record counts only once part 2 arrives.
  EXPECT_EQ(completed, 0);
  Feed(NamePart("Ann", 0x00));
  EXPECT_EQ(completed, 0);
  // 0x0E10 is 3600 seconds, which lands on 01:00:00 of 2019-01-01 in the DateTime check below.
  Feed(Part(kPart2, "00 00 0E 10"));
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(Records().size(), 1u);
  const THistoryRecord& r = *Records()[0];
  EXPECT_TRUE(r.Pass);
  EXPECT_FALSE(r.Fail);
  EXPECT_EQ(r.AlertType(), atSealoraPassed);
  EXPECT_EQ(r.LowestPoint, -100);
  EXPECT_EQ(r.StartPoint, 4550);
  EXPECT_EQ(r.EndPoint, 825);
  EXPECT_EQ(r.SamplesCount, 150);
  EXPECT_EQ(r.MaskType, mtHM);
  EXPECT_EQ(r.UserName, "Ann");
  EXPECT_TRUE(r.CrcOk);
  EXPECT_EQ(r.DateTime, TDateTime::FromParts(2019, 1, 1, 1, 0, 0));
  EXPECT_EQ(rig->session->LastRetrievedReport(), 1);
  EXPECT_EQ(dmDb().GetUserID("ann"), 1) << "wearers in reports join the local list";
  // In the text, points are divided by 100, so -100 shows as -1 and 825 as 8.25. Fields are joined
  // by ",\r\n" and no closing brace follows.
  EXPECT_EQ(r.GetAsString(),
            "{\"Time\": \"2019-01-01 01:00:00\",\r\n\"Event\": \"Sealora Passed\",\r\n\"LowestPoint\": -1,\r\n"
            "\"CheckEndPoint\": 8.25,\r\n\"Name\": \"Ann\",\r\n\"Samples\": 150,\r\n\"MaskType\": \"HalfMask\",\r\n"
            "\"CRCCorrect\": \"True\"");
  EXPECT_EQ(r.GetAsBytes(), TGlobals::String_ToData(r.GetAsString()));
}

TEST_F(HistoryTest, ImpactOnAnSL4720AndBreathingEventTexts) {
  // Cloud use is turned on before the model and serial number arrive, and the ASSERT below needs
  // the rig to have a cloud link by then.
  Configuration().SetUseCloud(true);
  Name("SL4720_A");
  rig->ftdi->SimData(cmdSerialNumber, TGlobals::String_ToData("SN1"));
  ASSERT_TRUE(rig->cloud);
  rig->log->Clear();
  // 04 E2 is 1250 and 03 20 is 800; divided by 100 they give ValueMeasured 12.5 and ValueReference
  // 8. Code 22 lies in the alarm range that an SL4710 skips, yet an SL4720 keeps it.
  Feed(Part(kPart0, "04 E2 03 20 00 00 00 00 00 00 22 01"));
  // The quote and the backslash in the name are escaped in the text. Mark 0x55 gives CrcOk false,
  // where 0x00 gave true.
  Feed(NamePart("Jo \"Q\\", 0x55));
  Feed(Part(kPart2, "00 00 00 3C"));
  ASSERT_EQ(Records().size(), 1u);
  const THistoryRecord& impact = *Records()[0];
  EXPECT_DOUBLE_EQ(impact.ValueMeasured, 12.5);
  EXPECT_DOUBLE_EQ(impact.ValueReference, 8.0);
  EXPECT_FALSE(impact.CrcOk);
  const std::string text =
      "{\"Time\": \"2019-01-01 00:01:00\",\r\n\"Event\": \"Impact\",\r\n\"StartPoint\": 0,\r\n\"FailPoint\": 0,\r\n"
      "\"Name\": \"Jo \\\"Q\\\\\",\r\n\"ValueReference\": 8,\r\n\"ValueMeasured\": 12.5,\r\n"
      "\"MaskType\": \"FullFaceMask\",\r\n\"CRCCorrect\": \"False\"";
  EXPECT_EQ(impact.GetAsString(), text);
  // A completed report goes to the cloud as its text.
  ASSERT_EQ(rig->log->With("CLOUD Write 21").size(), 1u);
  EXPECT_EQ(rig->log->With("CLOUD Write 21")[0], "CLOUD Write 21 " + testenv::ToHex(TGlobals::String_ToData(text)));

  rig->log->Clear();
  // Code 14 is an over-breathing report. The name "N/A" counts as no name, and the record's text
  // comes out empty.
  Feed(Part(kPart0, "00 00 00 00 00 00 00 00 00 00 14 00"));
  Feed(NamePart("N/A", 0x00));
  Feed(Part(kPart2, "00 00 00 3C"));
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1]->AlertType(), atOverBreathing);
  EXPECT_EQ(Records()[1]->UserName, "");
  EXPECT_EQ(Records()[1]->MaskType, mtUndefined);
  EXPECT_EQ(Records()[1]->GetAsString(), "");
  EXPECT_EQ(rig->log->With("CLOUD Write 21"), Lines{"CLOUD Write 21"}) << "an empty text, which the cloud drops";
  // Only the first report's wearer was added.
  EXPECT_EQ(dmDb().TableUsers().size(), 1u) << "N/A adds no wearer";
}

TEST_F(HistoryTest, SL4710SkipsAlarmReportsWithTheirLaterParts) {
  Name("SL4710_A");
  // Part 0 with code 22, inside the alarm range, on an SL4710. The record is dropped together with
  // its name and time parts, and its wearer is not added.
  Feed(Part(kPart0, "04 E2 03 20 00 00 00 00 00 00 22 01"));
  Feed(NamePart("Zed", 0));
  Feed(Part(kPart2, "00 00 00 3C"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(rig->session->LastRetrievedReport(), 0);
  EXPECT_EQ(dmDb().GetUserID("Zed"), 0);
  // The next report is read again.
  Feed(Part(kPart0, "00 00 00 00 00 00 00 00 00 00 15 01"));
  Feed(Part(kPart2, "00 00 00 3C"));
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(completed, 1);
}

TEST_F(HistoryTest, ShortAndStrayPartsAreIgnored) {
  Name("SL4720_A");
  Feed(Hex("80 00"));                               // shorter than a header
  Feed(Part(kPart1, "41"));                         // a name part before any report
  Feed(Part(kPart2, "00 00 00 3C"));                // a time part before any report
  Feed(Part(kPart0, "00 00 00 00 00 00 00 00 13")); // part 0 too short
  EXPECT_TRUE(Records().empty());
  // The only part 0 long enough, 12 bytes after the header, opens a record. The part 3, the
  // 13-byte name part and the 3-byte time after it leave the record listed but unfinished, so
  // completed stays 0.
  Feed(Part(kPart0, "00 00 00 00 00 00 00 00 00 00 13 00"));
  Feed(Part("C0 00 00 00 ", "00 00 00 3C"));        // part number 3
  Feed(Part(kPart1, "41 6C 65 78 61 6E 64 72 61"));  // 9 letters, 13 bytes: no integrity mark
  Feed(Part(kPart2, "00 00 3C"));                   // too short for a time
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0]->UserName, "Alexandra");
  // A name part without a mark byte does not count as failing the integrity check.
  EXPECT_TRUE(Records()[0]->CrcOk);
  EXPECT_TRUE(Records()[0]->Fail);
  EXPECT_EQ(completed, 0);
  // The record is still open, so a later part 1 still replaces its name.
  Feed(NamePart("Bartholomew", 0));  // only 9 characters are a name
  EXPECT_EQ(Records()[0]->UserName, "Bartholom");
}

namespace {

// Part 0 of a passed check, as in the first test, with byte 14 (the 11th after the 4-byte header)
// set to code; the default 0x12 is the passed code.
TBytes CheckPart(uint8_t code = 0x12) {
  TBytes p = Part(kPart0, "FF 9C 11 C6 03 39 00 00 00 96 00 02");
  p[14] = code;
  return p;
}

}  // namespace

TEST_F(HistoryTest, OnlyTheReportsAskedForAreTakenWhateverAPeerSends) {
  // Replaces the fixture's rig, which had asked for 100 reports, with one that has asked for none;
  // the handler must then be set again.
  rig = std::make_unique<FakeRig>();  // a fresh connection: nothing asked yet
  rig->ConnectLocal();
  rig->session->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
    if (id == cmdHistoryRecord) ++completed;
  };
  Name("SL4720_A");
  const auto report = [this](const std::string& wearer, uint32_t at) {
    Feed(CheckPart());
    Feed(NamePart(wearer, 0));
    // The time as 4 bytes from UInt32_ToData, turned back into hex text for Part.
    Feed(Part(kPart2, testenv::ToHex(TGlobals::UInt32_ToData(at))));
  };
  // With no request open, even a full three-part report gives no record and no wearer.
  report("Unasked", 60);
  EXPECT_TRUE(Records().empty()) << "nobody asked for it";
  EXPECT_EQ(dmDb().GetUserID("Unasked"), 0);

  rig->session->FillHistoryRecords(-1, 2);
  // 50 reports arrive but only 2 were asked for, so only W0 and W1 become records and wearers.
  for (uint32_t i = 0; i < 50; ++i) report("W" + std::to_string(i), 120 + i);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(Records()[1]->UserName, "W1");
  EXPECT_EQ(dmDb().TableUsers(), (std::vector<std::string>{"W0", "W1"}));

  // Parts that follow a complete report, or a part 0 that cannot be read, reach no record.
  Feed(NamePart("Stray", 0));
  Feed(Part(kPart2, "00 00 00 01"));
  // A short part 0 (9 bytes after the header) starts no report, so the name and time parts after
  // it are dropped too.
  Feed(Part(kPart0, "00 00 00 00 00 00 00 00 13"));
  Feed(NamePart("Stray2", 0));
  Feed(Part(kPart2, "00 00 00 02"));
  EXPECT_EQ(Records()[1]->UserName, "W1");
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(dmDb().TableUsers().size(), 2u);

  // Each new connection asks afresh.
  rig->session->Disconnect();
  rig->ftdi->SimConnected();
  // After reconnecting no request is open, so "Late" is dropped.
  report("Late", 300);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(HistoryTest, NamePartsFloodingOneReportAddOnlyItsWearer) {
  Name("SL4720_A");
  Feed(CheckPart());
  // 200 name parts for one open report: each one replaces the name, and the wearer is taken only
  // when the report finishes, so only the last, N199, is added.
  for (int i = 0; i < 200; ++i) Feed(NamePart("N" + std::to_string(i), 0));
  EXPECT_TRUE(dmDb().TableUsers().empty()) << "a wearer joins once the report is complete";
  Feed(Part(kPart2, "00 00 00 3C"));
  EXPECT_EQ(dmDb().TableUsers(), std::vector<std::string>{"N199"});
}

TEST_F(HistoryTest, TheWearersOfAReadAreWrittenOnceWhenItEnds) {
  rig = std::make_unique<FakeRig>();
  rig->ConnectLocal();
  Name("SL4720_A");
  // Flushes dmDb and returns the file's text, or an empty string while no file exists; dir comes
  // from ConfigFixture.
  const auto usersFile = [this] {
    dmDb().Flush();
    return std::filesystem::exists(dir / "users.db") ? testenv::ReadText(dir / "users.db") : std::string();
  };
  // In a read of 3, Ann and Bob join the list at once, but the file waits for the third report.
  rig->session->FillHistoryRecords(-1, 3);
  for (const char* wearer : {"Ann", "Bob"}) {
    Feed(CheckPart());
    Feed(NamePart(wearer, 0));
    Feed(Part(kPart2, "00 00 00 3C"));
  }
  EXPECT_EQ(dmDb().GetUserID("Bob"), 2) << "in the list at once";
  EXPECT_EQ(usersFile(), "") << "not yet written: the read goes on";
  Feed(CheckPart());
  Feed(NamePart("Cy", 0));
  Feed(Part(kPart2, "00 00 00 3C"));
  EXPECT_EQ(usersFile(), "Ann\r\nBob\r\nCy\r\n");
  // A read cut short writes what it has when the link goes.
  rig->session->FillHistoryRecords(-1, 5);
  Feed(CheckPart());
  Feed(NamePart("Dee", 0));
  Feed(Part(kPart2, "00 00 00 3C"));
  EXPECT_EQ(usersFile(), "Ann\r\nBob\r\nCy\r\n");
  rig->session->Disconnect();
  EXPECT_EQ(usersFile(), "Ann\r\nBob\r\nCy\r\nDee\r\n");
  // A wearer the user adds meanwhile is written at once, with those of the read so far.
  rig->ftdi->SimConnected();
  rig->session->FillHistoryRecords(-1, 5);
  Feed(CheckPart());
  Feed(NamePart("Eve", 0));
  Feed(Part(kPart2, "00 00 00 3C"));
  // Adding a user writes the file at once, so Eve, from the open read, goes out with Fay.
  dmDb().AddUser("Fay");
  EXPECT_EQ(usersFile(), "Ann\r\nBob\r\nCy\r\nDee\r\nEve\r\nFay\r\n");
}
