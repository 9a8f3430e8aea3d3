/*
 * Keeps the history of checks, alerts, sensor reports, wearers and a cloud outbox in one SQL
 * database, which is either a local SQLite file or a PostgreSQL server, each store owning its own
 * uniquely named Qt SQL connection. Opening a store probes the file or connects to the server,
 * then Migrate checks the meta table's app mark and schema version and creates or upgrades the
 * tables inside one transaction. Every write method runs its statements in a TTransaction. Every
 * statement goes through TQuery, whose TAnswerBound arms a process-wide watcher thread that shuts
 * down a PostgreSQL socket left unanswered for ten seconds and turns the failure into an
 * Unreachable THistoryError. MoveTo copies unmoved local rows to a server store and marks them
 * moved only after the server has committed. Curves are stored as a format byte followed by
 * zig-zag varint deltas.
 */
#include "storage/HistoryStore.h"

#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <libpq-fe.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace history {

namespace {

// Migrate writes this under the meta key "app" and refuses any database whose meta names something
// else.
constexpr const char* kAppMark = "sealora-history";

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QVariant& v) { return v.toString().toStdString(); }
// Goes through u8string so that a path with non-ASCII characters reaches messages as UTF-8,
// whatever the system's narrow encoding is.
std::string PathText(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Names compare without regard to case, in every language.
QString Key(const std::string& AName) { return Q(AName).toLower(); }

// Puts a backslash before the LIKE wildcards and before the backslash itself, then wraps the
// result in % so the text matches anywhere. This pairs with ESCAPE '\' in the queries. For
// example, "a_b" becomes "%a\_b%", so the underscore is matched literally.
QString LikePattern(const QString& APart) {
  QString escaped;
  for (QChar c : APart) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return "%" + escaped + "%";
}

// Gives 36 characters of random UUID text. It is used as a row uid and, cut to 8 characters, as
// the suffix of a backup's temporary name.
QString NewUid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Each store is its own connection; the name only has to be unique in the process.
QString NextConnectionName() {
  // Atomic so that stores opened on different threads still get distinct names. The first name
  // ends in 1, because the counter is incremented before it is used.
  static std::atomic<uint64_t> counter{0};
  return QStringLiteral("sealora-history-%1").arg(++counter);
}

// On a server connection, an error without the server's own code comes from the client library:
// the connection is gone. Class 08 and 57P (shut down, starting) say the same from the server.
// Either way the server is unreachable, whatever was asked of it.
THistoryError::Kind KindOf(const QSqlDatabase& ADb, const QSqlError& AError, THistoryError::Kind AKind) {
  // Only PostgreSQL errors are reclassified; an SQLite error keeps the kind the caller asked for.
  if (ADb.driverName() != QLatin1String("QPSQL")) return AKind;
  const QString code = AError.nativeErrorCode();
  if (code.isEmpty() || code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P")))
    return THistoryError::Kind::Unreachable;
  return AKind;
}

// libpq waits for a server's answer without a bound: a server that takes a statement and never
// answers (a paused machine, a link that drops everything) would hold its caller, the window or
// the mover, forever. So every wait on a server is bounded: past the bound a watcher shuts the
// connection's socket down, the wait ends with an error, and the store reports the server
// unreachable; its owner connects anew later.
constexpr std::chrono::seconds kServerAnswerBound{10};

#ifndef _WIN32
// One watcher for the process. Arm starts its thread on first use and registers a private copy of
// a socket with a deadline. Run sleeps until the earliest deadline or a change, then shuts down
// every expired socket. Disarm withdraws a wait whose answer came in time.
class TServerWatch {
 public:
  // A function-local static is built on first use and destroyed at program exit, when its
  // destructor stops and joins the thread.
  static TServerWatch& Instance() {
    static TServerWatch watch;
    return watch;
  }
  // FStop is set under the lock before notifying, so that Run cannot miss the change between
  // testing FStop and waiting. The join happens before the map and mutex are destroyed.
  ~TServerWatch() {
    {
      std::lock_guard lock(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  // The watcher keeps a descriptor of its own for the socket: the connection's may be closed and
  // its number given out again meanwhile, and shutting down the copy ends the same connection.
  uint64_t Arm(int AFd) {
    // F_DUPFD_CLOEXEC gives the lowest free descriptor that a child process does not inherit. If
    // the copy fails, 0 is returned, which the caller treats as nothing armed.
    const int own = fcntl(AFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return 0;
    std::lock_guard lock(FMutex);
    // The thread is created lazily, so a process that only uses SQLite never starts it.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    // The id is pre-incremented, so it is never 0; 0 is kept to mean "not armed".
    const uint64_t id = ++FNext;
    FWaits[id] = TWait{own, std::chrono::steady_clock::now() + kServerAnswerBound};
    // Wakes Run, which may be waiting without any deadline at all, so that it takes in the new
    // one.
    FChanged.notify_all();
    return id;
  }
  // The answer came in time. Only the watcher's own copy is closed; the connection keeps its
  // descriptor. An unknown id, meaning one already expired or 0, does nothing.
  void Disarm(uint64_t AId) {
    std::lock_guard lock(FMutex);
    const auto it = FWaits.find(AId);
    if (it == FWaits.end()) return;
    ::close(it->second.Fd);
    FWaits.erase(it);
  }

 private:
  // Fd is the watcher's own copy of the descriptor, which it closes either in Disarm or when the
  // deadline passes.
  struct TWait {
    int Fd;
    std::chrono::steady_clock::time_point Deadline;
  };
  TServerWatch() = default;
  // Holds the mutex except while waiting. Each pass drops the expired waits and finds the earliest
  // remaining deadline. A spurious wake-up only causes one more pass.
  void Run() {
    std::unique_lock lock(FMutex);
    while (!FStop) {
      auto next = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = FWaits.begin(); it != FWaits.end();) {
        // shutdown acts on the socket that both descriptors share, so libpq's blocked read on the
        // connection's descriptor fails. close then releases only the copy.
        if (it->second.Deadline <= now) {
          ::shutdown(it->second.Fd, SHUT_RDWR);
          ::close(it->second.Fd);
          it = FWaits.erase(it);
        } else {
          next = std::min(next, it->second.Deadline);
          ++it;
        }
      }
      // With no waits left, it sleeps until Arm or the destructor notifies.
      if (next == std::chrono::steady_clock::time_point::max())
        FChanged.wait(lock);
      else
        FChanged.wait_until(lock, next);
    }
  }
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::map<uint64_t, TWait> FWaits;
  uint64_t FNext = 0;
  bool FStop = false;
  std::thread FThread;
};
#endif

// Bounds the server waits of its scope; nothing on SQLite. (On Windows the keep-alives and the
// TCP user time-out of the connection are the bound.)
class TAnswerBound {
 public:
  // Arms only for a QPSQL connection whose driver exposes a libpq handle. In every other case FId
  // stays 0 and the destructor does nothing.
  explicit TAnswerBound([[maybe_unused]] const QSqlDatabase& ADb) {
#ifndef _WIN32
    if (ADb.driverName() != QLatin1String("QPSQL") || !ADb.driver()) return;
    const QVariant handle = ADb.driver()->handle();
    // The driver's name for it is the struct's, pg_conn*.
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0))
      return;
    // The variant holds a PGconn pointer; constData points at that pointer, hence the double
    // indirection.
    PGconn* connection = *static_cast<PGconn* const*>(handle.constData());
    // PQsocket returns -1 when the connection has no open socket, and nothing is armed then.
    const int fd = connection ? PQsocket(connection) : -1;
    if (fd >= 0) FId = TServerWatch::Instance().Arm(fd);
#endif
  }
  ~TAnswerBound() {
#ifndef _WIN32
    if (FId) TServerWatch::Instance().Disarm(FId);
#endif
  }
  // A copy would Disarm the same id twice.
  TAnswerBound(const TAnswerBound&) = delete;
  TAnswerBound& operator=(const TAnswerBound&) = delete;

 private:
  uint64_t FId = 0;
};

// A prepared, forward-only statement with positional values. Each failure throws THistoryError
// naming FWhere, with the kind chosen by KindOf.
class TQuery {
 public:
  TQuery(const QSqlDatabase& ADb, const QString& ASql, const std::string& AWhere)
      : FDb(ADb), FBound(ADb), FQuery(ADb), FWhere(AWhere) {
    // Rows are read once and in order, so the driver need not keep those already read.
    FQuery.setForwardOnly(true);
    // A statement that fails to prepare is reported as a Write failure, unless KindOf finds that
    // the server is gone.
    if (!FQuery.prepare(ASql)) Throw(THistoryError::Kind::Write);
  }
  // Values fill the '?' placeholders in the order they are bound, so each chain must follow the
  // column order of its SQL.
  TQuery& Bind(const QVariant& AValue) {
    FQuery.addBindValue(AValue);
    return *this;
  }
  // Writes keep the default Write. Reads pass Unreachable, so a failed read is reported as an
  // unreachable history. The method returns *this for chaining.
  TQuery& Run(THistoryError::Kind AKind = THistoryError::Kind::Write) {
    if (!FQuery.exec()) Throw(AKind);
    return *this;
  }
  bool Next() { return FQuery.next(); }
  QVariant At(int i) const { return FQuery.value(i); }
  // Qt gives -1 when the driver cannot tell.
  int Affected() const { return FQuery.numRowsAffected(); }
  [[noreturn]] void Throw(THistoryError::Kind AKind) const {
    const QSqlError error = FQuery.lastError();
    throw THistoryError(KindOf(FDb, error, AKind), "Can't use the history " + FWhere + ": " + error.text().toStdString());
  }

 private:
  QSqlDatabase FDb;
  TAnswerBound FBound;  // before the query: it is disarmed after the query has finished
  QSqlQuery FQuery;
  std::string FWhere;
};

// A statement without values, run as it is: PostgreSQL cannot prepare the schema's statements.
void Execute(const QSqlDatabase& ADb, const QString& ASql, const std::string& AWhere) {
  // Bounds the single unprepared exec, in the same way TQuery bounds its statements.
  TAnswerBound bound(ADb);
  QSqlQuery q(ADb);
  if (!q.exec(ASql))
    throw THistoryError(KindOf(ADb, q.lastError(), THistoryError::Kind::Write),
                        "Can't use the history " + AWhere + ": " + q.lastError().text().toStdString());
}

// One transaction: committed by Commit, rolled back when left without it.
class TTransaction {
 public:
  // Every caller passes AImmediate as !FServer, so BEGIN IMMEDIATE is only sent to SQLite.
  TTransaction(QSqlDatabase& ADb, const std::string& AWhere, bool AImmediate) : FDb(ADb), FWhere(AWhere) {
    TAnswerBound bound(ADb);
    // SQLite: take the write lock at once, so a waiting writer gets the busy time-out, not a failed upgrade.
    const bool ok = AImmediate ? QSqlQuery(ADb).exec("BEGIN IMMEDIATE") : ADb.transaction();
    // Fail throws; since the constructor does not finish, the destructor does not run and nothing
    // is rolled back.
    if (!ok) Fail();
  }
  // Reached without Commit, for example while an exception unwinds, so the work is rolled back.
  // The rollback is bounded too, so that a dead server cannot hold the unwinding.
  ~TTransaction() {
    if (FDone) return;
    TAnswerBound bound(FDb);
    FDb.rollback();
  }
  // If the commit fails, it rolls back at once and marks itself done, so the destructor does not
  // roll back a second time.
  void Commit() {
    TAnswerBound bound(FDb);
    if (!FDb.commit()) {
      const QSqlError error = FDb.lastError();
      FDb.rollback();
      FDone = true;
      throw THistoryError(KindOf(FDb, error, THistoryError::Kind::Write),
                          "Can't write to the history " + FWhere + ": " + error.text().toStdString());
    }
    FDone = true;
  }

 private:
  [[noreturn]] void Fail() {
    FDone = true;
    throw THistoryError(KindOf(FDb, FDb.lastError(), THistoryError::Kind::Write),
                        "Can't write to the history " + FWhere + ": " + FDb.lastError().text().toStdString());
  }
  // A reference: the transaction must not outlive the QSqlDatabase handle it was given, which is
  // why callers declare that handle before the transaction.
  QSqlDatabase& FDb;
  std::string FWhere;
  bool FDone = false;
};

// Joins the millisecond column and its UTC-offset column into one moment.
TMoment MomentAt(const QVariant& AMs, const QVariant& AOffset) {
  return TMoment{TDateTime::FromMsecs(AMs.toLongLong()), AOffset.toInt()};
}

// A figure that is no number (a sensor's damaged value) is kept as 0 rather than losing its row.
double Finite(double AValue) { return std::isfinite(AValue) ? AValue : 0.0; }

// Copies the bytes into a QByteArray so that they bind as BLOB or BYTEA.
QByteArray Blob(const TBytes& ABytes) {
  return QByteArray(reinterpret_cast<const char*>(ABytes.data()), static_cast<qsizetype>(ABytes.size()));
}
TBytes Bytes(const QVariant& AValue) {
  const QByteArray a = AValue.toByteArray();
  return TBytes(a.begin(), a.end());
}

// The schema in one dialect: SQLite or PostgreSQL.
std::vector<QString> SchemaV1(bool AServer) {
  // These three strings are the only differences between the dialects; the rest of the SQL is
  // shared.
  const QString id = AServer ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  const QString blob = AServer ? "BYTEA" : "BLOB";
  const QString real = AServer ? "DOUBLE PRECISION" : "REAL";
  // Each synchronised table has a moved flag that defaults to 0, meaning MoveTo has not copied the
  // row yet. Partial indexes on moved = 0 keep the mover's scan small. wearer_key holds the
  // lowercased name for case-free filtering. reports is unique on (serial, raw_key), so the same
  // raw report read twice is stored once.
  return {
      "CREATE TABLE IF NOT EXISTS checks (id " + id +
          ", uid TEXT NOT NULL UNIQUE, station TEXT NOT NULL,"
          " started_ms BIGINT NOT NULL, started_offset INTEGER NOT NULL,"
          " ended_ms BIGINT NOT NULL, ended_offset INTEGER NOT NULL, passed INTEGER NOT NULL,"
          " wearer TEXT NOT NULL, wearer_key TEXT NOT NULL, model TEXT NOT NULL, serial TEXT NOT NULL,"
          " mac TEXT NOT NULL, firmware TEXT NOT NULL, link TEXT NOT NULL, threshold " +
          real + " NOT NULL, rate_hz " + real +
          " NOT NULL,"
          " samples INTEGER NOT NULL, curve " +
          blob + ", moved INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS checks_started ON checks (started_ms)",
      "CREATE INDEX IF NOT EXISTS checks_wearer ON checks (wearer_key, started_ms)",
      "CREATE INDEX IF NOT EXISTS checks_unmoved ON checks (id) WHERE moved = 0",
      "CREATE TABLE IF NOT EXISTS alerts (id " + id +
          ", uid TEXT NOT NULL UNIQUE, station TEXT NOT NULL, code INTEGER NOT NULL, name TEXT NOT NULL,"
          " raised_ms BIGINT NOT NULL, raised_offset INTEGER NOT NULL, cancelled_ms BIGINT, cancelled_offset INTEGER,"
          " wearer TEXT NOT NULL, wearer_key TEXT NOT NULL, model TEXT NOT NULL, serial TEXT NOT NULL,"
          " measured " +
          real + " NOT NULL, reference " + real + " NOT NULL, moved INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS alerts_raised ON alerts (raised_ms)",
      "CREATE INDEX IF NOT EXISTS alerts_unmoved ON alerts (id) WHERE moved = 0",
      "CREATE TABLE IF NOT EXISTS reports (id " + id +
          ", station TEXT NOT NULL, model TEXT NOT NULL, serial TEXT NOT NULL, at_ms BIGINT NOT NULL,"
          " code INTEGER NOT NULL, name TEXT NOT NULL, wearer TEXT NOT NULL, wearer_key TEXT NOT NULL,"
          " pass INTEGER NOT NULL, fail INTEGER NOT NULL, crc_ok INTEGER NOT NULL, measured " +
          real + " NOT NULL, reference " + real + " NOT NULL, raw " + blob +
          " NOT NULL, raw_key TEXT NOT NULL, read_ms BIGINT NOT NULL, read_offset INTEGER NOT NULL,"
          " moved INTEGER NOT NULL DEFAULT 0, UNIQUE (serial, raw_key))",
      "CREATE INDEX IF NOT EXISTS reports_at ON reports (at_ms)",
      "CREATE INDEX IF NOT EXISTS reports_unmoved ON reports (id) WHERE moved = 0",
      "CREATE TABLE IF NOT EXISTS wearers (id " + id +
          ", name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE, moved INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS wearers_unmoved ON wearers (id) WHERE moved = 0",
  };
}

// The cloud outbox. The index covers what the limits and the stats read, so that they never
// read the bodies.
std::vector<QString> SchemaV2(bool AServer) {
  // Outbox rows have no moved flag: a row that has been sent is deleted.
  const QString id = AServer ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  return {
      "CREATE TABLE IF NOT EXISTS outbox (id " + id +
          ", login TEXT NOT NULL, path TEXT NOT NULL, method INTEGER NOT NULL, body TEXT NOT NULL,"
          " is_array INTEGER NOT NULL, created_ms BIGINT NOT NULL, created_offset INTEGER NOT NULL,"
          " bytes BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS outbox_created ON outbox (created_ms, bytes)",
  };
}

// What the first bytes of a file say it is.
enum class TFileKind { Missing, Empty, Sqlite, Other, Unreadable };
// Sets AWhy only for Unreadable. The other kinds leave it untouched.
TFileKind ProbeFile(const std::filesystem::path& AFile, std::string& AWhy) {
  std::error_code ec;
  const auto status = std::filesystem::status(AFile, ec);
  // A missing file gives no_such_file_or_directory, which is not a failure: the file is then
  // reported as Missing.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    AWhy = ec.message();
    return TFileKind::Unreadable;
  }
  if (!std::filesystem::exists(status)) return TFileKind::Missing;
  if (!std::filesystem::is_regular_file(status)) {
    AWhy = "it is not a file";
    return TFileKind::Unreadable;
  }
  std::ifstream in(AFile, std::ios::binary);
  if (!in) {
    AWhy = std::error_code(errno, std::generic_category()).message();
    return TFileKind::Unreadable;
  }
  // The 16 compared bytes include the literal's terminating zero, matching SQLite's header, which
  // ends in a zero byte.
  char head[16] = {};
  in.read(head, sizeof head);
  const auto got = in.gcount();
  // A file with no bytes is Empty and is opened as a new database. A file with 1 to 15 bytes, or
  // with a different header, is Other.
  if (got == 0) return TFileKind::Empty;
  return got == 16 && std::memcmp(head, "SQLite format 3", 16) == 0 ? TFileKind::Sqlite : TFileKind::Other;
}

// Flushes a finished file to the disk before it takes its final name.
void SyncFile(const std::filesystem::path& AFile) {
  // A file that cannot be opened is not flushed, and no error is raised; Backup still renames it.
  QFile f(QString::fromStdU16String(AFile.u16string()));
  if (!f.open(QIODevice::ReadWrite)) return;
#ifdef _WIN32
  _commit(f.handle());
#else
  ::fsync(f.handle());
#endif
}

}  // namespace

// ---------------------------------------------------------------------------

TMoment TMoment::FromLocal(TDateTime ALocal) {
  // The offset is that of the system's time zone at this local time. A local time Qt reports as
  // invalid, such as one inside a clock jump, gets offset 0.
  const base::DateParts p = ALocal.Parts();
  const QDateTime local(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second, p.msec), Qt::LocalTime);
  return TMoment{ALocal, local.isValid() ? local.offsetFromUtc() : 0};
}

std::string TMoment::Iso8601() const {
  // Milliseconds appear only when they are not zero. For example, 12:00:00.250 is written with
  // ".250", and 12:00:00.000 is written without a fraction.
  std::string text = Local.Format(Local.Msecs() % 1000 != 0 ? "yyyy-mm-ddThh:nn:ss.zzz" : "yyyy-mm-ddThh:nn:ss");
  if (OffsetSeconds == 0) return text + "Z";
  const int64_t offset = OffsetSeconds;  // a damaged row's offset may be any number
  // The offset is widened to 64 bits before negating. Example: -5400 seconds gives 90 minutes,
  // written "-01:30"; 19800 gives 330 minutes, written "+05:30"; 0 gives "Z" above.
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char tz[32];
  std::snprintf(tz, sizeof tz, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return text + tz;
}

TServerAddress TServerAddress::Parse(const std::string& AUrl) {
  const QUrl url(Q(AUrl), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "postgresql" && url.scheme() != "postgres"))
    throw std::invalid_argument("Not a PostgreSQL address: " + AUrl + " (postgresql://user@host:port/database)");
  if (url.host().isEmpty()) throw std::invalid_argument("The PostgreSQL address names no host: " + AUrl);
  TServerAddress a;
  a.Host = url.host().toStdString();
  // Port 5432 is used when the URL names none.
  const int port = url.port(5432);
  if (port <= 0 || port > 65535) throw std::invalid_argument("Not a port number in " + AUrl);
  a.Port = static_cast<uint16_t>(port);
  // Drops the leading slash of the path. An empty path leaves Database as the struct was
  // constructed.
  const QString path = url.path().mid(1);
  if (!path.isEmpty()) a.Database = path.toStdString();
  a.User = url.userName().toStdString();
  a.Password = url.password().toStdString();
  const QUrlQuery query(url);
  const QString mode = query.queryItemValue("sslmode");
  // require and the two verify modes set Tls. disable, prefer and allow leave it false, which
  // OpenServer sends as prefer. Any other value is refused.
  if (!mode.isEmpty()) {
    if (mode == "require" || mode == "verify-ca" || mode == "verify-full")
      a.Tls = true;
    else if (mode != "disable" && mode != "prefer" && mode != "allow")
      throw std::invalid_argument("Unknown sslmode in " + AUrl);
  }
  if (query.hasQueryItem("connect_timeout")) {
    bool ok = false;
    const int t = query.queryItemValue("connect_timeout").toInt(&ok);
    // Only whole numbers from 1 to 600 are accepted; "0" or "abc" throws.
    if (!ok || t < 1 || t > 600) throw std::invalid_argument("connect_timeout must be 1 to 600 seconds in " + AUrl);
    a.ConnectTimeoutSeconds = t;
  }
  return a;
}

// Leaves the password out, so it can go into messages. Any mode that set Tls is shown as
// sslmode=require.
std::string TServerAddress::Display() const {
  std::string s = "postgresql://";
  if (!User.empty()) s += User + "@";
  s += Host + ":" + std::to_string(Port) + "/" + Database;
  if (Tls) s += "?sslmode=require";
  return s;
}

// ---------------------------------------------------------------------------

THistoryStore::THistoryStore(QString AConnection, bool AServer, std::string AStation, std::string AWhere)
    : FConnection(std::move(AConnection)), FServer(AServer), FStation(std::move(AStation)), FWhere(std::move(AWhere)) {}

// The handle lives only inside the block, so no copy of it is alive when removeDatabase runs, as
// Qt expects.
THistoryStore::~THistoryStore() {
  {
    QSqlDatabase db = QSqlDatabase::database(FConnection, false);
    if (db.isOpen()) db.close();
  }
  QSqlDatabase::removeDatabase(FConnection);
}

std::unique_ptr<THistoryStore> THistoryStore::OpenFile(const std::filesystem::path& AFile,
                                                       const std::string& AStation) {
  // The path's text is used for every message of this store.
  const std::string where = PathText(AFile);
  std::string why;
  const TFileKind kind = ProbeFile(AFile, why);
  if (kind == TFileKind::Unreadable)
    throw THistoryError(THistoryError::Kind::Unreadable, "Can't read the history " + where + ": " + why);
  if (kind == TFileKind::Other)
    throw THistoryError(THistoryError::Kind::Corrupt, "The history " + where + " is not a database; it is left as it is.");
  // Only the directories are created here. A failure is ignored, and open then reports the
  // problem.
  if (kind == TFileKind::Missing && AFile.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(AFile.parent_path(), ec);
  }

  const QString name = NextConnectionName();
  // The store owns the connection name before addDatabase. If open throws, the store's destructor
  // removes the connection again.
  std::unique_ptr<THistoryStore> store(new THistoryStore(name, false, AStation, where));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
    db.setDatabaseName(QString::fromStdU16String(AFile.u16string()));
    // Another connection's lock is waited on for up to 5000 ms before SQLite reports the database
    // busy.
    db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=5000");
    if (!db.open())
      throw THistoryError(THistoryError::Kind::Unreadable,
                          "Can't open the history " + where + ": " + db.lastError().text().toStdString());
  }
  store->Migrate();
  return store;
}

std::unique_ptr<THistoryStore> THistoryStore::OpenServer(const TServerAddress& AAddress, const std::string& AStation) {
  const QString name = NextConnectionName();
  std::unique_ptr<THistoryStore> store(new THistoryStore(name, true, AStation, AAddress.Display()));
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
    // A handle is invalid when Qt has no QPSQL driver plugin.
    if (!db.isValid())
      throw THistoryError(THistoryError::Kind::Unreachable,
                          "Can't reach the history server " + AAddress.Display() + ": the PostgreSQL driver is missing");
    db.setHostName(Q(AAddress.Host));
    db.setPort(AAddress.Port);
    db.setDatabaseName(Q(AAddress.Database));
    db.setUserName(Q(AAddress.User));
    db.setPassword(Q(AAddress.Password));
    // A server that vanishes without closing the connection (a cable, a VPN) is noticed within
    // seconds instead of the system's TCP time-outs.
    db.setConnectOptions(QStringLiteral("connect_timeout=%1;sslmode=%2;keepalives=1;keepalives_idle=5;"
                                        "keepalives_interval=2;keepalives_count=3;tcp_user_timeout=10000")
                             .arg(AAddress.ConnectTimeoutSeconds)
                             .arg(AAddress.Tls ? "require" : "prefer"));
    // With keepalives starting after 5 s idle, probes every 2 s and 3 probes, plus a 10000 ms TCP
    // user time-out, a silent server is dropped after roughly ten seconds.
    if (!db.open())
      throw THistoryError(THistoryError::Kind::Unreachable, "Can't reach the history server " + AAddress.Display() +
                                                                 ": " + db.lastError().text().trimmed().toStdString());
  }
  store->Migrate();
  return store;
}

// Ends in one of three ways: it returns at once when the schema is current, it throws Corrupt,
// Foreign or Newer without writing, or it brings the schema up to kSchemaVersion in one
// transaction.
void THistoryStore::Migrate() {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  const TAnswerBound bound(db);
  const auto fail = [this](THistoryError::Kind AKind, const std::string& AWhy) {
    throw THistoryError(AKind, (FServer ? "The history server " : "The history ") + FWhere + " " + AWhy);
  };
  if (!FServer) {
    // Reading the schema is the first read of the file: a damaged one fails here, untouched.
    QSqlQuery probe(db);
    // An error here means SQLite could not read its own schema, so the file is called damaged.
    if (!probe.exec("SELECT name FROM sqlite_master WHERE type = 'table'"))
      fail(THistoryError::Kind::Corrupt, "is damaged (" + probe.lastError().text().toStdString() +
                                             "); it is left as it is.");
    bool any = false, ours = false;
    while (probe.next()) {
      any = true;
      if (probe.value(0).toString() == "meta") ours = true;
    }
    // A file with tables but no meta belongs to something else. A file with no tables at all goes
    // on and becomes a new history.
    if (any && !ours) fail(THistoryError::Kind::Foreign, "belongs to another program; it is left as it is.");
  }

  QSqlQuery q(db);
  // Each dialect has its own way to ask whether meta exists. A failed query counts as no meta.
  const bool hasMeta = FServer ? q.exec("SELECT to_regclass('public.meta') IS NOT NULL") && q.next() && q.value(0).toBool()
                               : q.exec("SELECT 1 FROM sqlite_master WHERE name = 'meta'") && q.next();
  if (hasMeta) {
    QSqlQuery m(db);
    if (!m.exec("SELECT key, value FROM meta")) fail(THistoryError::Kind::Corrupt, "cannot be read: " + m.lastError().text().toStdString());
    std::string app;
    int version = 0;
    while (m.next()) {
      if (m.value(0).toString() == "app") app = S(m.value(1));
      if (m.value(0).toString() == "schema") version = m.value(1).toInt();
    }
    // A meta table without an app row, or with a different one, is also foreign.
    if (app != kAppMark) fail(THistoryError::Kind::Foreign, "belongs to another program; it is left as it is.");
    if (version > kSchemaVersion)
      fail(THistoryError::Kind::Newer, "was written by a newer version of this program (schema " +
                                           std::to_string(version) + "); it is left as it is.");
    // synchronous is per connection, so it is set on every open, not only when the file is
    // created.
    if (version == kSchemaVersion) {
      if (!FServer) {
        QSqlQuery(db).exec("PRAGMA journal_mode=WAL");
        QSqlQuery(db).exec("PRAGMA synchronous=FULL");
      }
      return;
    }
  }

  // Reached for a new database and for an older schema alike.
  if (!FServer) {
    // A new file: WAL lets lists and the mover read while a check is written.
    QSqlQuery wal(db);
    if (!wal.exec("PRAGMA journal_mode=WAL"))
      fail(THistoryError::Kind::Write, "cannot be written: " + wal.lastError().text().toStdString());
    QSqlQuery(db).exec("PRAGMA synchronous=FULL");
  }
  // On SQLite the write lock is taken at once. On a server the advisory lock below serialises the
  // stations; every migrating store takes the same key.
  TTransaction tx(db, FWhere, !FServer);
  // Stations starting together on one server: one makes the schema, the others wait for it.
  if (FServer) TQuery(db, "SELECT pg_advisory_xact_lock(47190019)", FWhere).Run();
  Execute(db, "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)", FWhere);
  int version = 0;
  {
    // Read again inside the transaction: another station may have built the schema between the
    // hasMeta check and the lock.
    TQuery v(db, "SELECT value FROM meta WHERE key = 'schema'", FWhere);
    v.Run();
    if (v.Next()) version = v.At(0).toInt();
  }
  if (version > kSchemaVersion)
    fail(THistoryError::Kind::Newer, "was written by a newer version of this program; it is left as it is.");
  // Migrations, each from the version before; the first makes the schema.
  if (version < 1)
    for (const QString& sql : SchemaV1(FServer)) Execute(db, sql, FWhere);
  // Version 2 adds only the outbox, so a version 1 history keeps its tables and rows.
  if (version < 2)
    for (const QString& sql : SchemaV2(FServer)) Execute(db, sql, FWhere);
  // Both dialects accept this ON CONFLICT ... excluded form, so one statement serves file and
  // server.
  const QString upsert = "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
  TQuery(db, upsert, FWhere).Bind("app").Bind(kAppMark).Run();
  TQuery(db, upsert, FWhere).Bind("schema").Bind(QString::number(kSchemaVersion)).Run();
  tx.Commit();
}

// ---------------------------------------------------------------------------

namespace {

// The column order fixes the indexes that CheckFrom reads; curve, when selected, comes after these
// as index 17.
constexpr const char* kCheckColumns =
    "id, uid, station, started_ms, started_offset, ended_ms, ended_offset, passed, wearer, model, serial, mac,"
    " firmware, link, threshold, rate_hz, samples";

// Read without the curve, a check keeps Curve empty but still has CurveSamples from its column, so
// lists can show the count without loading the blob.
TCheck CheckFrom(const TQuery& q, bool AWithCurve) {
  TCheck c;
  c.Id = q.At(0).toLongLong();
  c.Uid = S(q.At(1));
  c.Station = S(q.At(2));
  c.Started = MomentAt(q.At(3), q.At(4));
  c.Ended = MomentAt(q.At(5), q.At(6));
  c.Passed = q.At(7).toInt() != 0;
  c.Wearer = S(q.At(8));
  c.Model = S(q.At(9));
  c.Serial = S(q.At(10));
  c.Mac = S(q.At(11));
  c.Firmware = S(q.At(12));
  c.Link = S(q.At(13));
  c.Threshold = q.At(14).toDouble();
  c.RateHz = q.At(15).toDouble();
  c.CurveSamples = q.At(16).toInt();
  // A missing, empty or unknown-format blob decodes to an empty curve.
  if (AWithCurve) c.Curve = DecodeCurve(Bytes(q.At(17)));
  return c;
}

constexpr const char* kAlertColumns =
    "id, uid, station, code, name, raised_ms, raised_offset, cancelled_ms, cancelled_offset, wearer, model, serial,"
    " measured, reference";

// Index order follows kAlertColumns.
TAlert AlertFrom(const TQuery& q) {
  TAlert a;
  a.Id = q.At(0).toLongLong();
  a.Uid = S(q.At(1));
  a.Station = S(q.At(2));
  a.Code = static_cast<uint8_t>(q.At(3).toInt());
  a.Name = S(q.At(4));
  a.Raised = MomentAt(q.At(5), q.At(6));
  // A NULL cancel time leaves Cancelled empty; the offset at index 8 is read only when the time is
  // present.
  if (!q.At(7).isNull()) a.Cancelled = MomentAt(q.At(7), q.At(8));
  a.Wearer = S(q.At(9));
  a.Model = S(q.At(10));
  a.Serial = S(q.At(11));
  a.Measured = q.At(12).toDouble();
  a.Reference = q.At(13).toDouble();
  return a;
}

constexpr const char* kReportColumns =
    "id, station, model, serial, at_ms, code, name, wearer, pass, fail, crc_ok, measured, reference, raw, read_ms,"
    " read_offset";

// Index order follows kReportColumns.
TStoredReport ReportFrom(const TQuery& q) {
  TStoredReport r;
  r.Id = q.At(0).toLongLong();
  r.Station = S(q.At(1));
  r.Model = S(q.At(2));
  r.Serial = S(q.At(3));
  // at_ms has no offset column, so At is a bare time; Read has its own offset.
  r.At = TDateTime::FromMsecs(q.At(4).toLongLong());
  r.Code = static_cast<uint8_t>(q.At(5).toInt());
  r.Name = S(q.At(6));
  r.Wearer = S(q.At(7));
  r.Pass = q.At(8).toInt() != 0;
  r.Fail = q.At(9).toInt() != 0;
  r.CrcOk = q.At(10).toInt() != 0;
  r.Measured = q.At(11).toDouble();
  r.Reference = q.At(12).toDouble();
  r.Raw = Bytes(q.At(13));
  r.Read = MomentAt(q.At(14), q.At(15));
  return r;
}

// Hex text of the raw bytes, for the text column in the (serial, raw_key) uniqueness. Example:
// bytes 0x01 and 0xAB give "01ab".
QString RawKey(const TBytes& ARaw) { return QString::fromLatin1(Blob(ARaw).toHex()); }

// The WHERE clause of a filter and its values, in order.
struct TWhere {
  // Empty when no condition was added, so a list without a filter selects every row.
  QString Sql;
  std::vector<QVariant> Values;
  // The first condition opens with WHERE and each later one with AND. Values must be appended in
  // the order their '?' appear.
  void And(const QString& ACondition) { Sql += (Sql.isEmpty() ? " WHERE " : " AND ") + ACondition; }
};

// A uid already present keeps its first row unchanged. This is what makes a repeated move or a
// repeated AddCheck harmless.
void Insert(const QSqlDatabase& db, const std::string& where, const TCheck& c, const QString& uid) {
  TQuery(db,
         "INSERT INTO checks (uid, station, started_ms, started_offset, ended_ms, ended_offset, passed, wearer,"
         " wearer_key, model, serial, mac, firmware, link, threshold, rate_hz, samples, curve)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (uid) DO NOTHING",
         where)
      .Bind(uid).Bind(Q(c.Station)).Bind(qint64(c.Started.Local.Msecs())).Bind(c.Started.OffsetSeconds)
      .Bind(qint64(c.Ended.Local.Msecs())).Bind(c.Ended.OffsetSeconds).Bind(c.Passed ? 1 : 0).Bind(Q(c.Wearer))
      .Bind(Key(c.Wearer)).Bind(Q(c.Model)).Bind(Q(c.Serial)).Bind(Q(c.Mac)).Bind(Q(c.Firmware)).Bind(Q(c.Link))
      .Bind(Finite(c.Threshold)).Bind(Finite(c.RateHz)).Bind(c.CurveSamples).Bind(Blob(EncodeCurve(c.Curve)))
      .Run();
}

// name_key is unique, so "Ann" and "ANN" share one row, and the spelling stored first is kept.
void InsertWearer(const QSqlDatabase& db, const std::string& where, const std::string& name) {
  if (name.empty()) return;
  TQuery(db, "INSERT INTO wearers (name, name_key) VALUES (?, ?) ON CONFLICT (name_key) DO NOTHING", where)
      .Bind(Q(name))
      .Bind(Key(name))
      .Run();
}

// A uid already present only takes the new cancel columns. This lets a cancel made after the first
// move reach the server's row.
void InsertAlert(const QSqlDatabase& db, const std::string& where, const TAlert& a, const QString& uid) {
  const bool cancelled = a.Cancelled.has_value();
  TQuery(db,
         "INSERT INTO alerts (uid, station, code, name, raised_ms, raised_offset, cancelled_ms, cancelled_offset,"
         " wearer, wearer_key, model, serial, measured, reference) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
         " ON CONFLICT (uid) DO UPDATE SET cancelled_ms = excluded.cancelled_ms,"
         " cancelled_offset = excluded.cancelled_offset",
         where)
      .Bind(uid).Bind(Q(a.Station)).Bind(int(a.Code)).Bind(Q(a.Name)).Bind(qint64(a.Raised.Local.Msecs()))
      .Bind(a.Raised.OffsetSeconds)
      .Bind(cancelled ? QVariant(qint64(a.Cancelled->Local.Msecs())) : QVariant(QMetaType::fromType<qint64>()))
      .Bind(cancelled ? QVariant(a.Cancelled->OffsetSeconds) : QVariant(QMetaType::fromType<int>()))
      .Bind(Q(a.Wearer)).Bind(Key(a.Wearer)).Bind(Q(a.Model)).Bind(Q(a.Serial)).Bind(Finite(a.Measured)).Bind(Finite(a.Reference))
      .Run();
}

// Returns whether a new row was stored. A report with the same serial and raw bytes is skipped.
bool InsertReport(const QSqlDatabase& db, const std::string& where, const TStoredReport& r) {
  TQuery q(db,
           "INSERT INTO reports (station, model, serial, at_ms, code, name, wearer, wearer_key, pass, fail, crc_ok,"
           " measured, reference, raw, raw_key, read_ms, read_offset)"
           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (serial, raw_key) DO NOTHING",
           where);
  q.Bind(Q(r.Station)).Bind(Q(r.Model)).Bind(Q(r.Serial)).Bind(qint64(r.At.Msecs())).Bind(int(r.Code))
      .Bind(Q(r.Name)).Bind(Q(r.Wearer)).Bind(Key(r.Wearer)).Bind(r.Pass ? 1 : 0).Bind(r.Fail ? 1 : 0)
      .Bind(r.CrcOk ? 1 : 0).Bind(Finite(r.Measured)).Bind(Finite(r.Reference)).Bind(Blob(r.Raw)).Bind(RawKey(r.Raw))
      .Bind(qint64(r.Read.Local.Msecs())).Bind(r.Read.OffsetSeconds)
      .Run();
  // False both for a duplicate and when the driver gives -1.
  return q.Affected() > 0;
}

// Looks the id up by uid rather than taking the last inserted id, because after a skipped conflict
// the existing row's id is wanted. Returns 0 when no row has the uid.
int64_t IdOf(const QSqlDatabase& db, const std::string& where, const char* table, const QString& uid) {
  TQuery q(db, QStringLiteral("SELECT id FROM %1 WHERE uid = ?").arg(table), where);
  q.Bind(uid).Run();
  return q.Next() ? q.At(0).toLongLong() : 0;
}

}  // namespace

// Returns the id of the stored row, which is the earlier row when the uid was stored before.
int64_t THistoryStore::AddCheck(TCheck ACheck) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  if (ACheck.Uid.empty()) ACheck.Uid = NewUid().toStdString();
  if (ACheck.Station.empty()) ACheck.Station = FStation;
  // A check with a curve counts its samples, and so does one whose count is 0. Example: no curve
  // and a count of 500 keeps 500; 300 samples with a count of 500 gives 300.
  if (!ACheck.Curve.empty() || ACheck.CurveSamples == 0) ACheck.CurveSamples = static_cast<int32_t>(ACheck.Curve.size());
  const QString uid = Q(ACheck.Uid);
  // The check, its wearer and the id lookup form one transaction, so a failure stores neither the
  // check nor the wearer.
  TTransaction tx(db, FWhere, !FServer);
  Insert(db, FWhere, ACheck, uid);
  InsertWearer(db, FWhere, ACheck.Wearer);
  const int64_t id = IdOf(db, FWhere, "checks", uid);
  tx.Commit();
  return id;
}

// Adding an alert whose uid is already stored only updates its cancel.
int64_t THistoryStore::AddAlert(TAlert AAlert) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  if (AAlert.Uid.empty()) AAlert.Uid = NewUid().toStdString();
  if (AAlert.Station.empty()) AAlert.Station = FStation;
  const QString uid = Q(AAlert.Uid);
  TTransaction tx(db, FWhere, !FServer);
  InsertAlert(db, FWhere, AAlert, uid);
  InsertWearer(db, FWhere, AAlert.Wearer);  // so that the wearer filter finds the alarm
  const int64_t id = IdOf(db, FWhere, "alerts", uid);
  tx.Commit();
  return id;
}

// An id with no row changes nothing and raises no error.
void THistoryStore::SetAlertCancelled(int64_t AId, const TMoment& AAt) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  // Marked unmoved again so that the cancel reaches a server that has the alarm already.
  TQuery(db, "UPDATE alerts SET cancelled_ms = ?, cancelled_offset = ?, moved = 0 WHERE id = ?", FWhere)
      .Bind(qint64(AAt.Local.Msecs()))
      .Bind(AAt.OffsetSeconds)
      .Bind(qint64(AId))
      .Run();
  tx.Commit();
}

// Returns false for a report already stored, but its wearer is still recorded.
bool THistoryStore::AddReport(const TStoredReport& AReport) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TStoredReport r = AReport;
  if (r.Station.empty()) r.Station = FStation;
  TTransaction tx(db, FWhere, !FServer);
  const bool added = InsertReport(db, FWhere, r);
  InsertWearer(db, FWhere, r.Wearer);
  tx.Commit();
  return added;
}

void THistoryStore::AddWearer(const std::string& AName) {
  if (AName.empty()) return;
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  InsertWearer(db, FWhere, AName);
  tx.Commit();
}

namespace {

// What every list's filter shares: the range of its time column, the wearer, the sensor (with ASensor
// the condition on its columns, one value for each '?'), the station.
TWhere FilterWhere(const TFilter& AFilter, const char* ATime, const QString& ASensor) {
  // Every value is bound, never pasted into the SQL; only the column names come from the callers.
  TWhere w;
  if (AFilter.From) {
    w.And(QString(ATime) + " >= ?");
    // Both ends are inclusive, compared as milliseconds.
    w.Values.emplace_back(qint64(AFilter.From->Msecs()));
  }
  if (AFilter.To) {
    w.And(QString(ATime) + " <= ?");
    w.Values.emplace_back(qint64(AFilter.To->Msecs()));
  }
  if (!AFilter.Wearer.empty()) {
    // The few wearers whose name holds the text, then their rows through the wearer index.
    w.And("wearer_key IN (SELECT name_key FROM wearers WHERE name_key LIKE ? ESCAPE '\\')");
    // Both sides are lowercased with the same Key, so the match ignores case.
    w.Values.emplace_back(LikePattern(Key(AFilter.Wearer)));
  }
  if (!AFilter.Sensor.empty()) {
    w.And(ASensor);
    // Each '?' in ASensor gets its own copy of the pattern: two for checks (serial and mac), one
    // for alerts and reports.
    for (qsizetype i = ASensor.count('?'); i > 0; --i) w.Values.emplace_back(LikePattern(Key(AFilter.Sensor)));
  }
  if (!AFilter.Station.empty()) {
    w.And("station = ?");
    w.Values.emplace_back(Q(AFilter.Station));
  }
  return w;
}

// The rows of a list, newest first.
template <typename TRow, typename TFrom>
std::vector<TRow> ListRows(const QSqlDatabase& ADb, const std::string& AWhere, const QString& ASelect,
                           const TWhere& AFilter, const char* ATime, int64_t ALimit, TFrom AFrom) {
  // id breaks ties between equal times, so rows with the same time keep a fixed order.
  QString sql = ASelect + AFilter.Sql + " ORDER BY " + ATime + " DESC, id DESC";
  // A limit of 0 or less returns every matching row.
  if (ALimit > 0) sql += " LIMIT " + QString::number(ALimit);
  TQuery q(ADb, sql, AWhere);
  for (const QVariant& v : AFilter.Values) q.Bind(v);
  // Any failure of a list is reported as an unreachable history on a server; on SQLite KindOf
  // leaves it as Unreachable too.
  q.Run(THistoryError::Kind::Unreachable);
  std::vector<TRow> out;
  while (q.Next()) out.push_back(AFrom(q));
  return out;
}

}  // namespace

std::vector<TCheck> THistoryStore::Checks(const TFilter& AFilter) const {
  // The sensor text matches either the serial or the MAC, compared lowercased.
  TWhere w = FilterWhere(AFilter, "started_ms", "(lower(serial) LIKE ? ESCAPE '\\' OR lower(mac) LIKE ? ESCAPE '\\')");
  if (AFilter.Passed) {
    w.And("passed = ?");
    w.Values.emplace_back(*AFilter.Passed ? 1 : 0);
  }
  // The condition has no value, so nothing is bound for it.
  if (AFilter.OnlyUnmoved) w.And("moved = 0");
  const QString select = QString("SELECT ") + kCheckColumns + (AFilter.WithCurves ? ", curve" : "") + " FROM checks";
  return ListRows<TCheck>(QSqlDatabase::database(FConnection, false), FWhere, select, w, "started_ms", AFilter.Limit,
                          [&AFilter](const TQuery& q) { return CheckFrom(q, AFilter.WithCurves); });
}

// Returns nullopt when no row has the id, and always loads the curve.
std::optional<TCheck> THistoryStore::Check(int64_t AId) const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db, QString("SELECT ") + kCheckColumns + ", curve FROM checks WHERE id = ?", FWhere);
  q.Bind(qint64(AId)).Run(THistoryError::Kind::Unreachable);
  if (!q.Next()) return std::nullopt;
  return CheckFrom(q, true);
}

std::optional<TCheck> THistoryStore::CheckByUid(const std::string& AUid) const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db, QString("SELECT ") + kCheckColumns + ", curve FROM checks WHERE uid = ?", FWhere);
  q.Bind(Q(AUid)).Run(THistoryError::Kind::Unreachable);
  if (!q.Next()) return std::nullopt;
  return CheckFrom(q, true);
}

std::vector<TAlert> THistoryStore::Alerts(const TFilter& AFilter) const {
  const TWhere w = FilterWhere(AFilter, "raised_ms", "lower(serial) LIKE ? ESCAPE '\\'");
  return ListRows<TAlert>(QSqlDatabase::database(FConnection, false), FWhere,
                          QString("SELECT ") + kAlertColumns + " FROM alerts", w, "raised_ms", AFilter.Limit, AlertFrom);
}

std::vector<TStoredReport> THistoryStore::Reports(const TFilter& AFilter) const {
  const TWhere w = FilterWhere(AFilter, "at_ms", "lower(serial) LIKE ? ESCAPE '\\'");
  return ListRows<TStoredReport>(QSqlDatabase::database(FConnection, false), FWhere,
                                 QString("SELECT ") + kReportColumns + " FROM reports", w, "at_ms", AFilter.Limit,
                                 ReportFrom);
}

// Ordered by the lowercased key, so the names sort without regard to case.
std::vector<std::string> THistoryStore::Wearers() const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db, "SELECT name FROM wearers ORDER BY name_key", FWhere);
  q.Run(THistoryError::Kind::Unreachable);
  std::vector<std::string> out;
  while (q.Next()) out.push_back(S(q.At(0)));
  return out;
}

int64_t THistoryStore::CheckCount() const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db, "SELECT count(*) FROM checks", FWhere);
  q.Run(THistoryError::Kind::Unreachable);
  return q.Next() ? q.At(0).toLongLong() : 0;
}

// Removes rows strictly older than ABefore. Checks are judged by start time, alerts by raise time
// and reports by read time. Wearers are never pruned. With AKeepUnmoved, rows not yet moved to a
// server stay. The return value is the total over the three tables.
int64_t THistoryStore::Prune(TDateTime ABefore, bool AKeepUnmoved) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  const QString keep = AKeepUnmoved ? " AND moved = 1" : "";
  TTransaction tx(db, FWhere, !FServer);
  int64_t gone = 0;
  const std::pair<const char*, const char*> tables[] = {{"checks", "started_ms"}, {"alerts", "raised_ms"}, {"reports", "read_ms"}};
  for (const auto& [table, column] : tables) {
    TQuery q(db, QStringLiteral("DELETE FROM %1 WHERE %2 < ?").arg(table, column) + keep, FWhere);
    q.Bind(qint64(ABefore.Msecs())).Run();
    gone += q.Affected();
  }
  tx.Commit();
  return gone;
}

void THistoryStore::Backup(const std::filesystem::path& AFile) const {
  if (FServer) throw THistoryError(THistoryError::Kind::Write, "A history server is backed up on the server itself.");
  const std::string target = PathText(AFile);
  std::filesystem::path temporary = AFile;
  // For example, history.db is written first as history.db.part- followed by eight UUID
  // characters, so a half-written copy never carries the final name.
  temporary += ".part-" + NewUid().left(8).toStdString();
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  {
    // One read transaction: a copy of the moment it began, whatever is written meanwhile.
    TQuery q(db, "VACUUM INTO ?", FWhere);
    q.Bind(QString::fromStdU16String(temporary.u16string()));
    try {
      q.Run();
    } catch (const THistoryError& e) {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      throw THistoryError(THistoryError::Kind::Write, "Can't write the backup " + target + ": " + e.what());
    }
  }
  // Flushed before the rename, so the final name does not point at data still in the cache.
  SyncFile(temporary);
  std::error_code ec;
  // The rename replaces an existing file of that name.
  std::filesystem::rename(temporary, AFile, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw THistoryError(THistoryError::Kind::Write, "Can't write the backup " + target + ": " + ec.message());
  }
}

// Counts the rows MoveTo still has to copy, across all four synchronised tables.
int64_t THistoryStore::PendingCount() const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db,
           "SELECT (SELECT count(*) FROM checks WHERE moved = 0) + (SELECT count(*) FROM alerts WHERE moved = 0)"
           " + (SELECT count(*) FROM reports WHERE moved = 0) + (SELECT count(*) FROM wearers WHERE moved = 0)",
           FWhere);
  q.Run(THistoryError::Kind::Unreachable);
  return q.Next() ? q.At(0).toLongLong() : 0;
}

// Copies at most AMax rows in the order wearers, checks, alerts, reports, each table taking what
// the earlier ones left of the budget. Example: AMax 100 with 30 unmoved wearers lets checks take
// up to 70; if 70 come, alerts and reports wait for the next call. Returns the number moved.
int64_t THistoryStore::MoveTo(THistoryStore& AServer, int64_t AMax) {
  QSqlDatabase local = QSqlDatabase::database(FConnection, false);
  QSqlDatabase server = QSqlDatabase::database(AServer.FConnection, false);
  const std::string& to = AServer.FWhere;
  int64_t moved = 0;
  // Wearers first so that a listed check's wearer is known there, then the rows in the order they were stored.
  struct TBatch {
    const char* table;
    std::vector<int64_t> ids;
    // Alerts: the cancel as it was moved. One made here meanwhile keeps its row unmoved, to go next time.
    std::vector<QVariant> cancelled = {};
  };
  std::vector<TBatch> batches;

  // Only the server's side is a transaction: its inserts become visible together, or not at all.
  TTransaction tx(server, to, false);
  {
    TBatch b{"wearers", {}};
    TQuery q(local, "SELECT id, name FROM wearers WHERE moved = 0 ORDER BY id LIMIT ?", FWhere);
    // AMax - moved is bound as the LIMIT, so it never exceeds the budget left.
    q.Bind(qint64(AMax - moved)).Run();
    while (q.Next()) {
      InsertWearer(server, to, S(q.At(1)));
      b.ids.push_back(q.At(0).toLongLong());
    }
    moved += static_cast<int64_t>(b.ids.size());
    batches.push_back(std::move(b));
  }
  if (moved < AMax) {
    TBatch b{"checks", {}};
    TQuery q(local, QString("SELECT ") + kCheckColumns + ", curve FROM checks WHERE moved = 0 ORDER BY id LIMIT ?", FWhere);
    q.Bind(qint64(AMax - moved)).Run();
    while (q.Next()) {
      const TCheck c = CheckFrom(q, true);
      Insert(server, to, c, Q(c.Uid));
      // A check's wearer is inserted as well, so it is known on the server even if its wearer row
      // went in an earlier move.
      InsertWearer(server, to, c.Wearer);
      b.ids.push_back(c.Id);
    }
    moved += static_cast<int64_t>(b.ids.size());
    batches.push_back(std::move(b));
  }
  if (moved < AMax) {
    TBatch b{"alerts", {}};
    TQuery q(local, QString("SELECT ") + kAlertColumns + " FROM alerts WHERE moved = 0 ORDER BY id LIMIT ?", FWhere);
    q.Bind(qint64(AMax - moved)).Run();
    while (q.Next()) {
      const TAlert a = AlertFrom(q);
      InsertAlert(server, to, a, Q(a.Uid));
      b.ids.push_back(a.Id);
      // Index 7 is cancelled_ms exactly as it was read, NULL included, for the marking step.
      b.cancelled.push_back(q.At(7));
    }
    moved += static_cast<int64_t>(b.ids.size());
    batches.push_back(std::move(b));
  }
  if (moved < AMax) {
    TBatch b{"reports", {}};
    TQuery q(local, QString("SELECT ") + kReportColumns + " FROM reports WHERE moved = 0 ORDER BY id LIMIT ?", FWhere);
    q.Bind(qint64(AMax - moved)).Run();
    while (q.Next()) {
      const TStoredReport r = ReportFrom(q);
      // A report the server already has still counts as moved, so it is not sent again.
      InsertReport(server, to, r);
      b.ids.push_back(r.Id);
    }
    moved += static_cast<int64_t>(b.ids.size());
    batches.push_back(std::move(b));
  }
  // Nothing to move: the server's empty transaction is rolled back by its destructor.
  if (moved == 0) return 0;
  tx.Commit();

  // The server has them now. Killed before the marks below, the rows go again and the server keeps one of each.
  TTransaction mark(local, FWhere, true);
  // A comparison that treats two NULLs as equal; FServer here is the local store's flag. Example:
  // an alert moved with NULL and cancelled meanwhile no longer matches, so it stays unmoved.
  const QString same = FServer ? " IS NOT DISTINCT FROM ?" : " IS ?";
  for (const TBatch& b : batches)
    for (size_t i = 0; i < b.ids.size(); ++i) {
      if (b.cancelled.empty()) {
        TQuery(local, QStringLiteral("UPDATE %1 SET moved = 1 WHERE id = ?").arg(b.table), FWhere).Bind(qint64(b.ids[i])).Run();
      } else {
        TQuery(local, "UPDATE alerts SET moved = 1 WHERE id = ? AND cancelled_ms" + same, FWhere)
            .Bind(qint64(b.ids[i]))
            .Bind(b.cancelled[i])
            .Run();
      }
    }
  // The marks commit together: if this fails, every row goes again and the server's ON CONFLICT
  // keeps one copy.
  mark.Commit();
  return moved;
}

// ---------------------------------------------------------------------------

TBytes EncodeCurve(const std::vector<int32_t>& ASamples) {
  // Writes a format byte 1, then each sample as the difference from the one before (the first from
  // 0), zig-zag mapped and written 7 bits per byte, low bits first. Example: 100 then 98 gives 01
  // C8 01 03.
  TBytes out;
  // Reserves room for two bytes per sample plus the format byte; larger steps grow the vector.
  out.reserve(ASamples.size() * 2 + 1);
  out.push_back(1);  // format
  int64_t previous = 0;
  for (int32_t sample : ASamples) {
    // Computed in 64 bits, so the difference of two 32-bit samples cannot overflow.
    const int64_t delta = int64_t(sample) - previous;
    previous = sample;
    // Zig-zag keeps small magnitudes small: 0 maps to 0, -1 to 1, 1 to 2, -2 to 3. Only values of
    // 128 and more need a second byte.
    uint64_t z = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    while (z >= 0x80) {
      out.push_back(static_cast<uint8_t>(z | 0x80));
      z >>= 7;
    }
    out.push_back(static_cast<uint8_t>(z));
  }
  return out;
}

// A blob that is empty or has another format byte gives an empty curve. Damage ends the decode and
// keeps the samples read before it.
std::vector<int32_t> DecodeCurve(const TBytes& ABytes) {
  std::vector<int32_t> out;
  if (ABytes.empty() || ABytes[0] != 1) return out;
  int64_t previous = 0;
  size_t i = 1;
  while (i < ABytes.size()) {
    uint64_t z = 0;
    int shift = 0;
    bool whole = false;
    // The shift is capped at 64, so an endless run of continuation bytes stops after ten bytes.
    while (i < ABytes.size() && shift < 64) {
      const uint8_t b = ABytes[i++];
      z |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        whole = true;
        break;
      }
    }
    // A value whose last byte is missing, at the end or past ten bytes, ends the curve.
    if (!whole) break;
    // Reverses the zig-zag: 3 gives 1 XOR -1, which is -2.
    const int64_t delta = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    // Two 32-bit samples differ by less than 2^32; a larger step is damage (and would overflow here).
    if (delta > int64_t(UINT32_MAX) || delta < -int64_t(UINT32_MAX)) break;
    const int64_t value = previous + delta;
    // A step within range can still leave the 32-bit range, and that is treated as damage as well.
    if (value < INT32_MIN || value > INT32_MAX) break;
    previous = value;
    out.push_back(static_cast<int32_t>(value));
  }
  return out;
}


// ---------------------------------------------------------------------------
// The cloud outbox

namespace {

// bytes is the body's length in bytes, so the size limit and the stats add it up without reading
// the bodies.
void InsertOutbox(const QSqlDatabase& db, const std::string& where, const TOutboxRecord& r) {
  TQuery(db,
         "INSERT INTO outbox (login, path, method, body, is_array, created_ms, created_offset, bytes)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         where)
      .Bind(Q(r.Login)).Bind(Q(r.Path)).Bind(r.Method).Bind(Q(r.Body)).Bind(r.IsArray ? 1 : 0)
      .Bind(qint64(r.Created.Local.Msecs())).Bind(r.Created.OffsetSeconds).Bind(qint64(r.Body.size()))
      .Run();
}

// Inserts the key or replaces its value, so each key has at most one row.
void SetMeta(const QSqlDatabase& db, const std::string& where, const char* AKey, const QString& AValue) {
  TQuery(db, "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
         where)
      .Bind(QString(AKey))
      .Bind(AValue)
      .Run();
}

// A moment in the meta table: "msecs offset".
QString MomentText(const TMoment& AAt) {
  // For example, msecs 5000 with offset 3600 is stored as "5000 3600".
  return QString::number(qint64(AAt.Local.Msecs())) + ' ' + QString::number(AAt.OffsetSeconds);
}
// Anything but two numbers separated by one space gives nullopt, including the empty text that
// clears an error.
std::optional<TMoment> MomentFromText(const QString& AText) {
  const QStringList parts = AText.split(' ');
  bool ok1 = false, ok2 = false;
  if (parts.size() != 2) return std::nullopt;
  const qint64 ms = parts[0].toLongLong(&ok1);
  const int offset = parts[1].toInt(&ok2);
  if (!ok1 || !ok2) return std::nullopt;
  return TMoment{TDateTime::FromMsecs(ms), offset};
}

}  // namespace

// lastval and last_insert_rowid report the last insert on this connection, which inside the
// transaction is the row just added.
int64_t THistoryStore::AddToOutbox(const TOutboxRecord& ARecord) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  InsertOutbox(db, FWhere, ARecord);
  TQuery q(db, FServer ? "SELECT lastval()" : "SELECT last_insert_rowid()", FWhere);
  q.Run();
  const int64_t id = q.Next() ? q.At(0).toLongLong() : 0;
  tx.Commit();
  return id;
}

// All the records are stored in one transaction, or none of them are.
void THistoryStore::AddToOutbox(const std::vector<TOutboxRecord>& ARecords) {
  if (ARecords.empty()) return;
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  for (const TOutboxRecord& r : ARecords) InsertOutbox(db, FWhere, r);
  tx.Commit();
}

// Returns up to AMax records with ids above AAfter, in id order, so passing the last id seen reads
// the next page.
std::vector<TOutboxRecord> THistoryStore::OutboxHead(int64_t AMax, int64_t AAfter) const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TQuery q(db,
           "SELECT id, login, path, method, body, is_array, created_ms, created_offset FROM outbox"
           " WHERE id > ? ORDER BY id LIMIT ?",
           FWhere);
  q.Bind(qint64(AAfter)).Bind(qint64(AMax)).Run(THistoryError::Kind::Unreachable);
  std::vector<TOutboxRecord> records;
  while (q.Next())
    records.push_back(TOutboxRecord{q.At(0).toLongLong(), S(q.At(1)), S(q.At(2)), q.At(3).toInt(), S(q.At(4)),
                                    q.At(5).toInt() != 0, MomentAt(q.At(6), q.At(7))});
  return records;
}

// Both ends of the range are inclusive. Success stores an empty last error, and OutboxStats then
// drops the error's time.
void THistoryStore::RemoveFromOutbox(int64_t AFirst, int64_t ALast, const TMoment& AAt) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  TQuery(db, "DELETE FROM outbox WHERE id >= ? AND id <= ?", FWhere).Bind(qint64(AFirst)).Bind(qint64(ALast)).Run();
  SetMeta(db, FWhere, "outbox_last_success", MomentText(AAt));
  SetMeta(db, FWhere, "outbox_last_error", QStringLiteral(""));
  tx.Commit();
}

// Stored in meta with the outbox rows, so the stats survive a restart.
void THistoryStore::NoteOutboxError(const std::string& AError, const TMoment& AAt) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  SetMeta(db, FWhere, "outbox_last_error", Q(AError));
  SetMeta(db, FWhere, "outbox_last_error_at", MomentText(AAt));
  tx.Commit();
}

// Drops rows created before AOlderThan first, then the oldest rows until the rest fits AMaxBytes;
// INT64_MAX means no size limit, and the sum is not read then. Returns the number dropped.
int64_t THistoryStore::DropFromOutbox(int64_t AMaxBytes, TDateTime AOlderThan) {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TTransaction tx(db, FWhere, !FServer);
  int64_t dropped = 0;
  {
    TQuery q(db, "DELETE FROM outbox WHERE created_ms < ?", FWhere);
    q.Bind(qint64(AOlderThan.Msecs())).Run();
    dropped += q.Affected();
  }
  int64_t total = 0;
  if (AMaxBytes != INT64_MAX) {
    TQuery q(db, "SELECT coalesce(sum(bytes), 0) FROM outbox", FWhere);
    q.Run();
    if (q.Next()) total = q.At(0).toLongLong();
  }
  if (total > AMaxBytes) {
    // The oldest first, until the rest fits.
    int64_t last = 0, freed = 0, count = 0;
    TQuery q(db, "SELECT id, bytes FROM outbox ORDER BY id", FWhere);
    q.Run();
    // Example: a total of 1000, a limit of 600, and rows of 300, 200 and 400 bytes. After the
    // first row 700 remain, which is too many; after the second 500 remain, so last is the second
    // id and count is 2.
    while (total - freed > AMaxBytes && q.Next()) {
      last = q.At(0).toLongLong();
      freed += q.At(1).toLongLong();
      ++count;
    }
    // The rows were counted from the lowest id without gaps, so deleting up to last removes
    // exactly those.
    TQuery(db, "DELETE FROM outbox WHERE id <= ?", FWhere).Bind(qint64(last)).Run();
    dropped += count;
  }
  // outbox_dropped is a running total kept across calls; a missing key counts from 0.
  if (dropped > 0) {
    int64_t before = 0;
    TQuery q(db, "SELECT value FROM meta WHERE key = 'outbox_dropped'", FWhere);
    q.Run();
    if (q.Next()) before = q.At(0).toLongLong();
    SetMeta(db, FWhere, "outbox_dropped", QString::number(before + dropped));
    // The drop is stamped with the current time, not a moment from the caller.
    SetMeta(db, FWhere, "outbox_last_drop", MomentText(TMoment::Now()));
  }
  tx.Commit();
  return dropped;
}

TOutboxStats THistoryStore::OutboxStats() const {
  QSqlDatabase db = QSqlDatabase::database(FConnection, false);
  TOutboxStats stats;
  {
    TQuery q(db, "SELECT count(*), coalesce(sum(bytes), 0), min(created_ms) FROM outbox", FWhere);
    q.Run(THistoryError::Kind::Unreachable);
    if (q.Next()) {
      stats.Count = q.At(0).toLongLong();
      stats.Bytes = q.At(1).toLongLong();
      // Only the earliest milliseconds are read, so the offset comes from the system's zone
      // through FromLocal, not from created_offset.
      if (!q.At(2).isNull()) stats.Oldest = TMoment::FromLocal(TDateTime::FromMsecs(q.At(2).toLongLong()));
    }
  }
  TQuery q(db, "SELECT key, value FROM meta WHERE key LIKE 'outbox_%'", FWhere);
  q.Run(THistoryError::Kind::Unreachable);
  while (q.Next()) {
    const QString key = q.At(0).toString(), value = q.At(1).toString();
    if (key == "outbox_dropped") stats.Dropped = value.toLongLong();
    else if (key == "outbox_last_drop") stats.LastDrop = MomentFromText(value);
    else if (key == "outbox_last_success") stats.LastSuccess = MomentFromText(value);
    else if (key == "outbox_last_error") stats.LastError = value.toStdString();
    else if (key == "outbox_last_error_at") stats.LastErrorAt = MomentFromText(value);
  }
  // An empty error, as left by a success, makes its time meaningless, so the time is dropped.
  if (stats.LastError.empty()) stats.LastErrorAt.reset();
  return stats;
}

// In WAL mode NORMAL syncs only at checkpoints: a power loss may lose the latest commits but not
// corrupt the file. It does nothing on a server.
void THistoryStore::SyncOnCheckpointsOnly() {
  if (FServer) return;
  QSqlQuery(QSqlDatabase::database(FConnection, false)).exec("PRAGMA synchronous=NORMAL");
}

}  // namespace history
