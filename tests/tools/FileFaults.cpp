// A helper for the file fault tests: it rewrites Settings.cfg and users.db the
// way the program does, so that the tests can kill it mid-write or let it run
// out of disk.
//   file_faults rewrite DIR   rewrites both files for ever; prints "ready" after the first round
//   file_faults full DIR      writes both, fills the disk, then changes them; prints what happened
//   file_faults checks DIR    stores checks in DIR/history.db for ever; prints "stored N" after each
//   file_faults export DIR    exports a big CSV of checks to DIR/checks.csv for ever; prints "ready" after the first
//   file_faults checks-full DIR   stores checks until the disk is full, then after room is made; prints what happened
//   file_faults outbox-stream DIR URL   adds a pressure record for the cloud at URL to DIR/history.db 20 times a
//                                       second for ever; prints "added N" once each is kept
//   file_faults outbox-drain DIR URL    sends what waits in DIR/history.db to URL; prints "drained" when done
//   file_faults outbox-full DIR   keeps cloud records until the disk is full, then sends them all once there is
//                                 room; prints what happened
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CloudServer.h"
#include "app/HistoryExport.h"
#include "cloud/CloudOutbox.h"
#include "platform/MainThread.h"
#include "storage/HistoryStore.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace fs = std::filesystem;

namespace {

// Long enough that a kill often lands in the middle of a write.
std::string Value(int i) { return "v" + std::to_string(i) + "-" + std::string(48 * 1024, 'x'); }
std::string Name(int i) { return "Wearer" + std::to_string(i) + std::string(200, 'y'); }

int Rewrite(const fs::path& dir) {
  TConfiguration config(dir / "Settings.cfg");
  TdmDb db(dir / "users.db");
  for (int i = 0;; ++i) {
    config.SetEmailTo(Value(i));
    db.AddUser(Name(i));
    if (i == 0) {
      db.Flush();
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}

int Full(const fs::path& dir) {
  int failures = 0;
  const auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what);
      ++failures;
    }
  };
  std::string settingsBefore, usersBefore;
  {
    TConfiguration config(dir / "Settings.cfg");
    config.SetEmailTo("before@example.org");
    TdmDb db(dir / "users.db");
    db.AddUser("Ann");
    db.Flush();
  }
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  settingsBefore = read(dir / "Settings.cfg");
  usersBefore = read(dir / "users.db");
  // Fill the disk to the last byte.
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  {
    std::ofstream filler(dir / "filler", std::ios::binary | std::ios::app);
    while (filler.put('f')) {
    }
  }
  TConfiguration config(dir / "Settings.cfg");
  bool thrown = false;
  try {
    config.SetEmailTo("after@example.org" + std::string(8192, 'z'));
  } catch (const std::runtime_error& e) {
    thrown = true;
    std::printf("settings: %s\n", e.what());
    expect(std::string(e.what()).find((dir / "Settings.cfg").string()) != std::string::npos,
           "the settings error names the file");
  }
  expect(thrown, "a full disk reaches the caller of the settings");
  expect(read(dir / "Settings.cfg") == settingsBefore, "the old settings stay intact");
  TdmDb db(dir / "users.db");
  db.AddUser("Bob" + std::string(8192, 'z'));
  db.Flush();
  expect(read(dir / "users.db") == usersBefore, "the old wearers stay intact");
  // No temporary file is left behind by a write that failed.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    expect(name == "Settings.cfg" || name == "users.db" || name == "filler", "nothing else in the folder");
  }
  // Room again: the wearer that could not be written is written now.
  fs::remove(dir / "filler");
  db.Clear();
  db.Flush();
  expect(read(dir / "users.db").find("Bob") != std::string::npos, "the kept wearer is written once there is room");
  std::puts(failures ? "failed" : "ok");
  return failures ? 1 : 0;
}

history::TCheck Check(int i) {
  history::TCheck c;
  c.Started = history::TMoment{TDateTime::FromSeconds(1'800'000'000 + i * 120), 3600};
  c.Ended = history::TMoment{c.Started.Local.AddSeconds(60), 3600};
  c.Passed = i % 3 != 0;
  c.Wearer = "W" + std::to_string(i);
  c.Serial = "SN-1";
  for (int s = 0; s < 1200; ++s) c.Curve.push_back((s * 37 + i) % 900 - 450);
  return c;
}

int Checks(const fs::path& dir) {
  auto store = history::THistoryStore::OpenFile(dir / "history.db", "kill");
  for (int i = 0;; ++i) {
    store->AddCheck(Check(i));
    std::printf("stored %d\n", i);
    std::fflush(stdout);
  }
}

int Export(const fs::path& dir) {
  std::vector<history::TCheck> checks;
  for (int i = 0; i < 3000; ++i) checks.push_back(Check(i));
  for (int round = 0;; ++round) {
    checks.front().Wearer = "round " + std::to_string(round);
    history::WriteExportFile(dir / "checks.csv", history::ChecksCsv(checks, ';'));
    if (round == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}

int ChecksFull(const fs::path& dir) {
  int failures = 0;
  const auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what);
      ++failures;
    }
  };
  const fs::path file = dir / "history.db";
  auto store = history::THistoryStore::OpenFile(file, "full");
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  int stored = 0;
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    try {
      store->AddCheck(Check(i));
      ++stored;
    } catch (const history::THistoryError& e) {
      full = true;
      std::printf("full: %s\n", e.what());
      expect(e.WhatKind() == history::THistoryError::Kind::Write, "a write error");
      expect(std::string(e.what()).find(file.string()) != std::string::npos, "the error names the file");
    }
  }
  expect(full, "the disk filled up");
  expect(stored > 0, "checks were stored before");
  expect(store->CheckCount() == stored, "every check stored before is there");
  store.reset();
  {
    auto again = history::THistoryStore::OpenFile(file, "full");
    expect(again->CheckCount() == stored, "and after opening again");
    fs::remove(dir / "filler");
    again->AddCheck(Check(stored));
    expect(again->CheckCount() == stored + 1, "room again: the next check is stored");
    expect(again->Check(again->Checks({})[0].Id)->Curve.size() == 1200, "with its curve");
  }
  std::printf("stored %d\n", stored);
  std::puts(failures ? "failed" : "ok");
  return failures ? 1 : 0;
}

const char* kLogin = R"({"DeviceType":"SL4710","DeviceUID":"SN-1","PhoneUID":"P"})";
std::string Pressure(int i) { return R"({"Time": "2026-12-13 10:00:00","Pressure": )" + std::to_string(i) + "}"; }

TCloudOutbox::TOptions OutboxOptions(const fs::path& dir, const std::string& url) {
  TCloudOutbox::TOptions o;
  o.File = dir / "history.db";
  o.BaseAddress = url;
  o.FirstRetry = std::chrono::milliseconds(200);
  o.MaxRetry = std::chrono::milliseconds(2000);
  return o;
}

int OutboxStream(const fs::path& dir, const std::string& url) {
  TCloudOutbox outbox(OutboxOptions(dir, url));
  int i = 0;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    outbox.Add(kLogin, "/records", rmPOST, Pressure(i), true);
    std::printf("added %d\n", i++);
    std::fflush(stdout);
  });
  sampler.start(50);
  return QCoreApplication::exec();
}

int OutboxDrain(const fs::path& dir, const std::string& url) {
  TCloudOutbox outbox(OutboxOptions(dir, url));
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (outbox.Status().Waiting > 0) return;
    std::puts("drained");
    QCoreApplication::exit(0);
  });
  poll.start(20);
  QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
  return QCoreApplication::exec();
}

int OutboxFull(const fs::path& dir) {
  int failures = 0;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::printf("FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  const fs::path file = dir / "history.db";
  sim::CloudServer server;
  const std::string url = server.Start();
  TCloudOutbox::TOptions options = OutboxOptions(dir, "");  // nothing goes out until there is room again
  options.Gather = std::chrono::milliseconds(10);
  auto outbox = std::make_unique<TCloudOutbox>(options);
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  int added = 0, onDisk = 0;
  for (; added < 200000; ++added) {
    if (!outbox->Add(kLogin, "/records", rmPOST, Pressure(added), true)) break;
    ++onDisk;
  }
  expect(added < 200000, "the disk filled up");
  const std::string error = outbox->Status().StoreError;
  std::printf("full after %d records: %s\n", onDisk, error.c_str());
  expect(error.find(file.string()) != std::string::npos, "the error names the file");
  // Monitoring goes on: the next records wait in memory, in order.
  for (int i = 0; i < 50; ++i) outbox->Add(kLogin, "/records", rmPOST, Pressure(++added), true);
  ++added;
  expect(outbox->Status().Waiting == added, "every record is counted as waiting");
  expect(outbox->Status().InMemory == added - onDisk, "those the disk refused wait in memory");
  expect(history::THistoryStore::OpenFile(file, "")->OutboxStats().Count == onDisk, "every record kept before is there");
  // Room again, and the server: everything goes, in order, and the disk keeps nothing back.
  fs::remove(dir / "filler");
  // Filled on the server's thread; the answer's bytes on the socket order it before our reading,
  // which ThreadSanitizer cannot see: a lock says it.
  std::mutex takenLock;
  std::vector<std::string> taken;
  server.SetObserver([&](const sim::ReceivedRequest& r, int status) {
    std::lock_guard guard(takenLock);
    if (r.path == "/records" && status == 200) taken.push_back(r.body);
  });
  outbox->SetServer(url, {});
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (outbox->Status().Waiting == 0) QCoreApplication::exit(0);
  });
  poll.start(20);
  QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
  expect(QCoreApplication::exec() == 0, "everything was sent");
  server.SetObserver({});
  std::string all;
  std::lock_guard guard(takenLock);
  for (const std::string& body : taken) all += body.substr(1, body.size() - 2) + ",\r\n";
  std::string expected;
  for (int i = 0; i < added; ++i) expected += Pressure(i) + ",\r\n";
  expect(all == expected, "the server took every record once, in order");
  expect(outbox->Status().StoreError.empty(), "the error is gone");
  outbox.reset();
  expect(history::THistoryStore::OpenFile(file, "")->OutboxStats().Count == 0, "and the disk keeps none of them");
  std::puts(failures ? "failed" : "ok");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  platform::InitMainThread();
  const std::string mode = argv[1];
  if (mode == "outbox-stream" && argc == 4) return OutboxStream(argv[2], argv[3]);
  if (mode == "outbox-drain" && argc == 4) return OutboxDrain(argv[2], argv[3]);
  if (mode == "outbox-full") return OutboxFull(argv[2]);
  if (argc != 3) return 2;
  if (mode == "rewrite") return Rewrite(argv[2]);
  if (mode == "full") return Full(argv[2]);
  if (mode == "checks") return Checks(argv[2]);
  if (mode == "checks-full") return ChecksFull(argv[2]);
  if (mode == "export") return Export(argv[2]);
  return 2;
}
