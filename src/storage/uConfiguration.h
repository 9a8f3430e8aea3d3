#pragma once
// The user's settings, kept in Settings.cfg. Every change rewrites the whole
// file at once, and a value equal to its default is removed from it.
// Only the main thread uses the settings.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "model/SL47xx.Data.Types.h"
#include "platform/IniFile.h"
#include "platform/TextFile.h"

class TConfiguration {
 public:
  explicit TConfiguration(std::filesystem::path AConfigFile);

  std::string PhoneID() const;
  void SetPhoneID(const std::string& Value);
  bool ShowTutorial() const;
  void SetShowTutorial(bool Value);
  std::string RegisteredDevice() const;
  void SetRegisteredDevice(const std::string& Value);
  bool UseFahrenheit() const;
  void SetUseFahrenheit(bool Value);
  bool UseUSDateFormat() const;
  void SetUseUSDateFormat(bool Value);
  std::string DefaultUserName() const;
  void SetDefaultUserName(const std::string& Value);
  std::string Language() const;
  void SetLanguage(const std::string& Value);
  bool UseCloud() const;
  void SetUseCloud(bool Value);
  bool UseDefaultCloudBaseAddress() const;
  void SetUseDefaultCloudBaseAddress(bool Value);
  std::string CloudAddress() const;
  void SetCloudAddress(const std::string& Value);
  bool UseCloudMonitoring() const;
  void SetUseCloudMonitoring(bool Value);
  bool CloudSendLocation() const;
  void SetCloudSendLocation(bool Value);
  bool UseSMTP() const;
  void SetUseSMTP(bool Value);
  std::string SMTPHost() const;
  void SetSMTPHost(const std::string& Value);
  uint16_t SMTPPort() const;
  void SetSMTPPort(uint16_t Value);
  std::string SMTPUser() const;
  void SetSMTPUser(const std::string& Value);
  std::string SMTPPass() const;
  void SetSMTPPass(const std::string& Value);
  std::string EmailTo() const;
  void SetEmailTo(const std::string& Value);
  std::string EmailSubject() const;
  void SetEmailSubject(const std::string& Value);
  bool UseProxy() const;
  void SetUseProxy(bool Value);
  std::string ProxyHost() const;
  void SetProxyHost(const std::string& Value);
  uint16_t ProxyPort() const;
  void SetProxyPort(uint16_t Value);
  std::string ProxyUser() const;
  void SetProxyUser(const std::string& Value);
  std::string ProxyPass() const;
  void SetProxyPass(const std::string& Value);
  // The firmware update server, such as "https://updates.example.com"; empty: none set up.
  std::string UpdateServer() const;
  void SetUpdateServer(const std::string& Value);

  // The history: this station's name (the computer's when empty), how many days are kept
  // (0: everything), and the PostgreSQL server that several stations share.
  std::string StationName() const;
  void SetStationName(const std::string& Value);
  int HistoryRetentionDays() const;
  void SetHistoryRetentionDays(int Value);
  bool UseHistoryServer() const;
  void SetUseHistoryServer(bool Value);
  std::string HistoryHost() const;
  void SetHistoryHost(const std::string& Value);
  uint16_t HistoryPort() const;  // 5432 unless set
  void SetHistoryPort(uint16_t Value);
  std::string HistoryDatabase() const;
  void SetHistoryDatabase(const std::string& Value);
  std::string HistoryUser() const;
  void SetHistoryUser(const std::string& Value);
  std::string HistoryPassword() const;
  void SetHistoryPassword(const std::string& Value);
  bool HistoryTls() const;
  void SetHistoryTls(bool Value);
  // Whether a language has been chosen (or taken from the system at the first start).
  bool LanguageChosen() const;
  // The cloud outbox's limits: records beyond them are dropped, oldest first.
  int OutboxMaxMB() const;  // 500 unless set
  void SetOutboxMaxMB(int Value);
  int OutboxMaxDays() const;  // 30 unless set
  void SetOutboxMaxDays(int Value);

  // "dd-mm-yyyy hh:nn:ss" (month first with UseUSDateFormat); CR LF instead of
  // the blank with ATwoLines.
  std::string FormatDateTime(TDateTime ADateTime, bool ATwoLines) const;
  // Degrees Celsius shown in the chosen unit: "%3.0f " and the unit.
  std::string GetTemperature(double ATemperature) const;
  std::string GetUnitTemperature() const;
  std::string GetHumidity(int AHumidity) const;

  const std::filesystem::path& FileName() const { return FPath; }
  // Why the file could not be read, naming it; empty when it was read or did
  // not exist. Such a file is never overwritten: every change then stays in
  // memory and its setter throws this message.
  const std::string& LoadError() const { return FLoadError; }
  // From now on changes stay in memory and the file is left as it is.
  void KeepChangesInMemory() { FInMemory = true; }

 private:
  std::string ReadString(const char* Section, const char* Key, const std::string& Default) const;
  bool ReadBool(const char* Section, const char* Key) const;
  uint16_t ReadPort(const char* Section, const char* Key, uint16_t Default) const;
  // A whole number from Low to High; anything else reads as Default.
  int ReadInRange(const char* Section, const char* Key, int Low, int High, int Default) const;
  // Stores the value, or removes the key when removeKey, then rewrites the file.
  void Store(const char* Section, const char* Key, const std::string& Value, bool removeKey);
  void Save();

  std::filesystem::path FPath;
  platform::IniFile FIni;
  platform::TextEncoding FEncoding = platform::TextEncoding::Cp1252;
  std::string FLoadError;
  bool FInMemory = false;
};

// Settings.cfg in the data folder, made empty when it is missing.
std::filesystem::path DefaultConfigFilePath();

// The one settings object of the process; made from DefaultConfigFilePath
// on first use unless UseConfigurationFile chose another file.
TConfiguration& Configuration();
void UseConfigurationFile(const std::filesystem::path& AConfigFile);
