// The codec alone: every data item the sensor sends, as bytes in and decoded value out,
// with the edge values of each (short payloads, extremes, N/A names, mask and integrity bytes).
#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/TestEnv.h"
#include "model/SL47xx.Codec.h"

namespace {

// Two decimals make float results comparable as fixed text, e.g. a sensitivity of 1.5 prints
// "1.50" and 655.35 prints "655.35".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Every value other than mtFFM and mtHM, mtUndefined included, prints "undefined", so the golden
// strings only ever show three mask names.
const char* MaskName(TMaskType m) { return m == mtFFM ? "FFM" : m == mtHM ? "HM" : "undefined"; }

// Prints "name range:X,Y,Z", e.g. "mag 8:-2,2,1"; Range comes first so a wrong range code shows
// apart from wrong axis values.
std::string Axes(const char* name, const TAGMData& d) {
  return std::string(name) + " " + std::to_string(d.Range) + ":" + std::to_string(d.X) + "," + std::to_string(d.Y) +
         "," + std::to_string(d.Z);
}

// Only set flags add text, each with a leading space and in the order given; an all-clear record
// adds nothing, so its golden string ends right after the numeric fields.
std::string Flags(const std::vector<std::pair<const char*, bool>>& flags) {
  std::string s;
  for (const auto& [name, on] : flags)
    if (on) s += std::string(" ") + name;
  return s;
}

// One line that names every field of the decoded value.
struct Describe {
  // One overload per alternative of the variant codec::Decode returns; std::visit in the test
  // below needs every alternative covered, so a new alternative needs an overload here before the
  // test compiles.
  std::string operator()(const codec::TIdentityText& v) const { return "text \"" + v.Text + "\""; }
  std::string operator()(const codec::TPressure& v) const {
    // An empty Value prints "none", which keeps an empty payload (no sample) apart from a short
    // one that decodes to 0.
    return v.Value ? "pressure " + std::to_string(*v.Value) : "pressure none";
  }
  std::string operator()(const codec::TBattery& v) const { return "battery " + std::to_string(v.Level); }
  std::string operator()(const codec::TTempHumid& v) const {
    // Values is empty when fewer than two bytes arrive, as with the single byte "19"; temperature
    // goes through Num, humidity as an integer.
    return v.Values ? "temp-humid " + Num(v.Values->Temperature) + " " + std::to_string(v.Values->Humidity)
                    : "temp-humid none";
  }
  std::string operator()(const codec::TMACAddress& v) const { return "mac \"" + v.Text + "\""; }
  std::string operator()(const codec::TReportsAvailable& v) const { return "reports " + std::to_string(v.Count); }
  std::string operator()(const codec::TThreshold& v) const { return "threshold " + Num(v.Value); }
  std::string operator()(const codec::TSensitivity& v) const {
    // Value is in hundredths: "00 96" is 0x96 = 150, printed as 1.50; fewer than two bytes give no
    // value at all.
    if (!v.Value) return "sensitivity none";
    // The mask suffix appears only when Mask is set, so the two-byte "00 C8" prints "sensitivity
    // 2.00" with no mask at all.
    return "sensitivity " + Num(*v.Value) + (v.Mask ? std::string(" mask ") + MaskName(*v.Mask) : "");
  }
  std::string operator()(const codec::TSensorsCaps& v) const {
    if (!v.Record) return "sensors none";
    // The four multi-bit fields print as numbers and every other accessor as a flag, e.g. "02 05
    // 96" gives usb=1 bt=1 flash=6 uc=0 plus acc, rtc and serial.
    const TSL47xxSensors& r = *v.Record;
    return "sensors usb=" + std::to_string(r.USBConnectionType()) + " bt=" + std::to_string(r.BluetoothVersion()) +
           " flash=" + std::to_string(r.FlashMemorySize()) + " uc=" + std::to_string(r.uController()) +
           Flags({{"acc", r.Acceleration()}, {"gyro", r.Gyroscope()}, {"mag", r.MagneticSensor()},
                  {"p1", r.Pressure1()}, {"p2", r.Pressure2()}, {"temp", r.Temperature()}, {"hum", r.Humidity()},
                  {"rtc", r.RTC()}, {"aq", r.AirQualitySensor()}, {"co2", r.CO2Sensor()},
                  {"ethanol", r.EthanolSensor()}, {"charger", r.BatteryCharger()}, {"serial", r.SerialPort()}});
  }
  std::string operator()(const codec::TFunctionalityCaps& v) const {
    if (!v.Record) return "functions none";
    // Same layout as the sensors record: dfu and temp are multi-bit fields, the remaining
    // accessors single flags listed in record order.
    const TSL47xxFunctionality& r = *v.Record;
    return "functions dfu=" + std::to_string(r.DFU()) + " temp=" + std::to_string(r.Temperature()) +
           Flags({{"fixed", r.FixedSealora()}, {"auto", r.AutomaticSealora()}, {"breathing", r.WorkOnBreathing()},
                  {"hum", r.Humidity()}, {"mag", r.Magnetic()}, {"move", r.Movement()}, {"impact", r.ImpactDetection()},
                  {"failprot", r.FailProtection()}, {"a-sealora", r.Alert_Sealora()},
                  {"a-stop", r.Alert_StopBreathing()}, {"a-low", r.Alert_BreathingTooLow()},
                  {"a-impact", r.Alert_Impact()}, {"a-fall", r.Alert_FallProtection()},
                  {"a-templow", r.Alert_TemperatureTooLow()}, {"a-temphigh", r.Alert_TemperatureTooHigh()},
                  {"a-humlow", r.Alert_HumidityTooLow()}, {"a-humhigh", r.Alert_HumidityTooHigh()}});
  }
  std::string operator()(const codec::TMotion& v) const {
    if (!v.Values) return "motion none";
    // Axes print magnetometer, gyroscope, acceleration, the order the golden strings expect; a
    // missing Values means the payload was not exactly the full motion length.
    return "motion " + Axes("mag", v.Values->Magnetometer) + " " + Axes("gyro", v.Values->Gyroscope) + " " +
           Axes("acc", v.Values->Acceleration);
  }
  // In this pattern "nn" is minutes and "mm" months, so the output reads like "2019-01-01
  // 01:00:00".
  std::string operator()(const codec::TClock& v) const { return "clock " + v.DateTime.Format("yyyy-mm-dd hh:nn:ss"); }
  std::string operator()(const codec::TClockAnswer& v) const {
    return v.ReadBack ? "clock-answer read-back" : "clock-answer";
  }
  std::string operator()(const codec::THistoryPart& v) const {
    // A negative Number means no part header could be read, as with the three bytes "80 00 00" or
    // an empty payload.
    if (v.Number < 0) return "part none";
    std::string s = "part " + std::to_string(v.Number);
    // Part 3 has no fields to show, so it returns before Complete is checked.
    if (v.Number == 3) return s;
    // Complete is false when the payload stops before the part's last field, e.g. part 0 with one
    // byte too few.
    if (!v.Complete) return s + " short";
    if (v.Number == 0) {
      // Code prints as one hex byte and the five Values as a comma list, followed by the mask name
      // from the last byte.
      s += " code " + testenv::ToHex({v.Code}) + " values";
      for (size_t i = 0; i < 5; ++i) s += (i ? "," : " ") + std::to_string(v.Values[i]);
      return s + " mask " + MaskName(v.Mask);
    }
    // CrcOk picks "intact" or "damaged"; the name itself prints even when damaged, as the "Bob"
    // row shows.
    if (v.Number == 1) return s + " name \"" + v.UserName + "\"" + (v.CrcOk ? " intact" : " damaged");
    // Any other number, in the table only part 2, prints its time stamp.
    return s + " time " + v.DateTime.Format("yyyy-mm-dd hh:nn:ss");
  }
  // Alerts print through AlertTypeToString, so unnamed codes show as "Unknown" rather than as
  // their byte.
  std::string operator()(const codec::TAlert& v) const { return "alert " + AlertTypeToString(v.Alert); }
  std::string operator()(const codec::TAcknowledgement&) const { return "ack"; }
  std::string operator()(const codec::TUnknown&) const { return "unknown"; }
};

// One row: the item id, its payload as spaced hex text, and the exact Describe output it must
// give.
struct Golden {
  TCmdID item;
  const char* hex;
  const char* decoded;
};

}  // namespace

// Rows are grouped by item and each group starts with a typical payload, then goes to short,
// empty, extreme and extra-byte payloads.
TEST(CodecTest, EveryItemTheSensorSends) {
  // clang-format off
  const Golden table[] = {
      // Identity texts: the whole payload in Windows-1252, trimmed of codes 0 to 32.
      {cmdDeviceName, "20 53 4C 34 37 31 30 5F 46 72 6F 6E 74 20", "text \"SL4710_Front\""},
      {cmdDeviceName, "", "text \"\""},
      {cmdDeviceName, "00 41 09 42 00", "text \"A\tB\""},
      {cmdManufacturerName, "4F 72 76 E9 80", "text \"Orv\u00E9\u20AC\""},
      {cmdSerialNumber, "41 31 42 32", "text \"A1B2\""},
      {cmdFirmwareRev, "31 2E 32", "text \"1.2\""},
      {cmdHardwareRev, "FF 48 33", "text \"\u00FFH3\""},
      {cmdSoftwareRev, "20 20", "text \"\""},
      // Battery: byte 0, signed.
      {cmdBatteryLevel, "04", "battery 4"},
      {cmdBatteryLevel, "7F 01", "battery 127"},
      {cmdBatteryLevel, "80", "battery -128"},
      {cmdBatteryLevel, "FF", "battery -1"},
      {cmdBatteryLevel, "", "battery 0"},
      // MAC: up to six bytes as hex pairs.
      {cmdMACAddress, "0A 1B 2C 3D 4E 5F 99", "mac \"0A:1B:2C:3D:4E:5F\""},
      {cmdMACAddress, "FF 00", "mac \"FF:00\""},
      {cmdMACAddress, "", "mac \"\""},
      // Capabilities: three bytes, or nothing.
      {cmdSensors, "02 05 96", "sensors usb=1 bt=1 flash=6 uc=0 acc rtc serial"},
      {cmdSensors, "FF FF FF", "sensors usb=3 bt=3 flash=15 uc=1 acc gyro mag p1 p2 temp hum rtc aq co2 ethanol charger serial"},
      {cmdSensors, "00 00 00 AA", "sensors usb=0 bt=0 flash=0 uc=0"},
      {cmdSensors, "02 05", "sensors none"},
      {cmdFunctionality, "00 08 08", "functions dfu=2 temp=1"},
      {cmdFunctionality, "FF FF FF", "functions dfu=3 temp=3 fixed auto breathing hum mag move impact failprot a-sealora a-stop a-low a-impact a-fall a-templow a-temphigh a-humlow a-humhigh"},
      {cmdFunctionality, "", "functions none"},
      // Pressure: unsigned 32 bits stored signed; short reads 0, empty is no sample.
      {cmdPressure, "00 00 01 2C", "pressure 300"},
      {cmdPressure, "FF FF FF 38", "pressure -200"},
      {cmdPressure, "7F FF FF FF", "pressure 2147483647"},
      {cmdPressure, "80 00 00 00", "pressure -2147483648"},
      {cmdPressure, "00 00 01 2C 55", "pressure 300"},
      {cmdPressure, "01 2C", "pressure 0"},
      {cmdPressure, "", "pressure none"},
      // Temperature and humidity: two unsigned bytes, or nothing.
      {cmdTempHumid, "19 2D", "temp-humid 25.00 45"},
      {cmdTempHumid, "FF FF", "temp-humid 255.00 255"},
      {cmdTempHumid, "19", "temp-humid none"},
      // Motion: 20 bytes, or nothing; unlisted range codes give 0.
      {cmdAGM, "00 01 00 02 FF FE 00 03 00 04 00 05 00 06 00 07 FF F8 06 97",
       "motion mag 8:-2,2,1 gyro 1000:5,4,3 acc 4:-8,7,6"},
      {cmdAGM, "80 00 7F FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 0C A6", "motion mag 16:-1,32767,-32768 gyro 2000:0,0,0 acc 2:0,0,0"},
      {cmdAGM, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF", "motion mag 0:0,0,0 gyro 0:0,0,0 acc 0:0,0,0"},
      {cmdAGM, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 68", "motion mag 4:0,0,0 gyro 125:0,0,0 acc 8:0,0,0"},
      {cmdAGM, "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 06", "motion none"},
      // Device clock: seconds since 2019-01-01 00:00:00; fewer bytes give the shorter value.
      {cmdDateTime, "00 00 0E 10", "clock 2019-01-01 01:00:00"},
      {cmdDateTime, "00 00 00 0A FF", "clock 2019-01-01 00:00:10"},
      {cmdDateTime, "01 00", "clock 2019-01-01 00:04:16"},
      {cmdDateTime, "", "clock 2019-01-01 00:00:00"},
      {cmdDateTime, "FF FF FF FF", "clock 2018-12-31 23:59:59"},  // wraps modulo 2^32
      // Reports available: unsigned 32 bits, 0 when shorter.
      {cmdReportsAvailable, "00 00 01 02", "reports 258"},
      {cmdReportsAvailable, "01", "reports 0"},
      {cmdReportsAvailable, "FF FF FF FF", "reports -1"},
      // Report parts: the top two bits of the header name the part.
      {cmdHistoryRecord, "00 00 00 00 FF 9C 00 02 00 03 00 04 00 05 12 02", "part 0 code 12 values -100,2,3,4,5 mask HM"},
      {cmdHistoryRecord, "3F FF FF FF 7F FF 80 00 FF FF 00 00 00 01 22 01 AA", "part 0 code 22 values 32767,-32768,-1,0,1 mask FFM"},
      {cmdHistoryRecord, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 14 07", "part 0 code 14 values 0,0,0,0,0 mask undefined"},
      {cmdHistoryRecord, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 12", "part 0 short"},
      {cmdHistoryRecord, "40 00 00 00 61 6E 6E 00 FF FF FF FF FF FF FF 00", "part 1 name \"ann\" intact"},
      {cmdHistoryRecord, "40 00 00 00 4E 2F 41 00 00 00 00 00 00 00 00 00", "part 1 name \"\" intact"},
      {cmdHistoryRecord, "40 00 00 00 6E 2F 61", "part 1 name \"\" intact"},
      {cmdHistoryRecord, "40 00 00 00 42 6F 62 00 00 00 00 00 00 00 00 55", "part 1 name \"Bob\" damaged"},
      {cmdHistoryRecord, "40 00 00 00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D", "part 1 name \"ABCDEFGHI\" intact"},
      {cmdHistoryRecord, "40 00 00 00 5A 00 00 00 00 00", "part 1 name \"Z\" intact"},
      {cmdHistoryRecord, "40 00 00 00", "part 1 short"},
      {cmdHistoryRecord, "80 00 00 00 00 00 0E 10", "part 2 time 2019-01-01 01:00:00"},
      {cmdHistoryRecord, "BF FF FF FF 00 00 00 0A 01", "part 2 time 2019-01-01 00:00:10"},
      {cmdHistoryRecord, "80 00 00 00 00 00 0E", "part 2 short"},
      {cmdHistoryRecord, "C0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "part 3"},
      {cmdHistoryRecord, "80 00 00", "part none"},
      {cmdHistoryRecord, "", "part none"},
      // Answers passed through, and the clock write's answer.
      {cmdCommand, "01 02", "ack"},
      {cmdCommand, "", "ack"},
      {cmdDFUMode, "01", "ack"},
      {cmdClock, "01", "clock-answer read-back"},
      {cmdClock, "01 00", "clock-answer read-back"},
      {cmdClock, "00", "clock-answer"},
      {cmdClock, "02", "clock-answer"},
      {cmdClock, "", "clock-answer"},
      // Sensitivity and mask: two bytes needed; without the third the mask is not told.
      {cmdAlgSensitivity, "00 96 01", "sensitivity 1.50 mask FFM"},
      {cmdAlgSensitivity, "00 96 02", "sensitivity 1.50 mask HM"},
      {cmdAlgSensitivity, "00 64 07", "sensitivity 1.00 mask undefined"},
      {cmdAlgSensitivity, "FF FF 00", "sensitivity 655.35 mask undefined"},
      {cmdAlgSensitivity, "00 C8", "sensitivity 2.00"},
      {cmdAlgSensitivity, "01", "sensitivity none"},
      // Threshold: unsigned 16 bits in hundredths, 0 when shorter.
      {cmdThreshold, "1F 40", "threshold 80.00"},
      {cmdThreshold, "07 D0 99", "threshold 20.00"},
      {cmdThreshold, "FF FF", "threshold 655.35"},
      {cmdThreshold, "1F", "threshold 0.00"},
      // Alerts: byte 0 is the code; unnamed codes and an empty payload are atUnknown.
      {cmdAlert, "12 00 00 00 0A", "alert Sealora Passed"},
      {cmdAlert, "11", "alert Sealora Start"},
      {cmdAlert, "13", "alert Sealora Failed"},
      {cmdAlert, "15", "alert Double Breathe"},
      {cmdAlert, "20 00 00 00 64 00 00 00 C8", "alert Stop Breathing"},
      {cmdAlert, "33", "alert AQI Ethanol Too High"},
      {cmdAlert, "2F", "alert Unknown"},
      {cmdAlert, "5A", "alert LED Blue Blinking"},
      {cmdAlert, "5B", "alert Unknown"},
      {cmdAlert, "40", "alert Unknown"},
      {cmdAlert, "FF", "alert Unknown"},
      {cmdAlert, "", "alert Unknown"},
      // Items whose answers are not read, and host-to-device items echoed back.
      {cmdModelNumber, "41", "unknown"},
      {cmdSetDeviceName, "41", "unknown"},
      {cmdUserName, "41", "unknown"},
      {cmdSetAlgSensitivity, "00 96 01", "unknown"},
      {cmdSetThreshold, "1F 40", "unknown"},
      {static_cast<TCmdID>(0x77), "41", "unknown"},
      {static_cast<TCmdID>(0x00), "", "unknown"},
  };
  // clang-format on
  for (const Golden& g : table) {
    // Many rows share one item id, so the trace names both the id in hex and the payload to show
    // which row failed.
    SCOPED_TRACE(testenv::ToHex({static_cast<uint8_t>(g.item)}) + " [" + g.hex + "]");
    // Hex turns the row's text into bytes, Decode returns the variant and Describe turns it into
    // the one line compared with the golden text.
    EXPECT_EQ(std::visit(Describe{}, codec::Decode(g.item, testenv::Hex(g.hex))), g.decoded);
  }
}

// ModelPart keeps the text before the underscore, or the whole name when there is none ("SL4");
// UserPart keeps the text after it cut to nine characters, and names without the upper-case model
// prefix, as in the last two checks, come back unchanged.
TEST(CodecTest, DeviceNamesAndMasks) {
  EXPECT_EQ(codec::ModelPart("SL4710_Front"), "SL4710");
  EXPECT_EQ(codec::ModelPart("SL4"), "SL4");
  EXPECT_EQ(codec::UserPart("SL4710_Front"), "Front");
  EXPECT_EQ(codec::UserPart("SL4720_ABCDEFGHIJK"), "ABCDEFGHI");
  EXPECT_EQ(codec::UserPart("Other_Name"), "Other_Name");
  EXPECT_EQ(codec::UserPart("sl4710_Front"), "sl4710_Front");
  // The bound stops at 254, since a uint8_t test of b <= 0xFF would wrap to 0 and never end; byte
  // 255 is therefore not checked.
  for (uint8_t b = 0; b < 0xFF; ++b) {
    const TMaskType m = codec::MaskFromByte(b);
    EXPECT_EQ(m, b == 1 ? mtFFM : b == 2 ? mtHM : mtUndefined) << int(b);
    // Only bytes 0 to 2 round-trip: every other byte maps to mtUndefined, which can encode back to
    // only one byte, and the check at b == 0 expects that byte to be 0.
    if (b <= 2) {
      EXPECT_EQ(codec::MaskToByte(m), b);
    }
  }
}
