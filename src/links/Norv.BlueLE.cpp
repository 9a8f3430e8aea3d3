/*
 * Turns a platform BLE stack into a link that scans for devices filtered by name, connects,
 * discovers services, subscribes to characteristics and runs reads and writes one at a time.
 * TBlueIOThread is a task queue driven by a 100 ms timer. Pass starts the head task through
 * OnExecuteRead or OnExecuteWrite, which TBlueLE points at StartRead and StartWrite. The stack's
 * reports then come back through StackValue or StackWritten to Confirm, which pops the task; a
 * head left unanswered is dropped. TBlueLE's state moves from bsDisconnected to bsDiscovering or
 * bsConnecting and on to bsConnected; Disconnect, reached from callers, stack reports and GiveUp,
 * brings it back while keeping bsNoBluetooth.
 */
#include "links/Norv.BlueLE.h"

#include <algorithm>
#include <stdexcept>

#include "support/Norv.Lang.h"
#include "base/Norv.Strings.h"

namespace {

constexpr int kPassMs = 100;
// With kPassMs this allows a started task about one second (ten passes) for its report before it
// is dropped.
constexpr int kPassesBeforeCancel = 10;
// Used both as the stack's scan limit and as the fallback timer's, so the scan ends even without
// the stack's report.
constexpr int kScanMs = 3000;
// An empty service list is asked for again, but not for ever.
constexpr int kServiceAttempts = 3;
// From Connect to the services found.
constexpr int kConnectMs = 15000;

}  // namespace

// ---- tasks

std::unique_ptr<TBlueIOTask> TBlueIOTask::CreateRead(std::string AServiceUUID, std::string ACharacteristicUUID) {
  return std::unique_ptr<TBlueIOTask>(
      new TBlueIOTask(std::move(AServiceUUID), std::move(ACharacteristicUUID), ioRead, {}));
}

std::unique_ptr<TBlueIOTask> TBlueIOTask::CreateSend(std::string AServiceUUID, std::string ACharacteristicUUID,
                                                     TBytes AData) {
  return std::unique_ptr<TBlueIOTask>(
      new TBlueIOTask(std::move(AServiceUUID), std::move(ACharacteristicUUID), ioSend, std::move(AData)));
}

TBlueIOThread::TBlueIOThread() {
  // The timer repeats, so Pass runs every kPassMs once Start is called.
  FTimer.setInterval(kPassMs);
  FTimer.callOnTimeout([this] { Pass(); });
}

TBlueIOThread::~TBlueIOThread() {
  // Stopped before the handlers are cleared, so no further pass calls into them.
  FTimer.stop();
  OnExecuteRead = nullptr;
  OnExecuteWrite = nullptr;
  OnTaskCancelled = nullptr;
}

void TBlueIOThread::Start() { FTimer.start(); }

void TBlueIOThread::Add(std::unique_ptr<TBlueIOTask> ATask) { FList.push_back(std::move(ATask)); }

void TBlueIOThread::AddFirst(std::unique_ptr<TBlueIOTask> ATask) {
  // A task already in flight keeps the head so its report still matches Confirm: [A running, B]
  // becomes [A, new, B].
  const bool busy = !FList.empty() && FList.front()->Processing;
  FList.insert(FList.begin() + (busy ? 1 : 0), std::move(ATask));
}

void TBlueIOThread::Clear() {
  FList.clear();
  // If a task is queued before the next Pass, that Pass starts nothing; if the list is still
  // empty, the Pass only resets the flag.
  FEndCurrentTask = true;
}

bool TBlueIOThread::Confirm(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, TIOType AIOType,
                            bool /*AConfirmOk*/) {
  // With no task in flight a report is accepted and nothing is popped. A report that does not
  // match the head, such as a late one for a dropped task, leaves the head in place. Success and
  // failure pop alike.
  if (FList.empty() || !FList.front()->Processing) return true;
  const TBlueIOTask& head = *FList.front();
  if (head.ServiceUUID() != AServiceUUID || head.CharacteristicUUID() != ACharacteristicUUID ||
      head.IOType() != AIOType)
    return false;
  FList.pop_front();
  return true;
}

void TBlueIOThread::Pass() {
  if (FList.empty()) {
    FEndCurrentTask = false;
    return;
  }
  if (FEndCurrentTask) {
    FEndCurrentTask = false;  // only the task current at the Clear is held back
    return;
  }
  TBlueIOTask* head = FList.front().get();
  if (head->Processing) {
    // FPasses was reset when the task started, so the task is dropped on the tenth pass after it
    // began.
    if (++FPasses < kPassesBeforeCancel) return;
    FPasses = 0;
    // Copied before pop_front frees the task.
    const std::string service = head->ServiceUUID(), characteristic = head->CharacteristicUUID();
    const TIOType type = head->IOType();
    FList.pop_front();
    if (OnTaskCancelled) OnTaskCancelled(service, characteristic, type);
    return;
  }
  // Marked before the handler runs, so a report arriving during the handler finds the head in
  // flight.
  head->Processing = true;
  FPasses = 0;
  // Copies: a handler may change the list.
  const std::string service = head->ServiceUUID(), characteristic = head->CharacteristicUUID();
  if (head->IOType() == ioSend) {
    const TBytes data = head->Data();
    if (OnExecuteWrite) OnExecuteWrite(service, characteristic, data);
  } else if (OnExecuteRead) {
    OnExecuteRead(service, characteristic);
  }
}

// ---- link

TBlueLE::TBlueLE(platform::BleStackPtr AStack) : FBle(std::move(AStack)) {
  // Refused before any handler is hooked.
  if (!FBle) throw std::invalid_argument("No BLE stack");
  FBle->OnDeviceFound = [this](const platform::BleDevice& d) { StackDeviceFound(d); };
  FBle->OnScanEnded = [this](const std::vector<platform::BleDevice>&) { StackScanEnded(); };
  FBle->OnConnected = [this] { StackConnected(); };
  FBle->OnServicesDiscovered = [this](const std::vector<std::string>& s) { StackServicesFound(s); };
  // The stack's fourth argument is ignored.
  FBle->OnValue = [this](const std::string& s, const std::string& c, const TBytes& v, bool, bool ok) {
    StackValue(s, c, v, ok);
  };
  FBle->OnWritten = [this](const std::string& s, const std::string& c, bool ok) { StackWritten(s, c, ok); };
  FBle->OnDisconnected = [this](const std::string&) { StackDisconnected(); };
  // Switched on, once more when the first attempt leaves it off.
  if (!FBle->PowerOn() && !FBle->PowerOn()) FState = bsNoBluetooth;
  FBlueIOThread.OnExecuteRead = [this](const std::string& s, const std::string& c) { StartRead(s, c); };
  FBlueIOThread.OnExecuteWrite = [this](const std::string& s, const std::string& c, const TBytes& d) {
    StartWrite(s, c, d);
  };
  // Dropped tasks are discarded without any report.
  FBlueIOThread.OnTaskCancelled = [](const std::string&, const std::string&, TIOType) {};
  FBlueIOThread.Start();
  FTimerConnect.setSingleShot(true);
  FTimerConnect.callOnTimeout([this] {
    // Acts only while services are still awaited; StackServicesFound stops the timer once they
    // arrive.
    if (FState == bsConnecting || FState == bsConnected) GiveUp();
  });
  if (FState != bsNoBluetooth) FState = bsDisconnected;
}

TBlueLE::~TBlueLE() {
  *FAlive = false;
  OnDeviceDiscovered = nullptr;
  OnConnected = nullptr;
  OnDisconnected = nullptr;
  OnDeviceDiscoveringEnd = nullptr;
  OnDataReaded = nullptr;
  OnSubscribbedDataReaded = nullptr;
  // The caller's handlers are cleared first, so this disconnection reaches none of them.
  Disconnect();
  FBle->DropReports();
  if (FBle->Scanning()) FBle->StopScan();
}

bool TBlueLE::Matches(const std::string& AName) const {
  if (FFilter.empty()) return true;
  const std::string upper = strs::UpperAscii(AName);
  // The filter is stored in capitals and matched as a substring: "DFU" matches "Dfu_SL4xxx". An
  // empty filter matches every name.
  return std::any_of(FFilter.begin(), FFilter.end(),
                     [&](const std::string& f) { return upper.find(f) != std::string::npos; });
}

void TBlueLE::DiscoverDevices(const std::vector<std::string>& ADeviceNames) {
  // Ignored while discovering, connecting or connected. bsNoBluetooth may try again, and the
  // power-on below is attempted when the stack reports itself unavailable.
  if (FState != bsDisconnected && FState != bsNoBluetooth) return;
  FFilter.clear();
  for (const auto& n : ADeviceNames) FFilter.push_back(strs::UpperAscii(n));
  if (!FBle->Unavailable().empty() && !FBle->PowerOn())
    throw std::runtime_error(TranslateText("Can't turn on bluetooth communication."));
  FBle->StartScan(kScanMs);
  FState = bsDiscovering;
  // A fresh timer for each scan, so a fallback left over from an earlier scan cannot end this one.
  FTimerDiscoverDevicesEnd = std::make_unique<QTimer>();
  FTimerDiscoverDevicesEnd->setSingleShot(true);
  FTimerDiscoverDevicesEnd->callOnTimeout([this] { StackScanEnded(); });
  FTimerDiscoverDevicesEnd->start(kScanMs);
}

void TBlueLE::StackDeviceFound(const platform::BleDevice& ADevice) {
  if (OnDeviceDiscovered && Matches(ADevice.name)) OnDeviceDiscovered(ADevice, ADevice.rssi);
}

void TBlueLE::StackScanEnded() {
  // Reached from the stack's end of scan and from the timer; both report.
  if (FTimerDiscoverDevicesEnd) {
    FTimerDiscoverDevicesEnd->stop();
    // Emptying the pointer makes the second of the two reports skip this block.
    FTimerDiscoverDevicesEnd.release()->deleteLater();  // may be the timer that is firing
  }
  // Only discovery falls back; a Connect made meanwhile keeps bsConnecting.
  if (FState == bsDiscovering) FState = bsDisconnected;
  if (!OnDeviceDiscoveringEnd) return;
  std::vector<platform::BleDevice> found;
  // Built again from the stack's whole device list, filtered as during the scan.
  for (const auto& d : FBle->Devices())
    if (Matches(d.name)) found.push_back(d);
  OnDeviceDiscoveringEnd(found);
}

void TBlueLE::Connect(const platform::BleDevice& ADevice) {
  // The scan is stopped before connecting, and the service retry count starts again.
  if (FBle->Scanning()) FBle->StopScan();
  FState = bsConnecting;
  FDevice = ADevice;
  FHasDevice = true;
  FServiceAttempts = 0;
  FTimerConnect.start(kConnectMs);
  FBle->Connect(ADevice.address);
}

void TBlueLE::Connect(const std::string& SerialNumber) {
  // Only devices the stack already knows from a scan are found; an unknown address does nothing
  // and reports nothing.
  for (const auto& d : FBle->Devices())
    if (d.address == SerialNumber) {
      Connect(d);
      return;
    }
}

void TBlueLE::StackConnected() {
  // A late report after Disconnect is ignored.
  if (!FHasDevice) return;
  // Usable for writes from here on; OnConnected follows once the services are known.
  FState = bsConnected;
  FDevice = FBle->Device();
  FBle->DiscoverServices();
}

void TBlueLE::StackServicesFound(const std::vector<std::string>& AServices) {
  if (!FHasDevice) return;
  if (AServices.empty()) {
    // With three attempts, the first and second empty lists ask again and the third gives up.
    if (++FServiceAttempts < kServiceAttempts) {
      FBle->DiscoverServices();
      return;
    }
    // A device that shows no services is of no use: give it up as gone.
    GiveUp();
    return;
  }
  FState = bsConnected;
  FTimerConnect.stop();
  if (OnConnected) OnConnected(FDevice);
}

void TBlueLE::Disconnect() {
  FTimerConnect.stop();
  // bsNoBluetooth survives a disconnect.
  FState = FState == bsNoBluetooth ? bsNoBluetooth : bsDisconnected;
  FBlueIOThread.Clear();
  if (FHasDevice) {
    // Unsubscribing needs a live connection; the list is cleared either way. Called again with no
    // device, this only clears the queue and the subscriptions.
    if (FBle->Connected())
      for (const auto& [service, characteristic] : FSubscriptions) FBle->Subscribe(service, characteristic, false);
    FBle->Disconnect();
    FHasDevice = false;
  }
  FSubscriptions.clear();
}

void TBlueLE::StackDisconnected() {
  // Every report of the stack counts, the one that answers our own Disconnect too.
  Disconnect();
  // Raised after the state is reset, so the handler sees bsDisconnected.
  if (OnDisconnected) OnDisconnected();
}

void TBlueLE::GiveUp() {
  // A stack with a connection reports its end; one still connecting may not.
  const bool stackReports = FBle->Connected();
  Disconnect();
  // Without this the caller would never learn that a connection still being set up was abandoned.
  if (!stackReports && OnDisconnected) OnDisconnected();
}

bool TBlueLE::HasCharacteristic(const std::string& AServiceUUID, const std::string& ACharacteristicUUID) const {
  return FHasDevice && FBle->Connected() && FBle->HasCharacteristic(AServiceUUID, ACharacteristicUUID);
}

void TBlueLE::Queue(std::unique_ptr<TBlueIOTask> ATask, bool AFirst) {
  if (AFirst)
    FBlueIOThread.AddFirst(std::move(ATask));
  else
    FBlueIOThread.Add(std::move(ATask));
}

void TBlueLE::Read(const std::string& AServiceUUID, const std::string& ACharacteristicUUID) {
  // Queued in any state, unlike writes; if the characteristic is missing, StartRead skips it and
  // the time-out drops the task.
  Queue(TBlueIOTask::CreateRead(AServiceUUID, ACharacteristicUUID), false);
}

void TBlueLE::Write(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, const TBytes& AData) {
  // Outside bsConnected the data is dropped without notice.
  if (FState == bsConnected) Queue(TBlueIOTask::CreateSend(AServiceUUID, ACharacteristicUUID, AData), false);
}

void TBlueLE::WriteNow(const std::string& AServiceUUID, const std::string& ACharacteristicUUID, const TBytes& AData) {
  // Goes to the front, but behind a task already in flight.
  if (FState == bsConnected) Queue(TBlueIOTask::CreateSend(AServiceUUID, ACharacteristicUUID, AData), true);
}

bool TBlueLE::IsSubscribed(const std::string& ACharacteristicUUID) const {
  // Matched by characteristic alone, so the same characteristic UUID under two services counts as
  // one subscription.
  return std::any_of(FSubscriptions.begin(), FSubscriptions.end(),
                     [&](const auto& s) { return s.second == ACharacteristicUUID; });
}

void TBlueLE::Subscribe(const std::string& AServiceUUID, const std::string& ACharacteristicUUID) {
  // A repeat, or a characteristic the connected stack lacks, is ignored; the entry is recorded
  // before the stack is asked.
  if (!FHasDevice || IsSubscribed(ACharacteristicUUID) || !HasCharacteristic(AServiceUUID, ACharacteristicUUID))
    return;
  FSubscriptions.emplace_back(AServiceUUID, ACharacteristicUUID);
  FBle->Subscribe(AServiceUUID, ACharacteristicUUID, true);
}

void TBlueLE::Unsubscribe(const std::string& AServiceUUID, const std::string& ACharacteristicUUID) {
  // Searches from the newest entry and removes only one; base() of the next reverse iterator
  // points at the matching element.
  for (auto it = FSubscriptions.rbegin(); it != FSubscriptions.rend(); ++it) {
    if (it->second != ACharacteristicUUID) continue;
    if (FHasDevice && FBle->Connected()) FBle->Subscribe(it->first, it->second, false);
    FSubscriptions.erase(std::next(it).base());
    return;
  }
  (void)AServiceUUID;
}

void TBlueLE::StartRead(const std::string& AService, const std::string& ACharacteristic) {
  // Otherwise the task is dropped by the time-out of the task list.
  if (HasCharacteristic(AService, ACharacteristic)) FBle->Read(AService, ACharacteristic);
}

void TBlueLE::StartWrite(const std::string& AService, const std::string& ACharacteristic, const TBytes& AData) {
  if (HasCharacteristic(AService, ACharacteristic))
    FBle->Write(AService, ACharacteristic, AData, platform::BleWrite::WithResponse);
}

void TBlueLE::StackValue(const std::string& AService, const std::string& ACharacteristic, const TBytes& AValue,
                         bool AOk) {
  // Values arriving before the connection is usable or after it ends are ignored.
  if (FState != bsConnected) return;
  const TDateTime now = TDateTime::Now();
  // A notification may complete a pending read of the same characteristic.
  if (IsSubscribed(ACharacteristic)) {
    FBlueIOThread.TryConfirm(AService, ACharacteristic, ioRead, AOk);
    if (OnSubscribbedDataReaded) OnSubscribbedDataReaded(ACharacteristic, now, AValue);
  } else {
    // A failed read still pops the task but gives no data.
    FBlueIOThread.Confirm(AService, ACharacteristic, ioRead, AOk);
    if (AOk && OnDataReaded) OnDataReaded(ACharacteristic, now, AValue);
  }
}

void TBlueLE::StackWritten(const std::string& AService, const std::string& ACharacteristic, bool AOk) {
  // Confirmed whatever AOk says; a refused write is not reported further.
  FBlueIOThread.Confirm(AService, ACharacteristic, ioSend, AOk);
}
