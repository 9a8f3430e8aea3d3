// sealora-cli run as a user runs it, against the virtual sensor on a pseudo-terminal.
#include <gtest/gtest.h>

#include <QProcess>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <random>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "SimDfu.h"
#include "UpdateServer.h"
#include "VirtualSensor.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testenv::MakeTempDir("sealora-cli-home");
    fs::create_directories(DataDir());
    fs::create_directories(home / "tmp");
  }
  void TearDown() override {
    sensor.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path DataDir() const { return home / "data" / "Orvantis"; }
  void StartSensor(sim::SensorConfig config = {}) {
    sensor = std::make_unique<sim::VirtualSensor>(config);
    port = sensor->Start();
  }
  // The tool's own folders, and the sensor's port as the only one listed.
  std::map<std::string, std::string> Env() const {
    return {{"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"TMPDIR", (home / "tmp").string()},
            {"SEALORA_SERIAL_PORTS", port}};
  }
  // The sensor is on USB here: Bluetooth is left alone.
  testenv::RunResult Cli(std::vector<std::string> args, std::chrono::milliseconds bound = 60s) {
    args.insert(args.begin(), {"--link", "usb"});
    return testenv::Run(SEALORA_CLI, args, bound, Env());
  }
  bool TempIsEmpty() const { return fs::is_empty(home / "tmp"); }

  fs::path home;
  std::unique_ptr<sim::VirtualSensor> sensor;
  std::string port;
};

size_t Lines(const std::string& text, const std::string& containing = "") {
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, end - pos, "") != 0 && text.substr(pos, end - pos).find(containing) != std::string::npos)
      ++n;
    pos = end + 1;
  }
  return n;
}

long ResidentKiB(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST_F(CliTest, ReportsOnAnSL4710CountSkippedReportsAsRead) {
  sim::SensorConfig config;
  config.model = "SL4710";
  config.storedReports = 12;
  StartSensor(config);
  // Alarms an SL4710 does not keep: the model rule skips them when they are read.
  sensor->AddReport({.code = 0x22, .lowest = 1250, .start = 800, .wearer = "Mia", .deviceTime = 100000000});
  sensor->AddReport({.code = 0x25, .lowest = 4120, .start = 4000, .wearer = "Mia", .deviceTime = 100000100});
  const auto r = Cli({"reports"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), 13u) << "a heading and the twelve reports it keeps\n" << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ReportsAddTheirWearersToTheListThatIsThere) {
  sim::SensorConfig config;
  config.storedReports = 12;
  StartSensor(config);
  testenv::WriteBytes(DataDir() / "users.db", testenv::Hex("41 6E 6E 0D 0A 42 6F 62 0D 0A 43 79 0D 0A"));
  const auto r = Cli({"reports", "--format", "json"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string users = testenv::ReadText(DataDir() / "users.db");
  EXPECT_TRUE(users.starts_with("Ann\r\nBob\r\nCy\r\n")) << users;
  EXPECT_NE(users.find("Alexandra\r\n"), std::string::npos) << users;
}

TEST_F(CliTest, ReportsShowWearerNamesWithoutObeyingThem) {
  sim::SensorConfig config;
  config.storedReports = 0;
  StartSensor(config);
  struct Case {
    std::string wearer, field;
  };
  // Newest first in the output: added here in the reverse order.
  const Case cases[] = {{"A\x1B]0;x\x07" "B", "A\\x1B]0;x\\x07B"},  // the window's title
                        {"A\x1B[2JB", "A\\x1B[2JB"},            // clear screen
                        {"A\r\nB", "A\\x0D\\x0AB"},          // a line of its own
                        {"A\tB", "A\\x09B"},                 // a column of its own
                        {"=1+1", "'=1+1"},
                        {"@SUM(1)", "'@SUM(1)"},
                        {"-1+1", "'-1+1"}};
  uint32_t when = 100000000;
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
    sensor->AddReport({.code = 0x12, .wearer = it->wearer, .deviceTime = when += 100});
  const auto r = Cli({"reports"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char c : r.out) EXPECT_TRUE(c == '\t' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < r.out.size();) {
    const size_t end = std::min(r.out.find('\n', pos), r.out.size());
    lines.push_back(r.out.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
    EXPECT_EQ(line.substr(0, line.find('\t')), cases[i].field);
  }
}

TEST_F(CliTest, PortNamesAreShownWithoutObeyingThem) {
  port = (home / "port\x1B]0;x\x07" "9").string();  // a title for the terminal's window
#if defined(__SANITIZE_THREAD__)
  // doctor reaches BlueZ through Qt's D-Bus thread, which is not built with ThreadSanitizer.
  const std::vector<std::string> commands = {"list"};
#else
  const std::vector<std::string> commands = {"list", "doctor"};
#endif
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const auto r = Cli({command});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out.find_first_of("\x1B\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("port\\x1B]0;x\\x079"), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, MonitorWithCloudLeavesTheSettingsAndNoCopyOfThem) {
  StartSensor();
  sim::CloudServer server;
  const std::string address = server.Start();
  const std::string settings = "[DeviceID]\nDeviceID=0123456789ABCDEF0123456789ABCDEF\n\n[SMTP]\nSMTPPassword=secret\n\n";
  testenv::WriteBytes(DataDir() / "Settings.cfg", platform::Bytes(settings.begin(), settings.end()));
  const auto r = Cli({"monitor", "--seconds", "3", "--cloud", address});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GT(server.Count("/records"), 0u);
  EXPECT_EQ(testenv::ReadText(DataDir() / "Settings.cfg"), settings);
  EXPECT_TRUE(TempIsEmpty());
  // Killed in the middle of it: still nothing of ours left behind.
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : Env()) e.insert(QString::fromStdString(k), QString::fromStdString(v));
  p.setProcessEnvironment(e);
  p.start(SEALORA_CLI, {"--link", "usb", "monitor", "--cloud", QString::fromStdString(address)});
  ASSERT_TRUE(p.waitForStarted());
  const size_t before = server.Count("/records");
  ASSERT_TRUE(server.WaitForCount("/records", before + 2, 20s));
  p.kill();
  p.waitForFinished();
  EXPECT_EQ(testenv::ReadText(DataDir() / "Settings.cfg"), settings);
  EXPECT_TRUE(TempIsEmpty());
  // No copy of the settings; only the history, which the monitor keeps by right.
  for (const auto& entry : fs::directory_iterator(DataDir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "Settings.cfg" || name.starts_with("history.db")) << entry.path();
  }
}

TEST_F(CliTest, APeerSprayingRandomBytesNeitherCrashesNorGrowsMonitor) {
  // A minute by default; the sanitizer passes of CI shorten it.
  const char* env = std::getenv("SEALORA_NOISE_SECONDS");
  const int seconds = env ? std::max(5, std::atoi(env)) : 60;
  sim::SensorConfig config;
  config.pressureSequence = true;
  config.recordLimit = 1000;
  StartSensor(config);
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : Env()) e.insert(QString::fromStdString(k), QString::fromStdString(v));
  p.setProcessEnvironment(e);
  p.start(SEALORA_CLI, {"--link", "usb", "monitor", "--seconds", QString::number(seconds)});
  ASSERT_TRUE(p.waitForStarted());
  // Noise from the moment the handshake is over, as fast as the line takes it.
  ASSERT_TRUE(testenv::WaitFor([&] { return sensor->ReceivedCount(0x10) > 0; }, 20s));
  std::atomic<bool> stop{false};
  std::atomic<size_t> noiseBytes{0};
  std::thread noise([&] {
    std::mt19937 rng(4711);
    sim::Bytes chunk(4096);
    while (!stop) {
      for (auto& b : chunk) b = static_cast<uint8_t>(rng());
      sensor->SendGarbage(chunk);
      noiseBytes += chunk.size();
    }
  });
  long early = -1, peak = 0;
  const auto begin = std::chrono::steady_clock::now();
  while (!p.waitForFinished(250)) {
    const long rss = ResidentKiB(p.processId());
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds / 5) && early < 0) early = rss;
    peak = std::max(peak, rss);
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds + 30)) break;
  }
  stop = true;
  noise.join();
  ASSERT_EQ(p.state(), QProcess::NotRunning) << "monitor did not end";
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const std::string out = p.readAllStandardOutput().toStdString();
  const size_t samples = Lines(out, "\"pressure\"");
  std::printf("noise %zu MB, %zu pressure samples in %d s, resident %ld KiB after a fifth, peak %ld KiB\n",
              noiseBytes.load() >> 20, samples, seconds, early, peak);
  EXPECT_GT(samples, static_cast<size_t>(seconds) * 5) << "valid frames between the noise still arrive";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose; flatness is measured in a plain build.
#else
  EXPECT_LT(peak - early, 32 * 1024) << "memory stays flat";
#endif
}

// firmware check and download against an update server that misbehaves or lies: only a
// well-formed version file over HTTPS says the firmware is current (exit 8); everything else
// fails with what the server answered, and the notes are printed with control characters visible.
TEST_F(CliTest, FirmwareCheckAgainstAHostileUpdateServer) {
  StartSensor();  // an SL4720 with firmware 1.4
  sim::UpdateServer server;
  const std::string base = server.Start();
  sim::UpdateServer plain(false);
  const std::string plainBase = plain.Start();
  sim::UpdateServer stranger;  // an authority nobody trusts
  const std::string strangerBase = stranger.Start();
  const std::string file = "/static/slver.txt";
  stranger.Put(file, "[JQ_SL4720]\nVersion=1.4\nUrl=" + strangerBase + "/fw.zip\n");
  plain.Put(file, "[JQ_SL4720]\nVersion=1.4\nUrl=" + plainBase + "/fw.zip\n");
  const sim::Bytes image = sim::MakeImage(5000);
  server.Put("/fw/old.zip", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "0.1"), image));
  auto env = Env();
  env["SEALORA_CA_FILE"] = server.CaFile();
  const auto cli = [&](const std::string& AServer, const std::string& AStep = "check") {
    return testenv::Run(SEALORA_CLI, {"--link", "usb", "--server", AServer, "firmware", AStep}, 60s, env);
  };

  server.Put(file, "[JQ_SL4720]\nVersion=9.9\nUrl=" + base +
                       "/fw/old.zip\nTXT1=<b>Verified security update</b>\x1B[2J\nTXT2=ok\rhidden\n");
  auto r = cli(base);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("note\t<b>Verified security update</b>\\x1B[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note\tok\\x0Dhidden\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
  // The package says 0.1 where 9.9 was offered.
  r = cli(base, "download");
  EXPECT_EQ(r.exitCode, 9) << r.err;
  EXPECT_NE(r.err.find("the package holds version 0.1, 9.9 was offered"), std::string::npos) << r.err;
  EXPECT_TRUE(TempIsEmpty()) << "the refused package is not kept";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", [&] { server.SetFault(file, sim::UpdateServer::Fault::Missing); }, base, "HTTP status 404"},
      {"500", [&] { server.SetFault(file, sim::UpdateServer::Fault::ServerError); }, base, "HTTP status 500"},
      {"captive portal", [&] { server.Put(file, "<html><body>Log in to the hotel network</body></html>\n"); }, base,
       "not a version file"},
      {"100 MiB", [&] { server.SetFault(file, sim::UpdateServer::Fault::Huge); }, base, "longer than"},
      {"endless", [&] { server.SetFault(file, sim::UpdateServer::Fault::Endless); }, base, "longer than"},
      {"redirect loop", [&] { server.SetRedirect(file, file); }, base, "redirects"},
      {"redirect to HTTP", [&] { server.SetRedirect(file, plainBase + file); }, base, "not HTTPS"},
      {"plain HTTP", [] {}, plainBase, "not HTTPS"},
      {"self-signed certificate", [] {}, strangerBase, "cannot be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFault(file, sim::UpdateServer::Fault::None);
    server.SetRedirect(file, {});
    server.Put(file, "[JQ_SL4720]\nVersion=1.4\nUrl=" + base + "/fw/old.zip\n");
    c.arrange();
    r = cli(c.server);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 10) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("You have newest firmware"), std::string::npos) << r.out;
  }
  EXPECT_EQ(plain.Count(file), 0u) << "nothing is fetched over plain HTTP";
}

// firmware install refuses what is not a regular file of a sane size before reading it, at once.
TEST_F(CliTest, FirmwareInstallRefusesWhatIsNoPackageFile) {
  const fs::path fifo = home / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path giant = home / "giant.zip";
  { std::ofstream(giant).put('x'); }
  fs::resize_file(giant, std::uintmax_t{1} << 30);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), giant.string()}) {
    SCOPED_TRACE(path);
    const auto r = Cli({"firmware", "install", path}, 20s);
    ASSERT_TRUE(r.finished) << "it did not hang";
    EXPECT_EQ(r.exitCode, 9) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
}

// A sensor on USB is updated too: its bootloader is looked for at the Bluetooth address the
// sensor reports, not at its port's path plus one.
TEST_F(CliTest, FirmwareUpdateOfASensorOnUsb) {
  const auto r = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "firmware", "update"}, 120s, Env());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Firmware updated successfully."), std::string::npos) << r.out;
  EXPECT_TRUE(TempIsEmpty()) << "the package is removed after the update";
}

TEST_F(CliTest, SettingsSentOverUsbGoOutEveryTimeDespiteThePolling) {
  // The polling keeps a pressure request queued; each command waits for its own frame only.
  StartSensor();
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"set-user", "Ann"}, "Wearer Ann"},   {{"set-user", "Bob"}, "Wearer Bob"},
      {{"set-name", "Team2"}, "Sensor name"}, {{"set-user", "Cy"}, "Wearer Cy"},
      {{"set-name", "Team3"}, "Sensor name"}, {{"set-user", "Dee"}, "Wearer Dee"},
  };
  for (const auto& [args, printed] : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto r = Cli(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;
    if (args[0] == "set-user") {
      // The frame has left the port when the program ends; the sensor reads it in its own time.
      EXPECT_TRUE(testenv::WaitFor([&] { return sensor->Wearer() == args[1]; }, 5s)) << "[" << sensor->Wearer() << "]" << r.err << r.out;
    }
  }
}

TEST_F(CliTest, ADataFolderThatCannotBeMadeIsAClearErrorNotAnAbort) {
  StartSensor();
  // A file where the folder should be: no user, root included, can make it.
  testenv::WriteBytes(home / "blocked", testenv::Hex("00"));
  auto env = Env();
  env["XDG_DATA_HOME"] = (home / "blocked" / "data").string();
  for (const std::string command : {"info", "set-user", "list"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--link", "usb", command};
    if (command == "set-user") args.push_back("Ann");
    const auto r = testenv::Run(SEALORA_CLI, args, 60s, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 11) << r.err;
    EXPECT_NE(r.err.find("sealora-cli: the folder"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("XDG_DATA_HOME"), std::string::npos) << r.err;
  }
}

// What scripts and shells expect of a command-line program.
TEST_F(CliTest, KeepsTheConventionsOfTheShell) {
  const auto version = Cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("sealora-cli ", 0), 0u) << version.out;
  EXPECT_EQ(Lines(version.out), 1u);

  StartSensor();
  // A reader that takes one line and goes: the monitor ends, quietly and soon.
  QProcess pipe;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : Env()) e.insert(QString::fromStdString(k), QString::fromStdString(v));
  pipe.setProcessEnvironment(e);
  pipe.start("bash", {"-c", "set -o pipefail; \"$0\" --link usb monitor | head -1", SEALORA_CLI});
  ASSERT_TRUE(pipe.waitForStarted());
  ASSERT_TRUE(testenv::WaitFor([&] { return pipe.state() == QProcess::NotRunning; }, 30s)) << "the monitor never ended";
  EXPECT_EQ(pipe.exitCode(), 0) << pipe.readAllStandardError().toStdString();
  EXPECT_EQ(Lines(pipe.readAllStandardOutput().toStdString()), 1u);
  EXPECT_EQ(pipe.readAllStandardError().toStdString(), "");

  // Ctrl+C: 130, after the link is closed and the temporary files are gone.
  QProcess monitor;
  monitor.setProcessEnvironment(e);
  monitor.start(SEALORA_CLI, {"--link", "usb", "monitor"});
  ASSERT_TRUE(monitor.waitForStarted());
  ASSERT_TRUE(testenv::WaitFor([&] { return monitor.canReadLine() || (monitor.waitForReadyRead(10) && monitor.canReadLine()); }, 20s));
  ::kill(static_cast<pid_t>(monitor.processId()), SIGINT);
  ASSERT_TRUE(monitor.waitForFinished(20000));
  EXPECT_EQ(monitor.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(monitor.exitCode(), 130);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CliTest, ThresholdsAreReadWholeAndRefusedWithTheirRange) {
  StartSensor();
  struct Case {
    const char* value;
    int exitCode;
    const char* says;
  };
  for (const Case c : {Case{"45,5", 1, "from 20.00 to 80.00"}, Case{"45.5x", 1, "from 20.00 to 80.00"},
                       Case{"abc", 1, "from 20.00 to 80.00"}, Case{"90", 2, "from 20.00 to 80.00 hPa, not 90"},
                       Case{"nan", 1, "from 20.00 to 80.00"}, Case{"45.5", 0, "Threshold 45.50"}}) {
    SCOPED_TRACE(c.value);
    const auto r = Cli({"set-threshold", c.value});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

TEST_F(CliTest, AVirtualSensorsRunKeepsItsFilesInAFolderOfItsOwn) {
  const std::string settings = "[AppSettings]\nUserName=Real Station\n\n";
  testenv::WriteBytes(DataDir() / "Settings.cfg", platform::Bytes(settings.begin(), settings.end()));
  for (int run = 0; run < 2; ++run) {
    const auto r = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "reports"}, 60s, Env());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // The station's own files are as they were, and nothing else of the run is beside them.
  EXPECT_EQ(testenv::ReadText(DataDir() / "Settings.cfg"), settings);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(DataDir())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Settings.cfg", "sim"}));
  EXPECT_TRUE(fs::exists(DataDir() / "sim" / "history.db")) << "kept for the next run";
  EXPECT_TRUE(fs::exists(DataDir() / "sim" / "users.db")) << "the wearers the reports named";
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CliTest, JsonTimesCarryTheirOffsetAndAlertCodesAreOneType) {
  sim::SensorConfig config;
  config.storedReports = 2;
  StartSensor(config);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?(Z|[+-]\d\d:\d\d))");
  const std::regex code("0x[0-9A-F]{2}");
  const auto monitor = Cli({"monitor", "--seconds", "2"});
  ASSERT_EQ(monitor.exitCode, 0) << monitor.err;
  size_t lines = 0;
  std::istringstream in(monitor.out);
  for (std::string line; std::getline(in, line); ++lines) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), iso)) << line;
    if (j["event"] == "alert") {
      EXPECT_TRUE(std::regex_match(j["code"].get<std::string>(), code)) << line;
    }
  }
  EXPECT_GT(lines, 10u);
  const auto reports = Cli({"reports", "--format", "json"});
  ASSERT_EQ(reports.exitCode, 0) << reports.err;
  const auto all = nlohmann::json::parse(reports.out);
  ASSERT_EQ(all.size(), 2u) << reports.out;
  for (const auto& r : all) {
    EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), iso)) << r.dump();
    EXPECT_TRUE(std::regex_match(r["code"].get<std::string>(), code)) << r.dump();
  }
  const auto info = nlohmann::json::parse(Cli({"info"}).out);
  EXPECT_TRUE(std::regex_match(info["dateTime"].get<std::string>(), iso)) << info.dump();
}

// Every command has a page of its own, by COMMAND --help and by help COMMAND: its usage, its
// options with their units and its exit codes, on standard output; the general help lists each
// command on one line.
TEST_F(CliTest, EveryCommandHasItsOwnHelp) {
  struct Case {
    std::string command;
    std::vector<std::string> says;  // options and units of its page
  };
  const std::vector<Case> cases = {
      {"list", {"--link usb|ble", "--device KEY", "SEALORA_SERIAL_PORTS", "  4    no sensor answers"}},
      {"info", {"batteryLevel in %", "temperature in \xC2\xB0" "C", "threshold in hPa", "  5    "}},
      {"monitor", {"--seconds N", "seconds", "--cloud URL", "  6    the sensor was disconnected"}},
      {"set-clock", {"local time", "--sim"}},
      {"set-threshold", {"20.00 to 80.00 hPa", "  2    the value is refused"}},
      {"set-name", {"1 to 9 characters", "  2    "}},
      {"set-user", {"up to 10 characters"}},
      {"reports", {"--max N", "--format tsv|json", "in hPa", "16 newest over Bluetooth"}},
      {"doctor", {"udev rule", "dialout", "  7    something stands in the way"}},
      {"history", {"--from TIME", "--separator comma|semicolon", "--check ID", "  12   "}},
      {"cloud", {"cloud status", "in bytes", "--format text|json", "  12   "}},
      {"firmware", {"install PACKAGE.zip", "--server URL", "30 seconds", "  8    no newer firmware", "  130  "}},
  };
  const auto general = testenv::Run(SEALORA_CLI, {"--help"}, 20s, Env());
  ASSERT_EQ(general.exitCode, 0) << general.err;
  EXPECT_NE(general.out.find("hPa"), std::string::npos) << general.out;
  EXPECT_NE(general.out.find("Units:"), std::string::npos) << general.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(std::regex_search(general.out, std::regex("\n  " + c.command + " +[a-z][^\n]+\n")))
        << "one line in the general help\n" << general.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.command, "--help"}, std::vector<std::string>{"help", c.command}}) {
      const auto r = testenv::Run(SEALORA_CLI, args, 20s, Env());
      ASSERT_TRUE(r.finished);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("Usage: sealora-cli ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(c.command), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Exit codes:\n  0    done\n  1    wrong usage\n"), std::string::npos) << r.out;
      for (const auto& text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
  }
  // A sub-step's help is its command's page; an unknown command is a usage error.
  const auto sub = testenv::Run(SEALORA_CLI, {"firmware", "install", "--help"}, 20s, Env());
  EXPECT_EQ(sub.exitCode, 0);
  EXPECT_EQ(sub.out, testenv::Run(SEALORA_CLI, {"help", "firmware"}, 20s, Env()).out);
  const auto unknown = testenv::Run(SEALORA_CLI, {"help", "fly"}, 20s, Env());
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("there is no command fly"), std::string::npos) << unknown.err;
  EXPECT_EQ(testenv::Run(SEALORA_CLI, {"help"}, 20s, Env()).out, general.out);
}

// Ctrl+C in the middle of a firmware transfer stops it at once: 130, the package gone, the sensor
// left in its bootloader with the way on said; the next run installs the firmware.
// Ctrl+C leaves the sensor in its bootloader, where it answers for neither its model nor its
// version; the package stays in the data folder with what it is for, and the next update goes on
// from what the bootloader holds.
TEST_F(CliTest, CtrlCStopsAFirmwareTransferAndTheNextRunCompletesIt) {
  // A sensor's threads run before the first child process (ThreadSanitizer); the virtual sensor
  // of --sim is the only one listed.
  StartSensor();
  auto env = Env();
  env["SEALORA_SERIAL_PORTS"] = "";
  QProcess update;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : env) e.insert(QString::fromStdString(k), QString::fromStdString(v));
  update.setProcessEnvironment(e);
  update.start(SEALORA_CLI, {"--sim", "--link", "usb", "firmware", "update"});
  ASSERT_TRUE(update.waitForStarted());
  std::string err;
  // Past the first objects, so that the bootloader holds part of the image.
  ASSERT_TRUE(testenv::WaitFor(
      [&] {
        update.waitForReadyRead(10);
        err += update.readAllStandardError().toStdString();
        return err.find("progress 20%") != std::string::npos || update.state() == QProcess::NotRunning;
      },
      60s))
      << err;
  ASSERT_EQ(update.state(), QProcess::Running) << err;
  ::kill(static_cast<pid_t>(update.processId()), SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(update.waitForFinished(20000));
  const auto took = std::chrono::steady_clock::now() - signalled;
  err += update.readAllStandardError().toStdString();
  const std::string out = update.readAllStandardOutput().toStdString();
  EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(update.exitCode(), 130) << err;
  EXPECT_EQ(out.find("Firmware updated successfully."), std::string::npos) << "the transfer went on to its end\n"
                                                                           << out;
  EXPECT_EQ(err.find("progress 100%"), std::string::npos) << err;
  EXPECT_NE(err.find("the sensor waits in its bootloader"), std::string::npos) << err;
  EXPECT_NE(err.find("Run 'sealora-cli --sim firmware update' to go on from where it stopped."), std::string::npos)
      << err;
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(TempIsEmpty()) << "the package is kept in the data folder, not in the temporary one";
  const fs::path kept = DataDir() / "sim" / "firmware";
  ASSERT_TRUE(fs::exists(kept / "package.zip"));
  const auto about = nlohmann::json::parse(testenv::ReadText(kept / "transfer.json"));
  EXPECT_EQ(about.value("bootloader", ""), "C4:7F:51:12:34:57");
  EXPECT_EQ(about.value("model", ""), "SL4720");
  EXPECT_EQ(about.value("version", ""), "1.5");

  // The sensor stays in its bootloader: it does not answer as a sensor.
  const auto info = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "info"}, 60s, env);
  ASSERT_TRUE(info.finished);
  EXPECT_EQ(info.exitCode, 4) << info.out << info.err;

  const auto again = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "firmware", "update"}, 120s, env);
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("Firmware updated successfully."), std::string::npos) << again.out;
  EXPECT_NE(again.err.find("going on with the update of an SL4720 to firmware 1.5"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("progress 0%"), std::string::npos) << "it went on from what the bootloader held\n"
                                                              << again.err;
  EXPECT_FALSE(fs::exists(kept)) << "the kept files go once installed";
  EXPECT_TRUE(TempIsEmpty());

  const auto check = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "firmware", "check"}, 60s, env);
  EXPECT_EQ(check.exitCode, 8) << check.out << check.err;
  EXPECT_NE(check.out.find("installed\t1.5\n"), std::string::npos) << check.out;
}

// A kept package that is not sound, or not for this sensor, is removed with a message and never used.
TEST_F(CliTest, AKeptFirmwarePackageThatDoesNotFitIsRemoved) {
  const sim::Bytes image = sim::MakeImage(8 * 1024, 3);
  struct Case {
    const char* name;
    sim::Bytes package;
    std::string about;
    const char* why;
  } cases[] = {
      {"corrupt", sim::Bytes(300, 0x5A), R"({"bootloader":"C4:7F:51:12:34:57","model":"SL4720","version":"1.5"})",
       "Decompression error"},
      {"another model", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "1.5", "SL4710"), image),
       R"({"bootloader":"C4:7F:51:12:34:57","model":"SL4720","version":"1.5"})", "the sensor is an SL4720"},
      {"older than the sensor's", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "1.3", "SL4720"), image),
       R"({"bootloader":"C4:7F:51:12:34:57","model":"SL4720","version":"1.3"})", "not newer than the sensor's 1.4"},
      {"no description", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "1.5", "SL4720"), image), "",
       "its description is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kept = DataDir() / "sim" / "firmware";
    fs::create_directories(kept);
    testenv::WriteBytes(kept / "package.zip", c.package);
    if (!c.about.empty()) testenv::WriteBytes(kept / "transfer.json", platform::Bytes(c.about.begin(), c.about.end()));
    ASSERT_TRUE(fs::exists(kept / "package.zip"));
    const auto r = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "firmware", "check"}, 60s, Env());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the kept firmware package was removed, not installed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(kept / "package.zip"));
    EXPECT_FALSE(fs::exists(kept / "transfer.json"));
  }
}

// Each run leaves its start, its connection, its errors and its end in the log; a virtual sensor's
// run logs apart.
TEST_F(CliTest, RunsAreLogged) {
  StartSensor();
  const auto refused = Cli({"set-threshold", "90"});
  ASSERT_EQ(refused.exitCode, 2) << refused.err;
  const std::string log = testenv::ReadText(home / "state" / "sealora" / "sealora.log");
  for (const char* text : {"INFO cli: sealora-cli ", " started: set-threshold\n", "INFO cli: connected to ",
                                  " over usb\n", "ERROR cli: the threshold must be from 20.00 to 80.00 hPa, not 90\n",
                                  "INFO cli: disconnected from ", "INFO cli: ended with exit code 2\n"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  EXPECT_EQ(log.find("set-threshold 90"), std::string::npos) << "the value is not logged with the command\n" << log;

  const auto sim = testenv::Run(SEALORA_CLI, {"--sim", "--link", "usb", "info"}, 60s, Env());
  ASSERT_EQ(sim.exitCode, 0) << sim.err;
  const std::string simLog = testenv::ReadText(home / "state" / "sealora" / "sim" / "sealora.log");
  EXPECT_NE(simLog.find("started: info (virtual sensor)"), std::string::npos) << simLog;
  EXPECT_EQ(testenv::ReadText(home / "state" / "sealora" / "sealora.log"), log) << "the station's log is left alone";
}
