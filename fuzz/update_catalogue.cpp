// The version file of the update server, for any brand.
#include "Check.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "support/Norv.Strings.h"

// Each input is read three times, for two brands and the empty brand; an accepted offer is checked
// to have a path of at least 14 UTF-8 characters and non-negative version numbers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* brand : {"JQ_SL4720", "", "JQ_SL4710"}) {
    TUpdateInfo::TOffer offer;
    if (TUpdateInfo::ReadVersionFile(text, brand, offer)) {
      FUZZ_CHECK(strs::Utf8Length(offer.Path) >= 14);
      FUZZ_CHECK(offer.Version >= 0 && offer.SubVersion >= 0);
    }
  }
  // The firmware-version and bootloader decoders also run on the raw text, and their results are
  // not checked.
  int major = 0, minor = 0;
  TUpdateInfo::DecodeFirmwareVersion(text, major, minor);
  TUpdateInfo::BootloaderAddress(text);
  return 0;
}
