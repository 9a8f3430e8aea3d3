/*
 * Tests the settings file behind TConfiguration through its accessors. Each test builds a
 * configuration on a path in the fixture's folder and changes values. It then reads the raw file
 * text, or a second configuration opened on the same path, to see what was saved. The tests pin
 * down several rules: a setter saves at once, values equal to their defaults leave the file while
 * empty section headers stay, and reading tolerates case, CR-LF, comments and bad numbers. They
 * also check that the byte-order mark decides the encoding and that a failed save reaches the
 * caller while the in-memory value is kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Strings.h"

using testenv::Hex;
using testenv::ReadText;
using namespace std::string_literals;

// File() names the settings file inside the fixture's dir; nothing creates it until a setter
// saves, as the first test checks.
class ConfigurationTest : public ConfigFixture {
 protected:
  std::filesystem::path File() const { return dir / "Settings.cfg"; }
};

TEST_F(ConfigurationTest, FreshInstallationReadsDefaults) {
  TConfiguration c(File());
  // Constructing on an absent file only reads defaults; it does not create the file.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(c.Language(), "English");
  EXPECT_EQ(c.SMTPPort(), 587);
  // The proxy port falls back to the same 587 as the SMTP port.
  EXPECT_EQ(c.ProxyPort(), 587);
  EXPECT_EQ(c.EmailSubject(), "SL47xx report");
  EXPECT_FALSE(c.UseCloud());
  EXPECT_EQ(c.CloudAddress(), "");
}

TEST_F(ConfigurationTest, ValuesRoundTripAndDefaultsAreRemoved) {
  {
    TConfiguration c(File());
    c.SetSMTPPort(465);
    c.SetUseCloud(true);
    c.SetCloudAddress("https://cloud.example/api");
    c.SetDefaultUserName("Ann");
    c.SetLanguage("English");
    c.SetEmailSubject("");
    c.SetProxyPass("s3cret value ");
    c.SetProxyPort(8080);
    // Only keys that differ from their defaults are written, under headers in a fixed section
    // order. A value with edge spaces is quoted so the spaces survive, and an empty subject is
    // written as an empty key because empty is not its default. An explicitly set language is
    // written even when it matches what Language() reports by default.
    EXPECT_EQ(ReadText(File()),
              "[SMTP]\nSMTPPort=465\n\n[Cloud]\nUseCloud=1\nOwnCloudAddress=https://cloud.example/api\n\n"
              "[AppSettings]\nUserName=Ann\n\n[Language]\nLang=English\n\n[Email]\nEmailSubject=\n\n"
              "[Proxy]\nProxyPassword=\"s3cret value \"\nProxyPort=8080\n\n");
  }
  TConfiguration c(File());
  EXPECT_EQ(c.SMTPPort(), 465);
  EXPECT_TRUE(c.UseCloud());
  EXPECT_EQ(c.CloudAddress(), "https://cloud.example/api");
  EXPECT_EQ(c.EmailSubject(), "");
  EXPECT_EQ(c.ProxyPass(), "s3cret value ");
  EXPECT_EQ(c.ProxyPort(), 8080);

  c.SetSMTPPort(587);
  c.SetUseCloud(false);
  c.SetEmailSubject("SL47xx report");
  c.SetLanguage("");
  c.SetProxyPort(587);
  // Setting values back to their defaults removes their keys but leaves empty section headers; an
  // empty language also removes its key and still reads back as English.
  EXPECT_EQ(ReadText(File()),
            "[SMTP]\n\n[Cloud]\nOwnCloudAddress=https://cloud.example/api\n\n[AppSettings]\nUserName=Ann\n\n"
            "[Language]\n\n[Email]\n\n[Proxy]\nProxyPassword=\"s3cret value \"\n\n");
  EXPECT_EQ(c.Language(), "English");
  EXPECT_EQ(c.SMTPPort(), 587);
}

TEST_F(ConfigurationTest, ReadingIsForgivingAboutCaseAndBadValues) {
  testenv::WriteBytes(File(), Hex("") );
  // Section names in any case, CR-LF line ends and ';' comments are all accepted, and the same
  // section may appear twice.
  std::string text =
      "[appsettings]\r\nFahrenheit=yes\r\nusdateformat= 1 \r\n[SMTP]\r\nSMTPPort=70000\r\n[Proxy]\r\n"
      "ProxyPort=abc\r\n; a comment\r\nUseProxy=2\r\n[Tutorial]\r\nShow=-9223372036854775808\r\n"
      "[AppSettings]\r\nFahrenheit=9223372036854775808\r\n";
  testenv::WriteBytes(File(), TBytes(text.begin(), text.end()));
  TConfiguration c(File());
  EXPECT_FALSE(c.UseFahrenheit()) << "one past the highest 64-bit number is no number";
  // The padded value is trimmed before it is parsed, so " 1 " counts as true.
  EXPECT_TRUE(c.UseUSDateFormat());
  // A port beyond 16 bits is not refused: 70000 becomes 70000 - 65536 = 4464, exactly what
  // static_cast<uint16_t> gives.
  EXPECT_EQ(c.SMTPPort(), static_cast<uint16_t>(70000));
  // A port that is not a number falls back to the default 587.
  EXPECT_EQ(c.ProxyPort(), 587);
  // Any nonzero number counts as true, so 2 turns the proxy on.
  EXPECT_TRUE(c.UseProxy());
  EXPECT_TRUE(c.ShowTutorial()) << "the lowest 64-bit number is a number";
}

TEST_F(ConfigurationTest, EncodingFollowsTheByteOrderMark) {
  // Without a mark: Windows-1252, written back the same way.
  testenv::WriteBytes(File(), Hex("5B 41 70 70 53 65 74 74 69 6E 67 73 5D 0A 55 73 65 72 4E 61 6D 65 3D 52 E9 6D 79 0A"));
  {
    TConfiguration c(File());
    EXPECT_EQ(c.DefaultUserName(), "R\u00E9my");
    c.SetEmailTo("a@b.c");
    const std::string raw = ReadText(File());
    // Saving keeps the file in its single-byte code page rather than converting the name to UTF-8.
    EXPECT_NE(raw.find("UserName=R\xE9my"), std::string::npos);
  }
  // A name the code page cannot hold moves the file to UTF-8 with a mark rather than losing it.
  {
    TConfiguration c(File());
    c.SetDefaultUserName("\u0141ukasz");
    EXPECT_TRUE(ReadText(File()).starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(TConfiguration(File()).DefaultUserName(), "\u0141ukasz");
  }
  // UTF-16 little endian with its mark stays UTF-16.
  testenv::WriteBytes(File(), Hex("FF FE 5B 00 4C 00 61 00 6E 00 67 00 75 00 61 00 67 00 65 00 5D 00 0A 00 "
                                  "4C 00 61 00 6E 00 67 00 3D 00 44 00 65 00 75 00 74 00 73 00 63 00 68 00 0A 00"));
  TConfiguration c(File());
  EXPECT_EQ(c.Language(), "Deutsch");
  c.SetUseCloud(true);
  const std::string raw = ReadText(File());
  // The s suffix builds a std::string that keeps the embedded NUL bytes; a plain char literal
  // would end at the first one.
  EXPECT_TRUE(raw.starts_with("\xFF\xFE[\0L\0"s));
  EXPECT_EQ(TConfiguration(File()).Language(), "Deutsch");
  EXPECT_TRUE(TConfiguration(File()).UseCloud());
}

TEST_F(ConfigurationTest, FileIsPrivateAndReplacedWhole) {
  TConfiguration c(File());
  c.SetSMTPPass("secret");
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  // Mode 0600 lets only the owner read or write; it is checked on creation and again after a
  // rewrite.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c.SetSMTPUser("me");
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left beside the settings";
}

TEST_F(ConfigurationTest, WriteFailureReachesTheCallerAndMemoryKeepsTheValue) {
  // The parent folder does not exist, so the save throws, yet the getter returns the new value.
  TConfiguration c(dir / "missing-folder" / "Settings.cfg");
  EXPECT_THROW(c.SetCloudAddress("https://x"), std::runtime_error);
  EXPECT_EQ(c.CloudAddress(), "https://x");
}

TEST_F(ConfigurationTest, LineBreaksInAValueCannotInjectSettings) {
  TConfiguration c(File());
  c.SetEmailSubject("Report\n[Cloud]\nUseCloud=1");
  TConfiguration again(File());
  EXPECT_FALSE(again.UseCloud());
  // Line breaks in a value are written as spaces, so the value stays one key and adds no section.
  EXPECT_EQ(again.EmailSubject(), "Report [Cloud] UseCloud=1");
}

TEST_F(ConfigurationTest, DisplayFormats) {
  TConfiguration c(File());
  const auto t = TDateTime::FromParts(2024, 3, 7, 14, 5, 9);
  // Day-month-year by default; passing true puts a CR-LF between the date and the time.
  EXPECT_EQ(c.FormatDateTime(t, false), "07-03-2024 14:05:09");
  EXPECT_EQ(c.FormatDateTime(t, true), "07-03-2024\r\n14:05:09");
  // Temperatures are rounded to whole degrees and right-aligned to three characters: 23.4 gives "
  // 23", -5 gives " -5", and 123 fills the width.
  EXPECT_EQ(c.GetTemperature(23.4), " 23 \u00B0C");
  EXPECT_EQ(c.GetTemperature(-5.0), " -5 \u00B0C");
  EXPECT_EQ(c.GetTemperature(123.0), "123 \u00B0C");
  EXPECT_EQ(c.GetHumidity(45), "45 %");
  c.SetUseUSDateFormat(true);
  c.SetUseFahrenheit(true);
  EXPECT_EQ(c.FormatDateTime(t, false), "03-07-2024 14:05:09");
  // Fahrenheit converts 0 as 0 * 9/5 + 32 = 32.
  EXPECT_EQ(c.GetTemperature(0), " 32 \u00B0F");
  EXPECT_EQ(c.GetUnitTemperature(), "\u00B0F");
}

TEST_F(ConfigurationTest, ValuesAreTrimmedAndEveryStoredValueReadsBackTheSame) {
  // Spaces and tabs around a value, and around the '=', are trimmed when reading.
  const std::string text = "[Cloud]\r\nOwnCloudAddress= https://cloud.example/api \t\r\n[SMTP]\r\nSMTPPort = 465 \r\n";
  testenv::WriteBytes(File(), TBytes(text.begin(), text.end()));
  {
    TConfiguration c(File());
    EXPECT_EQ(c.CloudAddress(), "https://cloud.example/api");
    EXPECT_EQ(c.SMTPPort(), 465);
  }
  // Edge spaces, quotes, CR and tab: whatever the setter keeps must read back identically from a
  // fresh configuration.
  const std::vector<std::string> values = {" lead", "trail ", "  both  ", "\"quoted\"", "\"", "a \"b\" c",
                                           "with\r", "tab\t", "plain"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    TConfiguration c(File());
    c.SetSMTPPass(v);
    const std::string stored = c.SMTPPass();
    EXPECT_EQ(TConfiguration(File()).SMTPPass(), stored);
    EXPECT_EQ(strs::TrimControl(stored), strs::TrimControl(v)) << "nothing but a line break is changed";
  }
}

TEST_F(ConfigurationTest, AFileThatCannotBeReadIsNeverOverwritten) {
  // A folder where the file should be: it exists but cannot be read (file permissions do not stop root).
  std::filesystem::create_directory(File());
  TConfiguration c(File());
  EXPECT_NE(c.LoadError().find(File().string()), std::string::npos) << c.LoadError();
  EXPECT_EQ(c.Language(), "English") << "the defaults serve meanwhile";
  try {
    c.SetUseCloud(true);
    ADD_FAILURE() << "the change cannot be saved";
  } catch (const std::runtime_error& e) {
    // The failed save throws the same message that LoadError recorded, and the directory is left
    // in place.
    EXPECT_EQ(std::string(e.what()), c.LoadError());
  }
  EXPECT_TRUE(c.UseCloud()) << "the memory copy keeps the new value";
  EXPECT_TRUE(std::filesystem::is_directory(File()));
}

TEST_F(ConfigurationTest, ChangesKeptInMemoryLeaveTheFileAlone) {
  TConfiguration c(File());
  c.SetSMTPPass("secret");
  const std::string before = ReadText(File());
  // After KeepChangesInMemory, setters change only the values in memory; the file keeps the bytes
  // saved before.
  c.KeepChangesInMemory();
  c.SetUseCloud(true);
  c.SetCloudAddress("http://127.0.0.1:9");
  EXPECT_TRUE(c.UseCloud());
  EXPECT_EQ(ReadText(File()), before);
}

TEST_F(ConfigurationTest, TemporaryFilesOfKilledWritersAreRemovedAtStart) {
  // A process that has ended leaves a stale file; ours and those of live processes stay.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  // Temporary names are the file name, a dot, a process id, a dash and a suffix. Only the file
  // whose process has ended is deleted at construction.
  const auto stale = dir / ("Settings.cfg." + std::to_string(gone) + "-a1B2c3");
  const auto mine = dir / ("Settings.cfg." + std::to_string(getpid()) + "-a1B2c3");
  // Process 1 runs for as long as the system does, so its file counts as live.
  const auto live = dir / "Settings.cfg.1-a1B2c3";
  // A name outside the temporary pattern is never touched.
  const auto other = dir / "Settings.cfg.bak";
  for (const auto& f : {stale, mine, live, other}) testenv::WriteBytes(f, Hex("41"));
  TConfiguration c(File());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(ConfigurationTest, TheOutboxLimitsKeepToTheirRange) {
  const std::string text = "[Cloud]\nOutboxMaxMB=0\nOutboxMaxDays=36501\n";
  testenv::WriteBytes(File(), TBytes(text.begin(), text.end()));
  TConfiguration c(File());
  // Zero megabytes and 36501 days are both out of range, so they read as the defaults of 500 and
  // 30.
  EXPECT_EQ(c.OutboxMaxMB(), 500) << "out of range reads as the default";
  EXPECT_EQ(c.OutboxMaxDays(), 30);
  c.SetOutboxMaxMB(2048);
  c.SetOutboxMaxDays(7);
  EXPECT_EQ(TConfiguration(File()).OutboxMaxMB(), 2048);
  EXPECT_EQ(TConfiguration(File()).OutboxMaxDays(), 7);
  c.SetOutboxMaxMB(500);
  c.SetOutboxMaxDays(30);
  // Once both limits are back at their defaults, only the empty [Cloud] header remains.
  EXPECT_EQ(ReadText(File()), "[Cloud]\n\n") << "the defaults are not written";
}
