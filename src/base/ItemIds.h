#pragma once
// The one-byte names of the sensor protocol: data-item identifiers and alert codes.
#include <cstdint>
#include <string>

// The member value is the byte on the wire.
enum TCmdID : uint8_t {
  cmdModelNumber = 0x01,
  cmdDeviceName = 0x02,
  cmdManufacturerName = 0x03,
  cmdSerialNumber = 0x04,
  cmdFirmwareRev = 0x05,
  cmdHardwareRev = 0x06,
  cmdSoftwareRev = 0x07,
  cmdBatteryLevel = 0x08,
  cmdMACAddress = 0x09,
  cmdSensors = 0x0A,
  cmdFunctionality = 0x0B,
  cmdSetDeviceName = 0x0F,
  cmdPressure = 0x10,
  cmdTempHumid = 0x11,
  cmdAGM = 0x12,
  cmdDateTime = 0x14,
  cmdReportsAvailable = 0x20,
  cmdHistoryRecord = 0x21,
  cmdCommand = 0xCC,
  cmdUserName = 0xF0,
  cmdClock = 0xF1,
  cmdDFUMode = 0xF2,
  cmdAlgSensitivity = 0xFB,
  cmdThreshold = 0xFC,
  cmdSetAlgSensitivity = 0xFD,
  cmdSetThreshold = 0xFE,
  cmdAlert = 0xFF,
};

// The code a sensor sends in byte 0 of an alert and in its stored reports.
enum TAlertType : uint8_t {
  atUnknown = 0x00,
  atSealoraStart = 0x11,
  atSealoraPassed = 0x12,
  atSealoraFailed = 0x13,
  atOverBreathing = 0x14,
  atDoubleBreathe = 0x15,
  atStopBreathing = 0x20,
  atBreathingTooLow = 0x21,
  atImpact = 0x22,
  atFallProtection = 0x23,
  atTemperatureTooLow = 0x24,
  atTemperatureTooHigh = 0x25,
  atHumidityTooLow = 0x26,
  atHumidityTooHigh = 0x27,
  atAQICO2 = 0x30,
  atAQICO2TooHigh = 0x31,
  atAQIEthanolDetected = 0x32,
  atAQIEthanolTooHigh = 0x33,
  atLEDsOff = 0x50,
  atLEDRed = 0x51,
  atLEDRedBlinking = 0x52,
  atLEDYellow = 0x53,
  atLEDYellowBlinking = 0x54,
  atLEDGreen = 0x55,
  atLEDGreenBlinking = 0x56,
  atLEDPurple = 0x57,
  atLEDPurpleBlinking = 0x58,
  atLEDBlue = 0x59,
  atLEDBlueBlinking = 0x5A,
};

// The display text of a code; "Not Recognized" for a code without a name.
std::string AlertTypeToString(uint8_t code);
// The code as the program writes it wherever a person or a script reads it: "0x12".
std::string AlertCodeText(uint8_t code);
// A named code unchanged, any other byte atUnknown.
TAlertType ByteToAlertType(uint8_t value);
// 0x20 to 0x33, named or not.
bool IsAlarmAlert(uint8_t code);
inline uint8_t CmdIDToByte(TCmdID id) { return static_cast<uint8_t>(id); }
inline TCmdID ByteToCmdID(uint8_t value) { return static_cast<TCmdID>(value); }
