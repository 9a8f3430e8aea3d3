/*
 * Turns the session's events into history rows, all of them arriving through one subscription and
 * sorted out in Handle. A start alert opens a TCheck built by Begin, and non-cloud pressure
 * samples fill its curve. A pass or fail alert closes it and hands it to the history service.
 * Breathing events and SL4720 alarms become alert rows, and each stored report that completes
 * becomes a report row. Between events the state lives in the open check, the last non-cloud link
 * and the times of the first and last sample.
 */
#include "app/HistoryRecorder.h"

#include "base/Bytes.h"
#include "support/uGlobals.h"

using namespace history;

namespace {

// What makes a stored report the same report when it is read again: all it holds.
TBytes ReportIdentity(const THistoryRecord& r) {
  // put32 keeps only the low 32 bits of a value, high byte first, so 0x01020304 gives 01 02 03 04.
  // The two values are stored in hundredths, truncated toward zero, so 12.345 gives 1234. In the
  // flags byte a pass with a good CRC gives 1|4 = 5. The user name's bytes close the identity,
  // with no terminator.
  TBytes b;
  const auto put32 = [&b](int64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
  };
  b.push_back(static_cast<uint8_t>(r.AlertType()));
  put32(r.DateTime.Seconds());
  put32(r.LowestPoint);
  put32(r.StartPoint);
  put32(r.EndPoint);
  put32(r.SamplesCount);
  put32(r.FailPoint);
  put32(static_cast<int64_t>(r.ValueMeasured * 100));
  put32(static_cast<int64_t>(r.ValueReference * 100));
  b.push_back(static_cast<uint8_t>(r.MaskType));
  b.push_back(static_cast<uint8_t>((r.Pass ? 1 : 0) | (r.Fail ? 2 : 0) | (r.CrcOk ? 4 : 0)));
  b.insert(b.end(), r.UserName.begin(), r.UserName.end());
  return b;
}

// The session's device type, or its model number when the type is empty.
std::string Model(const TSL47xxDeviceData& s) { return s.DeviceType().empty() ? s.ModelNumber() : s.DeviceType(); }

}  // namespace

// FSubscription is declared last, so it is made after the other members and destroyed before them,
// and no event reaches Handle while the recorder is half made or half destroyed.
THistoryRecorder::THistoryRecorder(TSL47xxDeviceData& ASession)
    : FSession(ASession),
      FSubscription(ASession.Events().Subscribe([this](const TSessionEvent& e) { Handle(e); })) {}

void THistoryRecorder::Handle(const TSessionEvent& AEvent) {
  if (const auto* pressure = std::get_if<TSessionPressure>(&AEvent)) {
    if (!FOpen || pressure->Connector == CONN_CLOUD) return;
    // The first sample of a check gives its start time and the latest sample its end time, and
    // both feed the rate computed when the check ends.
    if (FOpen->Curve.empty()) FFirstSample = pressure->DateTime;
    FLastSample = pressure->DateTime;
    FOpen->Curve.push_back(pressure->Pressure);
  } else if (const auto* alert = std::get_if<TSessionAlert>(&AEvent)) {
    if (alert->Connector != CONN_CLOUD) Alert(*alert);
  } else if (const auto* connected = std::get_if<TSessionConnected>(&AEvent)) {
    if (connected->Connector != CONN_CLOUD) FLink = connected->Connector;
  } else if (const auto* gone = std::get_if<TSessionDisconnected>(&AEvent)) {
    // A check the link dropped in the middle of has no result to keep.
    if (gone->Connector == FLink) FOpen.reset();
  } else if (const auto* answer = std::get_if<TSessionCmdAnswer>(&AEvent)) {
    // Raised for a report part only when it completed the newest report.
    if (answer->CmdID == cmdHistoryRecord && !FSession.HistoryRecords().empty())
      Report(*FSession.HistoryRecords().back());
  }
}

// Ended equals Started until the end alert sets it.
TCheck THistoryRecorder::Begin(TDateTime AAt) const {
  TCheck c;
  c.Started = TMoment::FromLocal(AAt);
  c.Ended = c.Started;
  if (THistoryService* history = History(); history && history->CheckWearer)
    c.Wearer = history->CheckWearer();
  else
    c.Wearer = FSession.Is4720() ? FSession.Policy().DefaultUserName : FSession.UserName();
  c.Model = Model(FSession);
  c.Serial = FSession.SerialNumber();
  c.Mac = FSession.MACAddress();
  c.Firmware = FSession.FirmwareRev();
  c.Link = FLink;
  c.Threshold = FSession.SLActivatPt();
  return c;
}

void THistoryRecorder::Alert(const TSessionAlert& AEvent) {
  switch (AEvent.Alert) {
    case atSealoraStart:
      FOpen = Begin(AEvent.DateTime);
      break;
    case atSealoraPassed:
    case atSealoraFailed: {
      // An end without its start is kept as a check without a curve that starts where it ends.
      TCheck check = FOpen ? std::move(*FOpen) : Begin(AEvent.DateTime);
      FOpen.reset();
      check.Ended = TMoment::FromLocal(AEvent.DateTime);
      check.Passed = AEvent.Alert == atSealoraPassed;
      const double span = (FLastSample.Msecs() - FFirstSample.Msecs()) / 1000.0;
      // The rate is the number of intervals divided by the seconds they span: 11 samples over 5 s
      // give (11 - 1) / 5 = 2 Hz. With fewer than two samples, or no time between them, the rate
      // is 0.
      check.RateHz = check.Curve.size() > 1 && span > 0 ? (check.Curve.size() - 1) / span : 0;
      if (THistoryService* history = History()) history->AddCheck(std::move(check));
      break;
    }
    default: {
      // Breathing events of every model; alarms only where they mean something, on an SL4720.
      const bool breathing = AEvent.Alert == atOverBreathing || AEvent.Alert == atDoubleBreathe;
      // Any other alert that is not an alarm is dropped, and so is an alarm from a model other
      // than the SL4720.
      if (!breathing && !(IsAlarmAlert(AEvent.Alert) && FSession.Is4720())) return;
      TAlert a;
      a.Code = AEvent.Alert;
      a.Name = AlertTypeToString(AEvent.Alert);
      a.Raised = TMoment::FromLocal(AEvent.DateTime);
      a.Wearer = FSession.Is4720() ? FSession.Policy().DefaultUserName : FSession.UserName();
      a.Model = Model(FSession);
      a.Serial = FSession.SerialNumber();
      // Measured and reference values, hundredths, signed; absent ones read as 0.
      const auto signedAt = [&AEvent](size_t AOffset) {
        // The four bytes at the offset are read and divided by 100, so a raw -250 gives -2.5. Five
        // bytes of Data hold the value at offset 1, but the one at offset 5 needs nine bytes and
        // reads as 0.
        return AEvent.Data.size() >= AOffset + 4 ? TGlobals::DataTo_Int32(AEvent.Data, AOffset) / 100.0 : 0.0;
      };
      if (!breathing) {
        a.Measured = signedAt(1);
        a.Reference = signedAt(5);
      }
      if (THistoryService* history = History()) history->AddAlert(std::move(a));
      break;
    }
  }
}

void THistoryRecorder::Report(const THistoryRecord& ARecord) {
  THistoryService* history = History();
  // Without a history service the report is not kept.
  if (!history) return;
  TStoredReport r;
  r.Model = Model(FSession);
  r.Serial = FSession.SerialNumber();
  r.At = ARecord.DateTime;
  r.Code = ARecord.AlertType();
  r.Name = AlertTypeToString(ARecord.AlertType());
  r.Wearer = ARecord.UserName;
  r.Pass = ARecord.Pass;
  r.Fail = ARecord.Fail;
  r.CrcOk = ARecord.CrcOk;
  r.Measured = ARecord.ValueMeasured;
  r.Reference = ARecord.ValueReference;
  r.Raw = ReportIdentity(ARecord);
  // Read is when this station read the report, while At is when the sensor stored it.
  r.Read = TMoment::Now();
  history->AddReport(r);
}
