/*
 * Runs one sensor session over several links, each held by key in FConnectors: the constructor
 * builds the CONN_BLE and CONN_FTDI links from factories, and the cloud link is made later, once
 * the device's type and serial number are known. Each link's callbacks lead to a Phys* handler,
 * which finds the link's key, decodes the item, updates the session fields and publishes a session
 * event to FEvents and then to the On* members. After a local link connects, ReadDeviceInfo queues
 * paced reads in FStartup and announces the connection only when they have run. Stored reports
 * arrive in three parts, which ApplyHistoryPart joins into history records.
 */
#include "model/SL47xx.Data.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/CodePage.h"
#include "base/DeviceClock.h"

namespace {

// Values are compared and sent at a resolution of one hundredth. The small
// allowance keeps a float such as 20.07f (20.0699997...) from losing a hundredth.
int64_t Hundredths(float value) { return static_cast<int64_t>(std::trunc(static_cast<double>(value) * 100.0 + 1e-3)); }

// Only the two local keys count; the cloud key and any other key do not.
bool IsLocalKey(const std::string& key) { return key == CONN_BLE || key == CONN_FTDI; }

}  // namespace

// ---- creation and teardown

TSL47xxDeviceData::TSL47xxDeviceData(TTransportFactories AFactories) : FFactories(std::move(AFactories)) {
  // A Bluetooth factory that throws is caught. An ETransportUnavailable keeps both its message and
  // its reason, any other std::exception uses its text for both, and anything else records
  // nothing. The erase leaves no key behind whichever step threw.
  if (const auto it = FFactories.find(CONN_BLE); it != FFactories.end() && it->second) {
    try {
      Register(CONN_BLE, it->second(this, CONN_BLE));
    } catch (const ETransportUnavailable& e) {
      // No usable Bluetooth: the session goes on with the other links, and the front ends can say why.
      FConnectors.erase(CONN_BLE);
      FBleUnavailable = {e.what(), e.Reason};
    } catch (const std::exception& e) {
      FConnectors.erase(CONN_BLE);
      FBleUnavailable = {e.what(), e.what()};
    } catch (...) {
      FConnectors.erase(CONN_BLE);
    }
  }
  // The CONN_FTDI factory is not guarded, so a throw from it leaves the constructor.
  if (const auto it = FFactories.find(CONN_FTDI); it != FFactories.end() && it->second)
    Register(CONN_FTDI, it->second(this, CONN_FTDI));
}

// FAlive goes false first, so a Publish already running skips the On* members. FTearingDown then
// lets only TSessionReportsRead through. Disconnect's ResetReportCounts still reaches FEvents
// listeners. Unwiring afterwards stops links from calling into the session being destroyed.
TSL47xxDeviceData::~TSL47xxDeviceData() {
  *FAlive = false;
  FTearingDown = true;
  FStartup.Cancel();
  // The window hears nothing of the teardown.
  OnDevicesDiscovered = nullptr;
  OnReceivedAlert = nullptr;
  OnReceivedPressure = nullptr;
  OnReceivedCmdAnswer = nullptr;
  OnReceivedData = nullptr;
  OnConnected = nullptr;
  OnDisconnected = nullptr;
  OnCloudSend = nullptr;
  Disconnect();
  for (auto& [key, transport] : Snapshot()) Unwire(*transport);
  FConnectors.clear();
}

// A null transport throws before anything is stored. A key already present is replaced.
void TSL47xxDeviceData::Register(const std::string& Key, const TSL47xxDataPhysPtr& Transport) {
  if (!Transport) throw std::runtime_error("No transport for " + Key);
  FConnectors[Key] = Transport;
  Wire(*Transport);
}

// Each lambda captures this, so a link must be unwired before the session goes away or is dropped
// from FConnectors.
void TSL47xxDeviceData::Wire(ISL47xxDataPhys& T) {
  T.SetOnDiscoveredDevices([this](ISL47xxDataPhys* s, const TDevicesDict& d) { PhysDevicesDiscovered(s, d); });
  T.SetOnConnected([this](ISL47xxDataPhys* s) { PhysConnected(s); });
  T.SetOnDisconnected([this](ISL47xxDataPhys* s) { PhysDisconnected(s); });
  T.SetOnDataReaded(
      [this](ISL47xxDataPhys* s, TDateTime t, TCmdID id, const TBytes& d) { PhysDataReaded(s, t, id, d); });
  T.SetOnDataWritten([this](ISL47xxDataPhys* s, TCmdID id) { PhysDataWritten(s, id); });
}

void TSL47xxDeviceData::Unwire(ISL47xxDataPhys& T) {
  T.SetOnDiscoveredDevices(nullptr);
  T.SetOnConnected(nullptr);
  T.SetOnDisconnected(nullptr);
  T.SetOnDataReaded(nullptr);
  T.SetOnDataWritten(nullptr);
}

// ---- lookups

TSL47xxDataPhysPtr TSL47xxDeviceData::Find(const std::string& Key) const {
  const auto it = FConnectors.find(Key);
  return it == FConnectors.end() ? nullptr : it->second;
}

bool TSL47xxDeviceData::IsConnectorConnected(const std::string& Key) const {
  const auto t = Find(Key);
  return t && t->IsConnected();
}

// The loops run over this copy, so a callback that erases a connector does not invalidate them,
// and the shared_ptr copies keep each link alive until the loop ends.
std::vector<std::pair<std::string, TSL47xxDataPhysPtr>> TSL47xxDeviceData::Snapshot() const {
  return {FConnectors.begin(), FConnectors.end()};
}

// This is a linear search by pointer. It returns empty for null or for a sender no longer
// registered, and the handlers treat empty as nothing to do.
std::string TSL47xxDeviceData::ConnectorName(const ISL47xxDataPhys* Sender) const {
  if (!Sender) return {};
  for (const auto& [key, transport] : FConnectors)
    if (transport.get() == Sender) return key;
  return {};
}

// ---- searching and connecting

void TSL47xxDeviceData::DiscoverDevices(const std::string& AConnector) {
  // Only local links whose search throws are collected. A cloud failure is swallowed and the link
  // is kept. An empty AConnector searches every link.
  std::vector<std::string> failed;
  for (const auto& [key, transport] : Snapshot()) {
    if (!AConnector.empty() && key != AConnector) continue;
    try {
      transport->DiscoverDevices();
    } catch (...) {
      if (IsLocalKey(key)) failed.push_back(key);
    }
  }
  // Removal waits until every search has been tried.
  for (const auto& key : failed) {
    if (auto t = Find(key)) Unwire(*t);
    FConnectors.erase(key);
  }
}

void TSL47xxDeviceData::Connect(const std::string& Connector, const std::string& ADeviceSerialNumber) {
  // The cloud starts connecting first when its state is below dsConnecting, for example
  // dsServerError or dsDisconnected.
  if (auto cloud = Find(CONN_CLOUD); cloud && !cloud->IsConnected() && cloud->DeviceState() < dsConnecting)
    cloud->Connect(Policy().CloudAddress);
  ResetReportCounts();
  // The key is kept once a transport's Connect has returned; one that throws leaves the last key.
  if (Connector.empty()) {
    // With no connector named, links are tried in key order, skipping the cloud, and
    // IsDevConnected is checked before each one.
    for (const auto& [key, transport] : Snapshot()) {
      if (key == CONN_CLOUD || IsDevConnected()) continue;
      transport->Connect(ADeviceSerialNumber);
      FDeviceAddress = ADeviceSerialNumber;
    }
  } else if (auto transport = Find(Connector); transport && !IsDevConnected()) {
    transport->Connect(ADeviceSerialNumber);
    FDeviceAddress = ADeviceSerialNumber;
  }
}

void TSL47xxDeviceData::Disconnect() {
  // Cancelling first keeps queued start-up reads from reaching links that are being closed.
  FStartup.Cancel();
  ResetReportCounts();
  for (const auto& [key, transport] : Snapshot()) transport->Disconnect();
}

// ---- transport callbacks

void TSL47xxDeviceData::PhysDevicesDiscovered(ISL47xxDataPhys* Sender, const TDevicesDict& Devices) {
  const std::string key = ConnectorName(Sender);
  if (!key.empty()) Publish(TSessionDevicesDiscovered{key, Devices});
}

void TSL47xxDeviceData::PhysConnected(ISL47xxDataPhys* Sender) {
  const std::string key = ConnectorName(Sender);
  if (key.empty()) return;
  const auto transport = Find(key);  // keeps it alive while handlers run
  // The ID is taken from whichever link connected, the cloud included.
  FDeviceID = transport->DeviceID();
  if (IsLocalKey(key)) {
    ReadDeviceInfo(key);
  } else if (key == CONN_CLOUD) {
    ConnectCloud(Policy().UseCloud);
  }
}

void TSL47xxDeviceData::PhysDisconnected(ISL47xxDataPhys* Sender) {
  const std::string key = ConnectorName(Sender);
  if (!key.empty() && key == FStartupKey) FStartup.Cancel();  // the rest of its start-up reads has nowhere to go
  if (!key.empty()) Publish(TSessionDisconnected{key});
}

void TSL47xxDeviceData::PhysDataWritten(ISL47xxDataPhys* Sender, TCmdID /*DataType*/) {
  if (IsCloudSender(Sender)) Publish(TSessionCloudSend{});
}

// ---- start-up reads

void TSL47xxDeviceData::ReadDeviceInfo(const std::string& Connector) {
  // A new sequence cancels any earlier one, whichever link it served. Resetting FDefaultWearerSent
  // lets the default wearer go out once for this connection.
  FStartup.Cancel();
  FDefaultWearerSent = false;
  FStartupKey = Connector;
  const auto t = Find(Connector);
  if (!t) return;
  // A pause lets the event loop run: the link may close, or another take its key, meanwhile.
  const auto gone = [this, Connector, link = std::weak_ptr<ISL47xxDataPhys>(t)] {
    const auto now = link.lock();
    return !now || Find(Connector) != now || !now->IsConnected();
  };
  // Until the link has let out what it was given: over Bluetooth a subscription
  // holds the link for a while of its own.
  const auto settled = [&] {
    // The runner waits until the link calls resume.
    FStartup.Await([link = std::weak_ptr<ISL47xxDataPhys>(t)](base::TStepRunner::TResume resume) {
      if (const auto now = link.lock()) now->WhenSettled(std::move(resume));
    });
  };
  // Each pause first waits for the link to settle, then for msecs, and cancels the sequence if the
  // link has closed or lost its key.
  const auto pause = [&](int msecs) {
    settled();
    FStartup.Pause(msecs);
    FStartup.Do([this, gone] {
      if (gone()) FStartup.Cancel();
    });
  };
  // The link is looked up by key when the step runs, not when it is queued.
  const auto read = [&](TCmdID id) {
    FStartup.Do([this, Connector, id] {
      if (const auto now = Find(Connector)) now->Read(id);
    });
  };
  // CONN_BLE first reads command, alert and device name, 100 ms apart. CONN_FTDI reads the name
  // and pauses once.
  if (Connector == CONN_BLE) {
    read(cmdCommand);
    pause(100);
    read(cmdAlert);
    pause(100);
    read(cmdDeviceName);
  } else if (Connector == CONN_FTDI) {
    read(cmdDeviceName);
    pause(100);
  }
  for (TCmdID id : {cmdModelNumber, cmdManufacturerName, cmdHardwareRev, cmdFirmwareRev, cmdSoftwareRev,
                    cmdSerialNumber, cmdSensors, cmdFunctionality})
    read(id);
  FStartup.Do([this] { AskMACAddress(); });
  for (TCmdID id : {cmdReportsAvailable, cmdBatteryLevel, cmdDateTime, cmdDateTime, cmdAGM, cmdPressure}) read(id);
  if (Connector == CONN_FTDI) read(cmdMACAddress);
  FStartup.Do([this] {
    AskSensors();
    AskDeviceFunctionality();
  });
  read(cmdThreshold);
  read(cmdAlgSensitivity);
  settled();  // the reads have gone out
  // The completion step publishes TSessionConnected with a flag a listener may clear. A cleared
  // flag disconnects the link.
  FStartup.Start([this, Connector, gone] {
    if (gone()) return;
    const auto transport = Find(Connector);  // keeps it alive while handlers run
    bool accepted = true;
    Publish(TSessionConnected{Connector, &accepted});
    if (!accepted) transport->Disconnect();
  });
}

// ---- commands

void TSL47xxDeviceData::AskAll(TCmdID DataType) {
  // Every link except the cloud is asked.
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD) transport->Read(DataType);
}

void TSL47xxDeviceData::AskDFUMode() {
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD) transport->Write(cmdDFUMode, TBytes{});
}

// The write goes to CONN_BLE, then CONN_FTDI, to whichever exists. Now puts it ahead of anything
// queued.
void TSL47xxDeviceData::SendToLocal(TCmdID DataType, const TBytes& AData, bool Now) {
  for (const std::string& key : {CONN_BLE, CONN_FTDI})
    if (const auto t = Find(key)) {
      if (Now)
        t->WriteNow(DataType, AData);
      else
        t->Write(DataType, AData);
    }
}

void TSL47xxDeviceData::SetDeviceName(const std::string& V) {
  // The comparison is against the user part of the stored name. The stored name becomes type, "_"
  // and V cut by Utf8Left to 16, for example "SL4720_Anna", while the wire carries only V.
  if (codec::UserPart(FDeviceName) == V) return;
  FDeviceName = base::Utf8Left(FDeviceType + "_" + V, 16);
  SendToLocal(cmdSetDeviceName, bytes::FromText(V));
}

void TSL47xxDeviceData::SetAlgSensitivity(float V) {
  // Values are compared in hundredths: 0.504 and 0.505 both give 50, so nothing is sent. The
  // payload is the uint16 hundredths, for example 1.25 to 125, followed by the mask byte.
  if (Hundredths(FAlgSensitivity) == Hundredths(V)) return;
  FAlgSensitivity = V;
  TBytes data = bytes::FromUInt16(static_cast<uint16_t>(Hundredths(V)));
  data.push_back(codec::MaskToByte(FMaskType));
  SendToLocal(cmdSetAlgSensitivity, data);
}

void TSL47xxDeviceData::SetSLActivatPt(float V) {
  if (Hundredths(FSLActivatPt) == Hundredths(V)) return;
  // The range check follows the equality test, so a value equal to the stored one returns without
  // throwing.
  if (!(V >= 20.0f && V <= 80.0f)) throw std::invalid_argument("Wrong Threshold value");
  FSLActivatPt = V;
  SendToLocal(cmdSetThreshold, bytes::FromUInt16(static_cast<uint16_t>(Hundredths(V))));
}

void TSL47xxDeviceData::SetUserName(const std::string& V) {
  // There is no change check. The name is cut to 10 and written as text to every link, the cloud
  // included.
  FUserName = base::Utf8Left(V, 10);
  for (const auto& [key, transport] : Snapshot()) transport->Write(cmdUserName, FUserName);
}

void TSL47xxDeviceData::SetDateTime(TDateTime V) {
  if (V == FDateTime) return;
  FDateTime = V;
  // The clock goes out ahead of queued writes.
  SendToLocal(cmdClock, deviceclock::Encode(V, true), true);
}

void TSL47xxDeviceData::SetPressure(int32_t V) {
  FPressure = V;
  // Pressure goes only to the cloud, as decimal text, for example -12 as "-12".
  if (const auto cloud = Find(CONN_CLOUD)) cloud->Write(cmdPressure, std::to_string(V));
}

// ---- cloud hook-up

void TSL47xxDeviceData::HandOverToCloud(ISL47xxCloudPhys& Cloud) {
  // The user name is handed over only for a 4720. The phone ID is empty when the policy has no
  // PhoneID function.
  if (Is4720()) Cloud.SetUserName(FUserName);
  Cloud.SetDevice_Type(FDeviceType);
  const TSessionPolicy policy = Policy();
  Cloud.SetPhone_ID(policy.PhoneID ? policy.PhoneID() : std::string());
  Cloud.SetDevice_ID(FSerialNumber);
}

void TSL47xxDeviceData::ConnectCloud(bool AConnect) {
  // Nothing happens when the cloud is already in the requested state. Unwiring before the erase
  // keeps the dropped link from calling the session.
  if (CloudConnected() == AConnect) return;
  if (!AConnect) {
    if (const auto cloud = Find(CONN_CLOUD)) {
      cloud->Disconnect();
      Unwire(*cloud);
      cloud->Disconnect();
      FConnectors.erase(CONN_CLOUD);
    }
    return;
  }
  // Without type and serial number the call returns. The serial-number answer in PhysDataReaded
  // calls it again.
  if (FDeviceType.empty() || FSerialNumber.empty()) return;
  auto cloud = Find(CONN_CLOUD);
  if (!cloud) {
    const auto it = FFactories.find(CONN_CLOUD);
    if (it == FFactories.end() || !it->second) return;
    try {
      cloud = it->second(this, CONN_CLOUD);
    } catch (...) {
      return;  // cloud failures stay silent
    }
    if (!cloud) return;
    Register(CONN_CLOUD, cloud);
  }
  // Identity is handed over only to an ISL47xxCloudPhys, but Connect runs either way.
  if (auto* c = dynamic_cast<ISL47xxCloudPhys*>(cloud.get())) HandOverToCloud(*c);
  cloud->Connect(Policy().CloudAddress);
}

bool TSL47xxDeviceData::CloudConnected() const { return IsConnectorConnected(CONN_CLOUD); }

// The cloud is dropped without being disconnected.
void TSL47xxDeviceData::ForgetCloud() {
  if (const auto cloud = Find(CONN_CLOUD)) {
    Unwire(*cloud);
    FConnectors.erase(CONN_CLOUD);
  }
}

void TSL47xxDeviceData::SetLocation(double ALatitude, double ALongitude) {
  if (auto* c = dynamic_cast<ISL47xxCloudPhys*>(Find(CONN_CLOUD).get())) c->SetLocation(ALatitude, ALongitude);
}

// ---- incoming data

std::string TSL47xxDeviceData::FormatMACAddress(const TBytes& AData, size_t AStart) {
  return codec::FormatMACAddress(AData, AStart);
}

bool TSL47xxDeviceData::AlertGoesToCloud(TAlertType Alert, bool Is4710) {
  // Over-breathing and double-breathe alerts always go to the cloud. Other alarm alerts go only
  // when the device is not a 4710.
  if (Alert == atOverBreathing || Alert == atDoubleBreathe) return true;
  return !Is4710 && IsAlarmAlert(Alert);
}

void TSL47xxDeviceData::Publish(const TSessionEvent& AEvent) {
  // The window hears nothing of the teardown; the end of a read still reaches the listeners.
  if (FTearingDown && !std::holds_alternative<TSessionReportsRead>(AEvent)) return;
  // The shared flag is copied, so it can still be read after a listener ends the session. On*
  // members are then skipped.
  const auto alive = FAlive;  // a listener may end the session
  FEvents.Publish(AEvent);
  if (*alive) RaiseOnMembers(AEvent);
}

void TSL47xxDeviceData::RaiseOnMembers(const TSessionEvent& AEvent) {
  // Each event goes to its matching member, if assigned. TSessionReportsRead has no member.
  if (const auto* e = std::get_if<TSessionPressure>(&AEvent)) {
    if (OnReceivedPressure) OnReceivedPressure(this, e->Connector, e->DateTime, e->Pressure);
  } else if (const auto* a = std::get_if<TSessionAlert>(&AEvent)) {
    if (OnReceivedAlert) OnReceivedAlert(this, a->Connector, a->DateTime, a->Alert, a->Data);
  } else if (const auto* c = std::get_if<TSessionCmdAnswer>(&AEvent)) {
    if (OnReceivedCmdAnswer) OnReceivedCmdAnswer(this, c->Connector, c->CmdID, c->Data);
  } else if (const auto* d = std::get_if<TSessionStaticData>(&AEvent)) {
    if (OnReceivedData) OnReceivedData(this, d->Connector, d->DataType);
  } else if (const auto* o = std::get_if<TSessionConnected>(&AEvent)) {
    if (OnConnected) OnConnected(this, o->Connector, *o->Accepted);
  } else if (const auto* x = std::get_if<TSessionDisconnected>(&AEvent)) {
    if (OnDisconnected) OnDisconnected(this, x->Connector);
  } else if (const auto* f = std::get_if<TSessionDevicesDiscovered>(&AEvent)) {
    if (OnDevicesDiscovered) OnDevicesDiscovered(this, f->Connector, f->Devices);
  } else if (std::holds_alternative<TSessionCloudSend>(AEvent)) {
    if (OnCloudSend) OnCloudSend(this);
  }
}

void TSL47xxDeviceData::PhysDataReaded(ISL47xxDataPhys* Sender, TDateTime DateTime, TCmdID DataType,
                                       const TBytes& AData) {
  const std::string connector = ConnectorName(Sender);
  const bool fromCloud = connector == CONN_CLOUD;
  // A sender that is not registered gives an empty connector and a null keepAlive.
  const auto keepAlive = Find(connector);  // a handler may drop the connector meanwhile
  const auto answered = [&] { Publish(TSessionCmdAnswer{connector, DataType, AData}); };
  const codec::TDecoded decoded = codec::Decode(DataType, AData);

  if (const auto* identity = std::get_if<codec::TIdentityText>(&decoded)) {
    // Identity text from the cloud is ignored. Other item types return without publishing.
    if (fromCloud) return;
    switch (DataType) {
      case cmdDeviceName: FDeviceName = identity->Text; break;
      case cmdManufacturerName: FManufacturerName = identity->Text; break;
      case cmdSerialNumber: FSerialNumber = identity->Text; break;
      case cmdFirmwareRev: FFirmwareRev = identity->Text; break;
      case cmdHardwareRev: FHardwareRev = identity->Text; break;
      case cmdSoftwareRev: FSoftwareRev = identity->Text; break;
      default: return;
    }
    // The model part of the name becomes the device type.
    if (DataType == cmdDeviceName) FDeviceType = codec::ModelPart(FDeviceName);
    if (DataType == cmdSerialNumber) {
      const TSessionPolicy policy = Policy();
      // The serial-number answer turns the cloud on or off as the policy says. When UseCloud is
      // off, ConnectCloud(false) drops a cloud link.
      ConnectCloud(policy.UseCloud && !FSerialNumber.empty());
    }
    Publish(TSessionStaticData{connector, DataType});
    // Once a connection: a late answer to a repeated name request must not undo a wearer chosen meanwhile.
    if (DataType == cmdDeviceName && Is4720() && !FDefaultWearerSent) {
      FDefaultWearerSent = true;
      SetUserName(Policy().DefaultUserName);
    }
    return;
  }
  if (const auto* pressure = std::get_if<codec::TPressure>(&decoded)) {
    if (fromCloud || !pressure->Value) return;  // an empty value is no sample
    FPressure = *pressure->Value;
    Publish(TSessionPressure{connector, DateTime, FPressure});
    return;
  }
  // These branches store the value and fall through to the answer at the end.
  if (const auto* battery = std::get_if<codec::TBattery>(&decoded)) {
    FBatteryLevel = battery->Level;
  } else if (const auto* mac = std::get_if<codec::TMACAddress>(&decoded)) {
    FMACAddress = mac->Text;
  } else if (const auto* sensors = std::get_if<codec::TSensorsCaps>(&decoded)) {
    // A capability set is replaced only when a record came.
    if (sensors->Record) FSensors.Assign(&*sensors->Record);
  } else if (const auto* functions = std::get_if<codec::TFunctionalityCaps>(&decoded)) {
    if (functions->Record) FDeviceFunctionality.Assign(&*functions->Record);
  } else if (const auto* climate = std::get_if<codec::TTempHumid>(&decoded)) {
    if (fromCloud) return;
    if (climate->Values) {
      FTemperature = climate->Values->Temperature;
      FHumidity = climate->Values->Humidity;
    }
  } else if (const auto* motion = std::get_if<codec::TMotion>(&decoded)) {
    if (fromCloud) return;
    if (motion->Values) {
      FMagnetometer = motion->Values->Magnetometer;
      FGyroscope = motion->Values->Gyroscope;
      FAcceleration = motion->Values->Acceleration;
    }
  } else if (const auto* clock = std::get_if<codec::TClock>(&decoded)) {
    // A cloud clock sets the device clock through SetDateTime, which sends only when the value
    // differs, and publishes no answer.
    if (fromCloud) {
      SetDateTime(clock->DateTime);
      return;
    }
    FDateTime = clock->DateTime;
  } else if (const auto* count = std::get_if<codec::TReportsAvailable>(&decoded)) {
    FNrReportsAvailable = count->Count;
  } else if (const auto* part = std::get_if<codec::THistoryPart>(&decoded)) {
    // A history part publishes an answer only when a report completes. TSessionReportsRead follows
    // if the read is then complete and the session still lives.
    if (!ApplyHistoryPart(*part)) return;
    const auto alive = FAlive;
    answered();
    if (*alive && ReadComplete()) Publish(TSessionReportsRead{});
    return;
  } else if (std::holds_alternative<codec::TAcknowledgement>(decoded)) {
    // passed through as it came
  } else if (const auto* clockAnswer = std::get_if<codec::TClockAnswer>(&decoded)) {
    // A clock answer only triggers a re-read when ReadBack is set.
    if (clockAnswer->ReadBack) AskDateTime();
    return;
  } else if (const auto* sensitivity = std::get_if<codec::TSensitivity>(&decoded)) {
    if (sensitivity->Value) FAlgSensitivity = *sensitivity->Value;
    if (sensitivity->Mask) FMaskType = *sensitivity->Mask;  // without the mask byte it stays as it was
  } else if (const auto* threshold = std::get_if<codec::TThreshold>(&decoded)) {
    FSLActivatPt = threshold->Value;
  } else if (const auto* alert = std::get_if<codec::TAlert>(&decoded)) {
    // An alert is published with its raw bytes instead of as a command answer.
    Publish(TSessionAlert{connector, DateTime, alert->Alert, AData});
    return;
  } else {
    return;  // not an item the sensor sends, or one whose answer is not read
  }
  answered();
}

// ---- stored reports

void TSL47xxDeviceData::FillHistoryRecords(int32_t AStartHistoryRecords, int32_t AMaxHistoryRecords) {
  // A negative start becomes 0xFFFFFFFF. The request is start then count, eight bytes.
  TBytes request = bytes::FromUInt32(AStartHistoryRecords < 0 ? 0xFFFFFFFFu
                                                                    : static_cast<uint32_t>(AStartHistoryRecords));
  const TBytes count = bytes::FromUInt32(static_cast<uint32_t>(AMaxHistoryRecords));
  request.insert(request.end(), count.begin(), count.end());
  bool sent = false;
  // The request goes to every connected local link.
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD && transport->IsConnected()) {
      transport->Write(cmdHistoryRecord, request);
      sent = true;
    }
  // FReportsAsked grows once, even when two links got the request, and only for a positive count.
  if (!sent || AMaxHistoryRecords <= 0) return;
  FReportsAsked += AMaxHistoryRecords;
}

void TSL47xxDeviceData::ResetReportCounts() {
  // The counters are zeroed and TSessionReportsRead is published, so listeners see the read end.
  FLastRetrievedReport = 0;
  FSkippedReports = 0;
  FNrReportsAvailable = 0;
  FReportsAsked = 0;
  FSkipThisHistoryRecord = false;
  Publish(TSessionReportsRead{});
}

bool TSL47xxDeviceData::ApplyHistoryPart(const codec::THistoryPart& APart) {
  // Part 0 opens a report. An incomplete part 0 sets the skip flag, and so does any report
  // arriving after the read is complete.
  if (APart.Number == 0) {
    // The parts that follow a report that cannot be read belong to nothing here.
    FSkipThisHistoryRecord = !APart.Complete;
    if (FSkipThisHistoryRecord) return false;
    if (ReadComplete()) {
      // Nobody asked for it: a peer cannot fill the list, the store or the cloud on its own.
      FSkipThisHistoryRecord = true;
      return false;
    }
    auto record = std::make_unique<THistoryRecord>();
    const uint8_t code = APart.Code;
    // Sealora codes keep their five values raw, in hundredths.
    if (code >= atSealoraStart && code <= atSealoraFailed) {
      record->SetAlertType(static_cast<TAlertType>(code));
      record->Pass = code == atSealoraPassed;
      record->Fail = code == atSealoraFailed;
      record->LowestPoint = APart.Values[0];
      record->StartPoint = APart.Values[1];
      record->EndPoint = APart.Values[2];
      record->FailPoint = APart.Values[3];
      record->SamplesCount = APart.Values[4];
    } else {
      // Other codes store measured and reference in units, for example 2007 as 20.07. On a 4710,
      // types other than breathing are skipped, counted in FSkippedReports, and may finish the
      // read.
      const TAlertType type = ByteToAlertType(code);
      record->SetAlertType(type);
      if (Is4710() && type != atOverBreathing && type != atDoubleBreathe) {
        FSkipThisHistoryRecord = true;  // its parts 1 and 2 are dropped too
        ++FSkippedReports;
        if (ReadComplete()) Publish(TSessionReportsRead{});
        return false;
      }
      record->ValueMeasured = APart.Values[0] / 100.0;
      record->ValueReference = APart.Values[1] / 100.0;
    }
    record->MaskType = APart.Mask;
    FHistoryRecords.push_back(std::move(record));
    // FLastRetrievedReport counts the reports accepted here.
    ++FLastRetrievedReport;
    return false;
  }
  if (APart.Number == 1) {
    // Part 1 adds the user name and CRC result to the last record.
    if (FSkipThisHistoryRecord || !APart.Complete || FHistoryRecords.empty()) return false;
    THistoryRecord& record = *FHistoryRecords.back();
    record.UserName = APart.UserName;
    record.CrcOk = APart.CrcOk;
    return false;
  }
  if (APart.Number == 2) {
    if (FSkipThisHistoryRecord || !APart.Complete || FHistoryRecords.empty()) return false;
    // Only part 2 returns true, marking the report complete.
    FHistoryRecords.back()->DateTime = APart.DateTime;
    // Complete: later parts before the next report's part 0 are strays.
    FSkipThisHistoryRecord = true;
    return true;
  }
  return false;  // no header, or part number 3, which is not used
}

namespace {

std::string Number(double value, int significant) {
  char buf[64];
  // General format with the given number of significant digits, like printf %g: 123456 with 5
  // gives "1.2346e+05". A "-0" result becomes "0".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, significant);
  std::string s(buf, res.ptr);
  return s == "-0" ? "0" : s;
}

std::string JsonText(const std::string& text) {
  // The dump escapes the text and replaces invalid UTF-8. The surrounding quotes are stripped, so
  // a"b becomes a\"b.
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Lines are joined by CRLF. Sealora values are printed divided by 100 with five significant
// digits. Impact points are printed raw. Any other type gives an empty string. The mask line
// appears only for full-face or half masks, and the CRC line comes last without a comma.
std::string THistoryRecord::GetAsString() const {
  static constexpr const char* kCrLf = "\r\n";
  std::string s = std::string("{\"Time\": \"") + DateTime.Format("yyyy-mm-dd hh:nn:ss") + "\"," + kCrLf;
  if (FAlertType >= atSealoraStart && FAlertType <= atSealoraFailed) {
    s += std::string("\"Event\": ") +
         (Pass ? "\"Sealora Passed\"," : Fail ? "\"Sealora Failed\"," : "\"Sealora Unknown\",") + kCrLf;
    s += "\"LowestPoint\": " + Number(LowestPoint / 100.0, 5) + "," + kCrLf;
    s += "\"CheckEndPoint\": " + Number(EndPoint / 100.0, 5) + "," + kCrLf;
    s += "\"Name\": \"" + JsonText(UserName) + "\"," + kCrLf;
    s += "\"Samples\": " + std::to_string(SamplesCount) + "," + kCrLf;
  } else if (FAlertType == atImpact || FAlertType == atFallProtection) {
    s += std::string("\"Event\": ") + (FAlertType == atImpact ? "\"Impact\"," : "\"Fall Protection\",") + kCrLf;
    s += "\"StartPoint\": " + std::to_string(StartPoint) + "," + kCrLf;
    s += "\"FailPoint\": " + std::to_string(FailPoint) + "," + kCrLf;
    s += "\"Name\": \"" + JsonText(UserName) + "\"," + kCrLf;
    s += "\"ValueReference\": " + Number(ValueReference, 15) + "," + kCrLf;
    s += "\"ValueMeasured\": " + Number(ValueMeasured, 15) + "," + kCrLf;
  } else {
    return {};
  }
  if (MaskType == mtFFM) s += std::string("\"MaskType\": \"FullFaceMask\",") + kCrLf;
  if (MaskType == mtHM) s += std::string("\"MaskType\": \"HalfMask\",") + kCrLf;
  s += CrcOk ? "\"CRCCorrect\": \"True\"" : "\"CRCCorrect\": \"False\"";
  return s;
}

// The text form is converted to bytes, so the result is empty wherever the text is empty.
TBytes THistoryRecord::GetAsBytes() const { return bytes::FromText(GetAsString()); }
