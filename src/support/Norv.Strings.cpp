/*
 * Small string helpers for the other modules. Pos and Copy use 1-based indices and return 0 or an
 * empty string instead of throwing on bad ones. The rest count and cut UTF-8 by lead bytes, trim
 * and compare byte by byte, parse integers strictly (decimal or two hex prefixes), and make
 * control characters and malformed UTF-8 visible as escapes.
 */
#include "support/Norv.Strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>

int TStr::Pos(std::string_view SubStr, std::string_view Str, int Offset) {
  // Example: Pos("b", "abc", 1) searches from index 0, finds 1 and returns 2. An empty needle or
  // an Offset outside 1..size gives 0, the same as not found.
  if (Offset < 1 || SubStr.empty() || static_cast<size_t>(Offset) > Str.size()) return 0;
  const size_t at = Str.find(SubStr, static_cast<size_t>(Offset - 1));
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string TStr::Copy(std::string_view S, int Index, int Count) {
  if (Index < 1) Index = 1;
  // Example: Copy("abcdef", 2, 3) gives "bcd". An Index below 1 counts as 1, and substr clamps a
  // Count that runs past the end.
  if (Count <= 0 || static_cast<size_t>(Index) > S.size()) return {};
  return std::string(S.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

namespace strs {

size_t Utf8Length(std::string_view s) {
  // Counts bytes that are not continuation bytes (10xxxxxx), so "é" stored as C3 A9 counts as 1.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Utf8Left(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character n+1, so a multi-byte character is never cut. n = 0
      // gives an empty string, and a string of n or fewer characters comes back whole.
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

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

// value is written only when the parse succeeds.
bool TryParseInt(std::string_view s, long long& value) {
  std::string t = TrimControl(s);
  std::string_view v(t);
  bool negative = false;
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
  // from_chars on an unsigned type takes no sign, so "+-5" fails, and any trailing character fails
  // the whole parse. "$FF" and "0xff" both give 255.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  // The lowest number has no positive counterpart, so it is not made by negation.
  constexpr unsigned long long kMaxPositive = static_cast<unsigned long long>(LLONG_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    // "-0x8000000000000000" has magnitude LLONG_MAX + 1 and gives LLONG_MIN; the same digits
    // without the sign fail.
    value = magnitude == kMaxPositive + 1 ? LLONG_MIN : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    value = static_cast<long long>(magnitude);
  }
  return true;
}

std::string VisibleControlChars(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  const auto hex = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C0 controls and DEL become \x escapes, so a tab gives \x09.
    if (c < 0x20 || c == 0x7F) {
      hex(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n && i + n <= s.size()) {
      uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // A bad continuation byte clears n. Only the lead byte is then escaped, and the bytes
        // after it are examined on their own.
        if ((b & 0xC0) != 0x80) n = 0;
        cp = cp << 6 | (b & 0x3F);
      }
      // Overlong forms, surrogates and code points beyond Unicode are not well-formed.
      if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) n = 0;
      if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) n = 0;
      if (n == 2 && cp >= 0x80 && cp <= 0x9F) {
        out += "\\u00";
        out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 15]);
        i += 2;
        continue;
      }
    } else {
      // This covers a lead byte C0, C1 or above F4, a stray continuation byte, or a sequence cut
      // off by the end of the string.
      n = 0;
    }
    if (!n) {
      hex(c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace strs
