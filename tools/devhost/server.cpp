/*
 * Serves a loopback HTTP host for the app's page. It sends the built UI files with a bridge script
 * injected, forwards POSTs under /__ipc/ to the command dispatcher and waits for its answer,
 * streams events to connected pages as Server-Sent Events, and offers test hooks that queue dialog
 * answers, fake drags, emit events and read a call log. Host::bind must run before Host::run,
 * because same_origin checks requests against the bound port. run hands each accepted socket to a
 * detached thread that runs session. session reads the header, checks origin, secret and body size
 * before reading the body, then routes through handle. Impl::m guards the client list, queued
 * dialog answers, dropped files and log, which sessions and DevShell callbacks share.
 */
#include "server.h"

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/request_limits.h"
#include "app/commands/worker_pool.h"
#include "app/platform/app_context.h"
#include "app/platform/drop.h"
#include "app/platform/ipc.h"
#include "bridge_js.h"
#include "core/store/attachments.h"
#include "core/util/escapes.h"

namespace pelvarix::devhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Req = http::request<http::string_body>;
using Res = http::response<http::string_body>;

namespace {

// Name of the cookie that /__devhost/enter sets to the secret, so a browser can send the secret
// without a custom header.
constexpr const char* kCookie = "pelvarix_devhost";
// How long ipc waits for the dispatcher's answer before replying 504. The command is not cancelled
// and may still answer later, into the promise nobody reads.
constexpr auto kCommandTimeout = std::chrono::seconds(120);
// Connections served at once; further ones wait to be accepted.
constexpr int kMaxConnections = 32;
// How long a connection may stay silent while a request is read.
constexpr int kReadTimeoutMs = 30'000;
// Header bytes the parser accepts; a larger header gets 431 and the connection is closed.
constexpr size_t kHeaderLimit = 8 * 1024;

// Views Beast's string_view as a std::string_view over the same bytes, without copying.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Compact output; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing from
// dump.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Once the lengths match, it XORs every byte pair and ORs the results, so the time taken depends
// only on the length, not on where the strings first differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the Cookie header at ';', drops leading spaces and returns the value of the first part
// that is exactly name followed by '='. For example, "a=1; pelvarix_devhost=xyz" gives "xyz",
// while "pelvarix_devhostX=1" does not match. Trailing spaces stay in the value.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Chosen only by the exact, case-sensitive extension; anything not listed is sent as octet-stream.
std::string content_type_for(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".gz") return "application/gzip";
  return "application/octet-stream";
}

// Reads the whole file as raw bytes; nullopt only when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads from the socket, giving up when no data comes for a while, so a
// silent connection does not hold its place for ever.
class TimedReader {
 public:
  // Provides the read_some pair that Beast's synchronous read_header and read call, so every parse
  // read goes through the timeout.
  TimedReader(tcp::socket& sock, int timeout_ms) : sock_(sock), timeout_ms_(timeout_ms) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    // Waits until the socket is readable; a wait interrupted by a signal starts again with the
    // full timeout.
    pollfd p{sock_.native_handle(), POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, timeout_ms_);
    } while (r < 0 && errno == EINTR);
    // No data within the timeout reports beast::error::timeout, which ends the session loop like
    // any other read error.
    if (r == 0) {
      ec = beast::error::timeout;
      return 0;
    }
    if (r < 0) {
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
    // The socket is readable, so this read returns whatever bytes are already there, or EOF.
    return sock_.read_some(buffers, ec);
  }

 private:
  tcp::socket& sock_;
  int timeout_ms_;
};

// The file below the page folder that a request path names: only plain
// path segments (no empty, "." or ".." ones), and the file, links resolved,
// must lie inside the folder.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& root, std::string_view path) {
  namespace fs = std::filesystem;
  // The path must start with '/'; "/" alone leaves rel empty, and only the index candidates can
  // then match.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  fs::path rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Rejects "//", ".", ".." and segments holding a backslash or NUL. A trailing slash is
    // allowed: "/docs/" ends the loop after "docs".
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return std::nullopt;
    rel /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  // The root is resolved too, so the prefix test below compares real paths on both sides.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const std::string name = rel.string();
  // Tried in order, with empty names skipped. For "/settings" the candidates are "settings",
  // "settings.html", "settings/index.html" and finally the root index.html, so unknown page routes
  // still load the app.
  for (const std::string& candidate :
       {name, name + ".html", (name.empty() ? name : name + "/") + "index.html", std::string("index.html")}) {
    if (candidate.empty()) continue;
    const fs::path real = fs::canonical(base / candidate, ec);
    if (ec || !fs::is_regular_file(real, ec)) continue;
    const std::string inside = real.string();
    const std::string prefix = base.string() + "/";
    // The trailing '/' keeps a sibling folder such as "dist2" from passing as inside "dist". A
    // candidate that resolves outside the folder ends the search instead of falling through to the
    // next one.
    if (inside.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return real;
  }
  return std::nullopt;
}

// The command that an IPC target names, decoded as the window decodes it.
std::optional<std::string> ipc_name(std::string_view target) {
  // The query string is cut off before decoding, so "/__ipc/x?y=1" names the same command as
  // "/__ipc/x".
  return platform::command_from_ipc_path(target.substr(0, target.find('?')));
}

// Every response is no-store and follows the request's keep-alive; an empty type leaves
// Content-Type unset.
Res make(const Req& req, http::status status, std::string body, std::string_view type) {
  Res res{status, req.version()};
  res.set(http::field::server, "pelvarix-devhost");
  res.set(http::field::cache_control, "no-store");
  if (!type.empty()) res.set(http::field::content_type, std::string(type));
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

// A connected page's event stream.
struct SseClient {
  // Guards queue; broadcast pushes under it and events pops under it.
  std::mutex m;
  // Wakes the events loop of this client when broadcast queues a frame.
  std::condition_variable cv;
  // Complete SSE frames waiting to be written, oldest first.
  std::deque<std::string> queue;
  bool closed = false;
};

}  // namespace

struct Host::Impl {
  Options options;
  // Held by reference, so the AppState must outlive the Host.
  state::AppState& state;
  // Passed to every command Context; stays null until set_shell is called.
  state::ShellPort* shell = nullptr;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Zero until bind stores the real port; same_origin builds the expected Host value from it.
  unsigned short port = 0;

  // Guards clients, dialog_answers, dropped and log across session threads and shell callbacks.
  std::mutex m;
  std::vector<std::shared_ptr<SseClient>> clients;
  // Filled by dialog_hook and used one per dialog call, in order; when the queue is empty the
  // dialog answers null.
  std::deque<Json> dialog_answers;
  platform::DroppedFiles dropped;  // as the window shell keeps a drag's files
  // record appends to these arrays by kind; /__devhost/log returns a copy with the live SSE client
  // count added.
  Json log = Json{{"dialogs", Json::array()}, {"urls", Json::array()}, {"opened", Json::array()},
                  {"notifications", Json::array()}};

  Impl(Options o, state::AppState& s) : options(std::move(o)), state(s) {}

  // Accepts the secret either in the x-devhost-secret header or in the devhost cookie.
  bool authorised(const Req& req) const {
    if (auto h = req.find("x-devhost-secret"); h != req.end() && same_secret(sv(h->value()), options.secret)) return true;
    if (auto h = req.find(http::field::cookie); h != req.end()) {
      auto v = cookie_value(sv(h->value()), kCookie);
      if (v && same_secret(*v, options.secret)) return true;
    }
    return false;
  }

  // Refuses other host names (DNS rebinding) and cross-origin posts.
  bool same_origin(const Req& req) const {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    if (auto h = req.find(http::field::host); h == req.end() || sv(h->value()) != self) return false;
    if (auto o = req.find(http::field::origin); o != req.end() && sv(o->value()) != "http://" + self) return false;
    return true;
  }

  // The body limit of a request by its target.
  static uint64_t body_limit_for(std::string_view target) {
    // An IPC target gets its command's own body limit; every other route gets the small limit.
    if (auto name = ipc_name(target)) return commands::request_limits(*name).body;
    return commands::kSmallBodyLimit;
  }

  // Answers that are due as soon as the header is read: a stranger, or a
  // body larger than the route takes.
  std::optional<Res> before_body(const Req& head, std::optional<uint64_t> content_length, uint64_t limit) const {
    const std::string_view target = sv(head.target());
    // The enter route is exempt from the secret check here because it is where the secret is first
    // presented; handle still checks its query.
    const bool entering = target.rfind("/__devhost/enter", 0) == 0;
    if (!same_origin(head) || (!entering && !authorised(head))) return make(head, http::status::forbidden, "", "");
    // Only a declared Content-Length is checked here; a chunked body is stopped later by the
    // parser's body limit.
    if (content_length && *content_length > limit) return too_large(head);
    return std::nullopt;
  }

  static Res too_large(const Req& head) {
    const std::string_view target = sv(head.target());
    // The fallback name fills the message when the target names no command.
    const std::string name = ipc_name(target).value_or("den Dev-Host");
    Res res = make(head, http::status::payload_too_large,
                   dump(Json(commands::body_too_large_text(name, body_limit_for(target)))), "application/json");
    // The unread body would still sit on the socket, so the connection is closed rather than kept
    // for another request.
    res.keep_alive(false);
    return res;
  }

  // The query is split off first. Enter is checked before the secret, since it is how a browser
  // gets the cookie.
  Res handle(Req& req) {
    std::string target(sv(req.target()));
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    if (!same_origin(req)) return make(req, http::status::forbidden, "", "");

    if (target == "/__devhost/enter") {
      // The query must begin with "secret=", and the rest is compared as sent, without
      // percent-decoding.
      if (query.rfind("secret=", 0) != 0 || !same_secret(query.substr(7), options.secret)) {
        return make(req, http::status::forbidden, "", "");
      }
      // Redirects to "/" with the cookie set, so the page and its later requests carry the secret.
      Res res = make(req, http::status::found, "", "");
      res.set(http::field::set_cookie,
              std::string(kCookie) + "=" + options.secret + "; Path=/; HttpOnly; SameSite=Strict");
      res.set(http::field::location, "/");
      return res;
    }
    if (!authorised(req)) return make(req, http::status::forbidden, "", "");

    // IPC calls must be POST; an undecodable name gets 404 with a message naming the part after
    // the prefix.
    if (target.rfind("/__ipc/", 0) == 0) {
      if (req.method() != http::verb::post) return make(req, http::status::method_not_allowed, "", "");
      const auto name = ipc_name(target);
      if (!name) {
        return make(req, http::status::not_found,
                    platform::json_string(commands::unknown_command_text(target.substr(platform::kIpcPrefix.size()))),
                    "application/json");
      }
      return ipc(req, *name);
    }
    if (target == "/__devhost/bridge.js") return make(req, http::status::ok, kBridgeJs, "text/javascript; charset=utf-8");
    if (target == "/__devhost/emit" && req.method() == http::verb::post) return emit_hook(req);
    if (target == "/__devhost/dialog" && req.method() == http::verb::post) return dialog_hook(req);
    if (target == "/__devhost/drag" && req.method() == http::verb::post) return drag_hook(req);
    if (target == "/__devhost/log") {
      // Copies the log under the lock so the JSON is dumped without holding it mid-change.
      std::lock_guard lock(m);
      Json out = log;
      out["sseClients"] = clients.size();
      return make(req, http::status::ok, dump(out), "application/json");
    }
    // The attachment id is percent-decoded and served for any method.
    if (target.rfind("/att/", 0) == 0) return attachment(req, percent_decode_lenient(target.substr(5)));
    // Files from the page folder are served only for GET and HEAD.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return make(req, http::status::method_not_allowed, "", "");
    }
    return asset(req, percent_decode_lenient(target));
  }

  // Names starting with "plugin:" are answered in this file; everything else goes to the command
  // dispatcher.
  Res ipc(Req& req, const std::string& name) {
    std::string content_type;
    if (auto h = req.find(http::field::content_type); h != req.end()) content_type = std::string(sv(h->value()));

    if (name.rfind("plugin:", 0) == 0) return plugin(req, name);

    commands::Request request;
    // An octet-stream body goes through as raw bytes together with every request header; any other
    // body is treated as JSON, with an empty one sent as "{}".
    if (content_type.rfind("application/octet-stream", 0) == 0) {
      commands::Headers headers;
      for (const auto& f : req) headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
      request = commands::Request::raw(name, std::move(req.body()), std::move(headers), {});
    } else {
      request = commands::Request::json(name, req.body().empty() ? "{}" : std::move(req.body()), {});
    }
    // The promise is shared with the responder so it outlives this call if the wait times out.
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    request.responder = commands::Responder([promise, once](commands::Answer a) {
      // call_once lets only the first answer set the promise; a second set_value would throw.
      std::call_once(*once, [&] { promise->set_value(std::move(a)); });
    });
    // The same context is announced and then dispatched.
    commands::announce(commands::Context{shell, &state}, request);
    commands::dispatch(commands::Context{shell, &state}, std::move(request));
    if (future.wait_for(kCommandTimeout) != std::future_status::ready) {
      return make(req, http::status::gateway_timeout, dump(Json("Zeitüberschreitung")), "application/json");
    }
    const commands::Answer a = future.get();
    // A success body is sent as already-formed JSON; an error body is wrapped as a JSON string
    // with status 400.
    if (a.ok) return make(req, http::status::ok, a.body, "application/json");
    return make(req, http::status::bad_request, dump(Json(a.body)), "application/json");
  }

  // The arguments object; a body beyond the JSON limits is refused unparsed.
  static Result<Json, std::string> args_of(const Req& req, std::string_view name) {
    // check_arguments runs on the raw body before any parsing.
    if (auto checked = commands::check_arguments(name, req.body()); !checked.ok()) return Err{checked.error()};
    // Parses without throwing; invalid JSON or a non-object such as "[1]" becomes an empty object.
    Json j = Json::parse(req.body().empty() ? std::string("{}") : req.body(), nullptr, false);
    return j.is_object() ? j : Json::object();
  }

  Res plugin(const Req& req, const std::string& name) {
    auto parsed = args_of(req, name);
    if (!parsed.ok()) return make(req, http::status::bad_request, dump(Json(parsed.error())), "application/json");
    const Json& args = parsed.value();
    auto ok = [&](const Json& v) { return make(req, http::status::ok, dump(v), "application/json"); };
    auto fail = [&](const std::string& msg) {
      return make(req, http::status::bad_request, dump(Json(msg)), "application/json");
    };
    if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
      std::lock_guard lock(m);
      // Each dialog call is logged with its options before an answer is taken from the queue.
      log["dialogs"].push_back(Json{{"command", name}, {"options", args.value("options", Json())}});
      Json answer;
      if (!dialog_answers.empty()) {
        answer = dialog_answers.front();
        dialog_answers.pop_front();
      }
      return ok(answer);
    }
    if (name == "plugin:opener|open_url") {
      const Json url = args.value("url", Json());
      // The url must be a string and inside the opener's scope; the logged value is the one
      // url_for_opener produces.
      if (!url.is_string()) return fail(commands::invalid_args_text(name, "url", "missing field `url`"));
      const std::string u = url.get<std::string>();
      if (!platform::url_in_opener_scope(u)) return fail(platform::url_refused_text(u));
      record("urls", dump(Json(platform::url_for_opener(u))));
      return ok(Json());
    }
    if (name == "plugin:event|listen") {
      // Listener ids count up from 1, shared by all connections; atomic because sessions run on
      // separate threads.
      static std::atomic<int> next{1};
      return ok(Json(next++));
    }
    // Unlisten is accepted but changes nothing.
    if (name == "plugin:event|unlisten") return ok(Json());
    if (name == "plugin:drop|files") {
      std::lock_guard lock(m);
      // Hands out the dropped files under m, as take_json leaves them.
      return make(req, http::status::ok, dropped.take_json(), "application/json");
    }
    // Any other plugin command is refused with this message.
    return fail("Command " + name + " not allowed by ACL");
  }

  Res emit_hook(const Req& req) {
    auto parsed = args_of(req, "emit");
    if (!parsed.ok()) return make(req, http::status::bad_request, dump(Json(parsed.error())), "application/json");
    const Json& args = parsed.value();
    const Json event = args.value("event", Json());
    // A missing or non-string event gets 400 with an empty body.
    if (!event.is_string()) return make(req, http::status::bad_request, "", "");
    // The payload is dumped back to text, which broadcast parses again; an absent payload becomes
    // null.
    broadcast(event.get<std::string>(), dump(args.value("payload", Json())));
    return make(req, http::status::ok, "null", "application/json");
  }

  Res dialog_hook(const Req& req) {
    auto parsed = args_of(req, "dialog");
    if (!parsed.ok()) return make(req, http::status::bad_request, dump(Json(parsed.error())), "application/json");
    const Json& args = parsed.value();
    std::lock_guard lock(m);
    // Appends to any answers still queued rather than replacing them.
    for (const auto& a : args.value("answers", Json::array())) dialog_answers.push_back(a);
    return make(req, http::status::ok, "null", "application/json");
  }

  // A drag into the window as the window system reports it: its URI list.
  Res drag_hook(const Req& req) {
    auto parsed = args_of(req, "drag");
    if (!parsed.ok()) return make(req, http::status::bad_request, dump(Json(parsed.error())), "application/json");
    std::vector<std::string> uris;
    // Entries that are not strings are skipped.
    for (const auto& u : parsed.value().value("uris", Json::array())) {
      if (u.is_string()) uris.push_back(u.get<std::string>());
    }
    // dropped is shared with plugin:drop|files, so it is changed only under m.
    std::lock_guard lock(m);
    dropped.offer(uris);
    return make(req, http::status::ok, "null", "application/json");
  }

  Res attachment(const Req& req, const std::string& id) {
    // Runs inside with_store; a missing, deleted or unreadable attachment yields nullopt and so
    // 404.
    auto found = state.with_store([&](Store& store) -> std::optional<std::pair<std::string, std::string>> {
      auto att = get_attachment(store, id);
      if (!att.ok() || !att.value() || att.value()->deleted) return std::nullopt;
      auto bytes = read_blob(store, id);
      if (!bytes.ok()) return std::nullopt;
      return std::make_pair(att.value()->mime, std::move(bytes).value());
    });
    if (!found) return make(req, http::status::not_found, "", "");
    Res res = make(req, http::status::ok, std::move(found->second), found->first);
    // Marks the response as never changing, so the browser may reuse it for a year.
    res.set(http::field::cache_control, "max-age=31536000, immutable");
    // As the program's att scheme answers; the page reads /att/ from its own origin.
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", std::string(platform::kAttContentSecurityPolicy));
    return res;
  }

  Res asset(const Req& req, const std::string& path) {
    // Checked after percent-decoding, since "%00" decodes to a NUL that would cut the path short.
    if (path.find('\0') != std::string::npos) return make(req, http::status::not_found, "", "");
    std::error_code ec;
    if (!std::filesystem::is_directory(options.dist, ec)) {
      // A missing dist folder gets a readable 404 telling how to build the UI.
      return make(req, http::status::not_found, "ui/dist fehlt: npm run build im Ordner ui", "text/plain; charset=utf-8");
    }
    const auto found = file_below(options.dist, path);
    if (!found) return make(req, http::status::not_found, "", "");
    const std::filesystem::path& file = *found;
    auto body = read_file(file);
    if (!body) return make(req, http::status::not_found, "", "");
    const std::string type = content_type_for(file);
    if (file.extension() == ".html") {
      const std::string tag = "<script src=\"/__devhost/bridge.js\"></script>";
      const auto head = body->find("<head>");
      // The bridge tag goes right after the first literal "<head>" (6 characters), so it loads
      // before the page's own scripts. Without an exact "<head>", such as "<head lang=..>", it is
      // put at the very start.
      if (head != std::string::npos) body->insert(head + 6, tag);
      else body->insert(0, tag);
    }
    Res res = make(req, http::status::ok, std::move(*body), type);
    // The program's own policy; 'self' covers the dev host's origin.
    if (file.extension() == ".html") res.set("Content-Security-Policy", std::string(platform::kContentSecurityPolicy));
    return res;
  }

  void broadcast(std::string_view event, std::string payload_json) {
    Json msg = Json::object();
    msg["event"] = std::string(event);
    // Invalid payload text becomes null rather than failing the broadcast.
    msg["payload"] = Json::parse(payload_json.empty() ? std::string("null") : payload_json, nullptr, false);
    if (msg["payload"].is_discarded()) msg["payload"] = nullptr;
    // One SSE frame: a data line with the JSON message, ended by a blank line.
    const std::string frame = "data: " + dump(msg) + "\n\n";
    std::lock_guard lock(m);
    // Takes m and then each client's lock; events never holds a client lock while taking m, so the
    // two cannot deadlock.
    for (auto& c : clients) {
      std::lock_guard cl(c->m);
      c->queue.push_back(frame);
      c->cv.notify_all();
    }
  }

  void record(std::string_view kind, std::string json_value) {
    std::lock_guard lock(m);
    Json v = Json::parse(json_value, nullptr, false);
    // A value that is not JSON is stored as a JSON string.
    log[std::string(kind)].push_back(v.is_discarded() ? Json(json_value) : v);
  }

  // Registers the client first so no broadcast after this point is missed, then writes the header
  // by hand with no Content-Length, so the response stays open as a stream.
  void events(tcp::socket& sock, const Req& req) {
    auto client = std::make_shared<SseClient>();
    {
      std::lock_guard lock(m);
      clients.push_back(client);
    }
    beast::error_code ec;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\n"
        ": verbunden\n\n";
    (void)req;
    asio::write(sock, asio::buffer(head), ec);
    while (!ec) {
      std::string frame;
      {
        std::unique_lock lock(client->m);
        // Waits up to 15 s for a frame; if none comes, it sends a comment line, so a closed peer
        // shows up as a write error.
        client->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !client->queue.empty(); });
        if (client->queue.empty()) {
          frame = ": ping\n\n";
        } else {
          frame = std::move(client->queue.front());
          client->queue.pop_front();
        }
      }
      asio::write(sock, asio::buffer(frame), ec);
    }
    // Unregisters on the first write error; frames still queued are dropped with the client.
    std::lock_guard lock(m);
    std::erase(clients, client);
  }

  // Writes a last answer and closes the connection; what the peer still
  // sends is read and dropped for a moment, so the answer is not lost to
  // a reset.
  static void answer_and_close(tcp::socket& sock, Res res) {
    beast::error_code ec;
    // Shuts the sending side after the answer and then reads up to 64 chunks of 64 KiB, each
    // waiting at most 200 ms, stopping at EOF, timeout or error.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    TimedReader drain(sock, 200);
    char scrap[65536];
    for (int i = 0; i < 64 && !ec; ++i) drain.read_some(asio::buffer(scrap), ec);
  }

  void session(tcp::socket sock) {
    // Kept across requests on one connection, because it may already hold bytes of the next
    // pipelined request.
    beast::flat_buffer buffer;
    beast::error_code ec;
    TimedReader in(sock, kReadTimeoutMs);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The route's limit is set once the target is known.
      parser.body_limit(std::numeric_limits<uint64_t>::max());
      http::read_header(in, buffer, parser, ec);
      if (ec == http::error::header_limit) {
        // The parser's header is incomplete, so a bare HTTP/1.1 request stands in for make.
        Req head;
        head.version(11);
        answer_and_close(sock, make(head, http::status::request_header_fields_too_large,
                                    dump(Json("Die Kopfzeilen der Anfrage sind zu groß (höchstens 8 KiB)")),
                                    "application/json"));
        return;
      }
      if (ec) break;
      // The limit is taken from the target before any body byte is read.
      const uint64_t limit = body_limit_for(sv(parser.get().target()));
      const auto length = parser.content_length();
      if (auto early = before_body(parser.get(), length ? std::optional<uint64_t>(*length) : std::nullopt, limit)) {
        answer_and_close(sock, std::move(*early));
        return;
      }
      parser.body_limit(limit);
      http::read(in, buffer, parser, ec);
      // The limit is exceeded while reading, as by a chunked body or one longer than its
      // Content-Length declared; the answer is 413 and the connection closes.
      if (ec == http::error::body_limit) {
        answer_and_close(sock, too_large(parser.get()));
        return;
      }
      if (ec) break;
      Req req = parser.release();
      std::string target(sv(req.target()));
      // Handled here rather than in handle because the stream writes to the socket directly; the
      // connection ends when the stream does.
      if (target == "/__devhost/events" && same_origin(req) && authorised(req)) {
        events(sock, req);
        break;
      }
      Res res = handle(req);
      res.prepare_payload();
      // prepare_payload has already set Content-Length from the body, so a HEAD answer keeps the
      // GET length but sends no body.
      if (req.method() == http::verb::head) res.body().clear();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Connections being served.
  std::mutex slots_m;
  std::condition_variable slots_cv;
  int active = 0;
};

Host::Host(Options options, state::AppState& state) : impl_(std::make_unique<Impl>(std::move(options), state)) {}
Host::~Host() = default;

void Host::set_shell(state::ShellPort* shell) { impl_->shell = shell; }

// Listens on loopback only; port 0 picks a free port, and the chosen one is stored for
// same_origin.
unsigned short Host::bind() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  return impl_->port;
}

// Waits for a free slot before accepting, so at the limit new connections stay in the kernel's
// listen queue. Accept errors are skipped and the loop retries.
void Host::run() {
  Impl* impl = impl_.get();
  for (;;) {
    {
      // At the limit, further connections wait in the listen queue.
      std::unique_lock lock(impl->slots_m);
      impl->slots_cv.wait(lock, [&] { return impl->active < kMaxConnections; });
    }
    tcp::socket sock(impl->io);
    beast::error_code ec;
    impl->acceptor.accept(sock, ec);
    if (ec) continue;
    {
      std::lock_guard lock(impl->slots_m);
      // Counted before the thread starts; the thread releases the slot and wakes run after its
      // session ends, even when the session throws.
      ++impl->active;
    }
    try {
      std::thread([impl, s = std::move(sock)]() mutable {
        try {
          impl->session(std::move(s));
        } catch (const std::exception&) {
          // The connection is dropped.
        }
        std::lock_guard lock(impl->slots_m);
        --impl->active;
        impl->slots_cv.notify_one();
      }).detach();
    } catch (const std::exception&) {
      // No thread for it: the connection is dropped.
      std::lock_guard lock(impl->slots_m);
      // If the thread cannot be created, the socket is already moved into the failed lambda and
      // the slot is given back.
      --impl->active;
    }
  }
}

void Host::broadcast(std::string_view event, std::string payload_json) {
  impl_->broadcast(event, std::move(payload_json));
}

void Host::record(std::string_view kind, std::string json_value) { impl_->record(kind, std::move(json_value)); }

namespace {

// Points the commands' shell at the host. Events go to SSE pages, notifications and opened paths
// go to the test log, and open_path succeeds without opening anything. Tasks run on a pool of two
// threads.
class DevShell final : public state::ShellPort {
 public:
  DevShell(Host& host, std::filesystem::path cache) : host_(host), cache_(std::move(cache)) {}

  void emit(std::string_view event, std::string payload_json) override {
    host_.broadcast(event, std::move(payload_json));
  }
  void notify(std::string_view title, std::string_view body) override {
    host_.record("notifications", dump(Json{{"title", std::string(title)}, {"body", std::string(body)}}));
  }
  Result<std::filesystem::path, std::string> cache_dir() override { return cache_; }
  Result<void, state::OpenFailure> open_path(const std::filesystem::path& path) override {
    host_.record("opened", dump(Json(path.string())));
    return {};
  }
  void run_task(std::function<void()> task) override { pool_.submit(std::move(task)); }

 private:
  Host& host_;
  std::filesystem::path cache_;
  commands::WorkerPool pool_{2};
};

}  // namespace

// The shell keeps a reference to host, so the Host must outlive it.
std::unique_ptr<state::ShellPort> make_shell(Host& host, std::filesystem::path cache_dir) {
  return std::make_unique<DevShell>(host, std::move(cache_dir));
}

}  // namespace pelvarix::devhost
