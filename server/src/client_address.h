// The client address of a request, behind trusted reverse proxies too, and
// the key the login limiter counts it under.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix::server {

// An address as written on the command line; an IPv4-mapped IPv6 address comes back as the IPv4 address.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);

// An entry of X-Forwarded-For: an address as parse_address() reads it, or
// one with a port ("192.0.2.1:4711", "[2001:db8::1]:4711", also "[2001:db8::1]").
std::optional<boost::asio::ip::address> parse_forwarded_entry(std::string_view text);

// Whether `address` is one of the trusted proxies.
bool trusted_proxy(const boost::asio::ip::address& address, const std::vector<boost::asio::ip::address>& trusted);

// The limiter's key: an IPv4 address as it is, an IPv6 address by its /64
// network (one client usually holds a whole /64), an IPv4-mapped IPv6
// address as the IPv4 address.
std::string limiter_key(const boost::asio::ip::address& address);

// The client of a request: the peer, unless the peer is one of the trusted
// proxies; then the right-most entry of X-Forwarded-For (all its fields,
// joined by commas) that is not a trusted proxy itself. When that entry is
// not an address, the nearest trusted proxy (the peer, or the last one
// passed from the right) counts as the client; entries left of it are never
// read. A missing header gives the peer.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                        const std::vector<boost::asio::ip::address>& trusted);

}  // namespace pelvarix::server
