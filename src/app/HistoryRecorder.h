#pragma once
// Writes the session's checks, alarms and stored reports into the station's
// history (History(), looked up at each write, so a history opened again in
// the meantime is the one written): a check is gathered from its start with
// every pressure sample the sensor sends, and stored, curve and all, when its
// end arrives. Main thread.
#include <optional>
#include <string>

#include "app/HistoryService.h"
#include "model/SL47xx.Data.h"

class THistoryRecorder {
 public:
  explicit THistoryRecorder(TSL47xxDeviceData& ASession);
  THistoryRecorder(const THistoryRecorder&) = delete;
  THistoryRecorder& operator=(const THistoryRecorder&) = delete;

  // Whether a check has begun and not ended.
  bool CheckOpen() const { return FOpen.has_value(); }

 private:
  void Handle(const TSessionEvent& AEvent);
  void Alert(const TSessionAlert& AEvent);
  void Report(const THistoryRecord& ARecord);
  history::TCheck Begin(TDateTime AAt) const;

  TSL47xxDeviceData& FSession;
  std::string FLink;
  std::optional<history::TCheck> FOpen;
  TDateTime FFirstSample, FLastSample;
  TSubscription FSubscription;
};
