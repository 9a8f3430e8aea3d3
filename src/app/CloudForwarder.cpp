/*
 * Passes each event of a sensor session on to the session's cloud link, and sets up and refreshes
 * the program's cloud outbox from the configuration. TCloudForwarder subscribes in its
 * constructor, and its handler looks the link up again on every event, so events that arrive while
 * no link exists are dropped. OpenCloudOutbox replaces the global outbox, while ApplyCloudSettings
 * changes only an outbox that is already open.
 */
#include "app/CloudForwarder.h"

#include "cloud/CloudOutbox.h"
#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "storage/uConfiguration.h"
#include "support/uGlobals.h"

TCloudForwarder::TCloudForwarder(TSL47xxDeviceData& ASession)
    : FSession(ASession), FSubscription(ASession.Events().Subscribe([this](const TSessionEvent& e) { Handle(e); })) {}

void TCloudForwarder::Handle(const TSessionEvent& AEvent) {
  const TSL47xxDataPhysPtr cloud = FSession.CloudLink();
  if (!cloud) return;
  if (const auto* pressure = std::get_if<TSessionPressure>(&AEvent)) {
    cloud->Write(cmdPressure, std::to_string(pressure->Pressure));
  } else if (const auto* alert = std::get_if<TSessionAlert>(&AEvent)) {
    const TAlertType a = alert->Alert;
    const bool checkEvent = a == atSealoraStart || a == atSealoraPassed || a == atSealoraFailed;
    // Start, passed and failed check alerts always go out. Any other alert goes only when
    // AlertGoesToCloud allows it for this model, depending on whether it is a 4710.
    if (checkEvent || TSL47xxDeviceData::AlertGoesToCloud(a, FSession.Is4710())) cloud->Write(cmdAlert, alert->Data);
  } else if (const auto* answer = std::get_if<TSessionCmdAnswer>(&AEvent)) {
    // The answer to a report part is raised only when it completed the newest report.
    if (answer->CmdID == cmdHistoryRecord && !FSession.HistoryRecords().empty())
      cloud->Write(cmdHistoryRecord, FSession.HistoryRecords().back()->GetAsBytes());
  } else if (const auto* identity = std::get_if<TSessionStaticData>(&AEvent)) {
    // The device type and identifier reach only a link of the cloud type, and other links skip
    // them. The server-check reset below still runs for any link.
    auto* link = dynamic_cast<ISL47xxCloudPhys*>(cloud.get());
    if (identity->DataType == cmdDeviceName) {
      if (link) link->SetDevice_Type(FSession.DeviceType());
    } else if (identity->DataType == cmdSerialNumber && !FSession.SerialNumber().empty()) {
      if (link) link->SetDevice_ID(FSession.SerialNumber());
      // A failed server check: the next connection tries again.
      if (cloud->DeviceState() == dsServerError || cloud->DeviceState() == dsNoNetwork) FSession.ForgetCloud();
    }
  }
}

namespace {
std::string ConfiguredCloudServer() {
  // While the cloud is off, the address is empty.
  return Configuration().UseCloud() ? TGlobals::GetCloudBaseAddress(false) : std::string();
}
}  // namespace

void OpenCloudOutbox(const std::filesystem::path& AFile) {
  TCloudOutbox::TOptions options;
  options.File = AFile;
  options.BaseAddress = ConfiguredCloudServer();
  options.Proxy = TGlobals::ConfiguredProxy();
  // Megabytes become bytes through a shift of 20, so 5 gives 5242880. The value is widened to
  // int64 first so that a large setting cannot overflow.
  options.MaxBytes = int64_t(Configuration().OutboxMaxMB()) << 20;
  options.MaxDays = Configuration().OutboxMaxDays();
  UseCloudOutbox(nullptr);  // its connection goes before the new one opens the file
  UseCloudOutbox(std::make_unique<TCloudOutbox>(std::move(options)));
}

void ApplyCloudSettings() {
  TCloudOutbox* outbox = CloudOutbox();
  // With no outbox open yet there is nothing to change; OpenCloudOutbox reads the settings itself
  // when it runs.
  if (!outbox) return;
  outbox->SetServer(ConfiguredCloudServer(), TGlobals::ConfiguredProxy());
  outbox->SetLimits(int64_t(Configuration().OutboxMaxMB()) << 20, Configuration().OutboxMaxDays());
}
