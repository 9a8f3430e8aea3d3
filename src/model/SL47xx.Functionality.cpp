#include "model/SL47xx.Functionality.h"

namespace {
bool Bit(uint8_t b, int n) { return (b >> n) & 1; }
}  // namespace

void TSL47xxFunctionality::Decode(uint8_t B0, uint8_t B1, uint8_t B2) {
  FFixedSealora = Bit(B2, 0);
  FAutomaticSealora = Bit(B2, 1);
  FWorkOnBreathing = Bit(B2, 2);
  FTemperature = (B2 >> 3) & 3;
  FHumidity = Bit(B2, 5);
  FMagnetic = Bit(B2, 6);
  FMovement = Bit(B2, 7);
  FImpactDetection = Bit(B1, 0);
  FFailProtection = Bit(B1, 1);
  FDFU = (B1 >> 2) & 3;
  FAlert_Sealora = Bit(B1, 4);
  FAlert_StopBreathing = Bit(B1, 5);
  FAlert_BreathingTooLow = Bit(B1, 6);
  FAlert_Impact = Bit(B1, 7);
  FAlert_FallProtection = Bit(B0, 0);
  FAlert_TemperatureTooLow = Bit(B0, 1);
  FAlert_TemperatureTooHigh = Bit(B0, 2);
  FAlert_HumidityTooLow = Bit(B0, 3);
  FAlert_HumidityTooHigh = Bit(B0, 4);
}

void TSL47xxFunctionality::Assign(const TBytes& AData, size_t AStartIndex) {
  if (AData.size() < AStartIndex + 3) return;
  Decode(AData[AStartIndex], AData[AStartIndex + 1], AData[AStartIndex + 2]);
}

void TSL47xxFunctionality::Assign(int32_t AData) {
  const auto v = static_cast<uint32_t>(AData);
  Decode(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

void TSL47xxFunctionality::Assign(const TSL47xxFunctionality* ASource) {
  *this = ASource ? *ASource : TSL47xxFunctionality();
}

std::string TSL47xxFunctionality::DFUAsString() const {
  switch (FDFU) {
    case 0: return "No DFU";
    case 1: return "DFU by USB";
    case 2: return "DFU by USB and BLE";
    default: return "";
  }
}

std::string TSL47xxFunctionality::TemperatureAsString() const {
  switch (FTemperature) {
    case 0: return "No Temperature";
    case 1: return "Temperature in \u00B0C";
    case 2: return "Temperature in \u00B0F";
    default: return "";
  }
}
