/*
 * Records each call the session makes on a transport into a CallLog and lets a test raise the
 * transport's events: connected, disconnected, data and a stored report. FakeRig builds a session
 * whose BLE, FTDI and cloud factories create FakeTransports that share one log, and keeps the
 * newest of each kind so a test can drive it. Each log line is stamped with the event-loop turn it
 * was added in, and Paced turns changes of turn into wait lines between batches.
 */
#include "fakes/FakeTransport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <stdexcept>

#include "app/SessionServices.h"
#include "fakes/TestEnv.h"

namespace {

// Changes each time the event loop has run since the last line: lines with the same
// number were sent in one go. A zero timer fires at the loop's first chance.
uint64_t LoopTurn() {
  static uint64_t turn = 0;
  static bool marked = false;
  // At most one zero timer is pending: the first call in a turn schedules it, later calls in that
  // turn see marked and get the same number; without a QCoreApplication the number never changes.
  if (!marked && QCoreApplication::instance()) {
    marked = true;
    QTimer::singleShot(0, [] {
      ++turn;
      marked = false;
    });
  }
  return turn;
}

}  // namespace

void CallLog::Add(std::string line) {
  lines.push_back(std::move(line));
  stamps_.push_back({LoopTurn(), std::chrono::steady_clock::now()});
}

void CallLog::Clear() {
  lines.clear();
  stamps_.clear();
}

std::vector<std::string> CallLog::Paced() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && stamps_[i].turn != stamps_[i - 1].turn) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stamps_[i].at - stamps_[i - 1].at).count();
      out.push_back("wait " + std::to_string(ms >= 100 ? 100 : ms));
    }
    out.push_back(lines[i]);
  }
  return out;
}

std::vector<std::string> CallLog::With(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

namespace {
// An id prints as one hex byte, e.g. "Read 0A"; a payload follows after a space only when it is
// not empty.
std::string Id(TCmdID id) { return testenv::ToHex({static_cast<uint8_t>(id)}); }
std::string Payload(const TBytes& data) { return data.empty() ? "" : " " + testenv::ToHex(data); }
}  // namespace

void FakeTransport::DiscoverDevices() {
  log_->Add(Name() + " Discover");
  if (throwOnDiscover) throw std::runtime_error("cannot search");
}

void FakeTransport::Connect(const std::string& SerialNumber) {
  log_->Add(Name() + " Connect " + SerialNumber);
  if (throwOnConnect) throw std::runtime_error("Can't open port " + SerialNumber);
  // connectOnConnect completes the connection at once; otherwise a stateAfterConnect other than
  // dsUnknown sets the state without raising anything, leaving SimConnected to the test.
  if (connectOnConnect) {
    SimConnected();
  } else if (stateAfterConnect != dsUnknown) {
    state = stateAfterConnect;
  }
}

void FakeTransport::Disconnect() {
  log_->Add(Name() + " Disconnect");
  // Relies on the state enum's order: only dsConnected or later raises OnDisconnected here, and
  // reportDisconnectLater leaves that to the test's SimDisconnected.
  if (state >= dsConnected && !reportDisconnectLater) {
    state = dsDisconnected;
    RaiseDisconnected();
  }
}

void FakeTransport::Read(TCmdID DataType) {
  // Reads on an unconnected transport are dropped unlogged; onRead lets a test answer a read, e.g.
  // through SimData.
  if (!IsConnected()) return;
  log_->Add(Name() + " Read " + Id(DataType));
  if (onRead) onRead(DataType);
}

void FakeTransport::WriteNow(TCmdID DataType, const TBytes& AData) {
  if (IsConnected()) log_->Add(Name() + " WriteNow " + Id(DataType) + Payload(AData));
}

void FakeTransport::DoWrite(TCmdID DataType, const TBytes& AData) {
  if (IsConnected()) log_->Add(Name() + " Write " + Id(DataType) + Payload(AData));
}

void FakeTransport::SimConnected() {
  state = dsConnected;
  RaiseConnected();
  // The start-up reads pause between them on the event loop's timers.
  if (auto* session = static_cast<TSL47xxDeviceData*>(Owner()); session && waitForStartup) {
    EXPECT_TRUE(testenv::WaitFor([session] { return !session->StartingUp(); }, std::chrono::seconds(5)));
  }
}

void FakeTransport::SimDisconnected() {
  state = dsDisconnected;
  RaiseDisconnected();
}

void FakeTransport::SimData(TCmdID id, const TBytes& data, TDateTime at) { RaiseDataReaded(at, id, data); }

void FakeTransport::SimReport(const std::string& wearer) {
  // A stored report arrives as three history-record frames in this order, the second carrying the
  // wearer's text.
  SimData(cmdHistoryRecord, testenv::Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 05 12 02"));
  TBytes name = testenv::Hex("40 00 00 00");
  const TBytes text = bytes::FromText(wearer);
  name.insert(name.end(), text.begin(), text.end());
  // Resizing to 16 bytes cuts a wearer longer than 12 characters and zero-fills a shorter one.
  name.resize(16, 0);
  SimData(cmdHistoryRecord, name);
  SimData(cmdHistoryRecord, testenv::Hex("80 00 00 00 00 00 0E 10"));
}

FakeRig::FakeRig(Options options) {
  TTransportFactories factories;
  if (options.withBle)
    factories[CONN_BLE] = [this, options](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
      if (options.bleThrows) throw std::runtime_error("Can't turn on bluetooth communication.");
      ble = std::make_shared<FakeTransport>(owner, name, log);
      return ble;
    };
  factories[CONN_FTDI] = [this](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    ftdi = std::make_shared<FakeTransport>(owner, name, log);
    return ftdi;
  };
  factories[CONN_CLOUD] = [this](TSL47xxDeviceData* owner, const std::string& name) -> TSL47xxDataPhysPtr {
    ++cloudCreated;
    cloud = std::make_shared<FakeTransport>(owner, name, log);
    // Each new cloud transport takes cloudStateAfterConnect as it is at that moment.
    cloud->stateAfterConnect = cloudStateAfterConnect;
    return cloud;
  };
  session = std::make_unique<TSL47xxDeviceData>(factories);
  if (options.services) AttachSessionServices(*session);  // as the front ends' wiring does
}

// The session goes first, before the transports and the log it may still call.
FakeRig::~FakeRig() { session.reset(); }

void FakeRig::ConnectLocal(const std::string& key) {
  // Any key other than CONN_BLE means the FTDI transport; clearing after SimConnected leaves the
  // start-up reads out of the log.
  auto& t = key == CONN_BLE ? ble : ftdi;
  t->SimConnected();
  log->Clear();
}
