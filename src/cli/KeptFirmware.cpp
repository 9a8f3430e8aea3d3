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
  const nlohmann::ordered_json about = {{"bootloader", AFor.Bootloader},
                                        {"model", AFor.Model},
                                        {"version", std::to_string(AFor.Version) + "." + std::to_string(AFor.SubVersion)}};
  const std::string text = about.dump(2) + "\n";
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
  kept.Package = dir / kPackage;
  try {
    const auto bytes = platform::ReadFileBytes(dir / kAbout);
    if (!bytes) throw std::runtime_error("its description is missing");
    const auto about = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!about.is_object() || !about.value("bootloader", nlohmann::json()).is_string() ||
        !about.value("model", nlohmann::json()).is_string() || !about.value("version", nlohmann::json()).is_string())
      throw std::runtime_error("its description cannot be read");
    kept.Bootloader = about["bootloader"].get<std::string>();
    kept.Model = about["model"].get<std::string>();
    const std::string version = about["version"].get<std::string>();
    if (!TUpdateInfo::IsBluetoothAddress(kept.Bootloader) || kept.Model.empty())
      throw std::runtime_error("its description cannot be read");
    size_t dot = 0;
    try {
      kept.Version = std::stoi(version, &dot);
      if (dot >= version.size() || version[dot] != '.') throw std::invalid_argument(version);
      size_t end = 0;
      kept.SubVersion = std::stoi(version.substr(dot + 1), &end);
      if (end != version.size() - dot - 1 || kept.Version < 0 || kept.SubVersion < 0) throw std::invalid_argument(version);
    } catch (const std::logic_error&) {
      throw std::runtime_error("its description names no version");
    }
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
