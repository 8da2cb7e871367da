/*
 * Keeps one process-wide watcher behind a mutex, with an atomic flag so that reached() costs a
 * single load while none is set. reached() copies the shared pointer under the lock and calls it
 * after releasing the lock. A running watcher therefore stays alive even if it is replaced, and it
 * may itself call watch_points().
 */
#include "server/src/watch_points.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace pelvarix::server {

namespace {

std::atomic<bool> g_watched{false};
std::mutex g_mu;
std::shared_ptr<const PointWatcher> g_watcher;

}  // namespace

void watch_points(PointWatcher watcher) {
  std::lock_guard lock(g_mu);
  g_watcher = watcher ? std::make_shared<const PointWatcher>(std::move(watcher)) : nullptr;
  g_watched.store(g_watcher != nullptr, std::memory_order_release);
}

void reached(std::string_view point) {
  if (!g_watched.load(std::memory_order_acquire)) return;
  std::shared_ptr<const PointWatcher> watcher;
  {
    std::lock_guard lock(g_mu);
    watcher = g_watcher;
  }
  if (watcher) (*watcher)(point);
}

}  // namespace pelvarix::server
