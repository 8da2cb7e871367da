// The live channel: WebSocket connections grouped by user. The rest of the
// server reaches it only through Notices; a hub for several server
// processes can replace this one behind the same interface.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/src/notices.h"
#include "server/src/slots.h"
#include "server/src/storage.h"

namespace pelvarix::server {

struct LiveOptions {
  int64_t merge_ms = 250;      // changes within this window give one "changed"
  int64_t interval_ms = 1000;  // at most one "changed" per connection per interval
  int64_t idle_ms = 60'000;    // pinged when quiet, dropped when silent this long
  size_t max_frame = 4096;     // larger client frames end the connection
  int frame_burst = 20;        // client frames allowed at once ...
  int frames_per_second = 5;   // ... and refilled per second; the rest is ignored
  size_t max_queue = 256;      // a connection this far behind is dropped
  size_t max_per_account = 32;  // open channels of one account
};

// One open connection as the hub sees it. Both calls are thread-safe and
// only queue work on the connection's own strand.
class LiveConn {
 public:
  virtual ~LiveConn() = default;
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  virtual void changed() = 0;
};

// Carries the hub's messages to the other server processes of one database.
class Fanout {
 public:
  virtual ~Fanout() = default;
  virtual void publish(std::string message) = 0;
};

class LiveHub : public std::enable_shared_from_this<LiveHub> {
 public:
  LiveHub(Storage& storage, LiveOptions options);

  // A Notices that forwards to this hub and keeps it alive.
  std::unique_ptr<Notices> notices();

  void changed_scopes(const std::vector<std::string>& scopes);
  void changed_users(const std::vector<int64_t>& user_ids);
  void spaces(const std::vector<int64_t>& user_ids);
  // Relays a user's presence on a note in `scope` to every other user who
  // can see that scope.
  void presence(int64_t from_user, const std::string& email, const std::string& note_id, const std::string& scope,
                bool editing);

  // With a fanout every notice also goes to the other processes, which hand
  // theirs to receive(). Set before the hub serves.
  void set_fanout(std::shared_ptr<Fanout> fanout) { fanout_ = std::move(fanout); }
  // A message of another process: delivered to this process's connections.
  void receive(const std::string& message);
  // Notices may have been missed: every connection hears "changed" and
  // "spaces".
  void refresh_all();
  // The message that makes every process refresh all its connections.
  static std::string refresh_message();

  // A place for one more channel of the account; nothing when it has its
  // maximum. The channel holds it while it is open.
  std::optional<Slot> claim(int64_t user_id);

  void add(int64_t user_id, const std::shared_ptr<LiveConn>& conn);
  void remove(int64_t user_id, const LiveConn* conn);
  size_t connections() const;

  Storage& storage() { return storage_; }
  const LiveOptions& options() const { return options_; }

 private:
  std::vector<int64_t> users_of(const std::vector<std::string>& scopes);
  std::vector<std::shared_ptr<LiveConn>> conns_of(const std::vector<int64_t>& user_ids, int64_t except);

  void deliver_changed(const std::vector<int64_t>& user_ids);
  void deliver(const std::vector<int64_t>& user_ids, int64_t except,
               const std::shared_ptr<const std::string>& frame);
  void publish(char type, const std::vector<int64_t>& user_ids, int64_t except = 0, const std::string& frame = {});

  Storage& storage_;
  const LiveOptions options_;
  std::shared_ptr<Fanout> fanout_;
  std::shared_ptr<SlotCounts> accounts_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::vector<std::weak_ptr<LiveConn>>> by_user_;
  size_t count_ = 0;
};

// The token of a "/api/live?token=…" target, percent-decoded; nothing when
// the parameter is missing or badly escaped.
std::optional<std::string> live_token(std::string_view target);

// Takes over a connection whose upgrade request passed authentication:
// answers the upgrade and serves the channel on the stream's strand. The
// channel keeps `held` (its places under the server's limits) until it ends.
void start_live(const std::shared_ptr<LiveHub>& hub, boost::beast::tcp_stream&& stream,
                boost::beast::http::request<boost::beast::http::empty_body> req, User user, std::vector<Slot> held);
void start_live(const std::shared_ptr<LiveHub>& hub, boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                boost::beast::http::request<boost::beast::http::empty_body> req, User user, std::vector<Slot> held);

}  // namespace pelvarix::server
