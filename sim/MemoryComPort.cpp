/*
 * Joins a virtual sensor and the application's port through one in-memory wire whose state sits
 * under a single mutex. The sensor's Line blocks in Read on a condition variable until bytes
 * queued by ToSensor arrive or its plugging ends, and its Write hands bytes straight to the
 * attached Host. TMemoryComPort attaches a Host whose callbacks post reads and hang-ups through a
 * main-thread gate, so they run on the main thread. A port can attach only after PlugIn, and each
 * PlugIn starts a new plugging that leaves older lines dead.
 */
#include "MemoryComPort.h"

#include <algorithm>
#include <stdexcept>

#include "links/Norv.Posix.ComPort.h"
#include "platform/UsbWatch.h"

namespace sim {

// The sensor's end: what the application sent, and its reads.
class MemoryWire::Line : public SensorLine {
 public:
  Line(std::shared_ptr<MemoryWire> AWire, uint64_t APlug) : wire_(std::move(AWire)), plug_(APlug) {}
  ~Line() override { Stop(); }

  // A negative AQuietMs waits without bound; otherwise Quiet comes back when the bound passes with
  // nothing queued. Everything queued is taken in one read.
  Got Read(Bytes& AOut, int AQuietMs) override {
    MemoryWire& w = *wire_;
    std::unique_lock lock(w.mu_);
    const auto ready = [&] { return !Live() || !w.toSensor_.empty(); };
    if (AQuietMs < 0) {
      w.cv_.wait(lock, ready);
    } else if (!w.cv_.wait_for(lock, std::chrono::milliseconds(AQuietMs), ready)) {
      return Got::Quiet;
    }
    // Stopped wins over queued bytes, so a line that was unplugged or replaced never reads again.
    if (!Live()) return Got::Stopped;
    AOut.assign(w.toSensor_.begin(), w.toSensor_.end());
    w.toSensor_.clear();
    return Got::Data;
  }

  bool Write(const uint8_t* AData, size_t ASize) override {
    MemoryWire& w = *wire_;
    std::lock_guard lock(w.mu_);
    if (!Live()) return false;
    // Nobody listening: gone, as a port flushes what waited before it was opened.
    if (w.host_ && ASize > 0) w.host_->onRead(Bytes(AData, AData + ASize));
    return true;
  }

  void Stop() override {
    MemoryWire& w = *wire_;
    {
      std::lock_guard lock(w.mu_);
      // A second Stop, or one from a line replaced by a later PlugIn, returns here without
      // touching the current plugging.
      if (!Live()) return;
      w.plugged_ = false;
      w.toSensor_.clear();
      // The adapter is gone: the port the application holds hangs up.
      if (w.host_) w.host_->onHangUp();
      w.host_.reset();
    }
    // Notified after the lock is released; a Read blocked on this wire wakes and returns Stopped.
    w.cv_.notify_all();
    // As the system tells of an adapter pulled out.
    platform::UsbWatch::Instance().Raise({platform::TtyChange::Kind::Removed, w.name_});
  }

 private:
  // Plug numbers tell pluggings apart: after two PlugIn calls plug_ is 2, so a line holding 1 is
  // not live even though plugged_ is true.
  bool Live() const { return wire_->plugged_ && wire_->plug_ == plug_; }  // under the wire's lock
  std::shared_ptr<MemoryWire> wire_;
  const uint64_t plug_;
};

std::shared_ptr<MemoryWire> MemoryWire::Create() {
  static std::atomic<int> made{0};
  // The first wire gets 0, so names run sim:usb0, sim:usb1 and so on.
  return std::shared_ptr<MemoryWire>(new MemoryWire("sim:usb" + std::to_string(made++)));
}

std::unique_ptr<SensorLine> MemoryWire::PlugIn() {
  uint64_t plug;
  {
    std::lock_guard lock(mu_);
    plug = ++plug_;
    plugged_ = true;
    toSensor_.clear();
  }
  cv_.notify_all();
  platform::UsbWatch::Instance().Raise({platform::TtyChange::Kind::Added, name_});
  return std::make_unique<Line>(shared_from_this(), plug);
}

bool MemoryWire::PluggedIn() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

bool MemoryWire::Attach(Host AHost) {
  std::lock_guard lock(mu_);
  if (!plugged_ || host_) return false;
  host_ = std::move(AHost);
  toSensor_.clear();
  return true;
}

void MemoryWire::Detach() {
  std::lock_guard lock(mu_);
  host_.reset();
}

void MemoryWire::ToSensor(const Bytes& AData) {
  {
    std::lock_guard lock(mu_);
    // Bytes sent while unplugged or with no port attached are dropped, not kept for later.
    if (!plugged_ || !host_) return;
    toSensor_.insert(toSensor_.end(), AData.begin(), AData.end());
  }
  cv_.notify_all();
}

TMemoryComPort::TMemoryComPort(std::shared_ptr<MemoryWire> AWire) : TComPortDevice(AWire->Name()), FWire(std::move(AWire)) {}

TMemoryComPort::~TMemoryComPort() {
  // Cleared first so that closing from the destructor calls no one back.
  OnDisconnected = nullptr;
  Close();
}

void TMemoryComPort::Open() {
  if (status() == psConnected) return;
  SetStatus(psConnecting);
  // Both callbacks share this gate; once Close closes it, reads and hang-ups still queued for the
  // main thread do nothing.
  auto gate = std::make_shared<platform::MainThreadGate>();
  MemoryWire::Host host;
  host.onRead = [this, gate](const Bytes& data) {
    gate->Post([this, data] {
      if (FOpen && OnComPortRead) OnComPortRead(Name(), data);
    });
  };
  host.onHangUp = [this, gate] { gate->Post([this] { Close(); }); };
  if (!FWire->Attach(std::move(host))) {
    SetStatus(psDisconnected);
    throw std::runtime_error("Can't open port " + Name());
  }
  FGate = std::move(gate);
  FOpen = true;
  SetStatus(psConnected);
}

void TMemoryComPort::Close() {
  // The exchange lets only the first Close proceed, whether it comes from the application, the
  // posted hang-up or the destructor.
  if (!FOpen.exchange(false)) return;
  FWire->Detach();
  if (FGate) FGate->Close();  // reads still on their way are dropped
  FGate.reset();
  SetStatus(psDisconnected);
  if (OnDisconnected) OnDisconnected(Name());
}

void TMemoryComPort::Send(const std::vector<uint8_t>& Data) {
  if (Data.empty() || !FOpen) return;
  FWire->ToSensor(Data);
}

TMemoryComPorts::TMemoryComPorts(std::vector<std::shared_ptr<MemoryWire>> AWires,
                                 std::optional<std::filesystem::path> ASystemTtys, std::vector<std::string> APaths)
    : FWires(std::move(AWires)), FSystemTtys(std::move(ASystemTtys)), FPaths(std::move(APaths)) {}

void TMemoryComPorts::Refresh() {
  ClearItems();
  for (const auto& wire : FWires)
    if (!FPluggedOnly || wire->PluggedIn()) AddDevice(wire->Name());
  // A path already listed as a wire is skipped, as is a system port already listed.
  for (const auto& path : FPaths)
    if (IndexOfName(path) < 0) AddDevice(path);
  if (!FSystemTtys) return;
  const char* extra = std::getenv("SEALORA_SERIAL_PORTS");
  for (auto& port : ListSerialPortInfo(*FSystemTtys, ShowFTDIDevicesOnly(), extra ? extra : ""))
    if (IndexOfName(port.Path) < 0) GetItemByIndex(AddDevice(port.Path))->SetAdapter(std::move(port.Adapter));
}

int TMemoryComPorts::AddDevice(const std::string& AName) {
  // A name matching a wire gets the memory port; any other name is opened as a POSIX device.
  const auto wire = std::find_if(FWires.begin(), FWires.end(), [&](const auto& w) { return w->Name() == AName; });
  TComPortDevicePtr port;
  if (wire != FWires.end())
    port = std::make_shared<TMemoryComPort>(*wire);
  else
    port = std::make_shared<TPosixComPortDevice>(AName);
  const int index = Append(port);
  port->SetBaudrate(DefaultBaudrate);
  return index;
}

}  // namespace sim
