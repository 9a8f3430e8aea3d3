#pragma once
// The wall-clock date-time lives on the ground floor; the platform keeps its names.
#include "base/DateTime.h"

namespace platform {
using base::CivilFromDays;
using base::DateParts;
using base::DaysFromCivil;
using base::LocalDateTime;
}  // namespace platform
