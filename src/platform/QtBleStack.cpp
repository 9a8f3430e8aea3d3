// Our BLE stack layer on QtBluetooth: BlueZ over D-Bus on Linux, WinRT on Windows.
// Every Qt object lives on the main thread and every Qt signal arrives there, in order.
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothLocalDevice>
#include <QCoreApplication>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QTimer>
#include <deque>
#include <map>
#include <memory>

#include "platform/BleStack.h"

namespace platform {
namespace {

// Helpers that convert between the stack's string and byte types and Qt's. S gives Qt's brace-less
// UUID text to NormalizeBleUuid, and its result is the key of services_ and the characteristic
// name in every report, so requests and answers are spelled the same way.
QBluetoothUuid Q(const std::string& AUuid) { return QBluetoothUuid(QString::fromStdString(AUuid)); }

std::string S(const QBluetoothUuid& AUuid) {
  return NormalizeBleUuid(AUuid.toString(QUuid::WithoutBraces).toStdString());
}

BleBytes B(const QByteArray& AValue) { return BleBytes(AValue.begin(), AValue.end()); }

QByteArray Q(const BleBytes& AValue) {
  return QByteArray(reinterpret_cast<const char*>(AValue.data()), static_cast<qsizetype>(AValue.size()));
}

// Address, name and RSSI of a scanned device. For a device Connect builds without a scan, the name
// is empty until the connected signal fills it in.
BleDevice D(const QBluetoothDeviceInfo& AInfo) {
  return {AInfo.address().toString().toStdString(), AInfo.name().toStdString(), AInfo.rssi()};
}

// Wraps one discovery agent that lives as long as this object and at most one controller at a
// time. Results go out only through the On* callbacks; per-service pending queues match Qt's
// answers back to the requests that caused them.
class QtBleStack : public BleStack {
 public:
  QtBleStack() {
    agent_ = std::make_unique<QBluetoothDeviceDiscoveryAgent>();
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::deviceDiscovered,
                     [this](const QBluetoothDeviceInfo& info) { Found(info); });
    // Updates go through Found as well, so a name learnt later can still reach OnDeviceFound and
    // match stopAt_.
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::deviceUpdated,
                     [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { Found(info); });
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::finished, [this] { ScanEnded(); });
    // A failed scan still ends with OnScanEnded, with whatever devices were found so far.
    QObject::connect(agent_.get(), &QBluetoothDeviceDiscoveryAgent::errorOccurred,
                     [this](QBluetoothDeviceDiscoveryAgent::Error) {
                       error_ = agent_->errorString().toStdString();
                       ScanEnded();
                     });
    // Fires only if the adapter has not reported a powered mode within the time PowerOn gives it;
    // Powered(false) then reports the failure.
    powerLimit_.setSingleShot(true);
    powerLimit_.callOnTimeout([this] { Powered(false); });
  }

  // alive_ is cleared first so that reports already queued by Later, which may run after this
  // object is gone, are dropped.
  ~QtBleStack() override {
    *alive_ = false;
    if (agent_->isActive()) agent_->stop();
    // Otherwise a mode change arriving later would call Powered on a destroyed object.
    if (power_) power_->disconnect();
    power_.reset();
    // BlueZ keeps a connection up after its client is gone, leaving the sensor busy for everyone:
    // close it. The controller outlives us until BlueZ confirms, a second at most, and goes with
    // the application at the latest.
    services_.clear();
    if (controller_ && controller_->state() != QLowEnergyController::UnconnectedState) {
      QLowEnergyController* c = controller_.release();
      c->disconnect();  // no more signals to us
      // The released controller deletes itself on the first of three events: it reaches the
      // unconnected state, it reports an error, or a second passes. Parenting it to the
      // application removes it at the latest when the application goes.
      QObject::connect(c, &QLowEnergyController::stateChanged, c, [c](QLowEnergyController::ControllerState st) {
        if (st == QLowEnergyController::UnconnectedState) c->deleteLater();
      });
      QObject::connect(c, &QLowEnergyController::errorOccurred, c, &QObject::deleteLater);
      QTimer::singleShot(1000, c, &QObject::deleteLater);
      if (QCoreApplication::instance()) c->setParent(QCoreApplication::instance());
      c->disconnectFromDevice();
    }
    // Reached with controller_ already null after the release above, where it only clears the
    // flags; an unconnected controller is deleted here instead.
    DropController();
  }

  // Empty when Bluetooth can be used; otherwise a sentence for the user.
  std::string Unavailable() const override {
    const QBluetoothLocalDevice local;
    if (!local.isValid())
      return "no Bluetooth adapter was found (is one plugged in, and is the bluetooth service running?)";
    if (local.hostMode() == QBluetoothLocalDevice::HostPoweredOff) return "the Bluetooth adapter is switched off";
    return {};
  }

  // True only when the adapter is already on. False covers no adapter, a request already pending,
  // and a request just started; in the last two the outcome arrives later through OnPowered.
  bool PowerOn() override {
    QBluetoothLocalDevice local;
    if (!local.isValid()) return false;
    if (local.hostMode() != QBluetoothLocalDevice::HostPoweredOff) return true;
    if (power_) return false;  // already on its way
    // The adapter answers through the bus: its change of mode, or nothing within two seconds.
    power_ = std::make_unique<QBluetoothLocalDevice>();
    QObject::connect(power_.get(), &QBluetoothLocalDevice::hostModeStateChanged,
                     [this](QBluetoothLocalDevice::HostMode mode) {
                       if (mode != QBluetoothLocalDevice::HostPoweredOff) Powered(true);
                     });
    // The timer is started before the request so that even an immediate answer finds it running
    // and stops it.
    powerLimit_.start(2000);
    power_->powerOn();
    return false;
  }
  // True from the start of a power-on request until Powered has reported its outcome.
  bool PoweringOn() const override { return power_ != nullptr; }

  // AStopAt may be an address or a name, compared case-insensitively in Found; empty means the
  // scan runs until the timeout.
  void StartScan(int ATimeoutMs, const std::string& AStopAt) override {
    stopAt_ = QString::fromStdString(AStopAt);
    error_.clear();
    agent_->setLowEnergyDiscoveryTimeout(ATimeoutMs);
    agent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  }

  void StopScan() override {
    if (agent_->isActive()) agent_->stop();
  }
  bool Scanning() const override { return agent_->isActive(); }

  // Only low-energy devices, the same filter Found applies.
  std::vector<BleDevice> Devices() const override {
    std::vector<BleDevice> out;
    for (const auto& info : agent_->discoveredDevices())
      if (info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration) out.push_back(D(info));
    return out;
  }

  // The previous controller is dropped first so its signals no longer reach this object and its
  // services are forgotten. Addresses compare case-insensitively; with several matches the last
  // one wins.
  void Connect(const std::string& AAddress) override {
    DropController();
    QBluetoothDeviceInfo info;
    for (const auto& known : agent_->discoveredDevices())
      if (known.address().toString().compare(QString::fromStdString(AAddress), Qt::CaseInsensitive) == 0) info = known;
    if (!info.isValid()) {
      // Known to the system but not seen by this scan: BlueZ still knows how to reach it.
      info = QBluetoothDeviceInfo(QBluetoothAddress(QString::fromStdString(AAddress)), QString(), 0);
      info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    }
    // Connect reports nothing itself: OnConnected or OnDisconnected comes from the controller's
    // signals.
    device_ = D(info);
    controller_.reset(QLowEnergyController::createCentral(info));
    QLowEnergyController* c = controller_.get();
    QObject::connect(c, &QLowEnergyController::connected, [this] {
      connected_ = true;
      if (device_.name.empty()) device_.name = controller_->remoteName().toStdString();
      if (OnConnected) OnConnected();
    });
    QObject::connect(c, &QLowEnergyController::disconnected, [this] { Lost(""); });
    // Errors after the connection is up are ignored here because the disconnected signal follows
    // and calls Lost with an empty reason.
    QObject::connect(c, &QLowEnergyController::errorOccurred, [this](QLowEnergyController::Error) {
      // An error before the connection is up ends the attempt; after it the disconnected signal follows.
      if (!connected_) Lost(controller_->errorString().toStdString());
    });
    QObject::connect(c, &QLowEnergyController::discoveryFinished, [this] { ServicesListed(); });
    c->connectToDevice();
  }

  // OnDisconnected comes later through the disconnected signal, not from this call.
  void Disconnect() override {
    if (controller_ && controller_->state() != QLowEnergyController::UnconnectedState)
      controller_->disconnectFromDevice();
  }

  bool Connected() const override { return connected_; }
  BleDevice Device() const override { return device_; }

  // Results arrive through discoveryFinished, then ServicesListed and finally DetailsArrived.
  void DiscoverServices() override {
    if (!controller_ || !connected_) return;
    services_.clear();
    controller_->discoverServices();
  }

  // True only when the service's details have been discovered and the characteristic is among
  // them.
  bool HasCharacteristic(const std::string& AService, const std::string& ACharacteristic) const override {
    const auto it = services_.find(AService);
    return it != services_.end() && it->second.ready && it->second.service->characteristic(Q(ACharacteristic)).isValid();
  }

  // Does nothing and reports nothing when not connected, the service is not ready or the
  // characteristic is unknown. The pending entry is queued before the request so the answer can be
  // matched to it.
  void Read(const std::string& AService, const std::string& ACharacteristic) override {
    Service* s = Ready(AService);
    if (!s) return;
    const QLowEnergyCharacteristic c = s->service->characteristic(Q(ACharacteristic));
    if (!c.isValid()) return;
    s->pending.push_back({Op::Read, ACharacteristic});
    s->service->readCharacteristic(c);
  }

  void Write(const std::string& AService, const std::string& ACharacteristic, const BleBytes& AValue,
             BleWrite AMode) override {
    Service* s = Ready(AService);
    if (!s) return;
    const QLowEnergyCharacteristic c = s->service->characteristic(Q(ACharacteristic));
    if (!c.isValid()) return;
    // E.g. an MTU of 23 allows 20 bytes: a 21-byte value is never handed to Qt and OnWritten
    // reports false. An MTU of zero or less counts as unknown and the value is sent. Either way
    // the report is queued through Later so it arrives after Write returns.
    if (AMode == BleWrite::WithoutResponse) {
      // No confirmation comes for these: the stack taking the value is the success. BlueZ refuses
      // one longer than the MTU less 3.
      const int mtu = controller_->mtu();
      const bool fits = mtu <= 0 || static_cast<int>(AValue.size()) <= mtu - 3;
      if (fits) s->service->writeCharacteristic(c, Q(AValue), QLowEnergyService::WriteWithoutResponse);
      Later([this, AService, ACharacteristic, fits] {
        if (OnWritten) OnWritten(AService, ACharacteristic, fits);
      });
      return;
    }
    s->pending.push_back({Op::Write, ACharacteristic});
    s->service->writeCharacteristic(c, Q(AValue), QLowEnergyService::WriteWithResponse);
  }

  void Subscribe(const std::string& AService, const std::string& ACharacteristic, bool AEnable) override {
    Service* s = Ready(AService);
    if (!s) return;
    const QLowEnergyCharacteristic c = s->service->characteristic(Q(ACharacteristic));
    const QLowEnergyDescriptor cccd = c.isValid() ? c.clientCharacteristicConfiguration() : QLowEnergyDescriptor();
    // A characteristic without a configuration descriptor cannot notify; the failure is reported
    // through Later, after this call returns.
    if (!cccd.isValid()) {
      Later([this, AService, ACharacteristic, AEnable] {
        if (OnSubscribed) OnSubscribed(AService, ACharacteristic, AEnable, false);
      });
      return;
    }
    // The answer comes back per descriptor value, not per characteristic, so the pending queue
    // supplies the characteristic name.
    s->pending.push_back({AEnable ? Op::Subscribe : Op::Unsubscribe, ACharacteristic});
    s->service->writeDescriptor(cccd, AEnable ? QLowEnergyCharacteristic::CCCDEnableNotification
                                              : QLowEnergyCharacteristic::CCCDDisable);
  }

  // -1 while no controller exists.
  int Mtu() const override { return controller_ ? controller_->mtu() : -1; }

 private:
  enum class Op { Read, Write, Subscribe, Unsubscribe };
  struct Pending {
    Op op;
    std::string characteristic;
  };
  struct Service {
    std::unique_ptr<QLowEnergyService> service;
    bool ready = false;
    std::deque<Pending> pending;  // Qt answers a service's operations in the order they were asked
  };

  // Null unless connected and that service's details have been discovered.
  Service* Ready(const std::string& AService) {
    if (!connected_) return nullptr;
    const auto it = services_.find(AService);
    return it != services_.end() && it->second.ready ? &it->second : nullptr;
  }

  // A report that must come after the call that caused it, as every other report does.
  void Later(std::function<void()> AReport) {
    // The shared flag outlives this object, so a report queued before destruction checks it and is
    // skipped. The agent lives on the main thread, so the report runs there after the current
    // signal or call finishes.
    const auto alive = alive_;
    QMetaObject::invokeMethod(
        agent_.get(),
        [alive, AReport = std::move(AReport)] {
          if (*alive) AReport();
        },
        Qt::QueuedConnection);
  }

  // Reached from the timer with false or from the mode change with true; whichever comes first
  // finds power_ and reports, and the other finds it null and returns.
  void Powered(bool AOn) {
    powerLimit_.stop();
    if (!power_) return;
    power_->disconnect();
    power_.release()->deleteLater();  // we may be inside its signal
    if (OnPowered) OnPowered(AOn);
  }

  // The match is cleared before stopping so further updates of the same device do not stop the
  // scan again. The constructor connects only finished and errorOccurred, so the end of a stopped
  // scan is reported here directly.
  void Found(const QBluetoothDeviceInfo& AInfo) {
    if (!(AInfo.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
    if (OnDeviceFound) OnDeviceFound(D(AInfo));
    if (!stopAt_.isEmpty() && (AInfo.address().toString().compare(stopAt_, Qt::CaseInsensitive) == 0 ||
                               AInfo.name().compare(stopAt_, Qt::CaseInsensitive) == 0)) {
      stopAt_.clear();
      agent_->stop();
      ScanEnded();
    }
  }

  void ScanEnded() {
    if (OnScanEnded) OnScanEnded(Devices());
  }

  // An empty list is reported at once. Each service is keyed by its normalized UUID; one whose
  // object cannot be created stays in the map without a service and is skipped by DetailsArrived.
  // The last call covers the case where no service is still waiting.
  void ServicesListed() {
    const QList<QBluetoothUuid> listed = controller_->services();
    if (listed.isEmpty()) {
      if (OnServicesDiscovered) OnServicesDiscovered({});
      return;
    }
    for (const QBluetoothUuid& uuid : listed) {
      const std::string key = S(uuid);
      Service& s = services_[key];
      s.service.reset(controller_->createServiceObject(uuid));
      if (!s.service) continue;
      QLowEnergyService* q = s.service.get();
      QObject::connect(q, &QLowEnergyService::stateChanged, [this, key](QLowEnergyService::ServiceState st) {
        if (st == QLowEnergyService::RemoteServiceDiscovered) {
          services_[key].ready = true;
          DetailsArrived();
        }
      });
      QObject::connect(q, &QLowEnergyService::characteristicRead,
                       [this, key](const QLowEnergyCharacteristic& c, const QByteArray& v) {
                         // The pending read is taken before OnValue runs, so a read started from
                         // inside the callback queues behind an empty slot. Changes below are
                         // notifications and match no pending entry.
                         Done(key, Op::Read, S(c.uuid()));
                         if (OnValue) OnValue(key, S(c.uuid()), B(v), false, true);
                       });
      QObject::connect(q, &QLowEnergyService::characteristicChanged,
                       [this, key](const QLowEnergyCharacteristic& c, const QByteArray& v) {
                         if (OnValue) OnValue(key, S(c.uuid()), B(v), true, true);
                       });
      QObject::connect(q, &QLowEnergyService::characteristicWritten,
                       [this, key](const QLowEnergyCharacteristic& c, const QByteArray&) {
                         Done(key, Op::Write, S(c.uuid()));
                         if (OnWritten) OnWritten(key, S(c.uuid()), true);
                       });
      QObject::connect(q, &QLowEnergyService::descriptorWritten,
                       [this, key](const QLowEnergyDescriptor& d, const QByteArray& v) {
                         // Any value other than the disable value counts as a subscription. Done
                         // gets no characteristic and takes the oldest pending entry of that kind;
                         // when none is pending it returns an empty name and nothing is reported.
                         const bool on = v != QLowEnergyCharacteristic::CCCDDisable;
                         const std::string c = Done(key, on ? Op::Subscribe : Op::Unsubscribe, "");
                         if (OnSubscribed && !c.empty()) OnSubscribed(key, c, on, true);
                         (void)d;
                       });
      QObject::connect(q, &QLowEnergyService::errorOccurred, [this, key](QLowEnergyService::ServiceError e) {
        Failed(key, e);
      });
      q->discoverDetails();
    }
    DetailsArrived();
  }

  // Reported once every service's characteristics are known.
  void DetailsArrived() {
    // reported_ makes this fire once per connection; only Lost and DropController reset it.
    // Services without a ready state are left out of the names.
    if (reported_) return;
    for (const auto& [key, s] : services_)
      if (s.service && !s.ready) return;
    reported_ = true;
    std::vector<std::string> names;
    for (const auto& [key, s] : services_)
      if (s.ready) names.push_back(key);
    if (OnServicesDiscovered) OnServicesDiscovered(names);
  }

  // Takes the oldest pending operation of that kind; its characteristic.
  std::string Done(const std::string& AService, Op AOp, const std::string& ACharacteristic) {
    // E.g. pending [Write A, Read B, Read C] and Done(Read, "C") removes the third entry and
    // returns "C". With no match the given name comes back, so read and write reports still carry
    // it.
    auto& pending = services_[AService].pending;
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (it->op == AOp && (ACharacteristic.empty() || it->characteristic == ACharacteristic)) {
        const std::string c = it->characteristic;
        pending.erase(it);
        return c;
      }
    return ACharacteristic;
  }

  // Qt's service error names no characteristic, so the oldest pending operation of the failed kind
  // is taken as the one that failed. Other errors change no pending entry and report nothing.
  void Failed(const std::string& AService, QLowEnergyService::ServiceError AError) {
    auto& pending = services_[AService].pending;
    const auto take = [&](std::initializer_list<Op> ops) -> std::optional<Pending> {
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (std::find(ops.begin(), ops.end(), it->op) != ops.end()) {
          const Pending p = *it;
          pending.erase(it);
          return p;
        }
      return std::nullopt;
    };
    switch (AError) {
      case QLowEnergyService::CharacteristicReadError:
        // A failed read reports empty bytes with success false.
        if (const auto p = take({Op::Read}); p && OnValue) OnValue(AService, p->characteristic, {}, false, false);
        break;
      case QLowEnergyService::CharacteristicWriteError:
        if (const auto p = take({Op::Write}); p && OnWritten) OnWritten(AService, p->characteristic, false);
        break;
      case QLowEnergyService::DescriptorWriteError:
        if (const auto p = take({Op::Subscribe, Op::Unsubscribe}); p && OnSubscribed)
          OnSubscribed(AService, p->characteristic, p->op == Op::Subscribe, false);
        break;
      default:
        break;
    }
  }

  // The report depends on a controller existing, not on connected_, so a failed connection attempt
  // also reports, with its reason. The controller itself stays until the next Connect or the
  // destructor drops it.
  void Lost(const std::string& AReason) {
    const bool was = controller_ != nullptr;
    connected_ = false;
    reported_ = false;
    services_.clear();
    if (was && OnDisconnected) OnDisconnected(AReason);
  }

  // Called before each new connection and on destruction. Disconnecting the signals first keeps a
  // late disconnected signal from reaching Lost.
  void DropController() {
    services_.clear();
    if (controller_) {
      controller_->disconnect();  // no more signals from it
      if (controller_->state() != QLowEnergyController::UnconnectedState) controller_->disconnectFromDevice();
      controller_.release()->deleteLater();
    }
    connected_ = false;
    reported_ = false;
  }

  std::unique_ptr<QBluetoothDeviceDiscoveryAgent> agent_;
  std::unique_ptr<QLowEnergyController> controller_;
  std::unique_ptr<QBluetoothLocalDevice> power_;  // while the adapter is being switched on
  // Bounds the wait for the adapter's answer in PowerOn.
  QTimer powerLimit_;
  std::map<std::string, Service> services_;
  BleDevice device_;
  // Address or name that ends the current scan when seen; empty when none.
  QString stopAt_;
  std::string error_;
  bool connected_ = false;
  // Whether OnServicesDiscovered has already fired for this connection.
  bool reported_ = false;
  // Read by Later's queued reports; shared so it survives this object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// The caller owns the returned stack. Its Qt objects are made on the calling thread, which the
// file header expects to be the main thread.
BleStackPtr CreateSystemBleStack() { return std::make_unique<QtBleStack>(); }

}  // namespace platform
