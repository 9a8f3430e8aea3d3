/*
 * Tests for the TGlobals helpers. They cover big-endian integer and single-byte text encodings for
 * device data, the device clock counter, device name parts, display formatting, and the
 * settings-backed values: cloud address, phone ID, folders and colours. They also run the cloud
 * server check against a real HTTP server on the loopback interface. The encoding tests need no
 * setup; the settings tests run on ConfigFixture; the server tests start an InfoServer whose
 * answer each case sets before calling the check.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "support/uGlobals.h"

using testenv::Hex;
using testenv::ToHex;

// Integers are written most significant byte first, and a read that would run past the end returns
// 0 rather than a partial value. For example, FF 38 read as UInt16 is 0xFF38 = 65336, and as Int16
// it is 65336 - 65536 = -200. Reading UInt16 at index 1 of two bytes needs a byte that is not
// there, so it gives 0.
TEST(Encodings, IntegersBigEndianAndShortBuffersReadZero) {
  EXPECT_EQ(ToHex(TGlobals::UInt16_ToData(0x1234)), "12 34");
  EXPECT_EQ(ToHex(TGlobals::UInt32_ToData(1)), "00 00 00 01");
  EXPECT_EQ(ToHex(TGlobals::UInt8_ToData(0xAB)), "AB");
  const TBytes b = Hex("FF 38");
  EXPECT_EQ(TGlobals::DataTo_Int16(b, 0), -200);
  EXPECT_EQ(TGlobals::DataTo_UInt16(b, 0), 65336);
  EXPECT_EQ(TGlobals::DataTo_UInt16(Hex("12"), 0), 0);
  EXPECT_EQ(TGlobals::DataTo_UInt16(b, 1), 0);
  EXPECT_EQ(TGlobals::DataTo_Int8(b, 0), -1);
  EXPECT_EQ(TGlobals::DataTo_UInt8(b, 5), 0);
  EXPECT_EQ(TGlobals::DataTo_UInt32(Hex("00 12 34 56 78"), 1), 0x12345678u);
  EXPECT_EQ(TGlobals::DataTo_Int32(Hex("FF FF FF 38"), 0), -200);
  EXPECT_EQ(TGlobals::DataTo_UInt32(Hex("01 02 03"), 0), 0u);
}

// Each character becomes one byte: é is E9 and the euro sign 80. DataTo_String trims spaces, tabs
// and NULs from both ends, so 09 43 61 66 E9 00 reads back as Café.
TEST(Encodings, TextInTheWireCodePage) {
  EXPECT_EQ(ToHex(TGlobals::String_ToData("Caf\u00E9 \u20AC")), "43 61 66 E9 20 80");
  EXPECT_EQ(ToHex(TGlobals::String_ToData("\u0141ukasz")), "3F 75 6B 61 73 7A");  // not in the code page
  EXPECT_TRUE(TGlobals::String_ToData("").empty());
  EXPECT_EQ(TGlobals::DataTo_String(Hex("20 61 62 20")), "ab");
  EXPECT_EQ(TGlobals::DataTo_String(Hex("09 43 61 66 E9 00")), "Caf\u00E9");

  const TBytes abcd = Hex("41 42 00 43 44");
  struct Case {
    size_t index, max;
    const char* text;
  };
  // Over 41 42 00 43 44, reading stops at a NUL, at max characters or at the end. Index 0 gives
  // AB, index 3 with max 1 gives C, and index 2 (the NUL), 5 (the end) or 9 give the empty string.
  for (const Case& c : {Case{0, 100, "AB"}, Case{3, 100, "CD"}, Case{5, 100, ""}, Case{3, 1, "C"},
                        Case{0, 1, "A"}, Case{2, 100, ""}, Case{9, 1, ""}}) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.max));
    EXPECT_EQ(TGlobals::DataTo_String(abcd, c.index, c.max), c.text);
  }
  // An FF byte also ends the text, so 4E 2F 41 FF 58 reads only as far as N/A even though max is
  // 10.
  EXPECT_EQ(TGlobals::DataTo_String(Hex("4E 2F 41 FF 58"), 0, 10), "N/A");
}

// The counter is seconds since 2019-01-01 00:00:00. Encoding with true rounds 10.999 s up to 11
// (0B); false drops the milliseconds, giving 10 (0A). Decoding reads up to four bytes from the
// index, so the two bytes 01 00 give 256 s = 0:04:16, no bytes give the epoch itself, and 00 00 0E
// 10 at index 1 gives 3600 s = 1:00:00.
TEST(Encodings, DeviceClock) {
  const auto t10 = TDateTime::FromParts(2019, 1, 1, 0, 0, 10, 999);
  EXPECT_EQ(ToHex(TGlobals::EncodeDateTime(t10, false)), "00 00 00 0A");
  EXPECT_EQ(ToHex(TGlobals::EncodeDateTime(t10, true)), "00 00 00 0B");
  EXPECT_EQ(TGlobals::DecodeDateTime(Hex("00 00 00 0A"), 0), TDateTime::FromParts(2019, 1, 1, 0, 0, 10));
  EXPECT_EQ(TGlobals::DecodeDateTime(Hex("00 00 00 0B"), 0), TDateTime::FromParts(2019, 1, 1, 0, 0, 11));
  EXPECT_EQ(TGlobals::DecodeDateTime(Hex("01 00"), 0), TDateTime::FromParts(2019, 1, 1, 0, 4, 16));
  EXPECT_EQ(TGlobals::DecodeDateTime(Hex(""), 0), TDateTime::FromParts(2019, 1, 1));
  EXPECT_EQ(TGlobals::DecodeDateTime(Hex("AA 00 00 0E 10 BB"), 1), TDateTime::FromParts(2019, 1, 1, 1, 0, 0));
  // The full range of the counter wraps modulo 2^32 of Unix seconds.
  EXPECT_EQ(TGlobals::DecodeDateTime(0xFFFFFFFFu).Seconds(), (TGlobals::DeviceEpoch + 0xFFFFFFFFLL) % (1LL << 32));
  const auto t = TDateTime::FromParts(2026, 12, 12, 13, 14, 15);
  EXPECT_EQ(TGlobals::DecodeDateTime(TGlobals::EncodeDateTimeInt(t)), t);
  EXPECT_EQ(TGlobals::EncodeDateTimeInt(t), 250780455u);
}

// GetRWDevNamePart drops the model prefix and its underscore only when the prefix matches in exact
// case, and keeps at most nine characters, so ABCDEFGHIJK becomes ABCDEFGHI. GetRODevNamePart
// keeps the first six characters, or the whole name when it is shorter. IsSL4720 ignores letter
// case.
TEST(DeviceNames, ModelAndUserParts) {
  EXPECT_EQ(TGlobals::GetRWDevNamePart("SL4710_Front"), "Front");
  EXPECT_EQ(TGlobals::GetRWDevNamePart("Sensor_Front"), "Sensor_Front");
  EXPECT_EQ(TGlobals::GetRWDevNamePart("SL4720_ABCDEFGHIJK"), "ABCDEFGHI");
  EXPECT_EQ(TGlobals::GetRWDevNamePart("sl4720_a"), "sl4720_a");
  EXPECT_EQ(TGlobals::GetRODevNamePart("SL4710_Front"), "SL4710");
  EXPECT_EQ(TGlobals::GetRODevNamePart("SL4"), "SL4");
  EXPECT_TRUE(TGlobals::IsSL4720("sl4720_a"));
  EXPECT_FALSE(TGlobals::IsSL4720("SL4710_a"));
}

// Directions fall into eight 45-degree sectors centred on each point, so 21 is still N and 22 is
// already NE. Values of 360 and above wrap: 725 - 720 = 5 gives N, and 450 - 360 = 90 gives E.
TEST(DisplayFormats, DirectionThresholdAndBattery) {
  const std::pair<int, const char*> directions[] = {
      {-5, "N"},   {0, "N"},    {21, "N"},   {22, "NE"},  {66, "NE"},  {67, "E"},   {112, "SE"}, {157, "S"},
      {201, "S"},  {202, "SW"}, {247, "W"},  {292, "NW"}, {336, "NW"}, {337, "N"},  {359, "N"},  {360, "N"},
      {725, "N"},  {450, "E"}};
  for (const auto& [deg, text] : directions) EXPECT_EQ(TGlobals::FormatDirection(deg), text) << deg;
  EXPECT_EQ(TGlobals::FormatThreshold(45.5f), "45.50");
  EXPECT_EQ(TGlobals::FormatThreshold(20.0f), "20.00");
  // Battery levels 0 to 4 map to images 2 to 6, level 5 to image 1, and any other level, such as 7
  // or -1, to image 0.
  const int battery[][2] = {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 1}, {7, 0}, {-1, 0}};
  for (const auto& b : battery) EXPECT_EQ(TGlobals::BatteryLevelToImageIndex(b[0]), b[1]) << b[0];
  // FormatCloudDate drops the milliseconds, so the 750 ms part does not appear.
  EXPECT_EQ(TGlobals::FormatCloudDate(TDateTime::FromParts(2024, 3, 7, 14, 5, 9, 750)), "2024-03-07 14:05:09");
}

class GlobalsTest : public ConfigFixture {};

// The trailing slash is removed, and passing true swaps https for http. Once the default base
// address is chosen, the stored address is ignored and the result is empty.
TEST_F(GlobalsTest, CloudBaseAddress) {
  Configuration().SetCloudAddress("https://cloud.example/api/");
  EXPECT_EQ(TGlobals::GetCloudBaseAddress(true), "http://cloud.example/api");
  EXPECT_EQ(TGlobals::GetCloudBaseAddress(false), "https://cloud.example/api");
  Configuration().SetUseDefaultCloudBaseAddress(true);
  EXPECT_EQ(TGlobals::GetCloudBaseAddress(false), "");
}

// The ID is 32 uppercase hex digits. The second call returns the stored value, and it is saved in
// Settings.cfg as DeviceID=. GeneratePhoneID makes a new one and does not return the stored one.
TEST_F(GlobalsTest, PhoneIdIsMadeOnceAndKept) {
  const std::string id = TGlobals::GetPhoneID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(TGlobals::GetPhoneID(), id);
  EXPECT_NE(TGlobals::GeneratePhoneID(), id);
  EXPECT_NE(testenv::ReadText(dir / "Settings.cfg").find("DeviceID=" + id), std::string::npos);
}

// The data folder is created directly under XDG_DATA_HOME. The configuration file exists and is
// still empty, and the export folder is created as well.
TEST_F(GlobalsTest, FoldersAndVersion) {
  const auto data = TGlobals::GetDataDir();
  EXPECT_EQ(data.filename(), "Orvantis");
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(data.parent_path(), std::filesystem::path(std::getenv("XDG_DATA_HOME")));
  const auto cfg = TGlobals::GetConfigFilePath();
  EXPECT_TRUE(std::filesystem::exists(cfg));
  EXPECT_EQ(std::filesystem::file_size(cfg), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(TGlobals::GetExportDir()));
  EXPECT_EQ(TGlobals::Version(), "1.0");
}

// The file is removed first so the defaults show. It is then written through String_ToData so its
// bytes are in the device code page. A $ prefix reads as hex, and the signed decimal -16777216 is
// 0xFF000000 as an unsigned 32-bit value. Removing the file at the end keeps later tests on the
// defaults.
TEST_F(GlobalsTest, ColorsFromTheColorFile) {
  const auto file = TGlobals::GetDataDir() / "colors.ini";
  std::filesystem::remove(file);
  EXPECT_EQ(TGlobals::ColorToolBar(), 0xFF4A4A4Au);
  EXPECT_EQ(TGlobals::LayoutName(), "");
  testenv::WriteBytes(file, TGlobals::String_ToData("[Colors]\nName=KWV\nToolbar=$FF102030\nChart=-16777216\n"
                                                    "Panel=dark\n"));
  EXPECT_EQ(TGlobals::LayoutName(), "KWV");
  EXPECT_EQ(TGlobals::ColorToolBar(), 0xFF102030u);
  EXPECT_EQ(TGlobals::ColorChart(), 0xFF000000u);
  EXPECT_EQ(TGlobals::ColorPanelHeader(), 0xFF1E1E1Cu);
  std::filesystem::remove(file);
}

namespace {

// A local HTTP server answering /info (and /moved, a redirect to it) with a given status and body.
class InfoServer {
 public:
  // The handlers read status and body on each request, so a test can change the answer between
  // calls. Binding to any port avoids clashes, and listening runs on its own thread so the test
  // thread can make requests.
  InfoServer() {
    server_.Get("/info", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    // A base address ending in /moved gets a redirect when /info is appended, which checks that
    // redirects are followed.
    server_.Get("/moved/info", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/info"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is already running.
    testenv::WaitFor([this] { return server_.is_running(); });
  }
  // stop must come before join: the listen loop only returns once stopped, so joining first would
  // block forever.
  ~InfoServer() {
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written by the test between requests and read on the server thread while a request is being
  // answered.
  int status = 200;
  std::string body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// Every case runs with and without a trailing slash on the address. Together the cases show that
// keys and the type are compared ignoring letter case and may sit at any depth. Version must be 1,
// Subversion must be present, and the last Version in document order decides.
TEST(ServerCheck, AgainstALocalServer) {
  InfoServer server;
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool passes;
  };
  const Case cases[] = {
      {"pass, any letter case", 200, R"({"type":"sl47xx cloud server","version":1,"subversion":0})", true},
      {"pass, nested and later subversion", 200,
       R"({"server":{"Type":"SL47xx Cloud Server","Version":1,"Subversion":7,"DateTime":"2026-01-01"}})", true},
      {"wrong version", 200, R"({"Type":"SL47xx Cloud Server","Version":2,"Subversion":0})", false},
      {"missing subversion", 200, R"({"Type":"SL47xx Cloud Server","Version":1})", false},
      {"wrong type", 200, R"({"Type":"Other Server","Version":1,"Subversion":0})", false},
      {"in document order a later Version wins", 200,
       R"({"nested":{"Version":2},"Type":"SL47xx Cloud Server","Version":1,"Subversion":0})", true},
      {"a later nested Version wins too", 200,
       R"({"Type":"SL47xx Cloud Server","Version":1,"Subversion":0,"more":[{"Version":3}]})", false},
      {"not JSON", 200, "<html>hello</html>", false},
      {"empty body", 200, "", false},
      {"404", 404, R"({"Type":"SL47xx Cloud Server","Version":1,"Subversion":0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.status = c.status;
    server.body = c.body;
    EXPECT_EQ(TGlobals::IsSL47ServerCorrect(server.Address()), c.passes);
    EXPECT_EQ(TGlobals::IsSL47ServerCorrect(server.Address() + "/"), c.passes);
  }
  // Hostile answers: nesting that would overflow a recursive walk, and a body past the size bound.
  server.status = 200;
  // 25000 nested arrays must give false without overflowing the stack.
  server.body = std::string(25000, '[') + std::string(25000, ']');
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect(server.Address()));
  // 2 << 20 is 2 MiB of padding, so a body with valid fields still fails because it is past the
  // size bound.
  server.body = R"({"Type":"SL47xx Cloud Server","Version":1,"Subversion":0,"pad":")" + std::string(2 << 20, 'x') +
                "\"}";
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect(server.Address()));
  server.body = R"({"Type":"SL47xx Cloud Server","Version":1,"Subversion":0})";
  EXPECT_TRUE(TGlobals::IsSL47ServerCorrect(server.Address() + "/moved"));
}

// The server is destroyed at the end of the inner block, so its port no longer accepts
// connections. The port is parsed from the text after the last colon of its address.
TEST(ServerCheck, NothingListeningOrBadAddressFails) {
  int port;
  {
    InfoServer gone;
    port = std::stoi(gone.Address().substr(gone.Address().rfind(':') + 1));
  }
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect("not a url"));
  EXPECT_FALSE(TGlobals::IsSL47ServerCorrect(""));
}
