// USB frame reassembly and the connect handshake's reader, fed in chunks of any size.
#include <fuzzer/FuzzedDataProvider.h>

#include "Check.h"
#include "links/Norv.CRC.h"
#include "links/SL47xx.Data.Phys.FTDI.h"
#include "support/Norv.Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TBytes buffer, handshake;
  std::vector<TBytes> frames;
  std::string model;
  while (in.remaining_bytes() > 0) {
    const TBytes chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    frames.clear();
    ExtractFrames(buffer, frames);
    for (const TBytes& f : frames) {
      FUZZ_CHECK(f.size() >= 4 && f[0] == 0xAA && f[3] == f.size());
      TBytes copy = f;
      copy[2] = 0xFF;
      FUZZ_CHECK(Crc8(copy.data(), copy.size()) == f[2]);
    }
    // What stays is only the beginning of a frame still arriving.
    FUZZ_CHECK(buffer.empty() || (buffer[0] == 0xAA && buffer.size() < 255 &&
                                  (buffer.size() < 4 || buffer.size() < buffer[3])));
    if (TakeNameReply(handshake, chunk, model)) {
      FUZZ_CHECK(model.starts_with("SL47") && strs::Utf8Length(model) <= 6);
      handshake.clear();
    } else {
      FUZZ_CHECK(handshake.size() < 10);
    }
  }
  // Every payload a frame can carry comes back out of reassembly whole.
  const TBytes payload = in.ConsumeRemainingBytes<uint8_t>();
  if (const auto frame = MakeFrame(cmdHistoryRecord, payload)) {
    TBytes line = *frame;
    frames.clear();
    ExtractFrames(line, frames);
    FUZZ_CHECK(frames.size() == 1 && frames[0] == *frame && line.empty());
  }
  return 0;
}
