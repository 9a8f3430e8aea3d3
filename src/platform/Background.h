#pragma once
// Work that nobody waits for now: each job runs on a thread of its own, which
// is joined later, at the latest when the process ends, so that no thread
// outlives the libraries it uses.
#include <functional>

namespace platform {

void RunInBackground(std::function<void()> job);

}  // namespace platform
