#pragma once
// Stateless helpers shared by every part of the program: byte encodings of the
// sensor protocol, device naming rules, files and folders, the cloud address
// and server check, and display formats.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/DeviceClock.h"
#include "model/SL47xx.Data.Types.h"
#include "platform/HttpClient.h"

class TGlobals {
 public:
  TGlobals() = delete;

  // Byte encodings: integers big-endian; past the end of a buffer reads as 0.
  static TBytes UInt8_ToData(uint8_t Value);
  static TBytes UInt16_ToData(uint16_t Value);
  static TBytes UInt32_ToData(uint32_t Value);
  // The text in the wire code page, no length, no terminator.
  static TBytes String_ToData(std::string_view Value);
  static uint8_t DataTo_UInt8(const TBytes& AData, size_t AStartByte);
  static int8_t DataTo_Int8(const TBytes& AData, size_t AStartByte);
  static uint16_t DataTo_UInt16(const TBytes& AData, size_t AStartByte);
  static int16_t DataTo_Int16(const TBytes& AData, size_t AStartByte);
  static uint32_t DataTo_UInt32(const TBytes& AData, size_t AStartByte);
  static int32_t DataTo_Int32(const TBytes& AData, size_t AStartByte);
  // The whole buffer decoded, trimmed of characters with codes 0 to 32 at both ends.
  static std::string DataTo_String(const TBytes& AData);
  // At most MaxRead bytes from AIndex, ending before the first 00 or FF byte.
  static std::string DataTo_String(const TBytes& AData, size_t AIndex, size_t MaxRead);

  // Device clock: whole seconds since 2019-01-01 00:00:00 of the host's wall clock.
  static constexpr int64_t DeviceEpoch = deviceclock::kEpoch;
  static uint32_t EncodeDateTimeInt(TDateTime ADateTime);
  static TBytes EncodeDateTime(TDateTime ADateTime, bool FixTime);
  static TDateTime DecodeDateTime(uint32_t AData);
  static TDateTime DecodeDateTime(const TBytes& ABytes, size_t AStartByte);

  // Device names: model, "_", user part.
  static std::string GetRODevNamePart(std::string_view ADevName);
  static std::string GetRWDevNamePart(std::string_view ADevName);
  static bool IsSL4720(std::string_view ADeviceName);

  // Files and folders.
  static std::filesystem::path GetAppDir();
  static std::filesystem::path GetDataDir();
  static std::filesystem::path GetConfigFilePath();
  static std::filesystem::path GetExportDir();

  // The installation identifier, made once and kept in the settings.
  static std::string GetPhoneID();
  static std::string GeneratePhoneID();
  static std::string Version();

  static std::string GetCloudBaseAddress(bool UseInsecureAddress);
  // Whether the address answers /info as a cloud server of this system. Never throws.
  static bool IsSL47ServerCorrect(const std::string& AAddress);
  // The same through the given proxy; safe on any thread.
  static bool IsSL47ServerCorrect(const std::string& AAddress, const platform::HttpProxy& AProxy);
  // The same with the reason: a server that did not answer at all may be back later, one
  // that answered wrongly is not this system's.
  enum class TServerCheck { Correct, Wrong, Unreachable };
  static TServerCheck CheckSL47Server(const std::string& AAddress, const platform::HttpProxy& AProxy);
  // The proxy of the settings when UseProxy is on, else none. Main thread.
  static platform::HttpProxy ConfiguredProxy();
  // The verdict of the check on an /info answer, without the network.
  static bool IsSL47ServerInfo(long Status, const std::string& Body);
  static std::string FormatCloudDate(TDateTime ADateTime);

  static std::string FormatDirection(int ADirection);
  static std::string FormatThreshold(float AThreshold);
  static int BatteryLevelToImageIndex(int AbatteryLevel);

  // Layout and colours from colors.ini in the data folder.
  static std::string LayoutName();
  static uint32_t ColorToolBar();
  static uint32_t ColorChart();
  static uint32_t ColorPanelHeader();
};
