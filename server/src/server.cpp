#include "server/src/server.h"

// Asio's scheduler trips GCC 12's -Wnull-dereference once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/clock.h"
#include "core/util/escapes.h"
#include "core/util/page_policy.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/client_address.h"
#include "server/src/features.h"
#include "server/src/live.h"
#include "server/src/notices.h"
#include "server/src/pg_bus.h"
#include "server/src/slots.h"
#include "server/src/storage.h"
#include "server/src/sync.h"
#include "server/src/sync_reader.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

// Texts of the error answers.
constexpr const char* kSessionExpired = "Sitzung abgelaufen, bitte neu anmelden";
constexpr const char* kTooManyChanges = "Zu viele Änderungen auf einmal";
constexpr const char* kFileTooLarge = "Die Datei ist zu groß";
constexpr const char* kBodyTooLarge = "Die Anfrage ist zu groß";
constexpr const char* kBadAddress = "Ungültige Adresse";
constexpr const char* kBadId = "Ungültige ID";
constexpr const char* kShortPassword = "Das Passwort muss mindestens 8 Zeichen lang sein";
constexpr const char* kLongPassword = "Das Passwort ist zu lang";
constexpr const char* kAccountExists = "Für diese E-Mail-Adresse gibt es bereits ein Konto";
constexpr const char* kRegistrationClosed = "Die Registrierung ist auf diesem Server geschlossen";
constexpr const char* kWrongLogin = "E-Mail-Adresse oder Passwort ist falsch";
constexpr const char* kTooManyAttempts = "Zu viele Versuche, bitte später erneut versuchen";
constexpr const char* kTooManyConnections = "Zu viele Verbindungen, bitte später erneut versuchen";
constexpr const char* kUnknownAttachment = "Anhang nicht gefunden";
constexpr const char* kFileMissing = "Datei nicht gefunden";
constexpr const char* kNotWebSocket = "WebSocket-Verbindung erwartet";

constexpr size_t kMaxPasswordBytes = 4096;

// The time an answer has to go out, and a request without a body to be
// answered.
constexpr auto kAnswerTime = std::chrono::seconds(300);
// A connection over its address's limit: how long its request may take to
// arrive and its answer to go out, and how many are answered at a time.
constexpr auto kRefusalTime = std::chrono::seconds(2);
constexpr size_t kRefusalsPerAddress = 4;
// A request body may lag this far behind its lowest rate.
constexpr uint64_t kBodyHeadStart = 16 * 1024;

constexpr unsigned code(http::status status) { return static_cast<unsigned>(status); }

Answer json_reply(http::status status, std::string body) {
  Answer r;
  r.status = code(status);
  r.body = std::move(body);
  return r;
}

Answer error_reply(http::status status, std::string_view text) { return api_error(code(status), text); }

// Why a target's path cannot be served.
enum class PathFault { None, BadEscape, Refused };

// The path of a target split into decoded segments ("/api/blobs/x" gives
// api, blobs, x). A decoded segment must be UTF-8 and may not hold "/",
// "\\" or NUL, nor be "." or "..": no route takes such a name, and no store
// is asked for one.
PathFault split_path(std::string_view target, std::vector<std::string>& segs) {
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  segs.clear();
  if (path.empty() || path.front() != '/') return PathFault::BadEscape;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = percent_decode(path.substr(pos, slash - pos));
    if (!seg) return PathFault::BadEscape;
    if (*seg == "." || *seg == ".." || seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        !is_valid_utf8(*seg)) {
      return PathFault::Refused;
    }
    segs.push_back(std::move(*seg));
    pos = slash + 1;
  }
  return PathFault::None;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

enum class Route {
  Preflight, Health, Register, Login, Sync, BlobPut, BlobGet, Live, Api, Page, Static, NotFound, BadMethod, BadPath
};

struct Routed {
  Route route = Route::NotFound;
  std::string id;                 // the attachment id of the blob routes
  std::vector<std::string> segs;  // the decoded path
};

Routed route_of(http::verb method, std::string_view target) {
  Routed r;
  std::vector<std::string>& s = r.segs;
  const PathFault fault = split_path(target, s);
  const bool get = method == http::verb::get || method == http::verb::head;
  if (fault == PathFault::BadEscape) {
    r.route = Route::BadPath;
    return r;
  }
  if (fault == PathFault::Refused) {
    // Below /s/ the share page says "not shared" in its own words.
    const bool share = get && !s.empty() && s[0] == "s";
    r.route = share ? Route::Page : Route::NotFound;
    s.resize(share ? 1 : 0);
    return r;
  }
  const bool api = !s.empty() && s[0] == "api";
  if (!api) {
    const bool page = s.size() >= 2 && (s[0] == "s" || s[0] == "cal");
    r.route = !get ? Route::NotFound : page ? Route::Page : Route::Static;
    return r;
  }
  if (method == http::verb::options) {
    r.route = Route::Preflight;
    return r;
  }
  auto want = [&](http::verb v, Route ok) {
    r.route = method == v ? ok : Route::BadMethod;
  };
  if (s.size() == 2 && s[1] == "health") {
    want(http::verb::get, Route::Health);
  } else if (s.size() == 3 && s[1] == "auth" && s[2] == "register") {
    want(http::verb::post, Route::Register);
  } else if (s.size() == 3 && s[1] == "auth" && s[2] == "login") {
    want(http::verb::post, Route::Login);
  } else if (s.size() == 2 && s[1] == "sync") {
    want(http::verb::post, Route::Sync);
  } else if (s.size() >= 2 && (s[1] == "spaces" || s[1] == "shares" || s[1] == "calendar")) {
    r.route = Route::Api;
  } else if (s.size() == 2 && s[1] == "live") {
    want(http::verb::get, Route::Live);
  } else if (s.size() == 3 && s[1] == "blobs") {
    r.id = s[2];
    if (method == http::verb::put) {
      r.route = Route::BlobPut;
    } else if (method == http::verb::get) {
      r.route = Route::BlobGet;
    } else {
      r.route = Route::BadMethod;
    }
  }
  return r;
}

std::string mime_of(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".wasm", "application/wasm"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"}};
  for (const auto& [ext, type] : types) {
    const std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

struct Server::Impl {
  Config cfg;
  std::unique_ptr<Storage> storage;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  // On a strand of its own: the accept loop and closing never overlap.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  // Made before the first connection is taken: its service needs a
  // descriptor of its own, which a crowd of connections could have used up
  // by the time wait() listens for signals.
  std::optional<net::signal_set> signals;
  std::vector<std::thread> threads;
  RateLimiter ip_limiter;
  RateLimiter mail_limiter;
  RateLimiter member_adds;  // per account, per hour
  std::string dummy_hash;  // verified against when an account is unknown
  std::unique_ptr<Notices> notices = std::make_unique<NoNotices>();
  std::shared_ptr<LiveHub> live;
  std::shared_ptr<PgBus> bus;  // notices between processes on PostgreSQL
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopped = false;
  // Open HTTP connections; those of the live channel are counted by the hub.
  std::atomic<size_t> sessions{0};
  size_t max_connections = 0;
  // Open connections per client address (by limiter key). A connection from
  // a trusted proxy takes the place of its request's client only while that
  // request lasts.
  std::shared_ptr<SlotCounts> addresses;
  // Connections over their address's limit being answered 503.
  std::shared_ptr<SlotCounts> refusals = SlotCounts::make(kRefusalsPerAddress);
  std::vector<net::ip::address> trusted_proxies;

  explicit Impl(Config c)
      : cfg(std::move(c)),
        ip_limiter(cfg.auth_attempts_per_minute, 60'000),
        mail_limiter(cfg.auth_attempts_per_minute, 60'000),
        member_adds(cfg.member_adds_per_hour, 3'600'000) {}

  void log(std::string_view method, std::string_view target, unsigned status, int64_t ms) const {
    if (!cfg.log_requests) return;
    // Only the path: queries can carry tokens.
    const std::string path = loggable_path(target.substr(0, target.find('?')));
    std::fprintf(stderr, "%.*s %s %u %lldms\n", static_cast<int>(method.size()), method.data(), path.c_str(), status,
                 static_cast<long long>(ms));
  }

  // The limiter's key of the client behind a request.
  std::string client_key(const http::fields& req, const net::ip::address& peer) const {
    std::string forwarded;
    if (!trusted_proxies.empty()) {
      // Repeated fields count as one list.
      const auto [first, last] = req.equal_range("X-Forwarded-For");
      for (auto it = first; it != last; ++it) {
        if (!forwarded.empty()) forwarded += ',';
        forwarded.append(it->value().data(), it->value().size());
      }
    }
    return limiter_key(client_address(peer, forwarded, trusted_proxies));
  }

  void cors(const http::fields& req, Answer& r) const {
    const auto origin = req[http::field::origin];
    for (const auto& o : cfg.cors_origins) {
      if (o == "*") {
        r.headers.emplace_back("Access-Control-Allow-Origin", "*");
        return;
      }
    }
    for (const auto& o : cfg.cors_origins) {
      if (!origin.empty() && o == origin) {
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
        r.headers.emplace_back("Vary", "Origin");
        return;
      }
    }
  }

  Answer internal(const StoreError& e) const { return internal_error(e); }

  // The account of the bearer token, or a 401 reply.
  Result<User, Answer> authenticate(const http::fields& req) {
    const auto value = req[http::field::authorization];
    std::string_view v(value.data(), value.size());
    constexpr std::string_view kBearer = "bearer ";
    bool ok = v.size() > kBearer.size();
    for (size_t i = 0; ok && i < kBearer.size(); ++i) {
      ok = std::tolower(static_cast<unsigned char>(v[i])) == kBearer[i];
    }
    return authenticate_token(ok ? v.substr(kBearer.size()) : std::string_view());
  }

  Result<User, Answer> authenticate_token(std::string_view token) {
    if (token.empty() || token.size() > 512) return Err{error_reply(http::status::unauthorized, kSessionExpired)};
    for (char c : token) {
      if (!token_char(c)) return Err{error_reply(http::status::unauthorized, kSessionExpired)};
    }
    auto user = user_of_token(*storage, token_hash(token), now_ms(), cfg.token_lifetime_ms);
    if (!user.ok()) return Err{internal(user.error())};
    if (!*user) return Err{error_reply(http::status::unauthorized, kSessionExpired)};
    return std::move(**user);
  }

  Answer health() {
    auto r = storage->ping();
    if (!r.ok()) return internal(r.error());
    return json_reply(http::status::ok, "{\"status\":\"ok\"}");
  }

  // `client` is the limiter's key of the client's address.
  Answer account(bool registering, const std::string& body, const std::string& client) {
    const int64_t now = now_ms();
    auto parsed = json::parse(body);
    std::string email_raw;
    std::string password;
    bool shape_ok = parsed.ok() && parsed->is_object();
    if (shape_ok) {
      const json::Value* e = parsed->find("email");
      const json::Value* p = parsed->find("password");
      shape_ok = e != nullptr && p != nullptr && e->is_string() && p->is_string();
      if (shape_ok) {
        email_raw = e->s;
        password = p->s;
      }
    }
    const auto email = canonical_email(email_raw);
    // Count the attempt against the client and the address before anything else.
    const bool ip_ok = ip_limiter.allow(client, now);
    const bool mail_ok = mail_limiter.allow(email ? *email : email_raw, now);
    if (!ip_ok || !mail_ok) {
      Answer r = error_reply(http::status::too_many_requests, kTooManyAttempts);
      r.headers.emplace_back("Retry-After", "60");
      return r;
    }
    if (!shape_ok) return error_reply(http::status::bad_request, kBadRequest);
    if (registering) {
      if (!cfg.registration_open) return error_reply(http::status::forbidden, kRegistrationClosed);
      // A new address may not hide characters; one that differs from an
      // existing account only in case or compatibility forms is taken.
      if (!email || !strict_email(email_raw)) return error_reply(http::status::bad_request, kBadEmail);
      if (utf8_length(password) < 8) return error_reply(http::status::bad_request, kShortPassword);
      if (password.size() > kMaxPasswordBytes) return error_reply(http::status::bad_request, kLongPassword);
      auto hash = hash_password(password, cfg.pwhash);
      sodium_memzero(password.data(), password.size());
      if (!hash) return error_reply(http::status::internal_server_error, kInternal);
      auto id = storage->create_user(*email, *hash, now);
      if (!id.ok()) return internal(id.error());
      if (!*id) return error_reply(http::status::conflict, kAccountExists);
      return issue_token(**id, *email, now);
    }
    std::vector<User> named;
    if (email && password.size() <= kMaxPasswordBytes) {
      auto found = accounts_named(*storage, email_raw);
      if (!found.ok()) return internal(found.error());
      named = std::move(*found);
    }
    // The same work whether or not the account exists, and whichever of
    // several older accounts of one address the password opens (the first).
    std::optional<User> user;
    if (named.empty()) (void)verify_password(dummy_hash, password);
    for (auto& u : named) {
      if (verify_password(u.pw_hash, password) && !user) user = std::move(u);
    }
    sodium_memzero(password.data(), password.size());
    if (!user) return error_reply(http::status::bad_request, kWrongLogin);
    return issue_token(user->id, user->email, now);
  }

  Answer issue_token(int64_t user_id, const std::string& email, int64_t now) {
    const std::string token = new_token();
    auto r = storage->add_token(token_hash(token), user_id, now);
    if (!r.ok()) return internal(r.error());
    std::string body;
    json::ObjectWriter(body).field("token", token).field("email", email);
    return json_reply(http::status::ok, std::move(body));
  }

  // The scope of a live, visible attachment.
  Result<std::string, Answer> attachment_scope(const User& user, const std::string& id) {
    if (!valid_id(id)) return Err{error_reply(http::status::bad_request, kBadId)};
    auto scopes = visible_scopes(*storage, user.id);
    if (!scopes.ok()) return Err{internal(scopes.error())};
    auto rec = storage->find(Kind::Attachment, id, *scopes);
    if (!rec.ok()) return Err{internal(rec.error())};
    if (!*rec || (*rec)->deleted) return Err{error_reply(http::status::not_found, kUnknownAttachment)};
    return (*rec)->scope;
  }

  Answer blob_put(const User& user, const std::string& id, std::string_view data) {
    auto scope = attachment_scope(user, id);
    if (!scope.ok()) {
      Answer e = std::move(scope).error();
      if (e.status != code(http::status::not_found)) return e;
      // The file of an attachment of the user's kept apart under a new id.
      auto scopes = visible_scopes(*storage, user.id);
      if (!scopes.ok()) return internal(scopes.error());
      auto kept = put_kept_file(*storage, user.id, *scopes, id, data);
      if (!kept.ok()) return internal(kept.error());
      if (!*kept) return e;
      notices->changed_scopes({**kept});
      notices->changed_users({user.id});
      return no_content();
    }
    auto r = storage->put_blob(*scope, id, data);
    if (!r.ok()) return internal(r.error());
    notices->changed_scopes({*scope});
    return no_content();
  }

  Answer blob_get(const User& user, const std::string& id) {
    if (!valid_id(id)) return error_reply(http::status::bad_request, kBadId);
    auto scope = attachment_scope(user, id);
    if (!scope.ok()) {
      Answer e = std::move(scope).error();
      if (e.status == code(http::status::not_found)) return error_reply(http::status::not_found, kFileMissing);
      return e;
    }
    auto blob = storage->get_blob(*scope, id);
    if (!blob.ok()) return internal(blob.error());
    if (!*blob) return error_reply(http::status::not_found, kFileMissing);
    Answer r;
    r.body = std::move((*blob)->data);
    r.content_type = "application/octet-stream";
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  }

  // The public base of share and calendar addresses: the configured one, or
  // the address the client used.
  std::string public_base(const http::fields& req) const {
    if (!cfg.public_url.empty()) return cfg.public_url;
    std::string host(req[http::field::host]);
    const bool clean = !host.empty() && host.size() < 256 && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!clean) {
      beast::error_code ec;
      host = cfg.host + ":" + std::to_string(acceptor.local_endpoint(ec).port());
    }
    return (tls ? "https://" : "http://") + host;
  }

  Answer feature(const http::fields& req, std::string_view method, const std::optional<User>& user,
                const std::vector<std::string>& segs, const std::string& body) {
    FeatureContext ctx{*storage, *notices, public_base(req),
                       SpaceLimits{cfg.max_owned_spaces, cfg.max_memberships, cfg.max_members, &member_adds}};
    Answer a;
    if (segs[0] == "s") {
      a = share_page(ctx, segs);
    } else if (segs[0] == "cal") {
      a = calendar_feed(ctx, segs);
    } else if (segs[1] == "spaces") {
      a = spaces_api(ctx, *user, method, segs, body);
    } else if (segs[1] == "shares") {
      a = shares_api(ctx, *user, method, segs, body);
    } else {
      a = calendar_api(ctx, *user, method, segs);
    }
    return a;
  }

  // A file of the static folder: the path is resolved, symbolic links
  // included, and served only when it still lies inside the folder.
  Answer static_file(const std::vector<std::string>& segs) {
    if (cfg.static_dir.empty()) return error_reply(http::status::not_found, kNotFound);
    std::error_code ec;
    const fs::path root = fs::canonical(cfg.static_dir, ec);
    if (ec) return error_reply(http::status::not_found, kNotFound);
    fs::path rel;
    for (const auto& s : segs) {
      if (s.empty()) continue;
      if (s == "." || s == ".." || s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return error_reply(http::status::not_found, kNotFound);
      }
      rel /= s;
    }
    fs::path path;
    auto data = static_read(root, rel.empty() ? fs::path("index.html") : rel, path);
    // A single-page app: unknown paths get the index page.
    if (!data && rel.native().find('.') == std::string::npos) data = static_read(root, "index.html", path);
    if (!data) return error_reply(http::status::not_found, kNotFound);
    Answer r;
    r.body = std::move(*data);
    r.content_type = mime_of(path.native());
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (r.content_type.rfind("text/html", 0) == 0) {
      r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    }
    return r;
  }

  // The bytes of a regular file below `root` (itself resolved), with its
  // resolved path in `path`.
  static std::optional<std::string> static_read(const fs::path& root, const fs::path& rel, fs::path& path) {
    std::error_code ec;
    path = fs::canonical(root / rel, ec);
    if (ec) return std::nullopt;
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (r != root.end() || p == path.end()) return std::nullopt;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return read_file(path.native());
  }

  void signal_stop() {
    std::lock_guard lock(stop_mu);
    stopped = true;
    stop_cv.notify_all();
  }
};

namespace {

using Impl = Server::Impl;

template <class Stream>
tcp::socket& raw_socket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
awaitable<void> send_reply(Impl& s, Stream& stream, const http::request_header<>& req, Answer r, bool keep_alive) {
  beast::get_lowest_layer(stream).expires_after(kAnswerTime);
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  if (req.method() == http::verb::head) {
    res.content_length(res.body().size());
    res.body().clear();
    http::response_serializer<http::string_body> sr{res};
    sr.split(true);
    beast::error_code ec;
    co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
    co_return;
  }
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
  (void)s;
}

// How long a request body may take: on average at least `rate` bytes a
// second, kBodyHeadStart bytes behind at most. Only the time spent waiting
// for the client counts, not the server's own work between reads.
class BodyPace {
 public:
  explicit BodyPace(size_t rate) : rate_(std::max<uint64_t>(1, rate)) {}

  // Sets the deadline of the next read.
  template <class Stream>
  void arm(Stream& stream) {
    const std::chrono::microseconds allowed((kBodyHeadStart + got_) * 1'000'000 / rate_);
    beast::get_lowest_layer(stream).expires_after(std::max(allowed - waited_, std::chrono::microseconds(0)));
    since_ = std::chrono::steady_clock::now();
  }

  // Counts a read that brought `bytes` of the body.
  void took(size_t bytes) {
    got_ += bytes;
    waited_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since_);
  }

 private:
  uint64_t rate_;
  uint64_t got_ = 0;
  std::chrono::microseconds waited_{0};
  std::chrono::steady_clock::time_point since_;
};

// One exchange of /api/sync: the body goes through the streaming reader into
// the stage, then the reply is written in chunks.
template <class Stream>
awaitable<bool> handle_sync(Impl& s, Stream& stream, beast::flat_buffer& buf,
                            http::request_parser<http::buffer_body>& parser, const User& user,
                            std::vector<std::pair<std::string, std::string>> cors_headers, unsigned& status) {
  const auto& req = parser.get();
  const bool keep_alive = req.keep_alive();
  auto fail = [&](Answer r) -> awaitable<bool> {
    for (auto& h : cors_headers) r.headers.push_back(h);
    status = r.status;
    const bool done = parser.is_done();
    co_await send_reply(s, stream, req.base(), std::move(r), keep_alive && done);
    co_return keep_alive && done;
  };
  auto stage = PushStage::open();
  if (!stage.ok()) co_return co_await fail(s.internal(stage.error()));
  PushStage& st = **stage;
  std::optional<StoreError> store_error;
  SyncRequestReader reader(
      [&](std::optional<Kind> kind, ElementText& raw) -> Result<void, std::string> {
        if (!kind) return {};
        auto rec = consume_pushed_record(*kind, raw);
        if (!rec.ok()) return Err{std::move(rec).error()};
        auto added = st.add(*rec);
        if (!added.ok()) {
          store_error = added.error();
          return Err{std::string(kInternal)};
        }
        return {};
      },
      s.cfg.record_limit);
  std::vector<char> chunk(64 * 1024);
  BodyPace pace(s.cfg.min_body_rate);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    pace.arm(stream);
    co_await http::async_read_some(stream, buf, parser, net::redirect_error(use_awaitable, ec));
    const size_t got = chunk.size() - parser.get().body().size;
    pace.took(got);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) co_return co_await fail(error_reply(http::status::payload_too_large, kTooManyChanges));
    if (ec) co_return false;
    auto fed = reader.feed(std::string_view(chunk.data(), got));
    if (!fed.ok()) {
      if (store_error) co_return co_await fail(s.internal(*store_error));
      // The rest of the body is not read: the connection closes after the answer.
      if (reader.record_too_large()) co_return co_await fail(error_reply(http::status::payload_too_large, fed.error()));
      co_return co_await fail(error_reply(http::status::bad_request, fed.error()));
    }
  }
  beast::get_lowest_layer(stream).expires_after(kAnswerTime);
  auto head = reader.finish();
  if (!head.ok()) co_return co_await fail(error_reply(http::status::bad_request, head.error()));
  auto ex = SyncExchange::apply(*s.storage, user.id, std::move(*stage), head->since,
                                head->limit, head->merge);
  if (!ex.ok()) co_return co_await fail(s.internal(ex.error()));
  if ((*ex)->stored() > 0) {
    const Touched& t = (*ex)->touched();
    s.notices->changed_scopes(std::vector<std::string>(t.scopes.begin(), t.scopes.end()));
    if (!t.users.empty()) s.notices->changed_users(std::vector<int64_t>(t.users.begin(), t.users.end()));
  }

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  for (auto& [k, v] : cors_headers) res.set(k, v);
  res.keep_alive(keep_alive);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  status = 200;
  co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
  if (ec) co_return false;
  std::string piece;
  for (;;) {
    piece.clear();
    auto more = (*ex)->next(piece);
    if (!more.ok()) {
      // Too late for a status: end the connection so the client sees a failure.
      (void)s.internal(more.error());
      co_return false;
    }
    if (!piece.empty()) {
      co_await net::async_write(stream, http::make_chunk(net::buffer(piece)), net::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    if (!*more) break;
  }
  co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
  co_return !ec && keep_alive;
}

// Reads the whole body into `out` within the parser's limit, at the pace
// of `rate` bytes a second.
template <class Stream>
awaitable<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::buffer_body>& parser, size_t rate,
                                       std::string& out) {
  std::vector<char> chunk(64 * 1024);
  BodyPace pace(rate);
  beast::error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    pace.arm(stream);
    co_await http::async_read_some(stream, buf, parser, net::redirect_error(use_awaitable, ec));
    const size_t got = chunk.size() - parser.get().body().size;
    pace.took(got);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    out.append(chunk.data(), got);
  }
  co_return ec;
}

// The body limit of a route and the text of the answer beyond it.
struct BodyLimit {
  size_t bytes = 0;
  const char* too_large = kBodyTooLarge;
};

BodyLimit body_limit_of(const Impl& s, Route route) {
  if (route == Route::Sync) return {s.cfg.sync_body_limit, kTooManyChanges};
  if (route == Route::BlobPut) return {s.cfg.file_body_limit, kFileTooLarge};
  return {s.cfg.json_body_limit, kBodyTooLarge};
}

// What decides a request before its body is read: a body over the limit,
// the account of a route that needs one (the live channel's token comes in
// the query, and a bad one is refused before the upgrade), a bad file id.
// Answers the early reply, if any; fills `user`.
std::optional<Answer> admit(Impl& s, const http::request<http::buffer_body>& req, const std::string& target,
                           const Routed& routed, const boost::optional<uint64_t>& length, const BodyLimit& limit,
                           std::optional<User>& user) {
  std::optional<Answer> early;
  if (length && *length > limit.bytes) early = error_reply(http::status::payload_too_large, limit.too_large);
  if (routed.route == Route::Live) {
    auto u = s.authenticate_token(live_token(target).value_or(std::string()));
    if (!u.ok()) return std::move(u).error();
    if (!beast::websocket::is_upgrade(req)) return error_reply(http::status::bad_request, kNotWebSocket);
    user = std::move(*u);
  } else if (routed.route == Route::Sync || routed.route == Route::BlobPut || routed.route == Route::BlobGet ||
             routed.route == Route::Api) {
    auto u = s.authenticate(req);
    if (!u.ok()) return std::move(u).error();
    user = std::move(*u);
  }
  if (!early && routed.route == Route::BlobPut && !valid_id(routed.id)) {
    early = error_reply(http::status::bad_request, kBadId);
  }
  return early;
}

// Over a limit of connections: the connection closes after the answer.
Answer too_many_connections() {
  Answer r = error_reply(http::status::service_unavailable, kTooManyConnections);
  r.headers.emplace_back("Retry-After", "10");
  r.close = true;
  return r;
}

Answer preflight_reply() {
  Answer r = no_content();
  r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  return r;
}

// The reply of a route whose whole body has been read.
Answer route_reply(Impl& s, const http::request<http::buffer_body>& req, const net::ip::address& peer,
                  const Routed& routed, const std::string& method, const std::optional<User>& user,
                  const std::string& body) {
  switch (routed.route) {
    case Route::Preflight: return preflight_reply();
    case Route::Health: return s.health();
    case Route::Register: return s.account(true, body, s.client_key(req, peer));
    case Route::Login: return s.account(false, body, s.client_key(req, peer));
    case Route::BlobPut: return s.blob_put(*user, routed.id, body);
    case Route::BlobGet: return s.blob_get(*user, routed.id);
    case Route::Api:
    case Route::Page: return s.feature(req, method, user, routed.segs, body);
    case Route::Static: return s.static_file(routed.segs);
    case Route::BadMethod: return error_reply(http::status::method_not_allowed, kMethodNotAllowed);
    case Route::BadPath: return error_reply(http::status::bad_request, kBadAddress);
    case Route::Sync:
    case Route::Live:
    case Route::NotFound: break;
  }
  return error_reply(http::status::not_found, kNotFound);
}

// Answers true when the live channel took the connection over. `body_left`
// tells whether the last answer went out before its request body was read.
// `slot` is the peer's place among the connections of its address, none
// for a trusted proxy: then each request takes its client's place.
template <class Stream>
awaitable<bool> serve(Impl& s, Stream& stream, const net::ip::address& peer, std::optional<Slot>& slot,
                      bool& body_left) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // The parser checks a Content-Length against its limit only while reading
    // the header, before the route is known: no limit there, the route's below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    beast::error_code ec;
    co_await http::async_read_header(stream, buf, parser, net::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    const auto started = std::chrono::steady_clock::now();
    beast::get_lowest_layer(stream).expires_after(kAnswerTime);
    const auto& req = parser.get();
    const std::string target(req.target());
    const std::string method(req.method_string());
    const bool keep_alive = req.keep_alive();
    Routed routed = route_of(req.method(), target);
    unsigned status = 0;
    auto finish = [&](Answer r) -> awaitable<bool> {
      if (routed.route != Route::Static && routed.route != Route::Page) s.cors(req, r);
      status = r.status;
      const bool ka = keep_alive && parser.is_done() && !r.close;
      co_await send_reply(s, stream, req.base(), std::move(r), ka);
      co_return ka;
    };
    const BodyLimit limit = body_limit_of(s, routed.route);
    parser.body_limit(limit.bytes);
    const auto length = parser.content_length();
    std::optional<User> user;
    std::optional<Answer> early;
    std::optional<Slot> client_slot;
    if (!slot) {
      client_slot = s.addresses->take(s.client_key(req, peer));
      if (!client_slot) early = too_many_connections();
    }
    if (!early) early = admit(s, req, target, routed, length, limit, user);
    // libcurl waits for "100 Continue" before sending a larger body.
    if (!early && !parser.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(stream, cont, net::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    bool again = false;
    if (early) {
      // A small body is read and dropped so the connection can stay open.
      if (early->status != code(http::status::payload_too_large) && !early->close && length && *length <= 64 * 1024) {
        std::string ignored;
        ec = co_await read_body(stream, buf, parser, s.cfg.min_body_rate, ignored);
        if (ec) co_return false;
      }
      again = co_await finish(std::move(*early));
    } else if (routed.route == Route::Live) {
      auto claim = s.live->claim(user->id);
      if (!claim) {
        again = co_await finish(too_many_connections());
      } else {
        // The channel keeps the places of its account and its address.
        std::vector<Slot> held;
        held.push_back(std::move(*claim));
        if (slot) held.push_back(std::move(*std::exchange(slot, std::nullopt)));
        if (client_slot) held.push_back(std::move(*client_slot));
        s.log(method, target, 101, 0);
        start_live(s.live, std::move(stream), http::request<http::empty_body>(req.base()), std::move(*user),
                   std::move(held));
        co_return true;
      }
    } else if (routed.route == Route::Sync) {
      Answer c;
      s.cors(req, c);
      again = co_await handle_sync(s, stream, buf, parser, *user, std::move(c.headers), status);
    } else {
      std::string body;
      ec = co_await read_body(stream, buf, parser, s.cfg.min_body_rate, body);
      if (ec == http::error::body_limit) {
        again = co_await finish(error_reply(http::status::payload_too_large, limit.too_large));
      } else if (ec) {
        co_return false;
      } else {
        Answer r = route_reply(s, req, peer, routed, method, user, body);
        std::string().swap(body);
        again = co_await finish(std::move(r));
      }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    s.log(method, target, status, ms.count());
    if (!again) {
      body_left = !parser.is_done();
      co_return false;
    }
  }
}

// Reads and drops what the client still sends (the rest of a body after an
// early answer), so closing does not reset the connection before the client
// has read the answer.
awaitable<void> drain(beast::tcp_stream& stream) {
  std::array<char, 4096> sink;
  beast::error_code ec;
  size_t drained = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (drained < (size_t{8} << 20)) {
    const size_t n = co_await stream.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// A connection counted in Impl::sessions while the object lives.
class SessionSlot {
 public:
  explicit SessionSlot(Impl& s) : s_(&s) { ++s.sessions; }
  SessionSlot(SessionSlot&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  SessionSlot& operator=(SessionSlot&&) = delete;
  ~SessionSlot() {
    if (s_ != nullptr) --s_->sessions;
  }

 private:
  Impl* s_;
};

awaitable<void> plain_session(Impl& s, tcp::socket socket, net::ip::address peer, [[maybe_unused]] SessionSlot counted,
                              std::optional<Slot> slot) {
  beast::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  bool body_left = false;
  if (co_await serve(s, stream, peer, slot, body_left)) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (body_left) co_await drain(stream);
}

awaitable<void> tls_session(Impl& s, tcp::socket socket, net::ip::address peer, [[maybe_unused]] SessionSlot counted,
                            std::optional<Slot> slot) {
  beast::error_code ec;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *s.tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  bool body_left = false;
  if (co_await serve(s, stream, peer, slot, body_left)) co_return;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(net::redirect_error(use_awaitable, ec));
}

// A connection over its address's limit: its request is answered 503 and
// the connection closed, within a short time, holding a place of its own
// (few per address) meanwhile.
template <class Stream>
awaitable<void> refuse(Impl& s, Stream& stream) {
  beast::flat_buffer buf;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  beast::get_lowest_layer(stream).expires_after(kRefusalTime);
  beast::error_code ec;
  co_await http::async_read_header(stream, buf, parser, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  const auto& req = parser.get();
  Answer r = too_many_connections();
  s.cors(req, r);
  co_await send_reply(s, stream, req.base(), std::move(r), false);
  beast::get_lowest_layer(stream).expires_after(kRefusalTime);
  s.log(std::string(req.method_string()), std::string(req.target()), 503, 0);
}

awaitable<void> refuse_plain(Impl& s, tcp::socket socket, [[maybe_unused]] SessionSlot counted, Slot) {
  beast::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  co_await refuse(s, stream);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await drain(stream);
}

awaitable<void> refuse_tls(Impl& s, tcp::socket socket, [[maybe_unused]] SessionSlot counted, Slot) {
  beast::error_code ec;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *s.tls);
  beast::get_lowest_layer(stream).expires_after(kRefusalTime);
  co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await refuse(s, stream);
  beast::get_lowest_layer(stream).expires_after(kRefusalTime);
  co_await stream.async_shutdown(net::redirect_error(use_awaitable, ec));
}

void start_session(Impl& s, tcp::socket socket) {
  beast::error_code ec;
  // Over the limit a connection is closed before anything is read, so idle
  // connections cannot take every descriptor.
  if (s.sessions.load() + s.live->connections() >= s.max_connections) {
    socket.close(ec);
    return;
  }
  const auto ep = socket.remote_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  // The same for each address, so one cannot take every connection; a
  // trusted proxy's connections count for their requests' clients.
  std::optional<Slot> slot;
  if (!trusted_proxy(ep.address(), s.trusted_proxies)) {
    slot = s.addresses->take(limiter_key(ep.address()));
    if (!slot) {
      // Answered, a few at a time; beyond those closed unanswered.
      auto refusal = s.refusals->take(limiter_key(ep.address()));
      if (!refusal) {
        socket.close(ec);
        return;
      }
      auto ex = socket.get_executor();
      if (s.tls) {
        net::co_spawn(ex, refuse_tls(s, std::move(socket), SessionSlot(s), std::move(*refusal)), net::detached);
      } else {
        net::co_spawn(ex, refuse_plain(s, std::move(socket), SessionSlot(s), std::move(*refusal)), net::detached);
      }
      return;
    }
  }
  // Replies go out in several writes (header, chunks): no Nagle delay.
  socket.set_option(tcp::no_delay(true), ec);
  auto ex = socket.get_executor();
  if (s.tls) {
    net::co_spawn(ex, tls_session(s, std::move(socket), ep.address(), SessionSlot(s), std::move(slot)), net::detached);
  } else {
    net::co_spawn(ex, plain_session(s, std::move(socket), ep.address(), SessionSlot(s), std::move(slot)),
                  net::detached);
  }
}

// Accept failures that last until something else lets go.
bool out_of_resources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

awaitable<void> accept_loop(Impl& s) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await s.acceptor.async_accept(net::make_strand(s.ioc), net::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !s.acceptor.is_open()) co_return;
      if (out_of_resources(ec)) {
        // The connection stays queued and would fail again at once: wait
        // for descriptors or memory to come free.
        net::steady_timer pause(s.acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
        if (!s.acceptor.is_open()) co_return;
      }
      continue;
    }
    start_session(s, std::move(socket));
    // Connections already waiting are taken in the same turn: on a busy
    // server each turn of this loop waits behind every ready request.
    for (;;) {
      tcp::socket more(net::make_strand(s.ioc));
      s.acceptor.accept(more, ec);
      if (ec) break;
      start_session(s, std::move(more));
    }
  }
}

// Raises the soft limit of open files to the hard one and answers the
// connection limit: the configured one, or 10,000 or three quarters of the
// open-file limit, whichever is lower (the rest is for the database, files
// and the server's own descriptors).
size_t connection_limit(int configured) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (configured > 0) return static_cast<size_t>(configured);
  constexpr size_t kDefault = 10'000;
  if (lim.rlim_cur == RLIM_INFINITY) return kDefault;
  return std::max<size_t>(1, std::min<size_t>(kDefault, static_cast<size_t>(lim.rlim_cur) / 4 * 3));
}

}  // namespace

Result<std::unique_ptr<Server>, std::string> Server::start(Config config) {
  if (sodium_init() < 0) return Err{std::string("libsodium konnte nicht gestartet werden")};
  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_unique<Impl>(std::move(config));
  Impl& s = *server->impl_;
  const bool pg = is_postgres_url(s.cfg.db_path);
  auto storage = pg ? open_postgres_storage(s.cfg.db_path, s.cfg.threads + 1)
                    : open_sqlite_storage(s.cfg.db_path, s.cfg.threads + 1);
  // The connection string may hold a password: it is not repeated.
  if (!storage.ok()) return Err{database_failure(pg ? std::string("PostgreSQL") : s.cfg.db_path) +
                                storage.error().text()};
  s.storage = std::move(*storage);
  LiveOptions live;
  live.merge_ms = s.cfg.live_merge_ms;
  live.interval_ms = s.cfg.live_interval_ms;
  live.idle_ms = s.cfg.live_idle_ms;
  s.max_connections = connection_limit(s.cfg.max_connections);
  live.max_per_account = s.cfg.max_live_per_account > 0 ? static_cast<size_t>(s.cfg.max_live_per_account)
                                                        : default_live_per_account(s.max_connections);
  s.addresses = SlotCounts::make(s.cfg.max_address_connections > 0
                                     ? static_cast<size_t>(s.cfg.max_address_connections)
                                     : default_address_connections(s.max_connections));
  s.live = std::make_shared<LiveHub>(*s.storage, live);
  if (pg) {
    std::weak_ptr<LiveHub> hub = s.live;
    PgBus::Handlers on;
    on.message = [hub](const std::string& m) {
      if (auto h = hub.lock()) h->receive(m);
    };
    on.reconnected = [hub] {
      if (auto h = hub.lock()) h->refresh_all();
    };
    auto bus = PgBus::start(s.cfg.db_path, std::move(on), LiveHub::refresh_message());
    if (!bus.ok()) return Err{database_failure("PostgreSQL") + bus.error().text()};
    s.bus = std::move(*bus);
    s.live->set_fanout(s.bus);
  }
  s.notices = s.live->notices();
  auto dummy = hash_password("pelvarix-dummy-password", s.cfg.pwhash);
  if (!dummy) return Err{std::string("Passwort-Hash fehlgeschlagen")};
  s.dummy_hash = *dummy;
  if (!s.cfg.tls_cert.empty() || !s.cfg.tls_key.empty()) {
    if (s.cfg.tls_cert.empty() || s.cfg.tls_key.empty()) {
      return Err{std::string("--tls-cert und --tls-key gehören zusammen")};
    }
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    s.tls->use_certificate_chain_file(s.cfg.tls_cert, ec);
    if (ec) return Err{"TLS-Zertifikat " + s.cfg.tls_cert + ": " + ec.message()};
    s.tls->use_private_key_file(s.cfg.tls_key, ssl::context::pem, ec);
    if (ec) return Err{"TLS-Schlüssel " + s.cfg.tls_key + ": " + ec.message()};
  }
  try {
    s.signals.emplace(s.ioc);
  } catch (const boost::system::system_error& e) {
    return Err{std::string("Signale: ") + e.what()};
  }
  for (const auto& p : s.cfg.trusted_proxies) {
    auto a = parse_address(p);
    if (!a) return Err{"Ungültige Adresse " + p};
    s.trusted_proxies.push_back(*a);
  }
  beast::error_code ec;
  const auto addr = net::ip::make_address(s.cfg.host, ec);
  if (ec) return Err{"Ungültige Adresse " + s.cfg.host + ": " + ec.message()};
  tcp::endpoint ep(addr, s.cfg.port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  // The accept loop takes waiting connections without blocking.
  if (!ec) s.acceptor.non_blocking(true, ec);
  if (ec) return Err{"Kann nicht auf " + s.cfg.host + ":" + std::to_string(s.cfg.port) + " lauschen: " + ec.message()};
  net::co_spawn(s.acceptor.get_executor(), accept_loop(s), net::detached);
  for (int i = 0; i < std::max(1, s.cfg.threads); ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  return server;
}

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::stop() {
  if (!impl_ || impl_->threads.empty()) return;
  net::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (impl_->bus) impl_->bus->stop();
  impl_->signal_stop();
}

void Server::wait() {
  beast::error_code ec;
  impl_->signals->add(SIGINT, ec);
  impl_->signals->add(SIGTERM, ec);
  impl_->signals->async_wait([this](const beast::error_code&, int) { impl_->signal_stop(); });
  std::unique_lock lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [this] { return impl_->stopped; });
}

Server::~Server() { stop(); }

}  // namespace pelvarix::server
