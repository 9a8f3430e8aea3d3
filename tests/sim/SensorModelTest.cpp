// The virtual sensor's model on its own: requests in, frames out, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SensorBytes.h"
#include "SensorModel.h"
#include "UsbFront.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
using namespace sensorbytes;
using testenv::Hex;
using testenv::ToHex;

namespace {

// Offset between the wall seconds handed to the model and device time; WallSeconds adds it and
// DeviceTime takes it off again, so tests compare against device time directly.
constexpr int64_t kEpoch = 1546300800;
constexpr int64_t kStartDeviceTime = 200000000;  // device time when a test begins

// Fixture owning a fake clock; every model made here reads steady_ through lambdas capturing this,
// so a model must not outlive the fixture that made it.
class SensorModelTest : public ::testing::Test {
 protected:
  // A model whose steady and wall clocks move only when the test says so.
  std::unique_ptr<sim::SensorModel> Make(sim::SensorConfig config = {}) {
    // The second lambda derives wall seconds from steady_, so one Pass moves both clocks together.
    return std::make_unique<sim::SensorModel>(
        std::move(config), sim::SensorClock{[this] { return steady_; }, [this] { return WallSeconds(); }});
  }
  // The only way time advances; the model sees the change at its next Tick, Handle or clock read.
  void Pass(std::chrono::milliseconds d) { steady_ += d; }
  // Starts at kStartDeviceTime and grows by whole elapsed seconds; after Pass(1500ms) it is
  // 200000001, because WallSeconds truncates.
  int64_t DeviceTime() const { return WallSeconds() - kEpoch; }

  // The one frame a request gets back, framed as it goes out on the line; empty when none.
  Bytes Ask(sim::SensorModel& model, uint8_t item, const Bytes& payload = {}) {
    // Handle returns every frame a request produced; more than one counts as a failure that names
    // the item.
    const std::vector<sim::SensorFrame> out = model.Handle(Frame(item, payload));
    EXPECT_LE(out.size(), 1u) << ToHex({item});
    // Framing the answer again lets callers compare it with Frame(...) and check its check byte.
    return out.empty() ? Bytes{} : Framed(out.front());
  }
  static Bytes Framed(const sim::SensorFrame& f) { return sim::MakeSensorFrame(f.item, f.payload); }
  // The first payload byte of each frame, as hex text, is the code that tells events apart; at(0)
  // throws on an empty payload.
  static std::vector<std::string> Codes(const std::vector<sim::SensorFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(ToHex({f.payload.at(0)}));
    return out;
  }

 private:
  int64_t WallSeconds() const {
    // duration_cast truncates, so a 999 ms step leaves the wall seconds unchanged.
    return kEpoch + kStartDeviceTime + std::chrono::duration_cast<std::chrono::seconds>(steady_ - start_).count();
  }
  // Steady time starts one hour after the clock's epoch, and steady_ begins equal to it, so
  // elapsed time is zero when a test starts.
  const sim::Clock::time_point start_{std::chrono::hours(1)};
  sim::Clock::time_point steady_ = start_;
};

TEST_F(SensorModelTest, NameReplyIsTheHandshakeFrame) {
  // The frame rule itself, on frames the application is known to send.
  ASSERT_EQ(ToHex(Frame(0x02)), "AA 02 84 04");
  ASSERT_EQ(ToHex(Frame(0x10)), "AA 10 AC 04");
  ASSERT_EQ(ToHex(Frame(0x05, {0x01, 0x2C})), "AA 05 78 06 01 2C");

  struct Case {
    const char* model;
    const char* userPart;
    const char* nameReply;
    Bytes expected;
  };
  // With an empty nameReply the answer is model_userPart; otherwise the set reply goes out as
  // given, case kept. The second case spells the frame out by hand, taking only the check byte
  // from Frame, to pin the length 0F = 4 + 11 text bytes.
  const Case cases[] = {
      {"SL4710", "Front", "SL4710", Hex("AA 02 5B 0A 53 4C 34 37 31 30")},
      {"SL4720", "Demo", "",
       Cat(Hex("AA 02"),
           Cat({Frame(0x02, Text("SL4720_Demo"))[2]}, Hex("0F 53 4C 34 37 32 30 5F 44 65 6D 6F")))},
      {"SL4711", "Back", "", Frame(0x02, Text("SL4711_Back"))},
      {"SL4720", "Demo", "sl4720_x", Frame(0x02, Text("sl4720_x"))},
      {"SL4720", "Demo", "XYZ", Frame(0x02, Text("XYZ"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.nameReply);
    sim::SensorConfig config;
    config.model = c.model;
    config.userPart = c.userPart;
    const auto model = Make(config);
    // Set after construction; a non-empty reply wins over the configured userPart.
    model->SetNameReply(c.nameReply);
    const Bytes reply = Ask(*model, 0x02);
    EXPECT_EQ(ToHex(reply), ToHex(c.expected));
    // Every reply, the hand-built one included, must also carry a valid check byte.
    EXPECT_TRUE(CrcHolds(reply));
  }
}

TEST_F(SensorModelTest, SmallerModelsHaveTheirCapabilitiesAndNoAlarms) {
  struct Case {
    const char* model;
    Bytes sensors;  // empty: the defaults
    Bytes expectedSensors;
    Bytes expectedFunctionality;
  };
  // Both smaller models default to the same sensor bytes; a configured list replaces them while
  // the functionality bytes stay fixed.
  const Case cases[] = {
      {"SL4710", {}, Hex("03 25 96"), Hex("00 11 0F")},
      {"SL4711", {}, Hex("03 25 96"), Hex("00 11 0F")},
      {"SL4710", Hex("01 02 03"), Hex("01 02 03"), Hex("00 11 0F")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    sim::SensorConfig config;
    config.model = c.model;
    if (!c.sensors.empty()) config.sensors = c.sensors;
    const auto model = Make(config);
    EXPECT_EQ(ToHex(Ask(*model, 0x0A)), ToHex(Frame(0x0A, c.expectedSensors)));
    EXPECT_EQ(ToHex(Ask(*model, 0x0B)), ToHex(Frame(0x0B, c.expectedFunctionality)));
    // Item 01 answers the model name with -A appended.
    EXPECT_EQ(ToHex(Ask(*model, 0x01)), ToHex(Frame(0x01, Text(std::string(c.model) + "-A"))));
    // No alarm goes out and none is stored; an LED state does go out.
    EXPECT_TRUE(model->RaiseAlarm(0x25, 31.5, 30.0).empty());
    EXPECT_EQ(ToHex(Framed(model->Led(0x50))), ToHex(Frame(0xFF, Hex("50"))));
    EXPECT_TRUE(model->Reports().empty());
  }
}

TEST_F(SensorModelTest, WritesAreApplied) {
  const auto model = Make();
  // Writes get no answer.
  for (const Bytes& write : {Frame(0xFE, Hex("0B B8")),     // threshold 30.00
                             Frame(0xFD, Hex("00 C8 02")),  // sensitivity 2.00, half mask
                             Frame(0x0F, Text("Team2")), Frame(0xF0, Text("Alice")),
                             Frame(0x21, Hex("00 00 00 00 00 00 00 01"))})  // stored reports: there are none
    EXPECT_TRUE(model->Handle(write).empty()) << ToHex(write);
  // Reads return the written bytes: 0B B8 is 3000, the threshold 30.00 in hundredths that
  // Threshold() reports.
  EXPECT_EQ(ToHex(Ask(*model, 0xFC)), ToHex(Frame(0xFC, Hex("0B B8"))));
  // 00 C8 is 200, read as sensitivity 2.00; the third byte is the mask type.
  EXPECT_EQ(ToHex(Ask(*model, 0xFB)), ToHex(Frame(0xFB, Hex("00 C8 02"))));
  EXPECT_EQ(ToHex(Ask(*model, 0x02)), ToHex(Frame(0x02, Text("SL4720_Team2"))));
  EXPECT_DOUBLE_EQ(model->Threshold(), 30.0);
  EXPECT_DOUBLE_EQ(model->Sensitivity(), 2.0);
  EXPECT_EQ(model->MaskType(), 2);
  EXPECT_EQ(model->DeviceName(), "SL4720_Team2");
  EXPECT_EQ(model->Wearer(), "Alice");

  model->Handle(Frame(0x0F, Text("ABCDEFGHIJKL")));
  EXPECT_EQ(model->DeviceName(), "SL4720_ABCDEFGHI");

  // Texts travel in Windows-1252, one byte a character, both ways.
  model->Handle(Frame(0xF0, Hex("5A 6F EB")));  // Zoë
  model->Handle(Frame(0x0F, Hex("42 E4 79")));  // Bäy
  EXPECT_EQ(ToHex(Ask(*model, 0x02)), ToHex(Frame(0x02, Hex("53 4C 34 37 32 30 5F 42 E4 79"))));
  EXPECT_EQ(model->Wearer(), "Zo\u00EB");
  EXPECT_EQ(model->DeviceName(), "SL4720_B\u00E4y");

  // The clock an hour ahead: acknowledged with 01, then read back, and it runs on.
  const auto target = static_cast<uint32_t>(DeviceTime() + 3600);
  Bytes time;
  // Shifts 24, 16, 8, 0 put the most significant byte first, the order in which U32 reads the 14
  // answer back.
  for (int shift = 24; shift >= 0; shift -= 8) time.push_back(static_cast<uint8_t>(target >> shift));
  // Four bytes set the clock and are acknowledged with 01.
  EXPECT_EQ(ToHex(Ask(*model, 0xF1, time)), ToHex(Frame(0xF1, Hex("01"))));
  EXPECT_EQ(ToHex(Ask(*model, 0xF1, Hex("01 02 03"))), ToHex(Frame(0xF1, Hex("00"))));  // too short to set
  // U32 at offset 4 reads the first four payload bytes of the framed answer.
  EXPECT_EQ(U32(Ask(*model, 0x14), 4), target);
  Pass(2s);
  // The offset persists and the clock runs on: two seconds later it reads target + 2.
  EXPECT_EQ(U32(Ask(*model, 0x14), 4), target + 2);
  // target − DeviceTime() was 3600 when the clock was set.
  EXPECT_EQ(model->ClockOffsetSeconds(), 3600);

  EXPECT_FALSE(model->InDfuMode());
  // Item F2 answers 01 and switches the model into DFU mode.
  EXPECT_EQ(ToHex(Ask(*model, 0xF2)), ToHex(Frame(0xF2, Hex("01"))));
  EXPECT_TRUE(model->InDfuMode());

  // Frames are kept in arrival order, so the first write is the first entry.
  const std::vector<Bytes> frames = model->ReceivedFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(ToHex(frames.front()), ToHex(Frame(0xFE, Hex("0B B8"))));
  // Three name writes were made; item 21 is counted once even though the store was empty.
  EXPECT_EQ(model->ReceivedCount(0x0F), 3u);
  EXPECT_EQ(model->ReceivedCount(0x21), 1u);
}

TEST_F(SensorModelTest, EventsHaveTheirLayout) {
  const auto model = Make();
  struct Case {
    const char* what;
    std::function<std::vector<sim::SensorFrame>(sim::SensorModel&)> raise;
    Bytes payload;
  };
  // 0x0BEBC200 is 200000000, kStartDeviceTime, since no Pass happens in this test.
  const Bytes breathingTime = Hex("0B EB C2 00");  // the device time the test begins at
  // Event values are scaled by 100 into four big-endian bytes: 31.5 → 3150 = 0C 4E, 30.0 → 3000 =
  // 0B B8, and −2.5 → −250, whose two's complement is FF FF FF 06.
  const Case cases[] = {
      {"alarm", [](sim::SensorModel& s) { return s.RaiseAlarm(0x25, 31.5, 30.0); }, Hex("25 00 00 0C 4E 00 00 0B B8")},
      {"negative alarm", [](sim::SensorModel& s) { return s.RaiseAlarm(0x24, -2.5, 0.0); },
       Hex("24 FF FF FF 06 00 00 00 00")},
      {"led", [](sim::SensorModel& s) { return std::vector{s.Led(0x55)}; }, Hex("55")},
      {"breathing", [](sim::SensorModel& s) { return std::vector{s.BreathingEvent(0x15)}; },
       Cat(Hex("15"), breathingTime)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<sim::SensorFrame> frames = c.raise(*model);
    ASSERT_EQ(frames.size(), 1u);
    // Every event kind goes out under item FF.
    EXPECT_EQ(frames[0].item, 0xFF);
    EXPECT_EQ(ToHex(frames[0].payload), ToHex(c.payload));
  }
}

TEST_F(SensorModelTest, PlayedCheckSendsStartThenResultOnTime) {
  const auto model = Make();
  model->Run();
  struct Case {
    bool passed;
    uint8_t code;
    uint16_t failPoint;
  };
  const Case cases[] = {{true, 0x12, 0}, {false, 0x13, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passed ? "passed" : "failed");
    // The start frame comes back at once and the result waits for the given duration on the fake
    // clock; with the last argument false no LED frame precedes the start.
    const std::vector<sim::SensorFrame> start = model->PlayCheck(c.passed, 400ms, false);
    ASSERT_EQ(start.size(), 1u);
    // Read before time moves, to show the result was scheduled while still pending.
    const auto due = model->NextDue();
    Pass(399ms);
    ASSERT_TRUE(due.has_value());
    // At 399 ms nothing is due; one more millisecond makes exactly 400 ms and the result comes.
    EXPECT_TRUE(model->Tick().empty());
    Pass(1ms);
    const std::vector<sim::SensorFrame> result = model->Tick();
    ASSERT_EQ(result.size(), 1u);
    for (const Bytes& frame : {Framed(start[0]), Framed(result[0])}) {
      ASSERT_EQ(frame[1], 0xFF);
      // 15 payload bytes: code, four-byte device time, then five 16-bit fields, hence offsets 5,
      // 9, 11, 13, 15 and 17 in the framed bytes.
      ASSERT_EQ(Payload(frame).size(), 15u);
      // Start and result carry the same device time, since neither round reaches a whole second.
      EXPECT_EQ(static_cast<int64_t>(U32(frame, 5)), DeviceTime());
      EXPECT_EQ(U16(frame, 9), 1250);   // lowest point
      EXPECT_EQ(U16(frame, 11), 4550);  // start point: the threshold
      EXPECT_EQ(U16(frame, 13), 825);   // end point
      EXPECT_EQ(U16(frame, 17), 150);   // samples
    }
    EXPECT_EQ(start[0].payload[0], 0x11);
    // The start frame's failure point is 0; only a failed result carries 3000.
    EXPECT_EQ(U16(Framed(start[0]), 15), 0);
    EXPECT_EQ(result[0].payload[0], c.code);
    EXPECT_EQ(U16(Framed(result[0]), 15), c.failPoint);
    // Nothing stays scheduled once the result is out.
    EXPECT_FALSE(model->NextDue().has_value());
  }

  // Halted, a check starts but never ends, and nothing of it is stored.
  const size_t stored = model->Reports().size();
  // Started while running and then halted: neither this check nor the next one yields a result.
  model->PlayCheck(true, 100ms, true);
  model->Halt();
  const std::vector<sim::SensorFrame> started = model->PlayCheck(true, 100ms, true);
  // With the last argument true, an LED frame with code 53 precedes the start code 11.
  EXPECT_EQ(Codes(started), (std::vector<std::string>{"53", "11"}));
  Pass(1s);
  EXPECT_TRUE(model->Tick().empty());
  // The store is unchanged because only a finished check is stored.
  EXPECT_EQ(model->Reports().size(), stored);
}

TEST_F(SensorModelTest, AutomaticChecksPassPassFailWithLeds) {
  sim::SensorConfig config;
  config.checkEverySeconds = 1;
  const auto model = Make(config);
  // No check is scheduled before Run.
  EXPECT_FALSE(model->NextDue().has_value());
  model->Run();
  model->Run();  // already running: no second series
  std::vector<std::string> seen;
  // 35 steps of 100 ms cover 3.5 s, and each step's frames are tagged with the elapsed
  // milliseconds.
  for (int ms = 100; ms <= 3500; ms += 100) {
    Pass(100ms);
    for (const std::string& code : Codes(model->Tick())) seen.push_back(std::to_string(ms) + ":" + code);
  }
  // Each check starts on the second and ends half a period later.
  const std::vector<std::string> expected = {"1000:53", "1000:11", "1500:12", "1500:55", "2000:53", "2000:11",
                                             "2500:12", "2500:55", "3000:53", "3000:11", "3500:13", "3500:51"};
  // Result 12 with LED 55 marks a pass, and 13 with LED 51 a failure; the third check of the
  // series fails.
  EXPECT_EQ(seen, expected);

  // A long leap plays everything it passed over, in order.
  Pass(3s);
  // From 3500 to 6500 ms three more checks start at 4000, 5000 and 6000 and end half a second
  // later, all returned by this one Tick with the same pass, pass, fail pattern.
  EXPECT_EQ(Codes(model->Tick()),
            (std::vector<std::string>{"53", "11", "12", "55", "53", "11", "12", "55", "53", "11", "13", "51"}));
  // Six finished checks are stored; LED and start frames add none.
  EXPECT_EQ(model->Reports().size(), 6u);
}

TEST_F(SensorModelTest, RecordsKeepToTheirLimit) {
  sim::SensorConfig config;
  // In sequence mode pressure answers count 0, 1, 2, and each answer also carries that value in
  // its pressure field.
  config.pressureSequence = true;
  // The same limit applies to stamps and to received frames.
  config.recordLimit = 2;
  const auto model = Make(config);
  for (int i = 0; i < 3; ++i) {
    const std::vector<sim::SensorFrame> out = model->Handle(Frame(0x10));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].payload.size(), 4u);
    ASSERT_EQ(out[0].pressure, i);
    // Stamping is left to the caller; the model records only what it is told.
    model->Stamp(*out[0].pressure);  // as a front does when the answer goes out
  }
  const std::vector<sim::PressureStamp> stamps = model->TakePressureStamps();
  // With a limit of 2 the oldest stamp, 0, is dropped, and 1 and 2 remain.
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].value, 1);
  EXPECT_EQ(stamps[1].value, 2);
  // Taking the stamps empties the list.
  EXPECT_TRUE(model->TakePressureStamps().empty());
  EXPECT_EQ(model->ReceivedFrames().size(), 2u);
  EXPECT_EQ(model->ReceivedCount(0x10), 3u);  // counting is not recording
}

TEST_F(SensorModelTest, BreathingCurveAndSilence) {
  const auto model = Make();
  // A breath: a dip on inhalation and a rise on exhalation, never beyond them, every 4 s.
  int32_t lowest = 0, highest = 0;
  // 80 reads 50 ms apart span 4 s, one full breath, so both extremes are reached.
  for (int i = 0; i < 80; ++i) {
    const Bytes pressure = Ask(*model, 0x10);
    ASSERT_EQ(Payload(pressure).size(), 4u);
    const auto v = static_cast<int32_t>(U32(pressure, 4));
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
    Pass(50ms);
  }
  EXPECT_GE(lowest, -260);
  EXPECT_LE(lowest, -240);
  EXPECT_LE(highest, 190);
  EXPECT_GE(highest, 170);

  // A silent sensor hears every request and answers none; its notifications stop too.
  model->SetSilent(true);
  // Requests are still counted while silent.
  EXPECT_TRUE(model->Handle(Frame(0x08)).empty());
  EXPECT_FALSE(model->PressureNotification().has_value());
  // ReadInfo yields nothing while silent, yet it counts as a received 01.
  EXPECT_TRUE(model->ReadInfo(0x01).empty());
  EXPECT_EQ(model->ReceivedCount(0x08), 1u);
  EXPECT_EQ(model->ReceivedCount(0x01), 1u);
  model->SetSilent(false);
  EXPECT_EQ(ToHex(Ask(*model, 0x08)), ToHex(Frame(0x08, Hex("04"))));
  // ReadInfo returns the bare payload, without framing.
  EXPECT_EQ(ToHex(model->ReadInfo(0x01)), ToHex(Text("SL4720-A")));
  // The answer delay is the front's to wait out; the model says how long.
  model->SetAnswerDelay(200ms);
  EXPECT_EQ(model->Hear(Frame(0x08)).delay, 200ms);
}

TEST_F(SensorModelTest, StoredReportsGoOutNewestFirstInThreeParts) {
  sim::SensorConfig config;
  config.storedReports = 5;
  const auto model = Make(config);
  const std::vector<sim::StoredReport> stored = model->Reports();
  ASSERT_EQ(stored.size(), 5u);
  // Item 20 answers the store's size as four big-endian bytes.
  EXPECT_EQ(ToHex(Ask(*model, 0x20)), ToHex(Frame(0x20, Hex("00 00 00 05"))));

  struct Case {
    const char* request;
    std::vector<size_t> expected;  // places in the store, oldest 0
  };
  // A request is a four-byte start counted back from the newest, FF FF FF FF meaning the newest,
  // then a four-byte count; place = size − 1 − start, so start 1 on five reports is place 3, and
  // further reports follow toward the oldest until the count or the store runs out.
  const Case cases[] = {
      {"FF FF FF FF 00 00 00 03", {4, 3, 2}},
      {"00 00 00 04 00 00 00 03", {0}},  // the oldest, and no further back
      {"00 00 00 01 00 00 00 02", {3, 2}},
      {"FF FF FF FF 00 00 00 00", {}},
      {"00 00 00 05 00 00 00 01", {}},  // beyond the store
      {"FF FF FF FF 00 00 00", {}},     // too short to be understood
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<sim::SensorFrame> out = model->Handle(Frame(0x21, Hex(c.request)));
    // Three frames per report, and none at all for a zero count, a start past the store or a short
    // request.
    ASSERT_EQ(out.size(), c.expected.size() * 3);  // nothing else comes
    for (size_t n = 0; n < c.expected.size(); ++n) {
      const size_t at = c.expected[n];
      const std::array<Bytes, 3> bodies = PartBodies(stored[at]);
      for (uint32_t part = 0; part < 3; ++part) {
        const Bytes frame = Framed(out[n * 3 + part]);
        ASSERT_GE(frame.size(), 8u);
        ASSERT_EQ(frame[1], 0x21);
        const uint32_t header = U32(frame, 4);
        // The header's top two bits are the part number; 40 00 00 01 is part 1 of the report at
        // place 1.
        EXPECT_EQ(header >> 30, part);
        EXPECT_EQ(header & 0x3FFFFFFF, at);  // the parts of one report carry its place
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 8, frame.end())), ToHex(bodies[part])) << "report " << at;
      }
    }
  }
}

TEST_F(SensorModelTest, ReportsHaveTheirBytesAndEventsAddThem) {
  const auto model = Make();
  model->Handle(Frame(0xF0, Text("Mia")));
  model->AddReport({.code = 0x22, .lowest = 1250, .start = 800, .mask = 2, .wearer = "BartholomewX",
                    .damaged = true, .deviceTime = 0x0A0B0C0D});
  // −100 goes out as FF 9C.
  model->AddReport({.code = 0x12, .lowest = -100, .start = 4550, .end = 825, .samples = 150,
                    .wearer = "N/A", .deviceTime = 3600});
  EXPECT_EQ(model->Reports().front().wearer, "Bartholom");  // nine bytes are kept
  std::vector<std::string> parts;
  // A count of 8 exceeds the two stored reports, so six frames come, newest report first.
  for (const auto& f : model->Handle(Frame(0x21, Hex("FF FF FF FF 00 00 00 08")))) parts.push_back(ToHex(Framed(f)));
  std::vector<std::string> expected;
  // Part 0 holds lowest, start, end, fail and samples as 16-bit values, then code and mask (11 C6
  // is 4550, 00 96 is 150); part 1 holds nine wearer bytes padded with zeros and a last byte of 55
  // for the damaged report and 00 otherwise; part 2 holds the device time, 00 00 0E 10 being 3600.
  for (const char* part : {"00 00 00 01 FF 9C 11 C6 03 39 00 00 00 96 12 01",
                           "40 00 00 01 4E 2F 41 00 00 00 00 00 00 00 00 00",
                           "80 00 00 01 00 00 0E 10",
                           "00 00 00 00 04 E2 03 20 00 00 00 00 00 00 22 02",
                           "40 00 00 00 42 61 72 74 68 6F 6C 6F 6D 00 00 55",
                           "80 00 00 00 0A 0B 0C 0D"})
    expected.push_back(ToHex(Frame(0x21, Hex(part))));
  EXPECT_EQ(parts, expected);

  // Alarms, breathing events and played checks are stored as their frame is handed out, with the
  // time that frame carries.
  model->Run();
  const std::vector<sim::SensorFrame> raised = model->RaiseAlarm(0x25, 31.5, 30.0);
  // Read at once, so this is the time the alarm frame carried.
  const int64_t raisedAt = DeviceTime();
  Pass(3s);
  const sim::SensorFrame breathing = model->BreathingEvent(0x15);
  model->PlayCheck(false, 1500ms, false);
  // The check's result is now due; 4.5 s have passed since the alarm, which truncates to +4 in
  // device time.
  Pass(1500ms);
  const std::vector<sim::SensorFrame> result = model->Tick();
  ASSERT_EQ(raised.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].payload[0], 0x13);

  const std::vector<sim::StoredReport> stored = model->Reports();
  // Two added reports, plus the alarm, the breathing event and the check result, make five; the
  // check's start frame is not stored.
  ASSERT_EQ(stored.size(), 5u);
  // Stored values are the raised ones times 100, and the wearer is the one set by the F0 write.
  const sim::StoredReport alarm{.code = 0x25, .lowest = 3150, .start = 3000, .wearer = "Mia", .deviceTime = raisedAt};
  const sim::StoredReport breath{.code = 0x15, .wearer = "Mia", .deviceTime = raisedAt + 3};
  const sim::StoredReport check{.code = 0x13, .lowest = 1250, .start = 4550, .end = 825, .fail = 3000,
                                .samples = 150, .wearer = "Mia", .deviceTime = raisedAt + 4};
  EXPECT_EQ(stored[2], alarm);
  EXPECT_EQ(stored[3], breath);
  EXPECT_EQ(stored[4], check);
  // The breathing payload is the code, then the device time at payload offset 1.
  EXPECT_EQ(U32(breathing.payload, 1), raisedAt + 3);
  EXPECT_EQ(U32(result[0].payload, 1), raisedAt + 4);

  EXPECT_EQ(ToHex(Ask(*model, 0x20)), ToHex(Frame(0x20, Hex("00 00 00 05"))));
  // Start FF FF FF FF with count 1 returns only the check, at place 4.
  const std::vector<sim::SensorFrame> newest = model->Handle(Frame(0x21, Hex("FF FF FF FF 00 00 00 01")));
  ASSERT_EQ(newest.size(), 3u);
  const std::array<Bytes, 3> bodies = PartBodies(check);
  for (uint8_t part = 0; part < 3; ++part) {
    EXPECT_EQ(ToHex(Framed(newest[part])),
              ToHex(Frame(0x21, Cat({static_cast<uint8_t>(part << 6), 0, 0, 4}, bodies[part]))));
  }
}

TEST_F(SensorModelTest, MadeUpReportsAreVariedAndRepeatable) {
  for (const char* model : {"SL4720", "SL4710"}) {
    SCOPED_TRACE(model);
    sim::SensorConfig config;
    config.model = model;
    config.storedReports = 28;
    const std::vector<sim::StoredReport> reports = Make(config)->Reports();
    // The same config makes the same store on the same clock.
    EXPECT_EQ(reports, Make(config)->Reports());
    ASSERT_EQ(reports.size(), 28u);

    // The newest is dated three hours back and each older one 37 minutes earlier, so the oldest of
    // 28 lies 27 × 37 minutes before the newest.
    EXPECT_EQ(reports.back().deviceTime, DeviceTime() - 3 * 3600);  // the newest three hours old
    size_t checks = 0, negative = 0, breathing = 0, alarms = 0, damaged = 0, none = 0, full = 0, named = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
      const sim::StoredReport& r = reports[i];
      if (i > 0) {
        EXPECT_EQ(r.deviceTime - reports[i - 1].deviceTime, 37 * 60);
      }
      checks += r.code == 0x12 || r.code == 0x13;
      negative += r.lowest < 0 && r.code == 0x13;
      breathing += r.code == 0x14 || r.code == 0x15;
      // Codes from 20 up count as alarms, like the alarm codes raised above.
      alarms += r.code >= 0x20;
      damaged += r.damaged;
      none += r.wearer == "N/A";
      full += r.wearer.size() == 9;
      named += r.wearer != "N/A" && r.wearer.size() < 9;
    }
    EXPECT_GT(checks, reports.size() / 2);
    EXPECT_GT(negative, 0u);
    EXPECT_GT(breathing, 0u);
    EXPECT_GT(none, 0u);
    EXPECT_GT(full, 0u);
    EXPECT_GT(named, 0u);
    EXPECT_GE(damaged, 2u);
    EXPECT_LE(damaged, 6u);
    if (std::string(model) == "SL4720") {
      const auto impact = std::find_if(reports.begin(), reports.end(), [](const auto& r) { return r.code == 0x22; });
      ASSERT_NE(impact, reports.end());
      EXPECT_EQ(impact->lowest, 1250);  // measured 12.50
      EXPECT_EQ(impact->start, 800);    // reference 8.00
      EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.code == 0x20; }));
    } else {
      // Smaller models store no alarms, just as RaiseAlarm on them stores none.
      EXPECT_EQ(alarms, 0u);
    }
  }
}

}  // namespace
