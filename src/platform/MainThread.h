#pragma once
// Hand-over of work to the main thread, which runs the Qt event loop.
#include <functional>

namespace platform {

bool IsMainThread();
// Queues fn to run on the main thread and returns at once.
void PostToMain(std::function<void()> fn);
// Runs fn on the main thread and waits for it; runs it directly when called on
// the main thread. The main thread must be processing events.
void RunOnMainAndWait(const std::function<void()>& fn);
// Handles what is waiting in the main thread's event queue.
void ProcessPendingEvents();

}  // namespace platform
