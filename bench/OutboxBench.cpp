// The cloud outbox on a history file: how many records a second go into it (the outbox's Add, as
// the cloud link calls it, and the store's own AddToOutbox beside it), how many a second leave a
// backlog for a local test server, and how long an hour's backlog at 20 Hz takes to catch up.
//
//   bench_outbox [benchmark flags]
//
// The outbox runs with its default options, except that a record does not wait to gather others
// (Gather 0): a backlog leaves at once anyway, and only its last batch would wait.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CloudServer.h"
#include "cloud/CloudOutbox.h"
#include "platform/MainThread.h"
#include "storage/HistoryStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using history::TMoment;
using history::TOutboxRecord;

namespace {

const std::string kLogin = R"({"DeviceType":"SL4720","DeviceUID":"SL4720-000123","PhoneUID":"bench-phone"})";
const std::string kPressure = R"({"Time": "2026-12-13 10:00:00","Pressure": 153})";

fs::path gFolder;

fs::path FreshFile(const std::string& AName) {
  const fs::path file = gFolder / (AName + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(fs::path(file.string() + suffix), ec);
  }
  return file;
}

// (a) Into the outbox, with no server: nothing leaves, every record stays on disk.
void AddThroughOutbox(benchmark::State& AState) {
  TCloudOutbox::TOptions options;
  options.File = FreshFile("add-outbox");
  TCloudOutbox outbox(options);
  for (auto _ : AState) benchmark::DoNotOptimize(outbox.Add(kLogin, "/records", rmPOST, kPressure, true));
  if (!outbox.Status().StoreError.empty()) AState.SkipWithError(outbox.Status().StoreError.c_str());
  AState.SetItemsProcessed(AState.iterations());
  AState.SetLabel("TCloudOutbox::Add, one transaction a record, synchronous=NORMAL");
}

// The store's own call, on a connection as the store opens it (synchronous=FULL) and as the
// outbox sets its own (NORMAL).
void AddToStore(benchmark::State& AState, bool ANormalSync) {
  auto store = history::THistoryStore::OpenFile(FreshFile(ANormalSync ? "add-normal" : "add-full"), "Bench");
  if (ANormalSync) store->SyncOnCheckpointsOnly();
  const TOutboxRecord record{0, kLogin, "/records", rmPOST, kPressure, true, TMoment::Now()};
  for (auto _ : AState) benchmark::DoNotOptimize(store->AddToOutbox(record));
  AState.SetItemsProcessed(AState.iterations());
  AState.SetLabel(std::string("THistoryStore::AddToOutbox, one transaction a record, synchronous=") +
                  (ANormalSync ? "NORMAL" : "FULL"));
}

// "2026-12-13 10:00:00" for a record ASeconds after ten o'clock.
std::string CloudTime(int64_t ASeconds) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-12-13 %02lld:%02lld:%02lld", static_cast<long long>(10 + ASeconds / 3600),
                static_cast<long long>(ASeconds / 60 % 60), static_cast<long long>(ASeconds % 60));
  return text;
}

TOutboxRecord PressureRecord(int64_t ASample, TDateTime AStart) {
  const int64_t ms = ASample * 50;  // 20 Hz
  return {0, kLogin, "/records", rmPOST,
          "{\"Time\": \"" + CloudTime(ms / 1000) + "\",\"Pressure\": " + std::to_string(100 + ASample % 97) + "}", true,
          TMoment::FromLocal(AStart.AddMsecs(ms))};
}

TOutboxRecord EventRecord(int64_t ASample, TDateTime AStart, bool AResult) {
  const int64_t ms = ASample * 50;
  const std::string head = "{\"Time\": \"" + CloudTime(ms / 1000) + "\",";
  const std::string body =
      AResult ? head + "\"Event\": \"SEALORA PASSED\",\r\n\"AlertType\": \"0x12\",\r\n\"LowestPoint\": 12.5,\r\n"
                       "\"StartPoint\": 40,\r\n\"CheckEndPoint\": 38.25,\r\n\"FailPoint\": 0,\r\n\"Samples\": 400\r\n}"
              : head + "\"Event\": \"SEALORA START\"}";
  return {0, kLogin, "/records", rmPOST, body, false, TMoment::FromLocal(AStart.AddMsecs(ms))};
}

struct TDrain {
  double Seconds = 0;
  size_t Records = 0, Requests = 0, Info = 0, Logins = 0;
  std::string Error;
};

// A backlog on disk, sent by a new outbox (as after a restart) to the test server until none waits.
// ADelay: how long the server takes over each answer, as a distant one does.
TDrain Drain(const std::vector<TOutboxRecord>& ABacklog, std::chrono::milliseconds ADelay = 0ms) {
  sim::CloudServer server;
  const std::string address = server.Start();
  server.SetDelay(ADelay);
  const fs::path file = FreshFile("drain");
  history::THistoryStore::OpenFile(file, "Bench")->AddToOutbox(ABacklog);

  TDrain result;
  TCloudOutbox::TOptions options;
  options.File = file;
  options.BaseAddress = address;
  options.Gather = 0ms;
  const auto begun = std::chrono::steady_clock::now();
  auto ended = begun;
  {
    TCloudOutbox outbox(options);
    QEventLoop loop;
    const auto check = [&] {
      const TCloudOutbox::TStatus s = outbox.Status();
      if (s.Waiting == 0) loop.quit();
      if (!s.LastError.empty()) {
        result.Error = s.LastError;
        loop.quit();
      }
    };
    const TCloudOutbox::TSubscription subscription = outbox.Subscribe([&](const TCloudOutbox::TEvent&) { check(); });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
      result.Error = "still " + std::to_string(outbox.Status().Waiting) + " waiting after 15 minutes";
      loop.quit();
    });
    bound.start(15min);
    QTimer::singleShot(0, check);
    loop.exec();
    ended = std::chrono::steady_clock::now();
  }
  result.Seconds = std::chrono::duration<double>(ended - begun).count();
  result.Records = ABacklog.size();
  result.Requests = server.Count("/records");
  result.Info = server.Count("/info");
  result.Logins = server.Count("/login");
  server.Stop();
  return result;
}

void Report(benchmark::State& AState, const TDrain& ADrain) {
  AState.SetIterationTime(ADrain.Seconds);
  AState.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(ADrain.Records) / ADrain.Seconds, benchmark::Counter::kAvgIterations);
  AState.counters["record_requests"] =
      benchmark::Counter(static_cast<double>(ADrain.Requests), benchmark::Counter::kAvgIterations);
  AState.counters["other_requests"] =
      benchmark::Counter(static_cast<double>(ADrain.Info + ADrain.Logins), benchmark::Counter::kAvgIterations);
}

// (b) A backlog of pressure records only, out to the server; arguments: records, the server's
// delay over each answer (ms).
void DrainBacklog(benchmark::State& AState) {
  const int64_t n = AState.range(0);
  const std::chrono::milliseconds delay(AState.range(1));
  const TDateTime start = TDateTime::Now().AddMsecs(-n * 50 - 60000);
  std::vector<TOutboxRecord> backlog;
  backlog.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) backlog.push_back(PressureRecord(i, start));
  for (auto _ : AState) {
    const TDrain drain = Drain(backlog, delay);
    if (!drain.Error.empty()) return AState.SkipWithError(drain.Error.c_str());
    Report(AState, drain);
  }
  AState.SetLabel(std::to_string(n) + " pressure records waiting, answers after " + std::to_string(delay.count()) +
                  " ms");
}

// (c) An hour at 20 Hz: 72,000 pressure records, and a check every minute, its start and (20 s
// later) its result each a record of its own that ends the array before it.
void CatchUpOneHour(benchmark::State& AState) {
  constexpr int64_t kSamples = 72000, kPerMinute = 1200, kResultAfter = 400;
  const TDateTime start = TDateTime::Now().AddSeconds(-3600 - 60);
  std::vector<TOutboxRecord> backlog;
  backlog.reserve(kSamples + 2 * kSamples / kPerMinute);
  for (int64_t i = 0; i < kSamples; ++i) {
    if (i % kPerMinute == 0) backlog.push_back(EventRecord(i, start, false));
    if (i % kPerMinute == kResultAfter) backlog.push_back(EventRecord(i, start, true));
    backlog.push_back(PressureRecord(i, start));
  }
  for (auto _ : AState) {
    const TDrain drain = Drain(backlog);
    if (!drain.Error.empty()) return AState.SkipWithError(drain.Error.c_str());
    Report(AState, drain);
    AState.counters["seconds"] = benchmark::Counter(drain.Seconds, benchmark::Counter::kAvgIterations);
  }
  AState.SetLabel(std::to_string(backlog.size()) + " records: 72,000 pressure, 120 check events");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // Qt SQL's drivers, and the outbox's timers
  platform::InitMainThread();

  std::string tmpl = (fs::temp_directory_path() / "sealora-outbox-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  gFolder = tmpl;

  benchmark::RegisterBenchmark("AddRecord/outbox", AddThroughOutbox)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("AddRecord/store_normal_sync", AddToStore, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("AddRecord/store_full_sync", AddToStore, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("DrainBacklog", DrainBacklog)
      ->ArgNames({"records", "delay_ms"})->Args({1000, 0})->Args({10000, 0})->Args({72000, 0})->Args({72000, 100})
      ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CatchUpOneHour", CatchUpOneHour)
      ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(gFolder, ec);
  return 0;
}
