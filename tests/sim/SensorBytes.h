#pragma once
// Bytes of the sensor protocol as the tests of the virtual sensor build and read them.
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "SensorModel.h"
#include "links/Norv.CRC.h"
#include "links/SL47xx.Data.Phys.FTDI.h"

namespace sensorbytes {

using sim::Bytes;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The host's own frame builder plays the host here; a command block is a whole frame already.
inline Bytes Frame(uint8_t item, const Bytes& payload = {}) {
  if (item != cmdCommand) return *MakeFrame(static_cast<TCmdID>(item), payload);
  Bytes block{0xAA, 0, 0, static_cast<uint8_t>(4 + payload.size())};
  block.insert(block.end(), payload.begin(), payload.end());
  return *MakeFrame(cmdCommand, block);
}

inline bool CrcHolds(Bytes frame) {
  const uint8_t crc = frame[2];
  frame[2] = 0xFF;
  return Crc8(frame.data(), frame.size()) == crc;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Payload(const Bytes& frame) {
  return frame.size() < 4 ? Bytes{} : Bytes(frame.begin() + 4, frame.end());
}

inline uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

inline uint32_t U32(const Bytes& b, size_t at) { return static_cast<uint32_t>(U16(b, at)) << 16 | U16(b, at + 2); }

// Device time now: the local wall clock in seconds since 2019-01-01 00:00:00.
inline int64_t DeviceNow() {
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return static_cast<int64_t>(timegm(&parts)) - 1546300800;
}

// What the three parts of a stored report carry after their headers: figures, code and mask; the
// name (ended by 00 when shorter than 9 bytes) and the integrity mark; the device time.
inline std::array<Bytes, 3> PartBodies(const sim::StoredReport& r) {
  Bytes figures;
  for (const int16_t v : {r.lowest, r.start, r.end, r.fail, r.samples}) {
    figures.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    figures.push_back(static_cast<uint8_t>(v));
  }
  figures.push_back(r.code);
  figures.push_back(r.mask);
  Bytes name(r.wearer.begin(), r.wearer.end());
  name.resize(11, 0x00);
  name.push_back(r.damaged ? 0x55 : 0x00);
  Bytes time;
  for (int shift = 24; shift >= 0; shift -= 8) time.push_back(static_cast<uint8_t>(r.deviceTime >> shift));
  return {figures, name, time};
}

}  // namespace sensorbytes
