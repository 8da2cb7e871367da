/*
 * Runs submitted tasks one at a time on a single worker thread, fed through a mutex-guarded queue
 * and a condition variable.
 */
#include "app/platform/command_thread.h"

namespace pelvarix::shell {

CommandThread::CommandThread() : thread_([this] { run(); }) {}

CommandThread::~CommandThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued tasks are swapped out, never run, and destroyed only after the join, outside the
    // lock.
    dropped.swap(queue_);
  }
  wake_.notify_all();
  thread_.join();
}

void CommandThread::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandThread::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over pending work, so nothing queued runs once the destructor begins.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A command answers its own failures; nothing may leave the thread.
    }
  }
}

}  // namespace pelvarix::shell
