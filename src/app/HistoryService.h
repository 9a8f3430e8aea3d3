#pragma once
// The station's history as the window and sealora-cli use it. Checks are
// always written to the local history.db first, on the main thread, so that a
// server that is slow or gone never holds a check up. With a shared
// PostgreSQL server set, a worker thread moves the rows stored here to the
// server, in order, once, and lists are read from the server (all stations)
// together with this station's rows that have not reached it yet.
//
// Threads: the service, its local store and its lists belong to the main
// thread; the mover owns its own connections on its own thread and reports
// its state back through the main thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/HistoryStore.h"

class THistoryService {
 public:
  struct TOptions {
    std::filesystem::path File;  // history.db
    std::string Station;         // this station's name
    std::optional<history::TServerAddress> Server;
    int RetentionDays = 0;       // 0: keep everything
    // False for a one-shot reader (sealora-cli): no mover; lists ask the server directly.
    bool MoveInBackground = true;
  };
  explicit THistoryService(TOptions AOptions);
  ~THistoryService();
  THistoryService(const THistoryService&) = delete;
  THistoryService& operator=(const THistoryService&) = delete;

  // Why history.db could not be opened, naming it; empty when it is open. The
  // program then monitors without a history and leaves the file as it is.
  const std::string& OpenError() const { return FOpenError; }
  // The local store; null when it could not be opened.
  history::THistoryStore* Local() const { return FLocal.get(); }
  const TOptions& Options() const { return FOptions; }

  // Writes; each returns false (and keeps the message in LastWriteError) when the row
  // could not be stored, as on a full disk. Nothing stored before is touched.
  bool AddCheck(history::TCheck ACheck);
  int64_t AddAlert(history::TAlert AAlert);  // 0 when it could not be stored
  bool SetAlertCancelled(int64_t AId, const history::TMoment& AAt);
  // The alarms of this code stored in this run and not cancelled yet (the alert list shows a code's
  // repeats as one entry), cancelled by the user; false when there are none.
  bool CancelAlert(uint8_t ACode, const history::TMoment& AAt);
  bool AddReport(const history::TStoredReport& AReport);
  bool AddWearer(const std::string& AName);
  const std::string& LastWriteError() const { return FLastWriteError; }
  // The wearer a check is recorded under, asked for when it starts (the window: the wearer
  // chosen on the dashboard). Unset: an SL4720's default wearer, else the name last sent
  // to the sensor.
  std::function<std::string()> CheckWearer;
  // Called on the main thread after a write fails, with the message for the user.
  std::function<void(const std::string& AMessage)> OnWriteError;

  struct TList {
    std::vector<history::TCheck> Checks;
    // Set when the server was asked and did not answer: the list holds this station's checks only.
    // Notice says so in English; Server (without password) and Why are its parts, for a translation.
    std::string Notice;
    std::string Server, Why;
  };
  TList Checks(const history::TFilter& AFilter) const;
  // A check by its Uid, with its curve, from wherever it is.
  std::optional<history::TCheck> Check(const std::string& AUid) const;
  std::vector<history::TAlert> Alerts(const history::TFilter& AFilter) const;
  std::vector<std::string> Wearers() const;

  // The server's state as the mover last saw it.
  enum class TServerState { None, Connecting, Online, Offline };
  TServerState ServerState() const { return FServerState.load(); }
  std::string ServerMessage() const;
  // Rows of this station still to move to the server.
  int64_t Pending() const;
  // Asks the mover to try now (after a write, or when the user asks).
  void Nudge();

 private:
  struct TMover;
  void Fail(const std::string& AMessage) const;
  // A connection of the main thread to the server, while the mover reaches it; else null.
  history::THistoryStore* Server() const;
  void Offline(TList& AList, const std::string& AWhy) const;

  TOptions FOptions;
  std::unique_ptr<history::THistoryStore> FLocal;
  std::string FOpenError;
  mutable std::string FLastWriteError;
  std::atomic<TServerState> FServerState{TServerState::None};
  std::unique_ptr<TMover> FMover;
  mutable std::unique_ptr<history::THistoryStore> FServerRead;
  std::map<uint8_t, std::vector<int64_t>> FOpenAlerts;  // alarm code -> its rows not cancelled yet
};

// The station's service, made by OpenHistory; null before, or in programs that keep no history.
THistoryService* History();
// The shared server the settings name; none when it is not switched on.
std::optional<history::TServerAddress> ConfiguredHistoryServer();
// Opens history.db in the data folder (or AFile) with the settings' station, retention and
// server (or AServer). A file that cannot be opened leaves the service without a store.
// AMoveInBackground false: a one-shot reader, see TOptions.
void OpenHistory(const std::filesystem::path& AFile = {}, std::optional<history::TServerAddress> AServer = {},
                 bool AMoveInBackground = true);
void UseHistoryService(std::unique_ptr<THistoryService> AService);
