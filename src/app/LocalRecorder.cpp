/*
 * Writes session events into the local dmDb store, depending on its scope. With Run, it writes
 * non-cloud pressure samples as running means of three, check begins and ends, breathing events
 * and, when asked, alarms. With Wearers, it adds the unknown wearer names of newly completed
 * stored reports to the user list, without writing it until the read of reports ends or the
 * recorder is destroyed.
 */
#include "app/LocalRecorder.h"

#include <cmath>

#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "support/uGlobals.h"

TLocalRecorder::TLocalRecorder(TSL47xxDeviceData& ASession, TScope AScope)
    : FSession(ASession),
      FScope(AScope),
      FSubscription(ASession.Events().Subscribe([this](const TSessionEvent& e) { Handle(e); })) {}

TLocalRecorder::~TLocalRecorder() {
  // It unsubscribes first so no event arrives during the final write.
  FSubscription.Reset();
  WriteHeldWearers();
}

void TLocalRecorder::ResetAverage() { FMean.Reset(); }

void TLocalRecorder::WriteHeldWearers() {
  if (!FHeldWearers) return;
  FHeldWearers = false;
  dmDb().WriteUsers();
}

void TLocalRecorder::Handle(const TSessionEvent& AEvent) {
  if (FScope.Run) {
    // With Run set, samples and alerts stop here, and the wearers part sees only the other events.
    if (const auto* pressure = std::get_if<TSessionPressure>(&AEvent)) return Sample(*pressure);
    if (const auto* alert = std::get_if<TSessionAlert>(&AEvent)) return Alert(*alert);
  }
  if (!FScope.Wearers) return;
  if (const auto* answer = std::get_if<TSessionCmdAnswer>(&AEvent)) {
    // Raised for a report part only when it completed the newest report.
    if (answer->CmdID != cmdHistoryRecord || FSession.HistoryRecords().empty()) return;
    const std::string& name = FSession.HistoryRecords().back()->UserName;
    // Only non-empty names the store does not know (an id of 0) are added.
    if (!name.empty() && dmDb().GetUserID(name) == 0) {
      dmDb().AddUser(name, false);  // written when the read ends
      FHeldWearers = true;
    }
  } else if (std::holds_alternative<TSessionReportsRead>(AEvent)) {
    WriteHeldWearers();
  }
}

void TLocalRecorder::Sample(const TSessionPressure& AEvent) {
  if (AEvent.Connector == CONN_CLOUD) return;
  if (const std::optional<double> mean = FMean.Add(AEvent.Pressure))
    dmDb().AddPressure(AEvent.DateTime, static_cast<int32_t>(std::trunc(*mean)));
}

void TLocalRecorder::Alert(const TSessionAlert& AEvent) {
  if (AEvent.Connector == CONN_CLOUD) return;
  const TDateTime at = AEvent.DateTime;
  switch (AEvent.Alert) {
    case atSealoraStart: {
      // For an SL4710 the callback's id is used, or 0 when it is unset. Other models use the id of
      // the configured default user.
      const int32_t user = FSession.Is4710() ? (CheckUserID ? CheckUserID() : 0)
                                             : dmDb().GetUserID(Configuration().DefaultUserName());
      dmDb().AddSealoraBegin(user, at);
      break;
    }
    case atSealoraPassed: dmDb().AddSealoraEnd(at, true); break;
    case atSealoraFailed: dmDb().AddSealoraEnd(at, false); break;
    case atOverBreathing:
    case atDoubleBreathe: dmDb().AddAlert(AEvent.Alert, 0, 0, at); break;
    default:
      // Alarms are recorded only when RecordAlarms is set and returns true.
      if (IsAlarmAlert(AEvent.Alert) && RecordAlarms && RecordAlarms()) {
        // Measured and reference values, hundredths, signed; absent ones read as 0.
        const auto signedAt = [&AEvent](size_t AOffset) {
          return AEvent.Data.size() >= AOffset + 4 ? TGlobals::DataTo_Int32(AEvent.Data, AOffset) / 100.0 : 0.0;
        };
        dmDb().AddAlert(AEvent.Alert, signedAt(1), signedAt(5), at);
      }
      break;
  }
}
