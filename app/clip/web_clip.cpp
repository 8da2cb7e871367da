/*
 * Fetches a web page with libcurl and turns it into a note. clip_url checks the scheme, then fetch
 * runs one curl transfer whose callbacks share a Transfer record. open_socket refuses peers the
 * classifier calls Private unless the typed address named one, take_header tracks each response's
 * status and headers and aborts a 2xx response that is not a page, and take_body caps the body
 * size. fetch maps the outcome to a German failure text or to the final address, body and type.
 * These are then decoded, clipped or sanitised, and stored through create_note.
 */
#include "app/clip/web_clip.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "app/sync/http.h"
#include "core/clip/clip.h"
#include "core/html/html.h"
#include "core/store/notes.h"
#include "core/util/charsets.h"
#include "core/util/number_text.h"
#include "core/util/unicode.h"

namespace pelvarix::clip {
namespace {

const std::string kBadAddress = "Bitte eine Adresse mit http:// oder https:// angeben";
// A prefix, followed either by kLocalRefused or by curl's own failure text.
const std::string kNotLoaded = "Seite konnte nicht geladen werden: ";
const std::string kLocalRefused = "Die Adresse führt in das lokale Netz; solche Adressen werden nur geladen, "
                                  "wenn sie selbst eingegeben wurden";

bool private_v4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||   // this network
         in(0x0A000000, 8) ||   // 10/8
         in(0x64400000, 10) ||  // 100.64/10, shared
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local
         in(0xAC100000, 12) ||  // 172.16/12
         in(0xC0000000, 24) ||  // 192.0.0/24
         in(0xC0A80000, 16) ||  // 192.168/16
         in(0xC6120000, 15) ||  // 198.18/15
         a >= 0xE0000000;       // multicast, reserved, broadcast
}

bool private_v6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0) {  // mapped and compatible IPv4
    return private_v4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {  // NAT64
    return private_v4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
  }
  return (b[0] & 0xFE) == 0xFC ||                  // unique local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||  // site-local
         b[0] == 0xFF;                             // multicast
}

// curl's global setup runs once per process, and its outcome holds for every later fetch; a failed
// setup is not retried.
std::once_flag curl_once;
bool curl_ok = false;

// One record per fetch, living on fetch's stack for the whole transfer. curl hands it to all three
// callbacks through the *DATA options.
struct Transfer {
  const ClipOptions* options = nullptr;
  bool allow_private = false;
  bool refused = false;
  bool too_large = false;
  // The header of the current response: its status, Content-Encoding and
  // Content-Type; a response that is not taken ends the transfer before its body.
  long status = 0;
  std::string encoding;
  std::string type;
  std::optional<std::string> not_taken;
  std::string body;
};

// curl calls this for each socket it opens. For connections, the address is the resolved peer,
// also after every redirect, so a host name that resolves to a local address is caught here.
// CURL_SOCKET_BAD makes that connection fail, and refused lets fetch name the reason.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !t->allow_private &&
      t->options->classify(&address->addr, address->addrlen) == AddressKind::Private) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Only ASCII letters change; other bytes, including UTF-8 sequences, are kept as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The end also drops CR and LF, because header lines arrive with their line ending.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Only a page's own bytes are taken: no content coding (the request asks
// for none) and a type that is HTML or text; a response without a type is
// read as before.
std::optional<std::string> refusal_of(const std::string& encoding, const std::string& type) {
  // Each listed coding is checked. For "identity, gzip", "identity" is skipped and "gzip" is
  // refused. Then the media type before any ';' is checked: "text/html; charset=utf-8" gives
  // "text/html" and is taken, while "application/pdf" is refused.
  std::string_view rest = encoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string coding = lower(std::string(trimmed(rest.substr(0, comma))));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (coding.empty() || coding == "identity") continue;
    return "Die Seite kommt mit der Kodierung „" + coding + "“, die nicht angefragt wurde, und wird nicht geclippt";
  }
  const std::string media = lower(std::string(trimmed(std::string_view(type).substr(0, type.find(';')))));
  if (media.empty() || media.starts_with("text/") || media == "application/xhtml+xml") return std::nullopt;
  return "Die Adresse liefert keine Webseite, sondern „" + media + "“, und wird nicht geclippt";
}

// curl calls this once per header line, status lines included, for every response of the transfer:
// redirects and interim responses too.
size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response: a redirect's or an interim one's header is over.
    const size_t space = line.find(' ');
    t->status = 0;
    // Reads the digits after the first space. "HTTP/1.1 301 Moved" gives 301, and "HTTP/2 200"
    // gives 200; a line without digits leaves 0.
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      t->status = t->status * 10 + (line[i] - '0');
    }
    t->encoding.clear();
    t->type.clear();
    return n;
  }
  // A blank line ends one response's header. Only a 2xx response is judged, because the bodies of
  // redirects are not the page. Returning 0 instead of n makes curl abort before the body.
  if (trimmed(line).empty()) {
    if (t->status >= 200 && t->status <= 299) {
      t->not_taken = refusal_of(t->encoding, t->type);
      if (t->not_taken) return 0;
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = lower(std::string(trimmed(line.substr(0, colon))));
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (name == "content-encoding") {
    // Repeated Content-Encoding headers are joined as one list, e.g. "gzip" and "br" give
    // "gzip,br".
    if (!t->encoding.empty()) t->encoding += ',';
    t->encoding += value;
  } else if (name == "content-type") {
    t->type = std::string(value);
  }
  return n;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // CURLOPT_MAXFILESIZE_LARGE only stops a body whose declared length is too big; this check also
  // stops bodies sent without a length or longer than declared. Returning 0 aborts the transfer.
  if (t->body.size() + n > t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  // Empty when the part is absent or cannot be read; curl's string is copied and freed.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, which, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

// True when the typed address names a Private address itself: an IP literal
// in those ranges, or localhost.
bool typed_private(const std::string& url, const ClipOptions& options) {
  UrlHandle u;
  // An address curl cannot parse, or a host that is a name other than localhost, gives false, so
  // only the connect-time check applies.
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::optional<std::string> host = u.part(CURLUPART_HOST);
  if (!host) return false;
  std::string h = lower(*host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  const std::optional<std::string> port_text = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const uint16_t port = port_text ? static_cast<uint16_t>(std::stoi(*port_text)) : 0;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (const size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, h.c_str(), &a6.sin6_addr) != 1) return false;
    return options.classify(reinterpret_cast<const sockaddr*>(&a6), sizeof a6) == AddressKind::Private;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  if (inet_pton(AF_INET, h.c_str(), &a4.sin_addr) != 1) return false;
  return options.classify(reinterpret_cast<const sockaddr*>(&a4), sizeof a4) == AddressKind::Private;
}

struct Fetched {
  std::string address;
  std::string body;
  std::string content_type;
};

// The checks after curl_easy_perform run in order. A header refusal or the size cap aborts the
// transfer with an error code, so these flags are read before rc. A refused connection only counts
// when the transfer failed as a whole.
Result<Fetched, std::string> fetch(const std::string& url, const ClipOptions& options) {
  // Every fetch passes through this, but the lambda runs only in the first one.
  std::call_once(curl_once, [] { curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!curl_ok) return Err{sync::transfer_failure_text(nullptr, CURLE_FAILED_INIT)};
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Err{sync::transfer_failure_text(nullptr, CURLE_FAILED_INIT)};
  CURL* c = curl.get();
  Transfer t;
  t.options = &options;
  // Decided once from the typed text, so it holds for every redirect hop.
  t.allow_private = typed_private(url, options);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Redirects are limited to http and https as well, so a redirect to another scheme fails the
  // transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  // Stops curl from using signals for its timeouts, which could not be used from threads other
  // than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The refusal of local addresses needs the real peer: no proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &take_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.not_taken) return Err{std::move(*t.not_taken)};
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Err{"Die Seite ist größer als " + size_text(options.max_bytes) + " und wird nicht geclippt"};
  }
  if (t.refused && rc != CURLE_OK) return Err{kNotLoaded + kLocalRefused};
  if (rc != CURLE_OK) {
    return Err{kNotLoaded + sync::transfer_failure_text(c, rc)};
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only the final response counts. A 404 reached after redirects had its body read up to the cap
  // and is refused here.
  if (status < 200 || status > 299) {
    return Err{sync::page_status_text(status)};
  }
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // The address after redirects, normalised, becomes the note's source address and, with
  // full_page, its footer.
  return Fetched{normalise_url(effective != nullptr ? effective : url), std::move(t.body),
                 type != nullptr ? std::string(type) : std::string()};
}

}  // namespace

std::string decode_page(std::string_view body, std::string_view content_type) {
  // Passes only the charset parameter of the header on, so the core decoder can fall back to the
  // page's meta element.
  return pelvarix::decode_page(body, charset_parameter(content_type));
}

AddressKind classify_address(const sockaddr* address, socklen_t length) {
  // The length checks keep a short sockaddr from being read as the larger struct.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    return private_v4(ntohl(a->sin_addr.s_addr)) ? AddressKind::Private : AddressKind::Public;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    return private_v6(a->sin6_addr) ? AddressKind::Private : AddressKind::Public;
  }
  // open_socket therefore refuses any other family unless the typed address named a Private one.
  return AddressKind::Private;  // other families are never web servers
}

std::string normalise_url(std::string_view url) {
  UrlHandle u;
  const std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
  const auto scheme = u.part(CURLUPART_SCHEME);
  const auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host) return text;
  std::string out = lower(*scheme) + "://";
  if (const auto user = u.part(CURLUPART_USER)) {
    out += *user;
    if (const auto password = u.part(CURLUPART_PASSWORD)) out += ":" + *password;
    out += "@";
  }
  out += lower(*host);
  // CURLU_NO_DEFAULT_PORT gives nothing when the port is the scheme's default, so only other ports
  // are written.
  if (const auto port = u.part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  const auto path = u.part(CURLUPART_PATH);
  out += path && !path->empty() ? *path : "/";
  if (const auto query = u.part(CURLUPART_QUERY)) out += "?" + *query;
  return out;
}

Result<Note, std::string> clip_url(state::AppState& state, std::string_view url,
                                   const std::optional<std::string>& notebook_id, bool full_page,
                                   const ClipOptions& options) {
  const std::string address(trim_ws(url));
  // Only these exact prefixes pass; anything else fails before any network use.
  if (!address.starts_with("http://") && !address.starts_with("https://")) return Err{kBadAddress};
  PX_ASSIGN(Fetched page, fetch(address, options));
  const std::string html = decode_page(page.body, page.content_type);
  clip::ClippedPage clipped = clip::clip_page(html, page.address);
  NewNote draft;
  // A page without a title is named by its address.
  draft.title = clipped.title.empty() ? page.address : std::move(clipped.title);
  draft.content = full_page ? sanitize_html(html) + clip::source_footer(page.address) : std::move(clipped.content);
  draft.notebook_id = notebook_id;
  draft.source_url = page.address;
  // The store is touched only after the fetch and the decoding succeeded, so a failed clip leaves
  // no note behind.
  PX_ASSIGN(auto note, state.with_store([&](Store& store) { return create_note(store, draft); }));
  return note;
}

}  // namespace pelvarix::clip
