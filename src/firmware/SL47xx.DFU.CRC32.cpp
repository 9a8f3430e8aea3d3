#include "firmware/SL47xx.DFU.CRC32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

void TCrc32::Update(const uint8_t* AData, size_t ASize) {
  // zlib takes lengths as uInt: feed larger blocks in turns.
  while (ASize > 0) {
    const auto n = static_cast<uInt>(std::min<size_t>(ASize, UINT_MAX));
    FValue = static_cast<uint32_t>(crc32(FValue, AData, n));
    AData += n;
    ASize -= n;
  }
}
