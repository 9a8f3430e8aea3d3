#pragma once
// The firmware update catalogue: whether newer sensor firmware exists, read
// from the version file of the update server, and the download of its
// package. No state: every operation is a class-level function.
#include <filesystem>
#include <string>

class TUpdateInfo {
 public:
  TUpdateInfo() = delete;

  static std::string BRAND_DEFAULT() { return "JQ"; }
  static std::string BRAND_BOOTLOADER() { return "BOOTLOADER"; }
  static std::string BRAND_KWV() { return "KWV"; }
  // The Bluetooth name of a sensor waiting in its bootloader.
  static std::string DEFAULT_DEVICE_NAME() { return "Dfu_SL4xxx"; }
  // Where the version file lies on the update server.
  static std::string VERSION_FILE() { return "/static/slver.txt"; }

  // "major" or "major.minor", whole decimal numbers.
  static bool DecodeFirmwareVersion(const std::string& AStringVersion, int& AVersion, int& ASubVersion);

  struct TOffer {
    int Version = 0;
    int SubVersion = 0;
    std::string Path;         // the package's address
    std::string Message;      // the release notes, a line each, CR LF after each
  };
  // Fetches the version file over HTTPS only and reads the section of the brand
  // ("JQ_SL4720"). True with the offer; false when the file is well-formed and has no
  // section for the brand. Throws std::runtime_error, naming the server's answer, for
  // anything else: no answer, a status but 200, an answer that is no version file or too
  // long, a section without a usable version and HTTPS address.
  static bool CheckNewFirmwareVersion(const std::string& CheckFileURL, const std::string& Brand, TOffer& AOffer);
  // The same on a version file's text, without the network; false for a missing section,
  // a short Url or an undecodable Version.
  static bool ReadVersionFile(const std::string& AText, const std::string& Brand, TOffer& AOffer);
  // The lines of the brand's section, blanks removed, joined by LF; empty when absent.
  static std::string ExtractBrandSection(const std::string& AText, const std::string& Brand);

  // Downloads the package over HTTPS only to a new file "slfirmw_<pid>_<number>.zip" in the
  // temporary folder, created exclusively; the process id keeps it from the clean-up
  // of other processes while this one uses it. Leftovers of processes that are gone
  // are removed first. True with the file's path when an answer with
  // status 200 arrived whole; otherwise the file is removed. Throws
  // std::runtime_error when the server cannot be reached at all.
  static bool DownloadFirmware(const std::string& NewFirmwareURL, std::filesystem::path& LocalFirmwarePath);
  // Removes this process's downloads and those that processes now gone left in the
  // temporary folder; those of running processes stay. Never throws.
  static void DeleteLocalFirmwareFiles(const std::string& AExtension);
  // Whether the offered version is newer than the installed one ("1.9" against 2.0).
  static bool IsNewer(const std::string& AInstalled, int AVersion, int ASubVersion);
  // The bootloader's address: the sensor's with its last byte plus one (FF gives 00); an
  // address whose last byte is not hexadecimal is kept as it is.
  static std::string BootloaderAddress(const std::string& ASensorAddress);
  // The largest package that is downloaded.
  static constexpr size_t kMaxPackageBytes = 8 << 20;
  // The largest version file that is read.
  static constexpr size_t kMaxVersionFileBytes = 1 << 20;
  // Whether the text is a Bluetooth address, six hexadecimal pairs joined by colons.
  static bool IsBluetoothAddress(const std::string& AText);
};
