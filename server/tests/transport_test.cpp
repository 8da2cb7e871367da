/*
 * Exercises the server's HTTP transport over real sockets: per-route body limits on chunked
 * bodies, HTTPS with a configured certificate, interim 100 Continue answers, and many connections
 * waiting on one server thread. Requests are written as raw text with Beast, so chunked framing
 * and Expect headers reach the server exactly as built here. Each test starts its own TestServer,
 * most from test_config with one or two fields changed.
 */
#include <gtest/gtest.h>

// Asio's scheduler trips GCC 12's -Wnull-dereference once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Sends raw request text and reads one response.
Response raw_exchange(uint16_t port, const std::string& text) {
  // A fresh io_context and stream on each call, so each connection carries one request and one
  // response.
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  net::write(stream, net::buffer(text), ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  // If the read fails, `res` stays default-constructed, and the status and body are copied from
  // that empty response.
  EXPECT_FALSE(ec) << ec.message();
  Response r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  return r;
}

// `head` must end with its last header's CRLF but not the blank line; this adds the
// Transfer-Encoding header and the blank line. The body is then cut into pieces of at most `piece`
// bytes, each led by its length in hex. Example: 250 bytes with piece 100 give chunks "64", "64"
// and "32", then the terminating "0" chunk. An empty body yields only the terminating chunk.
std::string chunked(const std::string& head, const std::string& body, size_t piece) {
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    char len[32];
    // %zx prints the size in lowercase hex; 32 bytes hold any size_t digits plus CRLF.
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

// The limits are made small so that a body sent without Content-Length can cross them. One note in
// 100-byte chunks is accepted. Ten notes in 500-byte chunks must exceed the 2000-byte sync limit
// and get 413 with the sync route's message. A 1001-byte blob, one byte over the file limit, gets
// 413 with the file message, and the following GET's 404 shows nothing was stored.
TEST(ServerLimits, ChunkedBodiesAreHeldToTheRouteLimitToo) {
  auto cfg = TestServer::test_config();
  cfg.sync_body_limit = 2000;
  cfg.file_body_limit = 1000;
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  // No Content-Length here; chunked() adds the transfer header that frames the body.
  const std::string head = "POST /api/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n";
  auto r = raw_exchange(s.port(), chunked(head, sync_body(0, changes("notes", note_json("n1", 1))), 100));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string notes;
  for (int i = 0; i < 10; ++i) notes += (i ? "," : "") + note_json("n" + std::to_string(i), 1);
  r = raw_exchange(s.port(), chunked(head, sync_body(0, changes("notes", notes)), 500));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"Zu viele Änderungen auf einmal\"}");
  Client c(s.port());
  // Attachment a1 is synced first, so the blob PUT names a known attachment and the GET afterwards
  // tests storage rather than the id.
  ASSERT_EQ(c.authed(token, "POST", "/api/sync", sync_body(0, changes("attachments", attachment_json("a1", 1)))).status,
            200);
  const std::string put = "PUT /api/blobs/a1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n";
  r = raw_exchange(s.port(), chunked(put, std::string(1001, 'x'), 300));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"Die Datei ist zu groß\"}");
  EXPECT_EQ(c.authed(token, "GET", "/api/blobs/a1").status, 404);
}

// make_test_certificate writes a certificate into a per-process temporary directory and sets
// cfg.tls_cert to it. The client trusts only that file and verifies the peer, so the handshake
// succeeds only if the server presents that certificate.
TEST(ServerTransport, ServesHttpsWithTheGivenCertificate) {
  auto cfg = TestServer::test_config();
  const auto dir = std::filesystem::temp_directory_path() / ("pelvarix-tls-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(make_test_certificate(dir, cfg));
  const std::string cert = cfg.tls_cert;
  TestServer s(cfg);

  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  beast::get_lowest_layer(stream).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
  beast::error_code ec;
  stream.handshake(net::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Two requests on one stream: the second works only if the server keeps the TLS connection open
  // after the first (version 11 is HTTP/1.1).
  for (int i = 0; i < 2; ++i) {
    http::request<http::empty_body> req{http::verb::get, "/api/health", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "{\"status\":\"ok\"}");
  }
  // Plain HTTP on the TLS port gets no answer.
  beast::tcp_stream plain(ioc);
  plain.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
  // The 5 s expiry stops the read from blocking on a server that stays silent; either way the read
  // must end in an error.
  plain.expires_after(std::chrono::seconds(5));
  http::request<http::empty_body> req{http::verb::get, "/api/health", 11};
  http::write(plain, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(plain, buf, res, ec);
  EXPECT_TRUE(ec);
  std::filesystem::remove_all(dir);
}

}  // namespace pelvarix::server::testing

namespace pelvarix::server::testing {

// Writes only the headers, with Expect: 100-continue and a Content-Length, and waits for the
// interim answer before sending the body. If the server waited for the body first, the async read
// would still be pending when run_for ends and `got` would stay false. The same buffer carries
// over to the final read in case it already holds bytes past the 100 response.
TEST(ServerTransport, AnswersExpectContinueBeforeTheBody) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()));
  const std::string body = sync_body(0, changes("notes", note_json("n1", 1)));
  const std::string head = "POST /api/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  net::write(stream, net::buffer(head));
  beast::flat_buffer buf;
  http::response<http::empty_body> cont;
  bool got = false;
  // The server must answer before the body is sent; give it 5 s.
  http::async_read(stream, buf, cont, [&](beast::error_code ec, size_t) { got = !ec; });
  // Returns once the read handler has run and no work remains, or after 5 s.
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(cont.result(), http::status::continue_);
  net::write(stream, net::buffer(body));
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(stream, buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
}

// All 300 connections are opened and have sent their request before any response is read, so they
// wait together on the single server thread. Responses are read in order, and a connection that
// errors or gets a non-200 answer simply goes uncounted.
TEST(ServerTransport, ConnectionsWaitingTogetherAreAllServed) {
  // One thread: the connections queue up before the server takes them, and
  // it takes them in few turns.
  auto cfg = TestServer::test_config();
  cfg.threads = 1;
  TestServer s(cfg);
  constexpr int kConnections = 300;
  net::io_context ioc;
  std::vector<beast::tcp_stream> streams;
  // Reserving up front means emplace_back never reallocates the vector while streams are being
  // connected.
  streams.reserve(kConnections);
  const net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), s.port());
  for (int i = 0; i < kConnections; ++i) {
    streams.emplace_back(ioc);
    streams.back().connect(ep);
  }
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto& stream : streams) net::write(stream, net::buffer(request));
  int answered = 0;
  for (auto& stream : streams) {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buf, res, ec);
    if (!ec && res.result_int() == 200) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

}  // namespace pelvarix::server::testing
