// What a sensor sends over Bluetooth: values of any characteristic, read or notified, as the
// BLE transport turns them into data items (command frames, alert times).
#include <fuzzer/FuzzedDataProvider.h>

#include "Check.h"
#include "links/SL47xx.Data.Phys.BLE.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string kCharacteristics[] = {ble::kCommandChar, ble::kAlertChar, ble::kPressureChar,
                                                 ble::kDeviceNameChar, platform::BleUuid16(0x2A26),
                                                 "12345678-0000-1000-8000-00805F9B34FB"};
  while (in.remaining_bytes() > 0) {
    const std::string& characteristic = kCharacteristics[in.ConsumeIntegralInRange<size_t>(0, 5)];
    const bool notification = in.ConsumeBool();
    const TBytes value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    ble::Incoming out;
    if (!ble::DecodeValue(characteristic, value, notification, out)) continue;
    FUZZ_CHECK(out.payload.size() <= value.size());
    FUZZ_CHECK(!out.hasSensorTime || out.item == cmdAlert);
    // A frame the transport would send comes back as the same item and payload.
    if (characteristic == ble::kCommandChar && out.item != cmdCommand && out.payload.size() <= 251) {
      const auto frame = ble::CommandFrame(out.item, out.payload);
      FUZZ_CHECK(frame.has_value());
      ble::Incoming again;
      FUZZ_CHECK(ble::DecodeValue(characteristic, *frame, true, again));
      FUZZ_CHECK(again.item == out.item && again.payload == out.payload);
    }
  }
  return 0;
}
