/*
 * Maps the sensor's data items to BLE services and characteristics, decodes incoming values,
 * builds command frames, and drives a TBlueLE link from the main thread. Stack callbacks wired in
 * the constructor feed LinkConnected, LinkDisconnected, LinkValue and LinkScanEnded, which update
 * FDeviceState and raise the link's events. Reads and writes pass through InTurn: a subscription
 * starts the single-shot FSettling timer, and requests that arrive while it runs, or while others
 * wait, go to FHeld until Settled replays them in order. A scan starts after a pause run by
 * FScanStart, and a failure to start is kept in FScanError for the next DiscoverDevices to throw.
 */
#include "links/SL47xx.Data.Phys.BLE.h"

#include <map>
#include <utility>

#include "support/Norv.Lang.h"
#include "support/uGlobals.h"

namespace ble {
namespace {

// Built once on first use; CharacteristicOf and ItemOf both search this table, so an identity item
// added here is both sent and recognised.
const std::map<TCmdID, std::string>& DeviceInformation() {
  static const std::map<TCmdID, std::string> table = {
      {cmdModelNumber, platform::BleUuid16(0x2A24)}, {cmdManufacturerName, platform::BleUuid16(0x2A29)},
      {cmdSerialNumber, platform::BleUuid16(0x2A25)}, {cmdFirmwareRev, platform::BleUuid16(0x2A26)},
      {cmdHardwareRev, platform::BleUuid16(0x2A27)}, {cmdSoftwareRev, platform::BleUuid16(0x2A28)},
  };
  return table;
}

// Four header bytes plus 251 make 255, the most the one-byte length field of a frame can state.
constexpr size_t kMaxPayload = 251;

}  // namespace

// Device Information items are checked first; every item without its own characteristic,
// cmdCommand included, falls back to the command characteristic, whose values Queue frames with
// CommandFrame.
std::pair<std::string, std::string> CharacteristicOf(TCmdID AItem) {
  if (const auto it = DeviceInformation().find(AItem); it != DeviceInformation().end())
    return {kDeviceInformation, it->second};
  if (AItem == cmdPressure) return {kSensorService, kPressureChar};
  if (AItem == cmdAlert) return {kSensorService, kAlertChar};
  return {kSensorService, kCommandChar};
}

// The command characteristic maps to cmdCommand; DecodeValue then takes the real item from the
// frame.
bool ItemOf(const std::string& ACharacteristic, TCmdID& AItem) {
  for (const auto& [item, uuid] : DeviceInformation())
    if (uuid == ACharacteristic) {
      AItem = item;
      return true;
    }
  if (ACharacteristic == kPressureChar) AItem = cmdPressure;
  else if (ACharacteristic == kAlertChar) AItem = cmdAlert;
  else if (ACharacteristic == kCommandChar) AItem = cmdCommand;
  else if (ACharacteristic == kDeviceNameChar) AItem = cmdDeviceName;
  else return false;
  return true;
}

bool DecodeValue(const std::string& ACharacteristic, const TBytes& AValue, bool ANotification, Incoming& AOut) {
  TCmdID item;
  if (!ItemOf(ACharacteristic, item)) return false;
  AOut = Incoming{item, AValue, false, {}};
  if (item == cmdCommand) {
    // A frame: AA, item, ignored, length. Anything else goes on whole as item 204.
    if (AValue.size() <= 3 || AValue[0] != 0xAA || AValue.size() < AValue[3]) return true;
    if (AValue[1] == 0) return true;
    AOut.item = ByteToCmdID(AValue[1]);
    // A notification's frame ends where its length says; a read keeps what follows.
    const size_t end = ANotification ? std::max<size_t>(AValue[3], 4) : AValue.size();
    // Example: the notification AA 05 00 06 01 02 03 gives end 6 and payload 01 02, dropping 03,
    // while a read keeps 01 02 03. A length byte under 4 gives end 4 and an empty payload; the
    // size check above keeps end within the value.
    AOut.payload.assign(AValue.begin() + 4, AValue.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  }
  // A size over 4 ensures bytes 1 to 4 exist for DecodeDateTime; values from a read never carry
  // the sensor's time.
  if (item == cmdAlert && ANotification && AValue.size() > 4) {
    // Bytes 1 to 4 are the sensor's time only for check, breathing, impact and fall events;
    // the other alarms carry their measured value there and keep the arrival time.
    const uint8_t code = AValue[0];
    if ((code >= atSealoraStart && code <= atDoubleBreathe) || code == atImpact || code == atFallProtection) {
      AOut.hasSensorTime = true;
      AOut.sensorTime = TGlobals::DecodeDateTime(AValue, 1);
    }
  }
  return true;
}

// Example: three payload bytes give AA, the item byte, 00, 07, then the payload.
std::optional<TBytes> CommandFrame(TCmdID AItem, const TBytes& APayload) {
  if (APayload.size() > kMaxPayload) return std::nullopt;
  TBytes frame = {0xAA, CmdIDToByte(AItem), 0x00, static_cast<uint8_t>(4 + APayload.size())};
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  return frame;
}

}  // namespace ble

TSL47xxDataPhysBLE::TSL47xxDataPhysBLE(void* AOwner, const std::string& AName, platform::BleStackPtr AStack)
    : ISL47xxDataPhys(AOwner, AName) {
  if (!AStack) throw EBluetoothUnavailable(TranslateText("No necessary permissions to use this application."),
                                           "no Bluetooth stack");
  FBlue = std::make_unique<TBlueLE>(std::move(AStack));
  // A state below bsDisconnected means the stack cannot be used; both failures throw before any
  // callback is wired.
  if (FBlue->State() < bsDisconnected)
    throw EBluetoothUnavailable(TranslateText("No necessary permissions to use this application."),
                                FBlue->BLE().Unavailable());
  // The callbacks capture this; the destructor resets FBlue itself so that they are gone before
  // the rest of the object.
  FBlue->OnConnected = [this](const platform::BleDevice& d) { LinkConnected(d); };
  FBlue->OnDisconnected = [this] { LinkDisconnected(); };
  FBlue->OnDataReaded = [this](const std::string& c, TDateTime t, const TBytes& d) { LinkValue(c, t, d, false); };
  FBlue->OnSubscribbedDataReaded = [this](const std::string& c, TDateTime t, const TBytes& d) {
    LinkValue(c, t, d, true);
  };
  FBlue->OnDeviceDiscoveringEnd = [this](const std::vector<platform::BleDevice>& d) { LinkScanEnded(d); };
  // Single shot: each subscription restarts it, and its timeout releases the held requests through
  // Settled.
  FSettling.setSingleShot(true);
  FSettling.setTimerType(Qt::PreciseTimer);
  FSettling.callOnTimeout([this] { Settled(); });
}

// Cleared first, so a Settled loop whose held request destroys this object sees it and stops
// touching members.
TSL47xxDataPhysBLE::~TSL47xxDataPhysBLE() {
  *FAlive = false;
  FScanStart.Cancel();
  DropHeld();
  FBlue.reset();  // closes a connection still open: BlueZ would keep it up for others to find busy
}

void TSL47xxDataPhysBLE::DiscoverDevices() {
  // The stored error is thrown once: std::exchange empties FScanError as it throws.
  if (!FScanError.empty()) throw std::runtime_error(std::exchange(FScanError, {}));
  if (FScanStart.Running()) return;  // a scan is about to start
  platform::BleStack& stack = FBlue->BLE();
  if (!stack.Unavailable().empty()) stack.PowerOn();
  // The adapter settles after switching on.
  FScanStart.Pause(500).Do([this] { StartScan(); }).Start();
}

void TSL47xxDataPhysBLE::StartScan() {
  platform::BleStack& stack = FBlue->BLE();
  const std::vector<std::string> filter = {"SL4710", "SL4711", "SL4720"};
  // A failed start is retried once, after powering the adapter on again if the stack reports it
  // unavailable.
  try {
    try {
      FBlue->DiscoverDevices(filter);
    } catch (const std::runtime_error&) {
      if (!stack.Unavailable().empty()) stack.PowerOn();
      FBlue->DiscoverDevices(filter);
    }
  } catch (const std::runtime_error& e) {
    // Nobody waits in DiscoverDevices any more: the search ends with nothing, and the next one fails.
    FScanError = e.what();
    LinkScanEnded({});
    return;
  }
  // The state changes only if the stack actually entered discovery.
  if (FBlue->State() == bsDiscovering) FDeviceState = dsDiscovering;
}

void TSL47xxDataPhysBLE::LinkScanEnded(const std::vector<platform::BleDevice>& ADevices) {
  // Only a running search becomes dsDiscovered, so a scan ending during a connection leaves that
  // state alone; devices are keyed by address, the first of equal addresses kept.
  if (FDeviceState == dsDiscovering) FDeviceState = dsDiscovered;
  TDevicesDict devices;
  for (const auto& d : ADevices) devices.emplace(d.address, d.name);
  RaiseDiscovered(devices);
}

void TSL47xxDataPhysBLE::Connect(const std::string& SerialNumber) {
  if (IsConnected()) return;
  FBlue->Connect(SerialNumber);
  // dsConnecting is set only if the stack took the request.
  if (FBlue->State() == bsConnecting || FBlue->State() == bsConnected) FDeviceState = dsConnecting;
}

void TSL47xxDataPhysBLE::LinkConnected(const platform::BleDevice& ADevice) {
  FDeviceID = ADevice.address;
  FName = ADevice.name;
  FDeviceState = dsConnected;
  RaiseConnected();
}

void TSL47xxDataPhysBLE::Disconnect() {
  DropHeld();  // nothing meant for this sensor may reach the next one
  // Held requests are dropped even when nothing is connected or connecting.
  if (!IsConnected() && FBlue->State() != bsConnecting) return;
  // The three items Read subscribes to are unsubscribed before the link closes.
  for (TCmdID item : {cmdPressure, cmdAlert, cmdCommand}) {
    const auto [service, characteristic] = ble::CharacteristicOf(item);
    FBlue->Unsubscribe(service, characteristic);
  }
  FDeviceState = dsDisconnected;
  // The stack's report of the closed connection raises OnDisconnected.
  FBlue->Disconnect();
}

void TSL47xxDataPhysBLE::LinkDisconnected() {
  // Runs for any disconnection the stack reports; the state is reset before RaiseDisconnected, so
  // its handlers already see dsDisconnected.
  DropHeld();
  FBlue->Disconnect();
  FDeviceState = dsDisconnected;
  RaiseDisconnected();
}

void TSL47xxDataPhysBLE::InTurn(std::function<void()> ARequest) {
  // Holding whenever anything waits keeps order: a new request never overtakes a held one.
  if (FSettling.isActive() || !FHeld.empty())
    FHeld.push_back(std::move(ARequest));
  else
    ARequest();
}

void TSL47xxDataPhysBLE::Settled() {
  // The copy keeps the flag alive even if a replayed request destroys this object.
  const auto alive = FAlive;
  // A held subscription starts a new pause: what follows it waits again.
  while (!FHeld.empty() && !FSettling.isActive()) {
    const auto request = std::move(FHeld.front());
    FHeld.pop_front();
    request();
    if (!*alive) return;
  }
}

void TSL47xxDataPhysBLE::DropHeld() {
  FSettling.stop();
  FHeld.clear();
}

// Queued like any request, so AThen runs only after the subscriptions before it have settled.
void TSL47xxDataPhysBLE::WhenSettled(std::function<void()> AThen) { InTurn(std::move(AThen)); }

void TSL47xxDataPhysBLE::Read(TCmdID DataType) {
  InTurn([this, DataType] { ReadNow(DataType); });
}

void TSL47xxDataPhysBLE::ReadNow(TCmdID DataType) {
  if (DataType == cmdPressure || DataType == cmdCommand || DataType == cmdAlert) {
    const auto [service, characteristic] = ble::CharacteristicOf(DataType);
    FBlue->Subscribe(service, characteristic);
    FSettling.start(100);  // the subscription settles before the next request
    return;
  }
  if (DataType == cmdDeviceName) {
    // The name the stack reports; nothing goes to the sensor.
    if (GetOnDataReaded() && IsConnected())
      RaiseDataReaded(TDateTime::Now(), cmdDeviceName, TGlobals::String_ToData(FBlue->Device().name));
    return;
  }
  const auto [service, characteristic] = ble::CharacteristicOf(DataType);
  // Device Information items are read directly; every other item is asked for with an empty
  // command frame.
  if (characteristic != ble::kCommandChar) {
    FBlue->Read(service, characteristic);
    return;
  }
  Queue(DataType, {}, false);
}

void TSL47xxDataPhysBLE::Queue(TCmdID DataType, const TBytes& AData, bool ANow) {
  if (!IsConnected()) return;
  const auto [service, characteristic] = ble::CharacteristicOf(DataType);
  TBytes value = AData;
  // Only command values are framed; the other characteristics receive AData as it is.
  if (characteristic == ble::kCommandChar) {
    const auto frame = ble::CommandFrame(DataType, AData);
    if (!frame) return;  // cannot be framed; the session never builds such a payload
    value = *frame;
  }
  if (ANow)
    FBlue->WriteNow(service, characteristic, value);
  else
    FBlue->Write(service, characteristic, value);
}

void TSL47xxDataPhysBLE::DoWrite(TCmdID DataType, const TBytes& AData) {
  // AData is captured by value because the request may run after this call returns.
  InTurn([this, DataType, AData] { Queue(DataType, AData, false); });
}

void TSL47xxDataPhysBLE::WriteNow(TCmdID DataType, const TBytes& AData) {
  InTurn([this, DataType, AData] { Queue(DataType, AData, true); });
}

void TSL47xxDataPhysBLE::DoWriteText(TCmdID DataType, const std::string& AValue) {
  if (!AValue.empty()) DoWrite(DataType, TGlobals::String_ToData(AValue));
}

void TSL47xxDataPhysBLE::LinkValue(const std::string& ACharacteristic, TDateTime ADateTime, const TBytes& AData,
                                   bool ANotification) {
  if (!GetOnDataReaded()) return;
  ble::Incoming in;
  if (!ble::DecodeValue(ACharacteristic, AData, ANotification, in)) return;
  // The sensor's own time replaces the stack's arrival time when the alert carries it.
  RaiseDataReaded(in.hasSensorTime ? in.sensorTime : ADateTime, in.item, in.payload);
}
