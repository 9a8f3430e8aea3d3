#pragma once
// The history of checks and alarms as files for other programs: CSV for
// spreadsheets, JSON for scripts. Text from a sensor or a store is written as
// it is; what would break the file or pass for a formula is made harmless.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/HistoryStore.h"

namespace history {

// How long the check lasted, in milliseconds on the UTC time line, so a change of the
// clock's offset during the check does not count; none when its times are beyond reckoning.
std::optional<int64_t> CheckDurationMsecs(const TCheck& ACheck);

// RFC 4180: a header row, CR LF line ends, every text field in double quotes
// (quotes doubled, line breaks kept inside), numbers unquoted with '.' as the
// decimal point. UTF-8 behind a byte-order mark, so spreadsheets read names
// right. Times are ISO 8601 with their offset. A text cell that begins with
// = + - @ (after any blanks), a tab or a CR gets an apostrophe in front, so
// no spreadsheet takes it for a formula. ASeparator is ',' or ';'; any other
// throws std::invalid_argument.
std::string ChecksCsv(const std::vector<TCheck>& AChecks, char ASeparator);
std::string AlertsCsv(const std::vector<TAlert>& AAlerts, char ASeparator);

// An array of one object per check with the same fields as the CSV; with
// AWithCurves also the rate and the curve in hPa.
std::string ChecksJson(const std::vector<TCheck>& AChecks, bool AWithCurves);

// Writes the file under a temporary name in the same folder, syncs it and
// renames it over AFile: AFile holds the old content or the whole new one.
// Throws std::runtime_error naming AFile when it cannot (full disk, folder
// not writable); no temporary file is left then.
void WriteExportFile(const std::filesystem::path& AFile, std::string_view ABytes);

}  // namespace history
