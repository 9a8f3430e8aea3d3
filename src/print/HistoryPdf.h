#pragma once
// Printable pages of the history: one check with its curve, or the checks of a
// period as a table. A4 PDF through Qt PrintSupport, in the current language.
//
// Needs a QGuiApplication (the fonts), and is called on its thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/HistoryStore.h"

namespace print {

struct TPdfPeriod {
  std::string Station;  // empty: every station
  std::optional<TDateTime> From, To;
};

// One page: the station, the sensor, the wearer, the result, the times, the
// threshold and the pressure curve against it. The file is written under a
// temporary name and renamed, so AFile is never half a page; a failure throws
// std::runtime_error naming AFile.
void WriteCheckPdf(const history::TCheck& ACheck, const std::filesystem::path& AFile);

// A table of the checks (time, wearer, sensor, result, a small curve), with
// their totals, over as many pages as it takes. Written like WriteCheckPdf.
void WritePeriodPdf(const std::vector<history::TCheck>& AChecks, const TPdfPeriod& APeriod,
                    const std::filesystem::path& AFile);

}  // namespace print
