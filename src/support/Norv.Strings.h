#pragma once
// String helpers shared by the whole program. Texts are UTF-8; "characters"
// below are Unicode code points, so a cut never splits a character.
#include <string>
#include <string_view>

class TStr {
 public:
  // Strings are indexed from 1.
  static int FirstIndex() { return 1; }
  // 1-based position of SubStr in Str at or after Offset (1-based); 0 when absent.
  static int Pos(std::string_view SubStr, std::string_view Str, int Offset = 1);
  // Count bytes from 1-based Index, clipped to the string.
  static std::string Copy(std::string_view S, int Index, int Count);
};

namespace strs {

size_t Utf8Length(std::string_view s);
// The first n characters.
std::string Utf8Left(std::string_view s, size_t n);
// Removes leading and trailing characters with codes 0 to 32.
std::string TrimControl(std::string_view s);
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
// Equal without regard to letter case (ASCII letters).
bool SameText(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
// Parses a whole decimal integer, or hexadecimal after "$" or "0x", with
// optional sign and surrounding blanks; false when it is not one.
bool TryParseInt(std::string_view s, long long& value);
// The text with every control character (C0, DEL, C1) and every byte that is not part of
// well-formed UTF-8 written out as \xHH (\u0085 for C1 controls), so that text from a sensor,
// a server or a file cannot move a terminal's cursor, clear it or hide a line. A backslash
// stays as it is; everything else, other languages included, is kept.
std::string VisibleControlChars(std::string_view s);

}  // namespace strs
