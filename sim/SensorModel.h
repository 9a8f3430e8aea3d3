#pragma once
// The virtual sensor's own state and behaviour, without threads or file
// descriptors: a request frame in, the frames it answers with out; checks
// played, alarms, the store of reports and the sensor's clock. Framing, lines
// and the air belong to its fronts (UsbFront, BleFront).
// Timed work (a played check's result, the automatic checks) waits in the model
// until Tick runs at or after its time on the model's clock, so a test with a
// clock of its own decides when things happen. Thread-safe: fronts call it from
// their threads; it never calls out while it holds its lock.
// Texts are UTF-8 in this interface and Windows-1252 on the wire.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct SensorConfig {
  std::string model = "SL4720";        // SL4710, SL4711 or SL4720
  std::string userPart = "Demo";       // device name is model + "_" + userPart
  std::string modelNumber = "SL4720-A";
  std::string manufacturer = "Orvantis";
  std::string serialNumber = "A1B2C3D4";
  std::string firmwareRev = "1.4";  // major.minor, as the update check reads it
  std::string hardwareRev = "H3";
  std::string softwareRev = "S1.0";
  Bytes mac = {0xC4, 0x7F, 0x51, 0x12, 0x34, 0x56};
  Bytes sensors = {0x03, 0xFD, 0x96};        // capability bytes B0 B1 B2
  Bytes functionality = {0x1F, 0xF9, 0xEF};  // capability bytes B0 B1 B2
  int battery = 4;                 // battery level code
  int temperature = 24;            // degrees Celsius
  int humidity = 41;               // percent
  double threshold = 45.5;         // check activation threshold
  double sensitivity = 1.5;
  uint8_t maskType = 1;            // 1 full-face, 2 half mask
  std::string wearer = "N/A";
  // Pressure answers: a breathing curve, or (benchmarks) a counter 0, 1, 2, ...
  bool pressureSequence = false;
  // Seconds between automatic Sealora checks; 0 plays none on its own.
  int checkEverySeconds = 0;
  // Reports the sensor already holds when it starts, made up the same way for the same config.
  int storedReports = 0;
  // Received frames and pressure stamps kept at most; long runs set it low to bound memory.
  size_t recordLimit = 100000;
};

// One report in the sensor's store, as the sensor keeps it.
struct StoredReport {
  uint8_t code = 0;        // 0x11-0x13 checks, 0x14/0x15 breathing events, 0x20-0x33 alarms (SL4720 only)
  // Checks: figures in hundredths. Alarms: lowest = measured x100, start = reference x100.
  int16_t lowest = 0, start = 0, end = 0, fail = 0, samples = 0;
  uint8_t mask = 1;        // 1 full-face, 2 half mask
  std::string wearer;      // "N/A" when none was set; at most 9 characters are stored
  bool damaged = false;    // the sensor's integrity mark says damaged
  int64_t deviceTime = 0;  // seconds since 2019-01-01 00:00:00 of the device clock
  bool operator==(const StoredReport&) const = default;
};

// What a pressure answer carried and when it was written, for latency figures.
struct PressureStamp {
  int32_t value;
  Clock::time_point written;
};

// Where the sensor's time comes from: steady time for its own pace (the breathing curve, timed
// work), and the host's wall clock read as if it were UTC, in seconds, for its device clock.
struct SensorClock {
  std::function<Clock::time_point()> steady;  // empty: Clock::now
  std::function<int64_t()> wallSeconds;        // empty: the host's wall clock
};

// A data item the sensor sends; its framing is the front's.
struct SensorFrame {
  uint8_t item = 0;
  Bytes payload;
  std::optional<int32_t> pressure;  // the value a pressure answer carries, stamped as it goes out
  bool operator==(const SensorFrame&) const = default;
};

// A request as the sensor took it in.
struct HeardRequest {
  uint8_t item = 0;
  Bytes frame;    // as it arrived
  Bytes payload;
  bool answer = false;  // false: a write, a request not understood, or a silent sensor
  std::chrono::milliseconds delay{0};  // the answer waits this long first
  Bytes ack;  // a write's acknowledgement, when it has one
};

constexpr uint8_t kFrameStart = 0xAA;
constexpr uint8_t kPressureItem = 0x10;
constexpr uint8_t kAlertItem = 0xFF;
constexpr uint8_t kEchoItem = 0xCC;
constexpr uint8_t kRenameItem = 0x0F;
constexpr uint8_t kReportCountItem = 0x20;
constexpr uint8_t kReportItem = 0x21;
constexpr uint8_t kUpdateModeItem = 0xF2;

class SensorModel {
 public:
  explicit SensorModel(SensorConfig config = {}, SensorClock clock = {});
  SensorModel(const SensorModel&) = delete;
  SensorModel& operator=(const SensorModel&) = delete;

  // Requests: a whole frame (AA, item, check value, length, payload), its check value already
  // judged by the front. Hear records it and applies a write; Answer makes the reply's payload
  // when it goes out, after the request's delay.
  HeardRequest Hear(const Bytes& frame);
  SensorFrame Answer(const HeardRequest& request);
  // The places in the store (oldest 0) that a request for stored reports asks for, in the order
  // they go out, newest first; each goes as the three frames of ReportParts.
  std::vector<size_t> ReportsAsked(const Bytes& payload) const;
  // The three payloads a stored report travels in: figures, wearer, time; empty when none is there.
  std::array<Bytes, 3> ReportParts(size_t place) const;
  // Hear and answer at once, its delay aside: every frame the request gets back (an echo request
  // gets its own payload). For tests.
  std::vector<SensorFrame> Handle(const Bytes& frame);

  // Events the sensor raises on its own, as the alert frames to send now. A check is its start
  // alert, then after `duration` (on Tick) its passed or failed alert; with leds it also shows
  // yellow while it runs, then green or red. A check's result, an alarm and a breathing event are
  // stored as the newest report before their frame is handed out.
  std::vector<SensorFrame> PlayCheck(bool passed, std::chrono::milliseconds duration, bool leds);
  std::vector<SensorFrame> RaiseAlarm(uint8_t code, double measured, double limit);  // none but on an SL4720
  SensorFrame Led(uint8_t code);
  SensorFrame BreathingEvent(uint8_t code);

  // The clockwork. Run starts it (and the automatic checks) when stopped; Halt drops whatever
  // waits, and while halted a played check gets no result.
  void Run();
  void Halt();
  bool Running() const;
  // When Tick has work next; none when nothing waits.
  std::optional<Clock::time_point> NextDue() const;
  // Every timed event due by now, in the order they fall due.
  std::vector<SensorFrame> Tick();
  // The breathing curve starts from its beginning (a sensor plugged in).
  void RestartBreathing();

  // The pressure a notification carries now; none when silent.
  std::optional<SensorFrame> PressureNotification();
  // A read of a Device Information characteristic over Bluetooth: counted, empty when silent.
  Bytes ReadInfo(uint8_t item);
  // A pressure answer went out now.
  void Stamp(int32_t value);
  // Back from the update mode with the firmware an init packet names (unchanged when unreadable).
  void LeaveUpdateMode(const std::string& version);
  // Switched on in its update mode, as a sensor left in its bootloader starts.
  void EnterUpdateMode();

  // The store of reports the host reads with items 0x20 and 0x21.
  void AddReport(const StoredReport& r);      // appended as the newest; the wearer cut to 9 characters
  std::vector<StoredReport> Reports() const;  // oldest first

  // Faults on request.
  void SetAnswerDelay(std::chrono::milliseconds delay);
  void SetSilent(bool on);                     // no answers at all (events still go out)
  void SetNameReply(const std::string& name);  // the handshake reply's name (empty: the device name)

  // What the sensor has seen and holds now.
  std::string DeviceName() const;
  std::string Wearer() const;
  double Threshold() const;
  double Sensitivity() const;
  uint8_t MaskType() const;
  std::string FirmwareRev() const;
  Bytes Mac() const;
  int CheckEverySeconds() const;
  int64_t ClockOffsetSeconds() const;  // device clock minus host wall clock
  bool InDfuMode() const;
  std::vector<Bytes> ReceivedFrames() const;  // every well-formed frame the host sent
  size_t ReceivedCount(uint8_t item) const;
  std::vector<PressureStamp> TakePressureStamps();  // drains the record

 private:
  enum class Timed { CheckResult, AutoCheck };
  struct Work {
    Timed kind;
    bool passed = false;
    bool leds = false;
  };

  Clock::time_point Now() const;
  int64_t WallSeconds() const;
  bool Apply(uint8_t item, const Bytes& payload, Bytes& ack);
  Bytes AnswerLocked(uint8_t item, std::optional<int32_t>& pressure);
  int32_t PressureLocked();
  Bytes MotionLocked();
  StoredReport ReportNowLocked(uint8_t code) const;
  StoredReport CheckLocked(uint8_t code, bool passed) const;
  void StoreLocked(StoredReport r);
  void StartCheckLocked(bool passed, Clock::time_point at, std::chrono::milliseconds duration, bool leds,
                        std::vector<SensorFrame>& out);
  std::string NameLocked() const;
  uint32_t DeviceTimeLocked() const;
  bool HasAlarms() const { return cfg_.model == "SL4720"; }

  const SensorClock clock_;
  mutable std::mutex mu_;
  SensorConfig cfg_;
  int64_t clockOffset_ = 0;
  bool dfu_ = false;
  bool silent_ = false;
  std::chrono::milliseconds answerDelay_{0};
  std::optional<std::string> nameReply_;
  std::deque<Bytes> received_;
  std::array<size_t, 256> counts_{};
  std::deque<PressureStamp> stamps_;
  int32_t pressureCounter_ = 0;
  int autoChecks_ = 0;
  std::minstd_rand noise_{4720};
  Clock::time_point born_;
  std::vector<StoredReport> reports_;  // oldest first; only ever appended to, so a place stays valid
  bool running_ = false;
  std::multimap<Clock::time_point, Work> work_;
};

}  // namespace sim
