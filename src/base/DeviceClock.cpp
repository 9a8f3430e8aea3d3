/*
 * Converts wall-clock times to and from the sensor's 32-bit count of seconds since kEpoch. The
 * four-byte form is big-endian, and decoding a buffer folds in at most four bytes from start.
 */
#include "base/DeviceClock.h"

namespace deviceclock {

uint32_t EncodeInt(TDateTime at) { return static_cast<uint32_t>(at.Seconds() - kEpoch); }

TBytes Encode(TDateTime at, bool fixTime) { return bytes::FromUInt32(EncodeInt(at) + (fixTime ? 1u : 0u)); }

TDateTime Decode(uint32_t value) {
  return TDateTime::FromSeconds(static_cast<uint32_t>(value + static_cast<uint32_t>(kEpoch)));
}

TDateTime Decode(const TBytes& data, size_t start) {
  uint32_t value = 0;
  for (size_t i = start; i < data.size() && i - start <= 3; ++i) value = (value << 8) | data[i];
  return Decode(value);
}

}  // namespace deviceclock
