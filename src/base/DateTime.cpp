/*
 * Converts between calendar dates and a signed millisecond count since 1970-01-01 on the wall
 * clock. FromParts checks the parts and turns the date into a day number with DaysFromCivil. Parts
 * splits the count into days and time of day, then turns the day number back with CivilFromDays.
 * DateOnly and Format both go through Parts.
 */
#include "base/DateTime.h"

#include <QDateTime>

namespace base {

int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of a year. For example,
  // 1970-03-01 gives era 4, yoe 370, doy 0 and doe 135139, and 584388 + 135139 - 719468 = 59.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

LocalDateTime LocalDateTime::Now() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  return FromParts(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

LocalDateTime LocalDateTime::FromParts(int year, int month, int day, int hour, int minute, int second, int msec) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 February in every year; the leap test below rejects it in common years, so
  // 2023-02-29 and 1900-02-29 both give the zero value.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return LocalDateTime();
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return LocalDateTime();
  const int64_t days = DaysFromCivil(year, month, day);
  return LocalDateTime(((days * 24 + hour) * 60 + minute) * 60000 + second * 1000LL + msec);
}

DateParts LocalDateTime::Parts() const {
  DateParts p;
  int64_t days = ms_ / 86400000;
  int64_t rest = ms_ % 86400000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder; -1 ms
  // becomes day -1 and 86399999 ms, that is 1969-12-31 23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600000);
  p.minute = static_cast<int>(rest / 60000 % 60);
  p.second = static_cast<int>(rest / 1000 % 60);
  p.msec = static_cast<int>(rest % 1000);
  return p;
}

LocalDateTime LocalDateTime::DateOnly() const {
  const DateParts p = Parts();
  return FromParts(p.year, p.month, p.day);
}

std::string LocalDateTime::Format(std::string_view pattern) const {
  const DateParts p = Parts();
  std::string out;
  auto num = [&out](int v, int width) {
    // Pads the magnitude and puts the sign before the zeros: year 5 at width 4 gives 0005, and -5
    // gives -0005.
    std::string s = std::to_string(v < 0 ? -v : v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    if (v < 0) out.push_back('-');
    out += s;
  };
  size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("yyyy")) {
      num(p.year, 4);
      i += 4;
    } else if (rest.starts_with("zzz")) {
      num(p.msec, 3);
      i += 3;
    } else if (rest.starts_with("mm")) {
      num(p.month, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      num(p.day, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      num(p.hour, 2);
      i += 2;
    } else if (rest.starts_with("nn")) {
      num(p.minute, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      num(p.second, 2);
      i += 2;
    } else {
      out.push_back(pattern[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace base
