/*
 * Holds a device's fitted-sensor flags, filled by Decode from three capability bytes and read
 * through plain getters. B2 carries the charger, serial port, USB and Bluetooth fields and the low
 * flash bits; B1 the high flash bits and the motion, pressure and temperature sensors; B0 the
 * rest. Building from bytes goes through the base's Assign, and Decode is private and reached from
 * that base through the friend declaration. Equality compares every decoded field.
 */
#pragma once
// Which sensors a device has fitted, decoded from its three capability bytes.
#include <cstdint>
#include <string>

#include "model/SL47xx.Capabilities.h"

class TSL47xxSensors : public TCapabilityRecord<TSL47xxSensors> {
 public:
  TSL47xxSensors() = default;
  TSL47xxSensors(const TBytes& AData, size_t AStartIndex) { Assign(AData, AStartIndex); }

  using TCapabilityRecord::Assign;

  // USBConnectionType and BluetoothVersion range 0 to 3, FlashMemorySize 0 to 15 and uController 0
  // to 1; the AsString methods name only some of these values.
  int32_t USBConnectionType() const { return FUSBConnectionType; }
  bool Acceleration() const { return FAcceleration; }
  bool Gyroscope() const { return FGyroscope; }
  bool Humidity() const { return FHumidity; }
  bool Pressure2() const { return FPressure2; }
  bool Pressure1() const { return FPressure1; }
  bool MagneticSensor() const { return FMagneticSensor; }
  int32_t FlashMemorySize() const { return FFlashMemorySize; }
  int32_t uController() const { return FuController; }
  bool AirQualitySensor() const { return FAirQualitySensor; }
  bool Temperature() const { return FTemperature; }
  bool RTC() const { return FRTC; }
  int32_t BluetoothVersion() const { return FBluetoothVersion; }
  bool BatteryCharger() const { return FBatteryCharger; }
  bool EthanolSensor() const { return FEthanolSensor; }
  bool CO2Sensor() const { return FCO2Sensor; }
  bool SerialPort() const { return FSerialPort; }

  friend bool operator==(const TSL47xxSensors&, const TSL47xxSensors&) = default;

  std::string USBConnectionTypeAsString() const;
  std::string FlashMemorySizeAsString() const;
  std::string uControllerAsString() const;
  std::string BluetoothVersionAsString() const;

 private:
  friend class TCapabilityRecord<TSL47xxSensors>;
  void Decode(uint8_t B0, uint8_t B1, uint8_t B2);

  int32_t FUSBConnectionType = 0;
  bool FAcceleration = false;
  bool FGyroscope = false;
  bool FHumidity = false;
  bool FPressure2 = false;
  bool FPressure1 = false;
  bool FMagneticSensor = false;
  int32_t FFlashMemorySize = 0;
  int32_t FuController = 0;
  bool FAirQualitySensor = false;
  bool FTemperature = false;
  bool FRTC = false;
  int32_t FBluetoothVersion = 0;
  bool FBatteryCharger = false;
  bool FEthanolSensor = false;
  bool FCO2Sensor = false;
  bool FSerialPort = false;
};
