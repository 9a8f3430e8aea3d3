#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/TestEnv.h"
#include "storage/uConfiguration.h"

// Gives each test its own empty settings file as the process-wide settings.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("sealora-cfg");
    UseConfigurationFile(dir / "Settings.cfg");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};
