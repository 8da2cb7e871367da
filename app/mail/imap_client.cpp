/*
 * Sends IMAP commands over a TLS stream and reads the answers through ImapParser. Each command
 * goes through run(), which writes a line with a fresh tag and then reads responses until the
 * tagged completion for that tag. Untagged responses that arrive on the way are passed to a
 * per-command callback: select() collects UIDVALIDITY, uid_search() collects UIDs, and uid_fetch()
 * turns FETCH data into FetchedMail through read_fetch(). Each failure comes back as a text that
 * starts with one of the parser header's kind prefixes, and NO or BAD replies keep the server's
 * code and text.
 */
#include "app/mail/imap_client.h"

#include <algorithm>

namespace pelvarix::mail {
namespace {

// ASCII-only upper-casing: bytes outside a–z, including UTF-8 bytes, pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "[CODE] text" as the server sent them.
std::string rendered(const ImapResponse& r) {
  // An empty code gives no brackets, so a reply with only text gives that text alone, and an empty
  // reply gives "".
  std::string out;
  if (!r.code.empty()) out = "[" + r.code + "]";
  if (!r.text.empty()) {
    if (!out.empty()) out += ' ';
    out += r.text;
  }
  return out;
}

// Accepts 1 to 10 decimal digits with no sign or blanks, so the uint64_t cannot overflow
// (9999999999 fits). Zero is refused, as is anything above 32 bits: "0" and "4294967296" both give
// nullopt.
std::optional<uint32_t> number_of(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > 0xffffffffu) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Works like number_of but allows 0, since a message may be empty; the result is still capped at
// 0xffffffff.
std::optional<uint64_t> size_of(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xffffffffu) return std::nullopt;
  return n;
}

}  // namespace

// Backslash and double quote are escaped, so a"b becomes "a\"b", and an empty value becomes "".
// CR, LF and NUL are refused rather than escaped because a quoted string cannot carry them, and a
// CR or LF would end the command line early.
Result<std::string, std::string> imap_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\r') return Err{std::string(kInvalidValue) + "ein Wert enthält ein CR (\\r)"};
    if (c == '\n') return Err{std::string(kInvalidValue) + "ein Wert enthält ein LF (\\n)"};
    if (c == '\0') return Err{std::string(kInvalidValue) + "ein Wert enthält ein NUL-Zeichen"};
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The set is sorted and deduplicated, so {5,3,5} gives "3,5"; an empty vector gives an empty
// string.
std::string uid_set_text(const std::vector<uint32_t>& uids) {
  std::vector<uint32_t> sorted = uids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (uint32_t u : sorted) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(u);
  }
  return out;
}

Result<FetchedMail, std::string> read_fetch(const ImapResponse& r) {
  FetchedMail m;
  // at(0) relies on parse_response having refused any FETCH response that is not exactly one list.
  const std::vector<ImapValue>& items = r.values.at(0).items;
  // Items alternate between attribute name and value, so an odd count means the last name has no
  // value.
  if (items.size() % 2 != 0) return Err{std::string(kParseFailure) + "FETCH-Attribut ohne Wert"};
  for (size_t i = 0; i < items.size(); i += 2) {
    const ImapValue& name = items[i];
    const ImapValue& value = items[i + 1];
    if (name.kind != ImapValue::Kind::Atom) return Err{std::string(kParseFailure) + "FETCH-Attributname erwartet"};
    // Section names such as BODY[HEADER.FIELDS (SUBJECT)] arrive as a single atom, because
    // parse_atom keeps blanks inside brackets.
    const std::string key = upper(name.text);
    if (key == "UID") {
      const auto uid = value.kind == ImapValue::Kind::Atom ? number_of(value.text) : std::nullopt;
      if (!uid) return Err{std::string(kParseFailure) + "ungültige UID in einer FETCH-Antwort"};
      m.uid = uid;
    } else if (key == "RFC822.SIZE") {
      const auto size = value.kind == ImapValue::Kind::Atom ? size_of(value.text) : std::nullopt;
      if (!size) return Err{std::string(kParseFailure) + "ungültige Größe in einer FETCH-Antwort"};
      m.size = size;
    } else if (key.starts_with("BODY[HEADER.FIELDS") && !m.header && value.kind == ImapValue::Kind::String) {
      m.header = value.text;
    } else if ((key == "BODY[]" || key == "RFC822") && !m.body && value.kind == ImapValue::Kind::String) {
      m.body = value.text;
    }
  }
  return m;
}

// The parser reads from the same stream that commands are written to.
ImapClient::ImapClient(TlsStream& stream, ImapLimits limits) : stream_(stream), parser_(stream, limits) {}

Result<std::optional<ImapResponse>, std::string> ImapClient::read_greeting() { return parser_.next(); }

template <class F>
Result<void, std::string> ImapClient::run(const std::string& command, F&& on_untagged) {
  // Tags run A1, A2, …; the counter advances even when the command then fails.
  const std::string tag = "A" + std::to_string(next_tag_++);
  auto sent = stream_.write_all(tag + " " + command + "\r\n");
  if (!sent.ok()) return Err{std::string(kIoFailure) + sent.error()};
  for (;;) {
    auto next = parser_.next();
    if (!next.ok()) return Err{std::move(next).error()};
    // A stream that ends before the tagged completion counts as a lost connection, not as a parse
    // error.
    if (!next.value()) return Err{std::string(kConnectionLost)};
    ImapResponse& r = **next;
    if (r.kind == ImapResponse::Kind::Tagged) {
      // A completion carrying another tag means requests and replies are out of step, so reading
      // stops there.
      if (r.tag != tag) return Err{std::string(kParseFailure) + "Antwort mit fremdem Kennzeichen „" + r.tag + "“"};
      if (r.status == "NO") return Err{std::string(kRefusedNo) + rendered(r)};
      if (r.status == "BAD") return Err{std::string(kRefusedBad) + rendered(r)};
      // The parser accepts only OK, NO or BAD on tagged lines, so reaching this point means OK.
      return {};
    }
    // None of these commands sends a literal, so a continuation request is never answered.
    if (r.kind == ImapResponse::Kind::Continuation) {
      return Err{std::string(kParseFailure) + "unerwartete Fortsetzungsanfrage"};
    }
    // An error from the callback ends run() at once; responses after it stay unread.
    PX_TRY(on_untagged(r));
  }
}

Result<void, std::string> ImapClient::run(const std::string& command) {
  // Untagged data such as EXISTS or FLAGS is ignored.
  return run(command, [](const ImapResponse&) -> Result<void, std::string> { return {}; });
}

Result<void, std::string> ImapClient::login(std::string_view user, std::string_view password) {
  // Both values are quoted before anything is written, so a CR in the password fails without
  // sending a byte.
  PX_ASSIGN(const std::string u, imap_quote(user));
  PX_ASSIGN(const std::string p, imap_quote(password));
  return run("LOGIN " + u + " " + p);
}

Result<void, std::string> ImapClient::select(std::string_view mailbox) {
  PX_ASSIGN(const std::string m, imap_quote(mailbox));
  // The value is cleared first, so a mailbox that names no UIDVALIDITY does not inherit the
  // previous mailbox's value.
  uid_validity_.reset();
  return run("SELECT " + m, [this](const ImapResponse& r) -> Result<void, std::string> {
    // For a code of "UIDVALIDITY 3857529045", substr(12) gives "3857529045" and number_of reads
    // it. A malformed number leaves the value as nullopt.
    if (r.status == "OK" && upper(r.code.substr(0, 12)) == "UIDVALIDITY ") {
      uid_validity_ = number_of(r.code.substr(12));
    }
    return {};
  });
}

Result<std::vector<uint32_t>, std::string> ImapClient::uid_search(std::string_view key) {
  std::vector<uint32_t> uids;
  // The search key is sent as given, without quoting.
  PX_TRY(run("UID SEARCH " + std::string(key), [&uids](const ImapResponse& r) -> Result<void, std::string> {
    // Every value of a SEARCH response must be a nonzero number. An empty SEARCH response adds
    // nothing.
    if (r.name != "SEARCH") return {};
    for (const ImapValue& v : r.values) {
      const auto uid = v.kind == ImapValue::Kind::Atom ? number_of(v.text) : std::nullopt;
      if (!uid) return Err{std::string(kParseFailure) + "ungültige UID in einer SEARCH-Antwort"};
      uids.push_back(*uid);
    }
    return {};
  }));
  return uids;
}

Result<std::vector<FetchedMail>, std::string> ImapClient::uid_fetch(std::string_view uid_set, std::string_view items) {
  std::vector<FetchedMail> mails;
  // One FetchedMail is produced per FETCH response, in the order the responses arrive.
  PX_TRY(run("UID FETCH " + std::string(uid_set) + " " + std::string(items),
             [&mails](const ImapResponse& r) -> Result<void, std::string> {
               if (r.name != "FETCH") return {};
               PX_ASSIGN(FetchedMail m, read_fetch(r));
               mails.push_back(std::move(m));
               return {};
             }));
  return mails;
}

Result<void, std::string> ImapClient::uid_store(std::string_view uid_set, std::string_view item) {
  return run("UID STORE " + std::string(uid_set) + " " + std::string(item));
}

Result<void, std::string> ImapClient::logout() { return run("LOGOUT"); }

}  // namespace pelvarix::mail
