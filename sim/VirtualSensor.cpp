#include "VirtualSensor.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <system_error>

#include "SimBle.h"
#include "SimDfu.h"
#include "platform/MainThread.h"
#include "links/Norv.CRC.h"
#include "platform/CodePage.h"
#include "support/Norv.Strings.h"

namespace sim {
namespace {

constexpr uint8_t kFrameStart = 0xAA;
constexpr uint8_t kAlertItem = 0xFF;
constexpr uint8_t kEchoItem = 0xCC;
constexpr uint8_t kReportCountItem = 0x20;
constexpr uint8_t kReportItem = 0x21;
constexpr size_t kMaxPayload = 251;
constexpr int64_t kDeviceEpoch = 1546300800;  // 2019-01-01 00:00:00 of the wall clock
constexpr size_t kStoredNameBytes = 9;
constexpr uint32_t kFromNewest = 0xFFFFFFFF;
constexpr int64_t kReportSpacing = 37 * 60;     // made-up reports: one every 37 minutes,
constexpr int64_t kNewestReportAge = 3 * 3600;  // the newest three hours old
constexpr auto kWriteBound = std::chrono::seconds(1);
constexpr auto kSplitPause = std::chrono::milliseconds(30);
constexpr int kStallMs = 100;  // a frame that stops arriving for this long is given up
// The sensor's Bluetooth service: pressure and alert notifications, and the command characteristic.
const std::string kBleService = "06FF9E00-0305-2000-8181-1D7A1C6A6706";
const std::string kBlePressure = "06FF9E11-0305-2000-8181-1D7A1C6A6706";
const std::string kBleAlert = "06FF9E21-0305-2000-8181-1D7A1C6A6706";
const std::string kBleCommand = "06FF9E31-0305-2000-8181-1D7A1C6A6706";
constexpr int kBlePressureMs = 50;  // 20 samples a second, as the sensor measures them

enum class Link { Usb, Ble, Both };


void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

uint32_t GetU32(const Bytes& in, size_t at) {
  return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
         static_cast<uint32_t>(in[at + 2]) << 8 | in[at + 3];
}

uint16_t Hundredths(double v) { return static_cast<uint16_t>(std::lround(v * 100)); }

// A stored figure: hundredths in a signed 16-bit field, held at its ends rather than wrapped.
int16_t StoredHundredths(double v) {
  return static_cast<int16_t>(std::clamp<long>(std::lround(v * 100), INT16_MIN, INT16_MAX));
}

// Texts are UTF-8 here and Windows-1252 on the wire, as in a real sensor.
Bytes Text(const std::string& s) { return platform::Utf8ToCp1252(s); }
std::string FromWire(const Bytes& b) { return platform::Cp1252ToUtf8(b); }

Bytes MakeFrame(uint8_t item, const Bytes& payload) {
  const size_t n = std::min(payload.size(), kMaxPayload);
  Bytes frame(4 + n);
  frame[0] = kFrameStart;
  frame[1] = item;
  frame[2] = 0xFF;
  frame[3] = static_cast<uint8_t>(4 + n);
  std::copy_n(payload.begin(), n, frame.begin() + 4);
  frame[2] = Crc8(frame.data(), frame.size());
  return frame;
}

bool CrcHolds(Bytes frame) {
  const uint8_t crc = frame[2];
  frame[2] = 0xFF;
  return Crc8(frame.data(), frame.size()) == crc;
}

// The host's wall clock read as if it were UTC: the sensor knows no time zones.
int64_t WallClockSeconds() {
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return static_cast<int64_t>(timegm(&parts));
}

// A past the sensor could have had: mostly checks, passed and failed, some breathing events and, on
// an SL4720, alarms; names of every length the store keeps; now and then a damaged entry. Varied by
// position alone, so that one config always gives the same store. `now` is the device clock.
std::vector<StoredReport> MadeUpReports(const SensorConfig& cfg, int64_t now) {
  static const std::array<std::string, 6> kNames = {"N/A", "Mia", "Alexandra", "N/A", "Bartholom", "Li"};
  const bool alarms = cfg.model == "SL4720";
  const int n = std::max(0, cfg.storedReports);
  const int64_t newest = now - kNewestReportAge;
  // A store so large that it would reach back before the device epoch is packed closer.
  const int64_t spacing = n > 1 ? std::clamp<int64_t>(newest / (n - 1), 0, kReportSpacing) : 0;
  const int16_t threshold = StoredHundredths(cfg.threshold);
  std::vector<StoredReport> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    StoredReport& r = out[static_cast<size_t>(i)];
    r.mask = i % 4 == 1 ? 2 : 1;
    r.wearer = kNames[static_cast<size_t>(i) % kNames.size()];
    r.damaged = i % 7 == 3;
    r.deviceTime = newest - (n - 1 - i) * spacing;
    const auto alarm = [&r](uint8_t code, double measured, double reference) {
      r.code = code;
      r.lowest = StoredHundredths(measured);
      r.start = StoredHundredths(reference);
    };
    switch (i % 12) {
      case 2:
      case 6:
      case 10:  // failed: the pressure fell through zero
        r.code = 0x13;
        r.lowest = static_cast<int16_t>(-(150 + (i * 37) % 300));
        r.start = static_cast<int16_t>(threshold - (i * 29) % 120);
        r.end = static_cast<int16_t>(r.lowest + 100 + (i * 41) % 300);
        r.fail = static_cast<int16_t>(2400 + (i * 71) % 900);
        r.samples = static_cast<int16_t>(60 + (i * 13) % 50);
        break;
      case 3:
        if (alarms) alarm(0x22, 12.5, 8.0);  // impact
        else r.code = 0x14;
        break;
      case 5: r.code = 0x14; break;
      case 8: r.code = 0x15; break;
      case 9:
        if (alarms) alarm(0x20, 0.0, 20.0);  // stop breathing
        else r.code = 0x15;
        break;
      case 11:
        if (alarms) {
          alarm(0x25, 41.2, 40.0);  // temperature too high
          break;
        }
        [[fallthrough]];
      default:  // passed
        r.code = 0x12;
        r.lowest = static_cast<int16_t>(600 + (i * 211) % 900);
        r.start = static_cast<int16_t>(threshold - (i * 29) % 120);
        r.end = static_cast<int16_t>(r.lowest + 150 + (i * 53) % 500);
        r.samples = static_cast<int16_t>(110 + (i * 17) % 90);
        break;
    }
  }
  return out;
}

// A check's start or result event: code, device time, then its figures.
Bytes CheckEvent(const StoredReport& r) {
  Bytes out{r.code};
  PutU32(out, static_cast<uint32_t>(r.deviceTime));
  for (const int16_t v : {r.lowest, r.start, r.end, r.fail, r.samples}) PutU16(out, static_cast<uint16_t>(v));
  return out;
}

// The three parts a stored report travels in: figures, wearer, time. The low 30 bits of each
// header carry the report's place in the store, which the host does not read.
std::array<Bytes, 3> ReportParts(const StoredReport& r, size_t index) {
  const auto header = [index](uint32_t part) {
    Bytes out;
    PutU32(out, part << 30 | (static_cast<uint32_t>(index) & 0x3FFFFFFF));
    return out;
  };
  Bytes figures = header(0);
  for (const int16_t v : {r.lowest, r.start, r.end, r.fail, r.samples}) PutU16(figures, static_cast<uint16_t>(v));
  figures.push_back(r.code);
  figures.push_back(r.mask);

  // A name of nine bytes fills its field; a shorter one ends at the first 00 after it.
  Bytes wearer = header(1);
  wearer.resize(16, 0x00);
  const Bytes name = Text(r.wearer);
  std::copy_n(name.begin(), std::min(name.size(), kStoredNameBytes), wearer.begin() + 4);
  wearer[15] = r.damaged ? 0x55 : 0x00;

  Bytes time = header(2);
  PutU32(time, static_cast<uint32_t>(r.deviceTime));
  return {figures, wearer, time};
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct VirtualSensor::Impl {
  explicit Impl(SensorConfig c);

  // Life: Start and Unplug take lifeMu. The descriptors change only under lifeMu and writeMu together,
  // and only while neither thread of ours runs, so the I/O thread reads them without a lock.
  std::mutex lifeMu;
  std::string path;
  std::thread io;
  std::thread timer;

  std::mutex writeMu;  // one frame on the line at a time
  int master = -1;
  int slave = -1;  // held open so that the line never hangs up before the application opens it
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex timerMu;
  std::condition_variable timerCv;
  bool timerRunning = false;
  std::multimap<Clock::time_point, std::function<void()>> tasks;

  mutable std::mutex mu;  // everything below but rx
  SensorConfig cfg;
  int64_t clockOffset = 0;
  bool dfu = false;
  bool silent = false;
  bool split = false;
  int corrupt = 0;
  std::chrono::milliseconds answerDelay{0};
  std::optional<std::string> nameReply;
  std::deque<Bytes> received;
  std::array<size_t, 256> counts{};
  std::deque<PressureStamp> stamps;
  int32_t pressureCounter = 0;
  int autoChecks = 0;
  std::minstd_rand noise{4720};
  Clock::time_point born = Clock::now();
  std::vector<StoredReport> reports;  // oldest first; only ever appended to, so an index stays valid

  Bytes rx;  // I/O thread only: bytes from the host not yet taken as frames

  void Open();
  void Stop();

  void IoLoop();
  void TimerLoop();
  void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
  bool Pause(std::chrono::milliseconds d) const;  // false when stopping

  void Parse();
  // A request from the host on either link; the answer goes back on the same link.
  void Handle(Link from, const Bytes& frame);
  bool Apply(uint8_t item, const Bytes& payload, Bytes& ack);
  Bytes AnswerLocked(uint8_t item, std::optional<int32_t>& pressure);
  int32_t PressureLocked();
  Bytes MotionLocked();

  // Lock order: writeMu before mu, never the other way. False when the frame did not go out whole.
  bool Send(Bytes frame, bool answer, std::optional<int32_t> pressure = std::nullopt);
  bool WriteAll(const uint8_t* data, size_t size);
  // A data item to the host on one link or on both; false when it reached nobody.
  bool Emit(Link to, uint8_t item, const Bytes& payload, bool answer, std::optional<int32_t> pressure = std::nullopt);
  bool SendBle(uint8_t item, const Bytes& payload, std::optional<int32_t> pressure);
  void Event(const Bytes& payload) { Emit(Link::Both, kAlertItem, payload, false); }
  void SendReports(Link from, const Bytes& request);

  // The Bluetooth front: a peripheral on a simulated air, from the same model.
  std::unique_ptr<SimPeripheral> ble;  // made and dropped under lifeMu; read under bleMu
  std::mutex bleMu;
  int blePressureRun = 0;  // under mu: a new subscription starts a new run of notifications
  void StartTimerLocked();
  bool TimerRunning() {
    std::lock_guard lock(timerMu);
    return timerRunning;
  }
  // The sensor's own clockwork for a Bluetooth host, with its checks and its pressure notifications.
  void RestartForBle();
  void AttachBle(std::shared_ptr<SimBleWorld> world);
  void BlePressureTick(int run);
  // The update mode: off the air as the sensor, on it as a Secure DFU bootloader at the
  // address plus one, until a whole image is installed. Main thread.
  std::shared_ptr<SimBleWorld> air;
  std::unique_ptr<DfuBootloader> bootloader;
  platform::MainThreadGate mainGate;
  std::string bleAddress;
  void EnterBootloader();
  void LeaveBootloader(const Bytes& init);

  StoredReport ReportNowLocked(uint8_t code) const;
  StoredReport CheckLocked(uint8_t code, bool passed) const;
  void StoreLocked(StoredReport r);
  void StartCheck(bool passed, std::chrono::milliseconds duration, bool leds);
  void AutoCheck();

  std::string NameLocked() const { return strs::Utf8Left(cfg.model + "_" + cfg.userPart, 16); }
  uint32_t DeviceTimeLocked() const {
    return static_cast<uint32_t>(WallClockSeconds() - kDeviceEpoch + clockOffset);
  }
  bool HasAlarms() const { return cfg.model == "SL4720"; }
};

VirtualSensor::Impl::Impl(SensorConfig c) : cfg(std::move(c)) {
  // The defaults describe an SL4720; the smaller models have no magnetometer, gyroscope or alarms.
  // Values the caller chose are kept as they are.
  const SensorConfig defaults;
  if (cfg.model != "SL4720") {
    if (cfg.sensors == defaults.sensors) cfg.sensors = {0x03, 0x25, 0x96};
    if (cfg.functionality == defaults.functionality) cfg.functionality = {0x00, 0x11, 0x0F};
    if (cfg.modelNumber == defaults.modelNumber) cfg.modelNumber = cfg.model + "-A";
  }
  reports = MadeUpReports(cfg, WallClockSeconds() - kDeviceEpoch);
}

void VirtualSensor::Impl::Open() {
  int m = -1, s = -1;
  try {
    m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) ThrowErrno("posix_openpt");
    if (grantpt(m) != 0) ThrowErrno("grantpt");
    if (unlockpt(m) != 0) ThrowErrno("unlockpt");
    char name[128];
    if (const int rc = ptsname_r(m, name, sizeof name); rc != 0) {
      errno = rc;
      ThrowErrno("ptsname_r");
    }
    s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) ThrowErrno("open pseudo-terminal");
    // What an FTDI port looks like once opened: 115200 8N1, raw, no flow control, no echo.
    termios tio{};
    if (tcgetattr(s, &tio) != 0) ThrowErrno("tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(s, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");
    if (fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK) != 0) ThrowErrno("fcntl");
    path = name;
  } catch (...) {
    CloseFd(m);
    CloseFd(s);
    throw;
  }
  std::lock_guard lock(writeMu);
  master = m;
  slave = s;
}

void VirtualSensor::Impl::Stop() {
  {
    std::lock_guard lock(timerMu);
    timerRunning = false;
    tasks.clear();
  }
  timerCv.notify_all();
  if (wakeWrite >= 0) {
    const uint8_t b = 1;
    [[maybe_unused]] const ssize_t n = write(wakeWrite, &b, 1);
  }
  if (timer.joinable()) timer.join();
  if (io.joinable()) io.join();
  std::lock_guard lock(writeMu);
  CloseFd(master);
  CloseFd(slave);
  CloseFd(wakeRead);
  CloseFd(wakeWrite);
}

bool VirtualSensor::Impl::Pause(std::chrono::milliseconds d) const {
  pollfd wake{wakeRead, POLLIN, 0};
  return poll(&wake, 1, static_cast<int>(d.count())) == 0;
}

void VirtualSensor::Impl::IoLoop() {
  uint8_t buf[512];
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int r = poll(fds, 2, rx.empty() ? -1 : kStallMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    if (r == 0) {
      // A frame began and never completed: drop its start byte and look for the next one.
      const auto next = std::find(rx.begin() + 1, rx.end(), kFrameStart);
      rx.erase(rx.begin(), next);
      Parse();
      continue;
    }
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      rx.insert(rx.end(), buf, buf + n);
      Parse();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // No slave side (cannot happen while ours is open); avoid spinning.
      if (!Pause(std::chrono::milliseconds(20))) return;
    }
  }
}

void VirtualSensor::Impl::Parse() {
  size_t i = 0;
  while (i < rx.size()) {
    if (rx[i] != kFrameStart) {
      ++i;
      continue;
    }
    if (rx.size() - i < 4) break;
    const size_t length = rx[i + 3];
    if (length < 4) {
      ++i;
      continue;
    }
    if (rx.size() - i < length) break;  // the rest is on its way
    const Bytes frame(rx.begin() + static_cast<long>(i), rx.begin() + static_cast<long>(i + length));
    if (!CrcHolds(frame)) {
      ++i;
      continue;
    }
    i += length;
    Handle(Link::Usb, frame);
  }
  rx.erase(rx.begin(), rx.begin() + static_cast<long>(i));
}

void VirtualSensor::Impl::Handle(Link from, const Bytes& frame) {
  const uint8_t item = frame[1];
  const Bytes payload(frame.begin() + 4, frame.end());
  Bytes ack;
  bool answer;
  std::chrono::milliseconds delay;
  {
    // Recording and the silent flag are read together, so a test that saw the frame recorded
    // knows whether it will be answered.
    std::lock_guard lock(mu);
    received.push_back(frame);
    if (received.size() > cfg.recordLimit) received.pop_front();
    ++counts[item];
    answer = Apply(item, payload, ack) && !silent;
    delay = answerDelay;
    if (item == 0x0F) {
      std::lock_guard bleLock(bleMu);
      if (ble) ble->SetName(NameLocked());  // the new name is advertised at once
    }
  }
  if (!answer) return;
  if (delay.count() > 0 && !Pause(delay)) return;
  if (item == kReportItem) {
    SendReports(from, payload);
    return;
  }
  if (item == kEchoItem && from == Link::Usb) {
    Send(frame, true);
    return;
  }
  Bytes reply;
  std::optional<int32_t> pressure;
  {
    std::lock_guard lock(mu);
    reply = item == kEchoItem ? payload : ack.empty() ? AnswerLocked(item, pressure) : ack;
  }
  Emit(from, item, reply, true, pressure);
  if (item == 0xF2) {
    std::lock_guard bleLock(bleMu);
    if (ble) mainGate.Post([this] { EnterBootloader(); });
  }
}

void VirtualSensor::Impl::EnterBootloader() {
  if (bootloader) return;
  {
    std::lock_guard bleLock(bleMu);
    if (!ble) return;
    ble->DropConnection();
    ble->SetAdvertising(false);
  }
  // The bootloader's address is the sensor's with its last byte plus one.
  std::string address = bleAddress;
  const unsigned last = (std::stoul(address.substr(15), nullptr, 16) + 1) & 0xFF;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", last);
  address.replace(15, 2, hex);
  bootloader = std::make_unique<DfuBootloader>(air, address);
  bootloader->OnInstalled = [this](const Bytes& init, const Bytes&) {
    // Restarted with the new firmware; the bootloader goes once its report is done.
    mainGate.Post([this, init] { LeaveBootloader(init); });
  };
}

void VirtualSensor::Impl::LeaveBootloader(const Bytes& init) {
  bootloader.reset();
  {
    std::lock_guard lock(mu);
    dfu = false;
    if (const std::string version = InitPacketVersion(init); !version.empty()) cfg.firmwareRev = version;
  }
  std::lock_guard bleLock(bleMu);
  if (ble) ble->SetAdvertising(true);
}

bool VirtualSensor::Impl::Apply(uint8_t item, const Bytes& p, Bytes& ack) {
  static constexpr std::array<uint8_t, 19> kReads = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                     0x08, 0x09, 0x0A, 0x0B, 0x10, 0x11, 0x12,
                                                     0x14, 0x20, 0xCC, 0xFB, 0xFC};
  if (std::find(kReads.begin(), kReads.end(), item) != kReads.end()) return true;
  switch (item) {
    case 0x0F: cfg.userPart = FromWire(p); return false;
    case 0xF0: cfg.wearer = FromWire(p); return false;
    case 0xF1:
      if (p.size() < 4) {
        ack = {0x00};
      } else {
        clockOffset = static_cast<int64_t>(GetU32(p, 0)) - (WallClockSeconds() - kDeviceEpoch);
        ack = {0x01};
      }
      return true;
    case kReportItem: return p.size() >= 8;  // a shorter request is not understood
    case 0xF2:
      dfu = true;
      ack = {0x01};
      return true;
    case 0xFD:
      if (p.size() >= 2) cfg.sensitivity = (p[0] << 8 | p[1]) / 100.0;
      if (p.size() >= 3) cfg.maskType = p[2];
      return false;
    case 0xFE:
      if (p.size() >= 2) cfg.threshold = (p[0] << 8 | p[1]) / 100.0;
      return false;
    default: return false;
  }
}

Bytes VirtualSensor::Impl::AnswerLocked(uint8_t item, std::optional<int32_t>& pressure) {
  Bytes out;
  switch (item) {
    case 0x01: return Text(cfg.modelNumber);
    case 0x02: return Text(nameReply ? *nameReply : NameLocked());
    case 0x03: return Text(cfg.manufacturer);
    case 0x04: return Text(cfg.serialNumber);
    case 0x05: return Text(cfg.firmwareRev);
    case 0x06: return Text(cfg.hardwareRev);
    case 0x07: return Text(cfg.softwareRev);
    case 0x08: return {static_cast<uint8_t>(cfg.battery)};
    case 0x09: return cfg.mac;
    case 0x0A: return cfg.sensors;
    case 0x0B: return cfg.functionality;
    case 0x10:
      pressure = PressureLocked();
      PutU32(out, static_cast<uint32_t>(*pressure));
      return out;
    case 0x11: return {static_cast<uint8_t>(cfg.temperature), static_cast<uint8_t>(cfg.humidity)};
    case 0x12: return MotionLocked();
    case 0x14: PutU32(out, DeviceTimeLocked()); return out;
    case kReportCountItem: PutU32(out, static_cast<uint32_t>(reports.size())); return out;
    case 0xFB:
      PutU16(out, Hundredths(cfg.sensitivity));
      out.push_back(cfg.maskType);
      return out;
    case 0xFC: PutU16(out, Hundredths(cfg.threshold)); return out;
    default: return out;
  }
}

int32_t VirtualSensor::Impl::PressureLocked() {
  if (cfg.pressureSequence) return pressureCounter++;
  // One breath every 4 s: a 1.6 s inhalation down to about -250, then exhalation up to about +180.
  constexpr double kPi = std::numbers::pi;
  const double t = std::fmod(std::chrono::duration<double>(Clock::now() - born).count(), 4.0);
  const double curve = t < 1.6 ? -250 * std::sin(kPi * t / 1.6) : 180 * std::sin(kPi * (t - 1.6) / 2.4);
  std::uniform_int_distribution<int> jitter(-4, 4);
  return static_cast<int32_t>(std::lround(curve)) + jitter(noise);
}

Bytes VirtualSensor::Impl::MotionLocked() {
  std::uniform_int_distribution<int> jitter(-3, 3);
  // Magnetometer Z Y X, gyroscope Z Y X, acceleration Z Y X: a mask at rest, face forward, 1 g on Z
  // at the +-4 g range.
  static constexpr int kRest[9] = {-412, 128, 263, 0, 0, 0, 8192, 40, -25};
  Bytes out;
  for (const int v : kRest) PutU16(out, static_cast<uint16_t>(static_cast<int16_t>(v + jitter(noise))));
  out.push_back(0x06);  // magnetometer +-8 gauss
  out.push_back(0x97);  // gyroscope 1000 dps (high nibble), accelerometer 4 g (low nibble)
  return out;
}

bool VirtualSensor::Impl::Send(Bytes frame, bool answer, std::optional<int32_t> pressure) {
  bool pieces;
  {
    std::lock_guard lock(mu);
    pieces = split;
    if (answer && corrupt > 0) {
      --corrupt;
      frame[2] ^= 0x5A;
    }
  }
  std::lock_guard lock(writeMu);
  if (master < 0) return false;
  if (pressure) {
    // Stamped as it goes onto the line, so that whoever reads the answer also finds its stamp.
    std::lock_guard stateLock(mu);
    stamps.push_back({*pressure, Clock::now()});
    if (stamps.size() > cfg.recordLimit) stamps.pop_front();
  }
  if (!pieces || frame.size() < 2) return WriteAll(frame.data(), frame.size());
  const size_t first = frame.size() > 5 ? 5 : frame.size() / 2;
  if (!WriteAll(frame.data(), first)) return false;
  std::this_thread::sleep_for(kSplitPause);
  return WriteAll(frame.data() + first, frame.size() - first);
}

void VirtualSensor::Impl::SendReports(Link from, const Bytes& request) {
  // `start` counts back from the newest (all ones: the newest itself); from there up to `count`
  // reports go out, newer to older. A start beyond the store gets nothing.
  const uint32_t start = GetU32(request, 0);
  const uint32_t count = GetU32(request, 4);
  size_t first;
  size_t n;
  {
    std::lock_guard lock(mu);
    const size_t back = start == kFromNewest ? 0 : start;
    if (back >= reports.size()) return;
    first = reports.size() - 1 - back;
    n = std::min<size_t>(count, first + 1);
  }
  // The lock is taken per report, not for the whole run, so that events and the store keep moving
  // while a long history goes out; reports added meanwhile are newer and do not shift these.
  for (size_t i = 0; i < n; ++i) {
    std::array<Bytes, 3> parts;
    {
      std::lock_guard lock(mu);
      parts = ReportParts(reports[first - i], first - i);
    }
    for (const Bytes& part : parts) {
      if (!Emit(from, kReportItem, part, true)) return;  // the host stopped reading or the link is gone
    }
  }
}

bool VirtualSensor::Impl::WriteAll(const uint8_t* data, size_t size) {
  // A host that stops reading must not hang the sensor: wait a bounded time for room, then drop.
  const auto deadline = Clock::now() + kWriteBound;
  while (size > 0) {
    const ssize_t n = write(master, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{master, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return false;
  }
  return true;
}

bool VirtualSensor::Impl::Emit(Link to, uint8_t item, const Bytes& payload, bool answer,
                               std::optional<int32_t> pressure) {
  bool reached = false;
  if (to != Link::Ble) reached = Send(MakeFrame(item, payload), answer, pressure) || reached;
  if (to != Link::Usb) reached = SendBle(item, payload, pressure) || reached;
  return reached;
}

bool VirtualSensor::Impl::SendBle(uint8_t item, const Bytes& payload, std::optional<int32_t> pressure) {
  std::lock_guard bleLock(bleMu);
  if (!ble) return false;
  if (pressure) {
    std::lock_guard stateLock(mu);
    stamps.push_back({*pressure, Clock::now()});
    if (stamps.size() > cfg.recordLimit) stamps.pop_front();
  }
  // Pressure and alerts have characteristics of their own; every other item is a frame on the command one.
  if (item == 0x10) return ble->Notify(kBlePressure, payload);
  if (item == kAlertItem) return ble->Notify(kBleAlert, payload);
  Bytes frame = MakeFrame(item, payload);
  frame[2] = 0x00;  // no check value over Bluetooth
  return ble->Notify(kBleCommand, frame);
}

void VirtualSensor::Impl::StartTimerLocked() {
  {
    std::lock_guard lock(timerMu);
    if (timerRunning) return;
    timerRunning = true;
  }
  if (wakeRead < 0) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    std::lock_guard lock(writeMu);
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
  timer = std::thread([this] { TimerLoop(); });
}

void VirtualSensor::Impl::AttachBle(std::shared_ptr<SimBleWorld> world) {
  std::string name, address;
  {
    std::lock_guard lock(mu);
    name = NameLocked();
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", cfg.mac[0], cfg.mac[1], cfg.mac[2], cfg.mac[3],
                  cfg.mac[4], cfg.mac[5]);
    address = text;
  }
  const auto info = [this](uint8_t item) {
    return [this, item] {
      std::lock_guard lock(mu);
      ++counts[item];
      std::optional<int32_t> unused;
      return silent ? Bytes{} : AnswerLocked(item, unused);
    };
  };
  GattService device{platform::BleUuid16(0x180A), {}};
  for (const auto& [uuid, item] : std::vector<std::pair<uint16_t, uint8_t>>{
           {0x2A24, 0x01}, {0x2A29, 0x03}, {0x2A25, 0x04}, {0x2A26, 0x05}, {0x2A27, 0x06}, {0x2A28, 0x07}})
    device.characteristics.push_back({platform::BleUuid16(uuid), true, false, false, false, info(item), {}, {}});
  GattService sensor{kBleService, {}};
  GattCharacteristic pressureChar{kBlePressure, false, false, false, true, {}, {}, {}};
  pressureChar.onSubscribe = [this](bool on) {
    int run;
    {
      std::lock_guard lock(mu);
      run = ++blePressureRun;
    }
    // Notifications at the sensor's own pace while somebody listens.
    if (on) Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
  };
  sensor.characteristics.push_back(pressureChar);
  sensor.characteristics.push_back({kBleAlert, false, false, false, true, {}, {}, {}});
  GattCharacteristic command{kBleCommand, false, true, true, true, {}, {}, {}};
  command.onWrite = [this](const Bytes& value) {
    // A frame: AA, item, ignored, length, payload. Handled on the sensor's own time, as a real one does.
    if (value.size() < 4 || value[0] != kFrameStart || value[3] < 4 || value.size() < value[3]) return true;
    Bytes frame(value.begin(), value.begin() + value[3]);
    Schedule(std::chrono::milliseconds(0), [this, frame] { Handle(Link::Ble, frame); });
    return true;
  };
  sensor.characteristics.push_back(command);
  air = world;
  bleAddress = address;
  auto peripheral = std::make_unique<SimPeripheral>(std::move(world), address, name,
                                                    std::vector<GattService>{device, sensor});
  std::lock_guard bleLock(bleMu);
  ble = std::move(peripheral);
}

void VirtualSensor::Impl::RestartForBle() {
  StartTimerLocked();
  int every, run;
  {
    std::lock_guard lock(mu);
    every = cfg.checkEverySeconds;
    run = ++blePressureRun;
  }
  if (every > 0) Schedule(std::chrono::seconds(every), [this] { AutoCheck(); });
  bool listening;
  {
    std::lock_guard lock(bleMu);
    listening = ble && ble->Subscribed(kBlePressure);
  }
  if (listening) Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
}

void VirtualSensor::Impl::BlePressureTick(int run) {
  std::optional<int32_t> pressure;
  Bytes payload;
  {
    std::lock_guard lock(mu);
    if (run != blePressureRun || silent) return;
    payload = AnswerLocked(0x10, pressure);
  }
  SendBle(0x10, payload, pressure);
  Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
}

void VirtualSensor::Impl::TimerLoop() {
  std::unique_lock lock(timerMu);
  while (timerRunning) {
    if (tasks.empty()) {
      timerCv.wait(lock);
      continue;
    }
    const auto due = tasks.begin()->first;
    if (Clock::now() < due) {
      timerCv.wait_until(lock, due);
      continue;
    }
    auto task = std::move(tasks.begin()->second);
    tasks.erase(tasks.begin());
    lock.unlock();
    task();
    lock.lock();
  }
}

void VirtualSensor::Impl::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(timerMu);
    if (!timerRunning) return;
    tasks.emplace(Clock::now() + delay, std::move(task));
  }
  timerCv.notify_all();
}

// A report of something happening now, to the current wearer in the current mask.
StoredReport VirtualSensor::Impl::ReportNowLocked(uint8_t code) const {
  StoredReport r;
  r.code = code;
  r.mask = cfg.maskType;
  r.wearer = cfg.wearer.empty() ? "N/A" : cfg.wearer;
  r.deviceTime = DeviceTimeLocked();
  return r;
}

// A check's figures: its start and result events carry them, and so does the report of its result.
StoredReport VirtualSensor::Impl::CheckLocked(uint8_t code, bool passed) const {
  StoredReport r = ReportNowLocked(code);
  r.lowest = 1250;                                  // 12.50
  r.start = StoredHundredths(cfg.threshold);        // the activation threshold
  r.end = 825;                                      // 8.25
  r.fail = (code == 0x11 || passed) ? 0 : 3000;     // 30.00 on a failure
  r.samples = 150;
  return r;
}

void VirtualSensor::Impl::StoreLocked(StoredReport r) {
  r.wearer = strs::Utf8Left(r.wearer, kStoredNameBytes);  // one byte a character on the wire
  reports.push_back(std::move(r));
}

void VirtualSensor::Impl::StartCheck(bool passed, std::chrono::milliseconds duration, bool leds) {
  if (leds) Event({0x53});  // yellow while the check runs
  Bytes start;
  {
    std::lock_guard lock(mu);
    start = CheckEvent(CheckLocked(0x11, passed));
  }
  Event(start);
  Schedule(duration, [this, passed, leds] {
    Bytes result;
    {
      // Stored before the result goes out, so that whoever saw the result finds its report.
      std::lock_guard lock(mu);
      StoredReport r = CheckLocked(passed ? 0x12 : 0x13, passed);
      result = CheckEvent(r);
      StoreLocked(std::move(r));
    }
    Event(result);
    if (leds) Event({static_cast<uint8_t>(passed ? 0x55 : 0x51)});
  });
}

void VirtualSensor::Impl::AutoCheck() {
  int every;
  bool passed;
  {
    std::lock_guard lock(mu);
    every = cfg.checkEverySeconds;
    passed = autoChecks++ % 3 != 2;  // passed, passed, failed, ...
  }
  const auto period = std::chrono::milliseconds(every * 1000);
  StartCheck(passed, std::min(std::chrono::milliseconds(2000), period / 2), true);
  Schedule(period, [this] { AutoCheck(); });
}

VirtualSensor::VirtualSensor(SensorConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

VirtualSensor::~VirtualSensor() {
  impl_->mainGate.Close();
  impl_->bootloader.reset();
  std::lock_guard life(impl_->lifeMu);
  std::unique_ptr<SimPeripheral> ble;
  {
    std::lock_guard lock(impl_->bleMu);
    ble = std::move(impl_->ble);
  }
  ble.reset();  // off the air first: nothing reaches a stopping sensor
  impl_->Stop();
}

std::string VirtualSensor::Start() {
  Impl& d = *impl_;
  std::lock_guard life(d.lifeMu);
  if (d.io.joinable()) return d.path;
  const bool wasRunning = d.TimerRunning();
  d.Open();
  d.rx.clear();
  int every;
  {
    std::lock_guard lock(d.mu);
    d.born = Clock::now();
    every = d.cfg.checkEverySeconds;
  }
  d.StartTimerLocked();
  d.io = std::thread([&d] { d.IoLoop(); });
  if (every > 0 && !wasRunning) d.Schedule(std::chrono::seconds(every), [&d] { d.AutoCheck(); });
  return d.path;
}

void VirtualSensor::Unplug() {
  Impl& d = *impl_;
  std::lock_guard life(d.lifeMu);
  d.Stop();
  // The sensor itself goes on for a host on Bluetooth.
  bool ble;
  {
    std::lock_guard lock(d.bleMu);
    ble = d.ble != nullptr;
  }
  if (ble) d.RestartForBle();
}

void VirtualSensor::AttachBle(std::shared_ptr<SimBleWorld> world) {
  Impl& d = *impl_;
  std::lock_guard life(d.lifeMu);
  {
    std::lock_guard lock(d.bleMu);
    if (d.ble) return;
  }
  d.AttachBle(std::move(world));
  if (!d.TimerRunning()) d.RestartForBle();
}

DfuBootloader* VirtualSensor::Bootloader() const { return impl_->bootloader.get(); }

std::string VirtualSensor::FirmwareRev() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.firmwareRev;
}

SimPeripheral* VirtualSensor::BlePeripheral() const {
  std::lock_guard lock(impl_->bleMu);
  return impl_->ble.get();
}

const std::string& VirtualSensor::PortPath() const { return impl_->path; }

void VirtualSensor::PlayCheck(bool passed, std::chrono::milliseconds duration, bool leds) {
  impl_->StartCheck(passed, duration, leds);
}

void VirtualSensor::RaiseAlarm(uint8_t code, double measured, double limit) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->HasAlarms()) return;
    StoredReport r = impl_->ReportNowLocked(code);
    r.lowest = StoredHundredths(measured);
    r.start = StoredHundredths(limit);
    impl_->StoreLocked(std::move(r));
  }
  Bytes payload{code};
  PutU32(payload, static_cast<uint32_t>(static_cast<int32_t>(std::lround(measured * 100))));
  PutU32(payload, static_cast<uint32_t>(static_cast<int32_t>(std::lround(limit * 100))));
  impl_->Event(payload);
}

void VirtualSensor::SetLed(uint8_t code) { impl_->Event({code}); }

void VirtualSensor::SendBreathingEvent(uint8_t code) {
  Bytes payload{code};
  {
    std::lock_guard lock(impl_->mu);
    StoredReport r = impl_->ReportNowLocked(code);
    PutU32(payload, static_cast<uint32_t>(r.deviceTime));
    impl_->StoreLocked(std::move(r));
  }
  impl_->Event(payload);
}

void VirtualSensor::AddReport(const StoredReport& r) {
  std::lock_guard lock(impl_->mu);
  impl_->StoreLocked(r);
}

std::vector<StoredReport> VirtualSensor::Reports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reports;
}

void VirtualSensor::SendGarbage(const Bytes& bytes) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->master >= 0) impl_->WriteAll(bytes.data(), bytes.size());
}

void VirtualSensor::CorruptNextAnswers(int count) {
  std::lock_guard lock(impl_->mu);
  impl_->corrupt = std::max(0, count);
}

void VirtualSensor::SetSplitWrites(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->split = on;
}

void VirtualSensor::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->answerDelay = delay;
}

void VirtualSensor::SetSilent(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = on;
}

void VirtualSensor::SetNameReply(const std::string& name) {
  // An empty name restores the device's own name.
  std::lock_guard lock(impl_->mu);
  impl_->nameReply = name.empty() ? std::nullopt : std::optional<std::string>(name);
}

std::string VirtualSensor::DeviceName() const {
  std::lock_guard lock(impl_->mu);
  return impl_->NameLocked();
}

std::string VirtualSensor::Wearer() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.wearer;
}

double VirtualSensor::Threshold() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.threshold;
}

double VirtualSensor::Sensitivity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.sensitivity;
}

uint8_t VirtualSensor::MaskType() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg.maskType;
}

int64_t VirtualSensor::ClockOffsetSeconds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clockOffset;
}

bool VirtualSensor::InDfuMode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dfu;
}

std::vector<Bytes> VirtualSensor::ReceivedFrames() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->received.begin(), impl_->received.end()};
}

size_t VirtualSensor::ReceivedCount(uint8_t item) const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts[item];
}

std::vector<PressureStamp> VirtualSensor::TakePressureStamps() {
  std::lock_guard lock(impl_->mu);
  std::vector<PressureStamp> out(impl_->stamps.begin(), impl_->stamps.end());
  impl_->stamps.clear();
  return out;
}

}  // namespace sim
