/*
 * A background thread owns a PostgreSQL connection of its own that listens on one channel.
 * publish() appends to a mutex-guarded queue and signals an eventfd; the thread's loop sends the
 * queue as batched pg_notify calls, hands incoming notifications to the message handler, then
 * polls the eventfd and the connection's socket for up to a second. When sending or receiving
 * finds the connection broken, the loop drops it, pauses a second, reconnects and calls the
 * reconnected handler. stop() sets the flag, wakes the thread and joins it before the connection
 * is released.
 */
#include "server/src/pg_bus.h"

#include "server/src/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace pelvarix::server {

namespace {

constexpr const char* kChannel = "pelvarix_live";
// NOTIFY takes payloads below 8,000 bytes; several messages share one.
constexpr size_t kMaxPayload = 7900;

}  // namespace

struct PgBus::Conn {
  PgConn pg;
};

PgBus::PgBus(std::string url, Handlers handlers, std::string overflow)
    : url_(std::move(url)), handlers_(std::move(handlers)), overflow_(std::move(overflow)) {}

StoreResult<std::shared_ptr<PgBus>> PgBus::start(const std::string& url, Handlers handlers, std::string overflow) {
  // The constructor is private, so std::make_shared cannot reach it and the object is built with
  // new.
  std::shared_ptr<PgBus> bus(new PgBus(url, std::move(handlers), std::move(overflow)));
  // Non-blocking, so wake() never stalls a publisher; the eventfd must exist before the thread
  // polls it.
  bus->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bus->wake_fd_ < 0) return Err{StoreError::db("eventfd fehlgeschlagen")};
  if (!bus->connect()) {
    return Err{StoreError::db("Benachrichtigungskanal: " + bus->connect_error_)};
  }
  // The thread holds a raw pointer; this stays valid because the destructor calls stop(), which
  // joins the thread first.
  bus->thread_ = std::thread([b = bus.get()] { b->run(); });
  return bus;
}

PgBus::~PgBus() {
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void PgBus::stop() {
  // A second caller only joins; the first wakes the thread and drops the connection only after the
  // join, so the thread never sees conn_ vanish.
  if (stopping_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  conn_.reset();
}

void PgBus::publish(std::string message) {
  {
    std::lock_guard lock(mu_);
    // At 10,000 queued, the next publish leaves two entries: the overflow message, then the new
    // one.
    if (queue_.size() >= kMaxQueued) {
      queue_.clear();
      queue_.push_back(overflow_);
    }
    queue_.push_back(std::move(message));
  }
  wake();
}

void PgBus::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

bool PgBus::connect() {
  // The old connection is dropped first; a failed open leaves conn_ empty.
  conn_.reset();
  // Named, so that an administrator can tell the channel from the pool.
  auto c = PgConn::open(url_, "pelvarix-live");
  if (!c.ok()) {
    connect_error_ = c.error().detail();
    return false;
  }
  conn_ = std::make_unique<Conn>(Conn{std::move(*c)});
  auto listening = conn_->pg.exec(std::string("LISTEN ") + kChannel);
  if (!listening.ok()) connect_error_ = listening.error().detail();
  return listening.ok();
}

// Sends the queue, several messages to a notification; false when the
// connection failed (what was not sent stays queued).
bool PgBus::flush() {
  std::deque<std::string> batch;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue under the lock lets publishers go on while this thread waits on the
    // network.
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    size_t take = 1;
    size_t size = batch.front().size();
    while (take < batch.size() && size + 1 + batch[take].size() <= kMaxPayload) size += 1 + batch[take++].size();
    std::string payload;
    payload.reserve(size);
    for (size_t i = 0; i < take; ++i) {
      if (i) payload += '\n';
      payload += batch[i];
    }
    auto sent = conn_->pg.run("SELECT pg_notify($1, $2)", {kChannel, payload});
    const bool ok = sent.ok();
    if (!ok && conn_->pg.broken()) {
      // What was not sent waits for the next connection, oldest first.
      std::lock_guard lock(mu_);
      // Pushed back in reverse to the front, so unsent messages stay ahead of those published
      // meanwhile and keep their order.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
      if (queue_.size() > kMaxQueued) {
        queue_.clear();
        queue_.push_back(overflow_);
      }
      return false;
    }
    // A failure on a working connection drops only this payload and goes on with the rest.
    if (!ok) std::fprintf(stderr, "pelvarix-server: Benachrichtigung nicht gesendet: %s\n", sent.error().detail().c_str());
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return true;
}

// Hands on what other processes sent; false when the connection failed.
bool PgBus::receive() {
  // Reads whatever arrived on the socket; 0 means the read failed.
  if (PQconsumeInput(conn_->pg.raw()) == 0) return false;
  const int self = PQbackendPID(conn_->pg.raw());
  while (PGnotify* n = PQnotifies(conn_->pg.raw())) {
    // Notifications this connection sent itself come back to it too; its own backend PID tells
    // them apart.
    if (n->be_pid != self && handlers_.message) {
      std::string_view all(n->extra);
      while (!all.empty()) {
        const size_t nl = all.find('\n');
        // Undoes the newline joining of flush(); a missing newline makes substr take the rest.
        handlers_.message(std::string(all.substr(0, nl)));
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
      }
    }
    PQfreemem(n);
  }
  return PQstatus(conn_->pg.raw()) == CONNECTION_OK;
}

// Waits for the wake-up or `fd`; true when it is time to stop.
bool PgBus::wait_for(int fd, int timeout_ms) {
  // With fd = -1 only the eventfd is polled.
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  (void)poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
  uint64_t n = 0;
  // Reading resets the eventfd counter, so the next poll blocks again.
  if (fds[0].revents & POLLIN) (void)!read(wake_fd_, &n, sizeof n);
  return stopping_;
}

void PgBus::run() {
  bool up = true;
  while (!stopping_) {
    if (!up) {
      conn_.reset();
      // A second's pause between attempts, whatever is published meanwhile.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      bool stop = false;
      // Publishes wake the poll early, so the remaining time is recomputed; rounding up avoids a
      // busy loop with a 0 ms timeout.
      for (auto now = std::chrono::steady_clock::now(); !stop && now < until; now = std::chrono::steady_clock::now()) {
        stop = wait_for(-1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      }
      if (stop) break;
      // A failed attempt keeps up false and goes back to the one-second pause.
      if (!connect()) continue;
      up = true;
      std::fprintf(stderr, "pelvarix-server: Benachrichtigungskanal wieder verbunden\n");
      if (handlers_.reconnected) handlers_.reconnected();
    }
    // Short-circuit: receive() runs only when the flush succeeded.
    if (!flush() || !receive()) {
      std::fprintf(stderr, "pelvarix-server: Benachrichtigungskanal unterbrochen: %s", PQerrorMessage(conn_->pg.raw()));
      up = false;
      continue;
    }
    // Wakes at least every second even when nothing arrives.
    if (wait_for(PQsocket(conn_->pg.raw()), 1000)) break;
  }
}

}  // namespace pelvarix::server
