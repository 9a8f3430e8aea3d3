/*
 * Turns stored checks and alerts into CSV or JSON text, and writes the text to a file in one step.
 * The private TCsv writer builds each CSV row cell by cell. Every text cell first has its bytes
 * repaired to valid UTF-8 and is then guarded against formula reading before it is quoted; number
 * cells skip both steps. CheckDurationMsecs works on UTC milliseconds with overflow checks and
 * feeds both the CSV and the JSON duration. The JSON path does not use the UTF-8 repair: it relies
 * on the library's replace mode when it dumps.
 */
#include "app/HistoryExport.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/TextFile.h"

namespace history {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that are not UTF-8, and NUL, which many readers take for the end of the file, become U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    // The bytes C0, C1 and F5 to FF fall in no range and leave len at 0, so they are always
    // replaced; lone continuation bytes 80 to BF are replaced the same way.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    // 0x7F >> len keeps the lead byte's payload bits: 5 bits for len 2, 4 for len 3, 3 for len 4.
    uint32_t cp = ok ? c & (0x7F >> len) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // This rejects overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80
    // decodes to 0, which is below the minimum of 0x800 for three bytes, so it fails.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// A spreadsheet runs a cell that begins with one of these as a formula, also after blanks.
bool LooksLikeFormula(std::string_view s) {
  if (s.empty()) return false;
  // A leading tab or CR counts on its own. Otherwise blanks are skipped and the first other
  // character decides: "  =1" is guarded, "a=1" is not, and an all-blank text is not.
  if (s.front() == '\t' || s.front() == '\r') return true;
  const size_t first = s.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && std::string_view("=+-@").find(s[first]) != std::string_view::npos;
}

class TCsv {
 public:
  explicit TCsv(char ASeparator) : FSeparator(ASeparator) {
    if (ASeparator != ',' && ASeparator != ';')
      throw std::invalid_argument(std::string("CSV separator must be ',' or ';', not '") + ASeparator + "'");
    // Every CSV, even one with no rows, starts with the byte-order mark ahead of the header row.
    FOut = kBom;
  }

  void Text(std::string_view AValue) {
    Next();
    const std::string value = ValidUtf8(AValue);
    FOut += '"';
    // The apostrophe goes inside the quotes and before the value, so the text -5 is written as
    // "'-5".
    if (LooksLikeFormula(value)) FOut += '\'';
    // Each quote is doubled, so a"b becomes "a""b"; CR and LF pass unchanged inside the quotes.
    for (const char c : value) {
      if (c == '"') FOut += '"';
      FOut += c;
    }
    FOut += '"';
  }
  // An empty cell: no value rather than an empty text.
  void Empty() { Next(); }
  void Number(double AValue) {
    Next();
    // Not a number nor infinite: the cell stays empty, no spreadsheet reads "nan".
    if (!std::isfinite(AValue)) return;
    char buf[400];
    // Fixed notation never uses an exponent, and with no precision it gives the shortest form that
    // reads back the same value, so 0.1 becomes "0.1". The buffer is large enough for the longest
    // finite double, which needs a few hundred characters.
    const auto r = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::fixed);
    if (r.ec == std::errc()) FOut.append(buf, r.ptr);
  }
  void Integer(int64_t AValue) {
    Next();
    FOut += std::to_string(AValue);
  }
  // Milliseconds as seconds, exactly, without trailing zeros.
  void Seconds(int64_t AMsecs) {
    Next();
    FOut += SecondsText(AMsecs);
  }
  // This resets FFirst so that the next row's first cell gets no separator in front of it.
  void EndRow() {
    FOut += "\r\n";
    FFirst = true;
  }
  std::string Take() { return std::move(FOut); }

  static std::string SecondsText(int64_t AMsecs) {
    const bool negative = AMsecs < 0;
    // The negation is done in unsigned arithmetic so that the smallest int64 also gets its
    // magnitude, 2^63, without signed overflow.
    const uint64_t abs = negative ? 0 - static_cast<uint64_t>(AMsecs) : static_cast<uint64_t>(AMsecs);
    std::string text = (negative ? "-" : "") + std::to_string(abs / 1000);
    if (const uint64_t ms = abs % 1000; ms != 0) {
      std::string frac = std::to_string(ms);
      // The fraction is padded to three digits and then loses its trailing zeros. So 1050 ms gives
      // 50, then "050", then "05", written as "1.05"; -1500 gives "-1.5"; 2000 gives "2".
      frac.insert(0, 3 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text;
  }

 private:
  void Next() {
    // The separator goes before every cell except a row's first, so no row ends in a separator.
    if (!FFirst) FOut += FSeparator;
    FFirst = false;
  }

  char FSeparator;
  std::string FOut;
  bool FFirst = true;
};

// The moment on the UTC time line, in milliseconds; none past the range of the count.
std::optional<int64_t> UtcMsecs(const TMoment& AMoment) {
  int64_t utc = 0;
  // Subtracting the offset from local time gives UTC: 12:00 at +02:00 is 10:00 UTC. The offset is
  // widened to int64 before it is multiplied by 1000, and an overflowing subtraction gives no
  // value instead of a wrapped one.
  if (__builtin_sub_overflow(AMoment.Local.Msecs(), int64_t{AMoment.OffsetSeconds} * 1000, &utc)) return std::nullopt;
  return utc;
}

const char* ResultText(bool APassed) { return APassed ? "PASS" : "FAIL"; }

}  // namespace

std::optional<int64_t> CheckDurationMsecs(const TCheck& ACheck) {
  const std::optional<int64_t> from = UtcMsecs(ACheck.Started), to = UtcMsecs(ACheck.Ended);
  int64_t ms = 0;
  // If either end is out of range or the difference overflows, the result is none, which becomes
  // an empty CSV cell or a JSON null. A check that ended before it started gives a negative count.
  if (!from || !to || __builtin_sub_overflow(*to, *from, &ms)) return std::nullopt;
  return ms;
}

std::string ChecksCsv(const std::vector<TCheck>& AChecks, char ASeparator) {
  TCsv csv(ASeparator);
  // These header names must stay in the same order as the cells written for each check below.
  for (const char* name : {"station", "start", "end", "duration (s)", "result", "wearer", "model", "serial", "MAC",
                           "firmware", "link", "threshold (hPa)", "samples"})
    csv.Text(name);
  csv.EndRow();
  for (const TCheck& c : AChecks) {
    csv.Text(c.Station);
    csv.Text(c.Started.Iso8601());
    csv.Text(c.Ended.Iso8601());
    if (const auto ms = CheckDurationMsecs(c))
      csv.Seconds(*ms);
    else
      csv.Empty();
    csv.Text(ResultText(c.Passed));
    csv.Text(c.Wearer);
    csv.Text(c.Model);
    csv.Text(c.Serial);
    csv.Text(c.Mac);
    csv.Text(c.Firmware);
    csv.Text(c.Link);
    csv.Number(c.Threshold);
    csv.Integer(c.CurveSamples);
    csv.EndRow();
  }
  return csv.Take();
}

std::string AlertsCsv(const std::vector<TAlert>& AAlerts, char ASeparator) {
  TCsv csv(ASeparator);
  for (const char* name :
       {"station", "raised", "cancelled", "code", "name", "wearer", "model", "serial", "measured", "reference"})
    csv.Text(name);
  csv.EndRow();
  for (const TAlert& a : AAlerts) {
    csv.Text(a.Station);
    csv.Text(a.Raised.Iso8601());
    // An alert that was never cancelled gets an empty cell here, not a pair of empty quotes.
    if (a.Cancelled)
      csv.Text(a.Cancelled->Iso8601());
    else
      csv.Empty();
    csv.Text(AlertCodeText(a.Code));
    csv.Text(a.Name);
    csv.Text(a.Wearer);
    csv.Text(a.Model);
    csv.Text(a.Serial);
    csv.Number(a.Measured);
    csv.Number(a.Reference);
    csv.EndRow();
  }
  return csv.Take();
}

std::string ChecksJson(const std::vector<TCheck>& AChecks, bool AWithCurves) {
  using nlohmann::json;
  // A number that JSON cannot hold is written as null rather than as a number it is not.
  const auto number = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json all = json::array();
  for (const TCheck& c : AChecks) {
    json o = json::object();
    o["uid"] = c.Uid;
    o["station"] = c.Station;
    o["start"] = c.Started.Iso8601();
    o["end"] = c.Ended.Iso8601();
    const auto ms = CheckDurationMsecs(c);
    // The duration is written as fractional seconds, so 1500 ms becomes 1.5.
    o["duration_s"] = ms ? json(static_cast<double>(*ms) / 1000.0) : json(nullptr);
    o["result"] = ResultText(c.Passed);
    o["wearer"] = c.Wearer;
    o["model"] = c.Model;
    o["serial"] = c.Serial;
    o["mac"] = c.Mac;
    o["firmware"] = c.Firmware;
    o["link"] = c.Link;
    o["threshold_hpa"] = number(c.Threshold);
    o["samples"] = c.CurveSamples;
    if (AWithCurves) {
      o["rate_hz"] = number(c.RateHz);
      json curve = json::array();
      // The sensor sends hundredths of a hectopascal.
      for (const int32_t v : c.Curve) curve.push_back(static_cast<double>(v) / 100.0);
      o["curve_hpa"] = std::move(curve);
    }
    all.push_back(std::move(o));
  }
  // Names from a sensor may hold bytes that are not UTF-8: replaced, never a throw.
  return all.dump(2, ' ', false, json::error_handler_t::replace);
}

void WriteExportFile(const std::filesystem::path& AFile, std::string_view ABytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(ABytes.data());
  platform::WriteFileAtomic(AFile, platform::Bytes(data, data + ABytes.size()), false);
}

}  // namespace history
