#include "VirtualSensor.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "BleFront.h"
#include "MemoryComPort.h"
#include "SimBle.h"
#include "SimDfu.h"
#include "UsbFront.h"
#include "platform/MainThread.h"

namespace sim {
namespace {

constexpr int kBlePressureMs = 50;  // 20 samples a second, as the sensor measures them

enum class Link { Usb, Ble, Both };

}  // namespace

struct VirtualSensor::Impl {
  explicit Impl(SensorConfig c)
      : model(std::move(c)), usb(model, [this](const Bytes& frame) { Handle(Link::Usb, frame); }) {}

  SensorModel model;
  UsbFront usb;

  // Life: Start, Unplug and AttachBle take lifeMu.
  std::mutex lifeMu;
  std::string path;  // the line's: a pseudo-terminal's path or the wire's name
  std::shared_ptr<MemoryWire> wire;

  // The sensor's clockwork: the model's timed work and the fronts' tasks, on one thread.
  std::thread timer;
  std::mutex timerMu;
  std::condition_variable timerCv;
  bool timerRunning = false;
  bool kicked = false;    // the model has new timed work
  bool stopping = false;  // an answer waiting out its delay gives up
  std::multimap<Clock::time_point, std::function<void()>> tasks;
  // Events go out one whole batch at a time, so that a check's result never overtakes its start.
  std::mutex eventMu;

  // The Bluetooth front, made under lifeMu; read under bleMu. Lock order: eventMu, then bleMu or
  // the USB front's, then the model's.
  std::mutex bleMu;
  std::unique_ptr<BleFront> ble;
  std::atomic<int> blePressureRun{0};  // a new subscription starts a new run of notifications
  // The update mode: off the air as the sensor, on it as a Secure DFU bootloader at the
  // address plus one, until a whole image is installed. Main thread.
  std::shared_ptr<SimBleWorld> air;
  std::unique_ptr<DfuBootloader> bootloader;
  std::chrono::milliseconds executeDelay{0};
  platform::MainThreadGate mainGate;

  void Plug(std::unique_ptr<SensorLine> line, std::string name);
  void Stop();
  void StartTimer();
  bool TimerRunning() {
    std::lock_guard lock(timerMu);
    return timerRunning;
  }
  void TimerLoop();
  void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
  void Kick();
  bool Pause(std::chrono::milliseconds d);  // false when stopping

  // A request from the host on either link; the answer goes back on the same link.
  void Handle(Link from, const Bytes& frame);
  void SendReports(Link from, const Bytes& request);
  // A data item to the host on one link or on both; false when it reached nobody.
  bool Emit(Link to, const SensorFrame& frame, bool answer);
  bool SendBle(const SensorFrame& frame);
  void Events(const std::vector<SensorFrame>& frames) {
    if (model.InDfuMode()) return;  // its own program does not run in the bootloader
    for (const SensorFrame& f : frames) Emit(Link::Both, f, false);
  }

  // The sensor's own clockwork for a Bluetooth host, with its checks and its pressure notifications.
  void RestartForBle();
  void AttachBle(std::shared_ptr<SimBleWorld> world);
  void BlePressureTick(int run);
  void EnterBootloader();
  void LeaveBootloader(const Bytes& init);
};

void VirtualSensor::Impl::Plug(std::unique_ptr<SensorLine> line, std::string name) {
  model.RestartBreathing();
  path = std::move(name);
  StartTimer();
  usb.Plug(std::move(line));
  model.Run();  // already running for a Bluetooth host: nothing new
  Kick();
}

void VirtualSensor::Impl::Stop() {
  {
    std::lock_guard lock(timerMu);
    timerRunning = false;
    stopping = true;
    tasks.clear();
  }
  timerCv.notify_all();
  usb.Unplug();
  if (timer.joinable()) timer.join();
  model.Halt();
  std::lock_guard lock(timerMu);
  stopping = false;
}

void VirtualSensor::Impl::StartTimer() {
  {
    std::lock_guard lock(timerMu);
    if (timerRunning) return;
    timerRunning = true;
  }
  timer = std::thread([this] { TimerLoop(); });
}

void VirtualSensor::Impl::TimerLoop() {
  std::unique_lock lock(timerMu);
  const auto woken = [this] { return kicked || !timerRunning; };
  while (timerRunning) {
    const std::optional<Clock::time_point> modelDue = model.NextDue();
    std::optional<Clock::time_point> due = modelDue;
    if (!tasks.empty() && (!due || tasks.begin()->first < *due)) due = tasks.begin()->first;
    if (!due) {
      timerCv.wait(lock, woken);
      kicked = false;
      continue;
    }
    if (Clock::now() < *due) {
      timerCv.wait_until(lock, *due, woken);
      kicked = false;
      continue;
    }
    lock.unlock();
    if (modelDue && *modelDue <= *due) {
      std::lock_guard events(eventMu);
      Events(model.Tick());
    } else {
      std::function<void()> task;
      {
        std::lock_guard relock(timerMu);
        if (!tasks.empty()) {
          task = std::move(tasks.begin()->second);
          tasks.erase(tasks.begin());
        }
      }
      if (task) task();
    }
    lock.lock();
  }
}

void VirtualSensor::Impl::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(timerMu);
    if (!timerRunning) return;
    tasks.emplace(Clock::now() + delay, std::move(task));
    kicked = true;
  }
  timerCv.notify_all();
}

void VirtualSensor::Impl::Kick() {
  {
    std::lock_guard lock(timerMu);
    kicked = true;
  }
  timerCv.notify_all();
}

bool VirtualSensor::Impl::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(timerMu);
  return !timerCv.wait_for(lock, d, [this] { return stopping; });
}

void VirtualSensor::Impl::Handle(Link from, const Bytes& frame) {
  const HeardRequest request = model.Hear(frame);
  if (request.item == kRenameItem) {
    const std::string name = model.DeviceName();
    std::lock_guard bleLock(bleMu);
    if (ble) ble->Rename(name);  // the new name is advertised at once
  }
  if (!request.answer) return;
  if (request.delay.count() > 0 && !Pause(request.delay)) return;
  if (request.item == kReportItem) {
    SendReports(from, request.payload);
    return;
  }
  if (request.item == kEchoItem && from == Link::Usb) {
    usb.SendRaw(frame, true);
    return;
  }
  Emit(from, model.Answer(request), true);
  if (request.item == kUpdateModeItem) {
    std::lock_guard bleLock(bleMu);
    if (ble) mainGate.Post([this] { EnterBootloader(); });
  }
}

void VirtualSensor::Impl::SendReports(Link from, const Bytes& request) {
  // Each report is read from the store as it goes, so that events and the store keep moving while a
  // long history goes out; reports added meanwhile are newer and do not shift these.
  for (const size_t place : model.ReportsAsked(request)) {
    for (Bytes& part : model.ReportParts(place)) {
      if (!Emit(from, {kReportItem, std::move(part), std::nullopt}, true))
        return;  // the host stopped reading or the link is gone
    }
  }
}

bool VirtualSensor::Impl::Emit(Link to, const SensorFrame& frame, bool answer) {
  bool reached = false;
  if (to != Link::Ble) reached = usb.Send(frame, answer) || reached;
  if (to != Link::Usb) reached = SendBle(frame) || reached;
  return reached;
}

bool VirtualSensor::Impl::SendBle(const SensorFrame& frame) {
  std::lock_guard bleLock(bleMu);
  return ble && ble->Send(frame);
}

void VirtualSensor::Impl::AttachBle(std::shared_ptr<SimBleWorld> world) {
  BleFront::Hooks hooks;
  hooks.onPressureSubscribed = [this](bool on) {
    const int run = ++blePressureRun;
    // Notifications at the sensor's own pace while somebody listens.
    if (on) Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
  };
  hooks.onCommand = [this](const Bytes& frame) {
    // Handled on the sensor's own time, as a real one does.
    Schedule(std::chrono::milliseconds(0), [this, frame] { Handle(Link::Ble, frame); });
  };
  air = world;
  auto front = std::make_unique<BleFront>(model, std::move(world), std::move(hooks));
  std::lock_guard bleLock(bleMu);
  ble = std::move(front);
}

void VirtualSensor::Impl::RestartForBle() {
  StartTimer();
  model.Run();
  Kick();
  const int run = ++blePressureRun;
  bool listening;
  {
    std::lock_guard lock(bleMu);
    listening = ble && ble->PressureListened();
  }
  if (listening) Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
}

void VirtualSensor::Impl::BlePressureTick(int run) {
  if (run != blePressureRun) return;
  const std::optional<SensorFrame> pressure = model.PressureNotification();
  if (!pressure) return;  // a silent sensor stops notifying
  SendBle(*pressure);
  Schedule(std::chrono::milliseconds(kBlePressureMs), [this, run] { BlePressureTick(run); });
}

void VirtualSensor::Impl::EnterBootloader() {
  if (bootloader) return;
  std::string address;
  {
    std::lock_guard bleLock(bleMu);
    if (!ble) return;
    ble->Peripheral().DropConnection();
    ble->Peripheral().SetAdvertising(false);
    address = ble->Address();
  }
  // The bootloader's address is the sensor's with its last byte plus one.
  const unsigned last = (std::stoul(address.substr(15), nullptr, 16) + 1) & 0xFF;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", last);
  address.replace(15, 2, hex);
  bootloader = std::make_unique<DfuBootloader>(air, address);
  bootloader->SetExecuteDelay(executeDelay);
  bootloader->OnInstalled = [this](const Bytes& init, const Bytes&) {
    // Restarted with the new firmware; the bootloader goes once its report is done.
    mainGate.Post([this, init] { LeaveBootloader(init); });
  };
}

void VirtualSensor::Impl::LeaveBootloader(const Bytes& init) {
  bootloader.reset();
  model.LeaveUpdateMode(InitPacketVersion(init));
  std::lock_guard bleLock(bleMu);
  if (ble) ble->Peripheral().SetAdvertising(true);
}

VirtualSensor::VirtualSensor(SensorConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

VirtualSensor::~VirtualSensor() {
  impl_->mainGate.Close();
  impl_->bootloader.reset();
  std::lock_guard life(impl_->lifeMu);
  std::unique_ptr<BleFront> ble;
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
  if (d.usb.Plugged()) return d.path;
  auto line = std::make_unique<PtyLine>();
  const std::string path = line->Path();
  d.Plug(std::move(line), path);
  return d.path;
}

std::string VirtualSensor::StartInMemory() {
  Impl& d = *impl_;
  const std::shared_ptr<MemoryWire> wire = Wire();
  std::lock_guard life(d.lifeMu);
  if (d.usb.Plugged()) return d.path;
  d.Plug(wire->PlugIn(), wire->Name());
  return d.path;
}

std::shared_ptr<MemoryWire> VirtualSensor::Wire() {
  std::lock_guard life(impl_->lifeMu);
  if (!impl_->wire) impl_->wire = MemoryWire::Create();
  return impl_->wire;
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

void VirtualSensor::SetBootloaderExecuteDelay(std::chrono::milliseconds ADelay) {
  impl_->executeDelay = ADelay;
  if (impl_->bootloader) impl_->bootloader->SetExecuteDelay(ADelay);
}

void VirtualSensor::StartInBootloader(const Bytes& AInitPacket, const Bytes& AImage) {
  impl_->model.EnterUpdateMode();
  impl_->EnterBootloader();
  if (impl_->bootloader) impl_->bootloader->Restore(AInitPacket, AImage);
}

std::string VirtualSensor::FirmwareRev() const { return impl_->model.FirmwareRev(); }

SimPeripheral* VirtualSensor::BlePeripheral() const {
  std::lock_guard lock(impl_->bleMu);
  return impl_->ble ? &impl_->ble->Peripheral() : nullptr;
}

const std::string& VirtualSensor::PortPath() const { return impl_->path; }

SensorModel& VirtualSensor::Model() { return impl_->model; }

void VirtualSensor::PlayCheck(bool passed, std::chrono::milliseconds duration, bool leds) {
  {
    std::lock_guard events(impl_->eventMu);
    impl_->Events(impl_->model.PlayCheck(passed, duration, leds));
  }
  impl_->Kick();
}

void VirtualSensor::RaiseAlarm(uint8_t code, double measured, double limit) {
  std::lock_guard events(impl_->eventMu);
  impl_->Events(impl_->model.RaiseAlarm(code, measured, limit));
}

void VirtualSensor::SetLed(uint8_t code) {
  std::lock_guard events(impl_->eventMu);
  impl_->Events({impl_->model.Led(code)});
}

void VirtualSensor::SendBreathingEvent(uint8_t code) {
  std::lock_guard events(impl_->eventMu);
  impl_->Events({impl_->model.BreathingEvent(code)});
}

void VirtualSensor::AddReport(const StoredReport& r) { impl_->model.AddReport(r); }

std::vector<StoredReport> VirtualSensor::Reports() const { return impl_->model.Reports(); }

void VirtualSensor::SendGarbage(const Bytes& bytes) { impl_->usb.SendGarbage(bytes); }

void VirtualSensor::CorruptNextAnswers(int count) { impl_->usb.CorruptNextAnswers(count); }

void VirtualSensor::SetSplitWrites(bool on) { impl_->usb.SetSplitWrites(on); }

void VirtualSensor::SetAnswerDelay(std::chrono::milliseconds delay) { impl_->model.SetAnswerDelay(delay); }

void VirtualSensor::SetSilent(bool on) { impl_->model.SetSilent(on); }

void VirtualSensor::SetNameReply(const std::string& name) { impl_->model.SetNameReply(name); }

std::string VirtualSensor::DeviceName() const { return impl_->model.DeviceName(); }

std::string VirtualSensor::Wearer() const { return impl_->model.Wearer(); }

double VirtualSensor::Threshold() const { return impl_->model.Threshold(); }

double VirtualSensor::Sensitivity() const { return impl_->model.Sensitivity(); }

uint8_t VirtualSensor::MaskType() const { return impl_->model.MaskType(); }

int64_t VirtualSensor::ClockOffsetSeconds() const { return impl_->model.ClockOffsetSeconds(); }

bool VirtualSensor::InDfuMode() const { return impl_->model.InDfuMode(); }

std::vector<Bytes> VirtualSensor::ReceivedFrames() const { return impl_->model.ReceivedFrames(); }

size_t VirtualSensor::ReceivedCount(uint8_t item) const { return impl_->model.ReceivedCount(item); }

std::vector<PressureStamp> VirtualSensor::TakePressureStamps() { return impl_->model.TakePressureStamps(); }

}  // namespace sim
