/*
 * Holds records bound for the cloud server and sends them one batch at a time, oldest first.
 * Records go to a history store file when it can be opened and written, and into an in-memory
 * queue otherwise. A single-shot timer drives Pump, which checks the server once per sender, logs
 * in as the next batch's login, then sends. The sender's answer returns through Answered, routed
 * by FStep: success removes the batch and pumps again, and failure notes a described error and
 * waits with a growing randomized delay. A minute timer moves memory records to disk and trims the
 * file by age and size, and each state change is raised to subscribed listeners.
 */
#include "cloud/CloudOutbox.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "platform/Background.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A function-local static holds the one process-wide outbox; CloudOutbox returns null until
// UseCloudOutbox installs one.
std::unique_ptr<TCloudOutbox>& TheOutbox() {
  static std::unique_ptr<TCloudOutbox> outbox;
  return outbox;
}

// What a failure means, for the user and the status kept on disk.
std::string Describe(TCloudOutbox::TFailure AKind, int ACode, const std::string& ADetail, const std::string& AServer) {
  using F = TCloudOutbox::TFailure;
  switch (AKind) {
    case F::NoAnswer:
      return "No answer from the cloud server " + AServer + (ADetail.empty() ? std::string() : ": " + ADetail);
    case F::NewLogin: return "The cloud server " + AServer + " asked for a new login (HTTP 401)";
    case F::ServerFailed: return "The cloud server " + AServer + " failed (HTTP " + std::to_string(ACode) + ")";
    case F::Refused:
      return "The cloud server " + AServer + " refused the records (HTTP " + std::to_string(ACode) + ")";
    case F::NotOurServer: return AServer + " is not a cloud server of this system (its /info answer)";
    case F::None: break;
  }
  // TFailure::None yields an empty description.
  return {};
}

// Only non-2xx codes arrive here. Code 0 means no HTTP answer at all, 401 asks for a new login,
// 5xx is a server failure, and anything else (3xx, other 4xx) counts as refused.
TCloudOutbox::TFailure FailureOf(int ACode) {
  using F = TCloudOutbox::TFailure;
  if (ACode == 0) return F::NoAnswer;
  if (ACode == 401) return F::NewLogin;
  return ACode >= 500 ? F::ServerFailed : F::Refused;
}

}  // namespace

TCloudOutbox* CloudOutbox() { return TheOutbox().get(); }
// Replacing the outbox destroys the previous one.
void UseCloudOutbox(std::unique_ptr<TCloudOutbox> AOutbox) { TheOutbox() = std::move(AOutbox); }

// Backoff with jitter: step is First·2^(failures−1), capped at Max, and the result falls in the
// upper half of step. With First 1000ms, Max 60000ms and 3 failures, step is 4000 and the result
// lies in 2000..4000.
std::chrono::milliseconds CloudRetryDelay(int AFailures, std::chrono::milliseconds AFirst,
                                          std::chrono::milliseconds AMax) {
  if (AFailures <= 0) return 0ms;
  const int doublings = std::min(AFailures - 1, 30);
  const int64_t step = std::min<int64_t>(AMax.count(), AFirst.count() << doublings);
  // Each thread seeds its own generator once, so no generator is shared between threads.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> half(0, step / 2);
  // Using step - step/2 keeps odd steps exact: a step of 5 gives 3 plus 0..2, so 3..5.
  return std::chrono::milliseconds(step - step / 2 + half(random));
}

TCloudOutbox::TCloudOutbox(TOptions AOptions) : FOptions(std::move(AOptions)) {
  if (!FOptions.File.empty()) {
    try {
      FStore = history::THistoryStore::OpenFile(FOptions.File, "");
      FStore->SyncOnCheckpointsOnly();
      // Counters loaded from the file are then kept up incrementally and reloaded only after
      // trimming.
      FStats = FStore->OutboxStats();
      FDiskCount = FStats.Count;
      FDiskBytes = FStats.Bytes;
    } catch (const std::exception& e) {
      FStore.reset();
      // With no store, every record stays in FMemory, and FlushMemory and ApplyLimits do nothing.
      FStoreError = std::string(e.what()) + " The cloud records wait in memory.";
    }
  }
  FTimer.setSingleShot(true);
  // The timeout clears FNextTry so Status stops showing a pending try before Pump runs.
  QObject::connect(&FTimer, &QTimer::timeout, [this] {
    FNextTry.reset();
    Pump();
  });
  FLimitsTimer.setInterval(60s);
  // Memory records are moved to disk first, so the trimming that follows counts them.
  QObject::connect(&FLimitsTimer, &QTimer::timeout, [this] {
    FlushMemory();
    ApplyLimits();
  });
  FLimitsTimer.start();
  ApplyLimits();
  MakeSender();
  // What waited when the program ended goes now.
  if (FDiskCount > 0) Wait(0ms);
}

TCloudOutbox::~TCloudOutbox() {
  // The background server check posts its result through this gate, so the gate is closed before
  // the object goes.
  if (FCheckGate) FCheckGate->Close();
  FSender.reset();
}

// Rebuilds the link from scratch, abandoning any check, login or batch in flight; the server is
// checked and logged into again. An abandoned memory batch stays in FMemory, because records are
// popped only on success.
void TCloudOutbox::MakeSender() {
  if (FCheckGate) FCheckGate->Close();
  FCheckGate.reset();
  FSender.reset();
  FStep = TStep::Idle;
  FInFlight.reset();
  FServerChecked = false;
  FLoggedIn.reset();
  // With no address there is no sender, so Pump returns at once and records only accumulate.
  if (FOptions.BaseAddress.empty()) return;
  const platform::HttpProxy& p = FOptions.Proxy;
  FSender = std::make_unique<TRESTSender>(FOptions.BaseAddress, TProxySettings{p.host, p.port, p.user, p.password});
  FSender->SetTimeoutMs(FOptions.TimeoutMs);
  // The transport error text is kept so that a following NoAnswer failure can show it as detail.
  FSender->OnSend = [this](bool, const std::string& AError) { FTransportError = AError; };
  FSender->OnResponseReceived = [this](const TRestIOTask& ATask, int ACode, const std::string& ABody,
                                       const TStringDict&) { Answered(ATask, ACode, ABody); };
}

// Returns true only when the record reached the disk.
bool TCloudOutbox::Add(const std::string& ALogin, const std::string& APath, TRESTRequestMethod AMethod,
                       const std::string& ABody, bool AIsArray) {
  history::TOutboxRecord record{0, ALogin, APath, static_cast<int>(AMethod), ABody, AIsArray, history::TMoment::Now()};
  const auto size = static_cast<int64_t>(ABody.size());
  bool kept = false;
  // Writes to disk only while memory is empty; otherwise the new record queues behind the memory
  // records, keeping order, since disk records are sent first.
  if (FStore && FMemory.empty()) {
    try {
      record.Id = FStore->AddToOutbox(record);
      if (FDiskCount++ == 0) FStats.Oldest = record.Created;
      FDiskBytes += size;
      kept = true;
    } catch (const std::exception& e) {
      FStoreError = std::string(e.what()) + " The records for the cloud wait in memory until it can be written again.";
      FLastFlushTry = Clock::now();
    }
  }
  if (!kept) {
    FMemory.push_back(std::move(record));
    FMemoryBytes += size;
    if (Clock::now() - FLastFlushTry >= 5s) FlushMemory();
    // Beyond the bound the oldest held go; never those on their way to the server.
    const bool headInFlight = FInFlight && FInFlight->FromMemory;
    // With MaxInMemory 1000, a 1001st record drops the oldest. While a memory batch is in flight
    // nothing is dropped, since its answer pops that many records from the front.
    while (static_cast<int64_t>(FMemory.size()) > FOptions.MaxInMemory && !headInFlight) {
      FMemoryBytes -= static_cast<int64_t>(FMemory.front().Body.size());
      FMemory.pop_front();
      ++FMemoryDropped;
      FStats.LastDrop = history::TMoment::Now();
    }
  }
  if (FDiskBytes > FOptions.MaxBytes) ApplyLimits();
  Changed();
  // When idle with no pending try, waiting Gather lets live records collect into one batch.
  if (FStep == TStep::Idle && !FTimer.isActive()) Wait(FOptions.Gather);
  return kept;
}

// Moves every memory record to the disk in one write, behind the disk records. It is skipped while
// a memory batch is in flight, because that batch's answer pops from the front of FMemory.
void TCloudOutbox::FlushMemory() {
  if (!FStore || FMemory.empty() || (FInFlight && FInFlight->FromMemory)) return;
  FLastFlushTry = Clock::now();
  try {
    FStore->AddToOutbox(std::vector<history::TOutboxRecord>(FMemory.begin(), FMemory.end()));
    if (FDiskCount == 0) FStats.Oldest = FMemory.front().Created;
    FDiskCount += static_cast<int64_t>(FMemory.size());
    FDiskBytes += FMemoryBytes;
    FMemory.clear();
    FMemoryBytes = 0;
    FStoreError.clear();
    Changed();
  } catch (const std::exception& e) {
    FStoreError = std::string(e.what()) + " The records for the cloud wait in memory until it can be written again.";
  }
}

void TCloudOutbox::ApplyLimits() {
  if (!FStore) return;
  try {
    // The cutoff is MaxDays days before now, at 86400000 ms per day.
    const TDateTime oldest = TDateTime::FromMsecs(TDateTime::Now().Msecs() - int64_t(FOptions.MaxDays) * 86400000);
    // Over the size, down to a little below it, so that a full outbox is not trimmed at every record.
    const int64_t target = FDiskBytes > FOptions.MaxBytes ? FOptions.MaxBytes / 100 * 95 : INT64_MAX;
    // Nothing dropped leaves the counters as they are.
    if (FStore->DropFromOutbox(target, oldest) == 0) return;
    const history::TOutboxStats kept = FStats;
    FStats = FStore->OutboxStats();
    // The time of the last success is kept from memory if the reloaded stats lack it.
    if (!FStats.LastSuccess) FStats.LastSuccess = kept.LastSuccess;
    FDiskCount = FStats.Count;
    FDiskBytes = FStats.Bytes;
    // The next head read starts again from the first remaining record.
    FSentUpTo = 0;
    FUnremovedFrom.reset();
    Changed();
  } catch (const std::exception& e) {
    FStoreError = e.what();
  }
}

void TCloudOutbox::Login(const std::string& ALogin) {
  // The same login as the current one changes nothing; otherwise it is sent when Pump next runs,
  // and at once if idle with nothing scheduled.
  if (FLoggedIn == ALogin) return;
  FWantLogin = ALogin;
  if (FStep == TStep::Idle && !FTimer.isActive()) Pump();
}

void TCloudOutbox::SetServer(const std::string& ABaseAddress, const platform::HttpProxy& AProxy) {
  const platform::HttpProxy& p = FOptions.Proxy;
  // An unchanged address and proxy is a no-op; otherwise the pending retry and the failure count
  // are dropped and sending resumes at once if anything waits.
  if (ABaseAddress == FOptions.BaseAddress && AProxy.host == p.host && AProxy.port == p.port && AProxy.user == p.user &&
      AProxy.password == p.password)
    return;
  FOptions.BaseAddress = ABaseAddress;
  FOptions.Proxy = AProxy;
  FTimer.stop();
  FNextTry.reset();
  FFailures = 0;
  MakeSender();
  Changed();
  if (Status().Waiting > 0) Wait(0ms);
}

void TCloudOutbox::SetLimits(int64_t AMaxBytes, int AMaxDays) {
  if (AMaxBytes == FOptions.MaxBytes && AMaxDays == FOptions.MaxDays) return;
  FOptions.MaxBytes = AMaxBytes;
  FOptions.MaxDays = AMaxDays;
  ApplyLimits();
}

// Skips the gather and backoff waits; ignored while a check, login or send is under way.
void TCloudOutbox::SendNow() {
  if (FStep != TStep::Idle) return;
  FTimer.stop();
  FNextTry.reset();
  Pump();
}

void TCloudOutbox::Wait(std::chrono::milliseconds ADelay) {
  FNextTry = Clock::now() + ADelay;
  // Restarting replaces any earlier pending try; FNextTry mirrors the timer for Status.
  FTimer.start(ADelay);
}

std::optional<TCloudOutbox::TBatch> TCloudOutbox::NextBatch(bool& AMoreBehind) {
  AMoreBehind = false;
  std::vector<history::TOutboxRecord> head;
  bool fromMemory = false;
  if (FStore && FDiskCount > 0) {
    try {
      // One record more than a batch holds is read to tell whether more wait behind. Ids up to
      // FSentUpTo are skipped as already sent. A read failure returns nothing, and Pump stops
      // until the next trigger.
      head = FStore->OutboxHead(FOptions.BatchRecords + 1, FSentUpTo);
    } catch (const std::exception& e) {
      FStoreError = e.what();
      return std::nullopt;
    }
  }
  if (!head.empty()) FStats.Oldest = head.front().Created;
  // Memory is read only when the disk yields nothing, so disk records always go first.
  if (head.empty() && !FMemory.empty()) {
    fromMemory = true;
    const size_t n = std::min<size_t>(FMemory.size(), static_cast<size_t>(FOptions.BatchRecords) + 1);
    head.assign(FMemory.begin(), FMemory.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (head.empty()) return std::nullopt;

  const history::TOutboxRecord& first = head.front();
  TRestIOTask task(first.Path, static_cast<TRESTRequestMethod>(first.Method), first.Body, nullptr, first.IsArray, true);
  TBatch batch{fromMemory, first.Id, first.Id, 1, static_cast<int64_t>(first.Body.size()), first.Login, first.Path,
               static_cast<TRESTRequestMethod>(first.Method), {}, first.IsArray};
  size_t i = 1;
  // A non-array record travels alone. The first record goes even when it alone exceeds BatchBytes.
  if (first.IsArray) {
    // The records of one sensor that follow each other travel together, as the sender's array
    // merge made them travel; never past another kind of record, so that the order holds.
    for (; i < head.size() && batch.Count < FOptions.BatchRecords; ++i) {
      const history::TOutboxRecord& r = head[i];
      if (!r.IsArray || r.Login != first.Login || r.Path != first.Path || r.Method != first.Method) break;
      if (batch.Bytes + static_cast<int64_t>(r.Body.size()) > FOptions.BatchBytes) break;
      task.Append(r.Body);
      batch.Last = r.Id;
      ++batch.Count;
      batch.Bytes += static_cast<int64_t>(r.Body.size());
    }
  }
  batch.Body = task.Body();
  // With BatchRecords 50 and 51 matching array records read, the loop stops at a count of 50 with
  // i = 50 < 51, so more is set.
  AMoreBehind = i < head.size() || (!fromMemory && !FMemory.empty());
  return batch;
}

// Order of steps: check the server once per sender, log in as the batch's login, then gather or
// send. Nothing happens while a step runs or a try is scheduled.
void TCloudOutbox::Pump() {
  if (FStep != TStep::Idle || !FSender || FTimer.isActive()) return;
  bool more = false;
  std::optional<TBatch> batch = NextBatch(more);
  if (!batch && !FWantLogin) return;
  if (!FServerChecked) return CheckServer();
  // Each batch goes under its own records' login; a batch with another login triggers a new login
  // first.
  const std::string login = batch ? batch->Login : *FWantLogin;
  if (FLoggedIn != login) return SendLogin(login);
  if (FWantLogin == FLoggedIn) FWantLogin.reset();
  if (!batch) return;
  // Live records gather for a while, as the sender's normal queue lets them; a backlog goes at once.
  const bool full = batch->Count >= FOptions.BatchRecords;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FLastSend);
  // With Gather 2000ms and the last send 500ms ago, a lone non-full batch waits 1500ms.
  if (!more && !full && since < FOptions.Gather) return Wait(FOptions.Gather - since);
  SendBatch(std::move(*batch));
}

// The blocking check runs on a background thread with copies of the address and proxy; its result
// is posted back to the main thread through the gate.
void TCloudOutbox::CheckServer() {
  FStep = TStep::Checking;
  FCheckGate = std::make_unique<platform::MainThreadGate>();
  platform::HttpGlobalInit();
  platform::RunInBackground(
      [gate = *FCheckGate, address = FOptions.BaseAddress, proxy = FOptions.Proxy, this]() mutable {
        const TGlobals::TServerCheck result = TGlobals::CheckSL47Server(address, proxy);
        gate.Post([this, result] { ServerChecked(result); });
      });
  Changed();
}

void TCloudOutbox::ServerChecked(TGlobals::TServerCheck AResult) {
  FStep = TStep::Idle;
  switch (AResult) {
    case TGlobals::TServerCheck::Correct:
      FServerChecked = true;
      return Pump();
    case TGlobals::TServerCheck::Unreachable:
      // Clearing the transport error leaves an unreachable server's description without detail.
      FTransportError.clear();
      return Failed(TFailure::NoAnswer, 0);
    case TGlobals::TServerCheck::Wrong:
      return Failed(TFailure::NotOurServer, 0);
  }
}

void TCloudOutbox::SendLogin(const std::string& ALogin) {
  FStep = TStep::LoggingIn;
  // Remembered so the answer is credited to the login that was actually sent.
  FLoginSent = ALogin;
  FSender->WriteImmediately("/login", rmPOST, ALogin, nullptr, false);
  Changed();
}

void TCloudOutbox::SendBatch(TBatch ABatch) {
  FStep = TStep::Sending;
  // FLastSend feeds the gather wait in Pump; FInFlight is what a successful answer removes.
  FLastSend = Clock::now();
  FSender->WriteImmediately(ABatch.Path, ABatch.Method, ABatch.Body, nullptr, ABatch.IsArray);
  FInFlight = std::move(ABatch);
  Changed();
}

void TCloudOutbox::Answered(const TRestIOTask&, int ACode, const std::string& ABody) {
  if (FStep == TStep::LoggingIn) return LoginAnswered(ACode, ABody);
  // Answers that arrive in any other step are ignored.
  if (FStep == TStep::Sending) return BatchAnswered(ACode);
}

void TCloudOutbox::LoginAnswered(int ACode, const std::string& ABody) {
  FStep = TStep::Idle;
  const std::string login = FLoginSent;
  // No answer leaves FLoggedIn unset, so the login is tried again after the retry delay.
  if (ACode == 0) {
    Raise({TEvent::Kind::LoginAnswered, login, 0, false, 0});
    return Failed(TFailure::NoAnswer, 0);
  }
  // As the cloud link always did: a refused login leaves the records to go without authorization.
  FSender->SetToken(ACode == 200 ? ParseToken(ABody) : std::string());
  // Any HTTP answer counts as logged in; a token is set only on 200.
  FLoggedIn = login;
  if (FWantLogin == login) FWantLogin.reset();
  Raise({TEvent::Kind::LoginAnswered, login, ACode, !FSender->Token().empty(), 0});
  Pump();
}

void TCloudOutbox::BatchAnswered(int ACode) {
  FStep = TStep::Idle;
  const TBatch batch = std::move(*FInFlight);
  FInFlight.reset();
  if (ACode < 200 || ACode >= 300) {
    // A token the server no longer takes: log in afresh at once, the first time.
    if (ACode == 401) FLoggedIn.reset();
    // Retries at once only when this is the first failure in a row (FFailures is read before
    // Failed increments it); later 401s back off.
    return Failed(FailureOf(ACode), ACode, ACode == 401 && FFailures == 0);
  }
  const history::TMoment now = history::TMoment::Now();
  if (batch.FromMemory) {
    // Pops the batch's count from the front, stopping early if memory has emptied.
    for (int64_t i = 0; i < batch.Count && !FMemory.empty(); ++i) FMemory.pop_front();
    FMemoryBytes -= batch.Bytes;
  } else {
    // Advancing FSentUpTo first keeps these records from being read again even if removal fails;
    // removal then starts at the earliest unremoved id, catching up earlier failures.
    FSentUpTo = batch.Last;
    FDiskCount -= batch.Count;
    FDiskBytes -= batch.Bytes;
    try {
      FStore->RemoveFromOutbox(FUnremovedFrom.value_or(batch.First), batch.Last, now);
      FUnremovedFrom.reset();
    } catch (const std::exception& e) {
      // Sent: they are not sent again in this run, and go from the disk once it lets them.
      if (!FUnremovedFrom) FUnremovedFrom = batch.First;
      FStoreError = e.what();
    }
  }
  FFailures = 0;
  FStats.LastSuccess = now;
  FStats.LastError.clear();
  FStats.LastErrorAt.reset();
  FFailure = TFailure::None;
  FlushMemory();
  Raise({TEvent::Kind::Sent, batch.Login, ACode, false, batch.Count});
  Changed();
  Pump();
}

void TCloudOutbox::Failed(TFailure AKind, int ACode, bool ARetryAtOnce) {
  ++FFailures;
  FFailure = AKind;
  FFailureCode = ACode;
  // Only NoAnswer carries the transport error as detail.
  FFailureDetail = AKind == TFailure::NoAnswer ? FTransportError : std::string();
  const std::string why = Describe(AKind, ACode, FFailureDetail, FOptions.BaseAddress);
  const history::TMoment now = history::TMoment::Now();
  FStats.LastError = why;
  FStats.LastErrorAt = now;
  if (FStore) {
    try {
      FStore->NoteOutboxError(why, now);
    } catch (const std::exception&) {
      // The status in memory says it; the disk's own trouble is reported by the writes.
    }
  }
  // After a second failure with First 1000ms, the wait falls between 1000 and 2000ms.
  Wait(ARetryAtOnce ? 0ms : CloudRetryDelay(FFailures, FOptions.FirstRetry, FOptions.MaxRetry));
  Changed();
}

TCloudOutbox::TStatus TCloudOutbox::Status() const {
  TStatus s;
  // Counts combine disk and memory.
  s.Waiting = FDiskCount + static_cast<int64_t>(FMemory.size());
  s.WaitingBytes = FDiskBytes + FMemoryBytes;
  s.InMemory = static_cast<int64_t>(FMemory.size());
  s.Oldest = FDiskCount > 0 ? FStats.Oldest : std::nullopt;
  // The oldest disk record counts first, since disk records go first; otherwise the front of
  // memory.
  if (!s.Oldest && !FMemory.empty()) s.Oldest = FMemory.front().Created;
  s.LastSuccess = FStats.LastSuccess;
  s.LastError = FStats.LastError;
  s.LastErrorAt = FStats.LastErrorAt;
  // Failure details show only while LastError is set, and a success clears it.
  if (!s.LastError.empty()) {
    s.Failure = FFailure;
    s.FailureCode = FFailureCode;
    s.FailureDetail = FFailureDetail;
  }
  s.LastDrop = FStats.LastDrop;
  s.Dropped = FStats.Dropped + FMemoryDropped;
  s.StoreError = FStoreError;
  s.Server = FOptions.BaseAddress;
  // True while checking, logging in or sending.
  s.Sending = FStep != TStep::Idle;
  s.NextTry = FNextTry;
  return s;
}

TCloudOutbox::TSubscription TCloudOutbox::Subscribe(TListener AListener) {
  FListeners->emplace(FNextListener, std::move(AListener));
  // Ids only increase; the subscription holds the shared map and its id so it can remove itself.
  return TSubscription(FListeners, FNextListener++);
}

void TCloudOutbox::Raise(const TEvent& AEvent) {
  // A listener may unsubscribe (or another) while it is told.
  const std::shared_ptr<TListeners> listeners = FListeners;
  std::vector<int> ids;
  for (const auto& [id, listener] : *listeners) ids.push_back(id);
  for (int id : ids)
    if (const auto it = listeners->find(id); it != listeners->end()) {
      const TListener listener = it->second;
      listener(AEvent);
    }
}

// The Changed event carries no data; listeners read Status.
void TCloudOutbox::Changed() { Raise({TEvent::Kind::Changed, {}, 0, false, 0}); }
