// A small fixed pool of worker threads for the asynchronous commands; with
// one thread it runs tasks in the order they were submitted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelvarix::commands {

class WorkerPool {
 public:
  // What happens to queued tasks when the pool is destroyed.
  enum class OnStop { RunQueued, DropQueued };

  explicit WorkerPool(unsigned threads = 2, OnStop on_stop = OnStop::RunQueued);
  // Runs (or drops) the queued tasks, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  OnStop on_stop_;
  std::vector<std::thread> threads_;
};

}  // namespace pelvarix::commands
