#pragma once
// The lasting history of checks: every check with its pressure curve, every
// alarm, every stored report read from a sensor, and the wearers. Kept in an
// SQLite file (history.db) or on a PostgreSQL server that several stations
// share; both through Qt SQL, with one schema and its migrations.
//
// A store is one database connection and is used only on the thread that
// opened it. Every write is one transaction: when a call returns, its rows
// are on disk (or on the server); when it throws, nothing of it is stored.
#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/SL47xx.Data.Types.h"

namespace history {

// A moment as the station's wall clock read it, with that clock's offset from UTC.
struct TMoment {
  TDateTime Local;
  int32_t OffsetSeconds = 0;  // east of UTC
  // The wall clock and its offset at this local time, as the system's time zone has it.
  static TMoment FromLocal(TDateTime ALocal);
  static TMoment Now() { return FromLocal(TDateTime::Now()); }
  // "2026-12-13T08:15:30+01:00" (milliseconds only when there are any).
  std::string Iso8601() const;
  friend bool operator==(const TMoment&, const TMoment&) = default;
};

struct TCheck {
  int64_t Id = 0;    // the row, in the store it was read from; 0 before it is stored
  std::string Uid;   // the same check on every store it reaches; made when first stored if empty
  std::string Station;
  TMoment Started, Ended;
  bool Passed = false;
  std::string Wearer;
  std::string Model, Serial, Mac, Firmware, Link;  // Link: the connector, "BLE" or "FTDI"
  double Threshold = 0;  // the sensor's threshold in force (hPa)
  double RateHz = 0;     // samples a second of the curve
  std::vector<int32_t> Curve;  // pressure samples as the sensor sent them; empty unless asked for
  int32_t CurveSamples = 0;    // how many the curve holds, also when it was not read
  friend bool operator==(const TCheck&, const TCheck&) = default;
};

struct TAlert {
  int64_t Id = 0;
  std::string Uid;
  std::string Station;
  uint8_t Code = 0;
  std::string Name;  // as the program names the code, in English
  TMoment Raised;
  std::optional<TMoment> Cancelled;
  std::string Wearer, Model, Serial;
  double Measured = 0, Reference = 0;
  friend bool operator==(const TAlert&, const TAlert&) = default;
};

// A report the sensor kept and the program read out of it. The same report
// read again (same sensor, same bytes) is stored once.
struct TStoredReport {
  int64_t Id = 0;
  std::string Station;  // the station that first read it
  std::string Model, Serial;
  TDateTime At;  // the sensor's clock
  uint8_t Code = 0;
  std::string Name;
  std::string Wearer;
  bool Pass = false, Fail = false, CrcOk = false;
  double Measured = 0, Reference = 0;
  TBytes Raw;  // the report as read, what makes it the same report
  TMoment Read;
  friend bool operator==(const TStoredReport&, const TStoredReport&) = default;
};

// What to list. Empty parts match everything.
struct TFilter {
  std::optional<TDateTime> From, To;  // inclusive, on the start (local wall clock)
  std::string Wearer;                 // a part of the name, any letter case
  std::string Sensor;                 // a part of the serial number or the MAC address
  std::optional<bool> Passed;
  std::string Station;                // exactly this station
  int64_t Limit = 0;                  // newest first; 0: all
  bool WithCurves = false;
  bool OnlyUnmoved = false;           // rows that have not reached the server yet
};

// A record waiting to go to the cloud server: the request as the cloud link made it, and the
// login (its body) of the sensor it belongs to.
struct TOutboxRecord {
  int64_t Id = 0;  // order of arrival; 0 before it is stored
  std::string Login;
  std::string Path;
  int Method = 0;  // TRESTRequestMethod
  std::string Body;
  bool IsArray = false;
  TMoment Created;
  friend bool operator==(const TOutboxRecord&, const TOutboxRecord&) = default;
};

// What the outbox holds and how its sending went, as the last sender left it.
struct TOutboxStats {
  int64_t Count = 0;
  int64_t Bytes = 0;  // of the records' bodies
  std::optional<TMoment> Oldest;
  int64_t Dropped = 0;  // records dropped for the outbox's limits, ever
  std::optional<TMoment> LastDrop, LastSuccess, LastErrorAt;
  std::string LastError;  // empty after a success
};

// A store that cannot be opened or written. Message: why, naming the file or the server.
class THistoryError : public std::runtime_error {
 public:
  enum class Kind { Unreadable, Corrupt, Foreign, Newer, Unreachable, Write };
  THistoryError(Kind AKind, const std::string& AMessage) : std::runtime_error(AMessage), FKind(AKind) {}
  Kind WhatKind() const { return FKind; }

 private:
  Kind FKind;
};

// Where a shared store lives. Parsed from "postgresql://user:password@host:port/database?sslmode=require".
struct TServerAddress {
  std::string Host = "127.0.0.1";
  uint16_t Port = 5432;
  std::string Database = "sealora";
  std::string User, Password;
  bool Tls = false;     // refuse a server without TLS
  int ConnectTimeoutSeconds = 3;
  // Throws std::invalid_argument with a message that says what is wrong.
  static TServerAddress Parse(const std::string& AUrl);
  // The address again, without the password.
  std::string Display() const;
};

class THistoryStore {
 public:
  static constexpr int kSchemaVersion = 2;

  // Opens history.db or creates it (and its folder). A file that is not a
  // database, not ours, of a newer version or not readable throws, naming it,
  // and is left exactly as it was.
  static std::unique_ptr<THistoryStore> OpenFile(const std::filesystem::path& AFile, const std::string& AStation);
  // Connects and creates or migrates the schema. Throws Unreachable when the server does not answer.
  static std::unique_ptr<THistoryStore> OpenServer(const TServerAddress& AAddress, const std::string& AStation);
  ~THistoryStore();
  THistoryStore(const THistoryStore&) = delete;
  THistoryStore& operator=(const THistoryStore&) = delete;

  bool IsServer() const { return FServer; }
  const std::string& Station() const { return FStation; }
  // The file's path or the server's address (without password).
  const std::string& Where() const { return FWhere; }

  // Each stores in one transaction and returns the row's id; a check or alert
  // whose Uid is already stored is not stored again (its existing id is returned).
  int64_t AddCheck(TCheck ACheck);
  int64_t AddAlert(TAlert AAlert);
  void SetAlertCancelled(int64_t AId, const TMoment& AAt);
  // False when the report was stored before.
  bool AddReport(const TStoredReport& AReport);
  // Names compare without regard to case; an existing one is kept as first written.
  void AddWearer(const std::string& AName);

  std::vector<TCheck> Checks(const TFilter& AFilter) const;
  std::optional<TCheck> Check(int64_t AId) const;  // with its curve
  std::optional<TCheck> CheckByUid(const std::string& AUid) const;
  std::vector<TAlert> Alerts(const TFilter& AFilter) const;
  std::vector<TStoredReport> Reports(const TFilter& AFilter) const;
  std::vector<std::string> Wearers() const;
  int64_t CheckCount() const;

  // Removes checks, alerts and reports that began (or were read) before ABefore; with
  // AKeepUnmoved, those not yet on the server stay. Returns how many rows went.
  int64_t Prune(TDateTime ABefore, bool AKeepUnmoved = false);

  // A consistent copy of an SQLite store into AFile, taken while others write;
  // written under a temporary name and renamed, so AFile is never half a file.
  void Backup(const std::filesystem::path& AFile) const;

  // For stations on a server: rows stored here that have not reached it yet,
  // oldest first. MoveTo copies up to AMax of them to AServer, in order, and
  // marks them moved; a row the server already has is not doubled.
  int64_t PendingCount() const;
  int64_t MoveTo(THistoryStore& AServer, int64_t AMax = 200);

  // The cloud outbox. Records are added in order, each in its own transaction, and leave
  // only by RemoveFromOutbox (sent) or DropFromOutbox (over the limits).
  int64_t AddToOutbox(const TOutboxRecord& ARecord);
  void AddToOutbox(const std::vector<TOutboxRecord>& ARecords);  // all or nothing
  // The oldest records after the id AAfter, at most AMax.
  std::vector<TOutboxRecord> OutboxHead(int64_t AMax, int64_t AAfter = 0) const;
  // Removes the records AFirst..ALast (ids) and notes the success, in one transaction.
  void RemoveFromOutbox(int64_t AFirst, int64_t ALast, const TMoment& AAt);
  void NoteOutboxError(const std::string& AError, const TMoment& AAt);
  // Drops records created before AOlderThan, then the oldest until the bodies take at most
  // AMaxBytes (INT64_MAX: no size check); counts them in the stats. Returns how many went.
  int64_t DropFromOutbox(int64_t AMaxBytes, TDateTime AOlderThan);
  TOutboxStats OutboxStats() const;
  // The outbox's own connection: a committed record then survives the program being killed
  // without waiting for the disk, which a 20 Hz stream cannot afford on the main thread.
  // Only a power cut can take the last records.
  void SyncOnCheckpointsOnly();

  // The open connection, for tests and benchmarks.
  const QString& ConnectionName() const { return FConnection; }

 private:
  THistoryStore(QString AConnection, bool AServer, std::string AStation, std::string AWhere);
  void Migrate();

  QString FConnection;
  bool FServer = false;
  std::string FStation;
  std::string FWhere;
};

// The pressure curve as it is kept: deltas, zig-zag varints. Decoding bad bytes gives what was whole.
TBytes EncodeCurve(const std::vector<int32_t>& ASamples);
std::vector<int32_t> DecodeCurve(const TBytes& ABytes);

}  // namespace history
