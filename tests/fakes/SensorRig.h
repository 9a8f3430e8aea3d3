#pragma once
// The session on the real USB transport and POSIX ports, talking to a virtual
// sensor on a pseudo-terminal, with every event it raises recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "VirtualSensor.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "links/Norv.Posix.ComPort.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "app/SessionWiring.h"
#include "model/SL47xx.Data.h"

struct AlertSeen {
  TAlertType alert;
  TBytes data;
};

class SensorRig : public ConfigFixture {
 protected:
  void StartSensor(sim::SensorConfig config = {}) {
    connected = disconnected = 0;
    devices.clear();
    pressures.clear();
    alerts.clear();
    answers.clear();
    sensor = std::make_unique<sim::VirtualSensor>(config);
    port = sensor->Start();
    setenv("SEALORA_SERIAL_PORTS", port.c_str(), 1);
    noTtys = testenv::MakeTempDir("sealora-no-ttys");  // keeps this machine's own ports out of the list
    // The front ends' own wiring, on a port list that holds only the sensor's port.
    TSessionWiring wiring;
    wiring.Ble = false;
    wiring.UsbDiscoveryDelayMs = 0;
    wiring.Ports = [this] { return std::make_unique<TPosixComPortDevices>(noTtys); };
    TSessionLinks links;
    session = MakeSession(wiring, &links);
    usb = links.Usb;
    session->OnDevicesDiscovered = [this](TSL47xxDeviceData*, const std::string& c, const TDevicesDict& d) {
      EXPECT_EQ(c, CONN_FTDI);
      devices = d;
      discovered = true;
    };
    session->OnConnected = [this](TSL47xxDeviceData*, const std::string&, bool&) { ++connected; };
    session->OnDisconnected = [this](TSL47xxDeviceData*, const std::string&) { ++disconnected; };
    session->OnReceivedPressure = [this](TSL47xxDeviceData*, const std::string&, TDateTime, int32_t p) {
      pressures.push_back(p);
    };
    session->OnReceivedAlert = [this](TSL47xxDeviceData*, const std::string&, TDateTime, TAlertType a,
                                      const TBytes& d) { alerts.push_back({a, d}); };
    session->OnReceivedCmdAnswer = [this](TSL47xxDeviceData*, const std::string&, TCmdID id, const TBytes&) {
      ++answers[id];
    };
  }

  void TearDown() override {
    session.reset();
    sensor.reset();
    unsetenv("SEALORA_SERIAL_PORTS");
    std::error_code ec;
    std::filesystem::remove_all(noTtys, ec);
    ConfigFixture::TearDown();
  }

  bool Discover() {
    discovered = false;
    session->DiscoverDevices(CONN_FTDI);
    return testenv::WaitFor([this] { return discovered; });
  }

  bool Connect() { return Discover() && (session->Connect(CONN_FTDI, port), session->IsUSBConnected()); }

  std::unique_ptr<sim::VirtualSensor> sensor;
  std::string port;
  std::filesystem::path noTtys;
  std::unique_ptr<TSL47xxDeviceData> session;
  TSL47xxDataPhysFTDI* usb = nullptr;
  TDevicesDict devices;
  bool discovered = false;
  int connected = 0, disconnected = 0;
  std::vector<int32_t> pressures;
  std::vector<AlertSeen> alerts;
  std::map<TCmdID, int> answers;
};

