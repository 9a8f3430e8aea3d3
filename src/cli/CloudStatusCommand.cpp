#include "cli/CloudStatusCommand.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/Folders.h"
#include "storage/HistoryStore.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Strings.h"
#include "support/uGlobals.h"

using namespace history;

namespace {

constexpr int kOk = 0, kNoHistory = 12;

int Fail(int ACode, const std::string& AMessage) {
  std::fprintf(stderr, "sealora-cli: %s\n", strs::VisibleControlChars(AMessage).c_str());
  return ACode;
}

std::string Bytes(int64_t ABytes) {
  if (ABytes < 1024) return std::to_string(ABytes) + " bytes";
  char text[64];
  const double b = static_cast<double>(ABytes);
  if (ABytes < (int64_t(1) << 20))
    std::snprintf(text, sizeof text, "%lld bytes (%.1f KiB)", static_cast<long long>(ABytes), b / 1024);
  else
    std::snprintf(text, sizeof text, "%lld bytes (%.1f MiB)", static_cast<long long>(ABytes), b / 1048576);
  return text;
}

std::string Text(const std::optional<TMoment>& AAt, const char* AUnknown) { return AAt ? AAt->Iso8601() : AUnknown; }

nlohmann::ordered_json Json(const std::optional<TMoment>& AAt) {
  return AAt ? nlohmann::ordered_json(AAt->Iso8601()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

int RunCloudStatus(const TCloudStatusArgs& AArgs) {
  const std::filesystem::path file = AArgs.File.empty() ? platform::DataDir() / "history.db" : AArgs.File;
  const bool cloudOn = Configuration().UseCloud();
  const std::string server = cloudOn ? TGlobals::GetCloudBaseAddress(false) : std::string();
  if (!Configuration().LoadError().empty())
    std::fprintf(stderr, "sealora-cli: %s; it is left as it is\n", Configuration().LoadError().c_str());

  TOutboxStats stats;
  std::error_code ec;
  // The station's own file not made yet: nothing ever waited. A file named on the command line must be there.
  // Either way a status leaves no file behind.
  const bool missing = std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found;
  if (missing && !AArgs.File.empty()) return Fail(kNoHistory, "There is no history " + file.string());
  if (!missing) {
    try {
      stats = THistoryStore::OpenFile(file, Configuration().StationName())->OutboxStats();
    } catch (const THistoryError& e) {
      return Fail(kNoHistory, e.what());
    }
  }

  if (AArgs.Json) {
    nlohmann::ordered_json j;
    j["file"] = file.string();
    j["cloud"] = cloudOn;
    j["server"] = server.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(server);
    j["waiting"] = stats.Count;
    j["waitingBytes"] = stats.Bytes;
    j["oldest"] = Json(stats.Oldest);
    j["lastSuccess"] = Json(stats.LastSuccess);
    j["lastError"] = stats.LastError.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(stats.LastError);
    j["lastErrorAt"] = Json(stats.LastErrorAt);
    j["dropped"] = stats.Dropped;
    j["lastDrop"] = Json(stats.LastDrop);
    j["maxMB"] = Configuration().OutboxMaxMB();
    j["maxDays"] = Configuration().OutboxMaxDays();
    // A message may carry bytes a server sent: replaced rather than failing the whole answer.
    std::fputs((j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    return kOk;
  }

  const std::string serverText = !cloudOn          ? "none: the cloud is off in the settings"
                                 : server.empty() ? "none set: the records wait until one is"
                                                  : server;
  const std::pair<const char*, std::string> lines[] = {
      {"history", file.string()},
      {"server", serverText},
      {"waiting", std::to_string(stats.Count) + (stats.Count == 1 ? " record" : " records")},
      {"waiting bytes", Bytes(stats.Bytes)},
      {"oldest waiting", Text(stats.Oldest, "none")},
      {"last success", Text(stats.LastSuccess, "never")},
      {"last error", stats.LastError.empty() ? "none" : stats.LastError},
      {"last error at", Text(stats.LastErrorAt, "none")},
      {"dropped", std::to_string(stats.Dropped) + (stats.Dropped == 1 ? " record" : " records") +
                      " for the outbox's limits"},
      {"last drop", Text(stats.LastDrop, "never")},
      {"limits", std::to_string(Configuration().OutboxMaxMB()) + " MB, " +
                     std::to_string(Configuration().OutboxMaxDays()) + " days"},
  };
  // Texts may quote what a server sent or the settings hold: shown, never obeyed by the terminal.
  for (const auto& [key, value] : lines) std::printf("%s: %s\n", key, strs::VisibleControlChars(value).c_str());
  return kOk;
}
