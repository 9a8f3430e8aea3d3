// What the history reads back from a store (a check's curve) and what a user types as the address
// of a shared server.
#include <stdexcept>
#include <string>

#include "Check.h"
#include "storage/HistoryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A damaged curve gives the samples that were whole, and those survive being kept again.
  const std::vector<int32_t> curve = history::DecodeCurve(TBytes(data, data + size));
  FUZZ_CHECK(curve.size() <= size);
  FUZZ_CHECK(history::DecodeCurve(history::EncodeCurve(curve)) == curve);

  try {
    const history::TServerAddress a = history::TServerAddress::Parse(std::string(data, data + size));
    FUZZ_CHECK(!a.Host.empty());
    // What is shown never carries the password: the user stands alone before the host.
    FUZZ_CHECK(a.Display().rfind("postgresql://" + (a.User.empty() ? "" : a.User + "@") + a.Host + ":", 0) == 0);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
