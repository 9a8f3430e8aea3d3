/*
 * Builds firmware packages and runs a simulated Secure DFU bootloader as a GATT peripheral with a
 * control-point and a packet characteristic. The free functions make an init packet from an image,
 * version and model, pack it with the image and a manifest into an in-memory zip, and read the
 * version back. The bootloader handles control-point writes in ControlPoint, where select, create,
 * checksum and execute move it through command and data objects, and handles packet writes in
 * Packet, which append bytes to the current object. Every result goes back as a notification
 * through Answer, at once or after a timer, and the bootloader keeps its received bytes between
 * connections.
 */
#include "SimDfu.h"

#include <QTimer>
#include <zip.h>
#include <zlib.h>

#include "firmware/SL47xx.DFU.Secure.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace sim {
namespace {

const std::string kService = "0000FE59-0000-1000-8000-00805F9B34FB";
const std::string kControlPoint = "8EC90001-F315-4F60-9FB8-838830DAEA50";
const std::string kPacket = "8EC90002-F315-4F60-9FB8-838830DAEA50";

// Writes least significant byte first: 0x12345678 appends 78 56 34 12.
void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must make sure four bytes exist from at; ControlPoint checks the request is at least
// 6 bytes before reading the size at offset 2.
uint32_t LE32(const Bytes& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

}  // namespace

Bytes MakeInitPacket(const Bytes& AImage, const std::string& AVersion, const std::string& AModel) {
  dfu::InitPacket init;
  // "2.3" gives major 2 and minor 3; "7" has no dot, so substr takes the whole string and minor is
  // 0. A part that is not a number makes std::stoul throw, and the exception reaches the caller.
  const size_t dot = AVersion.find('.');
  init.HasFwVersion = true;
  const auto major = static_cast<uint32_t>(std::stoul(AVersion.substr(0, dot)));
  const auto minor = dot == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(AVersion.substr(dot + 1)));
  init.FwVersion = dfu::PackVersion(major, minor);
  init.HasHwVersion = true;
  // Skips the first two characters: "SL4720" gives 4720. A model shorter than two characters makes
  // substr throw std::out_of_range.
  init.HwVersion = static_cast<uint32_t>(std::stoul(AModel.substr(2)));
  init.HasAppSize = true;
  init.AppSize = static_cast<uint32_t>(AImage.size());
  init.HashType = 3;
  init.Hash = dfu::Sha256(AImage);
  std::reverse(init.Hash.begin(), init.Hash.end());  // the bootloader keeps it little-endian
  return dfu::MakeInitPacket(init);
}

std::string InitPacketVersion(const Bytes& AInitPacket) {
  try {
    const dfu::InitPacket init = dfu::ReadInitPacket(AInitPacket);
    if (!init.HasFwVersion) return {};
    // Takes the high 16 bits as major and the low 16 as minor, so 0x00020003 reads "2.3". A parse
    // failure yields an empty string rather than an exception.
    return std::to_string(init.FwVersion >> 16) + "." + std::to_string(init.FwVersion & 0xFFFF);
  } catch (const std::exception&) {
    return {};
  }
}

Bytes MakeImage(size_t ASize, uint32_t ASeed) {
  std::mt19937 rng(ASeed);
  Bytes out(ASize);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes MakeZip(const std::vector<std::pair<std::string, Bytes>>& AEntries) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty growable buffer is the archive's target, so the zip is written to memory and no file
  // is involved.
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  if (!zip) throw std::runtime_error("cannot make a zip archive");
  // Keeps the target alive past zip_close, which would otherwise free it, so the finished archive
  // can still be read from it below.
  zip_source_keep(target);
  for (const auto& [name, data] : AEntries) {
    // The archive copies the bytes when it is closed; they live until then.
    zip_source_t* entry = zip_source_buffer(zip, data.data(), data.size(), 0);
    if (!entry || zip_file_add(zip, name.c_str(), entry, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("cannot add to a zip archive");
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write a zip archive");
  Bytes out;
  // Measures the archive by seeking to its end, then reads it whole. If the source cannot be
  // opened, the result is empty.
  if (zip_source_open(target) == 0) {
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    out.resize(static_cast<size_t>(size));
    zip_source_read(target, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(target);
  }
  zip_source_free(target);
  zip_error_fini(&error);
  return out;
}

Bytes MakeFirmwarePackage(const Bytes& AInitPacket, const Bytes& AImage, const std::string& AManifest) {
  const std::string manifest =
      AManifest.empty()
          ? R"({"manifest":{"application":{"bin_file":"firmware.bin","dat_file":"firmware.dat"}}})"
          : AManifest;
  return MakeZip({{"manifest.json", Bytes(manifest.begin(), manifest.end())},
                  {"firmware.dat", AInitPacket},
                  {"firmware.bin", AImage}});
}

DfuBootloader::DfuBootloader(std::shared_ptr<SimBleWorld> AWorld, std::string AAddress, std::string AName) {
  // The control point takes writes with response and notifies; the packet characteristic below
  // takes only writes without response. Both handlers capture this, so the bootloader must stay at
  // one address, and copying is deleted.
  GattCharacteristic control{kControlPoint, false, true, false, true, {}, {}, {}};
  control.onWrite = [this](const Bytes& v) { return ControlPoint(v); };
  GattCharacteristic packet{kPacket, false, false, true, false, {}, {}, {}};
  packet.onWrite = [this](const Bytes& v) { return Packet(v); };
  peripheral_ = std::make_unique<SimPeripheral>(std::move(AWorld), std::move(AAddress), std::move(AName),
                                                std::vector<GattService>{{kService, {control, packet}}});
}

// Takes the peripheral off the air first. By default it would be destroyed last, after context_
// and the buffers its write handlers use.
DfuBootloader::~DfuBootloader() { peripheral_.reset(); }

void DfuBootloader::Restore(const Bytes& AInitPacket, const Bytes& AImage) {
  // Behaves as if the whole given image had been executed. type_ 0 makes Packet ignore data until
  // the next select or create, and installed_ stays as it was.
  init_ = command_ = AInitPacket;
  commandSize_ = static_cast<uint32_t>(command_.size());
  image_ = AImage;
  executed_ = image_.size();
  type_ = 0;
}

size_t DfuBootloader::InitImageSize() const {
  try {
    return dfu::ReadInitPacket(init_).AppSize;
  } catch (const std::exception&) {
    return 0;  // an unreadable init packet installs nothing
  }
}

uint32_t DfuBootloader::Crc(const Bytes& AData, size_t ASize) const {
  return static_cast<uint32_t>(crc32(0, AData.data(), static_cast<uInt>(ASize)));
}

void DfuBootloader::Answer(const Bytes& AAnswer, std::chrono::milliseconds ADelay) {
  if (ADelay.count() <= 0) {
    peripheral_->Notify(kControlPoint, AAnswer);
    return;
  }
  // context_ owns the timer, so an answer still pending when the bootloader is destroyed is never
  // sent.
  QTimer::singleShot(ADelay, &context_, [this, AAnswer] { peripheral_->Notify(kControlPoint, AAnswer); });
}

bool DfuBootloader::ControlPoint(const Bytes& r) {
  if (r.empty()) return false;
  const uint8_t op = r[0];
  const auto result = [&](uint8_t code) { return Bytes{0x60, op, code}; };
  switch (op) {
    case 0x01: {  // create: type, size
      // The write itself is accepted (true); a refusal goes back only as the result code in the
      // notification. Answer returns nothing, so the comma expression yields true.
      if (r.size() < 6) return Answer(result(3)), true;
      if (refuseCreate_) {
        Answer(result(refuseCreate_));
        refuseCreate_ = 0;
        return true;
      }
      const uint8_t type = r[1];
      const uint32_t size = LE32(r, 2);
      if (type == 1) {
        if (size > kMaxCommandObject) return Answer(result(4)), true;
        command_.clear();
        commandSize_ = size;
      } else if (type == 2) {
        if (size > kMaxDataObject) return Answer(result(3)), true;
        // Bytes after the last execute are dropped and the new object starts there. With executed_
        // 4096 and size 4096, the object ends once image_ holds 8192 bytes.
        image_.resize(executed_);  // what was not executed is discarded
        objectStart_ = executed_;
        objectSize_ = size;
      } else {
        return Answer(result(7)), true;
      }
      type_ = type;
      Answer(result(1));
      return true;
    }
    case 0x03: {  // checksum of what the current object type holds
      const Bytes& held = type_ == 1 ? command_ : image_;
      Bytes answer = result(1);
      PutLE32(answer, static_cast<uint32_t>(held.size()));
      // Flipping the lowest bit of the CRC makes one checksum fail once.
      PutLE32(answer, Crc(held, held.size()) ^ (corruptChecksum_ ? 1u : 0u));
      corruptChecksum_ = false;
      Answer(answer);
      return true;
    }
    case 0x04: {  // execute
      if (extendedError_ >= 0) {
        Answer({0x60, op, 11, static_cast<uint8_t>(extendedError_)});
        extendedError_ = -1;
        return true;
      }
      if (type_ == 1) {
        // A command object executes only when exactly the announced number of bytes arrived.
        if (command_.empty() || command_.size() != commandSize_) return Answer(result(5)), true;
        init_ = command_;
        Answer(result(1), executeDelay_);
        return true;
      }
      if (type_ != 2) return Answer(result(8)), true;
      if (image_.size() == executed_) return Answer(result(1)), true;  // nothing new: already executed
      if (image_.size() - objectStart_ != objectSize_) return Answer(result(5)), true;
      executed_ = image_.size();
      Answer(result(1), executeDelay_);
      // Installation starts when the executed length equals the AppSize of the last executed init
      // packet, and only once.
      if (executed_ == InitImageSize() && !installed_) {
        installed_ = true;
        // Activates the new image and restarts: the connection ends after the answer.
        QTimer::singleShot(executeDelay_ + std::chrono::milliseconds(100), &context_, [this] {
          peripheral_->DropConnection();
          if (OnInstalled) OnInstalled(init_, Image());
        });
      }
      return true;
    }
    case 0x06: {  // select: maximum size, offset, checksum of the type asked for
      if (r.size() < 2) return Answer(result(3)), true;
      const bool command = r[1] == 1;
      const Bytes& held = command ? command_ : image_;
      Bytes answer = result(1);
      PutLE32(answer, command ? kMaxCommandObject : kMaxDataObject);
      // The offset counts every data byte received, executed or not, so a client can resume a
      // transfer after a dropped connection.
      PutLE32(answer, static_cast<uint32_t>(held.size()));
      PutLE32(answer, Crc(held, held.size()));
      type_ = command ? 1 : 2;
      if (!command) objectStart_ = executed_;
      Answer(answer);
      return true;
    }
    default:
      Answer(result(2));
      return true;
  }
}

bool DfuBootloader::Packet(const Bytes& v) {
  if (type_ == 1) {
    // A write that would go past the announced command size is dropped whole, not cut short.
    if (command_.size() + v.size() <= commandSize_) command_.insert(command_.end(), v.begin(), v.end());
    return true;
  }
  if (type_ != 2) return true;
  // Data past the current object is cut to fit. With objectStart_ 4096, objectSize_ 4096 and 8000
  // bytes held, only 192 more are kept.
  const size_t room = objectStart_ + objectSize_ - image_.size();
  image_.insert(image_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(room, v.size())));
  // The limit counts every data byte held, including bytes executed earlier, and it triggers only
  // once.
  if (dropAfter_ >= 0 && image_.size() >= static_cast<size_t>(dropAfter_)) {
    dropAfter_ = -1;
    peripheral_->DropConnection();
  }
  return true;
}

}  // namespace sim
