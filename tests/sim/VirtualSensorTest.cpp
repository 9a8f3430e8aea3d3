// The virtual sensor seen from the application's end of its pseudo-terminal, with plain POSIX I/O.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VirtualSensor.h"
#include "fakes/TestEnv.h"
#include "links/Norv.CRC.h"
#include "links/SL47xx.Data.Phys.FTDI.h"

using namespace std::chrono_literals;
using sim::Bytes;
using testenv::Hex;
using testenv::ToHex;

namespace {

using Steady = std::chrono::steady_clock;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The host's own frame builder plays the host here; a command block is a whole frame already.
Bytes Frame(uint8_t item, const Bytes& payload = {}) {
  if (item != cmdCommand) return *MakeFrame(static_cast<TCmdID>(item), payload);
  Bytes block{0xAA, 0, 0, static_cast<uint8_t>(4 + payload.size())};
  block.insert(block.end(), payload.begin(), payload.end());
  return *MakeFrame(cmdCommand, block);
}

bool CrcHolds(Bytes frame) {
  const uint8_t crc = frame[2];
  frame[2] = 0xFF;
  return Crc8(frame.data(), frame.size()) == crc;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Payload(const Bytes& frame) {
  return frame.size() < 4 ? Bytes{} : Bytes(frame.begin() + 4, frame.end());
}

uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t U32(const Bytes& b, size_t at) { return static_cast<uint32_t>(U16(b, at)) << 16 | U16(b, at + 2); }

// Device time now: the local wall clock in seconds since 2019-01-01 00:00:00.
int64_t DeviceNow() {
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return static_cast<int64_t>(timegm(&parts)) - 1546300800;
}

// What the three parts of a stored report carry after their headers: figures, code and mask; the
// name (ended by 00 when shorter than 9 bytes) and the integrity mark; the device time.
std::array<Bytes, 3> PartBodies(const sim::StoredReport& r) {
  Bytes figures;
  for (const int16_t v : {r.lowest, r.start, r.end, r.fail, r.samples}) {
    figures.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    figures.push_back(static_cast<uint8_t>(v));
  }
  figures.push_back(r.code);
  figures.push_back(r.mask);
  Bytes name(r.wearer.begin(), r.wearer.end());
  name.resize(11, 0x00);
  name.push_back(r.damaged ? 0x55 : 0x00);
  Bytes time;
  for (int shift = 24; shift >= 0; shift -= 8) time.push_back(static_cast<uint8_t>(r.deviceTime >> shift));
  return {figures, name, time};
}

// The application's end of the line.
class HostPort {
 public:
  explicit HostPort(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~HostPort() {
    if (fd_ >= 0) close(fd_);
  }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  bool IsOpen() const { return fd_ >= 0; }

  void Write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EINTR) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else {
        ADD_FAILURE() << "write failed, errno " << errno;
        return;
      }
    }
  }

  // The next frame as it came off the line, CRC unchecked; empty when none came within the bound.
  Bytes NextFrame(std::chrono::milliseconds bound = 3s) {
    const auto deadline = Steady::now() + bound;
    for (;;) {
      while (!pending_.empty() && (pending_[0] != 0xAA || (pending_.size() >= 4 && pending_[3] < 4)))
        pending_.erase(pending_.begin());
      if (pending_.size() >= 4 && pending_.size() >= pending_[3]) {
        const Bytes frame(pending_.begin(), pending_.begin() + pending_[3]);
        pending_.erase(pending_.begin(), pending_.begin() + pending_[3]);
        return frame;
      }
      if (!Fill(deadline)) return {};
    }
  }

  // Exactly count bytes as they came, or fewer when the bound passed first.
  Bytes ReadRaw(size_t count, std::chrono::milliseconds bound = 3s) {
    const auto deadline = Steady::now() + bound;
    while (pending_.size() < count && Fill(deadline)) {
    }
    const size_t n = std::min(count, pending_.size());
    const Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return out;
  }

  // Whether the line hangs up within the bound: POLLHUP, or a read that ends or fails with EIO.
  bool SawHangUp(std::chrono::milliseconds bound = 3s) {
    const auto deadline = Steady::now() + bound;
    while (Steady::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) < 0) return false;
      if (p.revents & POLLHUP) return true;
      if (p.revents & POLLIN) {
        uint8_t buf[256];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO)) return true;
      }
    }
    return false;
  }

 private:
  // Adds what arrives before the deadline; false when nothing more can come in time.
  bool Fill(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[256];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) pending_.insert(pending_.end(), buf, buf + n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  int fd_;
  Bytes pending_;
};

class VirtualSensorTest : public ::testing::Test {
 protected:
  void Launch(sim::SensorConfig config = {}) {
    port_.reset();
    sensor_ = std::make_unique<sim::VirtualSensor>(std::move(config));
    port_ = std::make_unique<HostPort>(sensor_->Start());
    ASSERT_TRUE(port_->IsOpen());
  }
  // A request, and the next frame off the line.
  Bytes Ask(uint8_t item, const Bytes& payload = {}) {
    port_->Write(Frame(item, payload));
    return port_->NextFrame();
  }

  std::unique_ptr<sim::VirtualSensor> sensor_;
  std::unique_ptr<HostPort> port_;
};

TEST_F(VirtualSensorTest, NameReplyIsTheHandshakeFrame) {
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
    Launch(config);
    sensor_->SetNameReply(c.nameReply);
    const Bytes reply = Ask(0x02);
    EXPECT_EQ(ToHex(reply), ToHex(c.expected));
    EXPECT_TRUE(CrcHolds(reply));
  }
}

TEST_F(VirtualSensorTest, ReadsAnswerWithTheSensorsValues) {
  Launch();
  struct Case {
    uint8_t item;
    Bytes payload;
  };
  const Case cases[] = {
      {0x01, Text("SL4720-A")},   {0x02, Text("SL4720_Demo")}, {0x03, Text("Orvantis")},
      {0x04, Text("A1B2C3D4")},   {0x05, Text("1.4")},       {0x06, Text("H3")},
      {0x07, Text("S1.0")},       {0x08, Hex("04")},           {0x09, Hex("C4 7F 51 12 34 56")},
      {0x0A, Hex("03 FD 96")},    {0x0B, Hex("1F F9 EF")},     {0x11, Hex("18 29")},
      {0x20, Hex("00 00 00 00")}, {0xFB, Hex("00 96 01")},     {0xFC, Hex("11 C6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex({c.item}));
    const Bytes reply = Ask(c.item);
    EXPECT_EQ(ToHex(reply), ToHex(Frame(c.item, c.payload)));
  }

  // The command item comes back as sent, payload and all.
  const Bytes command = Frame(0xCC, Hex("01 02 03"));
  EXPECT_EQ(ToHex(Ask(0xCC, Hex("01 02 03"))), ToHex(command));

  const Bytes motion = Ask(0x12);
  ASSERT_TRUE(CrcHolds(motion));
  ASSERT_EQ(Payload(motion).size(), 20u);
  EXPECT_EQ(motion[4 + 18], 0x06);
  EXPECT_EQ(motion[4 + 19], 0x97);
  EXPECT_NEAR(static_cast<int16_t>(U16(motion, 4 + 12)), 8192, 10);  // 1 g on Z

  const int64_t before = DeviceNow();
  const Bytes clock = Ask(0x14);
  ASSERT_EQ(Payload(clock).size(), 4u);
  EXPECT_GE(static_cast<int64_t>(U32(clock, 4)), before);
  EXPECT_LE(static_cast<int64_t>(U32(clock, 4)), DeviceNow());

  // A breath: a dip on inhalation and a rise on exhalation, never beyond them.
  std::vector<int32_t> values;
  for (int i = 0; i < 10; ++i) {
    const Bytes pressure = Ask(0x10);
    ASSERT_EQ(Payload(pressure).size(), 4u);
    values.push_back(static_cast<int32_t>(U32(pressure, 4)));
  }
  for (const int32_t v : values) {
    EXPECT_GE(v, -260);
    EXPECT_LE(v, 190);
  }
  EXPECT_EQ(sensor_->TakePressureStamps().size(), values.size());
  EXPECT_EQ(sensor_->ReceivedCount(0x10), values.size());
}

TEST_F(VirtualSensorTest, SmallerModelsHaveTheirCapabilitiesAndNoAlarms) {
  struct Case {
    const char* model;
    Bytes sensors;  // empty: the defaults
    Bytes expectedSensors;
    Bytes expectedFunctionality;
  };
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
    Launch(config);
    EXPECT_EQ(ToHex(Ask(0x0A)), ToHex(Frame(0x0A, c.expectedSensors)));
    EXPECT_EQ(ToHex(Ask(0x0B)), ToHex(Frame(0x0B, c.expectedFunctionality)));
    EXPECT_EQ(ToHex(Ask(0x01)), ToHex(Frame(0x01, Text(std::string(c.model) + "-A"))));
    // An alarm would be on the line ahead of the LED state, and in the store.
    sensor_->RaiseAlarm(0x25, 31.5, 30.0);
    sensor_->SetLed(0x50);
    EXPECT_EQ(ToHex(port_->NextFrame()), ToHex(Frame(0xFF, Hex("50"))));
    EXPECT_TRUE(sensor_->Reports().empty());
  }
}

TEST_F(VirtualSensorTest, WritesAreApplied) {
  Launch();
  port_->Write(Frame(0xFE, Hex("0B B8")));     // threshold 30.00
  port_->Write(Frame(0xFD, Hex("00 C8 02")));  // sensitivity 2.00, half mask
  port_->Write(Frame(0x0F, Text("Team2")));
  port_->Write(Frame(0xF0, Text("Alice")));
  port_->Write(Frame(0x21, Hex("00 00 00 00 00 00 00 01")));  // stored reports: there are none
  // Writes get no answer: the first frame back answers the read after them.
  EXPECT_EQ(ToHex(Ask(0xFC)), ToHex(Frame(0xFC, Hex("0B B8"))));
  EXPECT_EQ(ToHex(Ask(0xFB)), ToHex(Frame(0xFB, Hex("00 C8 02"))));
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Text("SL4720_Team2"))));
  EXPECT_DOUBLE_EQ(sensor_->Threshold(), 30.0);
  EXPECT_DOUBLE_EQ(sensor_->Sensitivity(), 2.0);
  EXPECT_EQ(sensor_->MaskType(), 2);
  EXPECT_EQ(sensor_->DeviceName(), "SL4720_Team2");
  EXPECT_EQ(sensor_->Wearer(), "Alice");

  port_->Write(Frame(0x0F, Text("ABCDEFGHIJKL")));
  EXPECT_TRUE(testenv::WaitFor([&] { return sensor_->DeviceName() == "SL4720_ABCDEFGHI"; }));

  // Texts travel in Windows-1252, one byte a character, both ways.
  port_->Write(Frame(0xF0, Hex("5A 6F EB")));  // Zoë
  port_->Write(Frame(0x0F, Hex("42 E4 79")));  // Bäy
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Hex("53 4C 34 37 32 30 5F 42 E4 79"))));
  EXPECT_EQ(sensor_->Wearer(), "Zo\u00EB");
  EXPECT_EQ(sensor_->DeviceName(), "SL4720_B\u00E4y");

  // The clock an hour ahead: acknowledged with 01, then read back.
  const auto target = static_cast<uint32_t>(DeviceNow() + 3600);
  Bytes time;
  for (int shift = 24; shift >= 0; shift -= 8) time.push_back(static_cast<uint8_t>(target >> shift));
  EXPECT_EQ(ToHex(Ask(0xF1, time)), ToHex(Frame(0xF1, Hex("01"))));
  const Bytes clock = Ask(0x14);
  ASSERT_EQ(Payload(clock).size(), 4u);
  EXPECT_GE(U32(clock, 4), target);
  EXPECT_LE(U32(clock, 4), target + 2);
  EXPECT_NEAR(static_cast<double>(sensor_->ClockOffsetSeconds()), 3600.0, 1.0);

  EXPECT_FALSE(sensor_->InDfuMode());
  EXPECT_EQ(ToHex(Ask(0xF2)), ToHex(Frame(0xF2, Hex("01"))));
  EXPECT_TRUE(sensor_->InDfuMode());

  const std::vector<Bytes> frames = sensor_->ReceivedFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(ToHex(frames.front()), ToHex(Frame(0xFE, Hex("0B B8"))));
  EXPECT_EQ(sensor_->ReceivedCount(0x0F), 3u);
  EXPECT_EQ(sensor_->ReceivedCount(0x21), 1u);
}

TEST_F(VirtualSensorTest, EventsHaveTheirLayout) {
  Launch();
  struct Case {
    const char* what;
    std::function<void(sim::VirtualSensor&)> raise;
    Bytes payload;  // empty: a breathing event, whose time is checked instead
  };
  const Case cases[] = {
      {"alarm", [](sim::VirtualSensor& s) { s.RaiseAlarm(0x25, 31.5, 30.0); },
       Hex("25 00 00 0C 4E 00 00 0B B8")},
      {"negative alarm", [](sim::VirtualSensor& s) { s.RaiseAlarm(0x24, -2.5, 0.0); },
       Hex("24 FF FF FF 06 00 00 00 00")},
      {"led", [](sim::VirtualSensor& s) { s.SetLed(0x55); }, Hex("55")},
      {"breathing", [](sim::VirtualSensor& s) { s.SendBreathingEvent(0x15); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = DeviceNow();
    c.raise(*sensor_);
    const Bytes frame = port_->NextFrame();
    ASSERT_TRUE(CrcHolds(frame));
    ASSERT_EQ(frame[1], 0xFF);
    if (!c.payload.empty()) {
      EXPECT_EQ(ToHex(Payload(frame)), ToHex(c.payload));
    } else {
      ASSERT_EQ(Payload(frame).size(), 5u);
      EXPECT_EQ(frame[4], 0x15);
      EXPECT_GE(static_cast<int64_t>(U32(frame, 5)), before);
      EXPECT_LE(static_cast<int64_t>(U32(frame, 5)), DeviceNow());
    }
  }
}

TEST_F(VirtualSensorTest, PlayCheckSendsStartThenResult) {
  Launch();
  struct Case {
    bool passed;
    uint8_t code;
    uint16_t failPoint;
  };
  const Case cases[] = {{true, 0x12, 0}, {false, 0x13, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passed ? "passed" : "failed");
    const int64_t before = DeviceNow();
    const auto started = Steady::now();
    sensor_->PlayCheck(c.passed, 400ms);
    EXPECT_LT(Steady::now() - started, 400ms);  // the caller is not held for the check
    const Bytes start = port_->NextFrame();
    const Bytes result = port_->NextFrame();
    EXPECT_GE(Steady::now() - started, 400ms);
    for (const Bytes& frame : {start, result}) {
      ASSERT_TRUE(CrcHolds(frame));
      ASSERT_EQ(frame[1], 0xFF);
      ASSERT_EQ(Payload(frame).size(), 15u);
      EXPECT_GE(static_cast<int64_t>(U32(frame, 5)), before);
      EXPECT_LE(static_cast<int64_t>(U32(frame, 5)), DeviceNow());
      EXPECT_EQ(U16(frame, 9), 1250);   // lowest point
      EXPECT_EQ(U16(frame, 11), 4550);  // start point: the threshold
      EXPECT_EQ(U16(frame, 13), 825);   // end point
      EXPECT_EQ(U16(frame, 17), 150);   // samples
    }
    EXPECT_EQ(start[4], 0x11);
    EXPECT_EQ(U16(start, 15), 0);
    EXPECT_EQ(result[4], c.code);
    EXPECT_EQ(U16(result, 15), c.failPoint);
  }
}

TEST_F(VirtualSensorTest, AutomaticChecksPassPassFailWithLeds) {
  sim::SensorConfig config;
  config.checkEverySeconds = 1;
  Launch(config);
  std::vector<std::string> seen;
  while (seen.size() < 12) {
    const Bytes frame = port_->NextFrame(3s);
    ASSERT_FALSE(frame.empty()) << "after " << seen.size() << " events";
    ASSERT_EQ(frame[1], 0xFF);
    seen.push_back(ToHex({frame[4]}));
  }
  const std::vector<std::string> expected = {"53", "11", "12", "55", "53", "11",
                                             "12", "55", "53", "11", "13", "51"};
  EXPECT_EQ(seen, expected);
}

TEST_F(VirtualSensorTest, DamagedRequestsAreSkipped) {
  Launch();
  Bytes badCrc = Frame(0xFC);
  badCrc[2] ^= 0x01;
  port_->Write(Cat(Hex("00 13"), badCrc));
  port_->Write(Hex("AA 08 00 02"));  // length below 4
  // A request in two writes is waited for.
  const Bytes battery = Frame(0x08);
  port_->Write(Bytes(battery.begin(), battery.begin() + 2));
  port_->Write(Bytes(battery.begin() + 2, battery.end()));
  EXPECT_EQ(ToHex(port_->NextFrame()), ToHex(Frame(0x08, Hex("04"))));
  // A start byte whose frame never completes is given up, and the request behind it is answered.
  port_->Write(Cat(Hex("AA 01 00 40"), Frame(0x0A)));
  EXPECT_EQ(ToHex(port_->NextFrame()), ToHex(Frame(0x0A, Hex("03 FD 96"))));

  EXPECT_EQ(sensor_->ReceivedCount(0xFC), 0u);
  const std::vector<Bytes> frames = sensor_->ReceivedFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(ToHex(frames[0]), ToHex(battery));
  EXPECT_EQ(ToHex(frames[1]), ToHex(Frame(0x0A)));
}

TEST_F(VirtualSensorTest, CorruptAnswersAndGarbage) {
  Launch();
  sensor_->CorruptNextAnswers(2);
  EXPECT_FALSE(CrcHolds(Ask(0x08)));
  sensor_->SetLed(0x53);  // events keep their CRC
  EXPECT_TRUE(CrcHolds(port_->NextFrame()));
  const Bytes second = Ask(0x08);
  EXPECT_FALSE(CrcHolds(second));
  EXPECT_EQ(ToHex(Payload(second)), "04");
  EXPECT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));

  sensor_->SendGarbage(Hex("00 AA 13 FF"));
  EXPECT_EQ(ToHex(port_->ReadRaw(4)), "00 AA 13 FF");
}

TEST_F(VirtualSensorTest, DelayedSplitAndSilentAnswers) {
  Launch();
  sensor_->SetSplitWrites(true);
  sensor_->SetAnswerDelay(200ms);
  const auto asked = Steady::now();
  EXPECT_EQ(ToHex(Ask(0x03)), ToHex(Frame(0x03, Text("Orvantis"))));
  EXPECT_GE(Steady::now() - asked, 200ms);
  sensor_->SetLed(0x50);
  EXPECT_EQ(ToHex(port_->NextFrame()), ToHex(Frame(0xFF, Hex("50"))));
  sensor_->SetSplitWrites(false);
  sensor_->SetAnswerDelay(0ms);

  // A silent sensor hears the request but never answers it.
  sensor_->SetSilent(true);
  port_->Write(Frame(0x02));
  ASSERT_TRUE(testenv::WaitFor([&] { return sensor_->ReceivedCount(0x02) == 1; }));
  sensor_->SetSilent(false);
  EXPECT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));
}

TEST_F(VirtualSensorTest, PressureSequenceIsStamped) {
  sim::SensorConfig config;
  config.pressureSequence = true;
  Launch(config);
  const auto before = Steady::now();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ToHex(Ask(0x10)), ToHex(Frame(0x10, Hex("00 00 00 0" + std::to_string(i)))));
  const std::vector<sim::PressureStamp> stamps = sensor_->TakePressureStamps();
  ASSERT_EQ(stamps.size(), 3u);
  for (size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].value, static_cast<int32_t>(i));
    EXPECT_GE(stamps[i].written, i == 0 ? before : stamps[i - 1].written);
  }
  EXPECT_TRUE(sensor_->TakePressureStamps().empty());
}

TEST_F(VirtualSensorTest, RecordsKeepToTheirLimit) {
  sim::SensorConfig config;
  config.pressureSequence = true;
  config.recordLimit = 2;
  Launch(config);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Payload(Ask(0x10)).size(), 4u);
  const std::vector<sim::PressureStamp> stamps = sensor_->TakePressureStamps();
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].value, 1);
  EXPECT_EQ(stamps[1].value, 2);
  EXPECT_EQ(sensor_->ReceivedFrames().size(), 2u);
  EXPECT_EQ(sensor_->ReceivedCount(0x10), 3u);  // counting is not recording
}

TEST_F(VirtualSensorTest, StoredReportsGoOutNewestFirstInThreeParts) {
  sim::SensorConfig config;
  config.storedReports = 5;
  Launch(config);
  const std::vector<sim::StoredReport> stored = sensor_->Reports();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(ToHex(Ask(0x20)), ToHex(Frame(0x20, Hex("00 00 00 05"))));

  struct Case {
    const char* request;
    std::vector<size_t> expected;  // places in the store, oldest 0
  };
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
    port_->Write(Frame(0x21, Hex(c.request)));
    for (const size_t at : c.expected) {
      const std::array<Bytes, 3> bodies = PartBodies(stored[at]);
      uint32_t report = 0;
      for (uint32_t part = 0; part < 3; ++part) {
        const Bytes frame = port_->NextFrame();
        ASSERT_GE(frame.size(), 8u);
        ASSERT_TRUE(CrcHolds(frame));
        ASSERT_EQ(frame[1], 0x21);
        const uint32_t header = U32(frame, 4);
        EXPECT_EQ(header >> 30, part);
        if (part == 0) report = header & 0x3FFFFFFF;
        EXPECT_EQ(header & 0x3FFFFFFF, report);  // the parts of one report share its number
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 8, frame.end())), ToHex(bodies[part])) << "report " << at;
      }
    }
    // Nothing else came: the next frame answers the next request.
    EXPECT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));
  }
}

TEST_F(VirtualSensorTest, ReportsHaveTheirBytesAndEventsAddThem) {
  Launch();
  port_->Write(Frame(0xF0, Text("Mia")));
  ASSERT_TRUE(testenv::WaitFor([&] { return sensor_->Wearer() == "Mia"; }));
  sensor_->AddReport({.code = 0x22, .lowest = 1250, .start = 800, .mask = 2, .wearer = "BartholomewX",
                      .damaged = true, .deviceTime = 0x0A0B0C0D});
  sensor_->AddReport({.code = 0x12, .lowest = -100, .start = 4550, .end = 825, .samples = 150,
                      .wearer = "N/A", .deviceTime = 3600});
  EXPECT_EQ(sensor_->Reports().front().wearer, "Bartholom");  // nine bytes are kept
  port_->Write(Frame(0x21, Hex("FF FF FF FF 00 00 00 08")));
  for (const char* part : {"00 00 00 01 FF 9C 11 C6 03 39 00 00 00 96 12 01",
                           "40 00 00 01 4E 2F 41 00 00 00 00 00 00 00 00 00",
                           "80 00 00 01 00 00 0E 10",
                           "00 00 00 00 04 E2 03 20 00 00 00 00 00 00 22 02",
                           "40 00 00 00 42 61 72 74 68 6F 6C 6F 6D 00 00 55",
                           "80 00 00 00 0A 0B 0C 0D"})
    EXPECT_EQ(ToHex(port_->NextFrame()), ToHex(Frame(0x21, Hex(part))));

  // Alarms, breathing events and played checks are stored before their frame goes out, with the
  // time that frame carries.
  const int64_t before = DeviceNow();
  sensor_->RaiseAlarm(0x25, 31.5, 30.0);
  const Bytes raised = port_->NextFrame();
  sensor_->SendBreathingEvent(0x15);
  const Bytes breathing = port_->NextFrame();
  sensor_->PlayCheck(false, 50ms);
  const Bytes started = port_->NextFrame();
  const Bytes result = port_->NextFrame();
  ASSERT_EQ(raised.size(), 13u);
  ASSERT_EQ(breathing.size(), 9u);
  ASSERT_EQ(started.size(), 19u);
  ASSERT_EQ(result.size(), 19u);
  ASSERT_EQ(result[4], 0x13);

  const std::vector<sim::StoredReport> stored = sensor_->Reports();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_GE(stored[2].deviceTime, before);
  EXPECT_LE(stored[2].deviceTime, DeviceNow());
  const sim::StoredReport alarm{.code = 0x25, .lowest = 3150, .start = 3000, .wearer = "Mia",
                                .deviceTime = stored[2].deviceTime};
  const sim::StoredReport breath{.code = 0x15, .wearer = "Mia", .deviceTime = U32(breathing, 5)};
  const sim::StoredReport check{.code = 0x13, .lowest = 1250, .start = 4550, .end = 825, .fail = 3000,
                                .samples = 150, .wearer = "Mia", .deviceTime = U32(result, 5)};
  EXPECT_EQ(stored[2], alarm);
  EXPECT_EQ(stored[3], breath);
  EXPECT_EQ(stored[4], check);

  EXPECT_EQ(ToHex(Ask(0x20)), ToHex(Frame(0x20, Hex("00 00 00 05"))));
  port_->Write(Frame(0x21, Hex("FF FF FF FF 00 00 00 01")));
  const std::array<Bytes, 3> bodies = PartBodies(check);
  for (uint8_t part = 0; part < 3; ++part) {
    EXPECT_EQ(ToHex(port_->NextFrame()),
              ToHex(Frame(0x21, Cat({static_cast<uint8_t>(part << 6), 0, 0, 4}, bodies[part]))));
  }
}

TEST_F(VirtualSensorTest, MadeUpReportsAreVariedAndRepeatable) {
  for (const char* model : {"SL4720", "SL4710"}) {
    SCOPED_TRACE(model);
    sim::SensorConfig config;
    config.model = model;
    config.storedReports = 28;
    const int64_t now = DeviceNow();
    std::vector<sim::StoredReport> reports = sim::VirtualSensor(config).Reports();
    std::vector<sim::StoredReport> again = sim::VirtualSensor(config).Reports();
    ASSERT_EQ(reports.size(), 28u);
    ASSERT_EQ(again.size(), 28u);

    EXPECT_GE(reports.back().deviceTime, now - 6 * 3600);
    EXPECT_LE(reports.back().deviceTime, now - 3600);
    size_t checks = 0, negative = 0, breathing = 0, alarms = 0, damaged = 0, none = 0, full = 0, named = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
      const sim::StoredReport& r = reports[i];
      if (i > 0) {
        EXPECT_EQ(r.deviceTime - reports[i - 1].deviceTime, 37 * 60);
      }
      checks += r.code == 0x12 || r.code == 0x13;
      negative += r.lowest < 0 && r.code == 0x13;
      breathing += r.code == 0x14 || r.code == 0x15;
      alarms += r.code >= 0x20;
      damaged += r.damaged;
      none += r.wearer == "N/A";
      full += r.wearer.size() == 9;
      named += r.wearer != "N/A" && r.wearer.size() < 9;
      // The same config makes the same store; only the clock moves between the two.
      again[i].deviceTime = r.deviceTime;
    }
    EXPECT_EQ(reports, again);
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
      EXPECT_EQ(alarms, 0u);
    }
  }
}

TEST_F(VirtualSensorTest, UnplugHangsUpAndStartPlugsInAgain) {
  Launch();
  ASSERT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));
  sensor_->Unplug();
  EXPECT_TRUE(port_->SawHangUp());
  sensor_->PlayCheck(true, 10ms);  // nowhere to go, and no harm

  port_ = std::make_unique<HostPort>(sensor_->Start());
  ASSERT_TRUE(port_->IsOpen());
  EXPECT_EQ(sensor_->PortPath().empty(), false);
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Text("SL4720_Demo"))));
}

}  // namespace
