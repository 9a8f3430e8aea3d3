#include "SensorModel.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

#include "platform/CodePage.h"
#include "support/Norv.Strings.h"

namespace sim {
namespace {

constexpr int64_t kDeviceEpoch = 1546300800;  // 2019-01-01 00:00:00 of the wall clock
constexpr size_t kStoredNameBytes = 9;
constexpr uint32_t kFromNewest = 0xFFFFFFFF;
constexpr int64_t kReportSpacing = 37 * 60;     // made-up reports: one every 37 minutes,
constexpr int64_t kNewestReportAge = 3 * 3600;  // the newest three hours old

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

// The host's wall clock read as if it were UTC: the sensor knows no time zones.
int64_t HostWallSeconds() {
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return static_cast<int64_t>(timegm(&parts));
}

SensorFrame Alert(Bytes payload) { return {kAlertItem, std::move(payload), std::nullopt}; }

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

}  // namespace

SensorModel::SensorModel(SensorConfig config, SensorClock clock) : clock_(std::move(clock)), cfg_(std::move(config)) {
  // The defaults describe an SL4720; the smaller models have no magnetometer, gyroscope or alarms.
  // Values the caller chose are kept as they are.
  const SensorConfig defaults;
  if (cfg_.model != "SL4720") {
    if (cfg_.sensors == defaults.sensors) cfg_.sensors = {0x03, 0x25, 0x96};
    if (cfg_.functionality == defaults.functionality) cfg_.functionality = {0x00, 0x11, 0x0F};
    if (cfg_.modelNumber == defaults.modelNumber) cfg_.modelNumber = cfg_.model + "-A";
  }
  born_ = Now();
  reports_ = MadeUpReports(cfg_, WallSeconds() - kDeviceEpoch);
}

Clock::time_point SensorModel::Now() const { return clock_.steady ? clock_.steady() : Clock::now(); }

int64_t SensorModel::WallSeconds() const { return clock_.wallSeconds ? clock_.wallSeconds() : HostWallSeconds(); }

HeardRequest SensorModel::Hear(const Bytes& frame) {
  HeardRequest h;
  h.item = frame.size() > 1 ? frame[1] : 0;
  h.frame = frame;
  h.payload = frame.size() > 4 ? Bytes(frame.begin() + 4, frame.end()) : Bytes{};
  // Recording and the silent flag are read together, so a test that saw the frame recorded
  // knows whether it will be answered.
  std::lock_guard lock(mu_);
  received_.push_back(frame);
  if (received_.size() > cfg_.recordLimit) received_.pop_front();
  ++counts_[h.item];
  // In its bootloader the sensor's own program does not run: nothing is applied or answered.
  h.answer = !dfu_ && Apply(h.item, h.payload, h.ack) && !silent_;
  h.delay = answerDelay_;
  return h;
}

SensorFrame SensorModel::Answer(const HeardRequest& request) {
  SensorFrame out{request.item, {}, std::nullopt};
  if (request.item == kEchoItem) {
    out.payload = request.payload;
    return out;
  }
  std::lock_guard lock(mu_);
  out.payload = request.ack.empty() ? AnswerLocked(request.item, out.pressure) : request.ack;
  return out;
}

std::vector<size_t> SensorModel::ReportsAsked(const Bytes& payload) const {
  // `start` counts back from the newest (all ones: the newest itself); from there up to `count`
  // reports go out, newer to older. A start beyond the store gets nothing.
  if (payload.size() < 8) return {};
  const uint32_t start = GetU32(payload, 0);
  const uint32_t count = GetU32(payload, 4);
  std::lock_guard lock(mu_);
  const size_t back = start == kFromNewest ? 0 : start;
  if (back >= reports_.size()) return {};
  const size_t first = reports_.size() - 1 - back;
  const size_t n = std::min<size_t>(count, first + 1);
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = first - i;
  return out;
}

std::array<Bytes, 3> SensorModel::ReportParts(size_t place) const {
  StoredReport r;
  {
    std::lock_guard lock(mu_);
    if (place >= reports_.size()) return {};
    r = reports_[place];
  }
  // The low 30 bits of each header carry the report's place in the store, which the host does not read.
  const auto header = [place](uint32_t part) {
    Bytes out;
    PutU32(out, part << 30 | (static_cast<uint32_t>(place) & 0x3FFFFFFF));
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

std::vector<SensorFrame> SensorModel::Handle(const Bytes& frame) {
  const HeardRequest h = Hear(frame);
  if (!h.answer) return {};
  std::vector<SensorFrame> out;
  if (h.item == kReportItem) {
    for (const size_t place : ReportsAsked(h.payload))
      for (Bytes& part : ReportParts(place)) out.push_back({kReportItem, std::move(part), std::nullopt});
    return out;
  }
  out.push_back(Answer(h));
  return out;
}

bool SensorModel::Apply(uint8_t item, const Bytes& p, Bytes& ack) {
  static constexpr std::array<uint8_t, 19> kReads = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                     0x08, 0x09, 0x0A, 0x0B, 0x10, 0x11, 0x12,
                                                     0x14, 0x20, 0xCC, 0xFB, 0xFC};
  if (std::find(kReads.begin(), kReads.end(), item) != kReads.end()) return true;
  switch (item) {
    case kRenameItem: cfg_.userPart = FromWire(p); return false;
    case 0xF0: cfg_.wearer = FromWire(p); return false;
    case 0xF1:
      if (p.size() < 4) {
        ack = {0x00};
      } else {
        clockOffset_ = static_cast<int64_t>(GetU32(p, 0)) - (WallSeconds() - kDeviceEpoch);
        ack = {0x01};
      }
      return true;
    case kReportItem: return p.size() >= 8;  // a shorter request is not understood
    case kUpdateModeItem:
      dfu_ = true;
      ack = {0x01};
      return true;
    case 0xFD:
      if (p.size() >= 2) cfg_.sensitivity = (p[0] << 8 | p[1]) / 100.0;
      if (p.size() >= 3) cfg_.maskType = p[2];
      return false;
    case 0xFE:
      if (p.size() >= 2) cfg_.threshold = (p[0] << 8 | p[1]) / 100.0;
      return false;
    default: return false;
  }
}

Bytes SensorModel::AnswerLocked(uint8_t item, std::optional<int32_t>& pressure) {
  Bytes out;
  switch (item) {
    case 0x01: return Text(cfg_.modelNumber);
    case 0x02: return Text(nameReply_ ? *nameReply_ : NameLocked());
    case 0x03: return Text(cfg_.manufacturer);
    case 0x04: return Text(cfg_.serialNumber);
    case 0x05: return Text(cfg_.firmwareRev);
    case 0x06: return Text(cfg_.hardwareRev);
    case 0x07: return Text(cfg_.softwareRev);
    case 0x08: return {static_cast<uint8_t>(cfg_.battery)};
    case 0x09: return cfg_.mac;
    case 0x0A: return cfg_.sensors;
    case 0x0B: return cfg_.functionality;
    case kPressureItem:
      pressure = PressureLocked();
      PutU32(out, static_cast<uint32_t>(*pressure));
      return out;
    case 0x11: return {static_cast<uint8_t>(cfg_.temperature), static_cast<uint8_t>(cfg_.humidity)};
    case 0x12: return MotionLocked();
    case 0x14: PutU32(out, DeviceTimeLocked()); return out;
    case kReportCountItem: PutU32(out, static_cast<uint32_t>(reports_.size())); return out;
    case 0xFB:
      PutU16(out, Hundredths(cfg_.sensitivity));
      out.push_back(cfg_.maskType);
      return out;
    case 0xFC: PutU16(out, Hundredths(cfg_.threshold)); return out;
    default: return out;
  }
}

int32_t SensorModel::PressureLocked() {
  if (cfg_.pressureSequence) return pressureCounter_++;
  // One breath every 4 s: a 1.6 s inhalation down to about -250, then exhalation up to about +180.
  constexpr double kPi = std::numbers::pi;
  const double t = std::fmod(std::chrono::duration<double>(Now() - born_).count(), 4.0);
  const double curve = t < 1.6 ? -250 * std::sin(kPi * t / 1.6) : 180 * std::sin(kPi * (t - 1.6) / 2.4);
  std::uniform_int_distribution<int> jitter(-4, 4);
  return static_cast<int32_t>(std::lround(curve)) + jitter(noise_);
}

Bytes SensorModel::MotionLocked() {
  std::uniform_int_distribution<int> jitter(-3, 3);
  // Magnetometer Z Y X, gyroscope Z Y X, acceleration Z Y X: a mask at rest, face forward, 1 g on Z
  // at the +-4 g range.
  static constexpr int kRest[9] = {-412, 128, 263, 0, 0, 0, 8192, 40, -25};
  Bytes out;
  for (const int v : kRest) PutU16(out, static_cast<uint16_t>(static_cast<int16_t>(v + jitter(noise_))));
  out.push_back(0x06);  // magnetometer +-8 gauss
  out.push_back(0x97);  // gyroscope 1000 dps (high nibble), accelerometer 4 g (low nibble)
  return out;
}

// A report of something happening now, to the current wearer in the current mask.
StoredReport SensorModel::ReportNowLocked(uint8_t code) const {
  StoredReport r;
  r.code = code;
  r.mask = cfg_.maskType;
  r.wearer = cfg_.wearer.empty() ? "N/A" : cfg_.wearer;
  r.deviceTime = DeviceTimeLocked();
  return r;
}

// A check's figures: its start and result events carry them, and so does the report of its result.
StoredReport SensorModel::CheckLocked(uint8_t code, bool passed) const {
  StoredReport r = ReportNowLocked(code);
  r.lowest = 1250;                                  // 12.50
  r.start = StoredHundredths(cfg_.threshold);       // the activation threshold
  r.end = 825;                                      // 8.25
  r.fail = (code == 0x11 || passed) ? 0 : 3000;     // 30.00 on a failure
  r.samples = 150;
  return r;
}

void SensorModel::StoreLocked(StoredReport r) {
  r.wearer = strs::Utf8Left(r.wearer, kStoredNameBytes);  // one byte a character on the wire
  reports_.push_back(std::move(r));
}

std::string SensorModel::NameLocked() const { return strs::Utf8Left(cfg_.model + "_" + cfg_.userPart, 16); }

uint32_t SensorModel::DeviceTimeLocked() const {
  return static_cast<uint32_t>(WallSeconds() - kDeviceEpoch + clockOffset_);
}

void SensorModel::StartCheckLocked(bool passed, Clock::time_point at, std::chrono::milliseconds duration, bool leds,
                                   std::vector<SensorFrame>& out) {
  if (leds) out.push_back(Alert({0x53}));  // yellow while the check runs
  out.push_back(Alert(CheckEvent(CheckLocked(0x11, passed))));
  // Without the clockwork nothing comes after the start.
  if (running_) work_.emplace(at + duration, Work{Timed::CheckResult, passed, leds});
}

std::vector<SensorFrame> SensorModel::PlayCheck(bool passed, std::chrono::milliseconds duration, bool leds) {
  std::vector<SensorFrame> out;
  std::lock_guard lock(mu_);
  StartCheckLocked(passed, Now(), duration, leds, out);
  return out;
}

std::vector<SensorFrame> SensorModel::RaiseAlarm(uint8_t code, double measured, double limit) {
  {
    std::lock_guard lock(mu_);
    if (!HasAlarms()) return {};
    StoredReport r = ReportNowLocked(code);
    r.lowest = StoredHundredths(measured);
    r.start = StoredHundredths(limit);
    StoreLocked(std::move(r));
  }
  Bytes payload{code};
  PutU32(payload, static_cast<uint32_t>(static_cast<int32_t>(std::lround(measured * 100))));
  PutU32(payload, static_cast<uint32_t>(static_cast<int32_t>(std::lround(limit * 100))));
  return {Alert(std::move(payload))};
}

SensorFrame SensorModel::Led(uint8_t code) { return Alert({code}); }

SensorFrame SensorModel::BreathingEvent(uint8_t code) {
  Bytes payload{code};
  std::lock_guard lock(mu_);
  StoredReport r = ReportNowLocked(code);
  PutU32(payload, static_cast<uint32_t>(r.deviceTime));
  StoreLocked(std::move(r));
  return Alert(std::move(payload));
}

void SensorModel::Run() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  if (cfg_.checkEverySeconds > 0) work_.emplace(Now() + std::chrono::seconds(cfg_.checkEverySeconds), Work{Timed::AutoCheck});
}

void SensorModel::Halt() {
  std::lock_guard lock(mu_);
  running_ = false;
  work_.clear();
}

bool SensorModel::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<Clock::time_point> SensorModel::NextDue() const {
  std::lock_guard lock(mu_);
  if (work_.empty()) return std::nullopt;
  return work_.begin()->first;
}

std::vector<SensorFrame> SensorModel::Tick() {
  std::vector<SensorFrame> out;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Now();
  // Work that falls due meanwhile (a short check's result) is done in turn, each at its own time.
  while (!work_.empty() && work_.begin()->first <= now) {
    const auto [at, work] = *work_.begin();
    work_.erase(work_.begin());
    if (work.kind == Timed::CheckResult) {
      // Stored before the result goes out, so that whoever saw the result finds its report.
      StoredReport r = CheckLocked(work.passed ? 0x12 : 0x13, work.passed);
      out.push_back(Alert(CheckEvent(r)));
      StoreLocked(std::move(r));
      if (work.leds) out.push_back(Alert({static_cast<uint8_t>(work.passed ? 0x55 : 0x51)}));
      continue;
    }
    const bool passed = autoChecks_++ % 3 != 2;  // passed, passed, failed, ...
    const auto period = std::chrono::milliseconds(cfg_.checkEverySeconds * 1000);
    StartCheckLocked(passed, at, std::min(std::chrono::milliseconds(2000), period / 2), true, out);
    work_.emplace(at + period, Work{Timed::AutoCheck});
  }
  return out;
}

void SensorModel::RestartBreathing() {
  std::lock_guard lock(mu_);
  born_ = Now();
}

std::optional<SensorFrame> SensorModel::PressureNotification() {
  std::lock_guard lock(mu_);
  if (silent_ || dfu_) return std::nullopt;
  SensorFrame out{kPressureItem, {}, std::nullopt};
  out.payload = AnswerLocked(kPressureItem, out.pressure);
  return out;
}

Bytes SensorModel::ReadInfo(uint8_t item) {
  std::lock_guard lock(mu_);
  ++counts_[item];
  std::optional<int32_t> unused;
  return silent_ ? Bytes{} : AnswerLocked(item, unused);
}

void SensorModel::Stamp(int32_t value) {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  stamps_.push_back({value, now});
  if (stamps_.size() > cfg_.recordLimit) stamps_.pop_front();
}

void SensorModel::EnterUpdateMode() {
  std::lock_guard lock(mu_);
  dfu_ = true;
}

void SensorModel::LeaveUpdateMode(const std::string& version) {
  std::lock_guard lock(mu_);
  dfu_ = false;
  if (!version.empty()) cfg_.firmwareRev = version;
}

void SensorModel::AddReport(const StoredReport& r) {
  std::lock_guard lock(mu_);
  StoreLocked(r);
}

std::vector<StoredReport> SensorModel::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void SensorModel::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answerDelay_ = delay;
}

void SensorModel::SetSilent(bool on) {
  std::lock_guard lock(mu_);
  silent_ = on;
}

void SensorModel::SetNameReply(const std::string& name) {
  std::lock_guard lock(mu_);
  nameReply_ = name.empty() ? std::nullopt : std::optional<std::string>(name);
}

std::string SensorModel::DeviceName() const {
  std::lock_guard lock(mu_);
  return NameLocked();
}

std::string SensorModel::Wearer() const {
  std::lock_guard lock(mu_);
  return cfg_.wearer;
}

double SensorModel::Threshold() const {
  std::lock_guard lock(mu_);
  return cfg_.threshold;
}

double SensorModel::Sensitivity() const {
  std::lock_guard lock(mu_);
  return cfg_.sensitivity;
}

uint8_t SensorModel::MaskType() const {
  std::lock_guard lock(mu_);
  return cfg_.maskType;
}

std::string SensorModel::FirmwareRev() const {
  std::lock_guard lock(mu_);
  return cfg_.firmwareRev;
}

Bytes SensorModel::Mac() const {
  std::lock_guard lock(mu_);
  return cfg_.mac;
}

int SensorModel::CheckEverySeconds() const {
  std::lock_guard lock(mu_);
  return cfg_.checkEverySeconds;
}

int64_t SensorModel::ClockOffsetSeconds() const {
  std::lock_guard lock(mu_);
  return clockOffset_;
}

bool SensorModel::InDfuMode() const {
  std::lock_guard lock(mu_);
  return dfu_;
}

std::vector<Bytes> SensorModel::ReceivedFrames() const {
  std::lock_guard lock(mu_);
  return {received_.begin(), received_.end()};
}

size_t SensorModel::ReceivedCount(uint8_t item) const {
  std::lock_guard lock(mu_);
  return counts_[item];
}

std::vector<PressureStamp> SensorModel::TakePressureStamps() {
  std::lock_guard lock(mu_);
  std::vector<PressureStamp> out(stamps_.begin(), stamps_.end());
  stamps_.clear();
  return out;
}

}  // namespace sim
