// The history on SQLite (a file) and on PostgreSQL (a private server, durable as in
// production): storing one check with a minute's curve, listing one wearer's checks and one
// month's checks out of a large store, and the bytes a check takes; and how long that private
// server takes to start.
//
//   bench_history [--checks=N] [benchmark flags]
//
// --checks: how many checks the large stores hold (1,000,000 unless told), spread over five
// years and 2,000 wearers. They are filled fast with big transactions on the store's own
// connection, with short curves: listing reads no curve. The figures are medians of repetitions.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "PgServer.h"
#include "storage/HistoryStore.h"

namespace fs = std::filesystem;
using namespace history;

namespace {

enum class TKind { Sqlite, Postgres };
const char* Name(TKind AKind) { return AKind == TKind::Sqlite ? "sqlite" : "postgres"; }

int64_t gChecks = 1000000;
constexpr int kWearers = 2000;
constexpr int kFillCurveSamples = 20;
const TDateTime kFirstDay = TDateTime::FromParts(2021, 1, 1);
constexpr int64_t kFiveYearsMs = int64_t{5} * 365 * 86400 * 1000;

// A minute of breathing at 20 Hz in hundredths of hPa: a slow sine with noise on it.
std::vector<int32_t> Breathing(size_t ASamples, std::mt19937& ARng) {
  std::normal_distribution<double> noise(0, 4);
  std::vector<int32_t> curve;
  curve.reserve(ASamples);
  const double period = 3.5 + std::uniform_real_distribution<double>(0, 1.5)(ARng);
  for (size_t i = 0; i < ASamples; ++i) {
    const double t = static_cast<double>(i) / 20.0;
    curve.push_back(static_cast<int32_t>(std::lround(-60 - 140 * std::sin(2 * M_PI * t / period) + noise(ARng))));
  }
  return curve;
}

TCheck FullCheck(std::mt19937& ARng, int64_t ANumber) {
  TCheck c;
  const TDateTime start = TDateTime::FromParts(2026, 12, 1).AddSeconds(ANumber * 90);
  c.Started = TMoment{start, 3600};
  c.Ended = TMoment{start.AddSeconds(60), 3600};
  c.Passed = ANumber % 5 != 0;
  c.Wearer = "Wearer " + std::to_string(ANumber % kWearers);
  c.Model = "SL4720";
  c.Serial = "SL4720-000123";
  c.Mac = "C0:FF:EE:00:00:01";
  c.Firmware = "2.4.1";
  c.Link = "BLE";
  c.Threshold = 1.5;
  c.RateHz = 20;
  c.Curve = Breathing(1200, ARng);
  return c;
}

void Exec(QSqlDatabase& ADb, const QString& ASql) {
  QSqlQuery q(ADb);
  if (!q.exec(ASql)) throw std::runtime_error(ASql.left(200).toStdString() + ": " + q.lastError().text().toStdString());
}

QSqlDatabase Connection(const THistoryStore& AStore) { return QSqlDatabase::database(AStore.ConnectionName(), false); }

// Where the stores live: a folder for the files and one PostgreSQL server for the databases;
// and the stores the benchmarks keep between their runs, closed before the server stops.
struct TPlace {
  fs::path Folder;
  std::unique_ptr<sim::TPgServer> Server;
  int Databases = 0;
  std::map<TKind, std::unique_ptr<THistoryStore>> LargeStores, OneCheckStores;

  TPlace() {
    std::string tmpl = (fs::temp_directory_path() / "sealora-history-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    Folder = tmpl;
  }
  ~TPlace() {
    LargeStores.clear();
    OneCheckStores.clear();
    Server.reset();
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
  TPlace(const TPlace&) = delete;
  TPlace& operator=(const TPlace&) = delete;
  std::unique_ptr<THistoryStore> Open(TKind AKind, const std::string& AName) {
    if (AKind == TKind::Sqlite) return THistoryStore::OpenFile(Folder / (AName + ".db"), "Bench");
    if (!Server) {
      Server = std::make_unique<sim::TPgServer>(sim::TPgServer::TOptions{.Durable = true});
      Server->Start();
    }
    const std::string database = AName + "_" + std::to_string(++Databases);
    Server->CreateDatabase(database);
    return THistoryStore::OpenServer(Server->Address(database), "Bench");
  }
};

std::unique_ptr<TPlace> gPlace;
TPlace& Place() { return *gPlace; }

bool Skip(benchmark::State& AState, TKind AKind) {
  if (AKind == TKind::Postgres && !sim::TPgServer::Available()) {
    AState.SkipWithError(sim::TPgServer::WhyUnavailable().c_str());
    return true;
  }
  return false;
}

// The checks AFrom..ATo of the large store in one statement, made by the database itself.
QString FillStatement(TKind AKind, int64_t AFrom, int64_t ATo, const QString& ACurveHex) {
  const int64_t step = kFiveYearsMs / gChecks;
  const QString start = QString::number(kFirstDay.Msecs());
  const QString n = AKind == TKind::Sqlite ? "x" : "g";
  const QString columns =
      "uid, station, started_ms, started_offset, ended_ms, ended_offset, passed, wearer, wearer_key, model, serial,"
      " mac, firmware, link, threshold, rate_hz, samples, curve";
  const QString at = start + " + " + n + " * " + QString::number(step);
  if (AKind == TKind::Sqlite) {
    return "WITH RECURSIVE g(x) AS (SELECT " + QString::number(AFrom) + " UNION ALL SELECT x + 1 FROM g WHERE x < " +
           QString::number(ATo) + ") INSERT INTO checks (" + columns + ") SELECT 'fill-' || x, 'Gate ' || (x % 4), " +
           at + ", 3600, " + at + " + 60000, 3600, CASE WHEN x % 5 = 0 THEN 0 ELSE 1 END," +
           " 'Wearer ' || printf('%04d', x % 2000), 'wearer ' || printf('%04d', x % 2000), 'SL4720'," +
           " 'SL4720-' || printf('%06d', x % 300), printf('C0:FF:EE:00:%02X', x % 256), '2.4.1', 'BLE', 1.5, 20, " +
           QString::number(kFillCurveSamples) + ", X'" + ACurveHex + "' FROM g";
  }
  return "INSERT INTO checks (" + columns + ") SELECT 'fill-' || g, 'Gate ' || (g % 4), " + at + ", 3600, " + at +
         " + 60000, 3600, CASE WHEN g % 5 = 0 THEN 0 ELSE 1 END, 'Wearer ' || lpad((g % 2000)::text, 4, '0')," +
         " 'wearer ' || lpad((g % 2000)::text, 4, '0'), 'SL4720', 'SL4720-' || lpad((g % 300)::text, 6, '0')," +
         " 'C0:FF:EE:00:' || upper(lpad(to_hex(g % 256), 2, '0')), '2.4.1', 'BLE', 1.5, 20, " +
         QString::number(kFillCurveSamples) + ", '\\x" + ACurveHex + "'::bytea FROM generate_series(" +
         QString::number(AFrom) + "::bigint, " + QString::number(ATo) + "::bigint) g";
}

// The large store of each kind, filled on first use.
THistoryStore& Large(TKind AKind) {
  auto& store = Place().LargeStores[AKind];
  if (store) return *store;
  store = Place().Open(AKind, "large");
  QSqlDatabase db = Connection(*store);
  std::mt19937 rng(1);
  const TBytes curve = EncodeCurve(Breathing(kFillCurveSamples, rng));
  const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(curve.data()),
                                                     static_cast<qsizetype>(curve.size())).toHex());
  const auto begun = std::chrono::steady_clock::now();
  db.transaction();
  for (int w = 0; w < kWearers; ++w) {
    const QString name = QString("Wearer %1").arg(w, 4, 10, QChar('0'));
    Exec(db, "INSERT INTO wearers (name, name_key) VALUES ('" + name + "', '" + name.toLower() + "')");
  }
  db.commit();
  constexpr int64_t kBatch = 100000;
  for (int64_t from = 0; from < gChecks; from += kBatch) {
    db.transaction();
    Exec(db, FillStatement(AKind, from, std::min(gChecks, from + kBatch) - 1, hex));
    if (!db.commit()) throw std::runtime_error("fill: " + db.lastError().text().toStdString());
  }
  // A server's autovacuum analyses a table that grew this much; a station's file is never analysed.
  if (AKind == TKind::Postgres) Exec(db, "ANALYZE");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::fprintf(stderr, "%s: filled %lld checks (curves of %d samples) in %.1f s\n", Name(AKind),
               static_cast<long long>(gChecks), kFillCurveSamples, seconds);
  return *store;
}

std::string LargeLabel() {
  return std::to_string(gChecks) + " checks stored, curves of " + std::to_string(kFillCurveSamples) + " samples";
}

void StoreOneCheck(benchmark::State& AState, TKind AKind) {
  if (Skip(AState, AKind)) return;
  auto& store = Place().OneCheckStores[AKind];
  if (!store) store = Place().Open(AKind, "one");
  std::mt19937 rng(2);
  static int64_t number = 0;
  for (auto _ : AState) {
    AState.PauseTiming();
    TCheck check = FullCheck(rng, ++number);
    AState.ResumeTiming();
    benchmark::DoNotOptimize(store->AddCheck(std::move(check)));
  }
  AState.SetLabel("1,200 samples, one transaction each");
}

void ListOneWearer(benchmark::State& AState, TKind AKind) {
  if (Skip(AState, AKind)) return;
  THistoryStore& store = Large(AKind);
  TFilter filter;
  int wearer = 0;
  size_t rows = 0;
  for (auto _ : AState) {
    filter.Wearer = QString("wearer %1").arg(++wearer * 37 % kWearers, 4, 10, QChar('0')).toStdString();
    rows = store.Checks(filter).size();
  }
  AState.counters["rows"] = static_cast<double>(rows);
  AState.SetLabel(LargeLabel());
}

void ListOneMonth(benchmark::State& AState, TKind AKind) {
  if (Skip(AState, AKind)) return;
  THistoryStore& store = Large(AKind);
  TFilter filter;
  int month = 0;
  size_t rows = 0;
  for (auto _ : AState) {
    const int m = ++month % 48;  // the months of 2022 to 2025
    filter.From = TDateTime::FromParts(2022 + m / 12, 1 + m % 12, 1);
    filter.To = TDateTime::FromParts(2022 + (m + 1) / 12, 1 + (m + 1) % 12, 1).AddMsecs(-1);
    rows = store.Checks(filter).size();
  }
  AState.counters["rows"] = static_cast<double>(rows);
  AState.SetLabel(LargeLabel());
}

// What the store takes on disk for checks with full curves, indexes included.
int64_t Footprint(TKind AKind, THistoryStore& AStore, const fs::path& AFile) {
  QSqlDatabase db = Connection(AStore);
  QSqlQuery q(db);
  if (AKind == TKind::Sqlite) {
    if (!q.exec("PRAGMA wal_checkpoint(TRUNCATE)")) throw std::runtime_error(q.lastError().text().toStdString());
    fs::path wal = AFile;
    wal += "-wal";
    std::error_code ec;
    const uintmax_t walBytes = fs::file_size(wal, ec);
    return static_cast<int64_t>(fs::file_size(AFile) + (ec ? 0 : walBytes));
  }
  if (!q.exec("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
              " WHERE n.nspname = 'public' AND c.relkind = 'r'") ||
      !q.next())
    throw std::runtime_error(q.lastError().text().toStdString());
  return q.value(0).toLongLong();
}

void BytesPerCheck(benchmark::State& AState, TKind AKind) {
  if (Skip(AState, AKind)) return;
  constexpr int kCount = 500;
  double perCheck = 0;
  for (auto _ : AState) {
    AState.PauseTiming();
    static int round = 0;
    const std::string name = "size" + std::to_string(++round);
    auto store = Place().Open(AKind, name);
    const fs::path file = Place().Folder / (name + ".db");
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) store->AddCheck(FullCheck(rng, i));  // the first pages of each table and index
    const int64_t before = Footprint(AKind, *store, file);
    for (int i = 20; i < 20 + kCount; ++i) store->AddCheck(FullCheck(rng, i));
    const int64_t after = Footprint(AKind, *store, file);
    perCheck = static_cast<double>(after - before) / kCount;
    AState.ResumeTiming();
  }
  AState.counters["bytes_per_check"] = perCheck;
  AState.SetLabel(std::to_string(kCount) + " checks with 1,200-sample curves");
}

// The private server the tests start: a new cluster made, started and accepting connections.
void StartPrivateServer(benchmark::State& AState) {
  if (Skip(AState, TKind::Postgres)) return;
  for (auto _ : AState) {
    sim::TPgServer server;
    server.Start();
    AState.PauseTiming();
    server.Stop();
    AState.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag first: the library refuses flags it does not know.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--checks=", 0) == 0) {
      gChecks = std::strtoll(arg.c_str() + 9, nullptr, 10);
      if (gChecks < 1000) {
        std::fprintf(stderr, "--checks must be at least 1000\n");
        return 2;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  QCoreApplication app(restCount, rest.data());  // Qt SQL loads its drivers as plugins

  benchmark::RegisterBenchmark("StartPrivateServer", StartPrivateServer)
      ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
  for (TKind kind : {TKind::Sqlite, TKind::Postgres}) {
    const std::string suffix = std::string("/") + Name(kind);
    benchmark::RegisterBenchmark(("StoreOneCheck" + suffix).c_str(), StoreOneCheck, kind)
        ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("ListOneWearer" + suffix).c_str(), ListOneWearer, kind)
        ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("ListOneMonth" + suffix).c_str(), ListOneMonth, kind)
        ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BytesPerCheck" + suffix).c_str(), BytesPerCheck, kind)
        ->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  gPlace = std::make_unique<TPlace>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gPlace.reset();
  return 0;
}
