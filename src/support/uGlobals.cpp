/*
 * Gathers the program's stateless helpers as static members of TGlobals, most of them one-line
 * forwards to the byte, device clock, codec and platform layers. The parts with logic of their own
 * are the phone identifier, made once and stored through Configuration(); the cloud address; the
 * server check, where CheckSL47Server sends the /info request and IsSL47ServerInfo judges the
 * answer without the network; the display formats; and the colour lookups. Nothing is kept between
 * calls: the settings are read each time, and colors.ini is read again from disk on every colour
 * or name lookup.
 */
#include "support/uGlobals.h"

#include <charconv>
#include <stdexcept>
#include <cmath>

#include "base/Bytes.h"
#include "base/DeviceClock.h"
#include "model/SL47xx.Codec.h"
#include "platform/Folders.h"
#include "platform/HttpClient.h"
#include "platform/Identity.h"
#include "platform/IniFile.h"
#include "platform/JsonWalk.h"
#include "platform/TextFile.h"
#include "storage/uConfiguration.h"
#include "base/Norv.Strings.h"

// ---- byte encodings: the ground floor's, under their old names

TBytes TGlobals::UInt8_ToData(uint8_t Value) { return bytes::FromUInt8(Value); }
TBytes TGlobals::UInt16_ToData(uint16_t Value) { return bytes::FromUInt16(Value); }
TBytes TGlobals::UInt32_ToData(uint32_t Value) { return bytes::FromUInt32(Value); }
TBytes TGlobals::String_ToData(std::string_view Value) { return bytes::FromText(Value); }
uint8_t TGlobals::DataTo_UInt8(const TBytes& AData, size_t AStartByte) { return bytes::UInt8(AData, AStartByte); }
int8_t TGlobals::DataTo_Int8(const TBytes& AData, size_t AStartByte) { return bytes::Int8(AData, AStartByte); }
uint16_t TGlobals::DataTo_UInt16(const TBytes& AData, size_t AStartByte) { return bytes::UInt16(AData, AStartByte); }
int16_t TGlobals::DataTo_Int16(const TBytes& AData, size_t AStartByte) { return bytes::Int16(AData, AStartByte); }
uint32_t TGlobals::DataTo_UInt32(const TBytes& AData, size_t AStartByte) { return bytes::UInt32(AData, AStartByte); }
int32_t TGlobals::DataTo_Int32(const TBytes& AData, size_t AStartByte) { return bytes::Int32(AData, AStartByte); }
std::string TGlobals::DataTo_String(const TBytes& AData) { return bytes::Text(AData); }
std::string TGlobals::DataTo_String(const TBytes& AData, size_t AIndex, size_t MaxRead) {
  return bytes::Text(AData, AIndex, MaxRead);
}

// ---- device clock

uint32_t TGlobals::EncodeDateTimeInt(TDateTime ADateTime) { return deviceclock::EncodeInt(ADateTime); }
TBytes TGlobals::EncodeDateTime(TDateTime ADateTime, bool FixTime) { return deviceclock::Encode(ADateTime, FixTime); }
TDateTime TGlobals::DecodeDateTime(uint32_t AData) { return deviceclock::Decode(AData); }
TDateTime TGlobals::DecodeDateTime(const TBytes& ABytes, size_t AStartByte) {
  return deviceclock::Decode(ABytes, AStartByte);
}

// ---- device names

std::string TGlobals::GetRODevNamePart(std::string_view ADevName) { return codec::ModelPart(ADevName); }
std::string TGlobals::GetRWDevNamePart(std::string_view ADevName) { return codec::UserPart(ADevName); }

bool TGlobals::IsSL4720(std::string_view ADeviceName) {
  // The check is a case-insensitive ASCII prefix test, so "sl4720_Boat" matches, while a name with
  // SL4720 later in it does not.
  return strs::UpperAscii(ADeviceName).starts_with("SL4720");
}

// ---- files and folders

// Installed, the program's files are in share/sealora beside bin/; in the build tree, beside the program.
std::filesystem::path TGlobals::GetAppDir() {
  const std::filesystem::path program = platform::AppDir();
  const std::filesystem::path installed = program.parent_path() / "share" / "sealora";
  // The error_code form keeps is_directory from throwing; a folder that cannot be checked counts
  // as absent, and the program's own folder is returned.
  std::error_code ec;
  return std::filesystem::is_directory(installed, ec) ? installed : program;
}
std::filesystem::path TGlobals::GetDataDir() { return platform::DataDir(); }

std::filesystem::path TGlobals::GetConfigFilePath() { return DefaultConfigFilePath(); }

std::filesystem::path TGlobals::GetExportDir() { return platform::DocumentsDir(); }

// ---- identity

std::string TGlobals::GetPhoneID() {
  std::string id = Configuration().PhoneID();
  // An empty stored identifier means none has been made yet; the new one is saved so that later
  // calls read it back instead of generating another.
  if (id.empty()) {
    id = GeneratePhoneID();
    try {
      Configuration().SetPhoneID(id);
    } catch (const std::runtime_error&) {
      // Settings that cannot be written keep it in memory: one identifier for this run at least.
    }
  }
  return id;
}

std::string TGlobals::GeneratePhoneID() { return platform::NewGuidHex(); }
std::string TGlobals::Version() { return platform::ProgramVersion(); }

// ---- cloud

std::string TGlobals::GetCloudBaseAddress(bool UseInsecureAddress) {
  std::string address = Configuration().UseDefaultCloudBaseAddress() ? std::string() : Configuration().CloudAddress();
  if (address.ends_with('/')) address.pop_back();
  if (UseInsecureAddress)
    if (const auto at = address.find("https://"); at != std::string::npos) address.replace(at, 8, "http://");
  return address;
}

namespace {

// A member's value read as a whole number, as the server check reads Version and Subversion.
bool AsInt(const platform::JsonValue& v, long long& out) {
  using Kind = platform::JsonValue::Kind;
  long long parsed = 0;
  if (v.kind == Kind::Integer || v.kind == Kind::Float) {
    // A number counts only if it is finite and whole: 1.0 gives 1, while 1.5 or NaN is rejected.
    // The 9.0e18 bound keeps the cast below the long long limit of about 9.22e18.
    if (!std::isfinite(static_cast<double>(v.number)) || v.number != std::trunc(v.number) ||
        std::fabs(static_cast<double>(v.number)) > 9.0e18)
      return false;
    out = static_cast<long long>(v.number);
    return true;
  }
  // Text such as "1" is accepted as well, through the same integer parser the colour lookups use.
  if (v.kind == Kind::String && strs::TryParseInt(v.text, parsed)) {
    out = parsed;
    return true;
  }
  // On failure out is left untouched, so the caller's -1 stays in place and fails the final test.
  return false;
}

}  // namespace

bool TGlobals::IsSL47ServerInfo(long Status, const std::string& Body) {
  // A non-200 status or an empty body is rejected before any parsing.
  if (Body.empty() || Status != 200) return false;
  // Every member name at any depth, in the order of the document: a later one wins.
  std::string type;
  long long version = -1, subversion = -1;
  const bool valid = platform::WalkJsonMembers(Body, [&](const std::string& name, const platform::JsonValue& v) {
    if (strs::SameText(name, "Type"))
      type = v.text;
    else if (strs::SameText(name, "Version"))
      AsInt(v, version);
    else if (strs::SameText(name, "Subversion"))
      AsInt(v, subversion);
  });
  // The JSON must parse, Type must equal the text regardless of case, Version must be exactly 1,
  // and Subversion must be zero or more. For example {"Type":"SL47xx Cloud
  // Server","Version":1,"Subversion":0} passes; Version 2, or a missing Subversion, fails.
  return valid && strs::SameText(type, "SL47xx Cloud Server") && version == 1 && subversion >= 0;
}

platform::HttpProxy TGlobals::ConfiguredProxy() {
  // With UseProxy off the result is a default-constructed HttpProxy, meaning none. Otherwise host,
  // port, user and password are taken from the settings in that order.
  if (!Configuration().UseProxy()) return {};
  return {Configuration().ProxyHost(), Configuration().ProxyPort(), Configuration().ProxyUser(),
          Configuration().ProxyPass()};
}

bool TGlobals::IsSL47ServerCorrect(const std::string& AAddress) {
  return IsSL47ServerCorrect(AAddress, ConfiguredProxy());
}

bool TGlobals::IsSL47ServerCorrect(const std::string& AAddress, const platform::HttpProxy& AProxy) {
  return CheckSL47Server(AAddress, AProxy) == TServerCheck::Correct;
}

TGlobals::TServerCheck TGlobals::CheckSL47Server(const std::string& AAddress, const platform::HttpProxy& AProxy) {
  // Any exception ends as Wrong, not Unreachable; only a zero status counts as unreachable.
  try {
    platform::HttpRequest request;
    request.url = AAddress;
    if (request.url.ends_with('/')) request.url.pop_back();
    request.url += "/info";
    request.proxy = AProxy;
    request.timeoutMs = 5000;  // as long as any cloud request may take
    request.maxBodyBytes = platform::kJsonMaxBytes;
    const platform::HttpResponse answer = platform::HttpSend(request);
    // A zero status means no HTTP answer came at all, which is kept apart from a server that
    // answered wrongly.
    if (answer.status == 0) return TServerCheck::Unreachable;
    return IsSL47ServerInfo(answer.status, answer.body) ? TServerCheck::Correct : TServerCheck::Wrong;
  } catch (...) {
    // Called from event handlers: a failed check is an answer, never an error.
    return TServerCheck::Wrong;
  }
}

std::string TGlobals::FormatCloudDate(TDateTime ADateTime) { return ADateTime.Format("yyyy-mm-dd hh:nn:ss"); }

// ---- display formats

std::string TGlobals::FormatDirection(int ADirection) {
  // Negative directions read as 0, which is north. Others are taken modulo 360, so 370 becomes 10
  // and then "N".
  int d = ADirection < 0 ? 0 : ADirection % 360;
  // Each sector is 45 degrees wide, ending at 21, 66, 111 and so on. For example, 200 gives "S"
  // and 247 gives "W"; 337 to 359 wrap round to "N".
  if (d <= 21) return "N";
  if (d <= 66) return "NE";
  if (d <= 111) return "E";
  if (d <= 156) return "SE";
  if (d <= 201) return "S";
  if (d <= 246) return "SW";
  if (d <= 291) return "W";
  if (d <= 336) return "NW";
  return "N";
}

std::string TGlobals::FormatThreshold(float AThreshold) {
  // A point as decimal separator whatever the process locale says.
  char buf[64];
  // Fixed notation with two decimals, so 1.5f gives "1.50". The 64 characters hold even the
  // largest float, which has 39 digits plus sign, point and decimals.
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(AThreshold), std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

int TGlobals::BatteryLevelToImageIndex(int AbatteryLevel) {
  // Levels 0 to 4 map to indices 2 to 6 and level 5 maps to 1; any other value, including a
  // negative one, maps to 0.
  switch (AbatteryLevel) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    case 4: return 6;
    case 5: return 1;
    default: return 0;
  }
}

// ---- layout and colours

namespace {

std::optional<std::string> ReadColorsKey(const char* key) {
  // A missing or unreadable colors.ini gives no value, and each caller then uses its fallback.
  const auto raw = platform::ReadFileBytes(TGlobals::GetDataDir() / "colors.ini");
  if (!raw) return std::nullopt;
  platform::IniFile ini;
  // The raw bytes are decoded to text before the INI parse; keys are then looked up in the
  // [Colors] section.
  ini.Parse(platform::DecodeText(*raw).text);
  return ini.Read("Colors", key);
}

uint32_t ReadColor(const char* key, uint32_t fallback) {
  long long value = 0;
  const auto text = ReadColorsKey(key);
  // A missing key, or text that does not parse as an integer, gives the fallback colour.
  if (!text || !strs::TryParseInt(*text, value)) return fallback;
  // The cast keeps only the low 32 bits of a larger parsed value.
  return static_cast<uint32_t>(value);
}

}  // namespace

// Empty when the file or its Name key is missing.
std::string TGlobals::LayoutName() { return ReadColorsKey("Name").value_or(""); }
uint32_t TGlobals::ColorToolBar() { return ReadColor("Toolbar", 0xFF4A4A4A); }
uint32_t TGlobals::ColorChart() { return ReadColor("Chart", 0xFF000000); }
uint32_t TGlobals::ColorPanelHeader() { return ReadColor("Panel", 0xFF1E1E1C); }
