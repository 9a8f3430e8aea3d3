/*
 * Checks the small conversions and bit decoders of the device model: alert codes to texts and enum
 * values, the alarm range, command bytes and the order of device states. It also covers the
 * TSL47xxSensors and TSL47xxFunctionality capability words. Each is built from three bytes at an
 * offset, and read through flag and field accessors and their texts.
 */
#include <gtest/gtest.h>

#include "fakes/TestEnv.h"
#include "model/SL47xx.Data.Types.h"
#include "model/SL47xx.Functionality.h"
#include "model/SL47xx.Sensors.h"

using testenv::Hex;

TEST(AlertTypes, TextsCodesAndAlarmRange) {
  EXPECT_EQ(AlertTypeToString(0x54), "LED Yello Blinking");
  EXPECT_EQ(AlertTypeToString(0x00), "Unknown");
  EXPECT_EQ(AlertTypeToString(0x40), "Not Recognized");
  // Codes 0x30 and 0x31 share one text.
  EXPECT_EQ(AlertTypeToString(0x30), AlertTypeToString(0x31));
  EXPECT_EQ(AlertTypeToString(atBreathingTooLow), "Breathing TooLow");
  // 0x40 has a text of its own but maps to atUnknown.
  EXPECT_EQ(ByteToAlertType(0x40), atUnknown);
  // 0x2A counts as an alarm below, yet maps to atUnknown.
  EXPECT_EQ(ByteToAlertType(0x2A), atUnknown);
  EXPECT_EQ(ByteToAlertType(0x5A), atLEDBlueBlinking);
  // 0x20, 0x2A and 0x33 are alarms, while 0x15 and 0x34 are not.
  EXPECT_TRUE(IsAlarmAlert(0x2A));
  EXPECT_TRUE(IsAlarmAlert(0x20));
  EXPECT_TRUE(IsAlarmAlert(0x33));
  EXPECT_FALSE(IsAlarmAlert(0x15));
  EXPECT_FALSE(IsAlarmAlert(0x34));
  EXPECT_EQ(ByteToCmdID(0xFE), cmdSetThreshold);
  EXPECT_EQ(CmdIDToByte(cmdAlert), 0xFF);
  EXPECT_LT(dsDiscovered, dsConnecting);
  // dsWritting's underlying value is fixed at 9.
  EXPECT_EQ(static_cast<int>(dsWritting), 9);
}

TEST(Capabilities, SensorBitsAndTexts) {
  // Read as an integer with byte 0 lowest, these bytes are 0x960502, the word that fromInt is
  // given below.
  TSL47xxSensors s(Hex("02 05 96"), 0);
  EXPECT_TRUE(s.RTC());
  EXPECT_TRUE(s.Acceleration());
  // Flash size is a field, not a flag: 6 here, and 15 with every bit set, so it is four bits wide.
  EXPECT_EQ(s.FlashMemorySize(), 6);
  EXPECT_EQ(s.BluetoothVersion(), 1);
  EXPECT_EQ(s.USBConnectionType(), 1);
  EXPECT_TRUE(s.SerialPort());
  for (bool flag : {s.Gyroscope(), s.Humidity(), s.Pressure1(), s.Pressure2(), s.MagneticSensor(),
                    s.AirQualitySensor(), s.Temperature(), s.BatteryCharger(), s.EthanolSensor(), s.CO2Sensor()})
    EXPECT_FALSE(flag);
  EXPECT_EQ(s.uController(), 0);
  // USB type 1 has a text, but 3 gives an empty string.
  EXPECT_EQ(s.USBConnectionTypeAsString(), "USB C");
  EXPECT_EQ(s.BluetoothVersionAsString(), "BLE 4.2");
  // A flash size of 6 has no text.
  EXPECT_EQ(s.FlashMemorySizeAsString(), "");
  EXPECT_EQ(s.uControllerAsString(), "nRF51422 (256k/32k)");

  // Every bit once.
  TSL47xxSensors all(Hex("3F FF FF"), 0);
  EXPECT_EQ(all.FlashMemorySize(), 15);
  EXPECT_EQ(all.USBConnectionType(), 3);
  EXPECT_EQ(all.uController(), 1);
  for (bool flag : {all.Gyroscope(), all.Humidity(), all.Pressure1(), all.Pressure2(), all.MagneticSensor(),
                    all.AirQualitySensor(), all.Temperature(), all.BatteryCharger(), all.EthanolSensor(),
                    all.CO2Sensor(), all.RTC(), all.Acceleration(), all.SerialPort()})
    EXPECT_TRUE(flag);
  EXPECT_EQ(all.USBConnectionTypeAsString(), "");
  EXPECT_EQ(all.uControllerAsString(), "");

  // Too short: unchanged; an integer carries byte 0 in its low bits; null clears.
  all.Assign(Hex("00 00"), 0);
  EXPECT_TRUE(all.RTC());
  all.Assign(Hex("AA 02 05 96"), 2);
  EXPECT_TRUE(all.RTC());
  TSL47xxSensors fromInt;
  fromInt.Assign(0x960502);
  EXPECT_TRUE(fromInt.RTC());
  EXPECT_EQ(fromInt.FlashMemorySize(), 6);
  // A null pointer clears every bit, and a pointer to another object copies its bits.
  fromInt.Assign(static_cast<const TSL47xxSensors*>(nullptr));
  EXPECT_FALSE(fromInt.RTC());
  EXPECT_EQ(fromInt.FlashMemorySize(), 0);
  fromInt.Assign(&s);
  EXPECT_EQ(fromInt.FlashMemorySize(), 6);
}

TEST(Capabilities, FunctionalityBitsAndTexts) {
  // Temperature is a two-bit field in the last byte: 08 gives 1 and 18 gives 3.
  TSL47xxFunctionality f(Hex("00 00 08"), 0);
  EXPECT_EQ(f.Temperature(), 1);
  EXPECT_EQ(f.TemperatureAsString(), "Temperature in \u00B0C");
  // Assign replaces the whole word, so Temperature drops back to 0.
  f.Assign(Hex("00 08 00"), 0);
  // DFU is a two-bit field in the middle byte: 08 gives 2 and 0C gives 3.
  EXPECT_EQ(f.DFU(), 2);
  EXPECT_EQ(f.DFUAsString(), "DFU by USB and BLE");
  EXPECT_EQ(f.Temperature(), 0);
  EXPECT_EQ(f.TemperatureAsString(), "No Temperature");

  struct Bit {
    const char* bytes;
    bool (TSL47xxFunctionality::*flag)() const;
  };
  // Each pattern sets one bit and names the flag that must read true for it.
  const Bit bits[] = {
      {"00 00 01", &TSL47xxFunctionality::FixedSealora},        {"00 00 02", &TSL47xxFunctionality::AutomaticSealora},
      {"00 00 04", &TSL47xxFunctionality::WorkOnBreathing},     {"00 00 20", &TSL47xxFunctionality::Humidity},
      {"00 00 40", &TSL47xxFunctionality::Magnetic},            {"00 00 80", &TSL47xxFunctionality::Movement},
      {"00 01 00", &TSL47xxFunctionality::ImpactDetection},     {"00 02 00", &TSL47xxFunctionality::FailProtection},
      {"00 10 00", &TSL47xxFunctionality::Alert_Sealora},       {"00 20 00", &TSL47xxFunctionality::Alert_StopBreathing},
      {"00 40 00", &TSL47xxFunctionality::Alert_BreathingTooLow}, {"00 80 00", &TSL47xxFunctionality::Alert_Impact},
      {"01 00 00", &TSL47xxFunctionality::Alert_FallProtection},
      {"02 00 00", &TSL47xxFunctionality::Alert_TemperatureTooLow},
      {"04 00 00", &TSL47xxFunctionality::Alert_TemperatureTooHigh},
      {"08 00 00", &TSL47xxFunctionality::Alert_HumidityTooLow},
      {"10 00 00", &TSL47xxFunctionality::Alert_HumidityTooHigh},
  };
  for (const auto& b : bits) {
    SCOPED_TRACE(b.bytes);
    TSL47xxFunctionality one(Hex(b.bytes), 0);
    EXPECT_TRUE((one.*b.flag)());
    int set = 0;
    // The other flags must read false, so exactly one is set.
    for (const auto& other : bits) set += (one.*other.flag)() ? 1 : 0;
    EXPECT_EQ(set, 1);
  }
  // E0 in the first byte sets none of the named flags.
  TSL47xxFunctionality unused(Hex("E0 00 00"), 0);
  for (const auto& other : bits) EXPECT_FALSE((unused.*other.flag)());
  TSL47xxFunctionality f3(Hex("00 0C 18"), 0);
  EXPECT_EQ(f3.DFU(), 3);
  // A field value of 3 has no text for either DFU or Temperature.
  EXPECT_EQ(f3.DFUAsString(), "");
  EXPECT_EQ(f3.Temperature(), 3);
  EXPECT_EQ(f3.TemperatureAsString(), "");
}
