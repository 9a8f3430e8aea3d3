/*
 * Converts text between UTF-8, Windows-1252 and UTF-16. The functions that read UTF-8 all decode
 * through NextCodePoint, and those that write non-ASCII UTF-8 all go through AppendUtf8, so
 * malformed input turns into U+FFFD in one place. The kHigh table holds the only bytes whose code
 * points differ from Latin-1 and serves both directions.
 */
#include "base/CodePage.h"

#include <array>

namespace base {
namespace {

// Code points of bytes 0x80..0x9F; the rest of the page equals Latin-1.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Returns the Windows-1252 byte of a code point, or -1 when the page has none. The C1 controls
// kept in kHigh map back to their own bytes, so running Cp1252ToUtf8 and then this function gives
// every byte back.
int CodePointToCp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  // Values above 0x10FFFF and surrogates, which UTF-8 may not encode, become U+FFFD first; 0xE9,
  // for example, then takes the two-byte branch and gives C3 A9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Requires pos < text.size(). The top bits of the lead byte choose the sequence length. A
// malformed sequence advances only one byte, so decoding picks up again at the next byte.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point each length may carry; anything smaller is an overlong form, so C0 80
  // decodes to 0 and is rejected.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

std::string Cp1252ToUtf8(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (b < 0xA0)
      AppendUtf8(out, kHigh[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

Bytes Utf8ToCp1252(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const int b = CodePointToCp1252(NextCodePoint(text, pos));
    // One byte per decoded code point. A malformed byte decodes to U+FFFD, which has no byte in
    // the page and so becomes '?'.
    out.push_back(b < 0 ? static_cast<uint8_t>('?') : static_cast<uint8_t>(b));
  }
  return out;
}

bool FitsCp1252(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size())
    if (CodePointToCp1252(NextCodePoint(text, pos)) < 0) return false;
  return true;
}

// A trailing odd byte is ignored. A high surrogate joins the next unit only when that unit is a
// low surrogate; any surrogate left alone reaches AppendUtf8, which turns it into U+FFFD.
std::string Utf16ToUtf8(const uint8_t* data, size_t size, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> char16_t {
    return bigEndian ? static_cast<char16_t>((data[i] << 8) | data[i + 1])
                     : static_cast<char16_t>((data[i + 1] << 8) | data[i]);
  };
  for (size_t i = 0; i + 1 < size; i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < size) {
      const char16_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

Bytes Utf8ToUtf16(std::string_view text, bool bigEndian) {
  Bytes out;
  auto put = [&](char16_t u) {
    const auto hi = static_cast<uint8_t>(u >> 8), lo = static_cast<uint8_t>(u & 0xFF);
    if (bigEndian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = NextCodePoint(text, pos);
    // NextCodePoint never yields a surrogate or a value above 0x10FFFF, so the pair arithmetic
    // holds: 0x1F600 less 0x10000 is 0xF600, which gives D83D and then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf8Left(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character. When the (n+1)th character
    // starts, the text is cut before it, so n = 0 gives the empty string.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace base
