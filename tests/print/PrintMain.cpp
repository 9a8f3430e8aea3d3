// Entry point of the printing tests: a GUI application (pages need its fonts) on the offscreen
// platform, and a private home so that no test reads or writes the user's files.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <filesystem>

#include "fakes/TestEnv.h"
#include "platform/MainThread.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path home = testenv::MakeTempDir("sealora-print-home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);  // the programs' logs
  setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
  std::filesystem::create_directories(home / "tmp");
  setenv("TMPDIR", (home / "tmp").c_str(), 1);
  QGuiApplication app(argc, argv);
  platform::InitMainThread();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
