// The Secure DFU protocol's bytes: checksums, the object plan, the answers and the packages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "SimDfu.h"
#include "fakes/TestEnv.h"
#include "firmware/SL47xx.DFU.CRC32.h"
#include "firmware/SL47xx.DFU.Secure.h"

using testenv::Hex;

namespace {

// Runs f and turns its outcome into text, so one comparison checks both message and code: a remote
// DFU error gives its text, " #" and its code; any other exception its text alone; no exception
// "no error".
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
  // Feeds the CRC in pieces of 20 bytes; min trims a short last piece, though 10000 is a multiple
  // of 20 here.
  for (size_t at = 0; at < data.size(); at += 20) crc.Update(data.data() + at, std::min<size_t>(20, data.size() - at));
  EXPECT_EQ(crc.Value(), static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  // Value(true) is the bitwise complement of the plain value.
  EXPECT_EQ(crc.Value(true), ~crc.Value());
  crc.Reset();
  // Nine bytes whose CRC-32 is the catalogue check value, after Reset cleared the earlier data.
  crc.Update(Hex("31 32 33 34 35 36 37 38 39"));
  EXPECT_EQ(crc.Value(), 0xCBF43926u) << "the catalogue's check value";
}

TEST(Dfu, ObjectPlan) {
  // 10000 bytes in objects of at most 4096 give 4096, 4096 and 1808; at 20 bytes a packet that is
  // 205 + 205 + 91 = 501 packets.
  const dfu::Plan plan = dfu::ObjectPlan(10000, 4096, 0);
  EXPECT_EQ(plan.Objects, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(plan.TotalPackets, 501u);
  // Offset 5000 lies inside the second object (4096 to 8192), so only its rest of 3192 is planned,
  // then 1808.
  EXPECT_EQ(dfu::ObjectPlan(10000, 4096, 5000).Objects, (std::vector<uint32_t>{3192, 1808})) << "the rest of an object";
  EXPECT_TRUE(dfu::ObjectPlan(10000, 4096, 10000).Objects.empty());
  // An exact multiple of the object size ends without an empty trailing object.
  EXPECT_EQ(dfu::ObjectPlan(8192, 4096, 0).Objects, (std::vector<uint32_t>{4096, 4096}));
}

TEST(Dfu, AnswersAreCheckedAndNamed) {
  // An answer is 0x60, the request's opcode and a result; known results, even the failure 5, are
  // returned, while a wrong opcode, the unnamed result 6 or a short answer throws.
  EXPECT_EQ(dfu::CheckResponse(Hex("60 01 01"), dfu::opCreate), 1);
  EXPECT_EQ(dfu::CheckResponse(Hex("60 01 05"), dfu::opCreate), 5);
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 02 01"), dfu::opCreate); }),
            "Invalid response received: 60 02 01");
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 01 06"), dfu::opCreate); }),
            "Invalid response received: 60 01 06");
  EXPECT_EQ(Message([] { dfu::CheckResponse(Hex("60 01"), dfu::opCreate); }), "Invalid response received: 60 01");
  // After the three header bytes come little-endian max size (4096), offset (0x2710 = 10000) and
  // CRC.
  const dfu::ObjectInfo info = dfu::ReadObjectInfo(Hex("60 06 01 00 10 00 00 10 27 00 00 78 56 34 12"));
  EXPECT_EQ(info.MaxSize, 4096u);
  EXPECT_EQ(info.Offset, 10000u);
  EXPECT_EQ(info.CRC32, 0x12345678u);
  EXPECT_EQ(Message([] { dfu::ReadObjectInfo(Hex("60 06 01 00 10")); }), "Invalid response received: 60 06 01 00 10");
  // The checksum answer holds the offset (0x14 = 20) and then the CRC, both little-endian.
  EXPECT_EQ(dfu::ReadChecksum(Hex("60 03 01 14 00 00 00 EF BE AD DE")).CRC32, 0xDEADBEEFu);
  // Result 0x0B carries an extended code in the next byte; any other result gives -1.
  EXPECT_EQ(dfu::ExtendedError(Hex("60 04 0B 07")), 7);
  EXPECT_EQ(dfu::ExtendedError(Hex("60 04 01")), -1);
  EXPECT_EQ(dfu::ResultName(5), "INVALID OBJECT");
  EXPECT_EQ(dfu::ResultName(6), "");
  EXPECT_EQ(ERemoteDfuException("x", 11).ErrorCodeAsString(), "EXTENDED ERROR");
  // Create: opcode 01, object type 02, then the size 4096 as little-endian 00 10 00 00.
  EXPECT_EQ(testenv::ToHex(dfu::CreateRequest(2, 4096)), "01 02 00 10 00 00");
}

TEST(Dfu, PackagesAreReadOrRefusedWithAClearMessage) {
  const sim::Bytes image = sim::MakeImage(5000);
  const sim::Bytes init = sim::MakeInitPacket(image, "2.0");
  const dfu::Package good = dfu::ReadPackage(sim::MakeFirmwarePackage(init, image));
  EXPECT_EQ(good.Bin, image);
  EXPECT_EQ(good.Dat, init);
  EXPECT_EQ(good.BinFileName, "firmware.bin");
  // The last naming of a file counts, at any depth.
  const std::string twice = R"({"a":{"bin_file":"old.bin","dat_file":"firmware.dat"},"b":{"BIN_FILE":"firmware.bin"}})";
  // The later naming in "b" overrides old.bin, and its key in capitals still counts as bin_file.
  EXPECT_EQ(dfu::ReadPackage(sim::MakeFirmwarePackage(init, image, twice)).Bin, image);

  // A zip that holds the given manifest text beside the dat and bin files, so that only the
  // manifest differs between cases.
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
  // A truncated zip and a zip without manifest get the same message; the image limit is 4 << 20 =
  // 4194304 bytes, so one byte more is refused.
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

// The init packet describes the image; a package whose image is not the one described is refused.
TEST(Dfu, PackagesAreCheckedAgainstTheirInitPacketAndTheOffer) {
  const sim::Bytes image = sim::MakeImage(5000);
  // The hardware name "SL4710" is read back as HwVersion 4710 and "2.3" as PackVersion(2, 3).
  const dfu::Package good =
      dfu::ReadPackage(sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.3", "SL4710"), image));
  EXPECT_EQ(good.Init.FwVersion, dfu::PackVersion(2, 3));
  EXPECT_EQ(good.Init.HwVersion, 4710u);
  EXPECT_EQ(good.Init.AppSize, 5000u);

  dfu::InitPacket bootloader = dfu::ReadInitPacket(sim::MakeInitPacket(image, "2.3"));
  // The same init packet marked as a bootloader and encoded again, so only its type makes the
  // package wrong.
  bootloader.Type = dfu::InitPacket::Bootloader;
  sim::Bytes other = image;
  // One flipped bit keeps the size, so the hash check and not the size check refuses the package.
  other[100] ^= 1;
  struct Case {
    const char* name;
    sim::Bytes zip;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an image other than its init packet's", sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "2.3"), other),
       "The firmware image does not match the hash of its init packet"},
      {"an image of another size", sim::MakeFirmwarePackage(sim::MakeInitPacket(sim::MakeImage(4000), "2.3"), image),
       "The firmware image does not have the size its init packet gives"},
      {"a bootloader", sim::MakeFirmwarePackage(dfu::MakeInitPacket(bootloader), image),
       "The firmware package does not hold an application"},
      {"an init packet that is no protobuf", sim::MakeFirmwarePackage(sim::Bytes{0x0A, 0x7F, 1}, image),
       "The init packet of the firmware package cannot be read"},
      {"an init packet of the old kind", sim::MakeFirmwarePackage(sim::Bytes{0x88, 0x13, 0, 0, '2', '.', '0'}, image),
       "The init packet of the firmware package cannot be read"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message([&] { dfu::ReadPackage(c.zip); }), c.message) << c.name;

  // Against what was offered for the sensor.
  struct Offer {
    int major, minor;
    const char* model;
    std::string why;
  };
  // An empty reason means the offer matches; an offer with no model is judged on its version, and
  // the reason adds that the model is not known.
  const std::vector<Offer> offers = {
      {2, 3, "SL4710", ""},
      {9, 9, "SL4710", "the package holds version 2.3, 9.9 was offered"},
      {2, 3, "SL4720", "the package is for hardware SL4710, the sensor is an SL4720"},
      {2, 4, "", "the package holds version 2.3, 2.4 was offered; the sensor's model is not known"},
  };
  for (const auto& o : offers) EXPECT_EQ(dfu::PackageMismatch(good, o.major, o.minor, o.model), o.why) << o.model;
}

// Only a regular file of a sane size is read, and nothing waits on it: a FIFO without a writer,
// a device that never ends and a sparse giant are refused before a byte is read.
TEST(Dfu, APackageFileIsRefusedBeforeReadingWhenItIsNoSaneFile) {
  const auto dir = testenv::MakeTempDir("sealora-dfu-file");
  const auto fifo = dir / "fifo.zip";
  // A FIFO without a writer would block an open for reading, so it must be refused from its file
  // type alone.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto giant = dir / "giant.zip";
  { std::ofstream(giant).put('x'); }
  // resize_file makes a sparse 1 GiB file, above the 8388608-byte limit, without writing its
  // bytes.
  std::filesystem::resize_file(giant, std::uintmax_t{1} << 30);
  const auto good = dir / "good.zip";
  const sim::Bytes image = sim::MakeImage(3000);
  testenv::WriteBytes(good, sim::MakeFirmwarePackage(sim::MakeInitPacket(image, "1.0"), image));
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fifo.string(), "The firmware package is not a regular file: " + fifo.string()},
      {"/dev/zero", "The firmware package is not a regular file: /dev/zero"},
      {dir.string(), "The firmware package is not a regular file: " + dir.string()},
      {giant.string(), "The firmware package is larger than 8388608 bytes: " + giant.string()},
      {(dir / "none.zip").string(), "Can't read file " + (dir / "none.zip").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(Message([&] { dfu::ReadPackageFile(c.path); }), c.message) << c.path;
  // A regular file under the limit is read whole and yields the image again.
  EXPECT_EQ(dfu::ReadPackage(dfu::ReadPackageFile(good.string())).Bin, image);
  std::filesystem::remove_all(dir);
}
