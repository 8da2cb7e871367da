#include "server/src/live.h"

// Asio's scheduler trips GCC 12's -Wnull-dereference once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>

#include "core/util/escapes.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "server/src/sync_reader.h"

namespace pelvarix::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using net::awaitable;
using net::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<const std::string> frame_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

const std::shared_ptr<const std::string>& hello_frame() {
  static const auto f = frame_of(R"({"type":"hello"})");
  return f;
}
const std::shared_ptr<const std::string>& changed_frame() {
  static const auto f = frame_of(R"({"type":"changed"})");
  return f;
}
const std::shared_ptr<const std::string>& spaces_frame() {
  static const auto f = frame_of(R"({"type":"spaces"})");
  return f;
}

class HubNotices final : public Notices {
 public:
  explicit HubNotices(std::shared_ptr<LiveHub> hub) : hub_(std::move(hub)) {}
  void changed_scopes(const std::vector<std::string>& scopes) override { hub_->changed_scopes(scopes); }
  void changed_users(const std::vector<int64_t>& user_ids) override { hub_->changed_users(user_ids); }
  void spaces(const std::vector<int64_t>& user_ids) override { hub_->spaces(user_ids); }

 private:
  std::shared_ptr<LiveHub> hub_;
};

// Client frames allowed per connection: a bucket of `burst`, refilled at
// `per_second`.
class FrameBudget {
 public:
  FrameBudget(int burst, int per_second)
      : burst_(burst), per_second_(per_second), tokens_(burst), last_(Clock::now()) {}
  bool take() {
    const auto now = Clock::now();
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * per_second_);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point last_;
};

template <class Stream>
class LiveSession final : public LiveConn, public std::enable_shared_from_this<LiveSession<Stream>> {
 public:
  LiveSession(std::shared_ptr<LiveHub> hub, Stream&& stream, User user, std::vector<Slot> held)
      : hub_(std::move(hub)),
        ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        user_(std::move(user)),
        budget_(hub_->options().frame_burst, hub_->options().frames_per_second),
        held_(std::move(held)) {}

  void send(std::shared_ptr<const std::string> frame) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), frame = std::move(frame)]() mutable { self->enqueue(std::move(frame)); });
  }

  auto executor() { return ws_.get_executor(); }

  void changed() override {
    // One queued merge per connection is enough: bursts cost no posts.
    if (changed_queued_.exchange(true)) return;
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->merge_changed(); });
  }

  static awaitable<void> run(std::shared_ptr<LiveSession> self, http::request<http::empty_body> req) {
    const LiveOptions& opt = self->hub_->options();
    auto& ws = self->ws_;
    // The websocket's own timeouts take over from the HTTP ones.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = std::chrono::milliseconds(opt.idle_ms);
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.read_message_max(opt.max_frame);
    beast::error_code ec;
    co_await ws.async_accept(req, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    self->hub_->add(self->user_.id, self);
    self->enqueue(hello_frame());
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, net::redirect_error(use_awaitable, ec));
      if (ec) break;
      if (ws.got_text() && self->budget_.take()) self->handle(beast::buffers_to_string(buf.data()));
    }
    self->closed_ = true;
    self->timer_.cancel();
    self->hub_->remove(self->user_.id, self.get());
    self->held_.clear();
    if (self->editing_) {
      self->hub_->presence(self->user_.id, self->user_.email, self->editing_->note_id, self->editing_->scope, false);
    }
  }

 private:
  struct Editing {
    std::string note_id;
    std::string scope;
  };

  // A client frame: only a presence message about a note the user can see.
  void handle(const std::string& text) {
    json::Limits limits;
    limits.max_depth = 4;
    limits.max_values = 32;
    auto v = json::parse(text, limits);
    if (!v.ok() || !v->is_object()) return;
    const json::Value* type = v->find("type");
    const json::Value* note = v->find("noteId");
    const json::Value* state = v->find("state");
    if (!type || !note || !state || !type->is_string() || !note->is_string() || !state->is_string()) return;
    if (type->s != "presence" || !valid_id(note->s)) return;
    if (state->s != "editing" && state->s != "idle") return;
    const bool editing = state->s == "editing";
    auto scope = visible_note_scope(note->s);
    if (!scope) return;
    if (editing) {
      editing_ = Editing{note->s, *scope};
    } else if (editing_ && editing_->note_id == note->s) {
      editing_.reset();
    }
    hub_->presence(user_.id, user_.email, note->s, *scope, editing);
  }

  std::optional<std::string> visible_note_scope(const std::string& note_id) {
    Storage& storage = hub_->storage();
    auto scopes = visible_scopes(storage, user_.id);
    if (!scopes.ok()) {
      std::fprintf(stderr, "storage error: %s\n", scopes.error().debug().c_str());
      return std::nullopt;
    }
    auto rec = storage.find(Kind::Note, note_id, *scopes);
    if (!rec.ok()) {
      std::fprintf(stderr, "storage error: %s\n", rec.error().debug().c_str());
      return std::nullopt;
    }
    if (!*rec || (*rec)->deleted) return std::nullopt;
    return (*rec)->scope;
  }

  // Changes within the merge window give one message, and never two within
  // the interval.
  void merge_changed() {
    if (closed_ || changed_pending_) return;
    changed_pending_ = true;
    const LiveOptions& opt = hub_->options();
    auto due = Clock::now() + std::chrono::milliseconds(opt.merge_ms);
    if (last_changed_) due = std::max(due, *last_changed_ + std::chrono::milliseconds(opt.interval_ms));
    timer_.expires_at(due);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->changed_pending_ = false;
      self->changed_queued_ = false;
      self->last_changed_ = Clock::now();
      self->enqueue(changed_frame());
    });
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (closed_) return;
    if (queue_.size() >= hub_->options().max_queue) {
      // A reader this slow is dropped rather than buffered without end.
      drop();
      return;
    }
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->drop();
        return;
      }
      if (self->queue_.empty() || self->closed_) {
        self->writing_ = false;
      } else {
        self->write_next();
      }
    });
  }

  void drop() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<LiveHub> hub_;
  websocket::stream<Stream> ws_;
  net::steady_timer timer_;
  User user_;
  FrameBudget budget_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool changed_pending_ = false;
  std::atomic<bool> changed_queued_{false};
  std::optional<Clock::time_point> last_changed_;
  std::optional<Editing> editing_;
  std::vector<Slot> held_;
};

template <class Stream>
void start_session(const std::shared_ptr<LiveHub>& hub, Stream&& stream, http::request<http::empty_body> req,
                   User user, std::vector<Slot> held) {
  user.pw_hash.clear();
  auto session = std::make_shared<LiveSession<Stream>>(hub, std::move(stream), std::move(user), std::move(held));
  auto ex = session->executor();
  net::co_spawn(ex, LiveSession<Stream>::run(std::move(session), std::move(req)), net::detached);
}

}  // namespace

LiveHub::LiveHub(Storage& storage, LiveOptions options)
    : storage_(storage), options_(options), accounts_(SlotCounts::make(std::max<size_t>(1, options.max_per_account))) {}

std::optional<Slot> LiveHub::claim(int64_t user_id) { return accounts_->take(std::to_string(user_id)); }

std::unique_ptr<Notices> LiveHub::notices() { return std::make_unique<HubNotices>(shared_from_this()); }

void LiveHub::add(int64_t user_id, const std::shared_ptr<LiveConn>& conn) {
  std::lock_guard lock(mu_);
  by_user_[user_id].push_back(conn);
  ++count_;
}

void LiveHub::remove(int64_t user_id, const LiveConn* conn) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [&](const std::weak_ptr<LiveConn>& w) {
    auto c = w.lock();
    return !c || c.get() == conn;
  });
  count_ -= std::min(count_, before - list.size());
  if (list.empty()) by_user_.erase(it);
}

size_t LiveHub::connections() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::vector<int64_t> LiveHub::users_of(const std::vector<std::string>& scopes) {
  std::vector<int64_t> users;
  for (const auto& scope : scopes) {
    auto members = scope_users(storage_, scope);
    if (!members.ok()) {
      std::fprintf(stderr, "storage error: %s\n", members.error().debug().c_str());
      continue;
    }
    users.insert(users.end(), members->begin(), members->end());
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

std::vector<std::shared_ptr<LiveConn>> LiveHub::conns_of(const std::vector<int64_t>& user_ids, int64_t except) {
  std::vector<std::shared_ptr<LiveConn>> out;
  std::lock_guard lock(mu_);
  for (int64_t u : user_ids) {
    if (u == except) continue;
    auto it = by_user_.find(u);
    if (it == by_user_.end()) continue;
    for (const auto& w : it->second) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
  }
  return out;
}

void LiveHub::changed_scopes(const std::vector<std::string>& scopes) {
  if (!fanout_ && connections() == 0) return;
  changed_users(users_of(scopes));
}

void LiveHub::changed_users(const std::vector<int64_t>& user_ids) {
  deliver_changed(user_ids);
  publish('c', user_ids);
}

void LiveHub::spaces(const std::vector<int64_t>& user_ids) {
  deliver(user_ids, 0, spaces_frame());
  publish('s', user_ids);
}

void LiveHub::presence(int64_t from_user, const std::string& email, const std::string& note_id,
                       const std::string& scope, bool editing) {
  const auto users = users_of({scope});
  std::string text;
  json::ObjectWriter(text)
      .field("type", "presence")
      .field("noteId", note_id)
      .field("email", email)
      .field("state", editing ? "editing" : "idle");
  deliver(users, from_user, frame_of(text));
  publish('p', users, from_user, text);
}

void LiveHub::deliver_changed(const std::vector<int64_t>& user_ids) {
  for (auto& c : conns_of(user_ids, 0)) c->changed();
}

void LiveHub::deliver(const std::vector<int64_t>& user_ids, int64_t except,
                      const std::shared_ptr<const std::string>& frame) {
  for (auto& c : conns_of(user_ids, except)) c->send(frame);
}

// Messages between processes: {"t":"c"|"s"|"p"|"a","u":[user ids],"x":user
// left out,"f":frame}. Long lists of users go in several messages, each well
// below the size a notification may carry.
void LiveHub::publish(char type, const std::vector<int64_t>& user_ids, int64_t except, const std::string& frame) {
  if (!fanout_ || user_ids.empty()) return;
  constexpr size_t kUsersPerMessage = 400;
  for (size_t at = 0; at < user_ids.size(); at += kUsersPerMessage) {
    std::vector<int64_t> part(user_ids.begin() + static_cast<std::ptrdiff_t>(at),
                              user_ids.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(user_ids.size(), at + kUsersPerMessage)));
    std::string msg;
    {
      json::ObjectWriter w(msg);
      w.field("t", std::string_view(&type, 1));
      json::write_array(w.raw("u"), part, [](std::string& out, int64_t id) { out += std::to_string(id); });
      if (except != 0) w.field("x", except);
      if (!frame.empty()) w.field("f", frame);
    }
    fanout_->publish(std::move(msg));
  }
}

std::string LiveHub::refresh_message() { return R"({"t":"a"})"; }

void LiveHub::refresh_all() {
  std::vector<std::shared_ptr<LiveConn>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, conns] : by_user_) {
      for (const auto& w : conns) {
        if (auto c = w.lock()) all.push_back(std::move(c));
      }
    }
  }
  for (auto& c : all) {
    c->changed();
    c->send(spaces_frame());
  }
}

void LiveHub::receive(const std::string& message) {
  auto v = json::parse(message);
  const json::Value* type = v.ok() && v->is_object() ? v->find("t") : nullptr;
  if (!type || !type->is_string()) {
    std::fprintf(stderr, "pelvarix-server: unlesbare Benachrichtigung verworfen\n");
    return;
  }
  if (type->s == "a") {
    refresh_all();
    return;
  }
  std::vector<int64_t> users;
  if (const json::Value* u = v->find("u"); u && u->is_array()) {
    for (const auto& item : u->items) {
      if (auto id = json::read_i64(item); id.ok()) users.push_back(*id);
    }
  }
  int64_t except = 0;
  if (const json::Value* x = v->find("x")) {
    if (auto id = json::read_i64(*x); id.ok()) except = *id;
  }
  if (type->s == "c") {
    deliver_changed(users);
  } else if (type->s == "s") {
    deliver(users, 0, spaces_frame());
  } else if (const json::Value* f = v->find("f"); type->s == "p" && f && f->is_string()) {
    deliver(users, except, frame_of(f->s));
  }
}

std::optional<std::string> live_token(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kKey = "token=";
    if (param.substr(0, kKey.size()) != kKey) continue;
    return percent_decode(param.substr(kKey.size()));
  }
  return std::nullopt;
}

void start_live(const std::shared_ptr<LiveHub>& hub, beast::tcp_stream&& stream, http::request<http::empty_body> req,
                User user, std::vector<Slot> held) {
  start_session(hub, std::move(stream), std::move(req), std::move(user), std::move(held));
}

void start_live(const std::shared_ptr<LiveHub>& hub, beast::ssl_stream<beast::tcp_stream>&& stream,
                http::request<http::empty_body> req, User user, std::vector<Slot> held) {
  start_session(hub, std::move(stream), std::move(req), std::move(user), std::move(held));
}

}  // namespace pelvarix::server
