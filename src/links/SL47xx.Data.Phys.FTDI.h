#pragma once
// The sensor protocol over a USB cable (an FTDI virtual serial port): every
// data item travels in a frame AA, item, CRC-8, total length, payload. Frames
// leave through a paced send queue; received bytes come back through a
// receive buffer and are reassembled on the main thread. While connected the
// sensor is asked for its pressure every 10 ms.
// Threads: the main thread owns everything here; the send queue's thread only
// reads FDevForSend (under its mutex) and writes to that port.
#include <QTimer>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/StepRunner.h"
#include "links/Norv.ComPort.h"
#include "links/SL47xx.Data.Queues.h"
#include "model/SL47xx.Data.Phys.h"
#include "platform/UsbWatch.h"

// A frame for the item and payload; nothing for a payload over 251 bytes.
// For cmdCommand the block is the whole frame already (AA and its length) and
// only the item and CRC bytes are set; a block that is not one gives nothing.
std::optional<TBytes> MakeFrame(TCmdID DataType, const TBytes& AData);
// Moves every complete frame with a valid CRC from the front of Buffer to
// Frames. What stays in Buffer is only the start of a frame still arriving;
// a byte is skipped only when it cannot start a frame or its frame, once
// whole, fails the CRC.
void ExtractFrames(TBytes& Buffer, std::vector<TBytes>& Frames);
// The connect handshake's reader: adds AData to Buffer and looks for the
// reply to the name request (AA 02, a length of at least 10, a name that
// begins with SL47 in any letter case). True with the first six characters
// of the name, upper-cased, in AModel once found. Bytes that cannot begin
// that reply are dropped, so Buffer never grows past one short reply.
bool TakeNameReply(TBytes& Buffer, const TBytes& AData, std::string& AModel);

// The handshake's wait; it exists only while a handshake runs. Its bytes are
// kept apart from the reception buffer, which a late delivery of the previous
// link may still feed.
struct TConnectEvent {
  bool signalled = false;
  base::TStepRunner::TResume resume;  // ends the wait for the reply
  TBytes buffer;
};

class TSL47xxDataPhysFTDI : public ISL47xxDataPhys {
 public:
  // APorts: the port list to use; the system's when null.
  TSL47xxDataPhysFTDI(void* AOwner, const std::string& AName, std::unique_ptr<TComPortDevices> APorts = nullptr);
  ~TSL47xxDataPhysFTDI() override;

  std::string DeviceID() const override { return FDeviceID; }
  void DiscoverDevices() override;
  // Opens the named port and starts the name handshake; returns at once.
  // The handshake ends within about 4 s with OnConnected, or with
  // OnDisconnected when no sensor answered. Throws "Can't open port %s".
  void Connect(const std::string& SerialNumber) override;
  // Drops a handshake under way without a word.
  void Disconnect() override;
  TDeviceState DeviceState() const override { return FDeviceState; }
  bool IsConnected() const override;
  void Read(TCmdID DataType) override;
  void WriteNow(TCmdID DataType, const TBytes& AData) override;

  // Lists a port the system does not, so that Connect can use it (a path given by the user).
  void AddPort(const std::string& AName);
  // The pause before a search reports a list it reported already: 6000 ms plus
  // up to 2 s drawn at creation; service tools use 0. A changed list (the
  // first, a port plugged in or pulled out) is reported at once.
  void SetDiscoveryDelay(int AMsecs) { FDiscoverDelay = AMsecs; }
  // The USB adapter behind a listed port (empty when unknown or not listed).
  TComPortDevice::TAdapter AdapterOf(const std::string& APort) const;
  // Frames queued and not yet written.
  int PendingFrames() const { return FQueueSend->Count(); }
  // Frames of one data item queued and not yet written. The polling keeps a
  // pressure request queued, so only this tells that a given frame went out.
  int PendingFrames(TCmdID AItem) const;
  // Every frame sent (from the send thread) and received (on the main thread).
  // Set before connecting.
  std::function<void(bool ASent, const TBytes& AFrame)> OnTrace;

 protected:
  void DoWrite(TCmdID DataType, const TBytes& AData) override;

 private:
  void Queue(TCmdID DataType, const TBytes& AData, bool AFirst);
  void DiscoverTimerTick();
  TDevicesDict ListedDevices() const;
  // What a row shows of a port: the sensor's name once known, the adapter's product and serial.
  std::string DisplayText(const TComPortDevice& APort) const;
  void PortsChanged(const platform::TtyChange& AChange);
  // Reads the port list anew.
  void RefreshPorts();
  void ProbePort(const TComPortDevicePtr& APort);
  // Adds one attempt of the handshake to FHandshake: the request, the wait for
  // the reply, then ALast decides (true: the last attempt).
  void AddAttempt(bool ALast);
  bool OpenProbe();
  void EndHandshake(bool AConnected);
  void ConnectReader(const std::string& AName, const TBytes& AData);
  void RequestTimerTick();
  void SendNextFrame(const TBytes& AFrame);
  void ProcessReceived(const TBytes& AData);
  void DeliverFrame(const TBytes& AFrame);
  void PortDisconnected(int AIndex, const std::string& AName);
  void SetDev(const TComPortDevicePtr& ADev);

  std::unique_ptr<TComPortDevices> FTDI;
  std::unique_ptr<TSendQueue> FQueueSend;
  std::unique_ptr<TReceiveBuffer> FQueueRecv;
  TComPortDevicePtr FDev;
  mutable std::mutex FDevLock;
  TComPortDevicePtr FDevForSend;  // under FDevLock
  std::string FDeviceID;
  TDeviceState FDeviceState = dsUnknown;
  TBytes FBuffer;  // received bytes not yet made into frames
  std::optional<TConnectEvent> FConnectEvent;
  // The port under the handshake, and its own handlers to give back.
  TComPortDevicePtr FProbe;
  TOnComPortRead FSavedRead;
  TOnDeviceDisconnected FSavedClose;
  // A search asked for during the handshake starts when it fails.
  bool FDiscoverAfterConnect = false;
  base::TStepRunner FHandshake;
  QTimer FTmrConnectReply;
  std::unique_ptr<QTimer> FTmrRequest;
  std::unique_ptr<QTimer> FTmrDiscover;
  int FDiscoverDelay;
  // The list the last search reported; none before the first and after a connection ends.
  std::optional<TDevicesDict> FLastReported;
  // Sensors' names as they told them, by adapter serial (by port when it has none).
  std::map<std::string, std::string> FSensorNames;
  std::shared_ptr<void> FWatch;  // ports plugged in and pulled out
  // Ports reported removed that the system may still list for a moment (the news can come
  // before its files go); left out until the list no longer holds them or they come back.
  std::set<std::string> FGone;
};
