/*
 * Turns what the session writes to the cloud link into JSON record bodies and hands them, tagged
 * with the sensor's login body, to the cloud outbox. Connect checks the server on a background
 * worker and posts the result back through a gate. ServerChecked then subscribes to the outbox,
 * queues the login and reports the link as connected. Outbox events are matched to this sensor by
 * comparing login bodies, then turned into state changes and "written" notifications. IsConnected
 * holds from dsConnecting on, so records written while the check runs already reach the outbox.
 */
#include "cloud/SL47xx.Data.Phys.Cloud.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <thread>
#include <utility>
#include <cstdio>

#include "platform/Background.h"
#include "platform/JsonWalk.h"
#include "storage/uConfiguration.h"
#include "base/Norv.Strings.h"
#include "support/uGlobals.h"

namespace {

constexpr const char* kCrLf = "\r\n";

// Shortest form with up to 15 significant digits and a point, no exponent for
// the magnitudes that occur here; whole values without a decimal point.
std::string Number(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string s(buf, res.ptr);
  // A value of -0.0 would print as "-0"; it is written as "0".
  return s == "-0" ? "0" : s;
}

// Opens the object and ends with a comma, so every body built on it must add members and close it
// with "}".
std::string TimeMember(TDateTime t) { return "{\"Time\": \"" + TGlobals::FormatCloudDate(t) + "\","; }

std::string JsonText(const std::string& text) {
  // Dumping a JSON string gives it quoted and escaped, with invalid UTF-8 replaced; stripping the
  // outer quotes lets it go inside hand-built quotes, e.g. a"b becomes a\"b.
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string ParseToken(const std::string& ABody) {
  // The first member named Token at any depth, in the order of the document. A token
  // that is an object or an array is no token.
  std::string token;
  bool found = false;
  const bool valid =
      platform::WalkJsonMembers(ABody, [&](const std::string& name, const platform::JsonValue& value) {
        // Only the first Token member counts: if it is an object or array, a later scalar Token is
        // still ignored.
        if (found || !strs::SameText(name, "Token")) return;
        found = true;
        if (value.Scalar()) token = value.text;
      });
  // A body that is not valid JSON yields no token, even if one was seen before the error.
  return valid ? token : std::string();
}

TSL47xxDataPhysCloud::TSL47xxDataPhysCloud(void* AOwner, const std::string& AName) : ISL47xxCloudPhys(AOwner, AName) {}

TSL47xxDataPhysCloud::~TSL47xxDataPhysCloud() {
  // The posted check result captures this raw pointer; closing the gate keeps it from arriving
  // after destruction.
  if (FCheckGate) FCheckGate->Close();
  FOutboxSubscription.Reset();
}

std::string TSL47xxDataPhysCloud::DeviceID() const { return TGlobals::GetCloudBaseAddress(false); }

std::string TSL47xxDataPhysCloud::GetLoginBody() const {
  // Without both IDs the login body is empty.
  if (FDeviceID.empty() || FPhoneID.empty()) return {};
  // The exact text also identifies this sensor in outbox events, so changing any ID changes which
  // events match.
  return nlohmann::ordered_json{{"DeviceType", FDeviceType}, {"DeviceUID", FDeviceID}, {"PhoneUID", FPhoneID}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TCloudOutbox* TSL47xxDataPhysCloud::Outbox() {
  if (TCloudOutbox* outbox = CloudOutbox()) return outbox;
  // A fallback outbox has no file, so its records wait in memory only.
  if (!FOwnOutbox) {
    TCloudOutbox::TOptions options;
    options.BaseAddress = DeviceID();
    options.Proxy = TGlobals::ConfiguredProxy();
    FOwnOutbox = std::make_unique<TCloudOutbox>(options);
  }
  return FOwnOutbox.get();
}

void TSL47xxDataPhysCloud::Connect(const std::string& SerialNumber) {
  // Does nothing while connecting or connected, so one check runs per connect.
  if (FDeviceID.empty() || IsConnected()) return;
  FState = dsConnecting;
  // The check runs on a worker: a slow or silent server must not freeze the session.
  if (FCheckGate) FCheckGate->Close();
  FCheckGate = std::make_unique<platform::MainThreadGate>();
  // The worker holds its own copy of the gate: closing ours keeps its answer from a transport that is gone.
  platform::HttpGlobalInit();
  platform::RunInBackground(
      [gate = *FCheckGate, address = SerialNumber, proxy = TGlobals::ConfiguredProxy(), self = this]() mutable {
        const TGlobals::TServerCheck result = TGlobals::CheckSL47Server(address, proxy);
        gate.Post([self, result] { self->ServerChecked(result); });
      });
}

void TSL47xxDataPhysCloud::ServerChecked(TGlobals::TServerCheck AResult) {
  // Disconnect sets the state first, so a late result stops here.
  if (FState != dsConnecting) return;  // disconnected meanwhile
  // A server that answers as another kind of server is a wrong address. One that does not answer
  // may be back later: the records wait for it in the outbox.
  if (AResult == TGlobals::TServerCheck::Wrong) {
    FState = dsServerError;
    return;
  }
  // Move-assigning resets any earlier subscription before the new one takes its place.
  FOutboxSubscription = Outbox()->Subscribe([this](const TCloudOutbox::TEvent& e) { OutboxEvent(e); });
  WriteNow("/login", rmPOST, GetLoginBody(), nullptr, false);
  // The session's handler may drop this transport (the cloud was switched off meanwhile).
  const auto self = weak_from_this().lock();
  RaiseConnected();
  if (FState != dsConnecting) return;
  // With a data-read handler the link counts as connected at once and reports the current time;
  // otherwise it stays connecting until a login answer arrives.
  if (GetOnDataReaded()) {
    const TDateTime now = TDateTime::Now();
    FState = dsConnected;
    RaiseDataReaded(now, cmdDateTime, TGlobals::EncodeDateTime(now, false));
  }
}

void TSL47xxDataPhysCloud::Disconnect() {
  FState = dsDisconnected;
  if (FCheckGate) FCheckGate->Close();
  FOutboxSubscription.Reset();
}

void TSL47xxDataPhysCloud::WriteNow(const std::string& AAddress, TRESTRequestMethod AMethod, const std::string& ABody,
                                    const TStringDict*, bool AIsArray) {
  if (!IsConnected()) return;
  // The state is dsConnecting when ServerChecked calls this, so the login passes the check above.
  if (strs::SameText(AAddress, "/login"))
    Outbox()->Login(ABody);
  else
    Outbox()->Add(GetLoginBody(), AAddress, AMethod, ABody, AIsArray);
}

void TSL47xxDataPhysCloud::OutboxEvent(const TCloudOutbox::TEvent& AEvent) {
  if (AEvent.Login != GetLoginBody()) return;  // another sensor's
  if (AEvent.What == TCloudOutbox::TEvent::Kind::LoginAnswered) CloudResponseReceived(AEvent.Code, AEvent.TokenSet);
  if (AEvent.What == TCloudOutbox::TEvent::Kind::Sent) CloudRequestSent(true);
}

void TSL47xxDataPhysCloud::CloudResponseReceived(int ACode, bool ATokenSet) {
  // Other answers leave the state as it is; a 200 without a token turns the link off.
  if (ACode != 200) return;
  FState = ATokenSet ? dsConnected : dsDisconnected;
}

void TSL47xxDataPhysCloud::CloudRequestSent(bool ASuccess) {
  // Raised once per Sent event, whatever its Count, with command id 0.
  if (ASuccess) RaiseDataWritten(static_cast<TCmdID>(0));
}

void TSL47xxDataPhysCloud::DoWriteText(TCmdID DataType, const std::string& AValue) {
  if (!IsConnected() || AValue.empty()) return;
  DoWrite(DataType, TGlobals::String_ToData(AValue));
}

void TSL47xxDataPhysCloud::DoWrite(TCmdID DataType, const TBytes& AData) {
  if (!IsConnected() || AData.empty()) return;
  // Pressure readings are dropped unless cloud monitoring is on.
  if (DataType == cmdPressure && !Configuration().UseCloudMonitoring()) return;
  const auto request = BuildCloudRecord(DataType, AData, TDateTime::Now());
  if (request) Outbox()->Add(GetLoginBody(), request->path, request->method, request->body, request->isArray);
}

std::string TSL47xxDataPhysCloud::GetLocationText() const {
  if (!Configuration().UseCloud() || !Configuration().CloudSendLocation()) return {};
  // An unknown position is sent as 0, 0; the text ends with a comma for the members that follow.
  const bool known = !std::isnan(FLatitude) && !std::isnan(FLongitude);
  return "\"Latitude\": " + Number(known ? FLatitude : 0) + ",\"Longitude\": " + Number(known ? FLongitude : 0) + ",";
}

std::string TSL47xxDataPhysCloud::NameMember() const {
  return FUserName.empty() ? std::string() : "\"Name\": \"" + JsonText(FUserName) + "\",";
}

std::optional<TSL47xxDataPhysCloud::CloudRequest> TSL47xxDataPhysCloud::BuildCloudRecord(TCmdID DataType,
                                                                                         const TBytes& AData,
                                                                                         TDateTime ANow) {
  switch (DataType) {
    case cmdPressure: {
      // Marked as array records, so consecutive pressure records can travel as one JSON array.
      if (AData.empty()) return std::nullopt;
      return CloudRequest{"/records", rmPOST,
                          TimeMember(ANow) + "\"Pressure\": " + TGlobals::DataTo_String(AData) + "}", true};
    }
    case cmdUserName:
      // Only stored for the Name member of later alert records; nothing is sent.
      FUserName = TGlobals::DataTo_String(AData);
      return std::nullopt;
    case cmdAlert: {
      // The code byte is at 0 and the time is decoded from offset 1.
      if (AData.size() < 5) return std::nullopt;
      const uint8_t code = AData[0];
      const std::string head = TimeMember(TGlobals::DecodeDateTime(AData, 1)) + GetLocationText() + NameMember();
      if (code == atSealoraStart) return CloudRequest{"/records", rmPOST, head + "\"Event\": \"SEALORA START\"}", false};
      if (code == atSealoraPassed || code == atSealoraFailed) {
        // Five 16-bit fields start at offsets 5, 7, 9, 11 and 13; the first four are divided by
        // 100, e.g. raw 1234 gives 12.34, while Samples is sent as is.
        if (AData.size() < 15) return std::nullopt;  // the figures would be made up
        const auto u16 = [&](size_t at) { return TGlobals::DataTo_UInt16(AData, at); };
        const std::string details = std::string(kCrLf) + "\"AlertType\": \"" + AlertCodeText(code) + "\"," + kCrLf +
                                    "\"LowestPoint\": " + Number(u16(5) / 100.0) + "," + kCrLf +
                                    "\"StartPoint\": " + Number(u16(7) / 100.0) + "," + kCrLf +
                                    "\"CheckEndPoint\": " + Number(u16(9) / 100.0) + "," + kCrLf +
                                    "\"FailPoint\": " + Number(u16(11) / 100.0) + "," + kCrLf +
                                    "\"Samples\": " + std::to_string(u16(13)) + kCrLf;
        return CloudRequest{"/records", rmPOST, head + "\"Event\": \"" + AlertTypeToString(code) + "\"," + details + "}",
                            false};
      }
      if (code == atOverBreathing || code == atDoubleBreathe)
        return CloudRequest{"/records", rmPOST, head + "\"Alert\": \"" + AlertTypeToString(code) + "\"}", false};
      // Other alert codes produce no record.
      return std::nullopt;
    }
    case cmdHistoryRecord:
      if (AData.empty()) return std::nullopt;
      // The data comes without its closing brace; it is converted from CP1252 to UTF-8 and closed
      // here.
      return CloudRequest{"/records", rmPOST, platform::Cp1252ToUtf8(AData) + "}", true};
    default:
      return std::nullopt;
  }
}
