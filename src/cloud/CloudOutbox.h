#pragma once
// The cloud outbox: every record for the cloud server is kept on disk (in the
// history file) before anything is sent, and leaves only once the server has
// answered it with success. Sending resumes where it stopped after a restart.
// Records travel as the cloud link made them: array records of one sensor,
// one after another, leave as one JSON array; events one per request.
//
// Delivery is at least once: a record the server took just before the program
// died is sent again.
//
// Threads: the outbox and its store belong to the main thread; its REST
// sender's worker does the HTTP and hands each answer back to it.
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/Norv.RESTSender.h"
#include "platform/HttpClient.h"
#include "platform/MainThread.h"
#include "storage/HistoryStore.h"
#include "support/uGlobals.h"

class TCloudOutbox {
 public:
  struct TOptions {
    std::filesystem::path File;  // history.db; empty: the records wait in memory only
    std::string BaseAddress;     // the cloud server; empty: records wait, nothing is sent
    platform::HttpProxy Proxy;
    int64_t MaxBytes = int64_t(500) << 20;  // of the records' bodies
    int MaxDays = 30;
    // A live record waits this long for others to travel with it.
    std::chrono::milliseconds Gather{1000};
    // Back-off after a failure: doubling from First, at most Max, with jitter.
    std::chrono::milliseconds FirstRetry{1000}, MaxRetry{300000};
    int BatchRecords = 1000;
    int64_t BatchBytes = int64_t(1) << 20;
    // A batch may take the server a while; one that times out is sent again.
    int TimeoutMs = 30000;
    int64_t MaxInMemory = 100000;  // records held while the disk refuses them
  };

  explicit TCloudOutbox(TOptions AOptions);
  ~TCloudOutbox();
  TCloudOutbox(const TCloudOutbox&) = delete;
  TCloudOutbox& operator=(const TCloudOutbox&) = delete;

  // Keeps a record, ALogin being the login body of the sensor it belongs to. False when the
  // disk refused it: it is then held in memory, in order, and written once the disk takes it.
  bool Add(const std::string& ALogin, const std::string& APath, TRESTRequestMethod AMethod, const std::string& ABody,
           bool AIsArray);
  // A sensor's cloud link is up: log in with its identity now, unless something is under way.
  void Login(const std::string& ALogin);
  // The settings changed: another server (empty: the cloud is switched off) or proxy.
  void SetServer(const std::string& ABaseAddress, const platform::HttpProxy& AProxy);
  const std::string& BaseAddress() const { return FOptions.BaseAddress; }
  void SetLimits(int64_t AMaxBytes, int AMaxDays);
  // Try now instead of waiting out the back-off.
  void SendNow();

  // What the last failure was, for a window that says it in the user's language.
  enum class TFailure { None, NoAnswer, NewLogin, ServerFailed, Refused, NotOurServer };

  struct TStatus {
    int64_t Waiting = 0;       // records not yet taken by the server, on disk and in memory
    int64_t WaitingBytes = 0;  // their bodies' bytes
    int64_t InMemory = 0;      // of them, those the disk refused so far
    std::optional<history::TMoment> Oldest, LastSuccess, LastErrorAt, LastDrop;
    std::string LastError;     // in words; empty after a success
    TFailure Failure = TFailure::None;  // of this run (after a restart only LastError tells)
    int FailureCode = 0;                // the HTTP status of that failure
    std::string FailureDetail;          // why no answer came, as the network library said
    int64_t Dropped = 0;       // records dropped for the outbox's limits, ever
    std::string StoreError;    // why the disk does not keep the records; empty when it does
    std::string Server;        // where they go; empty: the cloud is off
    bool Sending = false;
    std::optional<std::chrono::steady_clock::time_point> NextTry;
  };
  TStatus Status() const;

  // Told on the main thread. Login answers (Code 0: no answer), records taken by the server
  // (Count of them), and any change of the status.
  struct TEvent {
    enum class Kind { LoginAnswered, Sent, Changed } What = Kind::Changed;
    std::string Login;
    int Code = 0;
    bool TokenSet = false;
    int64_t Count = 0;
  };
  using TListener = std::function<void(const TEvent&)>;
  using TListeners = std::map<int, TListener>;
  // Ends the listening when it goes, also after the outbox has gone.
  class TSubscription {
   public:
    TSubscription() = default;
    TSubscription(std::weak_ptr<TListeners> AListeners, int AId) : FListeners(std::move(AListeners)), FId(AId) {}
    TSubscription(TSubscription&& AOther) noexcept { *this = std::move(AOther); }
    TSubscription& operator=(TSubscription&& AOther) noexcept {
      Reset();
      FListeners = std::move(AOther.FListeners);
      FId = std::exchange(AOther.FId, 0);
      return *this;
    }
    ~TSubscription() { Reset(); }
    void Reset() {
      if (const auto listeners = FListeners.lock()) listeners->erase(FId);
      FListeners.reset();
    }

   private:
    std::weak_ptr<TListeners> FListeners;
    int FId = 0;
  };
  [[nodiscard]] TSubscription Subscribe(TListener AListener);

 private:
  struct TBatch {
    bool FromMemory = false;
    int64_t First = 0, Last = 0;  // ids on disk
    int64_t Count = 0, Bytes = 0;
    std::string Login, Path;
    TRESTRequestMethod Method = rmPOST;
    std::string Body;
    bool IsArray = false;
  };
  enum class TStep { Idle, Checking, LoggingIn, Sending };

  void Pump();
  std::optional<TBatch> NextBatch(bool& AMoreBehind);
  void CheckServer();
  void ServerChecked(TGlobals::TServerCheck AResult);
  void SendLogin(const std::string& ALogin);
  void SendBatch(TBatch ABatch);
  void Answered(const TRestIOTask& ATask, int ACode, const std::string& ABody);
  void LoginAnswered(int ACode, const std::string& ABody);
  void BatchAnswered(int ACode);
  void Failed(TFailure AKind, int ACode, bool ARetryAtOnce = false);
  void Wait(std::chrono::milliseconds ADelay);
  void FlushMemory();
  void ApplyLimits();
  void Raise(const TEvent& AEvent);
  void Changed();
  void MakeSender();

  TOptions FOptions;
  std::unique_ptr<history::THistoryStore> FStore;
  std::string FStoreError;
  std::deque<history::TOutboxRecord> FMemory;  // newer than every record on disk
  int64_t FDiskCount = 0, FDiskBytes = 0, FMemoryBytes = 0;
  std::optional<int64_t> FUnremovedFrom;  // sent, but the disk did not let them go yet
  int64_t FSentUpTo = 0;                  // ids up to here went out in this run
  history::TOutboxStats FStats;           // the last success, error and drops
  int64_t FMemoryDropped = 0;             // held in memory over its bound; not on disk
  std::chrono::steady_clock::time_point FLastFlushTry{};
  std::string FTransportError;            // why the last request got no answer
  TFailure FFailure = TFailure::None;
  int FFailureCode = 0;
  std::string FFailureDetail;
  std::string FLoginSent;

  std::unique_ptr<TRESTSender> FSender;
  std::unique_ptr<platform::MainThreadGate> FCheckGate;
  TStep FStep = TStep::Idle;
  bool FServerChecked = false;
  std::optional<std::string> FLoggedIn;  // whose login the server answered last
  std::optional<std::string> FWantLogin;
  std::optional<TBatch> FInFlight;
  int FFailures = 0;
  std::chrono::steady_clock::time_point FLastSend{};
  std::optional<std::chrono::steady_clock::time_point> FNextTry;
  QTimer FTimer, FLimitsTimer;

  std::shared_ptr<TListeners> FListeners = std::make_shared<TListeners>();
  int FNextListener = 1;
};

// The program's outbox, made by the wiring; null in programs that send nothing.
TCloudOutbox* CloudOutbox();
void UseCloudOutbox(std::unique_ptr<TCloudOutbox> AOutbox);
// The back-off before the n-th try after failures (n >= 1): doubling from AFirst up to AMax, with
// the upper half of the step drawn at random so that stations do not retry in step.
std::chrono::milliseconds CloudRetryDelay(int AFailures, std::chrono::milliseconds AFirst,
                                          std::chrono::milliseconds AMax);
