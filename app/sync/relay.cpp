/*
 * Checks paths that the page asks for and relays them to the server's base address with the
 * session's bearer token. The server's JSON reply is answered as text. server_request runs the
 * path test, then api_request does the sending.
 */
#include "app/sync/relay.h"

#include "app/sync/session.h"
#include "core/json/write.h"
#include "core/util/escapes.h"
#include "core/util/unicode.h"

namespace pelvarix::sync {

namespace {

constexpr const char* kNotAllowed = "Nicht erlaubt";
constexpr const char* kSignIn = "Bitte zuerst unter Einstellungen → Konto anmelden";
constexpr const char* kUnknownMethod = "Unbekannte Methode";

}  // namespace

bool relay_path_allowed(std::string_view path) {
  // substr clamps at the path's end, so a shorter path just compares unequal instead of throwing.
  const bool prefix = path.substr(0, 11) == "/api/spaces" || path.substr(0, 13) == "/api/calendar";
  if (!prefix) return false;
  if (path.find_first_of("\\?#") != std::string_view::npos) return false;
  // pos starts past the leading slash. With <= a trailing slash gives an empty last segment, which
  // passes. "/api/spaces/%2E%2E" yields the segment ".." and is refused.
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    // A "%" without two hex digits stays: the server refuses such a path
    // itself, so only the escapes it decodes matter here.
    const std::string seg = percent_decode_lenient(path.substr(pos, slash - pos));
    // A decoded "%5C" is refused like a literal backslash.
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos) return false;
    pos = slash + 1;
  }
  return true;
}

std::string encode_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble, then the low one: a space (0x20) becomes "%20", and each byte of a
      // multi-byte UTF-8 character is escaped on its own.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string, std::string> api_request(state::AppState& state, std::string_view method,
                                             std::string_view path, const std::optional<json::Value>& body,
                                             const ClientFactory& make_client) {
  // Without a session the sign-in text is answered before any client is made.
  auto session = state.with_store([](Store& s) { return require_session(s); });
  if (!session.ok()) return Err{std::string(kSignIn)};
  const std::string url = session->base + std::string(path);
  auto made = make_client ? make_client() : HttpClient::create();
  // A client that cannot be made answers its own error, even for a method that would be refused
  // below.
  if (!made.ok()) return Err{std::move(made).error()};
  HttpClient client = std::move(made).value();
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return Err{std::string(kUnknownMethod)};
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.bearer = session->token;
  req.path_as_is = true;
  if (body) {
    std::string text;
    json::write_value(text, *body);
    req.body = std::move(text);
    req.content_type = "application/json";
  }
  auto sent = client.send(req);
  if (!sent.ok()) {
    const Transport& t = sent.error();
    return Err{t.description};
  }
  // A non-success status answers the server's error text, not the body.
  if (!sent->success()) return Err{server_error_text(*sent)};
  if (sent->status == 204) return std::string("null");
  // The server's JSON as it came, when it is exactly one value.
  if (!json::parse(sent->body).ok()) return std::string("null");
  return std::string(trim_ws(sent->body));
}

Result<std::string, std::string> server_request(state::AppState& state, std::string_view method,
                                                std::string_view path, const std::optional<json::Value>& body,
                                                const ClientFactory& make_client) {
  // The path test comes first, so a refused path answers "Nicht erlaubt" even when no one is
  // signed in.
  if (!relay_path_allowed(path)) return Err{std::string(kNotAllowed)};
  return api_request(state, method, path, body, make_client);
}

}  // namespace pelvarix::sync
