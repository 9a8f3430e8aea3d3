/*
 * Builds the session's policy from the settings and attaches a cloud forwarder, a wearers-only
 * local recorder and the history recorder to the session as companions.
 */
#include "app/SessionServices.h"

#include "app/CloudForwarder.h"
#include "app/HistoryRecorder.h"
#include "app/LocalRecorder.h"
#include "storage/uConfiguration.h"
#include "support/uGlobals.h"

TSessionPolicy ConfiguredSessionPolicy() {
  TSessionPolicy policy;
  policy.UseCloud = Configuration().UseCloud();
  policy.CloudAddress = Configuration().CloudAddress();
  policy.DefaultUserName = Configuration().DefaultUserName();
  // The identifier is fetched only when the policy calls PhoneID.
  policy.PhoneID = [] { return TGlobals::GetPhoneID(); };
  return policy;
}

void AttachSessionServices(TSL47xxDeviceData& ASession) {
  // The function itself is passed, not a policy built now.
  ASession.SetPolicy(ConfiguredSessionPolicy);
  ASession.AddCompanion(std::make_shared<TCloudForwarder>(ASession));
  ASession.AddCompanion(std::make_shared<TLocalRecorder>(ASession, TLocalRecorder::TScope{.Run = false, .Wearers = true}));
  ASession.AddCompanion(std::make_shared<THistoryRecorder>(ASession));
}
