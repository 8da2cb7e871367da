/*
 * Carries the sync client's HTTP over one reused libcurl easy handle per HttpClient, and turns
 * every failure into German text for the user. send refuses plain http except to this machine,
 * then sets the handle up anew for each request with a body cap, an optional deadline, a cancel
 * flag and a sent callback; BodySink and Progress carry the request's state into libcurl's
 * callbacks and back out into the Transport flags. Those flags (handshake, no_http, certificate,
 * too_large) let callers such as account_login run the plain_http_text and tls_only_text probes.
 * The text half joins a meaning and a detail for libcurl codes, and for statuses outside 200 to
 * 299 the program's sentence with the server's own "error" words, read from a whole or a cut
 * reply.
 */
#include "app/sync/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/json/value.h"
#include "core/util/number_text.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::sync {
namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  size_t i = 0;
  // The loop runs while i <= size, so a trailing dot yields an empty last part and false; after
  // the last part j is size, and i = size + 1 ends the loop.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// The reply body, held up to its cap; a reply outside 200 to 299 only up to
// kErrorReplyBytes.
struct BodySink {
  // The members: the reply string it fills, the cap for replies in 200 to 299 (0 means none), the
  // handle for reading the status, and the two flags send reads after the transfer.
  std::string* body;
  size_t max;
  CURL* curl;
  bool over = false;
  bool cut = false;
};

// The status is read on every chunk because the write callback is the first place where the
// reply's code is known. Handing back fewer bytes than n makes libcurl stop with
// CURLE_WRITE_ERROR; send counts that as a reply when cut is set and as too_large when over is
// set.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    if (sink->body->size() + n <= kErrorReplyBytes) {
      sink->body->append(data, n);
      return n;
    }
    // The error reply is filled exactly up to kErrorReplyBytes before the transfer is stopped, so
    // the error words that arrived can still be read.
    sink->body->append(data, kErrorReplyBytes - sink->body->size());
    sink->cut = true;
    return 0;  // ends the transfer
  }
  if (sink->max != 0 && sink->body->size() + n > sink->max) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

// The flags are set inside the callback and read by send after curl_easy_perform to tell a cancel
// or a passed deadline from other aborts.
struct Progress {
  const TransferDeadline* deadline;
  const std::atomic<bool>* cancel;
  const std::function<void()>* on_sent;
  CURL* curl;
  bool passed = false;
  bool cancelled = false;
  bool sent = false;
};

// Called by libcurl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  // The cancel is checked before the deadline, so when both hold the transfer reports a cancel.
  auto* p = static_cast<Progress*>(user);
  if (p->cancel != nullptr && p->cancel->load()) {
    p->cancelled = true;
    return 1;  // aborts the transfer
  }
  // Only the bytes moved in this transfer are passed; TransferDeadline adds those of earlier
  // transfers through moved.
  if (p->deadline != nullptr &&
      p->deadline->passed(static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow))) {
    p->passed = true;
    return 1;
  }
  // on_sent fires at most once, when the pretransfer time shows that the connection and TLS are
  // ready and the upload is complete; for a request without a body, 0 >= 0 already holds.
  if (!p->sent && p->on_sent != nullptr && *p->on_sent) {
    // Connected (TLS included) and the whole body gone out.
    curl_off_t ready_us = 0;
    curl_easy_getinfo(p->curl, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
    if (ready_us > 0 && ulnow >= ultotal) {
      p->sent = true;
      (*p->on_sent)();
    }
  }
  return 0;
}

// libcurl's global setup runs once for all clients; curl_ready also stays false when libcurl's TLS
// library is not OpenSSL, whose verify results certificate_reason reads.
std::once_flag curl_init_once;
bool curl_ready = false;

}  // namespace

std::optional<std::string> refuse_address(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.substr(0, kHttp.size()) != kHttp) return std::nullopt;
  std::string_view rest = url.substr(kHttp.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    host = close == std::string_view::npos ? rest : rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (is_loopback_host(host)) return std::nullopt;
  return std::string(
      "Unverschlüsselte Verbindung abgelehnt: http:// ist nur für diesen Rechner erlaubt, bitte eine https://-Adresse "
      "verwenden");
}

// Runs after a failed TLS handshake on an https base. The probe is made only where plain http is
// allowed, which means a loopback host, and has a 5 second ceiling; any status from 100 up, or a
// body over its cap, shows an http server.
std::optional<std::string> plain_http_text(HttpClient& client, std::string_view base,
                                           const std::atomic<bool>* cancel) {
  constexpr std::string_view kHttps = "https://";
  if (base.substr(0, kHttps.size()) != kHttps) return std::nullopt;
  const std::string rest(base.substr(kHttps.size()));
  const std::string plain = "http://" + rest;
  if (refuse_address(plain)) return std::nullopt;
  HttpRequest probe;
  probe.url = plain + "/";
  probe.ceiling = std::chrono::seconds(5);
  probe.cancel = cancel;
  auto answer = client.send(probe);
  // A body of success beyond its cap is an answer too.
  const bool http = answer.ok() ? answer->status >= 100 : answer.error().too_large;
  if (!http) return std::nullopt;
  return "Der Server unter „" + rest + "“ spricht http, nicht https. Bitte die Adresse „" + plain + "“ verwenden.";
}

// The reverse probe for an http base whose connection yielded no HTTP: it asks https on the same
// host, and an answer, a rejected certificate or an oversized body all show a TLS server.
std::optional<std::string> tls_only_text(HttpClient& client, std::string_view base,
                                         const std::atomic<bool>* cancel) {
  constexpr std::string_view kHttp = "http://";
  if (base.substr(0, kHttp.size()) != kHttp) return std::nullopt;
  const std::string rest(base.substr(kHttp.size()));
  HttpRequest probe;
  probe.url = "https://" + rest + "/";
  probe.ceiling = std::chrono::seconds(5);
  probe.cancel = cancel;
  auto answer = client.send(probe);
  // A certificate that is not accepted still shows a TLS server.
  const bool tls = answer.ok() ? answer->status >= 100 : answer.error().certificate || answer.error().too_large;
  if (!tls) return std::nullopt;
  return "Der Server unter „" + rest + "“ spricht https, nicht http. Bitte die Adresse „https://" + rest +
         "“ verwenden.";
}

// Whole MB from 1 MiB up and KB below, both rounded down: 1572864 gives "1 MB", 65536 gives "64
// KB".
std::string reply_too_large_text(size_t max) {
  const std::string size =
      max >= (size_t{1} << 20) ? std::to_string(max >> 20) + " MB" : std::to_string(max >> 10) + " KB";
  return "Antwort des Servers zu gro\u00DF (\u00FCber " + size + ")";
}

bool TransferDeadline::passed(uint64_t more) const {
  // The allowed time is base plus one second for each min_rate bytes moved, with a zero rate
  // treated as 1. For example, base 10 s, min_rate 1000 and 5000 bytes give 10 s + 5000 ms = 15 s
  // since start.
  const auto allowed = base + std::chrono::milliseconds((moved + more) * 1000 / (min_rate == 0 ? 1 : min_rate));
  return std::chrono::steady_clock::now() - start > allowed;
}

bool TransferDeadline::closed() const {
  // A ceiling of zero or less means no ceiling.
  return ceiling.count() > 0 && std::chrono::steady_clock::now() - start >= ceiling;
}

long TransferDeadline::elapsed_seconds() const {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

// Owns the easy handle that send reuses for every request; ca_pem is set only by
// create_trusting_only.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::optional<std::string> ca_pem;
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Fails with the German text when the global setup failed or the TLS library is not OpenSSL;
// otherwise every call makes a fresh handle.
Result<HttpClient, std::string> HttpClient::create() {
  std::call_once(curl_init_once, [] {
    curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0) {
      curl_ready = false;
    }
  });
  if (!curl_ready) return Err{std::string("libcurl mit OpenSSL ist nicht verfügbar")};
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) {
    return Err{transfer_failure_text(nullptr, CURLE_FAILED_INIT)};
  }
  return HttpClient(std::move(impl));
}

// The same client, but send then trusts only the given PEM certificates; an error from create
// passes through unchanged.
Result<HttpClient, std::string> HttpClient::create_trusting_only(std::string ca_pem) {
  auto c = create();
  if (c.ok()) c->impl_->ca_pem = std::move(ca_pem);
  return c;
}

Result<HttpReply, Transport> HttpClient::send(const HttpRequest& request) {
  // A refused address fails before the handle is touched; the cancel and deadline checks below
  // also fail without starting a transfer.
  if (auto refused = refuse_address(request.url)) return Err{Transport{*refused, true}};
  CURL* curl = impl_->curl;
  if (request.cancel != nullptr && request.cancel->load()) {
    Transport t{kCancelledText, false};
    t.cancelled = true;
    return Err{std::move(t)};
  }
  // A deadline already used up, by its byte allowance or by its ceiling, fails as too_slow before
  // any connection is made.
  if (request.deadline != nullptr && (request.deadline->passed(0) || request.deadline->closed())) {
    Transport t{"Zeitlimit überschritten", false};
    t.too_slow = true;
    return Err{std::move(t)};
  }
  // The reset drops every option of the previous request; libcurl keeps the handle's open
  // connections and caches across it.
  curl_easy_reset(curl);
  HttpReply reply;
  // sink and progress live on this stack; libcurl holds pointers to them only during
  // curl_easy_perform.
  BodySink sink{&reply.body, request.max_body, curl};
  Progress progress{request.deadline, request.cancel, &request.on_sent, curl};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Only http and https are allowed, and redirects are not followed, so a 3xx reply comes back as
  // it is.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Without signals, so libcurl's timeouts cannot disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The progress callback is installed only when something needs it; otherwise libcurl's progress
  // meter stays off.
  if (request.deadline != nullptr || request.cancel != nullptr || request.on_sent) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  }
  if (request.stall_limit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  // A ceiling sets the overall timeout in ms; without one, kTotalTimeoutSeconds applies only when
  // no stall limit guards the transfer.
  if (request.ceiling.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.ceiling.count()));
  } else if (!request.stall_limit) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  }
  if (impl_->ca_pem) {
    // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM.
    curl_blob blob{impl_->ca_pem->data(), impl_->ca_pem->size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return Err{Transport{"CA-Zertifikate lassen sich nicht setzen", true}};
    }
    // With the CA path cleared, only the given certificates are trusted.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  curl_slist* headers = nullptr;
  std::string auth;
  if (request.bearer) {
    auth = "Authorization: Bearer " + *request.bearer;
    headers = curl_slist_append(headers, auth.c_str());
  }
  if (!request.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
  } else if (request.body || request.method != "GET") {
    // libcurl would otherwise add a form content type.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  // The empty "Expect:" suppresses "100-continue", so a body goes out at once instead of waiting
  // for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // A method other than GET without a body still sends an empty body of length 0.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      // POSTFIELDS is not copied by libcurl; request.body stays alive, as request is held for the
      // whole call.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
  }
  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // The bytes of both directions are added to the deadline, so later transfers under the same
  // deadline get a time allowance for them too.
  if (request.deadline != nullptr) {
    curl_off_t down = 0;
    curl_off_t up = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
    request.deadline->moved += static_cast<uint64_t>(down) + static_cast<uint64_t>(up);
  }
  // A cut error reply ends with CURLE_WRITE_ERROR yet is still a reply; an over-cap success body
  // also ends so but is not cut, and so fails.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    Transport t{transfer_failure_text(curl, rc), false};
    // Once connected, a timeout can only be the request's ceiling. curl keeps
    // its own clock, so its timeout may end a hair before ours says so.
    curl_off_t connected_us = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
    // too_slow is set when the progress callback saw the byte deadline pass, or on a curl timeout
    // under a ceiling once connected or once the ceiling has elapsed by this clock.
    t.too_slow = progress.passed ||
                 (rc == CURLE_OPERATION_TIMEDOUT && request.ceiling.count() > 0 &&
                  (connected_us > 0 || std::chrono::steady_clock::now() - began >= request.ceiling));
    t.too_large = sink.over;
    // The generic description is replaced by the size text for an over-cap body, and then by the
    // cancel text, so a cancel wins over both.
    if (sink.over) t.description = reply_too_large_text(sink.max);
    t.cancelled = progress.cancelled;
    if (progress.cancelled) t.description = kCancelledText;
    // These flags choose the scheme probes in account_login: handshake leads to plain_http_text,
    // no_http to tls_only_text.
    t.handshake = rc == CURLE_SSL_CONNECT_ERROR;
    t.certificate = rc == CURLE_PEER_FAILED_VERIFICATION;
    t.no_http = rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_WEIRD_SERVER_REPLY;
    return Err{std::move(t)};
  }
  // cut is passed on so reply_words reads the error words from a partial body.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.cut = sink.cut;
  return reply;
}

namespace {

// What a failed transfer means for the user, by libcurl's result code.
const char* transfer_meaning(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Der Server wurde nicht gefunden. Bitte Adresse und Internetverbindung prüfen.";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Der Proxy wurde nicht gefunden. Bitte die Proxy-Einstellungen prüfen.";
    case CURLE_COULDNT_CONNECT: return kServerUnreachableText;
    case CURLE_OPERATION_TIMEDOUT: return kServerTimeoutText;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "Die Verbindung zum Server wurde unterbrochen. Bitte erneut versuchen.";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Das Zertifikat des Servers ist nicht vertrauenswürdig. Bitte die Adresse prüfen.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte Adresse und Systemzeit prüfen.";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "Die Adresse ist ungültig. Bitte eine Adresse mit http:// oder https:// angeben.";
    case CURLE_TOO_MANY_REDIRECTS: return "Die Seite leitet zu oft weiter.";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return "Der Server antwortet unverständlich. Bitte später erneut versuchen.";
    case CURLE_OUT_OF_MEMORY: return "Nicht genug Arbeitsspeicher.";
    case CURLE_ABORTED_BY_CALLBACK: return "Die Übertragung wurde abgebrochen.";
    default: return "Die Verbindung zum Server ist fehlgeschlagen. Bitte später erneut versuchen.";
  }
}

// The text and, in brackets, the detail when there is one.
std::string with_detail(std::string text, std::string_view detail) {
  if (detail.empty()) return text;
  text += " (";
  text += detail;
  text += ')';
  return text;
}

// Host and port of the transfer's address.
struct Where {
  std::string scheme;
  std::string host;
  std::string port;
};

// The scheme, host and port of the effective URL, parsed with libcurl's URL API;
// CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none. Any failure leaves the
// fields empty.
Where where_of(CURL* curl) {
  Where w;
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return w;
  CURLU* u = curl_url();
  if (u == nullptr) return w;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    const std::pair<CURLUPart, std::string*> parts[] = {
        {CURLUPART_SCHEME, &w.scheme}, {CURLUPART_HOST, &w.host}, {CURLUPART_PORT, &w.port}};
    for (const auto& [part, into] : parts) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text != nullptr) *into = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return w;
}

// What the system said of a connection, in a few German words.
const char* socket_reason(long errnum) {
  // An errno not listed gives nullptr, and the detail then carries no reason.
  switch (errnum) {
    case ECONNREFUSED: return "Verbindung abgelehnt";
    case ECONNRESET: return "Verbindung vom Server zurückgesetzt";
    case EPIPE:
    case ECONNABORTED: return "Verbindung vom Server geschlossen";
    case ENETUNREACH:
    case ENETDOWN: return "Netz nicht erreichbar";
    case EHOSTUNREACH:
    case EHOSTDOWN: return "Rechner nicht erreichbar";
    case ETIMEDOUT: return "keine Antwort";
    case EADDRNOTAVAIL: return "Adresse auf diesem Rechner nicht verfügbar";
    case EACCES:
    case EPERM: return "vom System nicht erlaubt";
    default: return nullptr;
  }
}

// Why the server's certificate was not accepted, by OpenSSL's verify result.
std::string certificate_reason(long verify, const std::string& host) {
  switch (verify) {
    case 0:    // the chain is fine: libcurl's own check of the name failed,
    case 1:    // which it reports as X509_V_ERR_UNSPECIFIED
    case 62:   // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:   // X509_V_ERR_IP_ADDRESS_MISMATCH
      return "das Zertifikat gilt nicht für „" + host + "“";
    case 9: return "das Zertifikat gilt erst ab einem späteren Datum";
    case 10: return "das Zertifikat ist abgelaufen";
    case 18: return "das Zertifikat ist selbst ausgestellt";
    case 19: return "die Kette des Zertifikats endet bei einem selbst ausgestellten, unbekannten Zertifikat";
    case 2:
    case 20:
    case 21: return "der Aussteller des Zertifikats ist unbekannt";
    case 23: return "das Zertifikat wurde widerrufen";
    default: return "Prüfung des Zertifikats fehlgeschlagen, OpenSSL-Code " + std::to_string(verify);
  }
}

// What happened, in German, from the result code and the handle's findings.
std::string transfer_detail(CURL* curl, CURLcode code) {
  // Without a handle or a readable URL, the host reads "dem Server".
  const Where w = curl != nullptr ? where_of(curl) : Where{};
  const std::string at = w.host.empty() ? std::string("dem Server") : w.host;
  const std::string host_port = w.host.empty() ? std::string("dem Server") : w.host + ", Port " + w.port;
  long os_errno = 0;
  if (curl != nullptr) curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  const char* reason = socket_reason(os_errno);
  // For example "keine Verbindung zu host, Port 443: Verbindung abgelehnt" when the system
  // reported ECONNREFUSED.
  const auto with_reason = [&](std::string text) { return reason != nullptr ? text + ": " + reason : text; };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return w.host.empty() ? std::string("Name des Servers unbekannt") : "Name „" + w.host + "“ unbekannt";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Name des Proxys unbekannt";
    case CURLE_COULDNT_CONNECT: return with_reason("keine Verbindung zu " + host_port);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t us = 0;
      if (curl != nullptr) curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &us);
      // Tenths with a decimal comma below 10 s.
      const int64_t tenths = (static_cast<int64_t>(us) + 50'000) / 100'000;
      const std::string seconds = tenths < 100 ? std::to_string(tenths / 10) + "," + std::to_string(tenths % 10)
                                               : format_number((tenths + 5) / 10);
      return "keine Antwort von " + at + " nach " + seconds + " s";
    }
    case CURLE_SEND_ERROR: return with_reason("Senden an " + at + " fehlgeschlagen");
    case CURLE_RECV_ERROR: return with_reason("Empfang von " + at + " fehlgeschlagen");
    case CURLE_GOT_NOTHING: return "der Server hat die Verbindung ohne Antwort geschlossen";
    case CURLE_PARTIAL_FILE: return "die Antwort kam nicht vollständig an";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "Fehler im HTTP/2-Protokoll";
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      if (curl != nullptr) curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      return certificate_reason(verify, at);
    }
    case CURLE_SSL_CONNECT_ERROR: return with_reason("TLS-Handshake mit " + at + " fehlgeschlagen");
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only http and https are asked for: for them this is an answer without HTTP.
      return w.scheme == "http" || w.scheme == "https" ? "die Antwort ist kein HTTP"
                                                       : std::string("Schema nicht unterstützt");
    case CURLE_URL_MALFORMAT: return "Adresse nicht lesbar";
    case CURLE_TOO_MANY_REDIRECTS: {
      long count = 0;
      if (curl != nullptr) curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &count);
      return "nach " + std::to_string(count) + " Weiterleitungen";
    }
    case CURLE_WEIRD_SERVER_REPLY: return "die Antwort ist kein gültiges HTTP";
    case CURLE_BAD_CONTENT_ENCODING: return "die Kompression der Antwort ist nicht lesbar";
    case CURLE_WRITE_ERROR: return "die Antwort wurde nicht angenommen";
    case CURLE_FILESIZE_EXCEEDED: return "die Antwort ist zu groß";
    case CURLE_FAILED_INIT: return "libcurl ließ sich nicht starten";
    case CURLE_OUT_OF_MEMORY:
    // An empty detail makes with_detail add no brackets; the meaning alone stands.
    case CURLE_ABORTED_BY_CALLBACK: return {};
    default: return "libcurl-Fehler " + std::to_string(static_cast<int>(code));
  }
}

// The text in one line: invisible characters removed, white space as
// single blanks, at most `max` characters, cut between two characters with
// "…". Only the first kServerWordsRead characters are read; more, or
// `went_on` (the text went on beyond what arrived), only make the text end in
// "…". Empty when nothing shows.
std::string one_line(std::string_view text, size_t max, bool went_on = false) {
  // Bytes that do not decode as UTF-8 are skipped one at a time; runs of space become one blank,
  // and blanks before the first or after the last character are dropped. For example "  Fehler\n\n
  // im  Server " gives "Fehler im Server".
  const std::string_view read = text.substr(0, code_point_prefix(text, kServerWordsRead));
  const bool more = went_on || read.size() < text.size();
  const std::string clean = name_without_invisible(read);
  std::string line;
  line.reserve(clean.size());
  size_t pos = 0;
  bool blank = false;
  while (pos < clean.size()) {
    const size_t start = pos;
    char32_t c = 0;
    if (!utf8_next(clean, pos, c)) {
      pos = start + 1;
      continue;
    }
    if (is_unicode_space(c)) {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line += ' ';
    blank = false;
    line.append(clean, start, pos - start);
  }
  if (line.empty()) return line;
  // After a cut at max characters, a blank left at the end is removed before the "…" is added.
  const size_t cut = grapheme_prefix(line, max);
  if (cut == line.size()) return more ? line + "…" : line;
  line.resize(cut);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "…";
}

}  // namespace

std::string transfer_failure_text(void* curl, int curl_code) {
  // The handle and code arrive untyped and are cast back here. The remap below changes only the
  // meaning sentence; the detail still gets the original code and tells the two cases apart by the
  // scheme. For example CURLE_COULDNT_CONNECT with ECONNREFUSED gives kServerUnreachableText
  // followed by "(keine Verbindung zu host, Port 443: Verbindung abgelehnt)".
  const auto code = static_cast<CURLcode>(curl_code);
  CURL* handle = static_cast<CURL*>(curl);
  // For http and https, an unsupported protocol is an answer without HTTP.
  CURLcode meaning = code;
  if (code == CURLE_UNSUPPORTED_PROTOCOL && handle != nullptr) {
    const std::string scheme = where_of(handle).scheme;
    if (scheme == "http" || scheme == "https") meaning = CURLE_WEIRD_SERVER_REPLY;
  }
  return with_detail(transfer_meaning(meaning), transfer_detail(handle, code));
}

namespace {

// What is wrong with a reply that cannot be read, as a German sentence.
// The readers' own failures are English and may quote the server's bytes.
std::string unreadable_problem(std::string_view body, std::string_view detail) {
  // The checks go from coarse to fine: an empty body, then a body that is not JSON (naming a
  // broken limit when check_limits finds one), then read_auth's field errors, then the program's
  // own JSON texts.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "Sie ist leer.";
  if (!json::parse(body).ok()) {
    auto limits = json::check_limits(body);
    return limits.ok() ? std::string("Sie ist kein JSON.") : limits.error() + ".";
  }
  for (const std::string_view form : {"missing field `", "duplicate field `"}) {
    // An empty detail already fails the prefix test, so back() is reached only on a non-empty one.
    // "missing field `token`" gives "Das Feld „token“ fehlt."
    if (detail.substr(0, form.size()) != form || detail.back() != '`') continue;
    const std::string_view field = detail.substr(form.size(), detail.size() - form.size() - 1);
    return "Das Feld „" + std::string(field) + (form[0] == 'm' ? "“ fehlt." : "“ steht doppelt.");
  }
  // The program's own German texts (limits) stand; the rest is a value
  // of the wrong kind, length or name.
  if (detail.starts_with("JSON ")) return std::string(detail) + ".";
  return "Ein Wert hat nicht die erwartete Form.";
}

}  // namespace

// The server's words from the body follow in brackets when any can be shown.
std::string unreadable_reply_text(std::string_view body, std::string_view detail) {
  std::string text = "Die Antwort des Servers ist nicht lesbar: " + unreadable_problem(body, detail) +
                     " Bitte später erneut versuchen und sonst die Serveradresse prüfen.";
  return with_detail(std::move(text), server_words(body));
}

namespace {

// An empty line after cleaning means the server said nothing visible, and no words are shown.
std::string words_of(std::string_view said, bool cut) {
  const std::string line = one_line(said, kServerWordsChars, cut);
  if (line.empty()) return {};
  return "Antwort des Servers: „" + line + "“";
}

// The "error" text of a reply body cut short, when the body is an object
// whose first member it is: as far as it arrived, and whether it went on.
std::optional<std::pair<std::string, bool>> cut_error_text(std::string_view body) {
  size_t i = 0;
  const auto skip = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  };
  const auto take = [&](std::string_view what) {
    skip();
    if (body.substr(i, what.size()) != what) return false;
    i += what.size();
    return true;
  };
  if (!take("{") || !take("\"error\"") || !take(":")) return std::nullopt;
  skip();
  if (i >= body.size() || body[i] != '"') return std::nullopt;
  const size_t start = i++;
  while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
  if (i < body.size()) {
    auto whole = json::parse(body.substr(start, i + 1 - start));
    if (!whole.ok() || !whole->is_string()) return std::nullopt;
    return std::pair{std::move(whole->s), false};
  }
  // Cut inside the string: without the escape or character the cut split
  // (an escaped pair of surrogates is 12 bytes).
  const std::string_view arrived = body.substr(start);
  for (size_t drop = 0; drop <= 12 && drop < arrived.size(); ++drop) {
    auto part = json::parse(std::string(arrived.substr(0, arrived.size() - drop)) + '"');
    if (part.ok() && part->is_string()) return std::pair{std::move(part->s), true};
  }
  return std::nullopt;
}

}  // namespace

// The text as it stands, treated as complete: only the read limit or the length can add "…".
std::string server_words(std::string_view said) { return words_of(said, false); }

namespace {

// What a status outside 200 to 299 means and what to do, for the sync server
// and for a clipped page; "{}" stands for the code. The first row that holds
// the status counts.
struct StatusMeaning {
  long from, to;
  const char* server;
  const char* page;
};

// The first matching row wins, so single codes come before their ranges: 503 takes the 502 to 504
// row, 500 the 500 to 599 row, 418 the 400 to 499 row, and 302 has no row and gets the unexpected
// text.
constexpr StatusMeaning kStatusMeanings[] = {
    {401, 401,
     "Der Server lehnt die Anmeldung ab ({}). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.",
     "Die Seite verweigert den Zugriff ({}). Bitte die Seite im Browser öffnen und den Inhalt selbst kopieren."},
    {403, 403,
     "Der Server lehnt die Anmeldung ab ({}). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.",
     "Die Seite verweigert den Zugriff ({}). Bitte die Seite im Browser öffnen und den Inhalt selbst kopieren."},
    {404, 404, "Der Server kennt diese Anfrage nicht ({}). Bitte die Serveradresse prüfen.",
     "Die Seite wurde nicht gefunden ({}). Bitte die Adresse prüfen."},
    {413, 413, "Die Daten sind zu groß für den Server ({}). Bitte große Anhänge verkleinern oder entfernen.",
     "Die Seite lehnt den Abruf ab ({}). Bitte die Adresse prüfen."},
    {429, 429, "Zu viele Anfragen an den Server ({}). Bitte kurz warten und erneut versuchen.",
     "Die Seite lehnt zu viele Anfragen ab ({}). Bitte kurz warten und erneut versuchen."},
    {400, 499, "Der Server lehnt die Anfrage ab ({}). Bitte die Serveradresse prüfen und das Programm aktualisieren.",
     "Die Seite lehnt den Abruf ab ({}). Bitte die Adresse prüfen."},
    {502, 504, "Der Server ist gerade nicht erreichbar ({}). Später erneut versuchen.",
     "Die Seite ist gerade nicht erreichbar ({}). Später erneut versuchen."},
    {500, 599, "Fehler auf dem Server ({}). Später erneut versuchen.",
     "Fehler auf dem Webserver der Seite ({}). Später erneut versuchen."},
};
constexpr const char* kUnexpectedServerText = "Unerwartete Antwort des Servers ({}). Bitte die Serveradresse prüfen.";
constexpr const char* kUnexpectedPageText = "Unerwartete Antwort der Seite ({}). Bitte die Adresse prüfen.";

// The code is padded to three digits and replaces the first "{}": 42 becomes "042", 0 becomes
// "000".
std::string with_code(std::string_view text, long status) {
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  std::string out(text);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, code);
  return out;
}

const StatusMeaning* meaning_of(long status) {
  for (const auto& m : kStatusMeanings) {
    if (status >= m.from && status <= m.to) return &m;
  }
  return nullptr;
}

}  // namespace

std::string server_status_text(long status) {
  const StatusMeaning* m = meaning_of(status);
  return with_code(m != nullptr ? m->server : kUnexpectedServerText, status);
}

std::string page_status_text(long status) {
  const StatusMeaning* m = meaning_of(status);
  return with_code(m != nullptr ? m->page : kUnexpectedPageText, status);
}

namespace {

// The "error" text of a whole reply body: the one "error" string of its object.
std::optional<std::string> error_text(std::string_view body) {
  // Only a body that parses as an object with exactly one "error" member holding a string gives a
  // text; a repeated or non-string "error" gives none.
  auto parsed = json::parse(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value* error = nullptr;
  int count = 0;
  for (const auto& [key, value] : parsed->members) {
    if (key == "error") {
      ++count;
      error = &value;
    }
  }
  if (count != 1 || !error->is_string()) return std::nullopt;
  return error->s;
}

}  // namespace

namespace {

// The server's words in a reply outside 200 to 299, as server_words shows
// them; empty when it has none.
std::string reply_words(const HttpReply& reply) {
  // A whole body must parse as JSON; a cut one can only be read from the front, and its text then
  // ends in "…" when it went on.
  std::optional<std::string> said;
  bool cut = false;
  if (!reply.cut) {
    said = error_text(reply.body);
  } else if (auto part = cut_error_text(reply.body)) {
    said = std::move(part->first);
    cut = part->second;
  }
  return said ? words_of(*said, cut) : std::string();
}

// The program's sentence before the server's words: what the status says,
// without the advice the words may contradict. Waiting and trying again
// later stay: no words make them wrong.
std::string status_sentence(long status) {
  // Refused or not found, of a request the server knows.
  if (status == 403 || status == 404) return "Der Server lehnt die Anfrage ab (" + with_code("{}", status) + ").";
  // Everything up to the first ". ", with the period kept: 400 gives "Der Server lehnt die Anfrage
  // ab (400)." and 413 "Die Daten sind zu groß für den Server (413)."; 429 and 5xx keep their
  // advice.
  const std::string text = server_status_text(status);
  if (status == 429 || (status >= 500 && status <= 599)) return text;
  const size_t end = text.find(". ");
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

}  // namespace

// For example a 500 with {"error":"disk full"} gives "Fehler auf dem Server (500). Später erneut
// versuchen. Antwort des Servers: „disk full“", while a 503 with words gives "Server ausgelastet
// (Antwort des Servers: „…“)".
std::string server_error_text(const HttpReply& reply) {
  // The server's own 503 (too many connections from one address, or in
  // all) says so; a 503 without it comes from a proxy in front.
  const std::string words = reply_words(reply);
  if (words.empty()) return server_status_text(reply.status);
  if (reply.status == 503) return with_detail("Server ausgelastet", words);
  // The program's sentence first: the words only follow it.
  return status_sentence(reply.status) + " " + words;
}

// Statuses 400, 401, 403 and 404, and 409 on registration, get sign-in wording with the server's
// words appended; 409 on login and every other status fall back to server_error_text. For example
// 401 gives "Der Server lehnt die Anmeldung ab (401). Bitte E-Mail-Adresse und Passwort prüfen."
std::string sign_in_failure_text(const HttpReply& reply, bool register_account) {
  const std::string refused = std::string("Der Server lehnt ") + (register_account ? "das neue Konto" : "die Anmeldung") +
                              " ab (" + with_code("{}", reply.status) + "). ";
  std::string own;
  switch (reply.status) {
    case 400:
    case 401: own = refused + "Bitte E-Mail-Adresse und Passwort prüfen."; break;
    case 403: own = refused + "Bitte beim Betreiber des Servers nachfragen."; break;
    // No sign-in there: the address is not the sync server's.
    case 404: own = server_status_text(404); break;
    case 409:
      if (!register_account) return server_error_text(reply);
      own = refused + "Bitte mit dem bestehenden Konto anmelden oder eine andere E-Mail-Adresse verwenden.";
      break;
    default: return server_error_text(reply);
  }
  const std::string words = reply_words(reply);
  return words.empty() ? own : own + " " + words;
}

}  // namespace pelvarix::sync
