/*
 * Implements a BLE firmware-update client for the Secure DFU protocol, along with the byte-level
 * helpers it needs and the code that reads the update package (a ZIP holding a JSON manifest, a
 * protobuf init packet and the image). TSecureDFU is an event-driven chain of steps: Connect
 * powers the radio on, then scans, connects, discovers services and subscribes. SendInitPacket
 * then creates, writes, checksums and executes the init packet. SendFirmware selects, resumes, and
 * handles each object with create, write, checksum and execute. Each step waits through WaitFor,
 * with Poke re-checking the condition on every BLE report and FLimit ending the wait at its limit;
 * continuations are posted, and the FRun generation counter drops any that belong to an ended
 * step. Exceptions thrown inside a step reach Run, which turns them into Finish(false). With
 * Start, FChain makes StepDone go on to the next step by itself.
 */
#include "firmware/SL47xx.DFU.Secure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/JsonWalk.h"
#include "platform/TextFile.h"
#include "base/Norv.Strings.h"

// ---- the protocol's bytes

namespace dfu {

// Names only the result codes that CheckResponse accepts; any other code gives an empty string.
std::string ResultName(int ACode) {
  switch (ACode) {
    case 1: return "SUCCESS";
    case 2: return "OP CODE NOT SUPPORTED";
    case 3: return "INVALID PARAM";
    case 4: return "INSUFFICIENT RESOURCES";
    case 5: return "INVALID OBJECT";
    case 7: return "UNSUPPORTED TYPE";
    case 8: return "OPERATION NOT PERMITTED";
    case 10: return "OPERATION FAILED";
    case 11: return "EXTENDED ERROR";
    default: return "";
  }
}

// Each byte becomes two upper-case hex digits, with single spaces between bytes: {0x60, 0x01}
// gives "60 01", and an empty vector gives "". The buffer of 4 holds the two digits and the
// terminator.
std::string Hex(const std::vector<uint8_t>& ABytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < ABytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", ABytes[i]);
    if (i) s.push_back(' ');
    s += buf;
  }
  return s;
}

namespace {

// Least significant byte first: 0x12345678 is appended as 78 56 34 12.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads four bytes starting at at, so the caller must have checked that at + 4 <= size, as
// ReadChecksum and ReadObjectInfo do.
uint32_t LE32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

[[noreturn]] void Invalid(const std::vector<uint8_t>& AAnswer) {
  throw std::runtime_error("Invalid response received: " + Hex(AAnswer));
}

// Rounds up to whole pieces: 41 bytes in pieces of 20 gives (41 + 19) / 20 = 3.
uint32_t Pieces(uint32_t ABytes) { return (ABytes + static_cast<uint32_t>(kPiece) - 1) / static_cast<uint32_t>(kPiece); }

}  // namespace

// Six bytes in all: the create opcode, the object type, then the size as a little-endian word.
std::vector<uint8_t> CreateRequest(uint8_t AType, uint32_t ASize) {
  std::vector<uint8_t> out = {opCreate, AType};
  PutLE32(out, ASize);
  return out;
}

// Checks the frame only: at least 3 bytes, 0x60 first, the request's opcode echoed, and a known
// result code. A failing result code is still returned, and the caller judges it; a frame that
// breaks these rules throws with a hex dump.
int CheckResponse(const std::vector<uint8_t>& AAnswer, uint8_t AOpcode) {
  static constexpr uint8_t kResults[] = {1, 2, 3, 4, 5, 7, 8, 10, 11};
  if (AAnswer.size() < 3 || AAnswer[0] != 0x60 || AAnswer[1] != AOpcode ||
      std::find(std::begin(kResults), std::end(kResults), AAnswer[2]) == std::end(kResults))
    Invalid(AAnswer);
  return AAnswer[2];
}

Checksum ReadChecksum(const std::vector<uint8_t>& AAnswer) {
  // Needs success plus two little-endian words at bytes 3 and 7, so 11 bytes; the words fill
  // Checksum in the order of its fields.
  if (CheckResponse(AAnswer, opChecksum) != 1 || AAnswer.size() < 11) Invalid(AAnswer);
  return {LE32(AAnswer, 3), LE32(AAnswer, 7)};
}

ObjectInfo ReadObjectInfo(const std::vector<uint8_t>& AAnswer) {
  // Needs success and three words at bytes 3, 7 and 11, so 15 bytes. MaxSize 0 is refused because
  // SelectAnswered and ObjectPlan divide by it.
  if (CheckResponse(AAnswer, opSelect) != 1 || AAnswer.size() < 15) Invalid(AAnswer);
  ObjectInfo info;
  info.MaxSize = LE32(AAnswer, 3);
  info.Offset = LE32(AAnswer, 7);
  info.CRC32 = LE32(AAnswer, 11);
  if (info.MaxSize == 0) Invalid(AAnswer);
  return info;
}

// Returns the extra code byte that follows result 11, or -1 when the answer has no such byte; the
// opcode is not checked.
int ExtendedError(const std::vector<uint8_t>& AAnswer) {
  return AAnswer.size() >= 4 && AAnswer[0] == 0x60 && AAnswer[2] == 11 ? AAnswer[3] : -1;
}

// TotalPackets counts the pieces of the whole image, object by object, whatever AOffset is.
// Objects lists the sizes still to send, each ending at an object boundary. With an image of
// 10000, a maximum of 4096 and an offset of 5000, the first object is 4096 - 904 = 3192 (up to
// 8192) and the next is min(4096, 1808) = 1808.
Plan ObjectPlan(uint32_t AImageSize, uint32_t AMaxSize, uint32_t AOffset) {
  Plan plan;
  if (AMaxSize == 0) return plan;
  plan.TotalPackets = (AImageSize / AMaxSize) * Pieces(AMaxSize) + Pieces(AImageSize % AMaxSize);
  for (uint32_t at = AOffset; at < AImageSize;) {
    const uint32_t size = std::min(AMaxSize - at % AMaxSize, AImageSize - at);
    plan.Objects.push_back(size);
    at += size;
  }
  return plan;
}

namespace {

struct ZipArchiveClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// An entry's bytes, refused beyond ALimit whatever its header claims.
std::vector<uint8_t> ReadEntry(zip_t* AZip, const std::string& AName, size_t ALimit, const std::string& AWhat) {
  // A missing entry throws with the entry's role and name; the entry is then opened by its index.
  const zip_int64_t index = zip_name_locate(AZip, AName.c_str(), 0);
  if (index < 0) throw std::runtime_error("The firmware package lacks its " + AWhat + " " + AName);
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(AZip, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw std::runtime_error("Decompression error");
  std::vector<uint8_t> data;
  uint8_t buf[16384];
  for (;;) {
    // Reads in 16 KiB chunks and checks the size after each one, so memory stays within ALimit
    // plus one chunk, even when the entry's header gives a smaller size.
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error("Decompression error");
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > ALimit)
      throw std::runtime_error("The " + AWhat + " of the firmware package is larger than " + std::to_string(ALimit) +
                               " bytes");
  }
  return data;
}

}  // namespace

// ---- init packets: protobuf, read field by field; unknown fields are skipped.

namespace {

[[noreturn]] void BadInit() { throw std::runtime_error("The init packet of the firmware package cannot be read"); }

// A cursor over [at, end); copying it gives an independent cursor, which the readers below rely on
// when they take it by value.
struct ProtoReader {
  const uint8_t* at;
  const uint8_t* end;
  bool More() const { return at < end; }
  // Seven bits per byte, lowest bits first, with 0x80 marking that more bytes follow: AC 02 gives
  // 44 | 2 << 7 = 300. Running out of bytes, or going past ten bytes, throws.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= end) BadInit();
      const uint8_t b = *at++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    // Reached only after ten continuation bytes; BadInit does not return.
    BadInit();
  }
  // The next field's number and wire type; a length-delimited field's bytes in ABody.
  uint32_t Next(uint32_t& AWire, ProtoReader& ABody, uint64_t& AValue) {
    // The key holds the field number shifted left by 3, with the wire type in the low 3 bits.
    const uint64_t key = Varint();
    AWire = static_cast<uint32_t>(key & 7);
    switch (AWire) {
      // Only varints are reported in AValue. Fixed 64-bit (1) and 32-bit (5) values are skipped,
      // and wire types 3, 4, 6 and 7 throw. The caller must initialise ABody and AValue, since
      // other wire types leave them untouched.
      case 0: AValue = Varint(); break;
      case 1:
      case 5: {
        const size_t n = AWire == 1 ? 8 : 4;
        if (static_cast<size_t>(end - at) < n) BadInit();
        at += n;
        break;
      }
      case 2: {
        const uint64_t n = Varint();
        // The length is compared with the bytes left before any pointer arithmetic, so a huge
        // length cannot move past end.
        if (n > static_cast<uint64_t>(end - at)) BadInit();
        ABody = {at, at + n};
        at += n;
        break;
      }
      default: BadInit();
    }
    return static_cast<uint32_t>(key >> 3);
  }
};

// Fields 1, 2 and 7 also set their Has flags. Type has no flag and keeps its default when field 4
// is absent. A repeated field overwrites the earlier value.
void ReadInitCommand(ProtoReader r, InitPacket& AInit) {
  while (r.More()) {
    uint32_t wire;
    ProtoReader body{nullptr, nullptr};
    uint64_t value = 0;
    const uint32_t field = r.Next(wire, body, value);
    const auto u32 = [&] {
      // A field read as a number must be a varint that fits in 32 bits.
      if (wire != 0 || value > 0xFFFFFFFFu) BadInit();
      return static_cast<uint32_t>(value);
    };
    switch (field) {
      case 1: AInit.FwVersion = u32(), AInit.HasFwVersion = true; break;
      case 2: AInit.HwVersion = u32(), AInit.HasHwVersion = true; break;
      case 4: AInit.Type = u32(); break;
      case 7: AInit.AppSize = u32(), AInit.HasAppSize = true; break;
      // Inside the hash message, field 1 is the hash type and field 2 holds the digest bytes.
      // Entries with other numbers or wire types are ignored.
      case 8:  // hash: type, bytes
        if (wire != 2) BadInit();
        while (body.More()) {
          ProtoReader bytes{nullptr, nullptr};
          uint64_t v = 0;
          const uint32_t f = body.Next(wire, bytes, v);
          if (f == 1 && wire == 0) AInit.HashType = static_cast<uint32_t>(v);
          if (f == 2 && wire == 2) AInit.Hash.assign(bytes.at, bytes.end);
        }
        break;
      default: break;
    }
  }
}

// A Command with op code INIT and its init command; false when it is none.
bool ReadCommand(ProtoReader r, InitPacket& AInit) {
  // Field 1 must be op code 1 and field 2 must hold an init command, in either order. A later op
  // code field overrides an earlier one.
  bool init = false, found = false;
  while (r.More()) {
    uint32_t wire;
    ProtoReader body{nullptr, nullptr};
    uint64_t value = 0;
    const uint32_t field = r.Next(wire, body, value);
    if (field == 1 && wire == 0) init = value == 1;
    if (field == 2 && wire == 2) {
      ReadInitCommand(body, AInit);
      found = true;
    }
  }
  return init && found;
}

// The inverse of Varint: 300 is written as AC 02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Writes wire type 0, whose key is simply the field number shifted left by 3.
void PutField(std::vector<uint8_t>& out, uint32_t field, uint64_t v) {
  PutVarint(out, static_cast<uint64_t>(field) << 3);
  PutVarint(out, v);
}

// Writes wire type 2: the key, the length as a varint, then the bytes.
void PutBytes(std::vector<uint8_t>& out, uint32_t field, const std::vector<uint8_t>& bytes) {
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The upper 16 bits, a dot, then the lower 16 bits: 0x00020003 gives "2.3".
std::string VersionText(uint32_t AVersion) {
  return std::to_string(AVersion >> 16) + "." + std::to_string(AVersion & 0xFFFF);
}

}  // namespace

// Fields that are not length-delimited are skipped. Each command that is found adds its fields to
// the same InitPacket, and when no valid command is found the packet is refused.
InitPacket ReadInitPacket(const std::vector<uint8_t>& AData) {
  InitPacket init;
  ProtoReader r{AData.data(), AData.data() + AData.size()};
  bool found = false;
  // Packet: command (1), or signed_command (2) whose command is its field 1.
  while (r.More()) {
    uint32_t wire;
    ProtoReader body{nullptr, nullptr};
    uint64_t value = 0;
    const uint32_t field = r.Next(wire, body, value);
    if (wire != 2) continue;
    // ReadCommand comes before || so it runs even after an earlier command was found.
    if (field == 1) found = ReadCommand(body, init) || found;
    if (field == 2) {
      while (body.More()) {
        ProtoReader command{nullptr, nullptr};
        const uint32_t f = body.Next(wire, command, value);
        if (f == 1 && wire == 2) found = ReadCommand(command, init) || found;
      }
    }
  }
  if (!found) BadInit();
  return init;
}

// Builds an unsigned packet (a command in field 1) that ReadInitPacket reads back. Type is always
// written, while versions, size and hash are written only when present.
std::vector<uint8_t> MakeInitPacket(const InitPacket& AInit) {
  std::vector<uint8_t> init;
  if (AInit.HasFwVersion) PutField(init, 1, AInit.FwVersion);
  if (AInit.HasHwVersion) PutField(init, 2, AInit.HwVersion);
  PutField(init, 4, AInit.Type);
  if (AInit.HasAppSize) PutField(init, 7, AInit.AppSize);
  if (!AInit.Hash.empty()) {
    std::vector<uint8_t> hash;
    PutField(hash, 1, AInit.HashType);
    PutBytes(hash, 2, AInit.Hash);
    PutBytes(init, 8, hash);
  }
  std::vector<uint8_t> command;
  PutField(command, 1, 1);  // INIT
  PutBytes(command, 2, init);
  std::vector<uint8_t> packet;
  PutBytes(packet, 1, command);
  return packet;
}

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& AData) {
  // Returns the 32-byte SHA-256 digest of the bytes.
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(AData.data()), static_cast<qsizetype>(AData.size())),
      QCryptographicHash::Sha256);
  return {digest.begin(), digest.end()};
}

// Returns "" when the package fits the offered version and the sensor, and otherwise joins the
// reasons with "; ". The version check and the hardware check are each reported on their own.
std::string PackageMismatch(const Package& APackage, int AVersion, int ASubVersion, const std::string& AModel) {
  std::string why;
  const auto add = [&](const std::string& s) { why += (why.empty() ? "" : "; ") + s; };
  const InitPacket& init = APackage.Init;
  const uint32_t offered = PackVersion(static_cast<uint32_t>(AVersion), static_cast<uint32_t>(ASubVersion));
  const std::string offeredText = std::to_string(AVersion) + "." + std::to_string(ASubVersion);
  if (!init.HasFwVersion)
    add("the package names no version, " + offeredText + " was offered");
  else if (init.FwVersion != offered)
    add("the package holds version " + VersionText(init.FwVersion) + ", " + offeredText + " was offered");
  // The model's text after its first two characters must parse and hold only decimal digits:
  // "SL4710" gives 4710, which is then compared with HwVersion. Any other text leaves model at -1,
  // which always counts as a mismatch.
  const std::string digits = AModel.size() > 2 ? AModel.substr(2) : std::string();
  long long model = -1;
  if (!strs::TryParseInt(digits, model) || digits.find_first_not_of("0123456789") != std::string::npos) model = -1;
  if (AModel.empty())
    add("the sensor's model is not known");
  else if (!init.HasHwVersion)
    add("the package names no hardware, the sensor is an " + AModel);
  else if (model < 0 || init.HwVersion != static_cast<uint64_t>(model))
    add("the package is for hardware SL" + std::to_string(init.HwVersion) + ", the sensor is an " + AModel);
  return why;
}

Package ReadPackage(const std::vector<uint8_t>& AZip) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the source does not own the buffer, so AZip must outlive the archive; it does,
  // because zip is discarded before this function returns.
  zip_source_t* source = zip_source_buffer_create(AZip.data(), AZip.size(), 0, &error);
  if (!source) throw std::runtime_error("Decompression error");
  std::unique_ptr<zip_t, ZipArchiveClose> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  // When opening fails, the source is still the caller's to free. Once the archive is open it owns
  // the source.
  if (!zip) {
    zip_source_free(source);
    zip_error_fini(&error);
    throw std::runtime_error("Decompression error");
  }
  zip_error_fini(&error);
  // A missing manifest gives the generic decompression message rather than ReadEntry's
  // missing-entry message.
  if (zip_name_locate(zip.get(), "manifest.json", 0) < 0) throw std::runtime_error("Decompression error");
  const std::vector<uint8_t> manifest = ReadEntry(zip.get(), "manifest.json", 64 * 1024, "manifest");
  Package package;
  // Every member named bin_file or dat_file at any depth; the last one counts.
  const bool json = platform::WalkJsonMembers(
      std::string(manifest.begin(), manifest.end()), [&](const std::string& name, const platform::JsonValue& v) {
        // Member names match without regard to case, and values that are not scalars are ignored.
        const std::string lower = strs::LowerAscii(name);
        if (lower == "bin_file" && v.Scalar()) package.BinFileName = v.text;
        if (lower == "dat_file" && v.Scalar()) package.DatFileName = v.text;
      });
  if (!json || package.BinFileName.empty() || package.DatFileName.empty())
    throw std::runtime_error("Wrong manifest file format");
  package.Dat = ReadEntry(zip.get(), package.DatFileName, kMaxInitPacket, "init packet");
  package.Bin = ReadEntry(zip.get(), package.BinFileName, kMaxImage, "firmware image");
  // An empty init packet or image returns unparsed and unchecked; LoadZipFile then reports false.
  if (package.Dat.empty() || package.Bin.empty()) return package;
  package.Init = ReadInitPacket(package.Dat);
  // The image must be the one its init packet describes: a swapped or damaged image is refused here.
  if (package.Init.Type != InitPacket::Application)
    throw std::runtime_error("The firmware package does not hold an application");
  // The size must be given and must equal the image's length exactly.
  if (!package.Init.HasAppSize || package.Init.AppSize != package.Bin.size())
    throw std::runtime_error("The firmware image does not have the size its init packet gives");
  if (!package.Init.Hash.empty()) {
    // Either byte order: the bootloader's tools keep the digest little-endian.
    const std::vector<uint8_t> digest = Sha256(package.Bin);
    // The four-iterator std::equal also requires equal lengths, so a hash of the wrong length
    // never matches.
    const bool same = package.Init.Hash == digest ||
                      std::equal(package.Init.Hash.begin(), package.Init.Hash.end(), digest.rbegin(), digest.rend());
    // Once a hash is present, it must be of type 3 and must match the digest.
    if (package.Init.HashType != 3 || !same)
      throw std::runtime_error("The firmware image does not match the hash of its init packet");
  }
  return package;
}

}  // namespace dfu

std::string ERemoteDfuException::ErrorCodeAsString() const { return dfu::ResultName(ErrorCode); }

// ---- the client

namespace {

// Step messages shared by the requests below.
const std::string kLost = "The connection to the bootloader was lost";
const std::string kExecuteFailed = "Executing object failed";
const std::string kCreateFailed = "Creating Command Object failed";
const std::string kChecksumFailed = "Receiving Checksum failed";

// A checked answer's result: 1 goes on, anything else ends the step with the step's message.
void Accept(const std::vector<uint8_t>& AAnswer, const std::string& AStep) {
  // CheckResponse has already ensured at least 3 bytes. Result 11 throws a plain error carrying
  // the extra code in hex, shown as 0x00 when absent; any other result except 1 throws an
  // ERemoteDfuException that carries the code.
  const int result = AAnswer[2];
  if (result == 11) {
    char ext[16];
    std::snprintf(ext, sizeof ext, "0x%02X", std::max(0, dfu::ExtendedError(AAnswer)));
    throw std::runtime_error(AStep + " (extended error " + ext + ")");
  }
  if (result != 1) throw ERemoteDfuException::CreateErrCode(AStep, result);
}

}  // namespace

// The reports only set flags and call Poke; the wait under way decides whether its condition is
// now met.
TSecureDFU::TSecureDFU(platform::BleStackPtr AStack) : FBle(std::move(AStack)) {
  if (!FBle) throw std::invalid_argument("No BLE stack");
  // A zero timer rather than a posted call: it needs no wake-up of the event loop, which is
  // already running, so thousands of turns per object cost little.
  FPump.setSingleShot(true);
  FPump.setInterval(0);
  // Run catches what WriteSomePieces throws, so a failed piece ends the step.
  FPump.callOnTimeout([this] { Run([this] { WriteSomePieces(); }); });
  FLimit.setSingleShot(true);
  // At the limit the condition is checked one last time, so a condition that is met by then still
  // counts as in time. When Poke has already ended the wait, FCondition is null and nothing
  // happens.
  FLimit.callOnTimeout([this] {
    if (!FCondition) return;
    const bool inTime = FCondition();
    FCondition = nullptr;
    Post([then = std::move(FThen), inTime] { then(inTime); });
  });
  // Every report only notes what it says; the wait under way looks at it.
  FBle->OnDeviceFound = [this](const platform::BleDevice& d) {
    // Only the first matching device is kept: by exact name, or by address without regard to case.
    if (FFoundAddress.empty() && (FConnectByName ? d.name == FAddress : strs::SameText(d.address, FAddress)))
      FFoundAddress = d.address;
    Poke();
  };
  FBle->OnConnected = [this] {
    FDevice = true;
    FGone = false;
    Poke();
  };
  FBle->OnServicesDiscovered = [this](const std::vector<std::string>&) {
    FServices = true;
    Poke();
  };
  FBle->OnValue = [this](const std::string&, const std::string& c, const platform::BleBytes& v, bool, bool ok) {
    if (c != dfu::kControlPoint) return;
    // A failed read is stored as empty, which CheckResponse then refuses.
    FReceivedData = ok ? v : platform::BleBytes{};
    FEventR = true;
    Poke();
  };
  FBle->OnWritten = [this](const std::string&, const std::string& c, bool ok) {
    // A control-point write reports success or failure. A packet write can only set failure, which
    // then stays until the next step resets FWritten to -1.
    if (c == dfu::kControlPoint) FWritten = ok ? 1 : 0;
    if (c == dfu::kPacket && !ok) FWritten = 0;
    Poke();
  };
  FBle->OnSubscribed = [this](const std::string&, const std::string& c, bool on, bool ok) {
    if (c != dfu::kControlPoint) return;
    FSubscribed = on && ok;
    FSubscribeAnswered = true;
    Poke();
  };
  FBle->OnDisconnected = [this](const std::string&) {
    // FGone ends every wait that watches it, so a lost link does not wait out the limit.
    FGone = true;
    FDevice = false;
    Poke();
  };
  FBle->OnPowered = [this](bool AOn) {
    // FPowered is -1 while unknown, 0 when off and 1 when on.
    FPowered = AOn ? 1 : 0;
    Poke();
  };
  FBle->PowerOn();
}

// The callbacks are cleared and the reports dropped first, so the teardown reports nothing.
// Disconnect also cancels the step, which invalidates posted work through FRun.
TSecureDFU::~TSecureDFU() {
  OnProgress = nullptr;
  OnStateChanged = nullptr;
  OnFinished = nullptr;
  FBle->DropReports();
  Disconnect();
}

std::string TSecureDFU::StateMessage(TDFUState AState) {
  switch (AState) {
    case dfuDisconnected: return "";
    case dfuConnecting: return "Connecting with Sealora device...";
    case dfuConnected: return "Sealora device connected.";
    case dfuSendingInitPacket: return "Preparing firmware update...";
    case dfuSendingFirmware: return "Sending Firmware...";
    case dfuDone: return "Restarting Sealora device...";
    case dfuError: return "General Error!";
    case dfuWrongCRC: return "Wrong CRC Error!";
  }
  return "";
}

// An empty message is replaced by the state's default text.
void TSecureDFU::SetState(TDFUState AState, const std::string& AMessage) {
  FDFUState = AState;
  if (OnStateChanged) OnStateChanged(this, AState, AMessage.empty() ? StateMessage(AState) : AMessage);
}

// ---- the machinery of the steps

void TSecureDFU::WaitFor(std::function<bool()> ACondition, int ALimitMs, std::function<void(bool)> AThen) {
  // Only one wait exists at a time, and a new call replaces the old condition and continuation.
  // Negative limits are clamped to 0. Poke checks right away, so a condition that is already true
  // goes on at once through a posted call.
  FCondition = std::move(ACondition);
  FThen = std::move(AThen);
  FLimit.start(std::max(0, ALimitMs));
  Poke();
}

// Poke and FLimit each clear FCondition before delivering, so the continuation runs once, with
// true here.
void TSecureDFU::Poke() {
  if (!FCondition || !FCondition()) return;
  FCondition = nullptr;
  FLimit.stop();
  Post([then = std::move(FThen)] { then(true); });
}

void TSecureDFU::Post(std::function<void()> AStep) {
  // A posted call, never one from inside a report: the stack is not re-entered from its own
  // report, and what was posted for a step that ended is dropped.
  QMetaObject::invokeMethod(
      &FContext, [this, run = FRun, AStep = std::move(AStep)] {
        // FRun is captured when the call is posted; if Begin or Cancel has changed it since, the
        // call is dropped.
        if (run == FRun) Run(AStep);
      },
      Qt::QueuedConnection);
}

// Any exception from a step ends the run as failed and carries the exception to OnFinished.
void TSecureDFU::Run(const std::function<void()>& AStep) {
  try {
    AStep();
  } catch (...) {
    Finish(false, std::current_exception());
  }
}

// Raising FRun drops everything still posted for the previous step.
void TSecureDFU::Begin(Step AStep) {
  FStep = AStep;
  ++FRun;
}

// Clears every wait and timer but leaves the connection and FDFUState as they are.
void TSecureDFU::Cancel() {
  FStep = Step::Idle;
  FChain = false;
  FCondition = nullptr;
  FThen = nullptr;
  FPiecesThen = nullptr;
  FLimit.stop();
  FPump.stop();
  ++FRun;
}

// In a chain, Connect is followed by SendInitPacket and the init packet by SendFirmware. When the
// next step refuses to start, FStep is restored, because Finish ignores an Idle step.
void TSecureDFU::StepDone() {
  const Step done = FStep;
  if (FChain && done != Step::Firmware) {
    FStep = Step::Idle;
    if (done == Step::Connect ? SendInitPacket() : SendFirmware()) return;
    FStep = done;
    Finish(false);
    return;
  }
  Finish(true);
}

void TSecureDFU::Finish(bool AOk, std::exception_ptr AError) {
  // A second Finish for the same run, or one after Cancel, does nothing. AError is null for a
  // plain success or failure.
  if (FStep == Step::Idle) return;  // ended by Disconnect meanwhile
  Cancel();
  // From the event loop on its own: the receiver may free the client.
  QMetaObject::invokeMethod(
      &FContext, [this, AOk, AError] {
        if (OnFinished) OnFinished(this, AOk, AError);
      },
      Qt::QueuedConnection);
}

namespace dfu {

std::vector<uint8_t> ReadPackageFile(const std::string& APath) {
  // Not blocking: a FIFO or a device must not hold the program up before it is refused.
  const int fd = ::open(APath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("Can't read file " + APath);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("Can't read file " + APath);
  // Only regular files are accepted, and only up to kMaxPackageFile bytes.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("The firmware package is not a regular file: " + APath);
  if (static_cast<unsigned long long>(st.st_size) > kMaxPackageFile)
    throw std::runtime_error("The firmware package is larger than " + std::to_string(kMaxPackageFile) +
                             " bytes: " + APath);
  // One byte more than the stat size, so filling that extra byte shows that the file grew.
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Can't read file " + APath);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew while it was read is not taken beyond its size at the start.
  if (got > static_cast<size_t>(st.st_size))
    throw std::runtime_error("The firmware package changed while it was read: " + APath);
  // Shrinks the buffer when the file was shorter than stat said.
  data.resize(got);
  return data;
}

}  // namespace dfu

bool TSecureDFU::LoadZipFile(const std::string& AFilePath) {
  if (Busy()) return false;  // the package being sent stays as it is
  // Clearing first means that a throwing ReadPackage leaves an empty package rather than the
  // previous one. The exception reaches the caller.
  FPackage = {};
  FPackage = dfu::ReadPackage(dfu::ReadPackageFile(AFilePath));
  return !FPackage.Dat.empty() && !FPackage.Bin.empty();
}

// ---- connecting

bool TSecureDFU::Connect(const std::string& AAddress, bool ConnectByName) {
  // Refused while a step runs or while the state is connecting, connected or sending.
  // Disconnected, done and the error states allow a new attempt.
  if (Busy() || FDFUState == dfuConnecting || FDFUState == dfuConnected || FDFUState == dfuSendingInitPacket ||
      FDFUState == dfuSendingFirmware)
    return false;
  if (FDevice) Disconnect();
  Begin(Step::Connect);
  SetState(dfuConnecting);
  FAddress = AAddress;
  FConnectByName = ConnectByName;
  FFoundAddress.clear();
  FEventR = false;
  FPowered = -1;
  // When the radio is already on, scanning starts. When it is neither on nor powering on, the step
  // fails. Otherwise it waits for the power report.
  Post([this] {
    if (FBle->PowerOn()) return Scan();
    if (!FBle->PoweringOn()) return Finish(false);
    WaitFor([this] { return FPowered != -1; }, Limits.PowerMs, [this](bool) {
      if (FPowered == 1) return Scan();
      Finish(false);
    });
  });
  return true;
}

bool TSecureDFU::Start(const std::string& AAddress, bool ConnectByName) {
  if (!Connect(AAddress, ConnectByName)) return false;
  // Set after Connect returns, but before its posted work runs, so the first StepDone already sees
  // the chain.
  FChain = true;
  return true;
}

void TSecureDFU::Scan() {
  FBle->StartScan(Limits.ScanMs, FAddress);
  // The scan and the wait share ScanMs. Once a device is found or time is up, the scan is stopped;
  // then the connect waits for a connection or a disconnect.
  WaitFor([this] { return !FFoundAddress.empty(); }, Limits.ScanMs, [this](bool) {
    if (FBle->Scanning()) FBle->StopScan();
    if (FFoundAddress.empty()) return Finish(false);
    FServices = false;
    FGone = false;
    FBle->Connect(FFoundAddress);
    WaitFor([this] { return FDevice || FGone; }, Limits.ConnectMs, [this](bool AInTime) {
      // A disconnect, or running out of time, also ends the attempt; Disconnect is sent in case a
      // late connection arrives.
      if (!AInTime || !FDevice) {
        FBle->Disconnect();
        return Finish(false);
      }
      Reach();
    });
  });
}

void TSecureDFU::Reach() {
  // Both characteristics are required, and a missing one throws with the matching message. Through
  // Run, that becomes Finish(false).
  FBle->DiscoverServices();
  WaitFor([this] { return FServices || FGone; }, Limits.ServicesMs, [this](bool AInTime) {
    if (!AInTime || !FServices) {
      if (FDevice) FBle->Disconnect();
      FDevice = false;
      FDFUState = dfuConnecting;  // a failed Connect keeps this object from trying again
      return Finish(false);
    }
    const bool control = FBle->HasCharacteristic(dfu::kService, dfu::kControlPoint);
    const bool packet = FBle->HasCharacteristic(dfu::kService, dfu::kPacket);
    if (!control && !packet) throw std::runtime_error("Can't connect with DFU service");
    if (!packet) throw std::runtime_error("Can't connect with DFU Packet characteristic");
    if (!control) throw std::runtime_error("Can't connect with DFU Control characteristic");
    Subscribe();
  });
}

void TSecureDFU::Subscribe() {
  FSubscribed = false;
  FSubscribeAnswered = false;
  // Notifications on the control point carry every answer, so the step counts as connected only
  // once the subscription succeeds.
  FBle->Subscribe(dfu::kService, dfu::kControlPoint, true);
  WaitFor([this] { return FSubscribeAnswered || FGone; }, Limits.AnswerMs, [this](bool AInTime) {
    if (!AInTime || !FSubscribed) throw std::runtime_error("Can't subscribe characteristic");
    SetState(dfuConnected);
    StepDone();
  });
}

void TSecureDFU::Disconnect() {
  // Cancels the step first, so no wait or posted call outlives the link.
  Cancel();
  if (FDevice) FBle->Disconnect();
  FDevice = false;
  FDFUState = dfuDisconnected;
}

// ---- requests and packets

void TSecureDFU::Exchange(const std::vector<uint8_t>& ARequest, int ALimitMs,
                          std::function<void(const std::vector<uint8_t>&)> AThen) {
  // The request must not be empty, since its first byte is the opcode that the answer must echo.
  // The flags are reset before the write, so an older answer cannot satisfy this exchange.
  if (!FDevice) throw std::runtime_error(kLost);
  FReceivedData.clear();
  FEventR = false;
  FWritten = -1;
  const uint8_t opcode = ARequest[0];
  FBle->Write(dfu::kService, dfu::kControlPoint, ARequest, platform::BleWrite::WithResponse);
  // The answer may come before the write's confirmation; both are awaited.
  WaitFor([this] { return FWritten != -1 || FGone; }, Limits.AnswerMs,
          [this, opcode, ALimitMs, AThen = std::move(AThen)](bool AInTime) {
            if (!AInTime || FWritten != 1) {
              if (FGone) throw std::runtime_error(kLost);
              throw std::runtime_error("Can't write to characteristic " + dfu::kControlPoint);
            }
            // The answer's frame is checked here; its result code is left to AThen.
            WaitFor([this] { return FEventR || FGone; }, ALimitMs, [this, opcode, AThen](bool AAnswered) {
              if (!AAnswered || !FEventR) {
                if (FGone) throw std::runtime_error(kLost);
                throw std::runtime_error("Read data error");
              }
              FEventR = false;
              dfu::CheckResponse(FReceivedData, opcode);
              AThen(FReceivedData);
            });
          });
}

void TSecureDFU::Request(const std::vector<uint8_t>& ARequest, const std::string& AStep, int ALimitMs,
                         std::function<void(const std::vector<uint8_t>&)> AThen) {
  // Exchange, plus Accept with the step's message, so AThen sees only successful answers.
  Exchange(ARequest, ALimitMs, [AStep, AThen = std::move(AThen)](const std::vector<uint8_t>& AAnswer) {
    Accept(AAnswer, AStep);
    AThen(AAnswer);
  });
}

void TSecureDFU::WriteExecuteRetry(bool ALast, std::function<void()> AThen) {
  Exchange({dfu::opExecute}, Limits.SlowAnswerMs, [this, ALast, AThen](const std::vector<uint8_t>& AAnswer) {
    // Result 5 on the last object leads to one more Execute; any other result goes through Accept.
    if (AAnswer[2] == 5 && ALast) {
      // The last object is sometimes taken only at the second Execute.
      Request({dfu::opExecute}, kExecuteFailed, Limits.SlowAnswerMs, [AThen](const std::vector<uint8_t>&) { AThen(); });
      return;
    }
    Accept(AAnswer, kExecuteFailed);
    AThen();
  });
}

void TSecureDFU::WritePieces(const uint8_t* AData, size_t ASize, std::function<void()> AThen) {
  // Only a pointer is kept, so the data must live until AThen runs; FPackage's vectors do.
  FPiecesData = AData;
  FPiecesAt = 0;
  FPiecesEnd = ASize;
  FPiecesThen = std::move(AThen);
  WriteSomePieces();
}

void TSecureDFU::WriteSomePieces() {
  // run changes when Progress's receiver ends or restarts the step, so the loop stops writing for
  // a step that is over.
  const unsigned run = FRun;
  while (FPiecesAt < FPiecesEnd) {
    if (FGone) throw std::runtime_error(kLost);
    if (FWritten == 0) throw std::runtime_error("Can't write to characteristic " + dfu::kPacket);
    const size_t n = std::min(dfu::kPiece, FPiecesEnd - FPiecesAt);
    const uint8_t* piece = FPiecesData + FPiecesAt;
    FBle->Write(dfu::kService, dfu::kPacket, platform::BleBytes(piece, piece + n), platform::BleWrite::WithoutResponse);
    // The running CRC covers exactly what was written, so it can be compared with the bootloader's
    // checksum.
    crc.Update(piece, n);
    FPiecesAt += n;
    // Only image pieces count towards progress; init packet pieces do not.
    if (FDFUState == dfuSendingFirmware) {
      ++FCurrentPacket;
      Progress();
      if (run != FRun) return;  // the receiver ended the step
    }
    // The stack's reports (a refused piece, a lost link) and the window's drawing get their turn.
    if (FPiecesAt % 8 == 0) return FPump.start();
  }
  // The last pieces' reports, before the checksum is asked for.
  Post([this] {
    if (FGone) throw std::runtime_error(kLost);
    if (FWritten == 0) throw std::runtime_error("Can't write to characteristic " + dfu::kPacket);
    // Moved out first, because then may start another WritePieces, which assigns FPiecesThen
    // again.
    const auto then = std::move(FPiecesThen);
    then();
  });
}

void TSecureDFU::Progress() {
  // A percentage of all the image's pieces: 50 of 200 gives 25.0. Nothing is reported while the
  // total is 0.
  if (OnProgress && FTotalPackets > 0)
    OnProgress(this, FCurrentPacket, FTotalPackets, 100.0 * FCurrentPacket / FTotalPackets);
}

// ---- the init packet

bool TSecureDFU::SendInitPacket() {
  // Allowed only on a connected link with no step under way.
  if (Busy() || !FDevice || FDFUState != dfuConnected) return false;
  Begin(Step::InitPacket);
  SetState(dfuSendingInitPacket);
  Post([this] {
    // Creates an object of type 1, sized to the init packet. The CRC then starts from zero, and
    // FWritten is reset so that only failures from these pieces count.
    Request(dfu::CreateRequest(1, static_cast<uint32_t>(FPackage.Dat.size())), kCreateFailed, Limits.SlowAnswerMs,
            [this](const std::vector<uint8_t>&) {
              crc.Reset();
              FWritten = -1;
              WritePieces(FPackage.Dat.data(), FPackage.Dat.size(), [this] { InitPacketSent(); });
            });
  });
  return true;
}

void TSecureDFU::InitPacketSent() {
  Request({dfu::opChecksum}, kChecksumFailed, Limits.AnswerMs, [this](const std::vector<uint8_t>& AAnswer) {
    const dfu::Checksum sum = dfu::ReadChecksum(AAnswer);
    // Both the CRC and the offset must match the whole init packet before it is executed.
    if (sum.CRC32 != crc.Value() || sum.Offset != FPackage.Dat.size()) {
      SetState(dfuWrongCRC, "Mismatch CRC Error in Send Init Package");
      return Finish(false);
    }
    Request({dfu::opExecute}, kExecuteFailed, Limits.SlowAnswerMs, [this](const std::vector<uint8_t>&) { StepDone(); });
  });
}

// ---- the image

bool TSecureDFU::SendFirmware() {
  // Allowed only straight after the init packet step, whose state remains dfuSendingInitPacket.
  if (Busy() || !FDevice || FDFUState != dfuSendingInitPacket) return false;
  Begin(Step::Firmware);
  SetState(dfuSendingFirmware);
  Post([this] {
    Request({dfu::opSelect, 0x02}, "Selecting object failed", Limits.AnswerMs,
            [this](const std::vector<uint8_t>& AAnswer) { SelectAnswered(AAnswer); });
  });
  return true;
}

void TSecureDFU::SelectAnswered(const std::vector<uint8_t>& AAnswer) {
  // Resumes from the bootloader's offset. With MaxSize 4096 and offset 5000, a matching CRC goes
  // on at 5000 inside the open object; a differing CRC goes back to 4096 and creates that object
  // again. An offset of 8192 with a matching CRC executes, then goes on from 8192.
  const dfu::ObjectInfo info = dfu::ReadObjectInfo(AAnswer);
  const auto size = static_cast<uint32_t>(FPackage.Bin.size());
  uint32_t offset = info.Offset;
  if (offset >= size) {
    // The bootloader holds the whole image already.
    WriteExecuteRetry(true, [this] {
      SetState(dfuDone);
      StepDone();
    });
    return;
  }
  FMaxSize = info.MaxSize;
  // An interrupted transfer goes on from what the bootloader holds when its checksum is ours;
  // otherwise from the start of the object it was in.
  FMidObject = false;
  if (offset > 0) {
    TCrc32 held;
    held.Update(FPackage.Bin.data(), offset);
    if (held.Value() == info.CRC32) {
      FMidObject = offset % info.MaxSize != 0;
      if (!FMidObject) {
        FOffset = offset;
        WriteExecuteRetry(false, [this] { SendObjects(); });  // the last whole object may not have been executed
        return;
      }
    } else {
      offset -= offset % info.MaxSize;
    }
  }
  FOffset = offset;
  SendObjects();
}

void TSecureDFU::SendObjects() {
  const dfu::Plan plan = dfu::ObjectPlan(static_cast<uint32_t>(FPackage.Bin.size()), FMaxSize, FOffset);
  FObjects = plan.Objects;
  FObject = 0;
  FTotalPackets = plan.TotalPackets;
  // The pieces already held are counted as the pieces of an image of FOffset bytes, so progress
  // starts where the transfer resumes.
  FCurrentPacket = dfu::ObjectPlan(FOffset, FMaxSize, 0).TotalPackets;
  Progress();
  crc.Reset();
  // Seeded with the bytes that are already held, so the running CRC covers the image from its
  // start, as the bootloader's checksum does.
  crc.Update(FPackage.Bin.data(), FOffset);
  NextObject();
}

void TSecureDFU::NextObject() {
  // Every planned object has been sent, checked and executed, so the update is done.
  if (FObject == FObjects.size()) {
    SetState(dfuDone);
    return StepDone();
  }
  const uint32_t available = FObjects[FObject];
  const auto data = [this, available] {
    FWritten = -1;
    WritePieces(FPackage.Bin.data() + FOffset, available, [this] { ObjectSent(); });
  };
  // Only the first object of a run waits SettleMs before its data; the wait ends early when the
  // link is lost.
  const auto created = [this, data, first = FObject == 0] {
    if (!first) return data();
    // The bootloader settles before the first object's data; a lost link ends the pause.
    WaitFor([this] { return FGone; }, Limits.SettleMs, [data](bool) { data(); });
  };
  // A resumed transfer inside an open object writes into that object without a new Create.
  if (FMidObject) {
    FMidObject = false;
    return created();
  }
  Request(dfu::CreateRequest(2, available), kCreateFailed, Limits.SlowAnswerMs,
          [created](const std::vector<uint8_t>&) { created(); });
}

void TSecureDFU::ObjectSent() {
  // The offset moves past the object before the checksum, which must then report this new offset.
  FOffset += FObjects[FObject];
  Request({dfu::opChecksum}, kChecksumFailed, Limits.AnswerMs, [this](const std::vector<uint8_t>& AAnswer) {
    const dfu::Checksum sum = dfu::ReadChecksum(AAnswer);
    if (sum.CRC32 != crc.Value() || sum.Offset != FOffset) {
      SetState(dfuWrongCRC, "Mismatch CRC Error in Send Firmware Package");
      return Finish(false);
    }
    // Only the object that reaches the end of the image is executed as the last one, which allows
    // the second Execute.
    WriteExecuteRetry(FOffset >= FPackage.Bin.size(), [this] {
      ++FObject;
      NextObject();
    });
  });
}
