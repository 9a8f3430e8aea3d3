/*
 * Computes an 8-bit CRC through a 256-entry table built at compile time. The vector overload
 * checks the requested range and then runs the raw-memory loop, and CheckCrc8 compares its result
 * with an expected byte.
 */
#include "links/Norv.CRC.h"

#include <array>
#include <stdexcept>

namespace {

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto r = static_cast<uint8_t>(i);
    // Each entry is its index run through eight shift steps, XORing in 0x31 whenever the top bit
    // leaves.
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>((r & 0x80) ? (r << 1) ^ 0x31 : r << 1);
    table[static_cast<size_t>(i)] = r;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

}  // namespace

uint8_t Crc8(const uint8_t* data, size_t count) {
  uint8_t crc = 0xFF;
  // One lookup per byte, because the CRC is exactly one byte wide.
  for (size_t i = 0; i < count; ++i) crc = kTable[crc ^ data[i]];
  return crc;
}

uint8_t Crc8(const std::vector<uint8_t>& data, long long start, long long count) {
  const auto size = static_cast<long long>(data.size());
  if (start < 0 || start >= size) throw std::out_of_range("Wrong start index");
  const long long stop = start + count - 1;
  if (stop < 0 || stop >= size) throw std::out_of_range("Wrong stop index");
  // Reached only when the range checks pass. For example, start 5 and count 0 give a stop of 4, so
  // the result is 0xFF.
  if (count <= 0) return 0xFF;
  return Crc8(data.data() + start, static_cast<size_t>(count));
}

bool CheckCrc8(uint8_t crc, const std::vector<uint8_t>& data, long long start, long long count) {
  return Crc8(data, start, count) == crc;
}
