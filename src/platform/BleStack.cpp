/*
 * Builds and normalizes the UUID text that the BLE layer compares.
 */
#include "platform/BleStack.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace platform {

std::string BleUuid16(uint16_t AShort) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0000%04X-0000-1000-8000-00805F9B34FB", AShort);
  return buf;
}

std::string NormalizeBleUuid(std::string_view AUuid) {
  std::string out;
  for (char c : AUuid) {
    if (c == '{' || c == '}') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // Only a bare 4-digit hex short form is widened, so "{180a}" becomes
  // "0000180A-0000-1000-8000-00805F9B34FB"; anything else comes back stripped of braces and
  // upper-cased.
  if (out.size() == 4 && out.find_first_not_of("0123456789ABCDEF") == std::string::npos)
    return BleUuid16(static_cast<uint16_t>(std::strtoul(out.c_str(), nullptr, 16)));
  return out;
}

}  // namespace platform
