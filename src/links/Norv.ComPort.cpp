/*
 * Applies port settings through the subclass's Open and Close. A port list holds shared ports and
 * forwards each port's events as list events carrying the port's index. It detaches and closes its
 * ports when it is cleared.
 */
#include "links/Norv.ComPort.h"

#include <stdexcept>

#include "base/Norv.Strings.h"

void TComPortDevice::SetActive(bool Value) {
  if (Value == GetActive()) return;
  if (Value)
    Open();
  else
    Close();
}

void TComPortDevice::SetBaudrate(int Value) {
  if (Value == FBaudrate) return;
  FBaudrate = Value;
  // A closed port only keeps the new rate, which is used at its next Open.
  if (GetActive()) Reopen();
}

void TComPortDevice::Reopen() {
  Close();
  Open();
}

TComPortDevices::~TComPortDevices() { ClearItems(); }

void TComPortDevices::ClearItems() {
  // Ports are closed here, on the main thread, so that a reference still held
  // by a worker never closes one on its own thread.
  auto items = std::move(FItems);
  // The moved-from vector is cleared so that the list is surely empty.
  FItems.clear();
  for (auto& port : items) {
    // The handlers are detached before Close, so closing raises no list events while the list is
    // being cleared.
    port->OnComPortRead = nullptr;
    port->OnDisconnected = nullptr;
    port->OnTxBufferEmpty = nullptr;
    port->Close();
  }
}

int TComPortDevices::Append(const TComPortDevicePtr& Port) {
  FItems.push_back(Port);
  // The index is looked up by name at each event, so it follows the port's current position. An
  // unknown name raises nothing.
  Port->OnComPortRead = [this](const std::string& name, const std::vector<uint8_t>& data) {
    const int index = IndexOfName(name);
    if (index >= 0 && OnReaded) OnReaded(index, data);
  };
  Port->OnDisconnected = [this](const std::string& name) {
    const int index = IndexOfName(name);
    if (index >= 0 && OnDisconnected) OnDisconnected(index, name);
  };
  Port->OnTxBufferEmpty = [this](TComPortDevice* sender) {
    // A null sender gives -1, so no event is raised.
    const int index = sender ? IndexOfName(sender->Name()) : -1;
    if (index >= 0 && OnTxBufferEmpty) OnTxBufferEmpty(index);
  };
  return Count() - 1;
}

TComPortDevicePtr TComPortDevices::GetItemByIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("Argument out of range");
  return FItems[static_cast<size_t>(Index)];
}

TComPortDevicePtr TComPortDevices::ItemByName(const std::string& AName) const {
  for (const auto& port : FItems)
    if (strs::SameText(port->Name(), AName)) return port;
  return nullptr;
}

int TComPortDevices::IndexOfName(const std::string& AName) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->Name() == AName) return static_cast<int>(i);
  return -1;
}
