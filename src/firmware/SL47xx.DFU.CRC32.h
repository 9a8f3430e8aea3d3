#pragma once
// The CRC-32 of zlib and of the ZIP format, continued piece by piece: updates
// over consecutive pieces give the CRC-32 of their concatenation.
#include <cstddef>
#include <cstdint>
#include <vector>

class TCrc32 {
 public:
  TCrc32() = default;
  void Reset() { FValue = 0; }
  void Update(const uint8_t* AData, size_t ASize);
  void Update(const std::vector<uint8_t>& AData) { Update(AData.data(), AData.size()); }
  // The CRC-32, or its bitwise complement with AReverse.
  uint32_t Value(bool AReverse = false) const { return AReverse ? ~FValue : FValue; }

 private:
  uint32_t FValue = 0;
};
