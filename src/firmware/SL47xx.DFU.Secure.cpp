#include "firmware/SL47xx.DFU.Secure.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/JsonWalk.h"
#include "platform/MainThread.h"
#include "platform/TextFile.h"
#include "support/Norv.Strings.h"

// ---- the protocol's bytes

namespace dfu {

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

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t LE32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

[[noreturn]] void Invalid(const std::vector<uint8_t>& AAnswer) {
  throw std::runtime_error("Invalid response received: " + Hex(AAnswer));
}

uint32_t Pieces(uint32_t ABytes) { return (ABytes + static_cast<uint32_t>(kPiece) - 1) / static_cast<uint32_t>(kPiece); }

}  // namespace

std::vector<uint8_t> CreateRequest(uint8_t AType, uint32_t ASize) {
  std::vector<uint8_t> out = {opCreate, AType};
  PutLE32(out, ASize);
  return out;
}

int CheckResponse(const std::vector<uint8_t>& AAnswer, uint8_t AOpcode) {
  static constexpr uint8_t kResults[] = {1, 2, 3, 4, 5, 7, 8, 10, 11};
  if (AAnswer.size() < 3 || AAnswer[0] != 0x60 || AAnswer[1] != AOpcode ||
      std::find(std::begin(kResults), std::end(kResults), AAnswer[2]) == std::end(kResults))
    Invalid(AAnswer);
  return AAnswer[2];
}

Checksum ReadChecksum(const std::vector<uint8_t>& AAnswer) {
  if (CheckResponse(AAnswer, opChecksum) != 1 || AAnswer.size() < 11) Invalid(AAnswer);
  return {LE32(AAnswer, 3), LE32(AAnswer, 7)};
}

ObjectInfo ReadObjectInfo(const std::vector<uint8_t>& AAnswer) {
  if (CheckResponse(AAnswer, opSelect) != 1 || AAnswer.size() < 15) Invalid(AAnswer);
  ObjectInfo info;
  info.MaxSize = LE32(AAnswer, 3);
  info.Offset = LE32(AAnswer, 7);
  info.CRC32 = LE32(AAnswer, 11);
  if (info.MaxSize == 0) Invalid(AAnswer);
  return info;
}

int ExtendedError(const std::vector<uint8_t>& AAnswer) {
  return AAnswer.size() >= 4 && AAnswer[0] == 0x60 && AAnswer[2] == 11 ? AAnswer[3] : -1;
}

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
  const zip_int64_t index = zip_name_locate(AZip, AName.c_str(), 0);
  if (index < 0) throw std::runtime_error("The firmware package lacks its " + AWhat + " " + AName);
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(AZip, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw std::runtime_error("Decompression error");
  std::vector<uint8_t> data;
  uint8_t buf[16384];
  for (;;) {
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

Package ReadPackage(const std::vector<uint8_t>& AZip) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(AZip.data(), AZip.size(), 0, &error);
  if (!source) throw std::runtime_error("Decompression error");
  std::unique_ptr<zip_t, ZipArchiveClose> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);
    zip_error_fini(&error);
    throw std::runtime_error("Decompression error");
  }
  zip_error_fini(&error);
  if (zip_name_locate(zip.get(), "manifest.json", 0) < 0) throw std::runtime_error("Decompression error");
  const std::vector<uint8_t> manifest = ReadEntry(zip.get(), "manifest.json", 64 * 1024, "manifest");
  Package package;
  // Every member named bin_file or dat_file at any depth; the last one counts.
  const bool json = platform::WalkJsonMembers(
      std::string(manifest.begin(), manifest.end()), [&](const std::string& name, const platform::JsonValue& v) {
        const std::string lower = strs::LowerAscii(name);
        if (lower == "bin_file" && v.Scalar()) package.BinFileName = v.text;
        if (lower == "dat_file" && v.Scalar()) package.DatFileName = v.text;
      });
  if (!json || package.BinFileName.empty() || package.DatFileName.empty())
    throw std::runtime_error("Wrong manifest file format");
  package.Dat = ReadEntry(zip.get(), package.DatFileName, kMaxInitPacket, "init packet");
  package.Bin = ReadEntry(zip.get(), package.BinFileName, kMaxImage, "firmware image");
  return package;
}

}  // namespace dfu

std::string ERemoteDfuException::ErrorCodeAsString() const { return dfu::ResultName(ErrorCode); }

// ---- the client

namespace {

constexpr int kScanMs = 5000;
constexpr int kConnectMs = 10000;
constexpr int kServicesMs = 5000;
constexpr int kAnswerMs = 2000;

}  // namespace

TSecureDFU::TSecureDFU(platform::BleStackPtr AStack) : FBle(std::move(AStack)) {
  if (!FBle) throw std::invalid_argument("No BLE stack");
  FBle->OnDeviceFound = [this](const platform::BleDevice& d) {
    if (FFoundAddress.empty() && (FConnectByName ? d.name == FAddress : strs::SameText(d.address, FAddress))) {
      FFoundAddress = d.address;
      FEventR = true;
    }
  };
  FBle->OnConnected = [this] {
    FDevice = true;
    FGone = false;
  };
  FBle->OnServicesDiscovered = [this](const std::vector<std::string>&) { FServices = true; };
  FBle->OnValue = [this](const std::string&, const std::string& c, const platform::BleBytes& v, bool, bool ok) {
    if (c != dfu::kControlPoint) return;
    FReceivedData = ok ? v : platform::BleBytes{};
    FEventR = true;
  };
  FBle->OnWritten = [this](const std::string&, const std::string& c, bool ok) {
    if (c == dfu::kControlPoint) FWritten = ok ? 1 : 0;
    if (c == dfu::kPacket && !ok) FWritten = 0;
  };
  FBle->OnSubscribed = [this](const std::string&, const std::string& c, bool on, bool ok) {
    if (c == dfu::kControlPoint) FSubscribed = on && ok;
  };
  FBle->OnDisconnected = [this](const std::string&) {
    FGone = true;
    FDevice = false;
  };
  FBle->PowerOn();
}

TSecureDFU::~TSecureDFU() {
  *FAlive = false;
  OnProgress = nullptr;
  OnStateChanged = nullptr;
  Disconnect();
  FBle->DropReports();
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

void TSecureDFU::SetState(TDFUState AState, const std::string& AMessage) {
  FDFUState = AState;
  if (OnStateChanged) OnStateChanged(this, AState, AMessage.empty() ? StateMessage(AState) : AMessage);
  platform::PassTime(0);
}

bool TSecureDFU::WaitFor(const std::function<bool()>& ACondition, int ALimitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ALimitMs);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    platform::PassTime(10);
  }
  return true;
}

bool TSecureDFU::LoadZipFile(const std::string& AFilePath) {
  FPackage = {};
  const auto raw = platform::ReadFileBytes(AFilePath);
  if (!raw) throw std::runtime_error("Can't read file " + AFilePath);
  FPackage = dfu::ReadPackage(*raw);
  return !FPackage.Dat.empty() && !FPackage.Bin.empty();
}

bool TSecureDFU::Connect(const std::string& AAddress, bool ConnectByName) {
  if (FDFUState == dfuConnecting || FDFUState == dfuConnected || FDFUState == dfuSendingInitPacket ||
      FDFUState == dfuSendingFirmware)
    return false;
  if (FDevice) Disconnect();
  SetState(dfuConnecting);
  FAddress = AAddress;
  FConnectByName = ConnectByName;
  FFoundAddress.clear();
  FEventR = false;
  if (!FBle->PowerOn()) return false;
  FBle->StartScan(kScanMs, AAddress);
  WaitFor([this] { return FEventR; }, kScanMs);
  FEventR = false;
  if (FBle->Scanning()) FBle->StopScan();
  if (FFoundAddress.empty()) return false;
  FServices = false;
  FGone = false;
  FBle->Connect(FFoundAddress);
  if (!WaitFor([this] { return FDevice || FGone; }, kConnectMs) || !FDevice) {
    FBle->Disconnect();
    return false;
  }
  FBle->DiscoverServices();
  if (!WaitFor([this] { return FServices || FGone; }, kServicesMs) || !FServices) {
    Disconnect();
    FDFUState = dfuConnecting;  // a failed Connect keeps this object from trying again
    return false;
  }
  const bool control = FBle->HasCharacteristic(dfu::kService, dfu::kControlPoint);
  const bool packet = FBle->HasCharacteristic(dfu::kService, dfu::kPacket);
  if (!control && !packet) throw std::runtime_error("Can't connect with DFU service");
  if (!packet) throw std::runtime_error("Can't connect with DFU Packet characteristic");
  if (!control) throw std::runtime_error("Can't connect with DFU Control characteristic");
  FSubscribed = false;
  FBle->Subscribe(dfu::kService, dfu::kControlPoint, true);
  if (!WaitFor([this] { return FSubscribed || FGone; }, kAnswerMs) || !FSubscribed)
    throw std::runtime_error("Can't subscribe characteristic");
  SetState(dfuConnected);
  return true;
}

void TSecureDFU::Disconnect() {
  if (FDevice) FBle->Disconnect();
  FDevice = false;
  FDFUState = dfuDisconnected;
}

std::vector<uint8_t> TSecureDFU::WriteOpCode(const std::vector<uint8_t>& ARequest, const std::string& AStep,
                                             int ALimitMs) {
  if (!FDevice) throw std::runtime_error("The connection to the bootloader was lost");
  FReceivedData.clear();
  FEventR = false;
  FWritten = -1;
  FBle->Write(dfu::kService, dfu::kControlPoint, ARequest, platform::BleWrite::WithResponse);
  // The answer may come before the write's confirmation; both are awaited.
  if (!WaitFor([this] { return FWritten != -1 || FGone; }, kAnswerMs) || FWritten != 1) {
    if (FGone) throw std::runtime_error("The connection to the bootloader was lost");
    throw std::runtime_error("Can't write to characteristic " + dfu::kControlPoint);
  }
  if (!WaitFor([this] { return FEventR || FGone; }, ALimitMs) || !FEventR) {
    if (FGone) throw std::runtime_error("The connection to the bootloader was lost");
    throw std::runtime_error("Read data error");
  }
  FEventR = false;
  const int result = dfu::CheckResponse(FReceivedData, ARequest[0]);
  if (result == 11) {
    char ext[16];
    std::snprintf(ext, sizeof ext, "0x%02X", std::max(0, dfu::ExtendedError(FReceivedData)));
    throw std::runtime_error(AStep + " (extended error " + ext + ")");
  }
  if (result != 1) throw ERemoteDfuException::CreateErrCode(AStep, result);
  return FReceivedData;
}

void TSecureDFU::WritePacket(const uint8_t* AData, size_t ASize) {
  for (size_t at = 0; at < ASize; at += dfu::kPiece) {
    if (FGone) throw std::runtime_error("The connection to the bootloader was lost");
    if (FWritten == 0) throw std::runtime_error("Can't write to characteristic " + dfu::kPacket);
    const size_t n = std::min(dfu::kPiece, ASize - at);
    FBle->Write(dfu::kService, dfu::kPacket, platform::BleBytes(AData + at, AData + at + n),
                platform::BleWrite::WithoutResponse);
    crc.Update(AData + at, n);
    if (FDFUState == dfuSendingFirmware) {
      ++FCurrentPacket;
      Progress();
    }
    if ((at + n) % 8 == 0) platform::PassTime(0);
  }
}

void TSecureDFU::Progress() {
  if (OnProgress && FTotalPackets > 0)
    OnProgress(this, FCurrentPacket, FTotalPackets, 100.0 * FCurrentPacket / FTotalPackets);
}

bool TSecureDFU::SendInitPacket() {
  if (!FDevice || FDFUState != dfuConnected) return false;
  SetState(dfuSendingInitPacket);
  WriteOpCode(dfu::CreateRequest(1, static_cast<uint32_t>(FPackage.Dat.size())), "Creating Command Object failed",
              SlowAnswerMs);
  crc.Reset();
  FWritten = -1;
  WritePacket(FPackage.Dat.data(), FPackage.Dat.size());
  const dfu::Checksum sum = dfu::ReadChecksum(WriteOpCode({dfu::opChecksum}, "Receiving Checksum failed"));
  if (sum.CRC32 != crc.Value() || sum.Offset != FPackage.Dat.size()) {
    SetState(dfuWrongCRC, "Mismatch CRC Error in Send Init Package");
    return false;
  }
  WriteOpCode({dfu::opExecute}, "Executing object failed", SlowAnswerMs);
  return true;
}

void TSecureDFU::WriteExecuteRetry(bool ALast) {
  try {
    WriteOpCode({dfu::opExecute}, "Executing object failed", SlowAnswerMs);
  } catch (const ERemoteDfuException& e) {
    if (e.ErrorCode != 5 || !ALast) throw;
    WriteOpCode({dfu::opExecute}, "Executing object failed", SlowAnswerMs);
  }
}

bool TSecureDFU::SendFirmware() {
  if (!FDevice || FDFUState != dfuSendingInitPacket) return false;
  SetState(dfuSendingFirmware);
  const dfu::ObjectInfo info = dfu::ReadObjectInfo(WriteOpCode({dfu::opSelect, 0x02}, "Selecting object failed"));
  const auto size = static_cast<uint32_t>(FPackage.Bin.size());
  uint32_t offset = info.Offset;
  if (offset >= size) {
    // The bootloader holds the whole image already.
    WriteExecuteRetry(true);
    SetState(dfuDone);
    return true;
  }
  // An interrupted transfer goes on from what the bootloader holds when its checksum is ours;
  // otherwise from the start of the object it was in.
  bool midObject = false;
  if (offset > 0) {
    TCrc32 held;
    held.Update(FPackage.Bin.data(), offset);
    if (held.Value() == info.CRC32) {
      midObject = offset % info.MaxSize != 0;
      if (!midObject) WriteExecuteRetry(false);  // the last whole object may not have been executed
    } else {
      offset -= offset % info.MaxSize;
    }
  }
  const dfu::Plan plan = dfu::ObjectPlan(size, info.MaxSize, offset);
  FTotalPackets = plan.TotalPackets;
  FCurrentPacket = dfu::ObjectPlan(offset, info.MaxSize, 0).TotalPackets;
  Progress();
  crc.Reset();
  crc.Update(FPackage.Bin.data(), offset);
  bool first = true;
  for (const uint32_t available : plan.Objects) {
    if (!midObject)
      WriteOpCode(dfu::CreateRequest(2, available), "Creating Command Object failed", SlowAnswerMs);
    midObject = false;
    if (first) platform::PassTime(400);  // the bootloader settles before the first object's data
    first = false;
    FWritten = -1;
    WritePacket(FPackage.Bin.data() + offset, available);
    offset += available;
    const dfu::Checksum sum = dfu::ReadChecksum(WriteOpCode({dfu::opChecksum}, "Receiving Checksum failed"));
    if (sum.CRC32 != crc.Value() || sum.Offset != offset) {
      SetState(dfuWrongCRC, "Mismatch CRC Error in Send Firmware Package");
      return false;
    }
    WriteExecuteRetry(offset >= size);
  }
  SetState(dfuDone);
  return true;
}
