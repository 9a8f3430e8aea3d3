#include "model/SL47xx.Data.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Strings.h"
#include "support/uGlobals.h"

namespace {

// Values are compared and sent at a resolution of one hundredth. The small
// allowance keeps a float such as 20.07f (20.0699997...) from losing a hundredth.
int64_t Hundredths(float value) { return static_cast<int64_t>(std::trunc(static_cast<double>(value) * 100.0 + 1e-3)); }

bool IsLocalKey(const std::string& key) { return key == CONN_BLE || key == CONN_FTDI; }

}  // namespace

// ---- creation and teardown

TSL47xxDeviceData::TSL47xxDeviceData(TTransportFactories AFactories) : FFactories(std::move(AFactories)) {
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
  if (const auto it = FFactories.find(CONN_FTDI); it != FFactories.end() && it->second)
    Register(CONN_FTDI, it->second(this, CONN_FTDI));
}

TSL47xxDeviceData::~TSL47xxDeviceData() {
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
  WriteHeldWearers();
}

void TSL47xxDeviceData::Register(const std::string& Key, const TSL47xxDataPhysPtr& Transport) {
  if (!Transport) throw std::runtime_error("No transport for " + Key);
  FConnectors[Key] = Transport;
  Wire(*Transport);
}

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

std::vector<std::pair<std::string, TSL47xxDataPhysPtr>> TSL47xxDeviceData::Snapshot() const {
  return {FConnectors.begin(), FConnectors.end()};
}

std::string TSL47xxDeviceData::ConnectorName(const ISL47xxDataPhys* Sender) const {
  if (!Sender) return {};
  for (const auto& [key, transport] : FConnectors)
    if (transport.get() == Sender) return key;
  return {};
}

// ---- searching and connecting

void TSL47xxDeviceData::DiscoverDevices(const std::string& AConnector) {
  std::vector<std::string> failed;
  for (const auto& [key, transport] : Snapshot()) {
    if (!AConnector.empty() && key != AConnector) continue;
    try {
      transport->DiscoverDevices();
    } catch (...) {
      if (IsLocalKey(key)) failed.push_back(key);
    }
  }
  for (const auto& key : failed) {
    if (auto t = Find(key)) Unwire(*t);
    FConnectors.erase(key);
  }
}

void TSL47xxDeviceData::Connect(const std::string& Connector, const std::string& ADeviceSerialNumber) {
  if (auto cloud = Find(CONN_CLOUD); cloud && !cloud->IsConnected() && cloud->DeviceState() < dsConnecting)
    cloud->Connect(Configuration().CloudAddress());
  ResetReportCounts();
  // The key is kept once a transport's Connect has returned; one that throws leaves the last key.
  if (Connector.empty()) {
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
  FStartup.Cancel();
  ResetReportCounts();
  for (const auto& [key, transport] : Snapshot()) transport->Disconnect();
}

// ---- transport callbacks

void TSL47xxDeviceData::PhysDevicesDiscovered(ISL47xxDataPhys* Sender, const TDevicesDict& Devices) {
  const std::string key = ConnectorName(Sender);
  if (!key.empty() && OnDevicesDiscovered) OnDevicesDiscovered(this, key, Devices);
}

void TSL47xxDeviceData::PhysConnected(ISL47xxDataPhys* Sender) {
  const std::string key = ConnectorName(Sender);
  if (key.empty()) return;
  const auto transport = Find(key);  // keeps it alive while handlers run
  FDeviceID = transport->DeviceID();
  if (IsLocalKey(key)) {
    ReadDeviceInfo(key);
  } else if (key == CONN_CLOUD) {
    ConnectCloud(Configuration().UseCloud());
  }
}

void TSL47xxDeviceData::PhysDisconnected(ISL47xxDataPhys* Sender) {
  const std::string key = ConnectorName(Sender);
  if (!key.empty() && key == FStartupKey) FStartup.Cancel();  // the rest of its start-up reads has nowhere to go
  if (!key.empty() && OnDisconnected) OnDisconnected(this, key);
}

void TSL47xxDeviceData::PhysDataWritten(ISL47xxDataPhys* Sender, TCmdID /*DataType*/) {
  if (IsCloudSender(Sender) && OnCloudSend) OnCloudSend(this);
}

// ---- start-up reads

void TSL47xxDeviceData::ReadDeviceInfo(const std::string& Connector) {
  FStartup.Cancel();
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
    FStartup.Await([link = std::weak_ptr<ISL47xxDataPhys>(t)](base::TStepRunner::TResume resume) {
      if (const auto now = link.lock()) now->WhenSettled(std::move(resume));
    });
  };
  const auto pause = [&](int msecs) {
    settled();
    FStartup.Pause(msecs);
    FStartup.Do([this, gone] {
      if (gone()) FStartup.Cancel();
    });
  };
  const auto read = [&](TCmdID id) {
    FStartup.Do([this, Connector, id] {
      if (const auto now = Find(Connector)) now->Read(id);
    });
  };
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
  FStartup.Start([this, Connector, gone] {
    if (gone()) return;
    const auto transport = Find(Connector);  // keeps it alive while handlers run
    bool accepted = true;
    if (OnConnected) OnConnected(this, Connector, accepted);
    if (!accepted) transport->Disconnect();
  });
}

// ---- commands

void TSL47xxDeviceData::AskAll(TCmdID DataType) {
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD) transport->Read(DataType);
}

void TSL47xxDeviceData::AskDFUMode() {
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD) transport->Write(cmdDFUMode, TBytes{});
}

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
  if (TGlobals::GetRWDevNamePart(FDeviceName) == V) return;
  FDeviceName = strs::Utf8Left(FDeviceType + "_" + V, 16);
  SendToLocal(cmdSetDeviceName, TGlobals::String_ToData(V));
}

void TSL47xxDeviceData::SetAlgSensitivity(float V) {
  if (Hundredths(FAlgSensitivity) == Hundredths(V)) return;
  FAlgSensitivity = V;
  TBytes data = TGlobals::UInt16_ToData(static_cast<uint16_t>(Hundredths(V)));
  data.push_back(FMaskType == mtFFM ? 1 : FMaskType == mtHM ? 2 : 0);
  SendToLocal(cmdSetAlgSensitivity, data);
}

void TSL47xxDeviceData::SetSLActivatPt(float V) {
  if (Hundredths(FSLActivatPt) == Hundredths(V)) return;
  if (!(V >= 20.0f && V <= 80.0f)) throw std::invalid_argument("Wrong Threshold value");
  FSLActivatPt = V;
  SendToLocal(cmdSetThreshold, TGlobals::UInt16_ToData(static_cast<uint16_t>(Hundredths(V))));
}

void TSL47xxDeviceData::SetUserName(const std::string& V) {
  FUserName = strs::Utf8Left(V, 10);
  for (const auto& [key, transport] : Snapshot()) transport->Write(cmdUserName, FUserName);
}

void TSL47xxDeviceData::SetDateTime(TDateTime V) {
  if (V == FDateTime) return;
  FDateTime = V;
  SendToLocal(cmdClock, TGlobals::EncodeDateTime(V, true), true);
}

void TSL47xxDeviceData::SetPressure(int32_t V) {
  FPressure = V;
  if (const auto cloud = Find(CONN_CLOUD)) cloud->Write(cmdPressure, std::to_string(V));
}

// ---- cloud hook-up

void TSL47xxDeviceData::HandOverToCloud(ISL47xxCloudPhys& Cloud) {
  if (Is4720()) Cloud.SetUserName(FUserName);
  Cloud.SetDevice_Type(FDeviceType);
  Cloud.SetPhone_ID(TGlobals::GetPhoneID());
  Cloud.SetDevice_ID(FSerialNumber);
}

void TSL47xxDeviceData::ConnectCloud(bool AConnect) {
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
  if (auto* c = dynamic_cast<ISL47xxCloudPhys*>(cloud.get())) HandOverToCloud(*c);
  cloud->Connect(Configuration().CloudAddress());
}

bool TSL47xxDeviceData::CloudConnected() const { return IsConnectorConnected(CONN_CLOUD); }

void TSL47xxDeviceData::SetLocation(double ALatitude, double ALongitude) {
  if (auto* c = dynamic_cast<ISL47xxCloudPhys*>(Find(CONN_CLOUD).get())) c->SetLocation(ALatitude, ALongitude);
}

// ---- incoming data

std::string TSL47xxDeviceData::FormatMACAddress(const TBytes& AData, size_t AStart) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = AStart; i < AData.size() && i <= AStart + 5; ++i) {
    if (i > AStart) text.push_back(':');
    text.push_back(kHex[AData[i] >> 4]);
    text.push_back(kHex[AData[i] & 0x0F]);
  }
  return text;
}

bool TSL47xxDeviceData::AlertGoesToCloud(TAlertType Alert, bool Is4710) {
  if (Alert == atOverBreathing || Alert == atDoubleBreathe) return true;
  return !Is4710 && IsAlarmAlert(Alert);
}

namespace {

int32_t AccelRange(int code) {
  switch (code) {
    case 6: return 2;
    case 7: return 4;
    case 8: return 8;
    case 9: return 16;
    default: return 0;
  }
}

int32_t GyroRange(int code) {
  switch (code) {
    case 6: return 125;
    case 7: return 245;
    case 8: return 500;
    case 9: return 1000;
    case 10: return 2000;
    default: return 0;
  }
}

int32_t MagnetRange(int code) {
  switch (code) {
    case 3: return 4;
    case 6: return 8;
    case 9: return 12;
    case 12: return 16;
    default: return 0;
  }
}

}  // namespace

void TSL47xxDeviceData::DecodeAGM(const TBytes& AData) {
  if (AData.size() < 20) return;
  const auto s16 = [&](size_t at) { return static_cast<int32_t>(TGlobals::DataTo_Int16(AData, at)); };
  FMagnetometer = TAGMData::Create(MagnetRange(AData[18]), s16(4), s16(2), s16(0));
  FGyroscope = TAGMData::Create(GyroRange(AData[19] >> 4), s16(10), s16(8), s16(6));
  FAcceleration = TAGMData::Create(AccelRange(AData[19] & 0x0F), s16(16), s16(14), s16(12));
}

void TSL47xxDeviceData::PhysDataReaded(ISL47xxDataPhys* Sender, TDateTime DateTime, TCmdID DataType,
                                       const TBytes& AData) {
  const std::string connector = ConnectorName(Sender);
  const bool fromCloud = connector == CONN_CLOUD;
  const auto keepAlive = Find(connector);  // a handler may drop the connector meanwhile
  const auto answered = [&] {
    if (OnReceivedCmdAnswer) OnReceivedCmdAnswer(this, connector, DataType, AData);
  };
  const auto identity = [&](std::string& field) {
    if (fromCloud) return false;
    field = TGlobals::DataTo_String(AData);
    return true;
  };
  const auto staticData = [&] {
    if (OnReceivedData) OnReceivedData(this, connector, DataType);
  };

  switch (DataType) {
    case cmdDeviceName:
      if (!identity(FDeviceName)) return;
      FDeviceType = TGlobals::GetRODevNamePart(FDeviceName);
      if (auto* cloud = dynamic_cast<ISL47xxCloudPhys*>(Find(CONN_CLOUD).get())) cloud->SetDevice_Type(FDeviceType);
      staticData();
      if (Is4720()) SetUserName(Configuration().DefaultUserName());
      return;
    case cmdManufacturerName:
      if (identity(FManufacturerName)) staticData();
      return;
    case cmdSerialNumber: {
      if (!identity(FSerialNumber)) return;
      ConnectCloud(Configuration().UseCloud() && !FSerialNumber.empty());
      if (!FSerialNumber.empty()) {
        if (const auto cloud = Find(CONN_CLOUD)) {
          if (auto* c = dynamic_cast<ISL47xxCloudPhys*>(cloud.get())) c->SetDevice_ID(FSerialNumber);
          if (cloud->DeviceState() == dsServerError || cloud->DeviceState() == dsNoNetwork) {
            // A failed server check: the next connection tries again.
            Unwire(*cloud);
            FConnectors.erase(CONN_CLOUD);
          }
        }
      }
      staticData();
      return;
    }
    case cmdFirmwareRev:
      if (identity(FFirmwareRev)) staticData();
      return;
    case cmdHardwareRev:
      if (identity(FHardwareRev)) staticData();
      return;
    case cmdSoftwareRev:
      if (identity(FSoftwareRev)) staticData();
      return;
    case cmdBatteryLevel:
      FBatteryLevel = TGlobals::DataTo_Int8(AData, 0);
      answered();
      return;
    case cmdMACAddress:
      FMACAddress = FormatMACAddress(AData, 0);
      answered();
      return;
    case cmdSensors:
      FSensors.Assign(AData, 0);
      answered();
      return;
    case cmdFunctionality:
      FDeviceFunctionality.Assign(AData, 0);
      answered();
      return;
    case cmdPressure:
      if (fromCloud || AData.empty()) return;  // an empty value is no sample
      SetPressure(static_cast<int32_t>(TGlobals::DataTo_UInt32(AData, 0)));
      if (OnReceivedPressure) OnReceivedPressure(this, connector, DateTime, FPressure);
      return;
    case cmdTempHumid:
      if (fromCloud) return;
      if (AData.size() >= 2) {
        FTemperature = AData[0];
        FHumidity = AData[1];
      }
      answered();
      return;
    case cmdAGM:
      if (fromCloud) return;
      DecodeAGM(AData);
      answered();
      return;
    case cmdDateTime:
      if (fromCloud) {
        SetDateTime(TGlobals::DecodeDateTime(AData, 0));
        return;
      }
      FDateTime = TGlobals::DecodeDateTime(AData, 0);
      answered();
      return;
    case cmdReportsAvailable:
      FNrReportsAvailable = static_cast<int32_t>(TGlobals::DataTo_UInt32(AData, 0));
      answered();
      return;
    case cmdHistoryRecord:
      if (ParseHistoryPart(AData)) answered();
      return;
    case cmdCommand:
    case cmdDFUMode:
      answered();
      return;
    case cmdClock:
      if (!AData.empty() && AData[0] == 1) AskDateTime();
      return;
    case cmdAlgSensitivity:
      if (AData.size() >= 2) {
        FAlgSensitivity = TGlobals::DataTo_UInt16(AData, 0) / 100.0f;
        // Without the mask byte the mask type stays as it was.
        if (AData.size() >= 3) FMaskType = AData[2] == 1 ? mtFFM : AData[2] == 2 ? mtHM : mtUndefined;
      }
      answered();
      return;
    case cmdThreshold:
      FSLActivatPt = TGlobals::DataTo_UInt16(AData, 0) / 100.0f;
      answered();
      return;
    case cmdAlert: {
      const TAlertType alert = AData.empty() ? atUnknown : ByteToAlertType(AData[0]);
      const bool checkEvent = alert == atSealoraStart || alert == atSealoraPassed || alert == atSealoraFailed;
      if (const auto cloud = Find(CONN_CLOUD); cloud && (checkEvent || AlertGoesToCloud(alert, Is4710())))
        cloud->Write(cmdAlert, AData);
      if (OnReceivedAlert) OnReceivedAlert(this, connector, DateTime, alert, AData);
      return;
    }
    default:
      return;
  }
}

// ---- stored reports

void TSL47xxDeviceData::FillHistoryRecords(int32_t AStartHistoryRecords, int32_t AMaxHistoryRecords) {
  TBytes request = TGlobals::UInt32_ToData(AStartHistoryRecords < 0 ? 0xFFFFFFFFu
                                                                    : static_cast<uint32_t>(AStartHistoryRecords));
  const TBytes count = TGlobals::UInt32_ToData(static_cast<uint32_t>(AMaxHistoryRecords));
  request.insert(request.end(), count.begin(), count.end());
  bool sent = false;
  for (const auto& [key, transport] : Snapshot())
    if (key != CONN_CLOUD && transport->IsConnected()) {
      transport->Write(cmdHistoryRecord, request);
      sent = true;
    }
  if (!sent || AMaxHistoryRecords <= 0) return;
  FReportsAsked += AMaxHistoryRecords;
}

void TSL47xxDeviceData::WriteHeldWearers() {
  if (!FHeldWearers) return;
  FHeldWearers = false;
  dmDb().WriteUsers();
}

void TSL47xxDeviceData::ResetReportCounts() {
  FLastRetrievedReport = 0;
  FSkippedReports = 0;
  FNrReportsAvailable = 0;
  FReportsAsked = 0;
  FSkipThisHistoryRecord = false;
  WriteHeldWearers();
}

bool TSL47xxDeviceData::ParseHistoryPart(const TBytes& AData) {
  if (AData.size() < 4) return false;
  const uint32_t part = TGlobals::DataTo_UInt32(AData, 0) >> 30;
  const auto s16 = [&](size_t at) { return static_cast<int32_t>(TGlobals::DataTo_Int16(AData, at)); };
  if (part == 0) {
    // The parts that follow a report that cannot be read belong to nothing here.
    FSkipThisHistoryRecord = AData.size() < 16;
    if (FSkipThisHistoryRecord) return false;
    if (FLastRetrievedReport + FSkippedReports >= FReportsAsked) {
      // Nobody asked for it: a peer cannot fill the list, the store or the cloud on its own.
      FSkipThisHistoryRecord = true;
      return false;
    }
    auto record = std::make_unique<THistoryRecord>();
    const uint8_t code = AData[14];
    if (code >= atSealoraStart && code <= atSealoraFailed) {
      record->SetAlertType(static_cast<TAlertType>(code));
      record->Pass = code == atSealoraPassed;
      record->Fail = code == atSealoraFailed;
      record->LowestPoint = s16(4);
      record->StartPoint = s16(6);
      record->EndPoint = s16(8);
      record->FailPoint = s16(10);
      record->SamplesCount = s16(12);
    } else {
      const TAlertType type = ByteToAlertType(code);
      record->SetAlertType(type);
      if (Is4710() && type != atOverBreathing && type != atDoubleBreathe) {
        FSkipThisHistoryRecord = true;  // its parts 1 and 2 are dropped too
        ++FSkippedReports;
        if (FLastRetrievedReport + FSkippedReports >= FReportsAsked) WriteHeldWearers();  // the read is complete
        return false;
      }
      record->ValueMeasured = s16(4) / 100.0;
      record->ValueReference = s16(6) / 100.0;
    }
    record->MaskType = AData[15] == 1 ? mtFFM : AData[15] == 2 ? mtHM : mtUndefined;
    FHistoryRecords.push_back(std::move(record));
    ++FLastRetrievedReport;
    return false;
  }
  if (part == 1) {
    if (FSkipThisHistoryRecord || AData.size() < 5 || FHistoryRecords.empty()) return false;
    THistoryRecord& record = *FHistoryRecords.back();
    std::string name = TGlobals::DataTo_String(AData, 4, 9);
    if (strs::UpperAscii(name) == "N/A") name.clear();
    record.UserName = name;
    record.CrcOk = TGlobals::DataTo_UInt8(AData, 15) != 0x55;
    return false;
  }
  if (part == 2) {
    if (FSkipThisHistoryRecord || AData.size() < 8 || FHistoryRecords.empty()) return false;
    THistoryRecord& record = *FHistoryRecords.back();
    record.DateTime = TGlobals::DecodeDateTime(AData, 4);
    // Complete: later parts before the next report's part 0 are strays, and its wearer joins
    // the list once, whatever a peer sends as name parts meanwhile.
    FSkipThisHistoryRecord = true;
    if (!record.UserName.empty() && dmDb().GetUserID(record.UserName) == 0) {
      dmDb().AddUser(record.UserName, false);  // written when the read ends
      FHeldWearers = true;
    }
    if (const auto cloud = Find(CONN_CLOUD)) {
      const TBytes text = record.GetAsBytes();
      cloud->Write(cmdHistoryRecord, text);
    }
    if (FLastRetrievedReport + FSkippedReports >= FReportsAsked) WriteHeldWearers();  // the read is complete
    return true;
  }
  return false;  // part number 3 is not used
}

namespace {

std::string Number(double value, int significant) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, significant);
  std::string s(buf, res.ptr);
  return s == "-0" ? "0" : s;
}

std::string JsonText(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string THistoryRecord::GetAsString() const {
  static constexpr const char* kCrLf = "\r\n";
  std::string s = std::string("{\"Time\": \"") + TGlobals::FormatCloudDate(DateTime) + "\"," + kCrLf;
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

TBytes THistoryRecord::GetAsBytes() const { return TGlobals::String_ToData(GetAsString()); }
