/*
 * Works out the folders the program reads and writes from environment variables, Qt's standard
 * locations or the running executable. DataDir and DocumentsDir create their folder on every call
 * through EnsureDir. A folder given to UseDataDir overrides the environment for all later DataDir
 * calls.
 */
#include "platform/Folders.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <cstdlib>

namespace platform {
namespace {

std::filesystem::path EnsureDir(std::filesystem::path dir) {
  // Throws std::filesystem::filesystem_error when the folder cannot be made; a folder that already
  // exists is left as it is.
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString());
}

std::filesystem::path& DataDirChosen() {
  // A function-local static, so it is set up on first use whatever order other statics start in;
  // empty means no folder was chosen.
  static std::filesystem::path chosen;
  return chosen;
}

}  // namespace

void UseDataDir(const std::filesystem::path& AFolder) { DataDirChosen() = AFolder; }

std::filesystem::path DataDir() {
  if (!DataDirChosen().empty()) return EnsureDir(DataDirChosen());
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    base = xdg;
  else
    base = HomeDir() / ".local" / "share";
  return EnsureDir(base / "Orvantis");
}

std::filesystem::path DocumentsDir() {
  QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (docs.isEmpty()) return EnsureDir(HomeDir() / "Documents");
  return EnsureDir(std::filesystem::path(docs.toStdString()));
}

std::filesystem::path TempDir() { return std::filesystem::temp_directory_path(); }

std::filesystem::path AppDir() {
  if (QCoreApplication::instance())
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
#ifdef __linux__
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  return std::filesystem::current_path();
}

}  // namespace platform
