// What a cloud server answers: /info for the server check, /login for the token, and any
// answer the REST sender passes on.
#include "Check.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "platform/JsonWalk.h"
#include "support/uGlobals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const bool json = platform::IsBoundedJson(body);
  const bool server = TGlobals::IsSL47ServerInfo(200, body);
  FUZZ_CHECK(!server || json);
  const std::string token = ParseToken(body);
  FUZZ_CHECK(token.empty() || json);
  size_t members = 0;
  platform::WalkJsonMembers(body, [&](const std::string&, const platform::JsonValue&) { ++members; });
  FUZZ_CHECK(members <= size);
  return 0;
}
