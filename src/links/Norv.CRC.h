#pragma once
// CRC-8 with polynomial 0x31, initial value 0xFF, most significant bit first,
// no reflection and no final XOR (the catalogue's CRC-8/NRSC-5).
#include <cstddef>
#include <cstdint>
#include <vector>

// CRC of count bytes from start. Throws "Wrong start index" or "Wrong stop
// index" for a range outside the data; a count of 0 or less gives 0xFF.
uint8_t Crc8(const std::vector<uint8_t>& data, long long start, long long count);
bool CheckCrc8(uint8_t crc, const std::vector<uint8_t>& data, long long start, long long count);
// The same over raw memory, for callers that already know the range is valid.
uint8_t Crc8(const uint8_t* data, size_t count);
