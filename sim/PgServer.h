#pragma once
// A private PostgreSQL server for tests and benchmarks: its own cluster in a
// temporary folder, password (SCRAM) authentication for a user it makes up,
// listening on 127.0.0.1 at a free port, its socket inside that folder. It can
// be stopped, started again on the same data and port, or killed outright to
// see what a client does when its server vanishes.
//
// As root it runs the server as `nobody`, since PostgreSQL refuses to run as
// root. Single-threaded: create and drive it from one thread, which lives as long
// as the server (the server shuts down when the thread that started it ends, so
// that a test process that dies leaves no server behind).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/HistoryStore.h"

namespace sim {

class TPgServer {
 public:
  struct TOptions {
    // fsync and full-page writes as a production server has them. Off (the default) is much
    // faster and still keeps every committed row when the server is killed; only a lost
    // machine would lose them.
    bool Durable = false;
  };

  // Whether initdb and postgres were found; when not, WhyUnavailable() says what is missing.
  static bool Available();
  static std::string WhyUnavailable();

  explicit TPgServer(TOptions AOptions);
  TPgServer() : TPgServer(TOptions{}) {}
  ~TPgServer();  // stops the server and removes its folder
  TPgServer(const TPgServer&) = delete;
  TPgServer& operator=(const TPgServer&) = delete;

  // The first start makes the cluster; later ones reuse its data and port. Returns once the
  // server accepts connections; throws std::runtime_error, with the server's log, when it
  // does not within a bound. Nothing when it runs already.
  void Start();
  // Fast shutdown: open connections are cut, committed data stays. Nothing when it is not running.
  void Stop();
  // SIGKILL to the postmaster, as in a crash; returns once its processes have gone, so that
  // Start() can recover the same data.
  void Kill();
  // SIGSTOP to the server and each of its processes: connections stay open and the kernel still
  // takes what clients send, but nothing answers, as with a paused machine or a link that drops
  // everything. Thaw() lets it go on. Kill() and Stop() thaw first.
  void Freeze();
  void Thaw();
  bool Running() const { return FPid > 0; }

  // Throws std::runtime_error when the server refuses.
  void CreateDatabase(const std::string& AName);
  history::TServerAddress Address(const std::string& ADatabase) const;

  uint16_t Port() const { return FPort; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The server's log so far, all its starts.
  std::string Log() const;

 private:
  void MakeCluster();
  pid_t Spawn(const std::vector<std::string>& AArgs) const;
  bool StartOnce(std::string& AWhy);
  std::string LogSince(uintmax_t AOffset) const;

  TOptions FOptions;
  std::filesystem::path FFolder;
  std::string FUser, FPassword;
  uint16_t FPort = 0;
  bool FEverStarted = false;
  pid_t FPid = 0;
  std::vector<pid_t> FFrozen;
  bool FDropPrivileges = false;
  uid_t FUid = 0;
  gid_t FGid = 0;
};

}  // namespace sim
