#pragma once
// sealora-cli history: the station's history of checks, listed, exported or backed up.
#include <optional>
#include <string>
#include <vector>

#include "storage/HistoryStore.h"

struct THistoryArgs {
  std::string Action;  // list, export, backup
  std::string File;    // export and backup
  history::TFilter Filter;
  std::string Format;  // tsv, csv, json, pdf; empty: tsv for list, from the file's extension for export
  char Separator = ',';
  std::string Check;   // export: this check alone (its id)
  std::optional<history::TServerAddress> Server;
};

// "2026-12-01" or "2026-12-01T08:30[:15]"; a date alone means its first moment, or its last with AEndOfDay.
std::optional<TDateTime> ParseCliTime(const std::string& AText, bool AEndOfDay);

// Runs the action; returns the exit code. Messages go to standard error.
int RunHistory(const THistoryArgs& AArgs);
