/*
 * Unpacks the sensor capability bytes into flags and small numeric fields, and turns four of those
 * fields into text.
 */
#include "model/SL47xx.Sensors.h"

void TSL47xxSensors::Decode(uint8_t B0, uint8_t B1, uint8_t B2) {
  FBatteryCharger = Bit(B2, 0);
  FSerialPort = Bit(B2, 1);
  FUSBConnectionType = (B2 >> 2) & 3;
  FBluetoothVersion = (B2 >> 4) & 3;
  // A 4-bit field: bits 0-1 of B1 are the high part and bits 6-7 of B2 the low part. B1 = 0x00
  // with B2 = 0x80 gives 2, shown as "64Mb"; B1 = 0x01 with B2 = 0x40 gives 5, which has no name.
  FFlashMemorySize = 4 * (B1 & 3) + (B2 >> 6);
  FAcceleration = Bit(B1, 2);
  FGyroscope = Bit(B1, 3);
  FMagneticSensor = Bit(B1, 4);
  FPressure1 = Bit(B1, 5);
  FPressure2 = Bit(B1, 6);
  FTemperature = Bit(B1, 7);
  FHumidity = Bit(B0, 0);
  FRTC = Bit(B0, 1);
  FuController = (B0 >> 2) & 1;
  FAirQualitySensor = Bit(B0, 3);
  FCO2Sensor = Bit(B0, 4);
  FEthanolSensor = Bit(B0, 5);
}

std::string TSL47xxSensors::USBConnectionTypeAsString() const {
  switch (FUSBConnectionType) {
    case 0: return "No USB Port";
    case 1: return "USB C";
    default: return "";
  }
}

std::string TSL47xxSensors::FlashMemorySizeAsString() const {
  switch (FFlashMemorySize) {
    case 0: return "No FLASH Memory";
    case 1: return "16Mb";
    case 2: return "64Mb";
    default: return "";
  }
}

// uController is a single bit, so 1 is the only value that yields an empty string.
std::string TSL47xxSensors::uControllerAsString() const { return FuController == 0 ? "nRF51422 (256k/32k)" : ""; }

std::string TSL47xxSensors::BluetoothVersionAsString() const {
  switch (FBluetoothVersion) {
    case 0: return "No BLE";
    case 1: return "BLE 4.2";
    default: return "";
  }
}
