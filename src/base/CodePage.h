#pragma once
// The wire code page: sensors, settings and language files without a byte-order
// mark carry single-byte Windows-1252 text; inside the program text is UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;

// Windows-1252 bytes to UTF-8. The five bytes the code page leaves undefined
// map to the C1 control with the same number, so no byte is ever lost.
std::string Cp1252ToUtf8(const uint8_t* data, size_t size);
inline std::string Cp1252ToUtf8(const Bytes& data) { return Cp1252ToUtf8(data.data(), data.size()); }

// UTF-8 to Windows-1252; a character the code page cannot hold becomes '?',
// as does every malformed UTF-8 sequence.
Bytes Utf8ToCp1252(std::string_view text);

// True when every character of the UTF-8 text has a Windows-1252 byte.
bool FitsCp1252(std::string_view text);

// Decodes one UTF-8 code point at pos; advances pos. Malformed input yields
// U+FFFD and advances one byte.
char32_t NextCodePoint(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 (little or big endian) to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const uint8_t* data, size_t size, bool bigEndian);
Bytes Utf8ToUtf16(std::string_view text, bool bigEndian);

// The first n characters of UTF-8 text (the whole text when shorter).
std::string Utf8Left(std::string_view text, size_t n);

}  // namespace base
