// Text from outside as it is printed, exported and mailed: whatever the bytes, a printed
// text holds no control character, an exported field neither breaks its row nor starts a
// formula, and an address taken for the mail dialogue holds nothing but the address.
#include <string>
#include <string_view>

#include "Check.h"
#include "platform/SmtpClient.h"
#include "support/Norv.Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string shown = strs::VisibleControlChars(text);
  for (const char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  FUZZ_CHECK(strs::VisibleControlChars(shown) == shown);

  const std::string line = strs::SingleLine(text);
  FUZZ_CHECK(line.size() <= text.size());
  FUZZ_CHECK(line.find_first_of("\t\r\n\v\f") == std::string::npos);
  const std::string cell = strs::InertCell(line);
  const size_t first = cell.find_first_not_of(' ');
  FUZZ_CHECK(first == std::string::npos || std::string_view("=+-@\"").find(cell[first]) == std::string_view::npos);

  for (const std::string& a : platform::ParseAddressList(text)) {
    if (!platform::IsMailAddress(a)) continue;
    FUZZ_CHECK(a.find_first_of("<> \t\r\n,;\"") == std::string::npos);
    FUZZ_CHECK(strs::VisibleControlChars(a) == a);
  }
  return 0;
}
