/*
 * Maps alert codes to display names through one switch. A code outside the switch has no name,
 * which AlertTypeToString reports as "Not Recognized" and ByteToAlertType as atUnknown. The other
 * helpers write a code as hex text or test it against the alarm range.
 */
#include "base/ItemIds.h"

namespace {

const char* AlertName(uint8_t code) {
  switch (code) {
    case atUnknown: return "Unknown";
    case atSealoraStart: return "Sealora Start";
    case atSealoraPassed: return "Sealora Passed";
    case atSealoraFailed: return "Sealora Failed";
    case atOverBreathing: return "Over Breathing";
    case atDoubleBreathe: return "Double Breathe";
    case atStopBreathing: return "Stop Breathing";
    case atBreathingTooLow: return "Breathing TooLow";
    case atImpact: return "Impact";
    case atFallProtection: return "Fall Protection";
    case atTemperatureTooLow: return "Temperature Too Low";
    case atTemperatureTooHigh: return "Temperature Too High";
    case atHumidityTooLow: return "Humidity Too Low";
    case atHumidityTooHigh: return "Humidity Too High";
    case atAQICO2: return "AQI CO2 Too High";
    case atAQICO2TooHigh: return "AQI CO2 Too High";
    case atAQIEthanolDetected: return "AQI Ethanol Detected";
    case atAQIEthanolTooHigh: return "AQI Ethanol Too High";
    case atLEDsOff: return "LEDs Off";
    case atLEDRed: return "LED Red";
    case atLEDRedBlinking: return "LED Red Blinking";
    case atLEDYellow: return "LED Yellow";
    case atLEDYellowBlinking: return "LED Yello Blinking";
    case atLEDGreen: return "LED Green";
    case atLEDGreenBlinking: return "LED Green Blinking";
    case atLEDPurple: return "LED Purple";
    case atLEDPurpleBlinking: return "LED Purple Blinking";
    case atLEDBlue: return "LED Blue";
    case atLEDBlueBlinking: return "LED Blue Blinking";
    default: return nullptr;
  }
}

}  // namespace

std::string AlertCodeText(uint8_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The high nibble picks the first digit and the low nibble the second, so code 0x2A gives "0x2A"
  // and 7 gives "0x07".
  return std::string("0x") + kDigits[code >> 4] + kDigits[code & 0x0F];
}

std::string AlertTypeToString(uint8_t code) {
  const char* name = AlertName(code);
  return name ? name : "Not Recognized";
}

TAlertType ByteToAlertType(uint8_t value) {
  // Only codes that have a name pass through, so the result never holds a value outside the enum's
  // list.
  return AlertName(value) ? static_cast<TAlertType>(value) : atUnknown;
}

bool IsAlarmAlert(uint8_t code) { return code >= 0x20 && code <= 0x33; }
