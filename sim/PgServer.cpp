#include "PgServer.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's place for the server programs, which are not on PATH there.
constexpr const char* kDebianBin = "/usr/lib/postgresql/15/bin";

bool Executable(const fs::path& APath) { return access(APath.c_str(), X_OK) == 0 && fs::is_regular_file(APath); }

// The folder holding both initdb and postgres: Debian's, else the first on PATH with both.
std::optional<fs::path> BinFolder() {
  auto holdsBoth = [](const fs::path& ADir) { return Executable(ADir / "initdb") && Executable(ADir / "postgres"); };
  if (holdsBoth(kDebianBin)) return fs::path(kDebianBin);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && holdsBoth(dir)) return fs::path(dir);
  }
  return std::nullopt;
}

// Polls APredicate until it holds or ABound passes; returns its last value.
bool WaitUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ABound) {
  const auto end = std::chrono::steady_clock::now() + ABound;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() >= end) return APredicate();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether AUid (in AGid) can pass through every folder from the root down to ADir.
bool Traversable(const fs::path& ADir, uid_t AUid, gid_t AGid) {
  for (fs::path p = fs::absolute(ADir);; p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return false;
    const bool ok = (st.st_mode & S_IXOTH) || (st.st_uid == AUid && (st.st_mode & S_IXUSR)) ||
                    (st.st_gid == AGid && (st.st_mode & S_IXGRP));
    if (!ok) return false;
    if (p == p.parent_path()) return true;
  }
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("TPgServer: no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  if (port == 0) throw std::runtime_error("TPgServer: no free port on 127.0.0.1");
  return port;
}

std::string RandomHex(size_t ABytes) {
  std::random_device rd;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < ABytes; ++i) {
    const unsigned v = rd() & 0xFF;
    out += digits[v >> 4];
    out += digits[v & 0xF];
  }
  return out;
}

// Fields of /proc/PID/stat after the command name: state is [0], the parent [1].
std::vector<std::string> ProcStat(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::stringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::vector<pid_t> ChildrenOf(pid_t AParent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto fields = ProcStat(pid);
    if (fields.size() > 1 && fields[1] == std::to_string(AParent)) out.push_back(pid);
  }
  return out;
}

// Gone, or a zombie that nobody reaps (it holds nothing any more).
bool Gone(pid_t APid) {
  const auto fields = ProcStat(APid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Reaps APid within ABound; returns its wait status, or nothing when it still runs.
std::optional<int> Reap(pid_t APid, std::chrono::milliseconds ABound) {
  int status = 0;
  std::optional<int> result;
  WaitUntil(
      [&] {
        const pid_t r = waitpid(APid, &status, WNOHANG);
        if (r == APid || (r < 0 && errno == ECHILD)) result = status;
        return result.has_value();
      },
      ABound);
  return result;
}

std::string Quoted(const std::string& AIdentifier) {
  std::string out = "\"";
  for (char c : AIdentifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::atomic<unsigned> gConnections{0};

}  // namespace

bool TPgServer::Available() { return BinFolder().has_value(); }

std::string TPgServer::WhyUnavailable() {
  if (Available()) return {};
  return std::string("PostgreSQL's initdb and postgres are neither in ") + kDebianBin + " nor on PATH";
}

TPgServer::TPgServer(TOptions AOptions) : FOptions(AOptions) {}

TPgServer::~TPgServer() {
  try {
    Stop();
  } catch (...) {
  }
  if (!FFolder.empty()) {
    std::error_code ec;
    fs::remove_all(FFolder, ec);
  }
}

void TPgServer::MakeCluster() {
  const auto bin = BinFolder();
  if (!bin) throw std::runtime_error("TPgServer: " + WhyUnavailable());
  FDropPrivileges = geteuid() == 0;
  if (FDropPrivileges) {
    const passwd* pw = getpwnam("nobody");
    if (!pw) throw std::runtime_error("TPgServer: running as root and there is no user nobody to run PostgreSQL as");
    FUid = pw->pw_uid;
    FGid = pw->pw_gid;
  } else {
    FUid = geteuid();
    FGid = getegid();
  }
  // The server's user must reach its folder: a private temporary folder (as the tests have)
  // often is not open to others, and then the system's own takes its place.
  fs::path base = fs::temp_directory_path();
  if (FDropPrivileges && !Traversable(base, FUid, FGid)) base = P_tmpdir;
  std::string tmpl = (base / "sealora-pg-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("TPgServer: cannot make a folder in " + base.string());
  FFolder = tmpl;
  if (FDropPrivileges && chown(FFolder.c_str(), FUid, FGid) != 0) {
    throw std::runtime_error("TPgServer: cannot hand " + FFolder.string() + " to nobody");
  }

  FUser = "sealora_test";
  FPassword = RandomHex(12);
  const fs::path pwFile = FFolder / "password";
  {
    std::ofstream out(pwFile);
    out << FPassword << "\n";
  }
  if (FDropPrivileges && chown(pwFile.c_str(), FUid, FGid) != 0) {
    throw std::runtime_error("TPgServer: cannot hand the password file to nobody");
  }
  chmod(pwFile.c_str(), 0600);

  const pid_t pid = Spawn({(*bin / "initdb").string(), "-D", (FFolder / "data").string(), "-U", FUser,
                           "--pwfile=" + pwFile.string(), "--auth=scram-sha-256", "-E", "UTF8", "--locale=C",
                           "--no-sync", "--no-instructions"});
  const auto status = Reap(pid, 120s);
  fs::remove(pwFile);
  if (!status) {
    kill(pid, SIGKILL);
    Reap(pid, 10s);
    throw std::runtime_error("TPgServer: initdb did not finish within 2 minutes:\n" + Log());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error("TPgServer: initdb failed:\n" + Log());
  }
  FPort = FreePort();
}

pid_t TPgServer::Spawn(const std::vector<std::string>& AArgs) const {
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<char*> argv;
  for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    // Our own settings only: no PGPORT, PGDATA or locale of the caller.
    if (var.rfind("PG", 0) == 0 || var.rfind("LC_", 0) == 0 || var.rfind("LANG", 0) == 0) continue;
    envStrings.push_back(var);
  }
  envStrings.push_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int log = open((FFolder / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) close(log);
    if (null >= 0) close(null);
    throw std::runtime_error("TPgServer: cannot open its log in " + FFolder.string());
  }
  const bool drop = FDropPrivileges;
  const uid_t uid = FUid;
  const gid_t gid = FGid;
  const char* folder = FFolder.c_str();
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    close_range(3, ~0U, 0);  // no socket or file of the test process lives on in the server
    setpgid(0, 0);           // a Ctrl-C at the terminal is for the tests, not their server
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // A test process that dies (a crash, a time-out's SIGKILL) takes its server with it: an
    // immediate shutdown, instead of a server living on with its port. Set after setuid, which
    // clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent) _exit(126);
    if (chdir(folder) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(log);
  close(null);
  if (pid < 0) throw std::runtime_error("TPgServer: fork failed");
  return pid;
}

std::string TPgServer::Log() const { return LogSince(0); }

std::string TPgServer::LogSince(uintmax_t AOffset) const {
  std::ifstream in(FFolder / "server.log", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(AOffset));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool TPgServer::StartOnce(std::string& AWhy) {
  const auto bin = BinFolder();
  if (!bin) throw std::runtime_error("TPgServer: " + WhyUnavailable());
  std::error_code ec;
  const uintmax_t logStart = fs::file_size(FFolder / "server.log", ec);
  std::vector<std::string> args = {(*bin / "postgres").string(), "-D", (FFolder / "data").string(),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "port=" + std::to_string(FPort),
                                   "-c", "unix_socket_directories=" + FFolder.string()};
  if (!FOptions.Durable) {
    for (const char* setting : {"fsync=off", "full_page_writes=off"}) {
      args.push_back("-c");
      args.push_back(setting);
    }
  }
  const pid_t pid = Spawn(args);
  const std::string pidFile = (FFolder / "data" / "postmaster.pid").string();
  std::optional<int> exited;
  // The postmaster marks its lock file "ready" once it accepts connections.
  const bool ready = WaitUntil(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          exited = status;
          return true;
        }
        std::ifstream in(pidFile);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) lines.push_back(line);
        return lines.size() >= 8 && lines[0] == std::to_string(pid) && lines[7].rfind("ready", 0) == 0;
      },
      30s);
  if (ready && !exited) {
    FPid = pid;
    return true;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    Reap(pid, 10s);
    throw std::runtime_error("TPgServer: the server did not accept connections within 30 s:\n" + LogSince(logStart));
  }
  AWhy = LogSince(logStart);
  return false;
}

void TPgServer::Start() {
  if (Running()) return;
  if (FFolder.empty()) MakeCluster();
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::string why;
    if (StartOnce(why)) break;
    const bool portTaken = why.find("could not bind") != std::string::npos ||
                           why.find("could not create any TCP/IP sockets") != std::string::npos;
    // Processes of a killed server that have not quite gone yet still hold its memory.
    const bool leftovers = why.find("pre-existing shared memory block") != std::string::npos ||
                           why.find("lock file \"postmaster.pid\" already exists") != std::string::npos;
    if (std::chrono::steady_clock::now() >= end || !(leftovers || (portTaken && !FEverStarted))) {
      throw std::runtime_error("TPgServer: the server did not start:\n" + why);
    }
    // Another program took the port between our look and the server's bind: take another.
    if (portTaken && !FEverStarted) FPort = FreePort();
    std::this_thread::sleep_for(20ms);
  }
  FEverStarted = true;
}

void TPgServer::Freeze() {
  if (!Running() || !FFrozen.empty()) return;
  // The postmaster first, so that it starts no new process meanwhile.
  kill(FPid, SIGSTOP);
  FFrozen.push_back(FPid);
  for (pid_t child : ChildrenOf(FPid)) {
    kill(child, SIGSTOP);
    FFrozen.push_back(child);
  }
}

void TPgServer::Thaw() {
  for (pid_t pid : FFrozen) kill(pid, SIGCONT);
  FFrozen.clear();
}

void TPgServer::Stop() {
  Thaw();
  if (!Running()) return;
  kill(FPid, SIGINT);  // fast shutdown
  if (!Reap(FPid, 60s)) {
    kill(FPid, SIGKILL);
    Reap(FPid, 10s);
  }
  FPid = 0;
}

void TPgServer::Kill() {
  Thaw();
  if (!Running()) return;
  const std::vector<pid_t> children = ChildrenOf(FPid);
  kill(FPid, SIGKILL);
  Reap(FPid, 10s);
  FPid = 0;
  // Its children end by themselves once they see the postmaster gone; until they have, the
  // data cannot be started again.
  auto allGone = [&] {
    for (pid_t c : children) {
      if (!Gone(c)) return false;
    }
    return true;
  };
  if (!WaitUntil(allGone, 10s)) {
    for (pid_t c : children) {
      if (!Gone(c)) kill(c, SIGKILL);
    }
    WaitUntil(allGone, 10s);
  }
}

void TPgServer::CreateDatabase(const std::string& AName) {
  if (!Running()) throw std::runtime_error("TPgServer: CreateDatabase while the server is not running");
  const QString connection = QStringLiteral("sealora-pgserver-%1").arg(gConnections.fetch_add(1));
  QString error;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(FPort);
    db.setDatabaseName(QStringLiteral("postgres"));
    db.setUserName(QString::fromStdString(FUser));
    db.setPassword(QString::fromStdString(FPassword));
    if (!db.open()) {
      error = db.lastError().text();
    } else {
      QSqlQuery q(db);
      if (!q.exec(QStringLiteral("CREATE DATABASE %1").arg(QString::fromStdString(Quoted(AName))))) {
        error = q.lastError().text();
      }
    }
    db.close();
  }
  QSqlDatabase::removeDatabase(connection);
  if (!error.isEmpty()) {
    throw std::runtime_error("TPgServer: cannot create database " + AName + ": " + error.toStdString());
  }
}

history::TServerAddress TPgServer::Address(const std::string& ADatabase) const {
  history::TServerAddress a;
  a.Host = "127.0.0.1";
  a.Port = FPort;
  a.Database = ADatabase;
  a.User = FUser;
  a.Password = FPassword;
  a.Tls = false;
  return a;
}

}  // namespace sim
