// Test entry point: a Qt core application for the event loop, and a private
// home so that no test reads or writes the user's own files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/MainThread.h"
#include "fakes/TestEnv.h"

int main(int argc, char** argv) {
  const std::filesystem::path home = testenv::MakeTempDir("sealora-test-home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);  // the programs' logs
  setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
  std::filesystem::create_directories(home / "tmp");
  setenv("TMPDIR", (home / "tmp").c_str(), 1);  // temporary files of the tests stay in their home
  QCoreApplication app(argc, argv);
  platform::InitMainThread();
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
