#pragma once
// What both capability records share: three bytes decoded in place.
#include <cstdint>

#include "model/SL47xx.Data.Types.h"

template <class TRecord>
class TCapabilityRecord {
 public:
  // Leaves the record unchanged when fewer than three bytes follow AStartIndex.
  void Assign(const TBytes& AData, size_t AStartIndex) {
    if (AData.size() < AStartIndex + 3) return;
    Self().Decode(AData[AStartIndex], AData[AStartIndex + 1], AData[AStartIndex + 2]);
  }
  // Byte 0 is bits 0-7 of the value, byte 1 bits 8-15, byte 2 bits 16-23.
  void Assign(int32_t AData) {
    const auto v = static_cast<uint32_t>(AData);
    Self().Decode(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
  }
  // A null source clears every field.
  void Assign(const TRecord* ASource) { Self() = ASource ? *ASource : TRecord(); }

 protected:
  friend bool operator==(const TCapabilityRecord&, const TCapabilityRecord&) = default;
  static bool Bit(uint8_t b, int n) { return (b >> n) & 1; }

 private:
  TRecord& Self() { return static_cast<TRecord&>(*this); }
};
