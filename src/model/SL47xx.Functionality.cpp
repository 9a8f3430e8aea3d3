/*
 * Unpacks the function capability bytes into flags and two 2-bit fields, and names the values of
 * those fields in words.
 */
#include "model/SL47xx.Functionality.h"

void TSL47xxFunctionality::Decode(uint8_t B0, uint8_t B1, uint8_t B2) {
  FFixedSealora = Bit(B2, 0);
  FAutomaticSealora = Bit(B2, 1);
  FWorkOnBreathing = Bit(B2, 2);
  // Bits 3 and 4 of B2: B2 = 0x10 gives 2, which TemperatureAsString shows as degrees Fahrenheit.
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

std::string TSL47xxFunctionality::DFUAsString() const {
  switch (FDFU) {
    case 0: return "No DFU";
    case 1: return "DFU by USB";
    case 2: return "DFU by USB and BLE";
    // The field can also hold 3, which has no name here and yields an empty string.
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
