#pragma once
// Stop signals for the simulator programs: blocked before any thread starts,
// so that every thread inherits the mask and one sigwait receives them.
#include <pthread.h>
#include <signal.h>

namespace sim {

inline sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

inline int WaitForStopSignal(const sigset_t& stopSignals) {
  int caught = 0;
  sigwait(&stopSignals, &caught);
  return caught;
}

}  // namespace sim
