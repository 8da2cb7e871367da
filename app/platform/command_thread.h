// The one thread on which the synchronous commands run, in the order in
// which the page sent them, away from the GTK main thread.
#pragma once

#include "app/commands/worker_pool.h"

namespace pelvarix::platform {

// Drops what is still queued when destroyed (each request answers itself
// when dropped) and joins the thread after its current task.
class CommandThread : public commands::WorkerPool {
 public:
  CommandThread() : WorkerPool(1, OnStop::DropQueued) {}
};

}  // namespace pelvarix::platform
