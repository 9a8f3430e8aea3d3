#pragma once
// A naive local date-time: the wall-clock reading, no time zone, millisecond
// resolution. Sensors count whole seconds of the same wall clock, so all
// arithmetic on it is exact integer arithmetic.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct DateParts {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
};

class LocalDateTime {
 public:
  constexpr LocalDateTime() = default;
  // The wall clock now.
  static LocalDateTime Now();
  // Returns the zero value (1970-01-01 00:00:00) for parts out of range.
  static LocalDateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                 int msec = 0);
  static constexpr LocalDateTime FromMsecs(int64_t msecs) { return LocalDateTime(msecs); }
  static constexpr LocalDateTime FromSeconds(int64_t seconds) { return LocalDateTime(seconds * 1000); }

  // Milliseconds and whole seconds (rounded down) since 1970-01-01 00:00:00.
  constexpr int64_t Msecs() const { return ms_; }
  constexpr int64_t Seconds() const { return ms_ >= 0 ? ms_ / 1000 : -((-ms_ + 999) / 1000); }
  DateParts Parts() const;

  constexpr LocalDateTime AddMsecs(int64_t ms) const { return LocalDateTime(ms_ + ms); }
  constexpr LocalDateTime AddSeconds(int64_t s) const { return LocalDateTime(ms_ + s * 1000); }
  constexpr LocalDateTime AddDays(int64_t d) const { return LocalDateTime(ms_ + d * 86400000); }
  // Midnight of the same day.
  LocalDateTime DateOnly() const;

  // Tokens: yyyy, mm (month), dd, hh, nn (minute), ss, zzz (milliseconds);
  // everything else is copied.
  std::string Format(std::string_view pattern) const;

  friend constexpr auto operator<=>(LocalDateTime, LocalDateTime) = default;

 private:
  constexpr explicit LocalDateTime(int64_t ms) : ms_(ms) {}
  int64_t ms_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace base

// The program's date-time: a wall-clock reading without time zone.
using TDateTime = base::LocalDateTime;
