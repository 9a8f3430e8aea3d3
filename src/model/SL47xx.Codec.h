#pragma once
// What the sensor's bytes mean, item by item, and nothing else: no state, no
// links, no side effects. The session applies what this decodes. Short
// payloads never throw: each decoded value says what a short payload gives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Bytes.h"
#include "base/DateTime.h"
#include "base/DeviceClock.h"
#include "base/ItemIds.h"
#include "model/SL47xx.Functionality.h"
#include "model/SL47xx.Sensors.h"

enum TMaskType : uint8_t { mtUndefined = 0, mtFFM = 1, mtHM = 2 };

struct TAGMData {
  int32_t Range = 0;
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Z = 0;
  static TAGMData Create(int32_t ARange, int32_t ValueX, int32_t ValueY, int32_t ValueZ) {
    return {ARange, ValueX, ValueY, ValueZ};
  }
  friend bool operator==(const TAGMData&, const TAGMData&) = default;
};

namespace codec {

// 1 full-face, 2 half mask, anything else undefined.
TMaskType MaskFromByte(uint8_t value);
uint8_t MaskToByte(TMaskType value);
// Bytes start to start + 5 (fewer when shorter) as upper-case hex pairs joined by ':'.
std::string FormatMACAddress(const TBytes& data, size_t start);
// A sensor's name is model, "_", user part: the first six characters.
std::string ModelPart(std::string_view deviceName);
// After "SL47xx_" at most nine characters; a name not beginning with "SL47" whole.
std::string UserPart(std::string_view deviceName);

// Items 0x02 to 0x07: the whole payload as trimmed text.
struct TIdentityText {
  std::string Text;
  friend bool operator==(const TIdentityText&, const TIdentityText&) = default;
};
// Item 0x10; an empty payload is no sample.
struct TPressure {
  std::optional<int32_t> Value;
  friend bool operator==(const TPressure&, const TPressure&) = default;
};
struct TBattery {
  int32_t Level = 0;
  friend bool operator==(const TBattery&, const TBattery&) = default;
};
// Item 0x11; nothing when shorter than two bytes.
struct TTempHumid {
  struct TValues {
    float Temperature = 0;
    int32_t Humidity = 0;
    friend bool operator==(const TValues&, const TValues&) = default;
  };
  std::optional<TValues> Values;
  friend bool operator==(const TTempHumid&, const TTempHumid&) = default;
};
struct TMACAddress {
  std::string Text;
  friend bool operator==(const TMACAddress&, const TMACAddress&) = default;
};
struct TReportsAvailable {
  int32_t Count = 0;
  friend bool operator==(const TReportsAvailable&, const TReportsAvailable&) = default;
};
struct TThreshold {
  float Value = 0;
  friend bool operator==(const TThreshold&, const TThreshold&) = default;
};
// Item 0xFB; nothing when shorter than two bytes, no mask without byte 2.
struct TSensitivity {
  std::optional<float> Value;
  std::optional<TMaskType> Mask;
  friend bool operator==(const TSensitivity&, const TSensitivity&) = default;
};
// Items 0x0A and 0x0B; nothing when shorter than three bytes.
struct TSensorsCaps {
  std::optional<TSL47xxSensors> Record;
  friend bool operator==(const TSensorsCaps&, const TSensorsCaps&) = default;
};
struct TFunctionalityCaps {
  std::optional<TSL47xxFunctionality> Record;
  friend bool operator==(const TFunctionalityCaps&, const TFunctionalityCaps&) = default;
};
// Item 0x12; nothing when shorter than 20 bytes.
struct TMotion {
  struct TValues {
    TAGMData Magnetometer, Gyroscope, Acceleration;
    friend bool operator==(const TValues&, const TValues&) = default;
  };
  std::optional<TValues> Values;
  friend bool operator==(const TMotion&, const TMotion&) = default;
};
// Item 0x14.
struct TClock {
  TDateTime DateTime;
  friend bool operator==(const TClock&, const TClock&) = default;
};
// Item 0xF1, the answer to a clock write: true asks for the clock to be read back.
struct TClockAnswer {
  bool ReadBack = false;
  friend bool operator==(const TClockAnswer&, const TClockAnswer&) = default;
};
// Item 0x21: one of the three parts of a stored report.
struct THistoryPart {
  // The top two bits of the header; -1 without a header (fewer than four bytes).
  int Number = -1;
  // Long enough for its part: 16 bytes for part 0, 5 for part 1, 8 for part 2.
  bool Complete = false;
  // Report part 0: the figures.
  uint8_t Code = 0;
  int16_t Values[5] = {};  // the signed words at 4, 6, 8, 10 and 12
  TMaskType Mask = mtUndefined;
  // Report part 1, the wearer: "N/A" reads as no name; byte 15 = 0x55 marks a damaged report.
  std::string UserName;
  bool CrcOk = true;
  // Report part 2: when it was made.
  TDateTime DateTime;
  friend bool operator==(const THistoryPart&, const THistoryPart&) = default;
};
// Item 0xFF; atUnknown for an empty payload or an unnamed code.
struct TAlert {
  TAlertType Alert = atUnknown;
  friend bool operator==(const TAlert&, const TAlert&) = default;
};
// Items 0xCC and 0xF2: the payload passes through unread.
struct TAcknowledgement {
  friend bool operator==(const TAcknowledgement&, const TAcknowledgement&) = default;
};
// Anything else, 0x01 included.
struct TUnknown {
  friend bool operator==(const TUnknown&, const TUnknown&) = default;
};

using TDecoded = std::variant<TIdentityText, TPressure, TBattery, TTempHumid, TMACAddress, TReportsAvailable,
                              TThreshold, TSensitivity, TSensorsCaps, TFunctionalityCaps, TMotion, TClock,
                              TClockAnswer, THistoryPart, TAlert, TAcknowledgement, TUnknown>;

TDecoded Decode(TCmdID item, const TBytes& bytes);

}  // namespace codec
