#include "cli/KeptFirmware.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "firmware/SL47xx.DFU.Secure.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "platform/Folders.h"
#include "platform/TextFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPackage = "package.zip";
constexpr const char* kAbout = "transfer.json";

}  // namespace

std::string KeptFirmwareNote(const TKeptFirmware& AFor) {
  const nlohmann::ordered_json about = {{"bootloader", AFor.Bootloader},
                                        {"model", AFor.Model},
                                        {"version", std::to_string(AFor.Version) + "." + std::to_string(AFor.SubVersion)}};
  return about.dump(2) + "\n";
}

TKeptFirmware ReadKeptFirmwareNote(const std::vector<uint8_t>& ABytes) {
  const auto about = nlohmann::json::parse(ABytes.begin(), ABytes.end(), nullptr, false);
  const auto text = [&](const char* AKey) {
    const auto it = about.find(AKey);
    if (it == about.end() || !it->is_string()) throw std::runtime_error("its description cannot be read");
    return it->get<std::string>();
  };
  if (!about.is_object()) throw std::runtime_error("its description cannot be read");
  TKeptFirmware kept;
  kept.Bootloader = text("bootloader");
  kept.Model = text("model");
  if (!TUpdateInfo::IsBluetoothAddress(kept.Bootloader) || kept.Model.empty())
    throw std::runtime_error("its description cannot be read");
  if (!TUpdateInfo::DecodeFirmwareVersion(text("version"), kept.Version, kept.SubVersion))
    throw std::runtime_error("its description names no version");
  return kept;
}

fs::path KeptFirmwareDir() { return platform::DataDir() / "firmware"; }

void KeepFirmware(const fs::path& ADownloaded, TKeptFirmware AFor) {
  const fs::path dir = KeptFirmwareDir();
  fs::create_directories(dir);
  const fs::path package = dir / kPackage;
  if (fs::absolute(ADownloaded) != fs::absolute(package)) {
    // The temporary folder may be on another file system: copied, then removed.
    std::error_code ec;
    fs::rename(ADownloaded, package, ec);
    if (ec) {
      fs::copy_file(ADownloaded, package, fs::copy_options::overwrite_existing);
      fs::remove(ADownloaded, ec);
    }
  }
  const std::string text = KeptFirmwareNote(AFor);
  platform::WriteFileAtomic(dir / kAbout, platform::Bytes(text.begin(), text.end()), true);
}

void RemoveKeptFirmware() {
  std::error_code ec;
  const fs::path dir = KeptFirmwareDir();
  fs::remove(dir / kPackage, ec);
  fs::remove(dir / kAbout, ec);
  fs::remove(dir, ec);  // only when nothing else is in it
}

std::optional<TKeptFirmware> FindKeptFirmware(std::string& AWhy) {
  AWhy.clear();
  const fs::path dir = KeptFirmwareDir();
  std::error_code ec;
  if (!fs::exists(dir / kAbout, ec) && !fs::exists(dir / kPackage, ec)) return std::nullopt;
  TKeptFirmware kept;
  try {
    const auto bytes = platform::ReadFileBytes(dir / kAbout);
    if (!bytes) throw std::runtime_error("its description is missing");
    kept = ReadKeptFirmwareNote(*bytes);
    kept.Package = dir / kPackage;
    const dfu::Package package = dfu::ReadPackage(dfu::ReadPackageFile(kept.Package.string()));
    const std::string why = dfu::PackageMismatch(package, kept.Version, kept.SubVersion, kept.Model);
    if (!why.empty()) throw std::runtime_error(why);
  } catch (const std::exception& e) {
    AWhy = e.what();
    RemoveKeptFirmware();
    return std::nullopt;
  }
  return kept;
}
