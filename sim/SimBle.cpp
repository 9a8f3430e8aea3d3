/*
 * Simulates a Bluetooth LE radio inside the process. SimBleWorld is the shared air: it holds the
 * peripherals, the latency, the scan time, the MTU and an unavailability reason, all under one
 * mutex. Each SimPeripheral registers itself with the world while it exists. SimBleStack
 * implements platform::BleStack as a client that scans, connects to one peripheral, then
 * discovers, reads, writes and subscribes. Every outcome reaches the client as a report in one
 * queue, due at now plus the world's latency, and is drained on the main thread through a
 * MainThreadGate. A peripheral's handlers are copied under the air's lock and called only after it
 * is released.
 */
#include "SimBle.h"

#include <QTimer>
#include <algorithm>
#include <deque>

#include "platform/MainThread.h"
#include "support/Norv.Strings.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// A client of the air: our BLE stack layer over the simulated peripherals.
class SimBleStack : public platform::BleStack {
 public:
  // Both timers are single-shot. The drain timer runs Drain again when the head of the inbox is
  // not yet due, and the scan timer ends a scan at its time limit.
  explicit SimBleStack(std::shared_ptr<SimBleWorld> AWorld) : world_(std::move(AWorld)) {
    drainTimer_.setSingleShot(true);
    drainTimer_.callOnTimeout([this] { Drain(); });
    scanTimer_.setSingleShot(true);
    scanTimer_.callOnTimeout([this] { EndScan(); });
  }

  // Clearing alive_ lets a Drain that is running this stack's reports stop after the report that
  // destroyed it. Detaching from the peer under the air's lock means the peripheral's Notify no
  // longer finds this client.
  ~SimBleStack() override {
    *alive_ = false;
    gate_->Close();
    std::lock_guard lock(world_->mutex_);
    if (peer_) {
      peer_->client_ = nullptr;
      peer_->subscribed_.clear();
    }
  }

  std::string Unavailable() const override {
    std::lock_guard lock(world_->mutex_);
    return world_->unavailable_;
  }
  // Power is on exactly when no unavailability reason is set.
  bool PowerOn() override { return Unavailable().empty(); }

  // Advertising peripherals are copied under the lock, each with a fixed RSSI of -50. The scan_
  // number captured by each report discards reports from an earlier scan. With a timeout of 5000
  // and a world scan time of 300, the scan ends after 300 ms.
  void StartScan(int ATimeoutMs, const std::string& AStopAt) override {
    std::vector<platform::BleDevice> seen;
    std::chrono::milliseconds scanTime;
    {
      std::lock_guard lock(world_->mutex_);
      for (const SimPeripheral* p : world_->peripherals_)
        if (p->advertising_) seen.push_back({p->address_, p->name_, -50});
      scanTime = world_->scanTime_;
    }
    scanning_ = true;
    ++scan_;
    for (const auto& d : seen) {
      Report([this, d, scan = scan_] {
        // The report is dropped when a newer scan has started or StopScan ran before it was
        // drained.
        if (scan != scan_ || !scanning_) return;
        const auto known = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const platform::BleDevice& x) { return x.address == d.address; });
        // devices_ keeps one entry per address, and a repeat sighting replaces it. The list is
        // never cleared, so it accumulates across scans.
        if (known == devices_.end())
          devices_.push_back(d);
        else
          *known = d;
        if (OnDeviceFound) OnDeviceFound(d);
      });
      // A match on address or name by strs::SameText ends the scan right after that device is
      // reported. Devices later in the list are not reported.
      if (!AStopAt.empty() && (strs::SameText(d.address, AStopAt) || strs::SameText(d.name, AStopAt))) {
        Report([this, scan = scan_] {
          if (scan == scan_) EndScan();
        });
        // Returning here skips the scan timer, so EndScan comes only from the queued report.
        return;
      }
    }
    scanTimer_.start(static_cast<int>(std::min<long long>(ATimeoutMs, scanTime.count())));
  }

  void StopScan() override {
    scanning_ = false;
    scanTimer_.stop();
  }
  bool Scanning() const override { return scanning_; }
  std::vector<platform::BleDevice> Devices() const override { return devices_; }

  void Connect(const std::string& AAddress) override {
    std::lock_guard lock(world_->mutex_);
    SimPeripheral* p = world_->FindLocked(AAddress);
    // Refused when the address is unknown or not advertising, when another client holds the
    // peripheral, or when this stack already has a peer. The refusal is reported as a disconnect.
    if (!p || !p->advertising_ || (p->client_ && p->client_ != this) || peer_) {
      ReportLocked([this] {
        if (OnDisconnected) OnDisconnected("the device cannot be reached");
      });
      return;
    }
    p->client_ = this;
    peer_ = p;
    // Services must be discovered again for this connection before Usable returns any
    // characteristic.
    servicesKnown_ = false;
    device_ = {p->address_, p->name_, -50};
    ReportLocked([this] {
      if (OnConnected) OnConnected();
    });
  }

  void Disconnect() override {
    std::lock_guard lock(world_->mutex_);
    if (!peer_) return;
    // A deliberate disconnect reports an empty reason.
    LoseLocked("");
  }

  bool Connected() const override {
    std::lock_guard lock(world_->mutex_);
    return peer_ != nullptr;
  }
  platform::BleDevice Device() const override {
    std::lock_guard lock(world_->mutex_);
    return device_;
  }

  void DiscoverServices() override {
    std::lock_guard lock(world_->mutex_);
    // An unresponsive peripheral leaves discovery unanswered, so OnServicesDiscovered never
    // arrives. servicesKnown_ is set only when the report runs, not when it is queued.
    if (!peer_ || peer_->unresponsive_) return;
    std::vector<std::string> services;
    for (const auto& s : peer_->services_) services.push_back(s.uuid);
    ReportLocked([this, services] {
      servicesKnown_ = true;
      if (OnServicesDiscovered) OnServicesDiscovered(services);
    });
  }

  bool HasCharacteristic(const std::string& AService, const std::string& ACharacteristic) const override {
    std::lock_guard lock(world_->mutex_);
    return servicesKnown_ && peer_ && FindLocked(AService, ACharacteristic);
  }

  void Read(const std::string& AService, const std::string& ACharacteristic) override {
    std::function<Bytes()> reader;
    bool ok;
    {
      std::lock_guard lock(world_->mutex_);
      const GattCharacteristic* c = Usable(AService, ACharacteristic);
      if (!c) return;
      ok = c->canRead && c->onRead;
      reader = c->onRead;
    }
    // The peripheral's own code runs without the air's lock: it may notify meanwhile.
    const Bytes value = ok ? reader() : Bytes{};
    // A characteristic that cannot be read, or that has no handler, reports an empty value with ok
    // false. The false marks this as a read, not a notification.
    Report([this, AService, ACharacteristic, value, ok] {
      if (OnValue) OnValue(AService, ACharacteristic, value, false, ok);
    });
  }

  void Write(const std::string& AService, const std::string& ACharacteristic, const Bytes& AValue,
             platform::BleWrite AMode) override {
    std::function<bool(const Bytes&)> writer;
    bool ok;
    {
      std::lock_guard lock(world_->mutex_);
      const GattCharacteristic* c = Usable(AService, ACharacteristic);
      if (!c) return;
      const bool withResponse = AMode == platform::BleWrite::WithResponse;
      // A write with response needs canWrite, and a write without response needs
      // canWriteNoResponse; both need an onWrite handler.
      ok = (withResponse ? c->canWrite : c->canWriteNoResponse) && c->onWrite;
      // A write without response must fit in MTU minus 3. With an MTU of 23, a 20-byte value
      // passes and a 21-byte value fails.
      if (!withResponse && static_cast<int>(AValue.size()) > world_->mtu_ - 3) ok = false;
      // The refusal count is spent only on writes that would otherwise have gone through.
      if (ok && peer_->refuseWrites_ > 0) {
        --peer_->refuseWrites_;
        ok = false;
      }
      writer = c->onWrite;
    }
    // The handler runs outside the lock, and its return value becomes the reported result.
    if (ok) ok = writer(AValue);
    Report([this, AService, ACharacteristic, ok] {
      if (OnWritten) OnWritten(AService, ACharacteristic, ok);
    });
  }

  void Subscribe(const std::string& AService, const std::string& ACharacteristic, bool AEnable) override {
    std::function<void(bool)> told;
    bool ok;
    {
      std::lock_guard lock(world_->mutex_);
      const GattCharacteristic* c = Usable(AService, ACharacteristic);
      if (!c) return;
      ok = c->canNotify;
      // The subscription list holds each characteristic once. A characteristic that cannot notify
      // changes nothing and its onSubscribe handler is not called.
      auto& subs = peer_->subscribed_;
      const auto at = std::find(subs.begin(), subs.end(), ACharacteristic);
      if (ok && AEnable && at == subs.end()) subs.push_back(ACharacteristic);
      if (ok && !AEnable && at != subs.end()) subs.erase(at);
      told = c->onSubscribe;
    }
    if (ok && told) told(AEnable);
    Report([this, AService, ACharacteristic, AEnable, ok] {
      if (OnSubscribed) OnSubscribed(AService, ACharacteristic, AEnable, ok);
    });
  }

  int Mtu() const override {
    std::lock_guard lock(world_->mutex_);
    return world_->mtu_;
  }

  // ---- from the peripheral's side, with the air's lock held

  void NotifyLocked(const std::string& AService, const std::string& ACharacteristic, const Bytes& AValue) {
    // Notifications report with both the notification flag and ok set.
    ReportLocked([this, AService, ACharacteristic, AValue] {
      if (OnValue) OnValue(AService, ACharacteristic, AValue, true, true);
    });
  }

  // The caller must hold the air's lock and have a peer. Both sides are cleared before the
  // disconnect with its reason is queued.
  void LoseLocked(const std::string& AReason) {
    peer_->client_ = nullptr;
    peer_->subscribed_.clear();
    peer_ = nullptr;
    servicesKnown_ = false;
    ReportLocked([this, AReason] {
      if (OnDisconnected) OnDisconnected(AReason);
    });
  }

 private:
  const GattCharacteristic* FindLocked(const std::string& AService, const std::string& ACharacteristic) const {
    if (!peer_) return nullptr;
    for (const auto& s : peer_->services_)
      if (s.uuid == AService)
        for (const auto& c : s.characteristics)
          if (c.uuid == ACharacteristic) return &c;
    return nullptr;
  }
  // The characteristic when the peripheral is connected and answering; a request it leaves
  // unanswered simply gets no report.
  const GattCharacteristic* Usable(const std::string& AService, const std::string& ACharacteristic) const {
    // Also nothing until services have been discovered on this connection.
    if (!peer_ || peer_->unresponsive_ || !servicesKnown_) return nullptr;
    return FindLocked(AService, ACharacteristic);
  }

  // Takes the air's lock because ReportLocked reads the world's latency.
  void Report(std::function<void()> AReport) {
    std::lock_guard lock(world_->mutex_);
    ReportLocked(std::move(AReport));
  }

  // Reports travel in one queue, so they arrive in the order they happened.
  void ReportLocked(std::function<void()> AReport) {
    bool wake;
    {
      std::lock_guard lock(inboxMutex_);
      // Each report is due at the time it was queued plus the latency in force then.
      inbox_.push_back({Clock::now() + world_->latency_, std::move(AReport)});
      wake = !wakePending_;
      wakePending_ = true;
    }
    // Only the first report since the last drain posts a wake, and later ones ride on it.
    if (wake) gate_->Post([this] { Drain(); });
  }

  void Drain() {
    const auto alive = alive_;
    {
      std::lock_guard lock(inboxMutex_);
      // The flag is cleared first, so a report queued while this drain runs posts a fresh wake
      // instead of being stranded.
      wakePending_ = false;
    }
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(inboxMutex_);
        if (inbox_.empty()) return;
        const auto due = inbox_.front().first;
        if (due > Clock::now()) {
          // duration_cast truncates, so 1 ms is added to fire at or after the due time. For
          // example, 2.6 ms left gives 2 + 1 = 3 ms.
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1;
          // The timer counts as the pending wake, so new reports do not post another Drain
          // meanwhile.
          wakePending_ = true;
          drainTimer_.start(static_cast<int>(wait));
          return;
        }
        next = std::move(inbox_.front().second);
        inbox_.pop_front();
      }
      // The report runs outside inboxMutex_, so it may queue further reports.
      next();
      if (!*alive) return;  // a receiver let the stack go
    }
  }

  // Ending is reported once; a second call, or a call after StopScan, does nothing.
  void EndScan() {
    scanTimer_.stop();
    if (!scanning_) return;
    scanning_ = false;
    if (OnScanEnded) OnScanEnded(devices_);
  }

  std::shared_ptr<SimBleWorld> world_;
  // Shared so that the copy Drain holds outlives the stack.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<platform::MainThreadGate> gate_ = std::make_shared<platform::MainThreadGate>();
  std::mutex inboxMutex_;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> inbox_;
  bool wakePending_ = false;  // under inboxMutex_
  QTimer drainTimer_;
  QTimer scanTimer_;
  bool scanning_ = false;
  // Raised on each StartScan to tell its reports from older ones.
  int scan_ = 0;
  std::vector<platform::BleDevice> devices_;
  // Under the air's lock.
  SimPeripheral* peer_ = nullptr;
  // Set only by a drained discovery report and cleared on any loss of connection.
  bool servicesKnown_ = false;
  platform::BleDevice device_;
};

// ---- the air

platform::BleStackPtr SimBleWorld::MakeStack() { return std::make_unique<SimBleStack>(shared_from_this()); }

// Applies to reports queued from now on; reports already queued keep their due times.
void SimBleWorld::SetLatency(std::chrono::milliseconds ALatency) {
  std::lock_guard lock(mutex_);
  latency_ = ALatency;
}

void SimBleWorld::SetScanTime(std::chrono::milliseconds ATime) {
  std::lock_guard lock(mutex_);
  scanTime_ = ATime;
}

void SimBleWorld::SetUnavailable(const std::string& AReason) {
  std::lock_guard lock(mutex_);
  unavailable_ = AReason;
}

// The MTU bounds writes without response for every stack in this air.
void SimBleWorld::SetMtu(int AMtu) {
  std::lock_guard lock(mutex_);
  mtu_ = AMtu;
}

// The caller holds the air's lock. Returns the first peripheral whose address matches by
// strs::SameText.
SimPeripheral* SimBleWorld::FindLocked(const std::string& AAddress) const {
  for (SimPeripheral* p : peripherals_)
    if (strs::SameText(p->address_, AAddress)) return p;
  return nullptr;
}

// ---- peripherals

SimPeripheral::SimPeripheral(std::shared_ptr<SimBleWorld> AWorld, std::string AAddress, std::string AName,
                             std::vector<GattService> AServices)
    : world_(std::move(AWorld)), address_(std::move(AAddress)), name_(std::move(AName)), services_(std::move(AServices)) {
  // UUIDs are normalized once with platform::NormalizeBleUuid, so lookups compare against that
  // form.
  for (auto& s : services_) {
    s.uuid = platform::NormalizeBleUuid(s.uuid);
    for (auto& c : s.characteristics) c.uuid = platform::NormalizeBleUuid(c.uuid);
  }
  // Registering makes the peripheral visible to scans and connects.
  std::lock_guard lock(world_->mutex_);
  world_->peripherals_.push_back(this);
}

SimPeripheral::~SimPeripheral() {
  std::lock_guard lock(world_->mutex_);
  // A connected client is told it lost the peripheral before the peripheral leaves the world.
  if (client_) client_->LoseLocked("the device went out of range");
  std::erase(world_->peripherals_, this);
}

std::string SimPeripheral::Name() const {
  std::lock_guard lock(world_->mutex_);
  return name_;
}

void SimPeripheral::SetName(const std::string& AName) {
  std::lock_guard lock(world_->mutex_);
  name_ = AName;
}

void SimPeripheral::SetAdvertising(bool AOn) {
  std::lock_guard lock(world_->mutex_);
  advertising_ = AOn;
}

bool SimPeripheral::Notify(const std::string& ACharacteristic, const Bytes& AValue) {
  std::lock_guard lock(world_->mutex_);
  // Returns false when there is no client or the characteristic was not subscribed. A pending loss
  // is counted only after this check.
  if (!client_ || std::find(subscribed_.begin(), subscribed_.end(), ACharacteristic) == subscribed_.end())
    return false;
  if (loseNotifications_ > 0) {
    --loseNotifications_;
    return false;
  }
  for (const auto& s : services_)
    for (const auto& c : s.characteristics)
      if (c.uuid == ACharacteristic) {
        // The report carries the UUID of the first service holding the characteristic.
        client_->NotifyLocked(s.uuid, ACharacteristic, AValue);
        return true;
      }
  return false;
}

bool SimPeripheral::Connected() const {
  std::lock_guard lock(world_->mutex_);
  return client_ != nullptr;
}

bool SimPeripheral::Subscribed(const std::string& ACharacteristic) const {
  std::lock_guard lock(world_->mutex_);
  return std::find(subscribed_.begin(), subscribed_.end(), ACharacteristic) != subscribed_.end();
}

// While set, requests that go through Usable, and discovery, get no report at all; the connection
// stays up.
void SimPeripheral::SetUnresponsive(bool AOn) {
  std::lock_guard lock(world_->mutex_);
  unresponsive_ = AOn;
}

void SimPeripheral::DropConnection() {
  std::lock_guard lock(world_->mutex_);
  // Has no effect when nothing is connected.
  if (client_) client_->LoseLocked("the connection was lost");
}

void SimPeripheral::RefuseNextWrites(int ACount) {
  std::lock_guard lock(world_->mutex_);
  // The count replaces any earlier one rather than adding to it.
  refuseWrites_ = ACount;
}

void SimPeripheral::LoseNextNotifications(int ACount) {
  std::lock_guard lock(world_->mutex_);
  // Each lost notification makes Notify return false, just as if it had not been sent.
  loseNotifications_ = ACount;
}

}  // namespace sim
