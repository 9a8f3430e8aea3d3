#pragma once
#include <cstdint>

// States of the on-screen LED tile.
enum TLedState : uint8_t { ledDoNotTouch, ledOff, ledDisable, ledPurple, ledRed, ledGreen, ledBlue, ledYellow };

// Fill colour (alpha, red, green, blue) of a tile state; ledDoNotTouch keeps the current fill.
constexpr uint32_t LedStateColor(TLedState state, uint32_t current) {
  switch (state) {
    case ledDoNotTouch: return current;
    case ledOff: return 0x00000000;
    case ledDisable: return 0x00FFFFFF;
    case ledPurple: return 0xFFB803FE;
    case ledRed: return 0xFFF13535;
    case ledGreen: return 0xFF7CF42E;
    case ledBlue: return 0xFF007EF5;
    case ledYellow: return 0xFFFFFF00;
  }
  return current;
}
