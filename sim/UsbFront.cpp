/*
 * Implements the sensor side of the serial link. Frames are built and checked with a CRC-8
 * computed while the CRC byte holds 0xFF. A pseudo-terminal line lets one wake pipe cut short all
 * of its waits. UsbFront owns a line and a reader thread, whose IoLoop appends incoming bytes to
 * rx_; Parse then passes each whole frame with a good CRC to onFrame_ and drops bytes that cannot
 * start or finish a frame. Sending holds writeMu_ so frames from different threads never
 * interleave, and it applies the corruption and split faults set under faultMu_.
 */
#include "UsbFront.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "links/Norv.CRC.h"

namespace sim {
namespace {

// 251 payload bytes plus the 4-byte header make 255, the most the one-byte length field can hold.
constexpr size_t kMaxPayload = 251;
constexpr auto kWriteBound = std::chrono::seconds(1);
constexpr auto kSplitPause = std::chrono::milliseconds(30);
constexpr int kStallMs = 100;  // a frame that stops arriving for this long is given up

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Bytes MakeSensorFrame(uint8_t AItem, const Bytes& APayload) {
  // Longer payloads are cut at kMaxPayload. Example: a 3-byte payload gives a 7-byte frame with
  // length byte 7.
  const size_t n = std::min(APayload.size(), kMaxPayload);
  Bytes frame(4 + n);
  frame[0] = kFrameStart;
  frame[1] = AItem;
  // The CRC is computed over the whole frame with its own byte set to 0xFF, then written into that
  // byte.
  frame[2] = 0xFF;
  frame[3] = static_cast<uint8_t>(4 + n);
  std::copy_n(APayload.begin(), n, frame.begin() + 4);
  frame[2] = Crc8(frame.data(), frame.size());
  return frame;
}

// Taken by value, so resetting the CRC byte to 0xFF leaves the caller's copy alone. The frame must
// hold at least 3 bytes, which Parse ensures by requiring a length of 4 or more.
bool SensorFrameCrcHolds(Bytes AFrame) {
  const uint8_t crc = AFrame[2];
  AFrame[2] = 0xFF;
  return Crc8(AFrame.data(), AFrame.size()) == crc;
}

PtyLine::PtyLine() {
  try {
    // Any failure below closes whatever was already opened and rethrows; CloseFd skips descriptors
    // still at -1.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) ThrowErrno("posix_openpt");
    if (grantpt(master_) != 0) ThrowErrno("grantpt");
    if (unlockpt(master_) != 0) ThrowErrno("unlockpt");
    char name[128];
    // ptsname_r returns its error number instead of setting errno, so the number is copied there
    // for ThrowErrno.
    if (const int rc = ptsname_r(master_, name, sizeof name); rc != 0) {
      errno = rc;
      ThrowErrno("ptsname_r");
    }
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ThrowErrno("open pseudo-terminal");
    // What an FTDI port looks like once opened: 115200 8N1, raw, no flow control, no echo.
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) ThrowErrno("tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN 1 and VTIME 0, a read on the application's side returns as soon as one byte is
    // available.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");
    // The master is non-blocking, so Read and Write wait only inside poll, where the wake pipe can
    // interrupt them.
    if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) ThrowErrno("fcntl");
    path_ = name;
  } catch (...) {
    CloseFd(master_);
    CloseFd(slave_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    throw;
  }
}

PtyLine::~PtyLine() {
  CloseFd(master_);
  CloseFd(slave_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void PtyLine::Stop() {
  const uint8_t b = 1;
  // The byte is never read back, so wake_[0] stays readable and every later Read, Write and Pause
  // on this line returns at once.
  [[maybe_unused]] const ssize_t n = write(wake_[1], &b, 1);
}

bool PtyLine::Pause(std::chrono::milliseconds ADelay) const {
  pollfd wake{wake_[0], POLLIN, 0};
  // True only on a timeout; a readable wake pipe or a poll error gives false.
  return poll(&wake, 1, static_cast<int>(ADelay.count())) == 0;
}

SensorLine::Got PtyLine::Read(Bytes& AOut, int AQuietMs) {
  uint8_t buf[512];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = poll(fds, 2, AQuietMs);
    if (r < 0 && errno == EINTR) continue;
    // A poll error other than EINTR is treated as a stop.
    if (r < 0 || fds[1].revents != 0) return Got::Stopped;
    if (r == 0) return Got::Quiet;
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      AOut.assign(buf, buf + n);
      return Got::Data;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // No slave side (cannot happen while ours is open); avoid spinning.
      if (!Pause(std::chrono::milliseconds(20))) return Got::Stopped;
    }
  }
}

bool PtyLine::Write(const uint8_t* AData, size_t ASize) {
  // A host that stops reading must not hang the sensor: wait a bounded time for room, then drop.
  const auto deadline = Clock::now() + kWriteBound;
  while (ASize > 0) {
    const ssize_t n = write(master_, AData, ASize);
    if (n > 0) {
      AData += n;
      ASize -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    // A timeout, a poll error or the wake pipe each abandon the remaining bytes.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return false;
  }
  return true;
}

UsbFront::UsbFront(SensorModel& AModel, std::function<void(const Bytes&)> AOnFrame)
    : model_(AModel), onFrame_(std::move(AOnFrame)) {}

UsbFront::~UsbFront() { Unplug(); }

void UsbFront::Plug(std::unique_ptr<SensorLine> ALine) {
  // Unplugging first keeps at most one reader thread. rx_ is cleared while no thread runs, so
  // leftovers from the old line never mix with the new line's bytes.
  Unplug();
  rx_.clear();
  {
    std::lock_guard lock(writeMu_);
    line_ = std::move(ALine);
  }
  io_ = std::thread([this] { IoLoop(); });
}

void UsbFront::Unplug() {
  // Stop wakes the blocked Read so the join returns; with no line plugged, both steps do nothing.
  if (line_) line_->Stop();
  if (io_.joinable()) io_.join();
  std::unique_ptr<SensorLine> line;
  {
    std::lock_guard lock(writeMu_);  // a writer on another thread lets go first
    // The line is destroyed when the local goes out of scope, after writeMu_ is released.
    line = std::move(line_);
  }
}

void UsbFront::IoLoop() {
  Bytes chunk;
  for (;;) {
    // Waits forever while nothing is buffered; with part of a frame in rx_, 100 ms of silence
    // gives Quiet, so Quiet always arrives with rx_ non-empty.
    switch (line_->Read(chunk, rx_.empty() ? -1 : kStallMs)) {
      case SensorLine::Got::Stopped:
        return;
      case SensorLine::Got::Quiet: {
        // A frame began and never completed: drop its start byte and look for the next one.
        const auto next = std::find(rx_.begin() + 1, rx_.end(), kFrameStart);
        rx_.erase(rx_.begin(), next);
        Parse();
        break;
      }
      case SensorLine::Got::Data:
        rx_.insert(rx_.end(), chunk.begin(), chunk.end());
        Parse();
        break;
    }
  }
}

void UsbFront::Parse() {
  size_t i = 0;
  while (i < rx_.size()) {
    if (rx_[i] != kFrameStart) {
      ++i;
      continue;
    }
    // Fewer than 4 bytes from a start byte means the header is incomplete, so the loop stops and
    // keeps the tail.
    if (rx_.size() - i < 4) break;
    const size_t length = rx_[i + 3];
    // A length below the header size cannot be a frame, so that start byte is skipped.
    if (length < 4) {
      ++i;
      continue;
    }
    if (rx_.size() - i < length) break;  // the rest is on its way
    const Bytes frame(rx_.begin() + static_cast<long>(i), rx_.begin() + static_cast<long>(i + length));
    // On a bad CRC only the start byte is skipped, so a real frame beginning inside the rejected
    // bytes can still be found.
    if (!SensorFrameCrcHolds(frame)) {
      ++i;
      continue;
    }
    i += length;
    onFrame_(frame);
  }
  // Erases skipped bytes and taken frames; if the loop broke on an incomplete frame, i sits on its
  // start byte, which is kept. Example: 12 AA 01 c 05 x with length 5 takes indexes 1 to 5 and
  // erases all six bytes.
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(i));
}

bool UsbFront::Send(const SensorFrame& AFrame, bool AAnswer) {
  return SendRaw(MakeSensorFrame(AFrame.item, AFrame.payload), AAnswer, AFrame.pressure);
}

bool UsbFront::SendRaw(Bytes AFrame, bool AAnswer, std::optional<int32_t> APressure) {
  bool pieces;
  {
    // The fault settings are read under faultMu_, which is released before writeMu_ is taken, so
    // the two locks are never held together.
    std::lock_guard lock(faultMu_);
    pieces = split_;
    // Only answers are corrupted, one per count. XOR with 0x5A always changes the CRC byte, so the
    // host sees a bad CRC.
    if (AAnswer && corrupt_ > 0 && AFrame.size() > 2) {
      --corrupt_;
      AFrame[2] ^= 0x5A;
    }
  }
  std::lock_guard lock(writeMu_);
  if (!line_) return false;
  // The stamp is taken under writeMu_ just before the frame goes out, so stamps follow the order
  // of frames on the line.
  if (APressure) model_.Stamp(*APressure);
  if (!pieces || AFrame.size() < 2) return line_->Write(AFrame.data(), AFrame.size());
  // Example: a 9-byte frame goes out as 5 then 4 bytes, and a 4-byte frame as 2 then 2.
  const size_t first = AFrame.size() > 5 ? 5 : AFrame.size() / 2;
  if (!line_->Write(AFrame.data(), first)) return false;
  std::this_thread::sleep_for(kSplitPause);
  return line_->Write(AFrame.data() + first, AFrame.size() - first);
}

void UsbFront::SendGarbage(const Bytes& ABytes) {
  std::lock_guard lock(writeMu_);
  // The Write result is ignored; with no line plugged, nothing is sent.
  if (line_) line_->Write(ABytes.data(), ABytes.size());
}

void UsbFront::CorruptNextAnswers(int ACount) {
  std::lock_guard lock(faultMu_);
  // Negative counts become zero, and a new count replaces whatever remains of the old one.
  corrupt_ = std::max(0, ACount);
}

void UsbFront::SetSplitWrites(bool AOn) {
  std::lock_guard lock(faultMu_);
  split_ = AOn;
}

}  // namespace sim
