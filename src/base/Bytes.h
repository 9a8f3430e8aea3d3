#pragma once
// Byte buffers as they cross every link: integers big-endian, text single-byte
// in the wire code page without length or terminator. Readers never throw:
// what lies past the end of a buffer reads as 0 or as the empty text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<uint8_t>;

namespace bytes {

TBytes FromUInt8(uint8_t value);
TBytes FromUInt16(uint16_t value);
TBytes FromUInt32(uint32_t value);
// UTF-8 text in the wire code page; a character it cannot hold becomes '?'.
TBytes FromText(std::string_view text);

uint8_t UInt8(const TBytes& data, size_t at);
int8_t Int8(const TBytes& data, size_t at);
uint16_t UInt16(const TBytes& data, size_t at);
int16_t Int16(const TBytes& data, size_t at);
uint32_t UInt32(const TBytes& data, size_t at);
int32_t Int32(const TBytes& data, size_t at);

// The whole buffer as UTF-8, trimmed of characters with codes 0 to 32 at both ends.
std::string Text(const TBytes& data);
// At most maxRead bytes from at, ending before the first 00 or FF byte, then as Text.
std::string Text(const TBytes& data, size_t at, size_t maxRead);

}  // namespace bytes
