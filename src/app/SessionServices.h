#pragma once
// What every front end's session works with: the settings as its policy, the
// cloud forwarder, the recorder of the wearers named in stored reports, and
// the history's recorder.
// They live as long as the session. Main thread.
#include "model/SL47xx.Data.h"

// UseCloud, CloudAddress and DefaultUserName of the settings, and the installation identifier.
TSessionPolicy ConfiguredSessionPolicy();

// Sets the settings as the session's policy and keeps a cloud forwarder, a
// wearers-only recorder and the history's recorder with it, in that order.
void AttachSessionServices(TSL47xxDeviceData& ASession);
