// Translation files (*.lng) as read from disk.
#include "Check.h"
#include "platform/TextFile.h"
#include "support/Norv.Lang.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLng::TDictionary dict;
  // The bytes are decoded in whatever encoding DecodeText detects, then parsed; each entry kept
  // must have a non-empty source.
  ParseLangText(platform::DecodeText(platform::Bytes(data, data + size)).text, dict);
  for (const auto& [source, translation] : dict) FUZZ_CHECK(!source.empty());
  return 0;
}
