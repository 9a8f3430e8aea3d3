// Settings.cfg and users.db through a writer killed at random moments and a disk that is full.
#include <gtest/gtest.h>

#include <QProcess>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "CloudServer.h"
#include "fakes/TestEnv.h"
#include "storage/HistoryStore.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether the value is one the helper writes: "v<n>-" and 48 KiB of x.
bool IsWrittenValue(const std::string& v) {
  // Example: "v12-" followed by 49152 x's has its dash at index 3, so its size must be 3 + 1 +
  // 49152; the size check also guards v[0] against an empty string.
  const size_t dash = v.find('-');
  return v.size() > 2 && v[0] == 'v' && dash != std::string::npos && v.size() == dash + 1 + 48 * 1024 &&
         v.find_first_not_of('x', dash + 1) == std::string::npos;
}

}  // namespace

TEST(FileFaults, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  const fs::path dir = testenv::MakeTempDir("sealora-kill");
  // The writer's temporary folder is its own, so the check at the end of each round can see
  // anything it left there.
  const fs::path tmp = testenv::MakeTempDir("sealora-kill-tmp");
  // A fixed seed gives the same kill moments on every run.
  std::mt19937 rng(20261212);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", QString::fromStdString(tmp.string()));
  size_t lastUsers = 0;
  int caughtMidWrite = 0;  // temporary files a killed writer left: kills that landed inside a write
  // Fewer rounds when sanitizers slow the writer down.
  const int rounds = testenv::kSanitized ? 60 : 200;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(SEALORA_FILE_FAULTS, {"rewrite", QString::fromStdString(dir.string())});
    ASSERT_TRUE(p.waitForStarted());
    // The helper's first line means it is running, so the random sleep that follows lands within
    // its rewriting.
    ASSERT_TRUE(testenv::WaitFor([&] { return p.canReadLine() || (p.waitForReadyRead(10) && p.canReadLine()); }, 20s));
    // A random moment of its rewriting, then the hardest kill there is.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    // On Unix this is SIGKILL, so the writer gets no chance to clean up.
    p.kill();
    ASSERT_TRUE(p.waitForFinished());
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // Any name other than the two files counts as a leftover of an interrupted write; a leftover
      // is counted in every round it is still seen.
      caughtMidWrite += name != "Settings.cfg" && name != "users.db";
    }

    TConfiguration config(dir / "Settings.cfg");
    // An empty load error plus a value of the written form means the file is whole, either the old
    // or the new one.
    ASSERT_EQ(config.LoadError(), "");
    ASSERT_TRUE(IsWrittenValue(config.EmailTo())) << config.EmailTo().substr(0, 40);
    TdmDb db(dir / "users.db");
    ASSERT_EQ(db.LoadError(), "");
    const auto& users = db.TableUsers();
    // The user list may only grow from round to round; fewer users means an older file came back.
    ASSERT_GE(users.size(), lastUsers) << "an older list came back";
    for (size_t i = 0; i < users.size(); ++i)
      ASSERT_EQ(users[i], "Wearer" + std::to_string(i) + std::string(200, 'y')) << "line " << i;
    lastUsers = users.size();
    ASSERT_TRUE(fs::is_empty(tmp)) << "nothing of ours in the temporary folder";
  }
  std::printf("%d temporary files left by writers killed mid-write\n", caughtMidWrite);
  EXPECT_GT(caughtMidWrite, 0) << "some kills landed inside a write";
  // What killed writers left beside the files goes at the next start.
  TConfiguration config(dir / "Settings.cfg");
  TdmDb db(dir / "users.db");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Settings.cfg", "users.db"}));
  fs::remove_all(dir);
  fs::remove_all(tmp);
}

TEST(FileFaults, AFullDiskLeavesTheOldFilesAndTellsTheCaller) {
  // A small file system of our own, in a mount namespace of our own.
  if (testenv::Run("unshare", {"-rm", "true"}, 10s).exitCode != 0) GTEST_SKIP() << "no mount namespaces here";
  const fs::path dir = testenv::MakeTempDir("sealora-full");
  // Inside the namespace a 512 KiB tmpfs covers dir, and the helper is exec'd on it so it fills
  // that small disk.
  const std::string script = "mount -t tmpfs -o size=512k none '" + dir.string() + "' && exec '" +
                             std::string(SEALORA_FILE_FAULTS) + "' full '" + dir.string() + "'";
  const auto r = testenv::Run("unshare", {"-rm", "sh", "-c", script}, 60s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The helper prints the settings write error when the disk fills, and "ok" when its own checks
  // hold.
  EXPECT_NE(r.out.find("settings: Can't write file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

TEST(FileFaults, AHistoryWriterKilledAtAnyMomentKeepsEveryCheckItFinished) {
  const fs::path dir = testenv::MakeTempDir("sealora-kill-history");
  // A fixed seed makes the kill moments repeatable.
  std::mt19937 rng(20261213);
  int lastStored = -1;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    QProcess p;
    p.start(SEALORA_FILE_FAULTS, {"checks", QString::fromStdString(dir.string())});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(testenv::WaitFor([&] { return p.canReadLine() || (p.waitForReadyRead(10) && p.canReadLine()); }, 20s));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    p.kill();
    ASSERT_TRUE(p.waitForFinished());
    // The checks it said were stored, each in its own transaction.
    int said = -1;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
      if (line.startsWith("stored ")) said = line.mid(7).toInt();
    auto store = history::THistoryStore::OpenFile(dir / "history.db", "check");
    std::set<std::string> wearers;
    for (const auto& c : store->Checks({})) wearers.insert(c.Wearer);
    // Every check from W0 to W<said> must have survived the kill.
    for (int i = 0; i <= said; ++i) ASSERT_TRUE(wearers.contains("W" + std::to_string(i))) << "check " << i;
    // A filter limited to one check; that check must have its whole curve of 1200 samples, so no
    // half-stored check is visible.
    const auto newest = store->Checks([] {
      history::TFilter f;
      f.Limit = 1;
      return f;
    }());
    ASSERT_FALSE(newest.empty());
    ASSERT_EQ(store->Check(newest[0].Id)->Curve.size(), 1200u) << "the newest check has its whole curve";
    lastStored = std::max(lastStored, said);
    // Removing the database with its WAL and shared-memory files makes every round start from an
    // empty history.
    fs::remove(dir / "history.db");
    fs::remove(dir / "history.db-wal");
    fs::remove(dir / "history.db-shm");
  }
  // At least one round got beyond its first check before the kill.
  EXPECT_GT(lastStored, 0);
  fs::remove_all(dir);
}

TEST(FileFaults, AFullDiskStopsTheHistoryWithAMessageAndLosesNothing) {
  if (testenv::Run("unshare", {"-rm", "true"}, 10s).exitCode != 0) GTEST_SKIP() << "no mount namespaces here";
  const fs::path dir = testenv::MakeTempDir("sealora-full-history");
  const std::string script = "mount -t tmpfs -o size=1m none '" + dir.string() + "' && exec '" +
                             std::string(SEALORA_FILE_FAULTS) + "' checks-full '" + dir.string() + "'";
  const auto r = testenv::Run("unshare", {"-rm", "sh", "-c", script}, 60s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("full: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nok"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

TEST(FileFaults, AnExportKilledAtAnyMomentLeavesNoHalfFileUnderItsName) {
  const fs::path dir = testenv::MakeTempDir("sealora-kill-export");
  std::mt19937 rng(20261214);
  std::string lastLine;
  const int rounds = testenv::kSanitized ? 12 : 40;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    QProcess p;
    p.start(SEALORA_FILE_FAULTS, {"export", QString::fromStdString(dir.string())});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(testenv::WaitFor([&] { return p.canReadLine() || (p.waitForReadyRead(10) && p.canReadLine()); }, 20s));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    p.kill();
    ASSERT_TRUE(p.waitForFinished());
    // Whole: the header, 3,000 rows, and the last row's line end.
    const std::string csv = testenv::ReadText(dir / "checks.csv");
    // rfind with position 0 only matches at the start, so this checks the prefix.
    ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u) << "begins with its byte-order mark";
    ASSERT_TRUE(csv.ends_with("\r\n"));
    // Searching from size - 3 skips the final line end and finds the one before the last row.
    const size_t lastStart = csv.rfind("\r\n", csv.size() - 3);
    const std::string last = csv.substr(lastStart + 2);
    if (!lastLine.empty()) {
      // Each whole export is the same data, so every round must end in the same row; round 0 only
      // records it.
      ASSERT_EQ(last, lastLine) << "the last row of every whole export is the same";
    }
    lastLine = last;
    // 3000 rows numbered from 0 end at W2999.
    ASSERT_NE(last.find("W2999"), std::string::npos) << last;
  }
  fs::remove_all(dir);
}

// The program killed while the cloud server is away: after a restart, every record it had kept
// reaches the server, in order.
TEST(FileFaults, CloudRecordsKeptDuringAnOutageArriveAfterAKillAndARestart) {
  const fs::path dir = testenv::MakeTempDir("sealora-kill-outbox");
  std::mutex lock;
  // The mutex guards taken against calls to the observer from the servers.
  std::vector<std::string> taken;  // bodies of /records the servers answered with success
  const auto observe = [&](const sim::ReceivedRequest& r, int status) {
    std::lock_guard guard(lock);
    if (r.path == "/records" && status == 200) taken.push_back(r.body);
  };
  auto server = std::make_unique<sim::CloudServer>();
  server->SetObserver(observe);
  const std::string url = server->Start();
  // The port after the last colon is kept so that the restarted server listens at the same URL.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  QProcess stream;
  stream.start(SEALORA_FILE_FAULTS, {"outbox-stream", QString::fromStdString(dir.string()), QString::fromStdString(url)});
  ASSERT_TRUE(stream.waitForStarted());
  std::string out;
  // Collects the stream's output and returns the number after the last "added ", or -1 if none has
  // come yet; atoi stops at the line end.
  const auto added = [&] {
    stream.waitForReadyRead(10);
    out += stream.readAllStandardOutput().toStdString();
    const size_t at = out.rfind("added ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
  };
  // At least two deliveries before the outage show the stream was reaching the server.
  ASSERT_TRUE(testenv::WaitFor([&] { return server->Count("/records") >= 2; }, 20s));
  server.reset();  // the outage
  const int atOutage = added();
  // At least 60 more records must be kept while no server answers.
  ASSERT_TRUE(testenv::WaitFor([&] { return added() >= atOutage + 60; }, 20s)) << out;
  stream.kill();
  ASSERT_TRUE(stream.waitForFinished());
  // The highest record number reported as kept before the kill; all of 0..last must reach the
  // server.
  const int last = added();

  server = std::make_unique<sim::CloudServer>(sim::CloudServerOptions{false, port});
  server->SetObserver(observe);
  ASSERT_EQ(server->Start(), url);
  // A second helper run drains what the killed one kept on disk.
  const auto r = testenv::Run(SEALORA_FILE_FAULTS, {"outbox-drain", dir.string(), url}, 60s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  server.reset();

  // Every record it said it kept, in order; one that went just before the outage may come twice.
  std::vector<int> values;
  for (const std::string& body : taken)
    for (size_t at = body.find("\"Pressure\": "); at != std::string::npos; at = body.find("\"Pressure\": ", at + 1))
      values.push_back(std::atoi(body.c_str() + at + 12));
  std::vector<int> unique;
  // Keeping only values above the last kept one drops a repeated batch: 0,1,2,1,2,3 becomes
  // 0,1,2,3.
  for (int v : values)
    if (unique.empty() || v > unique.back()) unique.push_back(v);
  ASSERT_GE(unique.size(), static_cast<size_t>(last + 1));
  for (int i = 0; i <= last; ++i) ASSERT_EQ(unique[i], i) << "record " << i;
  // Up to 1000 values may repeat, as when a batch whose success reached the server is sent again.
  EXPECT_LE(values.size() - unique.size(), 1000u) << "at most one batch again";
  fs::remove_all(dir);
}

TEST(FileFaults, AFullDiskHoldsTheCloudRecordsInMemoryAndLosesNone) {
  if (testenv::Run("unshare", {"-rm", "true"}, 10s).exitCode != 0) GTEST_SKIP() << "no mount namespaces here";
  const fs::path dir = testenv::MakeTempDir("sealora-full-outbox");
  const std::string script = "mount -t tmpfs -o size=1m none '" + dir.string() + "' && exec '" +
                             std::string(SEALORA_FILE_FAULTS) + "' outbox-full '" + dir.string() + "'";
  // 90 s: writing until a 1 MiB disk is full takes a while.
  const auto r = testenv::Run("unshare", {"-rm", "sh", "-c", script}, 90s);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The helper reports when the disk filled and prints "ok" if no record was lost after that.
  EXPECT_NE(r.out.find("full after "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nok"), std::string::npos) << r.out;
  fs::remove_all(dir);
}
