#pragma once
// The device session: the in-memory model of the one sensor the program works
// with, and the only way the rest of the program talks to it. It owns the
// transports, sends every command, decodes what arrives and raises its events.
// Everything here runs on the main thread; no locks.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/StepRunner.h"
#include "model/SL47xx.Codec.h"
#include "model/SL47xx.Data.Phys.h"
#include "model/SL47xx.Data.Types.h"
#include "model/SL47xx.Events.h"
#include "model/SL47xx.Functionality.h"
#include "model/SL47xx.Sensors.h"

inline const std::string CONN_BLE = "BLE";
inline const std::string CONN_FTDI = "FTDI";
inline const std::string CONN_CLOUD = "CLOUD";

// One report read out of the sensor's store.
class THistoryRecord {
 public:
  int32_t LowestPoint = 0;  // hundredths
  int32_t StartPoint = 0;
  TDateTime DateTime;  // device clock
  int32_t SamplesCount = 0;
  int32_t FailPoint = 0;
  std::string UserName;
  int32_t EndPoint = 0;  // hundredths
  bool Pass = false;
  bool Fail = false;
  TMaskType MaskType = mtUndefined;
  double ValueReference = 0;
  double ValueMeasured = 0;
  bool CrcOk = false;

  TAlertType AlertType() const { return FAlertType; }
  void SetAlertType(TAlertType Value) { FAlertType = Value; }
  // The record as the cloud takes it: an object without its closing brace;
  // empty for reports the cloud does not take.
  std::string GetAsString() const;
  TBytes GetAsBytes() const;

 private:
  TAlertType FAlertType = atUnknown;
};

class TSL47xxDeviceData;

// What the session needs of the user's settings, asked for when it is needed.
struct TSessionPolicy {
  bool UseCloud = false;
  std::string CloudAddress;
  std::string DefaultUserName;
  // Asked for only when a cloud link is handed the identity: the identifier may be made on first use.
  std::function<std::string()> PhoneID;
};
using TSessionPolicySource = std::function<TSessionPolicy()>;

using TOnConnected = std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector, bool& Accepted)>;
using TOnDisconnected = std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector)>;
using TOnDevicesDiscovered =
    std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector, const TDevicesDict& Devices)>;
using TOnReceivedPressure = std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector,
                                               TDateTime DateTime, int32_t Pressure)>;
using TOnReceivedAlert = std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector,
                                            TDateTime DateTime, TAlertType Alert, const TBytes& AlertData)>;
using TOnReceivedCmdAnswer =
    std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector, TCmdID CmdID, const TBytes& AData)>;
using TOnReceivedStaticData =
    std::function<void(TSL47xxDeviceData* Sender, const std::string& Connector, TCmdID ADataType)>;
using TNotifyEvent = std::function<void(TSL47xxDeviceData* Sender)>;

// Makes the transport for one connector key; throwing means the link cannot be used.
using TTransportFactory = std::function<TSL47xxDataPhysPtr(TSL47xxDeviceData* AOwner, const std::string& AName)>;
using TTransportFactories = std::map<std::string, TTransportFactory>;

class TSL47xxDeviceData {
 public:
  // Creates the CONN_BLE and CONN_FTDI transports from their factories (a
  // Bluetooth factory that throws leaves CONN_BLE out); CONN_CLOUD is made
  // later by ConnectCloud.
  explicit TSL47xxDeviceData(TTransportFactories AFactories);
  ~TSL47xxDeviceData();
  TSL47xxDeviceData(const TSL47xxDeviceData&) = delete;
  TSL47xxDeviceData& operator=(const TSL47xxDeviceData&) = delete;

  // Events; an unassigned one is skipped. They are raised after every listener of Events().
  TOnDevicesDiscovered OnDevicesDiscovered;
  TOnReceivedAlert OnReceivedAlert;
  TOnReceivedPressure OnReceivedPressure;
  TOnReceivedCmdAnswer OnReceivedCmdAnswer;
  TOnReceivedStaticData OnReceivedData;
  TOnConnected OnConnected;
  TOnDisconnected OnDisconnected;
  TNotifyEvent OnCloudSend;

  // Every event, to any number of listeners; the On... members above hear each after them.
  TSessionEventHub& Events() { return FEvents; }
  // The settings the session works with; without a source, no cloud and no default wearer.
  void SetPolicy(TSessionPolicySource ASource) { FPolicy = std::move(ASource); }
  TSessionPolicy Policy() const { return FPolicy ? FPolicy() : TSessionPolicy{}; }
  // Objects that live as long as the session (its listeners); they go after its teardown.
  void AddCompanion(std::shared_ptr<void> ACompanion) { FCompanions.push_back(std::move(ACompanion)); }

  void DiscoverDevices(const std::string& AConnector);
  void Connect(const std::string& Connector, const std::string& ADeviceSerialNumber);
  void Disconnect();

  void ConnectCloud(bool AConnect);
  bool CloudConnected() const;
  // Removes CONN_CLOUD without closing it: a link whose server check failed, so that the
  // next connection tries again.
  void ForgetCloud();
  // The registered cloud transport, or null.
  TSL47xxDataPhysPtr CloudLink() const { return Find(CONN_CLOUD); }
  void SetLocation(double ALatitude, double ALongitude);

  void AskBattery() { AskAll(cmdBatteryLevel); }
  void AskTempHumid() { AskAll(cmdTempHumid); }
  void AskAGM() { AskAll(cmdAGM); }
  void AskMACAddress() { AskAll(cmdMACAddress); }
  void AskSensors() { AskAll(cmdSensors); }
  void AskDeviceFunctionality() { AskAll(cmdFunctionality); }
  void AskDateTime() { AskAll(cmdDateTime); }
  void AskDFUMode();
  // Asks for stored reports, newest first for a negative start.
  void FillHistoryRecords(int32_t AStartHistoryRecords, int32_t AMaxHistoryRecords);

  // The connector key a transport is registered under; empty for anything else.
  std::string ConnectorName(const ISL47xxDataPhys* Sender) const;
  bool IsCloudSender(const ISL47xxDataPhys* Sender) const { return ConnectorName(Sender) == CONN_CLOUD; }

  // The transport callbacks, wired to every transport.
  void PhysDevicesDiscovered(ISL47xxDataPhys* Sender, const TDevicesDict& Devices);
  void PhysConnected(ISL47xxDataPhys* Sender);
  void PhysDisconnected(ISL47xxDataPhys* Sender);
  void PhysDataReaded(ISL47xxDataPhys* Sender, TDateTime DateTime, TCmdID DataType, const TBytes& AData);
  void PhysDataWritten(ISL47xxDataPhys* Sender, TCmdID DataType);

  // Properties. The setters of DeviceName, AlgSensitivity, SLActivatPt,
  // UserName, DateTime and Pressure also send to the sensor or the cloud.
  const std::map<std::string, TSL47xxDataPhysPtr>& Connectors() const { return FConnectors; }
  const std::string& SerialNumber() const { return FSerialNumber; }
  void SetSerialNumber(const std::string& V) { FSerialNumber = V; }
  const std::string& ManufacturerName() const { return FManufacturerName; }
  void SetManufacturerName(const std::string& V) { FManufacturerName = V; }
  int32_t TxPowerLevel() const { return FTxPowerLevel; }
  void SetTxPowerLevel(int32_t V) { FTxPowerLevel = V; }
  const std::string& SoftwareRev() const { return FSoftwareRev; }
  void SetSoftwareRev(const std::string& V) { FSoftwareRev = V; }
  const std::string& DeviceName() const { return FDeviceName; }
  void SetDeviceName(const std::string& V);
  const std::string& MACAddress() const { return FMACAddress; }
  void SetMACAddress(const std::string& V) { FMACAddress = V; }
  const TSL47xxSensors& Sensors() const { return FSensors; }
  void SetSensors(const TSL47xxSensors* V) { FSensors.Assign(V); }
  const TSL47xxFunctionality& DeviceFunctionality() const { return FDeviceFunctionality; }
  void SetDeviceFunctionality(const TSL47xxFunctionality* V) { FDeviceFunctionality.Assign(V); }
  const std::string& FirmwareRev() const { return FFirmwareRev; }
  void SetFirmwareRev(const std::string& V) { FFirmwareRev = V; }
  const std::string& HardwareRev() const { return FHardwareRev; }
  void SetHardwareRev(const std::string& V) { FHardwareRev = V; }
  const std::string& ModelNumber() const { return FModelNumber; }
  void SetModelNumber(const std::string& V) { FModelNumber = V; }
  const TAGMData& Acceleration() const { return FAcceleration; }
  void SetAcceleration(const TAGMData& V) { FAcceleration = V; }
  int32_t BatteryLevel() const { return FBatteryLevel; }
  void SetBatteryLevel(int32_t V) { FBatteryLevel = V; }
  const TAGMData& Magnetometer() const { return FMagnetometer; }
  void SetMagnetometer(const TAGMData& V) { FMagnetometer = V; }
  const TAGMData& Gyroscope() const { return FGyroscope; }
  void SetGyroscope(const TAGMData& V) { FGyroscope = V; }
  int32_t Humidity() const { return FHumidity; }
  void SetHumidity(int32_t V) { FHumidity = V; }
  int32_t Pressure() const { return FPressure; }
  void SetPressure(int32_t V);
  TDateTime DateTime() const { return FDateTime; }
  void SetDateTime(TDateTime V);
  float Temperature() const { return FTemperature; }
  void SetTemperature(float V) { FTemperature = V; }
  const std::string& DeviceID() const { return FDeviceID; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& V);
  bool DisableBLE() const { return FDisableBLE; }
  void SetDisableBLE(bool V) {
    if (V != FDisableBLE) FDisableBLE = V;
  }
  float AlgSensitivity() const { return FAlgSensitivity; }
  void SetAlgSensitivity(float V);
  float SLActivatPt() const { return FSLActivatPt; }
  // Throws "Wrong Threshold value" outside 20.0 to 80.0.
  void SetSLActivatPt(float V);
  TMaskType MaskType() const { return FMaskType; }
  void SetMaskType(TMaskType V) { FMaskType = V; }
  const std::string& DeviceType() const { return FDeviceType; }
  int32_t LastRetrievedReport() const { return FLastRetrievedReport; }
  // Reports read and skipped by the model rule (an SL4710 keeps only checks and breathing
  // events); they count as read, not as missing. Reset with LastRetrievedReport.
  int32_t SkippedReports() const { return FSkippedReports; }
  int32_t NrReportsAvailable() const { return FNrReportsAvailable; }
  const std::string& DeviceAddress() const { return FDeviceAddress; }
  // Reports read so far, in order of arrival; kept across connections until cleared.
  const std::vector<std::unique_ptr<THistoryRecord>>& HistoryRecords() const { return FHistoryRecords; }
  void ClearHistoryRecords() { FHistoryRecords.clear(); }

  // Why CONN_BLE was left out at creation: the message for the user and the reason in detail;
  // both empty when it was not.
  struct TUnavailable {
    std::string Message, Reason;
  };
  const TUnavailable& BleUnavailable() const { return FBleUnavailable; }

  // The start-up reads of a link that connected are still going out; OnConnected follows.
  bool StartingUp() const { return FStartup.Running(); }

  bool IsBLEConnected() const { return IsConnectorConnected(CONN_BLE); }
  bool IsUSBConnected() const { return IsConnectorConnected(CONN_FTDI); }
  bool IsDevConnected() const { return IsBLEConnected() || IsUSBConnected(); }
  bool Is4720() const { return FDeviceType.starts_with("SL4720"); }
  bool Is4710() const { return !Is4720(); }

  // Whether an alert goes to the cloud besides the check events.
  static bool AlertGoesToCloud(TAlertType Alert, bool Is4710);
  static std::string FormatMACAddress(const TBytes& AData, size_t AStart);

 private:
  TSL47xxDataPhysPtr Find(const std::string& Key) const;
  bool IsConnectorConnected(const std::string& Key) const;
  void Register(const std::string& Key, const TSL47xxDataPhysPtr& Transport);
  void Wire(ISL47xxDataPhys& Transport);
  void Unwire(ISL47xxDataPhys& Transport);
  // A copy to iterate over: a callback may change the dictionary meanwhile.
  std::vector<std::pair<std::string, TSL47xxDataPhysPtr>> Snapshot() const;
  void AskAll(TCmdID DataType);
  // Sends to CONN_BLE and CONN_FTDI, each when registered.
  void SendToLocal(TCmdID DataType, const TBytes& AData, bool Now = false);
  // Sends the start-up reads with their pauses on FStartup, then raises
  // OnConnected; dropped when the link closes meanwhile.
  void ReadDeviceInfo(const std::string& Connector);
  // Forgets the reports asked for and read; a read under way ends.
  void ResetReportCounts();
  // Hub listeners first, then the On... members; during teardown only the end of a read is told.
  void Publish(const TSessionEvent& AEvent);
  void RaiseOnMembers(const TSessionEvent& AEvent);
  bool ReadComplete() const { return FLastRetrievedReport + FSkippedReports >= FReportsAsked; }
  void HandOverToCloud(ISL47xxCloudPhys& Cloud);
  // True when the part completed a report.
  bool ApplyHistoryPart(const codec::THistoryPart& APart);

  TTransportFactories FFactories;

  std::map<std::string, TSL47xxDataPhysPtr> FConnectors;
  std::string FSerialNumber;
  std::string FManufacturerName;
  int32_t FTxPowerLevel = 0;
  std::string FSoftwareRev;
  std::string FDeviceName;
  std::string FMACAddress;
  TSL47xxSensors FSensors;
  TSL47xxFunctionality FDeviceFunctionality;
  std::string FFirmwareRev;
  std::string FHardwareRev;
  std::string FModelNumber;
  TAGMData FAcceleration;
  int32_t FBatteryLevel = 0;
  TAGMData FMagnetometer;
  TAGMData FGyroscope;
  int32_t FHumidity = 0;
  int32_t FPressure = 0;
  TDateTime FDateTime;
  float FTemperature = 0;
  std::string FDeviceID;
  std::string FUserName;
  bool FDisableBLE = false;
  float FAlgSensitivity = 0;
  float FSLActivatPt = 0;
  TMaskType FMaskType = mtUndefined;
  std::string FDeviceType;
  std::vector<std::unique_ptr<THistoryRecord>> FHistoryRecords;
  bool FSkipThisHistoryRecord = false;
  int32_t FLastRetrievedReport = 0;
  int32_t FSkippedReports = 0;
  int32_t FNrReportsAvailable = 0;
  // Reports asked for since the last Connect or Disconnect; parts of others are dropped.
  int64_t FReportsAsked = 0;
  std::string FDeviceAddress;
  TUnavailable FBleUnavailable;
  // The start-up reads of the link that connected last, under its key.
  base::TStepRunner FStartup;
  bool FDefaultWearerSent = false;  // this connection's SL4720 has been given the default wearer
  std::string FStartupKey;
  TSessionPolicySource FPolicy;
  bool FTearingDown = false;
  // False once destruction begins: a listener may end the session while it publishes.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  TSessionEventHub FEvents;
  std::vector<std::shared_ptr<void>> FCompanions;  // after FEvents: they unsubscribe from it when they go
};
