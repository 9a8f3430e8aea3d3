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
// Text from outside (a sensor, a server, a file) made safe to print on a terminal:
// control characters (C0, DEL, C1), bytes that are not UTF-8, and the characters that
// break lines or reorder text on screen are written as \xNN or \uNNNN, so the text
// can neither drive the terminal nor pass for lines of our own.
std::string VisibleControlChars(std::string_view s);
// The text on one line: every control character (C0, DEL, C1) and the Unicode line and
// paragraph separators become a blank, so a line- or field-based file keeps its shape.
std::string SingleLine(std::string_view s);
// A field of an exported table that a spreadsheet does not take for a formula: when it
// begins, after any blanks, with = + - @ or a double quote, an apostrophe goes in front.
std::string InertCell(std::string_view s);

}  // namespace strs
