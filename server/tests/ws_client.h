// A blocking WebSocket test client built on Beast: received text frames
// queue up and are read with a timeout.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelvarix::server::testing {

namespace ws_detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// A WebSocket client on its own io thread; received text frames queue up.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& target) : ws_(ioc_) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      ADD_FAILURE() << ec.message();
      return;
    }
    beast::get_lowest_layer(ws_).expires_after(5s);
    // The asynchronous handshake keeps the answer of a refused upgrade.
    websocket::response_type res;
    ws_.async_handshake(res, "127.0.0.1", target, [&](beast::error_code e) { ec = e; });
    ioc_.run();
    ioc_.restart();
    status = res.result_int();
    body = res.body();
    if (ec) return;
    beast::get_lowest_layer(ws_).expires_never();
    open_ = true;
    read_next();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WsClient() { close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool open() const { return open_; }

  void send(const std::string& text, bool binary = false) {
    std::promise<beast::error_code> done;
    net::post(ioc_, [&] {
      ws_.binary(binary);
      ws_.async_write(net::buffer(text), [&](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    EXPECT_FALSE(ec) << ec.message();
  }

  // The next frame within `wait`, or nothing.
  std::optional<std::string> next(std::chrono::milliseconds wait = 3000ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // Waits up to `wait` for the frame `want` and takes it off the queue;
  // other frames stay.
  bool wait_for(const std::string& want, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    auto it = frames_.end();
    cv_.wait_for(lock, wait, [&] {
      it = std::find(frames_.begin(), frames_.end(), want);
      return it != frames_.end() || ended_;
    });
    if (it == frames_.end()) return false;
    frames_.erase(it);
    return true;
  }

  // Every frame that arrives within `wait`.
  std::vector<std::string> collect(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::lock_guard lock(mu_);
    std::vector<std::string> out(frames_.begin(), frames_.end());
    frames_.clear();
    return out;
  }

  // Whether the server ended the connection within `wait`.
  bool ended_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ended_; });
  }

  // Drops the TCP connection without a closing handshake.
  void abort() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    ended_within(3s);
  }

  void close() {
    if (!thread_.joinable()) return;
    net::post(ioc_, [this] {
      if (ws_.is_open()) ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
    ended_within(3s);
    ioc_.stop();
    thread_.join();
  }

  int status = 0;
  std::string body;

 private:
  void read_next() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      frames_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      read_next();
    });
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::thread thread_;
  bool open_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool ended_ = false;
};

}  // namespace ws_detail

using ws_detail::WsClient;

// A live channel of the server on `port` whose greeting has been read.
inline std::unique_ptr<WsClient> live_connect(uint16_t port, const std::string& token) {
  auto c = std::make_unique<WsClient>(port, "/api/live?token=" + token);
  EXPECT_TRUE(c->open()) << c->status << " " << c->body;
  EXPECT_EQ(c->next(), std::optional<std::string>(R"({"type":"hello"})"));
  return c;
}

// A presence frame as a client sends it, and as the server relays it.
inline std::string presence(const std::string& note, const std::string& state) {
  return R"({"type":"presence","noteId":")" + note + R"(","state":")" + state + R"("})";
}
inline std::string presence_of(const std::string& note, const std::string& email, const std::string& state) {
  return R"({"type":"presence","noteId":")" + note + R"(","email":")" + email + R"(","state":")" + state + R"("})";
}

}  // namespace pelvarix::server::testing
