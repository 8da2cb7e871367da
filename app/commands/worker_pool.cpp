/*
 * Runs submitted tasks on a fixed set of threads that share one mutex-guarded queue and condition
 * variable. Destruction sets stopping_, optionally empties the queue, wakes every thread and joins
 * them.
 */
#include "app/commands/worker_pool.h"

namespace pelvarix::commands {

WorkerPool::WorkerPool(unsigned threads, OnStop on_stop) : on_stop_(on_stop) {
  // With zero threads, submitted tasks would never run, so at least one thread is started.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (on_stop_ == OnStop::DropQueued) dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A thread exits only when stopping_ is set and the queue is empty, so with RunQueued the
      // remaining tasks still run before join returns.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task answers its own failures; nothing may escape the thread.
    }
  }
}

}  // namespace pelvarix::commands
