// The Windows-1252 and UTF-16 conversions at the edge of the program.
#include "Check.h"
#include "platform/CodePage.h"
#include "platform/TextFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::Bytes raw(data, data + size);
  // Every byte of the wire code page survives the way in and out.
  const std::string utf8 = platform::Cp1252ToUtf8(raw);
  FUZZ_CHECK(platform::FitsCp1252(utf8));
  FUZZ_CHECK(platform::Utf8ToCp1252(utf8) == raw);
  const platform::Bytes u16 = platform::Utf8ToUtf16(utf8, false);
  FUZZ_CHECK(platform::Utf16ToUtf8(u16.data(), u16.size(), false) == utf8);
  // Any bytes taken as UTF-8 or UTF-16 convert without harm, one byte a character at most going out.
  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(platform::Utf8ToCp1252(text).size() <= size);
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = pos;
    platform::NextCodePoint(text, pos);
    FUZZ_CHECK(pos > before && pos <= text.size());
  }
  for (const bool bigEndian : {false, true}) {
    const std::string decoded16 = platform::Utf16ToUtf8(data, size, bigEndian);
    const platform::Bytes again = platform::Utf8ToUtf16(decoded16, !bigEndian);
    FUZZ_CHECK(platform::Utf16ToUtf8(again.data(), again.size(), !bigEndian) == decoded16);
  }
  // A whole file in any encoding its mark names.
  const platform::DecodedText decoded = platform::DecodeText(raw);
  if (platform::CanEncode(decoded.text, decoded.encoding))
    FUZZ_CHECK(platform::DecodeText(platform::EncodeText(decoded.text, decoded.encoding)).text == decoded.text);
  return 0;
}
