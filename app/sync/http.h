// The HTTP client of every server operation: libcurl with fixed settings,
// one client per operation so a round reuses its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace pelvarix::sync {

inline constexpr const char* kUserAgent = "Pelvarix/0.1.0";
inline constexpr long kTotalTimeoutSeconds = 120;
// For the record exchange: slower than this for the given time is a stall.
inline constexpr long kStallBytesPerSecond = 1024;
inline constexpr long kStallSeconds = 60;

struct HttpReply {
  long status = 0;
  std::string body;
  bool cut = false;  // the body of a reply outside 200 to 299, cut at kErrorReplyBytes
  bool success() const { return status >= 200 && status <= 299; }
};

// What a request failed with before any reply arrived.
struct Transport {
  std::string description;  // the German text, libcurl's own words in brackets
  bool refused = false;     // the address was refused before sending
  bool too_slow = false;    // the deadline or the request's ceiling passed
  bool too_large = false;   // the reply went over its cap
  bool handshake = false;   // the TLS handshake failed
  bool certificate = false; // the server's certificate was not accepted: it speaks TLS
  bool no_http = false;     // the server closed, reset or answered without HTTP
  bool cancelled = false;   // the request's cancel flag was raised
};

// The failure of a request whose cancel flag was raised.
inline constexpr const char* kCancelledText = "Abgebrochen";

// The time a series of requests may take: `base` plus one second for every
// `min_rate` bytes sent or received so far, counted from `start`. A slow
// server cannot hold the series for longer; a large transfer at a fair rate
// gets the time it needs.
struct TransferDeadline {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::milliseconds base{std::chrono::seconds(60)};
  uint64_t min_rate = 32 * 1024;
  uint64_t moved = 0;  // bytes of finished requests
  // No request of the series starts after this much time; 0: no ceiling.
  std::chrono::milliseconds ceiling{0};
  // Whether the time is up with `more` bytes of the running request moved.
  bool passed(uint64_t more) const;
  // Whether the series' ceiling has passed.
  bool closed() const;
  // Seconds since `start`, for messages.
  long elapsed_seconds() const;
};

// What a failed transfer means for the user, by libcurl's result code, with
// what happened in brackets, e.g. "Der Server ist nicht erreichbar. Bitte
// Adresse und Internetverbindung prüfen. (keine Verbindung zu 127.0.0.1,
// Port 9: Verbindung abgelehnt)". `curl` is the transfer's easy handle (a
// CURL*) for the address and the system's and TLS's findings; may be null.
std::string transfer_failure_text(void* curl, int curl_code);
// A reply of the server that cannot be read: what is wrong with it, in
// German, and its start as server_words shows it, e.g. "Die Antwort des
// Servers ist nicht lesbar: Sie ist kein JSON. Bitte später erneut versuchen
// und sonst die Serveradresse prüfen. (Antwort des Servers: „<html>…“)".
// `detail` is the reader's failure.
std::string unreadable_reply_text(std::string_view body, std::string_view detail);

// The characters of the server's words a failure text shows at most, and
// the characters read to find them: what lies beyond only makes the text end
// in "…".
inline constexpr size_t kServerWordsChars = 300;
inline constexpr size_t kServerWordsRead = 16'384;
// The bytes read of a reply outside 200 to 299: its words, written as JSON
// escapes of up to 12 bytes a character, fit in them. The rest is not read.
inline constexpr size_t kErrorReplyBytes = 16 * kServerWordsRead;
// The server's own words as a failure text shows them, marked as the
// server's: "Antwort des Servers: „…“". Controls, direction and other
// invisible characters are removed, white space becomes single blanks, and
// beyond kServerWordsChars the words are cut between two characters and end
// in "…". Empty when nothing shows.
std::string server_words(std::string_view said);

// The bytes read at most of a reply of success that has no reason to be
// large: sign-in, sharing, spaces, the calendar link, an upload's answer.
inline constexpr size_t kSmallReplyBytes = size_t{4} << 20;
// "Antwort des Servers zu groß (über 4 MB)": the failure of a reply over `max`.
std::string reply_too_large_text(size_t max);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> bearer;  // "Authorization: Bearer ..." when set
  std::optional<std::string> body;
  std::string content_type;           // sent only when not empty
  bool stall_limit = false;           // a stall limit replaces the total time limit
  bool path_as_is = false;            // send "." and ".." segments unchanged
  TransferDeadline* deadline = nullptr;  // shared by a series of requests
  // The whole request ends after this much time, whatever its rate; 0:
  // the stall limit or the total time limit alone.
  std::chrono::milliseconds ceiling{0};
  // A longer body of a reply in 200 to 299 ends the transfer and fails; 0:
  // no cap. Only a sync page or a file may be larger than kSmallReplyBytes.
  size_t max_body = kSmallReplyBytes;
  // Raised by another thread: the request ends within about a second and
  // fails as cancelled. A raised flag ends it before it starts.
  const std::atomic<bool>* cancel = nullptr;
  // Called once on the sending thread when the request has gone out and its
  // answer is awaited.
  std::function<void()> on_sent{};
};

// Plain http:// is only for this machine; the refusal text otherwise.
std::optional<std::string> refuse_address(std::string_view url);

class HttpClient {
 public:
  // A client with the program's settings, or libcurl's failure text.
  static Result<HttpClient, std::string> create();
  // Only for tests: trusts exactly the given PEM certificates instead of the
  // system store.
  static Result<HttpClient, std::string> create_trusting_only(std::string ca_pem);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A reply of any status, or the transport failure.
  Result<HttpReply, Transport> send(const HttpRequest& request);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The failure text of a reply outside 200 to 299: the program's sentence of
// its status, then the "error" text of an ApiErr body as server_words shows
// it; server_status_text when the body has no words.
std::string server_error_text(const HttpReply& reply);
// The same for a refused sign-in (or registration): a refusal that the
// e-mail address, the password or an existing account explains says what
// to check, e.g. "Der Server lehnt die Anmeldung ab (401). Bitte E-Mail-Adresse
// und Passwort prüfen. Antwort des Servers: „…“".
std::string sign_in_failure_text(const HttpReply& reply, bool register_account);
// What a status of the sync server or of a clipped page means and what to do,
// with the code, e.g. "Der Server ist gerade nicht erreichbar (502). Später
// erneut versuchen."
std::string server_status_text(long status);
std::string page_status_text(long status);

// For an https:// address whose TLS handshake failed: when the same address
// with http:// is allowed and a server answers there in plain HTTP, the text
// that says so and offers that address, e.g. "Der Server unter
// „127.0.0.1:27732“ spricht http, nicht https. Bitte die Adresse
// „http://127.0.0.1:27732“ verwenden."
std::optional<std::string> plain_http_text(HttpClient& client, std::string_view base,
                                           const std::atomic<bool>* cancel = nullptr);
// For an http:// address where no HTTP came back: when a server does a TLS
// handshake at the same address with https://, the text that says so and
// names that address, e.g. "Der Server unter „127.0.0.1:27732“ spricht
// https, nicht http. Bitte die Adresse „https://127.0.0.1:27732“ verwenden."
std::optional<std::string> tls_only_text(HttpClient& client, std::string_view base,
                                         const std::atomic<bool>* cancel = nullptr);

}  // namespace pelvarix::sync
