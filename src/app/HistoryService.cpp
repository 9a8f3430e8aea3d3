/*
 * Keeps the station's history in a local store and, when a server is configured, moves rows to it
 * and reads lists from it. Writes go to FLocal on the calling thread and nudge the mover. The
 * mover is a thread with its own local and server connections, and it reports its state through
 * FServerState, Pending and a message guarded by its mutex. Reads use a separate main-thread
 * server connection only while the mover last saw the server online, and otherwise fall back to
 * the local store. The process-wide instance is replaced through UseHistoryService and
 * OpenHistory.
 */
#include "app/HistoryService.h"

#include <QSysInfo>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/Folders.h"
#include "storage/uConfiguration.h"

using namespace history;

// The mover: its own connections to history.db and the server, on its own thread.
struct THistoryService::TMover {
  std::thread Thread;
  // Guards Stop, Nudged and Message. Pending is atomic so it can be read without the lock.
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stop = false;
  bool Nudged = false;
  std::string Message;
  std::atomic<int64_t> Pending{0};

  // Waits for a nudge, the stop or the time; true when it should stop.
  bool Sleep(std::chrono::milliseconds AFor) {
    std::unique_lock lock(Mutex);
    // The predicate is checked before waiting, so a nudge or stop set earlier returns at once.
    Wake.wait_for(lock, AFor, [this] { return Stop || Nudged; });
    Nudged = false;
    return Stop;
  }
  void Say(const std::string& AMessage) {
    std::lock_guard lock(Mutex);
    Message = AMessage;
  }
};

THistoryService::THistoryService(TOptions AOptions) : FOptions(std::move(AOptions)) {
  // With no station name given, the machine's host name is used.
  if (FOptions.Station.empty()) FOptions.Station = QSysInfo::machineHostName().toStdString();
  try {
    FLocal = THistoryStore::OpenFile(FOptions.File, FOptions.Station);
  } catch (const THistoryError& e) {
    FOpenError = e.what();
    // FLocal stays null and no mover starts, so every later write returns false or 0 and every
    // list comes back empty.
    return;
  }
  if (FOptions.RetentionDays > 0) {
    try {
      // Rows that have not reached the server yet stay until they have.
      FLocal->Prune(TDateTime::Now().AddDays(-FOptions.RetentionDays), FOptions.Server.has_value());
    } catch (const THistoryError& e) {
      FLastWriteError = e.what();
    }
  }
  if (!FOptions.Server || !FOptions.MoveInBackground) return;

  FServerState = TServerState::Connecting;
  FMover = std::make_unique<TMover>();
  FMover->Pending = FLocal->PendingCount();
  // The thread captures this. The destructor joins it before any member is destroyed, so FOptions
  // stays valid for the whole loop.
  FMover->Thread = std::thread([this, mover = FMover.get()] {
    std::unique_ptr<THistoryStore> local, server;
    std::chrono::milliseconds backoff(500);
    constexpr std::chrono::milliseconds kMaxBackoff(60000), kIdle(30000);
    while (true) {
      try {
        // This is a store of the thread's own on the same file, separate from FLocal, which the
        // main thread uses.
        if (!local) local = THistoryStore::OpenFile(FOptions.File, FOptions.Station);
        if (!server) {
          FServerState = TServerState::Connecting;
          server = THistoryStore::OpenServer(*FOptions.Server, FOptions.Station);
          mover->Say("");
          // A connection that succeeded starts the next run of failures at 500 ms again.
          backoff = std::chrono::milliseconds(500);
        }
        FServerState = TServerState::Online;
        const int64_t moved = local->MoveTo(*server);
        mover->Pending = local->PendingCount();
        // While rows keep moving, the loop goes round at once and checks only for the stop.
        if (moved > 0) {
          std::lock_guard lock(mover->Mutex);
          if (mover->Stop) break;
          continue;
        }
        // When nothing moved, it waits up to 30 s, or less when nudged or stopped.
        if (mover->Sleep(kIdle)) break;
      } catch (const THistoryError& e) {
        // Gone, or refused: try again later from a fresh connection; the rows wait in history.db.
        server.reset();
        FServerState = TServerState::Offline;
        mover->Say(e.what());
        if (mover->Sleep(backoff)) break;
        // The backoff runs 500, 1000, 2000 and so on up to 32000 ms, and doubling that is capped
        // at 60000.
        backoff = std::min(backoff * 2, kMaxBackoff);
      }
    }
  });
}

THistoryService::~THistoryService() {
  if (FMover) {
    {
      std::lock_guard lock(FMover->Mutex);
      // Stop is set under the lock so Sleep cannot miss it between checking its predicate and
      // waiting.
      FMover->Stop = true;
    }
    FMover->Wake.notify_all();
    FMover->Thread.join();
  }
}

void THistoryService::Nudge() {
  if (!FMover) return;
  {
    std::lock_guard lock(FMover->Mutex);
    // Nudged stays set until a Sleep takes it, so a nudge sent while the mover is busy makes its
    // next Sleep return at once.
    FMover->Nudged = true;
  }
  FMover->Wake.notify_all();
}

std::string THistoryService::ServerMessage() const {
  if (!FMover) return {};
  std::lock_guard lock(FMover->Mutex);
  return FMover->Message;
}

int64_t THistoryService::Pending() const {
  if (!FMover) return 0;
  return FMover->Pending.load();
}

void THistoryService::Fail(const std::string& AMessage) const {
  FLastWriteError = AMessage;
  if (OnWriteError) OnWriteError(AMessage);
}

bool THistoryService::AddCheck(TCheck ACheck) {
  if (!FLocal) return false;
  try {
    FLocal->AddCheck(std::move(ACheck));
  } catch (const THistoryError& e) {
    Fail(e.what());
    return false;
  }
  // Pending is raised now so the count moves at once, and the mover replaces it with the store's
  // own count after its next pass.
  if (FMover) ++FMover->Pending;
  Nudge();
  return true;
}

int64_t THistoryService::AddAlert(TAlert AAlert) {
  if (!FLocal) return 0;
  try {
    const uint8_t code = AAlert.Code;
    const int64_t id = FLocal->AddAlert(std::move(AAlert));
    // Only rows actually stored (id > 0) are remembered for CancelAlert.
    if (id > 0) FOpenAlerts[code].push_back(id);
    if (FMover) ++FMover->Pending;
    Nudge();
    return id;
  } catch (const THistoryError& e) {
    Fail(e.what());
    return 0;
  }
}

bool THistoryService::SetAlertCancelled(int64_t AId, const TMoment& AAt) {
  // An id of 0 is what AddAlert returns when storing failed.
  if (!FLocal || AId <= 0) return false;
  try {
    FLocal->SetAlertCancelled(AId, AAt);
  } catch (const THistoryError& e) {
    Fail(e.what());
    return false;
  }
  Nudge();
  return true;
}

bool THistoryService::AddReport(const TStoredReport& AReport) {
  if (!FLocal) return false;
  try {
    // It nudges only when the store says it added a row. The method returns true whenever no error
    // is thrown.
    if (FLocal->AddReport(AReport)) Nudge();
  } catch (const THistoryError& e) {
    Fail(e.what());
    return false;
  }
  return true;
}

bool THistoryService::AddWearer(const std::string& AName) {
  if (!FLocal) return false;
  try {
    FLocal->AddWearer(AName);
  } catch (const THistoryError& e) {
    Fail(e.what());
    return false;
  }
  Nudge();
  return true;
}

// The server is asked only while the mover reaches it, so a dead server costs no wait here.
THistoryStore* THistoryService::Server() const {
  // Without a mover, the server is connected directly and the connection is kept. OpenServer may
  // throw, and the callers catch it.
  if (FOptions.Server && !FOptions.MoveInBackground) {
    if (!FServerRead) FServerRead = THistoryStore::OpenServer(*FOptions.Server, FOptions.Station);
    return FServerRead.get();
  }
  // With a mover, the connection is used only while the mover last saw the server online.
  // Otherwise it is dropped, so the next use connects afresh.
  if (!FOptions.Server || FServerState.load() != TServerState::Online) {
    FServerRead.reset();
    return nullptr;
  }
  if (!FServerRead) FServerRead = THistoryStore::OpenServer(*FOptions.Server, FOptions.Station);
  return FServerRead.get();
}

void THistoryService::Offline(TList& AList, const std::string& AWhy) const {
  AList.Server = FOptions.Server->Display();
  AList.Why = AWhy;
  AList.Notice = "The history server " + AList.Server + " cannot be reached (" + AWhy + "); this station's checks are shown.";
}

THistoryService::TList THistoryService::Checks(const TFilter& AFilter) const {
  TList list;
  if (!FLocal) return list;
  if (FOptions.Server) {
    try {
      if (THistoryStore* server = Server()) {
        list.Checks = server->Checks(AFilter);
        // This station's rows on their way there.
        TFilter unmoved = AFilter;
        unmoved.OnlyUnmoved = true;
        std::set<std::string> uids;
        for (const TCheck& c : list.Checks) uids.insert(c.Uid);
        // Local unmoved rows whose Uid the server already returned are skipped, so a row moved
        // between the two reads appears once.
        for (TCheck& c : FLocal->Checks(unmoved))
          if (!uids.contains(c.Uid)) list.Checks.push_back(std::move(c));
        std::stable_sort(list.Checks.begin(), list.Checks.end(), [](const TCheck& a, const TCheck& b) {
          // Newest start first, and the stable sort keeps the order of equal starts.
          return a.Started.Local > b.Started.Local;
        });
        // Each source was asked with the limit, so the merge can exceed it: a limit of 50 with 50
        // rows from the server and 3 local ones keeps 50.
        if (AFilter.Limit > 0 && static_cast<int64_t>(list.Checks.size()) > AFilter.Limit)
          list.Checks.resize(static_cast<size_t>(AFilter.Limit));
        return list;
      }
      const std::string why = ServerMessage();
      // Before the mover has said anything, the reason given is "connecting".
      Offline(list, why.empty() ? "connecting" : why);
    } catch (const THistoryError& e) {
      // The connection is dropped so the next read reconnects, and the local list below is
      // returned with the notice.
      FServerRead.reset();
      Offline(list, e.what());
    }
  }
  // This is also reached with no server configured, and then the notice stays empty.
  list.Checks = FLocal->Checks(AFilter);
  return list;
}

std::optional<TCheck> THistoryService::Check(const std::string& AUid) const {
  if (!FLocal) return std::nullopt;
  // A check found locally needs no server.
  if (auto here = FLocal->CheckByUid(AUid)) return here;
  try {
    if (THistoryStore* server = Server()) return server->CheckByUid(AUid);
  } catch (const THistoryError&) {
    FServerRead.reset();
  }
  return std::nullopt;
}

std::vector<TAlert> THistoryService::Alerts(const TFilter& AFilter) const {
  if (!FLocal) return {};
  try {
    // The alerts are not merged: they come from the server when it answers, else from the local
    // store.
    if (THistoryStore* server = Server()) return server->Alerts(AFilter);
  } catch (const THistoryError&) {
    FServerRead.reset();
  }
  return FLocal->Alerts(AFilter);
}

std::vector<std::string> THistoryService::Wearers() const {
  if (!FLocal) return {};
  std::vector<std::string> names = FLocal->Wearers();
  try {
    if (THistoryStore* server = Server()) {
      std::set<QString> keys;
      // Names are compared without case, so "Ann" here and "ann" on the server show once, with the
      // local spelling.
      for (const std::string& n : names) keys.insert(QString::fromStdString(n).toLower());
      for (std::string& n : server->Wearers())
        if (keys.insert(QString::fromStdString(n).toLower()).second) names.push_back(std::move(n));
      // The names are sorted only when the server answered, and otherwise stay in the local
      // store's order.
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).toLower() < QString::fromStdString(b).toLower();
      });
    }
  } catch (const THistoryError&) {
    FServerRead.reset();
  }
  return names;
}

bool THistoryService::CancelAlert(uint8_t ACode, const TMoment& AAt) {
  const auto open = FOpenAlerts.find(ACode);
  if (open == FOpenAlerts.end()) return false;
  // The code's rows are taken and erased before cancelling, so a second call for the same code
  // returns false.
  const std::vector<int64_t> ids = std::move(open->second);
  FOpenAlerts.erase(open);
  bool all = true;
  // SetAlertCancelled is called before "&& all" is evaluated, so every row is tried even after one
  // fails.
  for (int64_t id : ids) all = SetAlertCancelled(id, AAt) && all;
  return all;
}

// ---------------------------------------------------------------------------

namespace {
std::unique_ptr<THistoryService>& Instance() {
  // A function-local static, created on first use.
  static std::unique_ptr<THistoryService> instance;
  return instance;
}
}  // namespace

THistoryService* History() { return Instance().get(); }

// Assigning destroys any previous service, whose destructor stops and joins its mover.
void UseHistoryService(std::unique_ptr<THistoryService> AService) { Instance() = std::move(AService); }

std::optional<TServerAddress> ConfiguredHistoryServer() {
  const TConfiguration& c = Configuration();
  if (!c.UseHistoryServer() || c.HistoryHost().empty()) return std::nullopt;
  TServerAddress a;
  a.Host = c.HistoryHost();
  a.Port = c.HistoryPort();
  // Database is set only when configured, and otherwise keeps TServerAddress's own default.
  if (!c.HistoryDatabase().empty()) a.Database = c.HistoryDatabase();
  a.User = c.HistoryUser();
  a.Password = c.HistoryPassword();
  a.Tls = c.HistoryTls();
  return a;
}

void OpenHistory(const std::filesystem::path& AFile, std::optional<TServerAddress> AServer, bool AMoveInBackground) {
  THistoryService::TOptions options;
  // With no file given, history.db in the platform data folder is used.
  options.File = AFile.empty() ? platform::DataDir() / "history.db" : AFile;
  options.Station = Configuration().StationName();
  options.Server = AServer ? AServer : ConfiguredHistoryServer();
  options.RetentionDays = Configuration().HistoryRetentionDays();
  options.MoveInBackground = AMoveInBackground;
  // The old service (and its connections) goes before the new one opens the file.
  UseHistoryService(nullptr);
  UseHistoryService(std::make_unique<THistoryService>(std::move(options)));
}
