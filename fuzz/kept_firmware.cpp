// The description of a kept firmware transfer, as read back from the data folder: never a crash,
// and what it accepts is written and read again unchanged.
#include "Check.h"
#include "cli/KeptFirmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TKeptFirmware kept;
  try {
    kept = ReadKeptFirmwareNote(std::vector<uint8_t>(data, data + size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string note = KeptFirmwareNote(kept);
  const TKeptFirmware back = ReadKeptFirmwareNote(std::vector<uint8_t>(note.begin(), note.end()));
  FUZZ_CHECK(back.Bootloader == kept.Bootloader && back.Model == kept.Model && back.Version == kept.Version &&
             back.SubVersion == kept.SubVersion);
  return 0;
}
