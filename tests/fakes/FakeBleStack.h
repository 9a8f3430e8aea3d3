/*
 * Calls from the link under test go into a FakeBleLog held by shared_ptr, so the test can read the
 * same log it passed in. What the link asks back (scanning, connected, device, devices,
 * unavailable) lives in public fields that a test may also set directly. Found, ScanEnded, Up,
 * Services, Value, Written and Gone fire the base class's On... callbacks synchronously, each only
 * when that callback is set.
 */
#pragma once
// A recording stand-in for our BLE stack layer: every call becomes a line in
// a log ("Read 180A/2A24", "Write CMD AA 0A 00 04 with", "Subscribe PRESSURE on"),
// and the test raises the stack's reports itself. UUIDs of the sensor's
// layout are written short (180A, 2A24, PRESSURE, ALERT, CMD).
#include <memory>
#include <string>
#include <vector>

#include "platform/BleStack.h"

struct FakeBleLog {
  std::vector<std::string> lines;
  // rfind at position 0 matches only at the start, so this keeps the lines that begin with prefix,
  // in the order they were logged.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

class FakeBleStack : public platform::BleStack {
 public:
  explicit FakeBleStack(std::shared_ptr<FakeBleLog> log) : log_(std::move(log)) {}

  static std::string Short(const std::string& uuid);

  std::string Unavailable() const override { return unavailable; }
  bool PowerOn() override {
    log_->lines.push_back("PowerOn");
    // Succeeds only while unavailable is empty; a test fills it to make the stack refuse.
    return unavailable.empty();
  }
  void StartScan(int timeoutMs, const std::string&) override {
    log_->lines.push_back("Scan " + std::to_string(timeoutMs));
    scanning = true;
  }
  void StopScan() override { scanning = false; }
  bool Scanning() const override { return scanning; }
  std::vector<platform::BleDevice> Devices() const override { return devices; }
  // Connect raises nothing by itself: the test calls Up to announce the link.
  void Connect(const std::string& address) override {
    log_->lines.push_back("Connect " + address);
    connected = true;
    // A default entry named SL4720_Fake stands in unless a found device has the same address.
    device = {address, "SL4720_Fake", -40};
    for (const auto& d : devices)
      if (d.address == address) device = d;
  }
  // A closed connection is reported, as real stacks do.
  void Disconnect() override {
    log_->lines.push_back("Disconnect");
    // Disconnect is always logged, but OnDisconnected fires only when a connection actually
    // closes, with an empty reason; Gone reports "gone" whether or not it was connected.
    if (!connected) return;
    connected = false;
    if (OnDisconnected) OnDisconnected("");
  }
  bool Connected() const override { return connected; }
  platform::BleDevice Device() const override { return device; }
  void DiscoverServices() override { log_->lines.push_back("DiscoverServices"); }
  bool HasCharacteristic(const std::string&, const std::string& c) const override {
    return connected && !Short(c).empty() && Short(c) != "MISSING";
  }
  void Read(const std::string& s, const std::string& c) override {
    log_->lines.push_back("Read " + Short(s) + "/" + Short(c));
  }
  void Write(const std::string&, const std::string& c, const platform::BleBytes& v, platform::BleWrite m) override;
  void Subscribe(const std::string&, const std::string& c, bool on) override {
    log_->lines.push_back("Subscribe " + Short(c) + (on ? " on" : " off"));
  }
  // 23 bytes is the smallest ATT MTU BLE allows.
  int Mtu() const override { return 23; }

  // The stack's reports, as the test raises them.
  void Found(const platform::BleDevice& d) {
    // Kept for Devices, ScanEnded's list and Connect's lookup before it is announced.
    devices.push_back(d);
    if (OnDeviceFound) OnDeviceFound(d);
  }
  void ScanEnded() {
    scanning = false;
    if (OnScanEnded) OnScanEnded(devices);
  }
  void Up() {
    if (OnConnected) OnConnected();
  }
  void Services(std::vector<std::string> s) {
    if (OnServicesDiscovered) OnServicesDiscovered(s);
  }
  void Value(const std::string& s, const std::string& c, const platform::BleBytes& v, bool notification = false) {
    if (OnValue) OnValue(s, c, v, notification, true);
  }
  void Written(const std::string& s, const std::string& c, bool ok = true) {
    if (OnWritten) OnWritten(s, c, ok);
  }
  void Gone() {
    connected = false;
    if (OnDisconnected) OnDisconnected("gone");
  }

  std::string unavailable;
  bool scanning = false;
  bool connected = false;
  platform::BleDevice device;
  std::vector<platform::BleDevice> devices;

 private:
  std::shared_ptr<FakeBleLog> log_;
};
