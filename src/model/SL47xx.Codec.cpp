/*
 * Turns one item's payload into a value of the TDecoded variant, with no state or side effects.
 * Decode switches on the item and either reads the payload directly or passes it to a helper.
 * DecodeMotion builds three axis triples with ranges looked up from code tables, and
 * DecodeHistoryPart picks one of three report layouts by the header's top two bits. Where a length
 * is checked, a short payload yields the empty or default form of its alternative.
 */
#include "model/SL47xx.Codec.h"

#include "base/CodePage.h"

namespace codec {

namespace {

// A code outside the table gives a range of 0, as in the gyro and magnetometer tables.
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

bool IsUpperNA(const std::string& name) {
  return name.size() == 3 && (name[0] == 'N' || name[0] == 'n') && name[1] == '/' && (name[2] == 'A' || name[2] == 'a');
}

TMotion DecodeMotion(const TBytes& d) {
  if (d.size() < 20) return {};
  const auto s16 = [&](size_t at) { return static_cast<int32_t>(bytes::Int16(d, at)); };
  // Example: d[19] = 0x78 gives gyro code 7, range 245, and accelerometer code 8, range 8. In each
  // triple X is read from the highest of its three offsets and Z from the lowest.
  return {TMotion::TValues{TAGMData::Create(MagnetRange(d[18]), s16(4), s16(2), s16(0)),
                           TAGMData::Create(GyroRange(d[19] >> 4), s16(10), s16(8), s16(6)),
                           TAGMData::Create(AccelRange(d[19] & 0x0F), s16(16), s16(14), s16(12))}};
}

THistoryPart DecodeHistoryPart(const TBytes& d) {
  THistoryPart part;
  if (d.size() < 4) return part;
  // Example: a header whose value is 0x80000000 gives 0x80000000 >> 30 = 2, the date part.
  part.Number = static_cast<int>(bytes::UInt32(d, 0) >> 30);
  switch (part.Number) {
    case 0:
      // Complete is set before the fields are read, so an incomplete part keeps its number but has
      // default fields.
      part.Complete = d.size() >= 16;
      if (!part.Complete) break;
      for (size_t i = 0; i < 5; ++i) part.Values[i] = bytes::Int16(d, 4 + 2 * i);
      part.Code = d[14];
      part.Mask = MaskFromByte(d[15]);
      break;
    case 1:
      part.Complete = d.size() >= 5;
      if (!part.Complete) break;
      part.UserName = bytes::Text(d, 4, 9);
      // N/A with either letter case of N and A counts as no name.
      if (IsUpperNA(part.UserName)) part.UserName.clear();
      part.CrcOk = bytes::UInt8(d, 15) != 0x55;
      break;
    case 2:
      part.Complete = d.size() >= 8;
      if (part.Complete) part.DateTime = deviceclock::Decode(d, 4);
      break;
    default: break;  // part number 3 is not used
  }
  return part;
}

}  // namespace

TMaskType MaskFromByte(uint8_t value) { return value == 1 ? mtFFM : value == 2 ? mtHM : mtUndefined; }

uint8_t MaskToByte(TMaskType value) { return value == mtFFM ? 1 : value == mtHM ? 2 : 0; }

std::string FormatMACAddress(const TBytes& data, size_t start) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // The i - start <= 5 bound caps the text at six bytes, and a start at or past the end gives an
  // empty string. Example: bytes 0A FF give "0A:FF".
  for (size_t i = start; i < data.size() && i - start <= 5; ++i) {
    if (i > start) text.push_back(':');
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 0x0F]);
  }
  return text;
}

std::string ModelPart(std::string_view deviceName) { return base::Utf8Left(deviceName, 6); }

std::string UserPart(std::string_view deviceName) {
  if (!deviceName.starts_with("SL47")) return std::string(deviceName);
  // head holds the first seven characters, such as "SL4711_"; its byte size is the offset where
  // the user part starts.
  const std::string head = base::Utf8Left(deviceName, 7);
  return base::Utf8Left(deviceName.substr(head.size()), 9);
}

TDecoded Decode(TCmdID item, const TBytes& d) {
  switch (item) {
    case cmdDeviceName:
    case cmdManufacturerName:
    case cmdSerialNumber:
    case cmdFirmwareRev:
    case cmdHardwareRev:
    case cmdSoftwareRev: return TIdentityText{bytes::Text(d)};
    case cmdBatteryLevel: return TBattery{bytes::Int8(d, 0)};
    case cmdMACAddress: return TMACAddress{FormatMACAddress(d, 0)};
    case cmdSensors:
      if (d.size() < 3) return TSensorsCaps{};
      return TSensorsCaps{TSL47xxSensors(d, 0)};
    case cmdFunctionality:
      if (d.size() < 3) return TFunctionalityCaps{};
      return TFunctionalityCaps{TSL47xxFunctionality(d, 0)};
    case cmdPressure:
      if (d.empty()) return TPressure{};
      return TPressure{static_cast<int32_t>(bytes::UInt32(d, 0))};
    case cmdTempHumid:
      if (d.size() < 2) return TTempHumid{};
      // Byte 0 becomes the temperature and byte 1 the humidity, both read as unsigned whole
      // numbers.
      return TTempHumid{TTempHumid::TValues{static_cast<float>(d[0]), d[1]}};
    case cmdAGM: return DecodeMotion(d);
    case cmdDateTime: return TClock{deviceclock::Decode(d, 0)};
    case cmdReportsAvailable: return TReportsAvailable{static_cast<int32_t>(bytes::UInt32(d, 0))};
    case cmdHistoryRecord: return DecodeHistoryPart(d);
    case cmdCommand:
    case cmdDFUMode: return TAcknowledgement{};
    case cmdClock: return TClockAnswer{!d.empty() && d[0] == 1};
    case cmdAlgSensitivity: {
      TSensitivity s;
      if (d.size() < 2) return s;
      // Example: a raw word of 250 gives 2.5.
      s.Value = bytes::UInt16(d, 0) / 100.0f;
      if (d.size() >= 3) s.Mask = MaskFromByte(d[2]);
      return s;
    }
    case cmdThreshold: return TThreshold{bytes::UInt16(d, 0) / 100.0f};
    case cmdAlert: return TAlert{d.empty() ? atUnknown : ByteToAlertType(d[0])};
    default: return TUnknown{};
  }
}

}  // namespace codec
