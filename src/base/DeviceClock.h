#pragma once
// The sensor's clock: whole seconds since 2019-01-01 00:00:00 of the host's
// wall clock, with no time-zone conversion either way.
#include <cstdint>

#include "base/Bytes.h"
#include "base/DateTime.h"

namespace deviceclock {

constexpr int64_t kEpoch = 1546300800;  // 2019-01-01 00:00:00 as Unix seconds

uint32_t EncodeInt(TDateTime at);
// Four bytes, high first; fixTime adds one second first.
TBytes Encode(TDateTime at, bool fixTime);
TDateTime Decode(uint32_t value);
// Up to four bytes from start, high first: fewer give the shorter value, none gives the epoch.
TDateTime Decode(const TBytes& data, size_t start);

}  // namespace deviceclock
