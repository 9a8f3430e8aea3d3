#pragma once
// Writes what the sensor reports into the local store: the run's pressure
// samples (each the mean of the last three), the checks begun and ended, the
// breathing events and alarms; and the wearers named in stored reports, added
// to the user list and written once, when the read of reports ends.
#include <functional>
#include <optional>

#include "app/PressureMean.h"
#include "model/SL47xx.Data.h"

class TLocalRecorder {
 public:
  struct TScope {
    bool Run = true;      // samples, checks, breathing events and alarms
    bool Wearers = true;  // wearers of stored reports
  };
  TLocalRecorder(TSL47xxDeviceData& ASession, TScope AScope);
  // Writes the wearers a read added and has not written yet.
  ~TLocalRecorder();
  TLocalRecorder(const TLocalRecorder&) = delete;
  TLocalRecorder& operator=(const TLocalRecorder&) = delete;

  // The wearer a check of an SL4710 is recorded under (an SL4720's is the default wearer); nobody when unset.
  std::function<int32_t()> CheckUserID;
  // Whether alarms are recorded now (the window: while it lists them); never when unset.
  std::function<bool()> RecordAlarms;

  // The mean of the last three samples, once three have arrived since the last reset.
  std::optional<double> Average() const { return FMean.Value(); }
  // The next sensor starts a fresh mean.
  void ResetAverage();

 private:
  void Handle(const TSessionEvent& AEvent);
  void Sample(const TSessionPressure& AEvent);
  void Alert(const TSessionAlert& AEvent);
  void WriteHeldWearers();

  TSL47xxDeviceData& FSession;
  TScope FScope;
  TPressureMean FMean;
  // Wearers of this read not yet written: users.db is written once, when the read ends.
  bool FHeldWearers = false;
  TSubscription FSubscription;
};
