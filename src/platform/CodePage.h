#pragma once
// The wire code page lives on the ground floor; the platform keeps its names.
#include "base/CodePage.h"

namespace platform {
using base::AppendUtf8;
using base::Bytes;
using base::Cp1252ToUtf8;
using base::FitsCp1252;
using base::NextCodePoint;
using base::Utf16ToUtf8;
using base::Utf8ToCp1252;
using base::Utf8ToUtf16;
}  // namespace platform
