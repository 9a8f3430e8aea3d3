#pragma once
// Records as a sensor sends them, for the window tests.
#include "fakes/FakeTransport.h"
#include "fakes/TestEnv.h"
#include "support/uGlobals.h"

// A stored report as the sensor sends it, in its three parts, once the sensor has said it holds
// one and the window has asked for it.
inline void Report(FakeTransport& ALink, uint8_t ACode, const std::string& AWearer, bool ADamaged, uint32_t ASeconds) {
  ALink.SimData(cmdReportsAvailable, TGlobals::UInt32_ToData(1));
  TBytes part0 = testenv::Hex("00 00 00 07 FF 9C 11 C6 03 39 00 00 00 96");
  part0.push_back(ACode);
  part0.push_back(0x02);
  ALink.SimData(cmdHistoryRecord, part0);
  TBytes part1 = testenv::Hex("40 00 00 07");
  const TBytes name = TGlobals::String_ToData(AWearer);
  part1.insert(part1.end(), name.begin(), name.end());
  while (part1.size() < 15) part1.push_back(0);
  part1.push_back(ADamaged ? 0x55 : 0x00);
  ALink.SimData(cmdHistoryRecord, part1);
  TBytes part2 = testenv::Hex("80 00 00 07");
  const TBytes when = TGlobals::UInt32_ToData(ASeconds);
  part2.insert(part2.end(), when.begin(), when.end());
  ALink.SimData(cmdHistoryRecord, part2);
}
