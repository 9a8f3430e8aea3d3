/*
 * Holds a device's enabled-function flags, filled by Decode from three capability bytes: B2
 * carries the base functions, B1 impact, fail protection, the update field and the first alerts,
 * and B0 the remaining alerts. The values are read through plain getters. Building from a byte
 * buffer goes through the Assign of TCapabilityRecord, and Decode is private and reachable from
 * that base through the friend declaration. Two records compare equal only when every decoded
 * field matches, so a caller can tell whether new capability bytes changed anything.
 */
#pragma once
// Which functions a device has enabled, decoded from its three capability bytes.
#include <cstdint>
#include <string>

#include "model/SL47xx.Capabilities.h"

class TSL47xxFunctionality : public TCapabilityRecord<TSL47xxFunctionality> {
 public:
  TSL47xxFunctionality() = default;
  // Fills the record through the base's Assign from AData at AStartIndex.
  TSL47xxFunctionality(const TBytes& AData, size_t AStartIndex) { Assign(AData, AStartIndex); }

  using TCapabilityRecord::Assign;

  bool FixedSealora() const { return FFixedSealora; }
  bool WorkOnBreathing() const { return FWorkOnBreathing; }
  bool ImpactDetection() const { return FImpactDetection; }
  bool Humidity() const { return FHumidity; }
  bool Movement() const { return FMovement; }
  bool Alert_TemperatureTooLow() const { return FAlert_TemperatureTooLow; }
  bool FailProtection() const { return FFailProtection; }
  bool AutomaticSealora() const { return FAutomaticSealora; }
  bool Alert_Sealora() const { return FAlert_Sealora; }
  bool Alert_FallProtection() const { return FAlert_FallProtection; }
  bool Alert_TemperatureTooHigh() const { return FAlert_TemperatureTooHigh; }
  bool Alert_HumidityTooLow() const { return FAlert_HumidityTooLow; }
  bool Alert_BreathingTooLow() const { return FAlert_BreathingTooLow; }
  bool Magnetic() const { return FMagnetic; }
  bool Alert_Impact() const { return FAlert_Impact; }
  // DFU and Temperature are 2-bit fields holding 0 to 3, while DFUAsString and TemperatureAsString
  // name only 0 to 2.
  int32_t DFU() const { return FDFU; }
  int32_t Temperature() const { return FTemperature; }
  bool Alert_StopBreathing() const { return FAlert_StopBreathing; }
  bool Alert_HumidityTooHigh() const { return FAlert_HumidityTooHigh; }

  friend bool operator==(const TSL47xxFunctionality&, const TSL47xxFunctionality&) = default;

  std::string DFUAsString() const;
  std::string TemperatureAsString() const;

 private:
  friend class TCapabilityRecord<TSL47xxFunctionality>;
  void Decode(uint8_t B0, uint8_t B1, uint8_t B2);

  bool FFixedSealora = false;
  bool FWorkOnBreathing = false;
  bool FImpactDetection = false;
  bool FHumidity = false;
  bool FMovement = false;
  bool FAlert_TemperatureTooLow = false;
  bool FFailProtection = false;
  bool FAutomaticSealora = false;
  bool FAlert_Sealora = false;
  bool FAlert_FallProtection = false;
  bool FAlert_TemperatureTooHigh = false;
  bool FAlert_HumidityTooLow = false;
  bool FAlert_BreathingTooLow = false;
  bool FMagnetic = false;
  bool FAlert_Impact = false;
  int32_t FDFU = 0;
  int32_t FTemperature = 0;
  bool FAlert_StopBreathing = false;
  bool FAlert_HumidityTooHigh = false;
};
