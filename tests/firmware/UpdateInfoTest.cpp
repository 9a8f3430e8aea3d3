// The firmware update catalogue: versions, the version file, and downloads from a test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpdateServer.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.UpdateInfo.h"
#include "platform/Folders.h"

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(UpdateInfo, DecodeFirmwareVersion) {
  struct Case {
    const char* text;
    bool ok;
    int major, minor;
  };
  const Case cases[] = {{"4", true, 4, 0},  {"2.3", true, 2, 3}, {"1.10", true, 1, 10}, {"4.x", false, 0, 0},
                        {"1.2.3", false, 0, 0}, {"", false, 0, 0}, {".5", false, 0, 0},   {"-1", false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -7 so that a success which leaves an output unwritten fails the comparison instead
    // of matching a default zero; outputs are only checked for cases expected to decode.
    int major = -7, minor = -7;
    EXPECT_EQ(TUpdateInfo::DecodeFirmwareVersion(c.text, major, minor), c.ok);
    if (c.ok) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    }
  }
  // IsNewer is true only when the given major.minor is above the text's version: 2.0 beats 1.9,
  // while an equal 2.0 gives false.
  EXPECT_TRUE(TUpdateInfo::IsNewer("1.9", 2, 0));
  EXPECT_FALSE(TUpdateInfo::IsNewer("2.0", 1, 9));
  EXPECT_FALSE(TUpdateInfo::IsNewer("2.0", 2, 0));
  // The last byte of the address goes up by one, wraps FF to 00 and comes back upper case (0a
  // gives 0B); text that is not an address passes through unchanged.
  EXPECT_EQ(TUpdateInfo::BootloaderAddress("C4:7F:51:12:34:FF"), "C4:7F:51:12:34:00");
  EXPECT_EQ(TUpdateInfo::BootloaderAddress("C4:7F:51:12:34:0a"), "C4:7F:51:12:34:0B");
  EXPECT_EQ(TUpdateInfo::BootloaderAddress("Dfu_SL4xxx"), "Dfu_SL4xxx");
}

// The file uses CRLF endings, a ';' comment line and padded values ("  Version=2.3 "); note keys
// match TXT1 and txt2 alike, and each note is kept with a CRLF after it.
TEST(UpdateInfo, TheVersionFileSectionOfTheBrand) {
  const std::string file =
      "; versions\r\n[JQ_SL4710]\r\n  Version=2.3 \r\nUrl=https://up.example.org/fw/a.zip\r\nTXT1=Fixes\r\n"
      "txt2=Faster\r\n[JQ_SL4720]\r\nVersion=9.9\r\nUrl=https://up.example.org/fw/b.zip\r\nTXT1=Other\r\n"
      "[jq_sl4711]\r\nVersion=3\r\nUrl=https://up.example.org/fw/c.zip\r\n[JQ]\r\nVersion=4\r\n"
      "Url=http://x.y/z.z\r\n";
  TUpdateInfo::TOffer offer;
  ASSERT_TRUE(TUpdateInfo::ReadVersionFile(file, "JQ_SL4710", offer));
  EXPECT_EQ(offer.Version, 2);
  EXPECT_EQ(offer.SubVersion, 3);
  EXPECT_EQ(offer.Path, "https://up.example.org/fw/a.zip");
  EXPECT_EQ(offer.Message, "Fixes\r\nFaster\r\n") << "the notes of the section asked for only";
  // Section names match case-sensitively, so the lower-case [jq_sl4711] is never found for
  // JQ_SL4711.
  EXPECT_FALSE(TUpdateInfo::ReadVersionFile(file, "JQ_SL4711", offer)) << "headers in the file are upper case";
  ASSERT_TRUE(TUpdateInfo::ReadVersionFile(file, "", offer)) << "no brand: [JQ]";
  EXPECT_EQ(offer.Version, 4);
  EXPECT_EQ(offer.Path, "http://x.y/z.z") << "14 characters are enough";
  // A Url of 13 characters is refused while 14 is accepted, yet offer.Path is still written before
  // the refusal.
  EXPECT_FALSE(TUpdateInfo::ReadVersionFile("[JQ]\nVersion=4\nUrl=http://x.y/zz\n", "", offer)) << "13 are not";
  EXPECT_EQ(offer.Path, "http://x.y/zz") << "filled all the same";
  EXPECT_FALSE(TUpdateInfo::ReadVersionFile("[JQ]\nVersion=4.x\nUrl=http://x.y/z.zip\n", "", offer));
  EXPECT_FALSE(TUpdateInfo::ReadVersionFile("", "JQ_SL4710", offer));
  // Saved with a UTF-8 byte-order mark: the first section is found all the same.
  ASSERT_TRUE(TUpdateInfo::ReadVersionFile("\xEF\xBB\xBF" + file.substr(file.find('[')), "JQ_SL4710", offer));
  EXPECT_EQ(offer.Version, 2);
  EXPECT_EQ(offer.SubVersion, 3);
}

TEST(UpdateInfo, BluetoothAddresses) {
  EXPECT_TRUE(TUpdateInfo::IsBluetoothAddress("C4:7F:51:12:34:56"));
  EXPECT_TRUE(TUpdateInfo::IsBluetoothAddress("c4:7f:51:12:34:0a"));
  for (const char* no :
       {"/dev/ttyUSB1", "", "C4:7F:51:12:34", "C4:7F:51:12:34:5G", "C4-7F-51-12-34-56", "C4:7F:51:12:34:567"})
    EXPECT_FALSE(TUpdateInfo::IsBluetoothAddress(no)) << no;
}

namespace {

class UpdateServerTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    base = server.Start();
    trust = std::make_unique<testenv::TrustedCa>(server.CaFile());
    server.Put("/static/slver.txt", "[JQ_SL4720]\nVersion=1.5\nUrl=" + base + "/fw/p.zip\nTXT1=Better\n");
    server.Put("/fw/p.zip", std::vector<uint8_t>(200000, 0x5A));
    TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
  }
  // Counts only files whose names begin with slfirmw_, so other files in the temp folder never
  // make a test fail.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(platform::TempDir()))
      if (e.path().filename().string().rfind("slfirmw_", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  sim::UpdateServer server;
  std::string base;
  std::unique_ptr<testenv::TrustedCa> trust;
};

// The message of what AAction throws, or "no error".
std::string Error(const std::function<void()>& AAction) {
  // Only std::exception and its subclasses are turned into a message; anything else propagates out
  // of the test.
  try {
    AAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST_F(UpdateServerTest, CheckAgainstTheServerAndItsFaults) {
  TUpdateInfo::TOffer offer;
  ASSERT_TRUE(TUpdateInfo::CheckNewFirmwareVersion(base + "/static/slver.txt", "JQ_SL4720", offer));
  EXPECT_EQ(offer.Version, 1);
  EXPECT_EQ(offer.SubVersion, 5);
  // Ten redirects still reach the file; the hostile-server test shows that eleven are refused.
  server.SetRedirects(10);
  EXPECT_TRUE(TUpdateInfo::CheckNewFirmwareVersion(base + "/static/slver.txt", "JQ_SL4720", offer))
      << "ten redirects are followed";
  server.SetRedirects(0);
  EXPECT_FALSE(TUpdateInfo::CheckNewFirmwareVersion(base + "/static/slver.txt", "JQ_SL4710", offer))
      << "a well-formed version file without the model's section offers nothing";
  // With the server stopped the check must throw instead of returning false, since false would
  // read as no newer firmware.
  server.Stop();
  EXPECT_THROW(TUpdateInfo::CheckNewFirmwareVersion(base + "/static/slver.txt", "JQ_SL4720", offer),
               std::runtime_error)
      << "a server that cannot be reached is an error, not firmware that is current";
}

// Only a well-formed version file over HTTPS decides; every other answer is an error that says what came.
TEST_F(UpdateServerTest, AHostileOrBrokenServerIsAnErrorNeverCurrentFirmware) {
  const std::string file = "/static/slver.txt";
  // Serves the same path over plain HTTP, so any request reaching it shows in its Count.
  sim::UpdateServer plain(false);  // speaks plain HTTP
  const std::string plainBase = plain.Start();
  plain.Put(file, "[JQ_SL4720]\nVersion=1.5\nUrl=" + base + "/fw/p.zip\n");
  sim::UpdateServer stranger;  // HTTPS with an authority nobody trusts
  const std::string strangerBase = stranger.Start();
  stranger.Put(file, "[JQ_SL4720]\nVersion=1.5\nUrl=" + strangerBase + "/fw/p.zip\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::string error;  // a part of the message
  };
  // Each case arranges one fault on the shared server and names a fragment the error message must
  // contain.
  const std::vector<Case> cases = {
      {"404", [&] { server.SetFault(file, sim::UpdateServer::Fault::Missing); }, base + file, "HTTP status 404"},
      {"500", [&] { server.SetFault(file, sim::UpdateServer::Fault::ServerError); }, base + file, "HTTP status 500"},
      {"captive portal",
       [&] { server.Put(file, "<html><head><meta http-equiv=\"refresh\" content=\"0\"></head></html>\n"); },
       base + file, "not a version file"},
      {"binary junk", [&] { server.Put(file, std::vector<uint8_t>{'[', 'J', ']', 0, 1, 2}); }, base + file,
       "not a version file"},
      {"100 MiB", [&] { server.SetFault(file, sim::UpdateServer::Fault::Huge); }, base + file, "longer than"},
      {"endless", [&] { server.SetFault(file, sim::UpdateServer::Fault::Endless); }, base + file, "longer than"},
      {"eleven redirects", [&] { server.SetRedirects(11); }, base + file, "redirects"},
      {"redirect loop", [&] { server.SetRedirect(file, file); }, base + file, "redirects"},
      {"redirect to HTTP", [&] { server.SetRedirect(file, plainBase + file); }, base + file, "not HTTPS"},
      {"catalogue over HTTP", [] {}, plainBase + file, "not HTTPS"},
      {"package over HTTP",
       [&] { server.Put(file, "[JQ_SL4720]\nVersion=1.5\nUrl=http://127.0.0.1:1/fw/p.zip\n"); }, base + file,
       "not HTTPS"},
      {"self-signed certificate", [] {}, strangerBase + file, "cannot be reached"},
      {"section without a version", [&] { server.Put(file, "[JQ_SL4720]\nVersion=next\nUrl=" + base + "/fw/p.zip\n"); },
       base + file, "no usable version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults, redirects and file contents from the previous case stay on the shared server, so all
    // are reset before each arrange runs.
    server.SetFault(file, sim::UpdateServer::Fault::None);
    server.SetRedirects(0);
    server.SetRedirect(file, {});
    server.Put(file, "[JQ_SL4720]\nVersion=1.5\nUrl=" + base + "/fw/p.zip\nTXT1=Better\n");
    c.arrange();
    TUpdateInfo::TOffer offer;
    EXPECT_THAT(Error([&] { TUpdateInfo::CheckNewFirmwareVersion(c.url, "JQ_SL4720", offer); }),
                ::testing::HasSubstr(c.error));
  }
  // A zero count shows that HTTP URLs and HTTP redirect targets are refused before any request is
  // sent.
  EXPECT_EQ(plain.Count(file), 0u) << "nothing is fetched over plain HTTP";
  // A download is refused the same way.
  std::filesystem::path local;
  // The package redirects to plain HTTP, so the first download must fail on HTTPS and the second
  // on its HTTP URL.
  server.SetRedirect("/fw/p.zip", plainBase + "/fw/p.zip");
  EXPECT_THAT(Error([&] { TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", local); }), ::testing::HasSubstr("HTTPS"));
  EXPECT_THAT(Error([&] { TUpdateInfo::DownloadFirmware(plainBase + "/fw/p.zip", local); }),
              ::testing::HasSubstr("not HTTPS"));
  EXPECT_TRUE(Downloads().empty());
}

// Two downloads of one URL land in different files, and cleanup removes only the slfirmw_ ones,
// leaving other-firmware.zip in place.
TEST_F(UpdateServerTest, DownloadsAreFreshFilesAndFailuresLeaveNone) {
  fs::path first, second;
  ASSERT_TRUE(TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", first));
  ASSERT_TRUE(TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::file_size(first), 200000u);
  const fs::path other = platform::TempDir() / "other-firmware.zip";
  testenv::WriteBytes(other, {1, 2, 3});
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(fs::exists(other));
  fs::remove(other);

  fs::path failed;
  // A 500 answer gives false while a body cut short throws; in both cases no partial or error-page
  // file may remain.
  server.SetFault("/fw/p.zip", sim::UpdateServer::Fault::ServerError);
  EXPECT_FALSE(TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", failed));
  EXPECT_TRUE(Downloads().empty()) << "an error page is never taken for a package";
  server.SetFault("/fw/p.zip", sim::UpdateServer::Fault::CutShort);
  EXPECT_THROW(TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", failed), std::runtime_error);
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(UpdateServerTest, OnlyDownloadsThatNoRunningProcessUsesAreRemoved) {
  // A process that is gone, and one still running (a CLI in the middle of its update).
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  // The second child blocks reading this pipe; it only gets end-of-file and exits once the parent
  // closes the write end.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t running = fork();
  if (running == 0) {
    char c;
    close(hold[1]);
    (void)!read(hold[0], &c, 1);  // until the test lets go
    _exit(0);
  }
  ASSERT_GT(running, 0);
  // The parent keeps only the write end, so closing it later is the one signal that lets the child
  // go.
  close(hold[0]);
  const auto file = [](const std::string& name) {
    const fs::path p = platform::TempDir() / name;
    // Empty files are enough, since cleanup decides by name and owner process, not by contents.
    testenv::WriteBytes(p, {});  // a download that was cut off at its start
    return p;
  };
  // The names cover a dead pid, a live pid and a name with no pid at all; only the live one must
  // survive.
  const fs::path left = file("slfirmw_" + std::to_string(gone) + "_4711.zip"),
                 inUse = file("slfirmw_" + std::to_string(running) + "_4712.zip"), old = file("slfirmw_4713.zip");
  fs::path mine;
  ASSERT_TRUE(TUpdateInfo::DownloadFirmware(base + "/fw/p.zip", mine));
  EXPECT_FALSE(fs::exists(left)) << "a download starts by removing what killed runs left";
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(inUse));
  // Downloads are named slfirmw_<own pid>_..., which is what lets another process tell whether a
  // file is still in use.
  EXPECT_EQ(mine.filename().string().rfind("slfirmw_" + std::to_string(getpid()) + "_", 0), 0u) << mine;
  // Unlike the start of a download, this call also removes the calling process's own package.
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");  // as the window does when it starts
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(inUse)) << "the running process's package stays";
  // Closing the write end ends the child and waitpid reaps it, so the next cleanup may take its
  // file.
  close(hold[1]);
  waitpid(running, nullptr, 0);
  TUpdateInfo::DeleteLocalFirmwareFiles(".zip");
  EXPECT_TRUE(Downloads().empty()) << "and goes once that process has ended";
}
