/*
 * Keeps the session hub's listeners in one shared state. The hub owns that state, and each
 * TSubscription holds it weakly and removes its own entry by id, so a subscription that outlives
 * the hub finds nothing to remove. Publish walks a copy of the entries and checks each id again
 * before the call, so a listener that leaves meanwhile is skipped and one that joins is not in the
 * copy.
 */
#include "model/SL47xx.Events.h"

#include <algorithm>
#include <utility>

struct TSubscription::TState {
  struct TEntry {
    uint64_t Id;
    std::shared_ptr<TSessionListener> Listener;
  };
  std::vector<TEntry> Entries;
  // Ids start at 1, so the 0 carried by an empty or moved-from subscription never matches an
  // entry.
  uint64_t NextId = 1;

  bool Has(uint64_t id) const {
    return std::any_of(Entries.begin(), Entries.end(), [id](const TEntry& e) { return e.Id == id; });
  }
};

TSubscription::TSubscription(TSubscription&& other) noexcept
    : FState(std::move(other.FState)), FId(std::exchange(other.FId, 0)) {}

TSubscription& TSubscription::operator=(TSubscription&& other) noexcept {
  if (this != &other) {
    // The entry this subscription held is dropped before it takes over the other's.
    Reset();
    FState = std::move(other.FState);
    FId = std::exchange(other.FId, 0);
  }
  return *this;
}

void TSubscription::Reset() {
  if (const auto state = FState.lock()) {
    auto& entries = state->Entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [this](const TState::TEntry& e) { return e.Id == FId; }),
                  entries.end());
  }
  FState.reset();
  FId = 0;
}

bool TSubscription::Active() const {
  const auto state = FState.lock();
  return state && state->Has(FId);
}

TSessionEventHub::TSessionEventHub() : FState(std::make_shared<TSubscription::TState>()) {}

// A Publish under way still holds the state, finds every id gone and stops calling.
TSessionEventHub::~TSessionEventHub() { FState->Entries.clear(); }

TSubscription TSessionEventHub::Subscribe(TSessionListener AListener) {
  const uint64_t id = FState->NextId++;
  FState->Entries.push_back({id, std::make_shared<TSessionListener>(std::move(AListener))});
  return TSubscription(FState, id);
}

void TSessionEventHub::Publish(const TSessionEvent& AEvent) const {
  // The state and each listener are held for the call: a listener may unsubscribe anyone, or end the hub.
  const auto state = FState;
  const auto listeners = state->Entries;
  for (const auto& entry : listeners) {
    if (!state->Has(entry.Id)) continue;  // left meanwhile
    if (*entry.Listener) (*entry.Listener)(AEvent);
  }
}

size_t TSessionEventHub::ListenerCount() const { return FState->Entries.size(); }
