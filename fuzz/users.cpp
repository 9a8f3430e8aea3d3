// users.db as read from disk, and written back as the store writes it.
#include "Check.h"
#include "platform/TextFile.h"
#include "storage/dDb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::DecodedText decoded = platform::DecodeText(platform::Bytes(data, data + size));
  const std::vector<std::string> users = ParseUsersText(decoded.text);
  // The parsed names are written back one per line, each ended by CRLF.
  std::string text;
  for (const auto& u : users) text += u + "\r\n";
  // The input's encoding is kept when it can hold the text; otherwise UTF-8 with a byte order mark
  // is used.
  const platform::TextEncoding encoding =
      platform::CanEncode(text, decoded.encoding) ? decoded.encoding : platform::TextEncoding::Utf8Bom;
  const platform::DecodedText back = platform::DecodeText(platform::EncodeText(text, encoding));
  // Parsing what was written must give back the same names in the same order.
  FUZZ_CHECK(ParseUsersText(back.text) == users);
  return 0;
}
