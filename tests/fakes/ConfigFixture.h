#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/TestEnv.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

// Gives each test its own empty settings file and local store as the process-wide ones.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("sealora-cfg");
    UseConfigurationFile(dir / "Settings.cfg");
    UseLocalStore(std::make_unique<TdmDb>(dir / "users.db"));
  }
  void TearDown() override {
    UseLocalStore(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};
