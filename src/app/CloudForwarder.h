#pragma once
// Hands what the sensor reports to the session's cloud link, when one is
// registered: pressure samples as decimal text, check events and the alerts the
// cloud takes, completed reports as record text, the device type and identifier.
// A link whose server check failed is dropped when the serial number arrives.
#include <filesystem>

#include "model/SL47xx.Data.h"

class TCloudForwarder {
 public:
  // Subscribes at once: subscribe it before anything that may write to the cloud itself.
  explicit TCloudForwarder(TSL47xxDeviceData& ASession);
  TCloudForwarder(const TCloudForwarder&) = delete;
  TCloudForwarder& operator=(const TCloudForwarder&) = delete;

 private:
  void Handle(const TSessionEvent& AEvent);

  TSL47xxDeviceData& FSession;
  TSubscription FSubscription;
};

// The program's cloud outbox, kept in AFile (the history file), with the server, proxy and limits
// of the settings. Records that waited when the program last ended start going at once.
void OpenCloudOutbox(const std::filesystem::path& AFile);
// The settings' cloud server (none while the cloud is off) and proxy, told to the outbox again.
void ApplyCloudSettings();
