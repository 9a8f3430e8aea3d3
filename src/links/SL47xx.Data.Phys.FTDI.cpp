#include "links/SL47xx.Data.Phys.FTDI.h"

#include <algorithm>
#include <random>
#include <utility>

#include "links/Norv.CRC.h"
#include "base/Norv.Strings.h"
#include "support/uGlobals.h"

namespace {

constexpr uint8_t kStart = 0xAA;
constexpr size_t kHeader = 4;
constexpr size_t kMaxPayload = 255 - kHeader;

uint8_t FrameCrc(TBytes frame) {
  frame[2] = 0xFF;
  return Crc8(frame.data(), frame.size());
}

const TBytes& PressureRequest() {
  static const TBytes frame = *MakeFrame(cmdPressure, {});
  return frame;
}

}  // namespace

std::optional<TBytes> MakeFrame(TCmdID DataType, const TBytes& AData) {
  TBytes frame;
  if (DataType == cmdCommand) {
    if (AData.size() < kHeader || AData.size() > 255 || AData[0] != kStart || AData[3] != AData.size())
      return std::nullopt;
    frame = AData;
  } else {
    if (AData.size() > kMaxPayload) return std::nullopt;
    frame = {kStart, 0, 0xFF, static_cast<uint8_t>(kHeader + AData.size())};
    frame.insert(frame.end(), AData.begin(), AData.end());
  }
  frame[1] = CmdIDToByte(DataType);
  frame[2] = FrameCrc(frame);
  return frame;
}

void ExtractFrames(TBytes& Buffer, std::vector<TBytes>& Frames) {
  const size_t n = Buffer.size();
  size_t i = 0;
  while (i < n) {
    if (Buffer[i] != kStart) {
      ++i;
      continue;
    }
    if (n - i < kHeader) break;  // header still arriving
    const size_t length = Buffer[i + 3];
    if (length < kHeader) {
      ++i;
      continue;
    }
    if (n - i < length) break;  // body still arriving
    TBytes frame(Buffer.begin() + static_cast<ptrdiff_t>(i), Buffer.begin() + static_cast<ptrdiff_t>(i + length));
    if (FrameCrc(frame) == frame[2]) {
      Frames.push_back(std::move(frame));
      i += length;
    } else {
      ++i;
    }
  }
  Buffer.erase(Buffer.begin(), Buffer.begin() + static_cast<ptrdiff_t>(std::min(i, n)));
}

namespace {

// Whether Buffer, from its first byte, may still become the name reply.
bool MayBeNameReply(const TBytes& b) {
  return !b.empty() && b[0] == kStart && (b.size() < 2 || b[1] == cmdDeviceName) && (b.size() < 4 || b[3] >= 10);
}

}  // namespace

bool TakeNameReply(TBytes& Buffer, const TBytes& AData, std::string& AModel) {
  Buffer.insert(Buffer.end(), AData.begin(), AData.end());
  for (;;) {
    // Line noise and dead candidates go, up to the next start byte.
    if (!Buffer.empty() && !MayBeNameReply(Buffer)) {
      const auto next = std::find(Buffer.begin() + 1, Buffer.end(), kStart);
      Buffer.erase(Buffer.begin(), next);
      continue;
    }
    if (Buffer.size() < 10) return false;
    const size_t last = std::min<size_t>(19, Buffer.size() - 1);
    const std::string name = strs::UpperAscii(TGlobals::DataTo_String(Buffer, 4, last - 4 + 1));
    if (name.starts_with("SL47")) {
      AModel = strs::Utf8Left(name, 6);
      return true;
    }
    Buffer[0] = 0;  // not a sensor's name: this start byte leads nowhere
  }
}

TSL47xxDataPhysFTDI::TSL47xxDataPhysFTDI(void* AOwner, const std::string& AName,
                                         std::unique_ptr<TComPortDevices> APorts)
    : ISL47xxDataPhys(AOwner, AName),
      FTDI(APorts ? std::move(APorts) : TComPortDevices::CreateNew()),
      FQueueSend(std::make_unique<TSendQueue>()),
      FQueueRecv(std::make_unique<TReceiveBuffer>()),
      FTmrRequest(std::make_unique<QTimer>()),
      FTmrDiscover(std::make_unique<QTimer>()) {
  std::random_device seed;
  FDiscoverDelay = 6000 + static_cast<int>(std::uniform_int_distribution<int>(0, 1999)(seed));
  FTmrRequest->setInterval(10);
  FTmrRequest->callOnTimeout([this] { RequestTimerTick(); });
  FTmrDiscover->setSingleShot(true);
  FTmrDiscover->callOnTimeout([this] { DiscoverTimerTick(); });
  FTmrConnectReply.setSingleShot(true);
  FTmrConnectReply.setTimerType(Qt::PreciseTimer);
  FTmrConnectReply.callOnTimeout([this] {
    if (FConnectEvent && FConnectEvent->resume) FConnectEvent->resume();
  });

  FQueueSend->SetInterval(50);
  FQueueSend->SetAutoDelete(true);
  FQueueSend->Start([this](const TBytes& frame) { SendNextFrame(frame); });
  FQueueRecv->SetInterval(100);
  FQueueRecv->SetMinimumLength(4);
  FQueueRecv->Start([this](const TBytes& data) { ProcessReceived(data); });

  FTDI->SetShowFTDIDevicesOnly(true);
  FTDI->OnReaded = [this](int, const TBytes& data) { FQueueRecv->Add(data); };
  FTDI->OnDisconnected = [this](int index, const std::string& name) { PortDisconnected(index, name); };
  FWatch = platform::UsbWatch::Instance().Subscribe([this](const platform::TtyChange& c) { PortsChanged(c); });
}

TSL47xxDataPhysFTDI::~TSL47xxDataPhysFTDI() {
  FWatch.reset();
  FTmrRequest->stop();
  FTmrDiscover->stop();
  FHandshake.Cancel();
  FTmrConnectReply.stop();
  if (FProbe) {
    FProbe->OnComPortRead = nullptr;
    FProbe->SetActive(false);
  }
  // Nothing may reach this object once it starts going: deliveries first, then
  // the writer, then the ports.
  FQueueRecv->Stop();
  FQueueSend.reset();
  FTDI->OnReaded = nullptr;
  FTDI->OnDisconnected = nullptr;
  if (FDev) FDev->SetActive(false);
  FTDI.reset();
}

bool TSL47xxDataPhysFTDI::IsConnected() const { return FDev && FDev->GetActive(); }

void TSL47xxDataPhysFTDI::SetDev(const TComPortDevicePtr& ADev) {
  FDev = ADev;
  std::lock_guard lock(FDevLock);
  FDevForSend = ADev;
}

// ---- discovery

void TSL47xxDataPhysFTDI::DiscoverDevices() {
  if (FDeviceState == dsConnecting) {
    FDiscoverAfterConnect = true;  // the search goes on if no sensor answers
    return;
  }
  if (FDeviceState == dsDiscovering) {
    // Asked again while a search waits: the list is read at once, so the answer need not wait.
    RefreshPorts();
    FTmrDiscover->start(0);
    return;
  }
  if (FDeviceState != dsUnknown && FDeviceState != dsDiscovered && FDeviceState != dsDisconnected) return;
  FDeviceState = dsDiscovering;
  RefreshPorts();
  // The same list again waits the pause, so that a caller's search loop does not spin.
  FTmrDiscover->start(FLastReported && *FLastReported == ListedDevices() ? FDiscoverDelay : 0);
}

void TSL47xxDataPhysFTDI::PortsChanged(const platform::TtyChange& AChange) {
  if (AChange.kind == platform::TtyChange::Kind::Removed)
    FGone.insert(AChange.devnode);
  else
    FGone.erase(AChange.devnode);
  // Outside a search the next one reads the list anyway; an open port notices its own loss.
  if (FDeviceState != dsDiscovering) return;
  RefreshPorts();
  if (!FLastReported || *FLastReported != ListedDevices()) FTmrDiscover->start(0);
}

void TSL47xxDataPhysFTDI::RefreshPorts() {
  FTDI->Refresh();
  std::erase_if(FGone, [this](const std::string& AName) { return FTDI->IndexOfName(AName) < 0; });
}

TDevicesDict TSL47xxDataPhysFTDI::ListedDevices() const {
  TDevicesDict devices;
  for (int i = 0; i < FTDI->Count(); ++i) {
    const TComPortDevicePtr port = FTDI->GetItemByIndex(i);
    if (FGone.contains(port->Name())) continue;
    devices.emplace(port->Name(), DisplayText(*port));  // the first of equal names wins
  }
  return devices;
}

std::string TSL47xxDataPhysFTDI::DisplayText(const TComPortDevice& APort) const {
  const TComPortDevice::TAdapter& adapter = APort.Adapter();
  std::string text;
  const auto add = [&text](const std::string& APart) {
    if (APart.empty()) return;
    if (!text.empty()) text += " \u00B7 ";
    text += APart;
  };
  if (const auto name = FSensorNames.find(adapter.Serial.empty() ? APort.Name() : adapter.Serial);
      name != FSensorNames.end())
    add(name->second);
  add(adapter.Product);
  add(adapter.Serial);
  return text.empty() ? APort.Name() : text;
}

TComPortDevice::TAdapter TSL47xxDataPhysFTDI::AdapterOf(const std::string& APort) const {
  const int index = FTDI->IndexOfName(APort);
  return index < 0 ? TComPortDevice::TAdapter{} : FTDI->GetItemByIndex(index)->Adapter();
}

void TSL47xxDataPhysFTDI::DiscoverTimerTick() {
  FTmrDiscover->stop();
  const TDevicesDict devices = ListedDevices();
  FLastReported = devices;
  FDeviceState = dsDiscovered;
  RaiseDiscovered(devices);
}

void TSL47xxDataPhysFTDI::AddPort(const std::string& AName) {
  if (FTDI->IndexOfName(AName) < 0) FTDI->AddDevice(AName);
}

// ---- connecting

void TSL47xxDataPhysFTDI::Connect(const std::string& SerialNumber) {
  if (FDeviceState >= dsConnecting) return;
  for (int i = 0; i < FTDI->Count(); ++i) {
    const TComPortDevicePtr port = FTDI->GetItemByIndex(i);
    if (port->Name() != SerialNumber) continue;
    ProbePort(port);
    return;
  }
}

void TSL47xxDataPhysFTDI::ProbePort(const TComPortDevicePtr& APort) {
  FDeviceState = dsConnecting;
  FProbe = APort;
  FSavedRead = APort->OnComPortRead;
  FSavedClose = APort->OnDisconnected;
  APort->OnComPortRead = [this](const std::string& name, const TBytes& data) { ConnectReader(name, data); };
  APort->OnDisconnected = nullptr;
  try {
    APort->SetBaudrate(115200);
    APort->SetActive(true);
  } catch (...) {
    APort->OnComPortRead = FSavedRead;
    APort->OnDisconnected = FSavedClose;
    FProbe = nullptr;
    FSavedRead = nullptr;
    FSavedClose = nullptr;
    FDeviceState = dsDisconnected;
    throw;
  }
  FConnectEvent.emplace();
  FHandshake.Cancel();
  AddAttempt(false);
  FHandshake.Start();
}

void TSL47xxDataPhysFTDI::AddAttempt(bool ALast) {
  FHandshake.Do([this] {
    FConnectEvent->buffer.clear();
    FConnectEvent->signalled = false;
    const TBytes request = *MakeFrame(cmdDeviceName, {});
    if (OnTrace) OnTrace(true, request);
    FProbe->Send(request);
  });
  // About 2 s for the reply; the port's reads reach ConnectReader meanwhile.
  FHandshake.Await([this](base::TStepRunner::TResume resume) {
    FConnectEvent->resume = resume;
    FTmrConnectReply.start(2000);
  });
  // The reply ends the wait from inside the port's read handler, whose handlers the end
  // of the handshake swaps: the rest goes on from the event loop.
  FHandshake.Pause(0);
  FHandshake.Do([this, ALast] {
    FTmrConnectReply.stop();
    FConnectEvent->resume = nullptr;
    if (FConnectEvent->signalled && FProbe->GetActive()) return EndHandshake(true);
    if (ALast) return EndHandshake(false);
    // Once more, on the port opened again if the first attempt closed it.
    if (!FProbe->GetActive() && !OpenProbe()) return EndHandshake(false);
    AddAttempt(true);
  });
}

bool TSL47xxDataPhysFTDI::OpenProbe() {
  try {
    FProbe->SetBaudrate(115200);
    FProbe->SetActive(true);
  } catch (...) {
    return false;  // nobody waits in Connect any more: it ends as a failed handshake
  }
  return true;
}

void TSL47xxDataPhysFTDI::EndHandshake(bool AConnected) {
  FHandshake.Cancel();
  FTmrConnectReply.stop();
  FConnectEvent.reset();
  const TComPortDevicePtr port = std::move(FProbe);
  FProbe = nullptr;
  if (!port) return;
  const auto restore = [&] {
    port->OnComPortRead = std::move(FSavedRead);
    port->OnDisconnected = std::move(FSavedClose);
    FSavedRead = nullptr;
    FSavedClose = nullptr;
  };
  if (AConnected) {
    // Nothing of an earlier link is taken for this sensor's data.
    FQueueRecv->Clear();
    FBuffer.clear();
    if (FDev && FDev != port) FDev->SetActive(false);
    SetDev(port);
    FDeviceState = dsConnected;
    FLastReported.reset();  // once the link ends, the first search reports at once
    restore();
    FDiscoverAfterConnect = false;
    FTmrRequest->start();
    RaiseConnected();
    return;
  }
  port->SetActive(false);
  restore();
  FDeviceState = dsDisconnected;
  RaiseDisconnected();
  if (std::exchange(FDiscoverAfterConnect, false)) DiscoverDevices();
}

void TSL47xxDataPhysFTDI::ConnectReader(const std::string& AName, const TBytes& AData) {
  const TComPortDevicePtr port = FTDI->ItemByName(AName);
  if (!port || !port->GetActive() || !FConnectEvent || FConnectEvent->signalled) return;
  std::string model;
  if (!TakeNameReply(FConnectEvent->buffer, AData, model)) return;
  if (OnTrace) OnTrace(false, FConnectEvent->buffer);
  FDeviceID = model;
  FConnectEvent->signalled = true;
  if (const auto resume = FConnectEvent->resume) resume();
}

void TSL47xxDataPhysFTDI::Disconnect() {
  FTmrRequest->stop();
  if (FProbe) {
    // A handshake under way is dropped as it stands.
    FDiscoverAfterConnect = false;
    FHandshake.Cancel();
    FTmrConnectReply.stop();
    FConnectEvent.reset();
    FProbe->SetActive(false);
    FProbe->OnComPortRead = std::move(FSavedRead);
    FProbe->OnDisconnected = std::move(FSavedClose);
    FProbe = nullptr;
    FSavedRead = nullptr;
    FSavedClose = nullptr;
    FDeviceState = dsDisconnected;
    return;
  }
  if (FDeviceState < dsConnected || !FDev) return;
  // Cleared first, so the port's own close notification is not reported a second time.
  const TComPortDevicePtr dev = FDev;
  SetDev(nullptr);
  dev->SetActive(false);
  FDeviceState = dsDisconnected;
  RaiseDisconnected();
}

void TSL47xxDataPhysFTDI::PortDisconnected(int, const std::string& AName) {
  if (!FDev || FDev->Name() != AName) return;
  FTmrRequest->stop();
  // Every byte that arrived before the cable went, including a batch the receive
  // worker holds already, reaches reassembly in order before the news that it went.
  FQueueRecv->AddEnd([this, dev = FDev] {
    if (FDev == dev) RaiseDisconnected();
  });
}

// ---- sending

void TSL47xxDataPhysFTDI::Queue(TCmdID DataType, const TBytes& AData, bool AFirst) {
  if (!IsConnected()) return;
  const auto frame = MakeFrame(DataType, AData);
  if (!frame) return;  // cannot be framed; the session never builds such a payload
  if (AFirst)
    FQueueSend->AddFirst(*frame);
  else
    FQueueSend->Add(*frame);
}

int TSL47xxDataPhysFTDI::PendingFrames(TCmdID AItem) const {
  const uint8_t item = CmdIDToByte(AItem);
  return FQueueSend->Count([item](const TBytes& frame) { return frame.size() > 1 && frame[1] == item; });
}

void TSL47xxDataPhysFTDI::Read(TCmdID DataType) { Queue(DataType, {}, false); }
void TSL47xxDataPhysFTDI::DoWrite(TCmdID DataType, const TBytes& AData) { Queue(DataType, AData, false); }
void TSL47xxDataPhysFTDI::WriteNow(TCmdID DataType, const TBytes& AData) { Queue(DataType, AData, true); }

void TSL47xxDataPhysFTDI::RequestTimerTick() {
  FTmrRequest->stop();
  if (!IsConnected()) return;
  // One pressure request at a time: the queue sends 20 frames a second, the timer ticks 100 times.
  if (!FQueueSend->Contains(PressureRequest())) Read(cmdPressure);
  FTmrRequest->start();
}

void TSL47xxDataPhysFTDI::SendNextFrame(const TBytes& AFrame) {
  TComPortDevicePtr dev;
  {
    std::lock_guard lock(FDevLock);
    dev = FDevForSend;
  }
  if (!dev) return;
  if (OnTrace) OnTrace(true, AFrame);
  dev->Send(AFrame);
}

// ---- receiving

void TSL47xxDataPhysFTDI::ProcessReceived(const TBytes& AData) {
  FBuffer.insert(FBuffer.end(), AData.begin(), AData.end());
  std::vector<TBytes> frames;
  ExtractFrames(FBuffer, frames);
  for (const auto& frame : frames) DeliverFrame(frame);
}

void TSL47xxDataPhysFTDI::DeliverFrame(const TBytes& AFrame) {
  if (OnTrace) OnTrace(false, AFrame);
  if (!GetOnDataReaded() || AFrame.size() < kHeader || AFrame[0] != kStart || AFrame.size() < AFrame[3] ||
      AFrame[1] == 0)
    return;
  if (ByteToCmdID(AFrame[1]) == cmdDeviceName && FDev && AFrame.size() > kHeader) {
    // The sensor's name, for its row in the next search.
    std::string name = TGlobals::DataTo_String(AFrame, kHeader, AFrame.size() - kHeader);
    name = name.substr(0, name.find('\0'));
    const std::string& serial = FDev->Adapter().Serial;
    if (!name.empty()) FSensorNames[serial.empty() ? FDev->Name() : serial] = name;
  }
  RaiseDataReaded(TDateTime::Now(), ByteToCmdID(AFrame[1]), TBytes(AFrame.begin() + kHeader, AFrame.end()));
}
