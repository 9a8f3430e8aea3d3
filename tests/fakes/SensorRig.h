#pragma once
// The session on the real USB transport and POSIX ports, talking to a virtual
// sensor on a pseudo-terminal (or, with inMemory, on the in-memory serial line),
// with every event it raises recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "MemoryComPort.h"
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
    port = inMemory ? sensor->StartInMemory() : sensor->Start();
    if (noTtys.empty()) noTtys = testenv::MakeTempDir("sealora-no-ttys");
    // The front ends' own wiring, on a port list that holds only the sensor's port.
    TSessionWiring wiring;
    wiring.Ble = false;
    wiring.UsbDiscoveryDelayMs = 0;
    if (inMemory)
      wiring.Ports = [this] { return std::make_unique<sim::TMemoryComPorts>(std::vector{sensor->Wire()}); };
    else
      wiring.Ports = [this] {
        return std::make_unique<sim::TMemoryComPorts>(std::vector<std::shared_ptr<sim::MemoryWire>>{}, noTtys,
                                                      std::vector{port});
      };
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
    std::error_code ec;
    if (!noTtys.empty()) std::filesystem::remove_all(noTtys, ec);
    noTtys.clear();
    ConfigFixture::TearDown();
  }

  bool Discover() {
    discovered = false;
    session->DiscoverDevices(CONN_FTDI);
    return testenv::WaitFor([this] { return discovered; });
  }

  // Connects to the port and waits for the handshake's end and, when a sensor answered, for
  // its start-up reads; two silent attempts take about 4 s.
  bool Handshake() {
    session->Connect(CONN_FTDI, port);
    testenv::WaitFor([this] { return usb->DeviceState() != dsConnecting && !session->StartingUp(); },
                     std::chrono::seconds(10));
    return session->IsUSBConnected();
  }

  bool Connect() { return Discover() && Handshake(); }

  bool inMemory = false;  // the sensor on the in-memory line instead of a pseudo-terminal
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

