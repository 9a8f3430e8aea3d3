/*
 * Turns each typed Write overload's value into bytes and passes it to the single virtual DoWrite,
 * and raises the link's five callbacks through the Raise* helpers for whoever assigned them.
 */
#include "model/SL47xx.Data.Phys.h"

#include "base/Bytes.h"

void ISL47xxDataPhys::Write(TCmdID DataType, uint8_t AValue) { DoWrite(DataType, bytes::FromUInt8(AValue)); }
void ISL47xxDataPhys::Write(TCmdID DataType, uint16_t AValue) {
  DoWrite(DataType, bytes::FromUInt16(AValue));
}
void ISL47xxDataPhys::Write(TCmdID DataType, uint32_t AValue) {
  DoWrite(DataType, bytes::FromUInt32(AValue));
}
// A negative value goes out as its two's-complement bit pattern: -1 is sent as the same four bytes
// as 0xFFFFFFFF.
void ISL47xxDataPhys::Write(TCmdID DataType, int32_t AValue) { Write(DataType, static_cast<uint32_t>(AValue)); }

// Text goes through DoWrite like the numeric forms.
void ISL47xxDataPhys::DoWriteText(TCmdID DataType, const std::string& AValue) {
  DoWrite(DataType, bytes::FromText(AValue));
}

// Each callback runs from a copy: a handler may reassign or clear it.
void ISL47xxDataPhys::RaiseDiscovered(const TDevicesDict& Devices) {
  if (auto cb = FOnDiscoveredDevices) cb(this, Devices);
}
void ISL47xxDataPhys::RaiseConnected() {
  if (auto cb = FOnConnected) cb(this);
}
void ISL47xxDataPhys::RaiseDisconnected() {
  if (auto cb = FOnDisconnected) cb(this);
}
void ISL47xxDataPhys::RaiseDataReaded(TDateTime DateTime, TCmdID DataType, const TBytes& AData) {
  if (auto cb = FOnDataReaded) cb(this, DateTime, DataType, AData);
}
void ISL47xxDataPhys::RaiseDataWritten(TCmdID DataType) {
  if (auto cb = FOnDataWritten) cb(this, DataType);
}
