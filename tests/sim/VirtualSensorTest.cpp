// The virtual sensor whole, seen from the application's end of its pseudo-terminal with plain POSIX
// I/O: its USB front and clockwork around the model (whose own behaviour SensorModelTest covers).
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

#include "SensorBytes.h"
#include "VirtualSensor.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
using namespace sensorbytes;
using testenv::Hex;
using testenv::ToHex;

namespace {

using Steady = std::chrono::steady_clock;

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

TEST_F(VirtualSensorTest, AutomaticChecksRunOnTheSensorsOwnClock) {
  // The whole series is the model's (SensorModelTest); here its clockwork drives the first check.
  sim::SensorConfig config;
  config.checkEverySeconds = 1;
  Launch(config);
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    const Bytes frame = port_->NextFrame(3s);
    ASSERT_FALSE(frame.empty()) << "after " << seen.size() << " events";
    ASSERT_EQ(frame[1], 0xFF);
    seen.push_back(ToHex({frame[4]}));
  }
  const std::vector<std::string> expected = {"53", "11", "12", "55"};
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

TEST_F(VirtualSensorTest, UnplugHangsUpAndStartPlugsInAgain) {
  Launch();
  ASSERT_EQ(ToHex(Ask(0x08)), ToHex(Frame(0x08, Hex("04"))));
  sensor_->Unplug();
  EXPECT_TRUE(port_->SawHangUp());
  const size_t stored = sensor_->Reports().size();
  sensor_->PlayCheck(true, 10ms);  // nowhere to go, and no harm: it never ends

  port_ = std::make_unique<HostPort>(sensor_->Start());
  ASSERT_TRUE(port_->IsOpen());
  EXPECT_EQ(sensor_->PortPath().empty(), false);
  EXPECT_EQ(ToHex(Ask(0x02)), ToHex(Frame(0x02, Text("SL4720_Demo"))));
  EXPECT_EQ(sensor_->Reports().size(), stored);
}

}  // namespace
