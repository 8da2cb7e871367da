#include "server/src/client_address.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <algorithm>

namespace pelvarix::server {

namespace ip = boost::asio::ip;

namespace {

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool trusted_proxy(const ip::address& address, const std::vector<ip::address>& trusted) {
  return std::find(trusted.begin(), trusted.end(), plain(address)) != trusted.end();
}

std::optional<ip::address> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain(a);
}

std::string limiter_key(const ip::address& address) {
  const ip::address a = plain(address);
  if (a.is_v4()) return a.to_string();
  ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

std::optional<ip::address> parse_forwarded_entry(std::string_view text) {
  if (auto a = parse_address(text)) return a;
  // "[v6]" or "[v6]:port", and "v4:port": the port is dropped.
  std::string_view host = text;
  std::string_view port;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    bracketed = true;
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(host), ec);
  if (ec || host.size() > 64 || a.is_v6() != bracketed) return std::nullopt;
  return plain(a);
}

ip::address client_address(const ip::address& peer, std::string_view forwarded_for,
                           const std::vector<ip::address>& trusted) {
  ip::address hop = plain(peer);
  if (!trusted_proxy(hop, trusted) || trim(forwarded_for).empty()) return hop;
  // From the right: each trusted proxy names the one before it. The first
  // entry that is not a trusted proxy is the client; when it cannot be read,
  // the proxy that wrote it stands for the client. Entries further left come
  // from the client itself and are never read.
  for (;;) {
    const size_t comma = forwarded_for.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    auto a = parse_forwarded_entry(trim(entry));
    if (!a) return hop;
    if (!trusted_proxy(*a, trusted)) return *a;
    hop = *a;
    // Proxies all the way: the first of them.
    if (comma == std::string_view::npos) return hop;
    forwarded_for = forwarded_for.substr(0, comma);
  }
}

}  // namespace pelvarix::server
