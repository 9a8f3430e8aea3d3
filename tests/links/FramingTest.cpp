/*
 * Tests the serial framing helpers: the CRC-8 over a byte range, building frames with MakeFrame,
 * pulling whole frames out of a growing receive buffer with ExtractFrames, and spotting the
 * sensor's name reply with TakeNameReply. A frame as built here is the start byte 0xAA, the item,
 * the CRC and a length byte that counts the whole frame, followed by the payload. ExtractFrames
 * and TakeNameReply both work on a buffer the caller keeps from one chunk to the next, so a frame
 * or reply split across reads is still found. Bytes that can no longer begin a frame are dropped
 * from that buffer.
 */
#include <gtest/gtest.h>

#include "fakes/TestEnv.h"
#include "links/Norv.CRC.h"
#include "links/SL47xx.Data.Phys.FTDI.h"

using testenv::Hex;
using testenv::ToHex;

TEST(Crc8, CatalogueCheckValueAndRangeErrors) {
  const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xF7 is the expected value over the nine ASCII digits, and CheckCrc8 accepts the same value
  // over the same range.
  EXPECT_EQ(Crc8(digits, 0, 9), 0xF7);
  EXPECT_TRUE(CheckCrc8(0xF7, digits, 0, 9));
  // With 0xFF in the CRC position this gives 0x84, which is the CRC byte of the empty device-name
  // frame built below.
  EXPECT_EQ(Crc8(Hex("AA 02 FF 04"), 0, 4), 0x84);
  // An empty range that starts inside the data yields 0xFF.
  EXPECT_EQ(Crc8(digits, 3, 0), 0xFF);
  const auto message = [&](long long start, long long count) {
    try {
      Crc8(digits, start, count);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("none");
  };
  // The start must lie within the data: -1 and 9 (the size) are refused, and 5 + 5 = 10 runs past
  // the nine bytes, so the stop is refused.
  EXPECT_EQ(message(-1, 2), "Wrong start index");
  EXPECT_EQ(message(9, 1), "Wrong start index");
  EXPECT_EQ(message(5, 5), "Wrong stop index");
  EXPECT_EQ(message(0, 0), "Wrong stop index");
}

TEST(Frames, WorkedExamples) {
  // With no payload the length byte is 04, the header alone.
  EXPECT_EQ(ToHex(*MakeFrame(cmdDeviceName, {})), "AA 02 84 04");
  EXPECT_EQ(ToHex(*MakeFrame(cmdPressure, {})), "AA 10 AC 04");
  // Two payload bytes give the length 4 + 2 = 06.
  EXPECT_EQ(ToHex(*MakeFrame(cmdFirmwareRev, Hex("01 2C"))), "AA 05 78 06 01 2C");
  EXPECT_EQ(ToHex(*MakeFrame(cmdDeviceName, Hex("53 4C 34 37 31 30"))), "AA 02 5B 0A 53 4C 34 37 31 30");
  // The length byte counts the whole frame, so 4 + 251 = 255 is the longest that fits; 252 bytes
  // would need a length of 256.
  EXPECT_TRUE(MakeFrame(cmdUserName, TBytes(251, 0x41)).has_value());
  EXPECT_FALSE(MakeFrame(cmdUserName, TBytes(252, 0x41)).has_value());
  // A command block is the frame itself: only the item and CRC are filled in.
  EXPECT_EQ(ToHex(*MakeFrame(cmdCommand, Hex("AA 00 00 05 07"))), ToHex(*MakeFrame(cmdCommand, Hex("AA 11 22 05 07"))));
  EXPECT_EQ(MakeFrame(cmdCommand, Hex("AA 00 00 05 07"))->at(1), 0xCC);
  // A block shorter than a header gives no frame, and so does one whose length byte 09 does not
  // match its five bytes.
  EXPECT_FALSE(MakeFrame(cmdCommand, Hex("AA 00 00")).has_value());
  EXPECT_FALSE(MakeFrame(cmdCommand, Hex("AA 00 00 09 07")).has_value());
}

namespace {

// One reassembly case: its chunks, the frames expected from them and what must remain in the
// buffer.
struct Reassembly {
  const char* name;
  std::vector<const char*> chunks;  // delivered one after the other
  std::vector<const char*> frames;  // expected, in order
  const char* left;                 // bytes kept at the end
};

}  // namespace

TEST(Frames, ReassemblyKeepsEveryValidFrame) {
  const char* name = "AA 02 5B 0A 53 4C 34 37 31 30";
  const std::string p = ToHex(*MakeFrame(cmdPressure, Hex("00 00 01 2C")));
  const std::string q = ToHex(*MakeFrame(cmdBatteryLevel, Hex("04")));
  const std::vector<Reassembly> cases = {
      {"two frames in one chunk", {"AA 02 5B 0A 53 4C 34 37 31 30 AA 02 84 04"}, {name, "AA 02 84 04"}, ""},
      {"garbage before a frame", {"00 13 FF 55 AA 02 5B 0A 53 4C 34 37 31 30"}, {name}, ""},
      // A stray start byte claims 0x5B bytes: its frame is waited for, then fails its CRC, and the real
      // frame inside it is found.
      {"false start waits, then yields the real frame",
       {"AA AA 02 5B 0A 53 4C 34 37 31 30", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
       {name}, ""},
      {"incomplete header kept", {"AA 02 84 04 AA 10"}, {"AA 02 84 04"}, "AA 10"},
      {"incomplete body kept then completed", {"AA 02 5B 0A 53", "4C 34 37 31 30"}, {name}, ""},
      {"split in many pieces", {"AA", "02", "5B 0A", "53 4C 34", "37 31", "30"}, {name}, ""},
      {"wrong CRC skipped, next delivered", {"AA 02 5C 0A 53 4C 34 37 31 30 AA 02 84 04"}, {"AA 02 84 04"}, ""},
      {"impossible length skipped", {"AA 02 84 03 AA 02 84 04"}, {"AA 02 84 04"}, ""},
      {"a frame hidden behind a false start", {"AA 00 00 06 AA 02 84 04"}, {"AA 02 84 04"}, ""},
      {"trailing garbage dropped", {"AA 02 84 04 01 02 03"}, {"AA 02 84 04"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes buffer;
    std::vector<TBytes> frames;
    for (const char* chunk : c.chunks) {
      const TBytes bytes = Hex(chunk);
      // Each chunk is appended to the same buffer before ExtractFrames runs, as when bytes arrive
      // from a port.
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      ExtractFrames(buffer, frames);
    }
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(ToHex(f));
    std::vector<std::string> want(c.frames.begin(), c.frames.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ToHex(buffer), c.left);
  }
  // A long stream of valid frames with garbage between them, cut at every possible point.
  TBytes stream;
  // Twenty rounds of a pressure frame, the garbage 55 AA 01 and a battery frame, then one more
  // pressure frame: 41 frames, with index 39 being the last battery frame.
  for (int i = 0; i < 20; ++i) {
    for (const auto& part : {Hex(p), Hex("55 AA 01"), Hex(q)}) stream.insert(stream.end(), part.begin(), part.end());
  }
  // The stray start before the last frame is only settled by what comes after it, as on a live line.
  const TBytes tail = Hex(p);
  stream.insert(stream.end(), tail.begin(), tail.end());
  // Every cut size from 1 to 39 bytes must yield the same 41 frames.
  for (size_t cut = 1; cut < 40; ++cut) {
    TBytes buffer;
    std::vector<TBytes> frames;
    for (size_t at = 0; at < stream.size(); at += cut) {
      buffer.insert(buffer.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                    stream.begin() + static_cast<ptrdiff_t>(std::min(stream.size(), at + cut)));
      ExtractFrames(buffer, frames);
    }
    ASSERT_EQ(frames.size(), 41u) << "cut " << cut;
    EXPECT_EQ(ToHex(frames[0]), p);
    EXPECT_EQ(ToHex(frames[39]), q);
  }
}

TEST(Frames, HandshakeFindsTheNameReplyAndNeverHoardsNoise) {
  struct Case {
    const char* name;
    std::vector<const char*> chunks;
    const char* model;  // empty: no reply found
  };
  const std::vector<Case> cases = {
      {"whole reply", {"AA 02 5B 0A 53 4C 34 37 31 30"}, "SL4710"},
      {"split over two reads", {"AA 02 5B 0A 53", "4C 34 37 31 30"}, "SL4710"},
      {"lower case", {"AA 02 00 0E 73 6C 34 37 32 30 5F 61 62 63"}, "SL4720"},
      {"line noise first", {"00 13 AA FF AA 02", "5B 0A 53 4C 34 37 31 30"}, "SL4710"},
      {"another sensor's name", {"AA 02 5B 0A 58 59 34 37 32 30"}, ""},
      {"another item", {"AA 05 5B 0A 53 4C 34 37 31 30"}, ""},
      {"length below ten", {"AA 02 5B 09 53 4C 34 37 31 30"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes buffer;
    std::string model;
    bool found = false;
    // The buffer carries bytes from one chunk to the next, so a reply split over two reads is
    // still found.
    for (const char* chunk : c.chunks) found = TakeNameReply(buffer, Hex(chunk), model) || found;
    EXPECT_EQ(found ? model : "", c.model);
  }
  // A port that sends garbage for ever: the buffer keeps at most a reply's beginning.
  TBytes buffer;
  std::string model;
  // 4096 noise bytes in each of 256 rounds, from a linear congruential generator with a fixed
  // seed, so every run sees the same bytes.
  TBytes noise(4096);
  uint32_t x = 12345;
  for (int round = 0; round < 256; ++round) {
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    EXPECT_FALSE(TakeNameReply(buffer, noise, model) && !model.starts_with("SL47"));
    // A name reply needs at least ten bytes, so holding fewer than ten means at most the beginning
    // of one is kept.
    ASSERT_LT(buffer.size(), 10u);
  }
}
