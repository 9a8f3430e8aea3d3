/*
 * Packs integers big-endian and text in the wire code page, and reads them back with bounds
 * checks. Each integer reader tests its whole field against the buffer and returns 0 when any byte
 * of it lies past the end, so a short packet gives zero rather than a partial value. The text
 * readers convert through the code page and then trim blanks and controls.
 */
#include "base/Bytes.h"

#include <cstddef>

#include "base/CodePage.h"

namespace bytes {

TBytes FromUInt8(uint8_t value) { return {value}; }

TBytes FromUInt16(uint16_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

TBytes FromUInt32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

TBytes FromText(std::string_view text) { return base::Utf8ToCp1252(text); }

uint8_t UInt8(const TBytes& data, size_t at) { return at < data.size() ? data[at] : 0; }

int8_t Int8(const TBytes& data, size_t at) { return static_cast<int8_t>(UInt8(data, at)); }

uint16_t UInt16(const TBytes& data, size_t at) {
  // The size test comes first because size() - 2 would wrap on a buffer shorter than two bytes;
  // with 3 bytes, at 2 fails since 2 > 1.
  if (data.size() < 2 || at > data.size() - 2) return 0;
  return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

int16_t Int16(const TBytes& data, size_t at) { return static_cast<int16_t>(UInt16(data, at)); }

uint32_t UInt32(const TBytes& data, size_t at) {
  if (data.size() < 4 || at > data.size() - 4) return 0;
  return (static_cast<uint32_t>(data[at]) << 24) | (static_cast<uint32_t>(data[at + 1]) << 16) |
         (static_cast<uint32_t>(data[at + 2]) << 8) | data[at + 3];
}

int32_t Int32(const TBytes& data, size_t at) { return static_cast<int32_t>(UInt32(data, at)); }

std::string Text(const TBytes& data) {
  const std::string s = base::Cp1252ToUtf8(data);
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::string Text(const TBytes& data, size_t at, size_t maxRead) {
  if (at >= data.size()) return {};
  // Compares maxRead with the remaining length instead of adding it to at, so a huge maxRead
  // cannot overflow; with 10 bytes, at 4 and maxRead 100, last is 10.
  const size_t last = maxRead < data.size() - at ? at + maxRead : data.size();
  size_t end = at;
  while (end < last && data[end] != 0x00 && data[end] != 0xFF) ++end;
  return Text(TBytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace bytes
