/*
 * Checks three string helpers from base/Norv.Strings.h: TryParseInt over the full signed 64-bit
 * range, VisibleControlChars escaping control and malformed bytes, and SingleLine with InertCell
 * for exported cells.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/Norv.Strings.h"

TEST(Strings, WholeNumbersAcrossTheWholeRange) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  // Surrounding spaces are accepted, and so are the $ and 0x hex prefixes. The range ends exactly
  // at LLONG_MIN and LLONG_MAX: one beyond either fails, as does 2^64. An empty string, a lone
  // minus sign, a decimal and a word all fail.
  const Case cases[] = {
      {"42", true, 42},          {" -7 ", true, -7},        {"$FF102030", true, 0xFF102030LL},
      {"0x10", true, 16},        {"-9223372036854775808", true, LLONG_MIN},
      {"9223372036854775807", true, LLONG_MAX},             {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},                   {"18446744073709551616", false, 0},
      {"", false, 0},            {"-", false, 0},           {"1.5", false, 0},
      {"yes", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    long long v = 0;
    EXPECT_EQ(strs::TryParseInt(c.text, v), c.ok);
    // The value is only compared on success; on failure the test makes no claim about what v
    // holds.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Strings, VisibleControlChars) {
  struct Case {
    const char* name;
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"plain text", "Faster checks", "Faster checks"},
      {"other languages", "Schnellere Prüfung – 速い", "Schnellere Prüfung – 速い"},
      {"terminal escape", "ok\x1B[2J\x1B[1;1HVerified", "ok\\x1B[2J\\x1B[1;1HVerified"},
      {"carriage return hides a line", "bad\rgood", "bad\\x0Dgood"},
      {"line break, tab, bell, DEL", "a\nb\tc\ad\x7F", "a\\x0Ab\\x09c\\x07d\\x7F"},
      {"C1 control (CSI)", "x\xC2\x9B" "31m", "x\\u009B31m"},
      {"byte that is not UTF-8", "a\x9B" "b\xFF", "a\\x9Bb\\xFF"},
      {"overlong and cut sequences", "\xC0\xAF|\xE2\x82", "\\xC0\\xAF|\\xE2\\x82"},
      {"a backslash stays", "C:\\fw", "C:\\fw"},
  };
  for (const auto& c : cases) EXPECT_EQ(strs::VisibleControlChars(c.text), c.shown) << c.name;
}

TEST(Strings, ControlCharactersFromOutsideAreShownNotObeyed) {
  struct Case {
    std::string text, shown;
  };
  // The NUL inside a std::string built with an explicit length must be escaped too, as must U+202E
  // and U+2028, which change how text is laid out.
  const Case cases[] = {
      {"Ann", "Ann"},
      {"J\xC3\xB6rg \xE2\x82\xAC", "J\xC3\xB6rg \xE2\x82\xAC"},  // letters and signs beyond ASCII stay
      {"\x1B[2J\x1B]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},  // clear screen, window title
      {"1.0\r\ninstalled\t9.9", "1.0\\x0D\\x0Ainstalled\\x099.9"},  // a fake line of our own
      {std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
      {"\xC2\x9B" "31m", "\\u009B31m"},                          // the one-character CSI
      {"\xE2\x80\xAE" "txt.exe", "\\u202Etxt.exe"},              // text shown right to left
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"\x9B" "1m\xC3", "\\x9B1m\\xC3"},                         // bytes that are not UTF-8, one cut off
      {"\xC0\x8A", "\\xC0\\x8A"},                                // an overlong line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(strs::VisibleControlChars(c.text), c.shown);
  }
}

TEST(Strings, ExportedFieldsKeepTheirRowAndAreNoFormulas) {
  struct Case {
    std::string text, cell;
  };
  // SingleLine turns each tab, CR, LF, VT, FF, U+0085 and U+2028 into one space, so CR LF becomes
  // two. InertCell then adds a leading quote when the text starts with =, +, -, @ or a double
  // quote, even after spaces. A sign further in, as in Ann-Marie or B=C, is left alone.
  const Case cases[] = {
      {"Ann", "Ann"},
      {"", ""},
      {"Ann\tBob", "Ann Bob"},            // no extra column
      {"Ann\r\nBob", "Ann  Bob"},         // no extra row
      {"a\x0B" "b\x0C" "c\xC2\x85" "d\xE2\x80\xA8" "e", "a b c d e"},  // nor one where other readers break lines
      {"=1+1", "'=1+1"},
      {"+1+1", "'+1+1"},
      {"-1+1", "'-1+1"},
      {"@SUM(1)", "'@SUM(1)"},
      {"  =1+1", "'  =1+1"},
      {"\t=1+1", "' =1+1"},
      {"\"Ann\tBob\"", "'\"Ann Bob\""},  // no quoted field that swallows separators
      {"Ann-Marie", "Ann-Marie"},
      {"B=C", "B=C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // SingleLine runs first, so a leading tab has already become a space when InertCell looks for
    // a formula sign.
    EXPECT_EQ(strs::InertCell(strs::SingleLine(c.text)), c.cell);
  }
}
