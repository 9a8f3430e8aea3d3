/*
 * Gathers the program's text helpers: 1-based search and copy, UTF-8 length and cuts, ASCII case
 * handling, integer parsing, and three filters for text from outside. VisibleControlChars and
 * SingleLine share DecodeUtf8, which reports a malformed sequence as length 0 so each filter can
 * handle the stray byte on its own.
 */
#include "base/Norv.Strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>

#include "base/CodePage.h"

int TStr::Pos(std::string_view SubStr, std::string_view Str, int Offset) {
  // An empty SubStr, or an Offset below 1 or past the end of Str, finds nothing; Pos("b", "abc")
  // finds index 1 and returns 2.
  if (Offset < 1 || SubStr.empty() || static_cast<size_t>(Offset) > Str.size()) return 0;
  const size_t at = Str.find(SubStr, static_cast<size_t>(Offset - 1));
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string TStr::Copy(std::string_view S, int Index, int Count) {
  // An Index below 1 starts at the first byte, and substr clips Count, so Copy("hello", 4, 10)
  // gives "lo".
  if (Index < 1) Index = 1;
  if (Count <= 0 || static_cast<size_t>(Index) > S.size()) return {};
  return std::string(S.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

namespace strs {

size_t Utf8Length(std::string_view s) {
  // Counts the bytes that are not continuation bytes, so each malformed byte counts as one
  // character.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Utf8Left(std::string_view s, size_t n) { return base::Utf8Left(s, n); }

std::string TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool TryParseInt(std::string_view s, long long& value) {
  std::string t = TrimControl(s);
  std::string_view v(t);
  bool negative = false;
  // The sign goes before any hex prefix: "-$10" gives -16, while "$-1" fails because from_chars on
  // an unsigned type takes no sign.
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("$")) {
    base = 16;
    v.remove_prefix(1);
  } else if (v.starts_with("0x") || v.starts_with("0X")) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  // A number too large for unsigned long long, or trailing text, fails here; on every failure path
  // value is left unchanged.
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  // The lowest number has no positive counterpart, so it is not made by negation.
  constexpr unsigned long long kMaxPositive = static_cast<unsigned long long>(LLONG_MAX);
  if (negative) {
    // "-9223372036854775808" has magnitude LLONG_MAX + 1 and yields LLONG_MIN; one more than that
    // fails.
    if (magnitude > kMaxPositive + 1) return false;
    value = magnitude == kMaxPositive + 1 ? LLONG_MIN : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    value = static_cast<long long>(magnitude);
  }
  return true;
}

namespace {

// The code point of the UTF-8 sequence at s[i] and its length; length 0 when the bytes
// there are not a well-formed sequence (stray continuation, overlong, surrogate, cut off).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  size_t n;
  char32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Makes the same checks as base::NextCodePoint but reports failure instead of substituting, so
  // callers still see the original byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsLineSeparator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

// Marks that change the direction of the text around them on screen.
bool IsBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string VisibleControlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Large enough for a six-character escape and its terminating zero.
  char buf[12];
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = DecodeUtf8(s, i);
    if (n == 0) {
      // A byte that starts no valid sequence is escaped on its own, and decoding resumes at the
      // next byte.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else if (IsControl(cp) || IsLineSeparator(cp) || IsBidiControl(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string SingleLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = DecodeUtf8(s, i);
    if (n == 0) {
      out.push_back(s[i++]);  // not UTF-8: no line break either
      continue;
    }
    // Each character is replaced on its own, so a CR LF pair becomes two blanks.
    if (IsControl(cp) || IsLineSeparator(cp))
      out.push_back(' ');
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string InertCell(std::string_view s) {
  // Only spaces are skipped before the test. An empty or all-blank field is returned unchanged,
  // and "  =SUM(A1)" becomes "'  =SUM(A1)".
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos || std::string_view("=+-@\"").find(s[first]) == std::string_view::npos)
    return std::string(s);
  return "'" + std::string(s);
}

}  // namespace strs
