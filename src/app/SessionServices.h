#pragma once
// What every front end's session works with: the settings as its policy, the
// cloud forwarder, and the recorder of the wearers named in stored reports.
// They live as long as the session. Main thread.
#include "model/SL47xx.Data.h"

// UseCloud, CloudAddress and DefaultUserName of the settings, and the installation identifier.
TSessionPolicy ConfiguredSessionPolicy();

// Sets the settings as the session's policy and keeps a cloud forwarder and a
// wearers-only recorder with it, the forwarder first.
void AttachSessionServices(TSL47xxDeviceData& ASession);
