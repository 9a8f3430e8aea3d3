#include "storage/uConfiguration.h"

#include <charconv>
#include <stdexcept>

#include "base/Norv.Strings.h"
#include "platform/Folders.h"

namespace {

constexpr uint16_t kDefaultPort = 587;
constexpr uint16_t kDefaultHistoryPort = 5432;
constexpr const char* kDefaultLanguage = "English";
constexpr const char* kDefaultSubject = "SL47xx report";

#ifdef _WIN32
constexpr const char* kNewline = "\r\n";
#else
constexpr const char* kNewline = "\n";
#endif

std::unique_ptr<TConfiguration>& Instance() {
  static std::unique_ptr<TConfiguration> instance;
  return instance;
}

}  // namespace

std::filesystem::path DefaultConfigFilePath() {
  const auto path = platform::DataDir() / "Settings.cfg";
  if (!std::filesystem::exists(path)) platform::WriteFileAtomic(path, {}, true);
  return path;
}

TConfiguration& Configuration() {
  auto& instance = Instance();
  if (!instance) instance = std::make_unique<TConfiguration>(DefaultConfigFilePath());
  return *instance;
}

void UseConfigurationFile(const std::filesystem::path& AConfigFile) {
  Instance() = std::make_unique<TConfiguration>(AConfigFile);
}

TConfiguration::TConfiguration(std::filesystem::path AConfigFile) : FPath(std::move(AConfigFile)) {
  platform::RemoveStaleTemporaries(FPath);
  try {
    if (const auto raw = platform::ReadFileIfExists(FPath)) {
      platform::DecodedText decoded = platform::DecodeText(*raw);
      FEncoding = decoded.encoding;
      FIni.Parse(decoded.text);
    }
  } catch (const std::runtime_error& e) {
    FLoadError = e.what();  // the defaults serve meanwhile; the file is kept as it is
  }
}

std::string TConfiguration::ReadString(const char* Section, const char* Key, const std::string& Default) const {
  return FIni.Read(Section, Key).value_or(Default);
}

bool TConfiguration::ReadBool(const char* Section, const char* Key) const {
  long long value = 0;
  const auto text = FIni.Read(Section, Key);
  return text && strs::TryParseInt(*text, value) && value != 0;
}

uint16_t TConfiguration::ReadPort(const char* Section, const char* Key, uint16_t Default) const {
  long long value = 0;
  const auto text = FIni.Read(Section, Key);
  if (!text || !strs::TryParseInt(*text, value)) return Default;
  return static_cast<uint16_t>(value);
}

int TConfiguration::ReadInRange(const char* Section, const char* Key, int Low, int High, int Default) const {
  long long value = 0;
  const auto text = FIni.Read(Section, Key);
  return text && strs::TryParseInt(*text, value) && value >= Low && value <= High ? static_cast<int>(value) : Default;
}

void TConfiguration::Store(const char* Section, const char* Key, const std::string& Value, bool removeKey) {
  if (removeKey)
    FIni.DeleteKey(Section, Key);
  else
    FIni.Write(Section, Key, Value);
  Save();
}

void TConfiguration::Save() {
  if (FInMemory) return;
  if (!FLoadError.empty()) throw std::runtime_error(FLoadError);
  const std::string text = FIni.Serialize(kNewline);
  // A value the 8-bit code page cannot hold would turn into '?': such a file
  // goes over to UTF-8 with a byte-order mark, which every reader of it knows.
  if (!platform::CanEncode(text, FEncoding)) FEncoding = platform::TextEncoding::Utf8Bom;
  platform::WriteFileAtomic(FPath, platform::EncodeText(text, FEncoding), true);
}

#define SEALORA_STRING_SETTING(Prop, Section, Key)                                   \
  std::string TConfiguration::Prop() const { return ReadString(Section, Key, ""); } \
  void TConfiguration::Set##Prop(const std::string& Value) { Store(Section, Key, Value, Value.empty()); }

#define SEALORA_BOOL_SETTING(Prop, Section, Key)                               \
  bool TConfiguration::Prop() const { return ReadBool(Section, Key); } \
  void TConfiguration::Set##Prop(bool Value) { Store(Section, Key, "1", !Value); }

#define SEALORA_PORT_SETTING(Prop, Section, Key)                                               \
  uint16_t TConfiguration::Prop() const { return ReadPort(Section, Key, kDefaultPort); }      \
  void TConfiguration::Set##Prop(uint16_t Value) {                                             \
    Store(Section, Key, std::to_string(Value), Value == kDefaultPort);                         \
  }

SEALORA_STRING_SETTING(PhoneID, "DeviceID", "DeviceID")
SEALORA_BOOL_SETTING(ShowTutorial, "Tutorial", "Show")
SEALORA_STRING_SETTING(RegisteredDevice, "RegDev", "SerialNr")
SEALORA_BOOL_SETTING(UseFahrenheit, "AppSettings", "Fahrenheit")
SEALORA_BOOL_SETTING(UseUSDateFormat, "AppSettings", "USDateFormat")
SEALORA_STRING_SETTING(DefaultUserName, "AppSettings", "UserName")
SEALORA_BOOL_SETTING(UseCloud, "Cloud", "UseCloud")
SEALORA_BOOL_SETTING(UseDefaultCloudBaseAddress, "Cloud", "UseDefaultAddress")
SEALORA_STRING_SETTING(CloudAddress, "Cloud", "OwnCloudAddress")
SEALORA_BOOL_SETTING(UseCloudMonitoring, "Cloud", "UseCloudMonitoring")
SEALORA_BOOL_SETTING(CloudSendLocation, "Cloud", "CloudSendLocation")
SEALORA_BOOL_SETTING(UseSMTP, "SMTP", "UseSMTP")
SEALORA_STRING_SETTING(SMTPHost, "SMTP", "SMTPHost")
SEALORA_PORT_SETTING(SMTPPort, "SMTP", "SMTPPort")
SEALORA_STRING_SETTING(SMTPUser, "SMTP", "SMTPUserName")
SEALORA_STRING_SETTING(SMTPPass, "SMTP", "SMTPPassword")
SEALORA_STRING_SETTING(EmailTo, "Email", "EmailTo")
SEALORA_BOOL_SETTING(UseProxy, "Proxy", "UseProxy")
SEALORA_STRING_SETTING(ProxyHost, "Proxy", "ProxyHost")
SEALORA_PORT_SETTING(ProxyPort, "Proxy", "ProxyPort")
SEALORA_STRING_SETTING(ProxyUser, "Proxy", "ProxyUserName")
SEALORA_STRING_SETTING(ProxyPass, "Proxy", "ProxyPassword")
SEALORA_STRING_SETTING(UpdateServer, "Update", "Server")
SEALORA_STRING_SETTING(StationName, "History", "Station")
SEALORA_BOOL_SETTING(UseHistoryServer, "History", "UseServer")
SEALORA_STRING_SETTING(HistoryHost, "History", "Host")
SEALORA_STRING_SETTING(HistoryDatabase, "History", "Database")
SEALORA_STRING_SETTING(HistoryUser, "History", "User")
SEALORA_STRING_SETTING(HistoryPassword, "History", "Password")
SEALORA_BOOL_SETTING(HistoryTls, "History", "TLS")

uint16_t TConfiguration::HistoryPort() const { return ReadPort("History", "Port", kDefaultHistoryPort); }
void TConfiguration::SetHistoryPort(uint16_t Value) {
  Store("History", "Port", std::to_string(Value), Value == kDefaultHistoryPort);
}

int TConfiguration::HistoryRetentionDays() const { return ReadInRange("History", "RetentionDays", 1, 36500, 0); }
void TConfiguration::SetHistoryRetentionDays(int Value) {
  Store("History", "RetentionDays", std::to_string(Value), Value <= 0);
}

namespace {
constexpr int kDefaultOutboxMB = 500;
constexpr int kDefaultOutboxDays = 30;
}  // namespace

int TConfiguration::OutboxMaxMB() const { return ReadInRange("Cloud", "OutboxMaxMB", 1, 1000000, kDefaultOutboxMB); }
void TConfiguration::SetOutboxMaxMB(int Value) {
  Store("Cloud", "OutboxMaxMB", std::to_string(Value), Value == kDefaultOutboxMB);
}
int TConfiguration::OutboxMaxDays() const {
  return ReadInRange("Cloud", "OutboxMaxDays", 1, 36500, kDefaultOutboxDays);
}
void TConfiguration::SetOutboxMaxDays(int Value) {
  Store("Cloud", "OutboxMaxDays", std::to_string(Value), Value == kDefaultOutboxDays);
}

bool TConfiguration::LanguageChosen() const { return FIni.Read("Language", "Lang").has_value(); }

// Any non-empty language is written, "English" too.
std::string TConfiguration::Language() const { return ReadString("Language", "Lang", kDefaultLanguage); }
void TConfiguration::SetLanguage(const std::string& Value) { Store("Language", "Lang", Value, Value.empty()); }

// Only the default subject itself removes the key, so an empty subject survives.
std::string TConfiguration::EmailSubject() const { return ReadString("Email", "EmailSubject", kDefaultSubject); }
void TConfiguration::SetEmailSubject(const std::string& Value) {
  Store("Email", "EmailSubject", Value, Value == kDefaultSubject);
}

std::string TConfiguration::FormatDateTime(TDateTime ADateTime, bool ATwoLines) const {
  return ADateTime.Format(UseUSDateFormat() ? "mm-dd-yyyy" : "dd-mm-yyyy") + (ATwoLines ? "\r\n" : " ") +
         ADateTime.Format("hh:nn:ss");
}

std::string TConfiguration::GetUnitTemperature() const { return UseFahrenheit() ? "\u00B0F" : "\u00B0C"; }

std::string TConfiguration::GetTemperature(double ATemperature) const {
  const double value = UseFahrenheit() ? ATemperature * 9 / 5 + 32 : ATemperature;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  std::string digits(buf, res.ptr);
  if (digits == "-0") digits = "0";
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), ' ');
  return digits + " " + GetUnitTemperature();
}

std::string TConfiguration::GetHumidity(int AHumidity) const { return std::to_string(AHumidity) + " %"; }
