// The program's log: where it goes, its lines, its rotation, and that it never stops the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "fakes/TestEnv.h"
#include "platform/Log.h"

namespace fs = std::filesystem;

namespace {

// Fixture: each test gets a fresh temporary folder and keeps the values of XDG_STATE_HOME and
// HOME, so a test may change them freely and TearDown puts them back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("sealora-log");
    for (const char* name : {"XDG_STATE_HOME", "HOME"})
      if (const char* v = std::getenv(name)) saved[name] = v;
  }
  void TearDown() override {
    // The log is stopped before the folder is removed, so it no longer writes into dir while it is
    // deleted.
    platform::StopLog();
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      // A variable that was unset before the test is unset again rather than set to an empty
      // string, so the next test sees the environment as it was.
      if (saved.contains(name))
        setenv(name, saved[name].c_str(), 1);
      else
        unsetenv(name);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Reads the file line by line without the line ends; a missing file gives an empty vector
  // because the first getline already fails.
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path dir;
  std::map<std::string, std::string> saved;
};

}  // namespace

TEST_F(LogTest, GoesWhereXdgStateHomeSaysInLinesOfTimeLevelSourceAndText) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // XDG_STATE_HOME, unset when empty
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"XDG_STATE_HOME", (dir / "state").string(), dir / "state" / "sealora"},
      {"unset: under HOME", std::nullopt, dir / "home" / ".local" / "state" / "sealora"},
      {"empty: under HOME", std::string(), dir / "home" / ".local" / "state" / "sealora"},
      {"relative, which the standard ignores", std::string("state"), dir / "home" / ".local" / "state" / "sealora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is set in every case so the fallback under HOME/.local/state lands inside the temporary
    // folder.
    setenv("HOME", (dir / "home").c_str(), 1);
    if (c.state)
      setenv("XDG_STATE_HOME", c.state->c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::LogDir(), c.expected);
    // With default options StartLog takes its folder from the environment, the same one LogDir
    // just reported.
    platform::StartLog({});
    EXPECT_EQ(platform::LogFile(), c.expected / "sealora.log");
    platform::LogInfo("test", "started");
    // The log is stopped in each case so the next case starts it afresh under the changed
    // environment.
    platform::StopLog();
    EXPECT_TRUE(fs::exists(c.expected / "sealora.log"));
  }
  // With an explicit Dir the environment is not consulted, and echo off keeps the error below out
  // of standard error.
  platform::StartLog({.Dir = dir / "lines", .EchoToStderr = false});
  platform::LogError("cli", "Can't open port /dev/ttyUSB0: no such file");
  platform::LogWarning("window", "two\nlines\x1B[2J");  // one line, and nothing for the terminal
  platform::Log(platform::LogLevel::Debug, "qt", "a message of Qt's");
  const auto lines = Lines(dir / "lines" / "sealora.log");
  ASSERT_EQ(lines.size(), 3u);
  // The timestamp: date and time to the millisecond, the offset from UTC, then one space.
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + "ERROR cli: Can't open port /dev/ttyUSB0: no such file")))
      << lines[0];
  // The newline and escape character are written out as \x0A and \x1B, so one message stays one
  // line; the pattern doubles each backslash to match a literal one.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + R"(WARNING window: two\\x0Alines\\x1B\[2J)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + "DEBUG qt: a message of Qt's"))) << lines[2];
}

TEST_F(LogTest, WarningsAndErrorsGoToStandardErrorToo) {
  platform::StartLog({.Dir = dir, .Program = "sealora"});
  testing::internal::CaptureStderr();
  // Info is not echoed; only the warning and the error reach standard error, each prefixed with
  // Program and a colon.
  platform::LogInfo("window", "connected");
  platform::LogWarning("window", "a warning");
  platform::LogError("window", "an error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sealora: a warning\nsealora: an error\n");
  platform::StopLog();
  // With EchoToStderr off even an error stays out of standard error.
  platform::StartLog({.Dir = dir, .EchoToStderr = false});
  testing::internal::CaptureStderr();
  platform::LogError("cli", "said by the program itself");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, IsRotatedBySizeKeepingTheNewestFiles) {
  // Each line is about a hundred bytes (timestamp, level, source and 56 or 57 characters of text),
  // so 100 lines fill roughly ten files of 1000 bytes, far more rotations than the three kept.
  platform::StartLog({.Dir = dir, .EchoToStderr = false, .MaxBytes = 1000, .Keep = 3});
  for (int i = 0; i < 100; ++i) platform::LogInfo("test", "line " + std::to_string(i) + std::string(50, '.'));
  const fs::path log = dir / "sealora.log";
  std::vector<std::string> all;
  // Read oldest first (.3, .2, .1, then the current file), so all ends up in the order the lines
  // were written.
  for (const fs::path& p : {fs::path(log.string() + ".3"), fs::path(log.string() + ".2"),
                            fs::path(log.string() + ".1"), log}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), 1000u) << p;
    for (const auto& line : Lines(p)) all.push_back(line);
  }
  EXPECT_FALSE(fs::exists(log.string() + ".4")) << "three rotated files are kept";
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find("line 99."), std::string::npos) << "the newest line is in sealora.log";
  // What is kept runs on without a gap: the oldest lines went, none in between.
  const int first = std::stoi(all.front().substr(all.front().find("line ") + 5));
  // Each following line must carry the next number after first.
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_NE(all[i].find("line " + std::to_string(first + static_cast<int>(i)) + "."), std::string::npos) << all[i];
}

// Each case points the log at a place where opening or writing fails; twenty errors with MaxBytes
// 100 also drive rotation while every write fails.
TEST_F(LogTest, AFailureToWriteNeverStopsTheProgram) {
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // the log's folder
  };
  const std::vector<Case> cases = {
      {"a full disk",
       [&] {
         fs::create_directories(dir / "full");
         // Every write to /dev/full fails for lack of space.
         fs::create_symlink("/dev/full", dir / "full" / "sealora.log");
         return dir / "full";
       }},
      {"a file where the folder should be",
       [&] {
         // A one-byte file stands where the log's folder would have to be created.
         testenv::WriteBytes(dir / "blocked", testenv::Hex("00"));
         return dir / "blocked" / "sealora";
       }},
      {"a folder where the file should be",
       [&] {
         // A folder named sealora.log cannot be opened as the log file.
         fs::create_directories(dir / "odd" / "sealora.log");
         return dir / "odd";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StartLog({.Dir = c.arrange(), .EchoToStderr = false, .MaxBytes = 100});
    for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(platform::LogError("test", "nowhere to go " + std::to_string(i)));
    platform::StopLog();
  }
}
