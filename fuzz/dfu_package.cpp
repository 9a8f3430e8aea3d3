// Firmware packages as downloaded: any bytes taken for a zip archive, and for the init packet
// inside one, whose reader a fuzzer seldom reaches through a valid archive.
#include "Check.h"
#include "firmware/SL47xx.DFU.Secure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const dfu::Package p = dfu::ReadPackage(std::vector<uint8_t>(data, data + size));
    FUZZ_CHECK(p.Bin.size() <= dfu::kMaxImage && p.Dat.size() <= dfu::kMaxInitPacket);
    FUZZ_CHECK(!p.BinFileName.empty() && !p.DatFileName.empty());
  } catch (const std::runtime_error&) {
    // Refused with a message: what a broken package must get.
  }
  try {
    (void)dfu::ReadInitPacket(std::vector<uint8_t>(data, data + size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
