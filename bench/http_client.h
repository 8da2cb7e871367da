// A blocking HTTP client for the server benchmarks: one keep-alive
// connection to 127.0.0.1, and the sync bodies they send.
#pragma once
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace pelvarix::bench {

class HttpConn {
 public:
  explicit HttpConn(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(60))
      : stream_(ioc_), timeout_(timeout) {
    boost::beast::error_code ec;
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) error_ = "connect: " + ec.message();
  }
  // Empty when connected.
  const std::string& error() const { return error_; }

  // Status and body; status 0 with the reason when the connection failed.
  std::pair<int, std::string> post(const std::string& target, std::string body, const std::string& token = {}) {
    namespace http = boost::beast::http;
    if (!error_.empty()) return {0, error_};
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::beast::error_code ec;
    stream_.expires_after(timeout_);
    http::write(stream_, req, ec);
    if (ec) return {0, ec.message()};
    http::response_parser<http::string_body> p;
    p.body_limit(1u << 30);
    http::read(stream_, buf_, p, ec);
    if (ec) return {0, ec.message()};
    return {static_cast<int>(p.get().result_int()), p.get().body()};
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  std::chrono::seconds timeout_;
  std::string error_;
};

// The "token" of a login or registration answer; empty when there is none.
inline std::string token_of(const std::string& body) {
  const auto k = body.find("\"token\":\"");
  if (k == std::string::npos) return {};
  return body.substr(k + 9, body.find('"', k + 9) - k - 9);
}

// A change set of notebooks and notes (JSON lists without brackets).
inline std::string changes_with(const std::string& notebooks, const std::string& notes) {
  return "{\"stacks\":[],\"notebooks\":[" + notebooks + "],\"tags\":[],\"notes\":[" + notes +
         "],\"attachments\":[],\"templates\":[],\"savedSearches\":[]}";
}

inline std::string sync_body(int64_t since, const std::string& changes) {
  return "{\"since\":" + std::to_string(since) + ",\"changes\":" + changes + "}";
}

}  // namespace pelvarix::bench
