#pragma once
// The mean of the last three pressure samples: what the curve draws and the
// local store keeps. Nothing until three have arrived since the last reset.
#include <array>
#include <cstdint>
#include <optional>

class TPressureMean {
 public:
  // Takes a sample; the mean once three are in.
  std::optional<double> Add(int32_t ASample) {
    FSamples[0] = FSamples[1];
    FSamples[1] = FSamples[2];
    FSamples[2] = ASample;
    if (FCount < 3) ++FCount;
    if (FCount < 3) return std::nullopt;
    FMean = (static_cast<double>(FSamples[0]) + FSamples[1] + FSamples[2]) / 3.0;
    return FMean;
  }
  std::optional<double> Value() const { return FMean; }
  void Reset() { *this = {}; }

 private:
  std::array<int32_t, 3> FSamples{};
  int FCount = 0;
  std::optional<double> FMean;
};
