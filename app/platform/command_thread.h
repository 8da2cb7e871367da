// The one thread on which the synchronous commands run, in the order in
// which the page sent them, away from the GTK main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelvarix::shell {

class CommandThread {
 public:
  CommandThread();
  // Drops what is still queued (each request answers itself when dropped)
  // and joins the thread after its current task.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void submit(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelvarix::shell
