#pragma once
// The local store: the wearers (kept in users.db between runs), and the check
// results, alarms and pressure samples seen during this run (memory only).
// Everything runs on the main thread except the writing of users.db, which
// a short-lived worker does from a snapshot taken on the main thread.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/SL47xx.Data.Types.h"
#include "platform/TextFile.h"

// The reports screen's filter.
struct TReportFilter {
  std::string UserName;  // empty: any wearer; else a part of the name
  bool UseDateFrom = false;
  TDateTime DateFrom;  // inclusive
  bool UseDateTo = false;
  TDateTime DateTo;  // inclusive
};

class TPressureRecord {
 public:
  TPressureRecord(TDateTime ADateTime, int32_t APressure) : FPressure(APressure), FDateTime(ADateTime) {}
  int32_t Pressure() const { return FPressure; }
  TDateTime DateTime() const { return FDateTime; }

 private:
  int32_t FPressure;
  TDateTime FDateTime;
};

class TResultsRecord {
 public:
  // A check.
  TResultsRecord(TDateTime AStartDate, int32_t AUserID, std::string AUserName)
      : FUserID(AUserID), FStartDate(AStartDate), FUserName(std::move(AUserName)) {}
  // An alarm.
  TResultsRecord(uint8_t AAlert, double AMeasured, double AReference, TDateTime ADateTime)
      : FStopDate(ADateTime), FRefer(AReference), FMeas(AMeasured), FAlert(AAlert), FIsAlarm(true) {}

  void EndResult(TDateTime AStopDate, bool IsPass) {
    FStopDate = AStopDate;
    FPass = IsPass;
    FAlert = IsPass ? atSealoraPassed : atSealoraFailed;
  }

  TDateTime StartDate() const { return FStartDate; }
  TDateTime StopDate() const { return FStopDate; }
  void SetStopDate(TDateTime V) { FStopDate = V; }
  int32_t UserID() const { return FUserID; }
  const std::string& UserName() const { return FUserName; }
  bool Pass() const { return FPass; }
  void SetPass(bool V) { FPass = V; }
  double ValueMeasured() const { return FMeas; }
  void SetValueMeasured(double V) { FMeas = V; }
  double ValueReference() const { return FRefer; }
  void SetValueReference(double V) { FRefer = V; }
  uint8_t Alert() const { return FAlert; }
  bool IsAlarm() const { return FIsAlarm; }

 private:
  int32_t FUserID = 0;
  bool FPass = false;
  TDateTime FStopDate;
  TDateTime FStartDate;
  std::string FUserName;
  double FRefer = 0;
  double FMeas = 0;
  uint8_t FAlert = 0;
  bool FIsAlarm = false;
};

struct TReportResult {
  uint8_t Alert = 0;
  std::string UserName;
  TDateTime DateTime;       // the record's stop date
  int32_t SealoraTime = 0;  // length of the check in whole seconds
  bool ResultPass = false;
  bool CRCOk = true;
};

class TdmDb {
 public:
  // AUsersFile: where the wearers are kept; users.db in the data folder when empty.
  explicit TdmDb(std::filesystem::path AUsersFile = {});
  ~TdmDb();  // waits for writers still running
  TdmDb(const TdmDb&) = delete;
  TdmDb& operator=(const TdmDb&) = delete;

  // Wearers; IDs are positions plus one, 0 is nobody; names compare without regard to case.
  // AWriteNow false: the wearer joins the list at once, but users.db is written by the next
  // WriteUsers (or AddUser that writes), so that a read of many reports costs one write.
  int32_t AddUser(const std::string& UserName, bool AWriteNow = true);
  // Writes users.db when wearers were added without writing it.
  void WriteUsers();
  int32_t GetUserID(const std::string& AUserName) const;
  std::string GetUser(int32_t AUserID) const;
  void GetUsers(std::vector<std::string>* AUsers) const;

  void AddSealoraBegin(int32_t AUserID, TDateTime ADateTime);
  void AddSealoraEnd(TDateTime ADateTime, bool APass);
  // The newest kMaxAlarmRows alarms are kept (older ones go a batch at a time); checks are all kept.
  void AddAlert(uint8_t AAlert, double AValue, double AReference, TDateTime ADateTime);
  // The newest kMaxPressures samples are kept (older ones go a batch at a time).
  void AddPressure(TDateTime ADateTime, int32_t AValue);
  static constexpr size_t kMaxAlarmRows = 1000;
  static constexpr size_t kMaxPressures = 36000;  // an hour at ten samples a second
  // The results that pass the filter, newest first.
  void GetReports(const TReportFilter& AReportFilter, std::vector<TReportResult>* Results) const;
  static bool FilterRecord(const TResultsRecord& hist, const TReportFilter& Filter);
  // Empties everything, then reads the wearers from users.db again. Wearers
  // added in this run whose writing failed are kept and written again. A
  // users.db that exists but cannot be read throws, naming the file, and the
  // list stays as it was.
  void Clear();
  // Why users.db could not be read, naming it; empty when it was read or did
  // not exist. While it is set the file is never written.
  const std::string& LoadError() const { return FLoadError; }
  // Waits until every users.db writer has finished.
  void Flush();

  const std::vector<std::string>& TableUsers() const { return FTableUsers; }
  const std::vector<std::unique_ptr<TPressureRecord>>& TablePressures() const { return FTablePressures; }
  const std::vector<std::unique_ptr<TResultsRecord>>& TableResults() const { return FTableResults; }
  const std::filesystem::path& UsersFile() const { return FUsersFile; }

 private:
  // Throws when the file exists but cannot be read; the list is then unchanged.
  void LoadUsers();
  void SaveUsers();

  std::filesystem::path FUsersFile;
  int64_t FLastSealora_ID = -1;
  std::vector<std::string> FTableUsers;
  std::vector<std::unique_ptr<TPressureRecord>> FTablePressures;
  std::vector<std::unique_ptr<TResultsRecord>> FTableResults;
  size_t FAlarmRows = 0;  // rows of FTableResults that are not checks
  platform::TextEncoding FEncoding = platform::TextEncoding::Cp1252;

  // Writers: each writes its own snapshot unless a newer one has been written already.
  struct WriterState {
    std::mutex mutex;
    uint64_t written = 0;
  };
  std::shared_ptr<WriterState> FWriterState = std::make_shared<WriterState>();
  uint64_t FSnapshot = 0;
  std::vector<std::future<void>> FWriters;
  // Wearers added in this run with the snapshot that first holds them, until it is on disk.
  std::vector<std::pair<std::string, uint64_t>> FUnsaved;
  std::string FLoadError;
  bool FHeldChanges = false;  // wearers added without a write, not yet handed to a writer
};

// The wearers in the text of users.db, one a line; an empty line is a wearer with an empty name.
std::vector<std::string> ParseUsersText(std::string_view AText);

// The one local store of the process, made on first use.
TdmDb& dmDb();
void UseLocalStore(std::unique_ptr<TdmDb> AStore);
