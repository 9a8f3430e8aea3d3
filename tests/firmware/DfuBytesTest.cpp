// The Secure DFU protocol's bytes: checksums, the object plan, the answers and the packages.
#include <gtest/gtest.h>
#include <zlib.h>

#include "SimDfu.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.DFU.CRC32.h"
#include "firmware/SL47xx.DFU.Secure.h"

using testenv::Hex;

namespace {

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERemoteDfuException& e) {
    return std::string(e.what()) + " #" + std::to_string(e.ErrorCode);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(Dfu, Crc32IsZlibsOverPieces) {
  const sim::Bytes data = sim::MakeImage(10000, 3);
  TCrc32 crc;
  for (size_t at = 0; at < data.size(); at += 20) crc.Update(data.data() + at, std::min<size_t>(20, data.size() - at));
  EXPECT_EQ(crc.Value(), static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  EXPECT_EQ(crc.Value(true), ~crc.Value());
  crc.Reset();
  crc.Update(Hex("31 32 33 34 35 36 37 38 39"));
  EXPECT_EQ(crc.Value(), 0xCBF43926u) << "the catalogue's check value";
}

TEST(Dfu, ObjectPlan) {
  const dfu::Plan plan = dfu::ObjectPlan(10000, 4096, 0);
  EXPECT_EQ(plan.Objects, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(plan.TotalPackets, 501u);
  EXPECT_EQ(dfu::ObjectPlan(10000, 4096, 5000).Objects, (std::vector<uint32_t>{3192, 1808})) << "the rest of an object";
  EXPECT_TRUE(dfu::ObjectPlan(10000, 4096, 10000).Objects.empty());
  EXPECT_EQ(dfu::ObjectPlan(8192, 4096, 0).Objects, (std::vector<uint32_t>{4096, 4096}));
}

TEST(Dfu, AnswersAreCheckedAndNamed) {
  EXPECT_EQ(dfu::CheckResponse(Hex("60 01 01"), dfu::opCreate), 1);
  EXPECT_EQ(dfu::CheckResponse(Hex("60 01 05"), dfu::opCreate), 5);
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 02 01"), dfu::opCreate); }),
            "Invalid response received: 60 02 01");
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 01 06"), dfu::opCreate); }),
            "Invalid response received: 60 01 06");
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 01"), dfu::opCreate); }), "Invalid response received: 60 01");
  const dfu::ObjectInfo info = dfu::ReadObjectInfo(Hex("60 06 01 00 10 00 00 10 27 00 00 78 56 34 12"));
  EXPECT_EQ(info.MaxSize, 4096u);
  EXPECT_EQ(info.Offset, 10000u);
  EXPECT_EQ(info.CRC32, 0x12345678u);
  EXPECT_EQ(Message([] { dfu::ReadObjectInfo(Hex("60 06 01 00 10")); }), "Invalid response received: 60 06 01 00 10");
  EXPECT_EQ(dfu::ReadChecksum(Hex("60 03 01 14 00 00 00 EF BE AD DE")).CRC32, 0xDEADBEEFu);
  EXPECT_EQ(dfu::ExtendedError(Hex("60 04 0B 07")), 7);
  EXPECT_EQ(dfu::ExtendedError(Hex("60 04 01")), -1);
  EXPECT_EQ(dfu::ResultName(5), "INVALID OBJECT");
  EXPECT_EQ(dfu::ResultName(6), "");
  EXPECT_EQ(ERemoteDfuException("x", 11).ErrorCodeAsString(), "EXTENDED ERROR");
  EXPECT_EQ(testenv::ToHex(dfu::CreateRequest(2, 4096)), "01 02 00 10 00 00");
}

TEST(Dfu, PackagesAreReadOrRefusedWithAClearMessage) {
  const sim::Bytes image = sim::MakeImage(5000);
  const sim::Bytes init = sim::MakeInitPacket(5000, "2.0");
  const dfu::Package good = dfu::ReadPackage(sim::MakeFirmwarePackage(init, image));
  EXPECT_EQ(good.Bin, image);
  EXPECT_EQ(good.Dat, init);
  EXPECT_EQ(good.BinFileName, "firmware.bin");
  // The last naming of a file counts, at any depth.
  const std::string twice = R"({"a":{"bin_file":"old.bin","dat_file":"firmware.dat"},"b":{"BIN_FILE":"firmware.bin"}})";
  EXPECT_EQ(dfu::ReadPackage(sim::MakeFirmwarePackage(init, image, twice)).Bin, image);

  const auto zipOf = [&](const std::string& manifest) {
    return sim::MakeZip({{"manifest.json", sim::Bytes(manifest.begin(), manifest.end())},
                         {"firmware.dat", init},
                         {"firmware.bin", image}});
  };
  struct Case {
    const char* name;
    sim::Bytes zip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a zip", Hex("50 4B 03 04 FF FF"), "Decompression error"},
      {"no manifest", sim::MakeZip({{"firmware.bin", image}}), "Decompression error"},
      {"manifest without dat_file", zipOf(R"({"bin_file":"firmware.bin"})"), "Wrong manifest file format"},
      {"manifest not JSON", zipOf("bin_file=firmware.bin"), "Wrong manifest file format"},
      {"a file the manifest names is missing", zipOf(R"({"bin_file":"other.bin","dat_file":"firmware.dat"})"),
       "The firmware package lacks its firmware image other.bin"},
      {"an image beyond 4 MiB", sim::MakeFirmwarePackage(init, sim::Bytes((4 << 20) + 1, 0)),
       "The firmware image of the firmware package is larger than 4194304 bytes"},
      {"an init packet beyond 512 bytes", sim::MakeFirmwarePackage(sim::Bytes(513, 1), image),
       "The init packet of the firmware package is larger than 512 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message([&] { dfu::ReadPackage(c.zip); }), c.message);
  }
}
