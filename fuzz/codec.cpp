// The codec alone: any payload under any item, decoded without a session, a folder or a store.
// Input: the item byte, then the payload.
#include <cstdint>
#include <variant>

#include "Check.h"
#include "model/SL47xx.Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto item = static_cast<TCmdID>(data[0]);
  const TBytes payload(data + 1, data + size);
  const codec::TDecoded decoded = codec::Decode(item, payload);
  FUZZ_CHECK(codec::Decode(item, payload).index() == decoded.index());  // no state between calls
  if (const auto* p = std::get_if<codec::TPressure>(&decoded)) FUZZ_CHECK(p->Value.has_value() == !payload.empty());
  if (const auto* m = std::get_if<codec::TMACAddress>(&decoded)) FUZZ_CHECK(m->Text.size() <= 17);
  if (const auto* t = std::get_if<codec::TTempHumid>(&decoded)) FUZZ_CHECK(t->Values.has_value() == (payload.size() >= 2));
  if (const auto* h = std::get_if<codec::THistoryPart>(&decoded)) {
    FUZZ_CHECK(h->Number >= -1 && h->Number <= 3);
    FUZZ_CHECK(h->Number == -1 || payload.size() >= 4);
    FUZZ_CHECK(h->UserName.size() <= 9 * 3);  // nine bytes of the code page, at most three UTF-8 bytes each
  }
  if (const auto* s = std::get_if<codec::TSensitivity>(&decoded)) FUZZ_CHECK(!s->Mask || s->Value);
  // The same bytes under every other item decode too.
  for (int other = 0; other < 256; ++other) codec::Decode(static_cast<TCmdID>(other), payload);
  return 0;
}
