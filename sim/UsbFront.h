#pragma once
// The virtual sensor's USB front: the framed protocol (AA, item, CRC-8, length,
// payload) on a serial line, the way a real sensor behind an FTDI adapter
// speaks it, with the line's faults on request (answers with a wrong CRC,
// frames written in two pieces, raw garbage). The line is a pseudo-terminal
// (PtyLine) or an in-memory wire (MemoryWire.h). One thread reads the line
// and hands every whole frame on; any thread may send.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "SensorModel.h"

namespace sim {

// The sensor's end of a serial line.
class SensorLine {
 public:
  enum class Got { Data, Quiet, Stopped };
  virtual ~SensorLine() = default;
  // Waits for bytes from the host, forever when AQuietMs is negative; Quiet when none came in time.
  virtual Got Read(Bytes& AOut, int AQuietMs) = 0;
  // The bytes whole, waiting a bounded time for a host that stops reading; false when they were
  // dropped or the line stops.
  virtual bool Write(const uint8_t* AData, size_t ASize) = 0;
  // Wakes every wait for good: the line is unplugged.
  virtual void Stop() = 0;
};

// A pseudo-terminal set up as an opened FTDI port (115200 8N1, raw); the application opens Path().
// Throws std::system_error when one cannot be made.
class PtyLine : public SensorLine {
 public:
  PtyLine();
  ~PtyLine() override;
  const std::string& Path() const { return path_; }
  Got Read(Bytes& AOut, int AQuietMs) override;
  bool Write(const uint8_t* AData, size_t ASize) override;
  void Stop() override;

 private:
  bool Pause(std::chrono::milliseconds ADelay) const;  // false when stopping
  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open so that the line never hangs up before the application opens it
  int wake_[2] = {-1, -1};
};

class UsbFront {
 public:
  // AOnFrame gets every well-formed frame the host sends, on the front's thread.
  UsbFront(SensorModel& AModel, std::function<void(const Bytes& AFrame)> AOnFrame);
  ~UsbFront();
  UsbFront(const UsbFront&) = delete;
  UsbFront& operator=(const UsbFront&) = delete;

  // Starts reading the line; the front owns it until Unplug.
  void Plug(std::unique_ptr<SensorLine> ALine);
  // Stops the line and the thread; frames still waiting in the line are lost.
  void Unplug();
  bool Plugged() const { return line_ != nullptr; }

  // A data item to the host; an answer may go out corrupted on request. A pressure answer is stamped
  // as it goes onto the line, so that whoever reads it also finds its stamp. False when the frame
  // did not go out whole.
  bool Send(const SensorFrame& AFrame, bool AAnswer);
  // A frame exactly as given (the echo of a request).
  bool SendRaw(Bytes AFrame, bool AAnswer, std::optional<int32_t> APressure = std::nullopt);
  // Faults on request.
  void SendGarbage(const Bytes& ABytes);  // raw bytes straight to the line
  void CorruptNextAnswers(int ACount);    // next answers go out with a wrong CRC
  void SetSplitWrites(bool AOn);          // every frame written in two pieces, a pause between

 private:
  void IoLoop();
  void Parse();

  SensorModel& model_;
  const std::function<void(const Bytes&)> onFrame_;
  // The line changes only under writeMu_ and while the thread is stopped, so the thread reads it
  // without the lock. Lock order: writeMu_ before the model's.
  std::mutex writeMu_;  // one frame on the line at a time
  std::unique_ptr<SensorLine> line_;
  std::thread io_;
  Bytes rx_;  // the thread's: bytes from the host not yet taken as frames
  std::mutex faultMu_;
  int corrupt_ = 0;
  bool split_ = false;
};

// The framing, shared with the Bluetooth front.
Bytes MakeSensorFrame(uint8_t AItem, const Bytes& APayload);
bool SensorFrameCrcHolds(Bytes AFrame);

}  // namespace sim
