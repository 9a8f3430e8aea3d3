// sealora-cli cloud status, run as a script runs it, on a history file whose outbox was filled,
// sent from, failed and trimmed through the store as the program does.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/TestEnv.h"
#include "storage/HistoryStore.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using history::TMoment;

namespace {

// Each test gets its own temporary home with an Orvantis folder under it, and every CLI run sets
// XDG_DATA_HOME to that home, so the program finds Settings.cfg and history.db in the data folder.
class CloudStatusCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testenv::MakeTempDir("sealora-cli-cloud");
    // The data folder is made up front so Settings and OpenFile can write into it; the
    // empty-outbox test needs the folder to exist while history.db does not.
    data = home / "Orvantis";
    fs::create_directories(data);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(home, ec);
  }
  testenv::RunResult Cli(std::vector<std::string> args) {
    // Runs the built CLI with a 60 second bound, overriding only XDG_DATA_HOME.
    return testenv::Run(SEALORA_CLI, args, 60s, {{"XDG_DATA_HOME", home.string()}});
  }
  void Settings(const std::string& AText) {
    // Overwrites Settings.cfg on each call; an empty string leaves an empty file, which the first
    // status case expects to read as the cloud being off.
    testenv::WriteBytes(data / "Settings.cfg", platform::Bytes(AText.begin(), AText.end()));
  }
  // The value of "key: value" in the text form; empty when the line is not there.
  static std::string Line(const std::string& AText, const std::string& AKey) {
    // The head includes ": ", so the key "last error" does not match a "last error at: " line and
    // "waiting" does not match "waiting bytes: ".
    const std::string head = AKey + ": ";
    // Walks the text one line at a time. A key counts only at the start of a line, and the first
    // match wins; a last line with no newline ends at the text's end, and pos then passes the size
    // and stops the loop.
    for (size_t pos = 0; pos < AText.size();) {
      size_t end = AText.find('\n', pos);
      if (end == std::string::npos) end = AText.size();
      if (AText.compare(pos, head.size(), head) == 0) return AText.substr(pos + head.size(), end - pos - head.size());
      pos = end + 1;
    }
    return {};
  }

  fs::path home, data;
};

// Every record shares the same login JSON and "/records" path; only the body and the creation time
// vary, and the time carries an offset of 3600 seconds.
history::TOutboxRecord Record(const std::string& ABody, TDateTime ACreated) {
  return {0, R"({"DeviceType": "SL4720","DeviceUID": "https://cloud.example.org/api","PhoneUID": "p-1"})",
          "/records", 0, ABody, true, TMoment{ACreated, 3600}};
}

}  // namespace

TEST_F(CloudStatusCliTest, ShowsWhatWaitsAndHowSendingWentInTextAndJson) {
  const std::string pressure = R"({"Time": "2026-12-01 10:00:00","Pressure": 153})";
  const std::string error = "The cloud server https://cloud.example.org/api failed (HTTP 503)\x1B[2J";
  const TDateTime secondAt = TDateTime::FromParts(2026, 12, 1, 10, 0, 1);
  // Sum of the body sizes of the three records left waiting, expected both as waitingBytes in JSON
  // and as "N bytes" in text.
  int64_t waitingBytes = 0;
  {
    // The store lives only in this block, so it is closed before any CLI run reads the file.
    auto store = history::THistoryStore::OpenFile(data / "history.db", "Bay 4");
    // Two too old for the limits, then four: the first of them sent, three still waiting.
    store->AddToOutbox(Record(pressure, TDateTime::FromParts(2026, 10, 1, 9, 0)));
    store->AddToOutbox(Record(pressure, TDateTime::FromParts(2026, 10, 1, 9, 1)));
    // The id is kept so that exactly this record can be removed as sent.
    const int64_t sent = store->AddToOutbox(Record(pressure, TDateTime::FromParts(2026, 12, 1, 10, 0)));
    const std::string bodies[] = {pressure, R"({"Time": "2026-12-01 10:00:02","Event": "SEALORA START"})",
                                  R"({"Time": "2026-12-01 10:00:03","Pressure": -12})"};
    for (int i = 0; i < 3; ++i) {
      // The waiting records are one second apart starting at secondAt, so secondAt is the oldest
      // waiting time.
      store->AddToOutbox(Record(bodies[i], secondAt.AddSeconds(i)));
      waitingBytes += static_cast<int64_t>(bodies[i].size());
    }
    // Expected to drop exactly the two records created before the given cutoff; they show later as
    // "dropped": 2.
    ASSERT_EQ(store->DropFromOutbox(INT64_MAX, TDateTime::FromParts(2026, 11, 1)), 2);
    // Removing the range from sent to sent marks a success with a 3600 second offset, printed as
    // +01:00.
    store->RemoveFromOutbox(sent, sent, TMoment{TDateTime::FromParts(2026, 12, 2, 8, 0), 3600});
    // The error keeps the offset it was noted with, so -5 * 3600 comes back as -05:00 and not in
    // local time.
    store->NoteOutboxError(error, TMoment{TDateTime::FromParts(2026, 12, 2, 9, 30), -5 * 3600});
  }
  // The oldest is told in this computer's time zone, as the program tells it.
  const std::string oldest = TMoment::FromLocal(secondAt).Iso8601();

  struct Case {
    std::string settings;
    nlohmann::json server;
    std::string serverLine;
  };
  // An empty file gives cloud false and a null server. An explicit address with a trailing slash
  // is reported without the slash and sets maxMB to 200. The default-address flag with no address
  // gives a null server.
  const Case cases[] = {
      {"", nullptr, "none: the cloud is off in the settings"},
      {"[Cloud]\r\nUseCloud=1\r\nOwnCloudAddress=https://cloud.example.org/api/\r\nOutboxMaxMB=200\r\n",
       "https://cloud.example.org/api", "https://cloud.example.org/api"},
      {"[Cloud]\r\nUseCloud=1\r\nUseDefaultAddress=1\r\n", nullptr, "none set: the records wait until one is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverLine);
    Settings(c.settings);
    auto r = Cli({"cloud", "status", "--format", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["file"], (data / "history.db").string());
    // The cloud is on exactly when the settings text is not empty, which holds for these three
    // cases.
    EXPECT_EQ(j["cloud"], !c.settings.empty());
    EXPECT_EQ(j["server"], c.server);
    // The type is checked first, so a count given as a string fails here with the output shown.
    ASSERT_TRUE(j["waiting"].is_number_integer()) << r.out;
    EXPECT_EQ(j["waiting"], 3);
    EXPECT_EQ(j["waitingBytes"], waitingBytes);
    EXPECT_EQ(j["oldest"], oldest);
    EXPECT_EQ(j["lastSuccess"], "2026-12-02T08:00:00+01:00");
    EXPECT_EQ(j["lastError"], error) << "JSON keeps the text as it is";
    EXPECT_EQ(j["lastErrorAt"], "2026-12-02T09:30:00-05:00");
    EXPECT_EQ(j["dropped"], 2);
    ASSERT_TRUE(j["lastDrop"].is_string()) << r.out;
    // The drop time comes from the clock when the store dropped the records, so it is only checked
    // loosely here and then compared between the two forms.
    EXPECT_TRUE(j["lastDrop"].get<std::string>().starts_with("20")) << r.out;
    // 500 is the default when OutboxMaxMB is not set.
    EXPECT_EQ(j["maxMB"], c.settings.find("OutboxMaxMB=200") != std::string::npos ? 200 : 500);
    EXPECT_EQ(j["maxDays"], 30);

    r = Cli({"cloud", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Line(r.out, "server"), c.serverLine) << r.out;
    EXPECT_EQ(Line(r.out, "waiting"), "3 records") << r.out;
    EXPECT_EQ(Line(r.out, "waiting bytes"), std::to_string(waitingBytes) + " bytes") << r.out;
    EXPECT_EQ(Line(r.out, "oldest waiting"), oldest) << r.out;
    EXPECT_EQ(Line(r.out, "last success"), "2026-12-02T08:00:00+01:00") << r.out;
    // Text output writes the escape byte as the four characters \x1B, while JSON keeps the raw
    // byte.
    EXPECT_EQ(Line(r.out, "last error"), "The cloud server https://cloud.example.org/api failed (HTTP 503)\\x1B[2J")
        << "a terminal is shown the server's bytes, not driven by them";
    EXPECT_EQ(Line(r.out, "last error at"), "2026-12-02T09:30:00-05:00") << r.out;
    EXPECT_EQ(Line(r.out, "dropped"), "2 records for the outbox's limits") << r.out;
    EXPECT_EQ(Line(r.out, "last drop"), j["lastDrop"].get<std::string>()) << r.out;
  }
}

TEST_F(CloudStatusCliTest, AStationThatNeverKeptARecordShowsAnEmptyOutboxAndMakesNoFile) {
  const auto r = Cli({"cloud", "status", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["waiting"], 0);
  EXPECT_EQ(j["waitingBytes"], 0);
  for (const char* unknown : {"oldest", "lastSuccess", "lastError", "lastErrorAt", "lastDrop"})
    EXPECT_TRUE(j[unknown].is_null()) << unknown << ": " << r.out;
  // Reading the status must not create a history file.
  EXPECT_FALSE(fs::exists(data / "history.db"));

  // After a success the error is gone, in both forms.
  {
    auto store = history::THistoryStore::OpenFile(data / "history.db", "Bay 4");
    // The error is noted first; the success recorded after it must clear both lastError and
    // lastErrorAt. The offset of 0 is printed as Z.
    store->NoteOutboxError("No answer from the cloud server https://cloud.example.org/api", TMoment::Now());
    const int64_t id = store->AddToOutbox(Record("{}", TDateTime::Now()));
    store->RemoveFromOutbox(id, id, TMoment{TDateTime::FromParts(2026, 12, 3, 7, 0), 0});
  }
  const auto json = Cli({"cloud", "status", "--format", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json after = nlohmann::json::parse(json.out);
  EXPECT_TRUE(after["lastError"].is_null()) << json.out;
  EXPECT_TRUE(after["lastErrorAt"].is_null()) << json.out;
  EXPECT_EQ(after["lastSuccess"], "2026-12-03T07:00:00Z");
  const auto text = Cli({"cloud", "status"});
  EXPECT_EQ(Line(text.out, "last error"), "none") << text.out;
  EXPECT_EQ(Line(text.out, "waiting"), "0 records") << text.out;
}

// An unreadable history gives exit code 12 with the path on stderr, usage errors give 1, and
// stdout stays empty in every case.
TEST_F(CloudStatusCliTest, AHistoryThatCannotBeReadGivesTwelveNamingItAndWrongUsesOne) {
  // A directory with a database name, which the program cannot open as a history file.
  fs::create_directories(home / "folder.db");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{"cloud", "status", "--history", (home / "folder.db").string()}, 12, (home / "folder.db").string()},
      {{"cloud", "status", "--history", (home / "absent.db").string()}, 12, (home / "absent.db").string()},
      {{"cloud", "status", "--format", "json"}, 12, (data / "history.db").string()},
      {{"cloud"}, 1, "cloud takes status"},
      {{"cloud", "send"}, 1, "cloud takes status"},
      {{"cloud", "status", "--format", "csv"}, 1, "--format takes text or json"},
      {{"cloud", "status", "--wearer", "a"}, 1, "does not go with cloud status"},
      {{"cloud", "status", "--history", "postgresql://u@h/db"}, 1, "reads a history file"},
  };
  // The station's own file is not a database: it is named, and left as it is.
  testenv::WriteBytes(data / "history.db", {'n', 'o', 'p', 'e'});
  for (const Case& c : cases) {
    const auto r = Cli(c.args);
    // The last argument labels the failing case.
    EXPECT_EQ(r.exitCode, c.code) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing for a script to take for a status";
  }
  // The bad file is left untouched, and the absent path is not created by the failed open.
  EXPECT_EQ(testenv::ReadText(data / "history.db"), "nope");
  EXPECT_FALSE(fs::exists(home / "absent.db"));
}
