#pragma once
// Installs a firmware package on a sensor waiting in its bootloader, with the
// Nordic Semiconductor Secure DFU protocol over Bluetooth LE: the init packet
// as a command object, then the image as data objects of the bootloader's
// size, each through create, transfer, checksum (CRC-32) and execute.
// Threads: the main thread. Nothing blocks: each step is a state machine
// advanced by the stack's reports and bounded by a single-shot timer, and it
// ends with OnFinished. A second Connect while a transfer runs is refused.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/SL47xx.DFU.CRC32.h"
#include "platform/BleStack.h"

enum TDFUState {
  dfuDisconnected,
  dfuConnecting,
  dfuConnected,
  dfuSendingInitPacket,
  dfuSendingFirmware,
  dfuDone,
  dfuError,
  dfuWrongCRC
};

// A result code of the bootloader other than success.
class ERemoteDfuException : public std::runtime_error {
 public:
  ERemoteDfuException(const std::string& AMsg, int32_t AErrCode) : std::runtime_error(AMsg), ErrorCode(AErrCode) {}
  static ERemoteDfuException CreateErrCode(const std::string& AMsg, int32_t AErrCode) { return {AMsg, AErrCode}; }
  std::string ErrorCodeAsString() const;
  int32_t ErrorCode;
};

// The protocol's bytes, without I/O.
namespace dfu {

inline const std::string kService = "0000FE59-0000-1000-8000-00805F9B34FB";
inline const std::string kControlPoint = "8EC90001-F315-4F60-9FB8-838830DAEA50";
inline const std::string kPacket = "8EC90002-F315-4F60-9FB8-838830DAEA50";
constexpr size_t kPiece = 20;
// Packages larger than these are refused before anything is sent.
constexpr size_t kMaxImage = 4 << 20;
constexpr size_t kMaxInitPacket = 512;

enum Opcode : uint8_t { opCreate = 0x01, opChecksum = 0x03, opExecute = 0x04, opSelect = 0x06 };

std::string ResultName(int ACode);
std::string Hex(const std::vector<uint8_t>& ABytes);
std::vector<uint8_t> CreateRequest(uint8_t AType, uint32_t ASize);  // 01 type size(LE)
// The result of an answer to the opcode; throws "Invalid response received: %s" for anything else.
int CheckResponse(const std::vector<uint8_t>& AAnswer, uint8_t AOpcode);
struct Checksum {
  uint32_t Offset = 0;
  uint32_t CRC32 = 0;
};
struct ObjectInfo : Checksum {
  uint32_t MaxSize = 0;
};
// A successful checksum or select answer; throws like CheckResponse when it is too short.
Checksum ReadChecksum(const std::vector<uint8_t>& AAnswer);
ObjectInfo ReadObjectInfo(const std::vector<uint8_t>& AAnswer);
// The extended error byte of a result-11 answer, or -1.
int ExtendedError(const std::vector<uint8_t>& AAnswer);

// The data objects that carry the image from AOffset on (the first one may be
// the rest of an object under way), and the 20-byte pieces of the whole image.
struct Plan {
  std::vector<uint32_t> Objects;
  uint32_t TotalPackets = 0;
};
Plan ObjectPlan(uint32_t AImageSize, uint32_t AMaxSize, uint32_t AOffset);

// What an init packet (the protobuf "Packet" of Secure DFU, signed or not) says of its image.
// Our versions are major << 16 | minor; the hardware version is the model's number (4720).
struct InitPacket {
  enum FwType : uint32_t { Application = 0, SoftDevice = 1, Bootloader = 2, SoftDeviceBootloader = 3 };
  bool HasFwVersion = false, HasHwVersion = false, HasAppSize = false;
  uint32_t FwVersion = 0, HwVersion = 0, AppSize = 0;
  uint32_t Type = Application;
  uint32_t HashType = 0;  // 3: SHA-256
  std::vector<uint8_t> Hash;
};
// Throws "The init packet of the firmware package cannot be read" for anything but an init command.
InitPacket ReadInitPacket(const std::vector<uint8_t>& AData);
// The init command for an image, unsigned (the bootloader of a real sensor wants it signed).
std::vector<uint8_t> MakeInitPacket(const InitPacket& AInit);
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& AData);
constexpr uint32_t PackVersion(uint32_t AMajor, uint32_t AMinor) { return AMajor << 16 | (AMinor & 0xFFFF); }

struct Package {
  std::string DatFileName, BinFileName;
  std::vector<uint8_t> Dat, Bin;
  InitPacket Init;
};
// A zip archive with manifest.json naming the init packet (dat_file) and the
// image (bin_file). Throws "Decompression error", "Wrong manifest file format"
// or a message saying what else is wrong; nothing crashes on a broken archive. The init packet
// must be an application's and describe the image (its size and, when it has one, its SHA-256).
Package ReadPackage(const std::vector<uint8_t>& AZip);
// The largest package file that is read.
constexpr size_t kMaxPackageFile = 8 << 20;
// Why the package does not fit what was offered for the sensor: the version offered and the
// sensor's model ("SL4720"); empty when it fits.
// The bytes of a package file: a regular file of at most kMaxPackageFile bytes, refused
// before reading otherwise (a FIFO, a device, a huge file).
std::vector<uint8_t> ReadPackageFile(const std::string& APath);
std::string PackageMismatch(const Package& APackage, int AVersion, int ASubVersion, const std::string& AModel);

}  // namespace dfu

class TSecureDFU {
 public:
  // Takes the stack; switches Bluetooth on.
  explicit TSecureDFU(platform::BleStackPtr AStack);
  ~TSecureDFU();
  TSecureDFU(const TSecureDFU&) = delete;
  TSecureDFU& operator=(const TSecureDFU&) = delete;

  bool LoadZipFile(const std::string& AFilePath);
  // Each step starts at once and ends with OnFinished; false when it cannot start (another step
  // runs, or the one before it has not succeeded).
  // Finds the bootloader by address (or by name) and subscribes to its Control Point.
  bool Connect(const std::string& AAddress, bool ConnectByName);
  bool SendInitPacket();
  bool SendFirmware();
  // Connect, SendInitPacket and SendFirmware, each on the success of the one before; one OnFinished.
  bool Start(const std::string& AAddress, bool ConnectByName);
  // Ends a step under way without OnFinished, and the connection.
  void Disconnect();
  bool IsConnected() const { return FDevice; }
  bool Busy() const { return FStep != Step::Idle; }
  TDFUState State() const { return FDFUState; }
  static std::string StateMessage(TDFUState AState);

  const std::string& DatFileName() const { return FPackage.DatFileName; }
  const std::string& BinFileName() const { return FPackage.BinFileName; }
  size_t ImageSize() const { return FPackage.Bin.size(); }

  std::function<void(TSecureDFU* Sender, uint32_t CurrentPacket, uint32_t TotalPackets, double Percents)> OnProgress;
  std::function<void(TSecureDFU* Sender, TDFUState DFUState, const std::string& DFUMessage)> OnStateChanged;
  // The end of what was started. AError is the failure (ERemoteDfuException for a result of the
  // bootloader); null on success and when the step failed without an error: no bootloader found
  // or reached, or a checksum mismatch (reported as dfuWrongCRC). Raised from the event loop on
  // its own, so the receiver may free the client there (and only there: not in the other two).
  std::function<void(TSecureDFU* Sender, bool Ok, std::exception_ptr AError)> OnFinished;

  // How long each step waits, in ms.
  struct TLimits {
    int PowerMs = 2000;       // the adapter switching on
    int ScanMs = 5000;        // the bootloader advertising
    int ConnectMs = 10000;
    int ServicesMs = 5000;
    int AnswerMs = 2000;      // a write's confirmation, the subscription, an answer
    int SlowAnswerMs = 15000; // Create and Execute: a flash erase takes seconds
    int SettleMs = 400;       // the bootloader settles before the first object's data
  };
  TLimits Limits;

 private:
  enum class Step { Idle, Connect, InitPacket, Firmware };

  void SetState(TDFUState AState, const std::string& AMessage = {});
  // Runs AThen from the event loop once ACondition holds (true) or the time is up (false). The
  // condition is looked at again after each report of the stack.
  void WaitFor(std::function<bool()> ACondition, int ALimitMs, std::function<void(bool)> AThen);
  void Poke();
  // Runs AStep from the event loop; what it throws ends the step.
  void Post(std::function<void()> AStep);
  void Run(const std::function<void()>& AStep);
  void Begin(Step AStep);
  // Drops the wait under way and whatever was posted for the step.
  void Cancel();
  void StepDone();
  void Finish(bool AOk, std::exception_ptr AError = nullptr);

  void Scan();
  void Reach();
  void Subscribe();
  // Writes a Control Point request; AThen gets the answer that checked out.
  void Exchange(const std::vector<uint8_t>& ARequest, int ALimitMs,
                std::function<void(const std::vector<uint8_t>&)> AThen);
  void Request(const std::vector<uint8_t>& ARequest, const std::string& AStep, int ALimitMs,
               std::function<void(const std::vector<uint8_t>&)> AThen);
  void WriteExecuteRetry(bool ALast, std::function<void()> AThen);
  // Writes the bytes to the Packet characteristic in pieces, letting the event loop run every
  // few pieces; AThen once the last one's reports had their turn.
  void WritePieces(const uint8_t* AData, size_t ASize, std::function<void()> AThen);
  void WriteSomePieces();
  void InitPacketSent();
  void SelectAnswered(const std::vector<uint8_t>& AAnswer);
  void SendObjects();
  void NextObject();
  void ObjectSent();
  void Progress();

  platform::BleStackPtr FBle;
  TDFUState FDFUState = dfuDisconnected;
  Step FStep = Step::Idle;
  unsigned FRun = 0;    // counts steps begun and ended: what was posted for another is dropped
  bool FChain = false;  // Start: each step goes on to the next
  std::string FAddress;
  bool FConnectByName = false;
  bool FDevice = false;
  std::string FFoundAddress;
  TCrc32 crc;
  dfu::Package FPackage;
  std::vector<uint8_t> FReceivedData;
  bool FEventR = false;
  int FWritten = -1;  // the last write's outcome: -1 none yet, 0 refused, 1 taken
  int FPowered = -1;  // the adapter switching on: -1 not yet told, 0 failed, 1 on
  bool FServices = false;
  bool FSubscribed = false, FSubscribeAnswered = false;
  bool FGone = false;
  uint32_t FCurrentPacket = 0, FTotalPackets = 0;

  // The wait under way.
  std::function<bool()> FCondition;
  std::function<void(bool)> FThen;
  QTimer FLimit;
  QTimer FPump;  // the next pieces, after the event loop had its turn
  // The pieces being written: from FPiecesAt up to FPiecesEnd of FPiecesData.
  const uint8_t* FPiecesData = nullptr;
  size_t FPiecesAt = 0, FPiecesEnd = 0;
  std::function<void()> FPiecesThen;
  // The image's transfer.
  uint32_t FMaxSize = 0, FOffset = 0;
  std::vector<uint32_t> FObjects;
  size_t FObject = 0;
  bool FMidObject = false;
  // Receives what is posted to the event loop; what is pending goes with it.
  QObject FContext;
};
