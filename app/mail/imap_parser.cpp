/*
 * Parses IMAP server responses from a ByteSource, one response per call to next(). Bytes are read
 * into buf_ and consumed at pos_ through peek() and take(), which also count line and response
 * length against ImapLimits. parse_response() picks continuation, untagged or tagged from the
 * first byte, and values are parsed recursively as atoms, quoted strings, literals, NIL or lists.
 * Any violation throws Fail; next() catches it and turns it into an error text, using io_failed_
 * to tell stream errors apart from malformed input.
 */
#include "app/mail/imap_parser.h"

#include <algorithm>
#include <cstring>

#include "core/util/number_text.h"

namespace pelvarix::mail {
namespace {

// fill() reads this many bytes at a time.
constexpr size_t kReadChunk = 16 * 1024;

// A control byte is anything below space, or DEL.
bool is_ctl(int c) { return c < 0x20 || c == 0x7f; }

// Characters that end an atom.
bool ends_atom(int c) { return c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || is_ctl(c) || c == ']'; }

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// These are the status words that an untagged response without a message number may carry.
bool is_status(const std::string& word) {
  return word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH";
}

// Builds the wording for error messages: -1 stands for end of stream, and control or non-ASCII
// bytes are shown as two hex digits.
std::string describe(int c) {
  if (c < 0) return "Ende des Datenstroms";
  if (c == '\r') return "CR";
  if (c == '\n') return "LF";
  if (is_ctl(c) || c > 0x7e) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(c) & 0xff);
    return b;
  }
  return std::string("„") + static_cast<char>(c) + "“";
}

}  // namespace

// Copies the smallest of the requested size, the chunk size and what is left; it returns 0 once
// everything has been handed out, which the parser treats as end of stream.
Result<size_t, std::string> TextSource::read(char* buf, size_t n) {
  const size_t k = std::min({n, chunk_, text_.size()});
  std::memcpy(buf, text_.data(), k);
  text_.remove_prefix(k);
  return k;
}

void ImapParser::fail(std::string what) { throw Fail{std::move(what)}; }

// Once every buffered byte is consumed the buffer is reset. Once the consumed prefix passes 64 KiB
// it is erased, so one long response does not keep the whole stream in memory.
bool ImapParser::fill() {
  if (ended_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk * 4) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto got = source_.read(buf_.data() + old, kReadChunk);
  if (!got.ok()) {
    buf_.resize(old);
    io_failed_ = true;
    io_error_ = std::move(got).error();
    // Fail is thrown with an empty text; next() reports io_error_ instead.
    throw Fail{};
  }
  buf_.resize(old + got.value());
  // After a zero-byte read, ended_ stops any further reads from the source.
  if (got.value() == 0) ended_ = true;
  return got.value() > 0;
}

int ImapParser::peek() {
  while (pos_ >= buf_.size()) {
    if (!fill()) return -1;
  }
  // The byte is returned as 0–255, so the -1 used for end of stream cannot be confused with byte
  // 0xFF.
  return static_cast<unsigned char>(buf_[pos_]);
}

// Limits are checked after counting; expect_crlf resets line_, and literal data bypasses this
// path.
void ImapParser::count_line(size_t n) {
  line_ += n;
  response_ += n;
  if (line_ > limits_.max_line) fail("Zeile länger als " + size_text(limits_.max_line));
  if (response_ > limits_.max_response) fail("Antwort länger als " + size_text(limits_.max_response));
}

char ImapParser::take() {
  const int c = peek();
  // End of stream here is an error, because take() is only called inside a response.
  if (c < 0) fail("Verbindung mitten in einer Antwort beendet");
  ++pos_;
  count_line(1);
  return static_cast<char>(c);
}

void ImapParser::expect(char c, const char* what) {
  const int got = peek();
  if (got != static_cast<unsigned char>(c)) fail(std::string(what) + " erwartet, " + describe(got) + " gefunden");
  take();
}

// A bare LF is refused, and the line count resets only after a full CRLF.
void ImapParser::expect_crlf() {
  expect('\r', "CR");
  expect('\n', "LF");
  line_ = 0;
}

// Text inside brackets, blanks and parentheses included, stays part of the atom, so
// "BODY[HEADER.FIELDS (FROM)]" is one atom. Outside brackets a ']' ends the atom, which lets
// response codes close. For "BODY[TEXT] {5}", '[' raises the count to 1, the ']' brings it back to
// 0, and the blank ends the atom at "BODY[TEXT]".
std::string ImapParser::parse_atom() {
  std::string out;
  int brackets = 0;
  for (;;) {
    const int c = peek();
    if (c < 0) break;
    if (c == '[') {
      if (++brackets > limits_.max_depth) fail("zu tief verschachtelte Klammern");
    } else if (c == ']' && brackets > 0) {
      --brackets;
      out.push_back(take());
      continue;
    } else if (brackets > 0) {
      // Inside a section: blanks and parentheses belong to the atom.
      if (c == '\r' || c == '\n' || c == 0 || c == '{' || c == '"') fail("unerwartetes " + describe(c) + " in einem Abschnitt");
      out.push_back(take());
      continue;
    } else if (ends_atom(c)) {
      break;
    }
    out.push_back(take());
  }
  if (brackets > 0) fail("Abschnitt ohne „]“");
  // An empty atom, for example from two blanks in a row, is refused.
  if (out.empty()) fail("Wert erwartet, " + describe(peek()) + " gefunden");
  return out;
}

std::string ImapParser::parse_quoted() {
  expect('"', "„\"“");
  std::string out;
  for (;;) {
    const char c = take();
    if (c == '"') return out;
    if (c == '\\') {
      const char e = take();
      if (e != '"' && e != '\\') fail("unzulässiges Escape " + describe(static_cast<unsigned char>(e)));
      out.push_back(e);
      continue;
    }
    if (c == '\r' || c == '\n' || c == 0) fail("unerwartetes " + describe(static_cast<unsigned char>(c)) + " in einer Zeichenkette");
    out.push_back(c);
  }
}

// Reads "{n}" and CRLF, then n raw bytes. Both size limits are checked before any data is read, so
// an oversized literal fails early. The reserve is capped at 1 MiB, so a claimed length alone does
// not allocate it all.
std::string ImapParser::parse_literal() {
  expect('{', "„{“");
  uint64_t n = 0;
  size_t digits = 0;
  while (peek() >= '0' && peek() <= '9') {
    n = n * 10 + static_cast<uint64_t>(take() - '0');
    if (++digits > 10) fail("Literal-Länge zu lang");
  }
  if (digits == 0) fail("Literal ohne Länge");
  expect('}', "„}“");
  expect_crlf();
  if (n > limits_.max_literal) fail("Literal mit " + size_text(n) + " ist zu groß");
  if (response_ + n > limits_.max_response) fail("Antwort länger als " + size_text(limits_.max_response));
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)));
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    if (pos_ >= buf_.size() && !fill()) fail("Verbindung mitten in einem Literal beendet");
    const size_t k = std::min(left, buf_.size() - pos_);
    // Data is copied straight from the buffer, bypassing take(), so it adds nothing to line_;
    // response_ is increased once the whole literal is read.
    out.append(buf_, pos_, k);
    pos_ += k;
    left -= k;
  }
  response_ += static_cast<size_t>(n);
  return out;
}

ImapValue ImapParser::parse_value(int depth) {
  // Every value counts toward the limit, including each list item at any depth.
  if (++values_ > limits_.max_values) fail("zu viele Werte in einer Antwort");
  ImapValue v;
  const int c = peek();
  if (c == '(') {
    if (depth >= limits_.max_depth) fail("zu tief verschachtelte Listen");
    take();
    v.kind = ImapValue::Kind::List;
    if (peek() == ')') {
      take();
      return v;
    }
    for (;;) {
      v.items.push_back(parse_value(depth + 1));
      const int n = peek();
      if (n == ')') {
        take();
        return v;
      }
      // Exactly one space separates list items; "()" gives an empty list.
      expect(' ', "Leerzeichen oder „)“");
    }
  }
  if (c == '"') {
    v.kind = ImapValue::Kind::String;
    v.text = parse_quoted();
    return v;
  }
  if (c == '{') {
    v.kind = ImapValue::Kind::String;
    v.text = parse_literal();
    return v;
  }
  v.text = parse_atom();
  // NIL is matched case-insensitively and only as an atom; a quoted "NIL" stays a String.
  if (upper(v.text) == "NIL") {
    v.kind = ImapValue::Kind::Nil;
    v.text.clear();
  }
  return v;
}

// Unlike the client's number_of, 0 is accepted here.
uint32_t ImapParser::parse_number(std::string_view atom, const char* what) {
  if (atom.empty() || atom.size() > 10) fail(std::string(what) + " ist keine Zahl");
  uint64_t n = 0;
  for (char c : atom) {
    if (c < '0' || c > '9') fail(std::string(what) + " ist keine Zahl");
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xffffffffu) fail(std::string(what) + " ist zu groß");
  return static_cast<uint32_t>(n);
}

// resp-text: ["[" code "]" [SP]] text, up to the line end.
void ImapParser::parse_status(ImapResponse& r) {
  // With no space after the status, as in "A1 OK\r\n", both code and text stay empty. The code
  // runs to the first ']', so a nested '[' is refused, and one blank after it is skipped.
  if (peek() == ' ') {
    take();
    if (peek() == '[') {
      take();
      for (;;) {
        const char c = take();
        if (c == ']') break;
        if (c == '\r' || c == '\n' || c == 0 || c == '[') fail("unerwartetes " + describe(static_cast<unsigned char>(c)) + " in einem Antwortcode");
        r.code.push_back(c);
      }
      if (peek() == ' ') take();
    }
    for (;;) {
      const int c = peek();
      if (c == '\r' || c < 0) break;
      if (c == '\n' || c == 0) fail("unerwartetes " + describe(c) + " im Antworttext");
      r.text.push_back(take());
    }
  }
  expect_crlf();
}

void ImapParser::parse_data(ImapResponse& r) {
  // Each value is preceded by one space: "* SEARCH 2 5" gives the two atoms 2 and 5.
  while (peek() == ' ') {
    take();
    r.values.push_back(parse_value(0));
  }
  expect_crlf();
}

ImapResponse ImapParser::parse_response() {
  ImapResponse r;
  const int first = peek();
  if (first == '+') {
    take();
    r.kind = ImapResponse::Kind::Continuation;
    if (peek() == ' ') take();
    for (;;) {
      const int c = peek();
      if (c == '\r' || c < 0) break;
      if (c == '\n' || c == 0) fail("unerwartetes " + describe(c) + " in einer Fortsetzung");
      r.text.push_back(take());
    }
    expect_crlf();
    return r;
  }
  if (first == '*') {
    take();
    expect(' ', "Leerzeichen");
    r.kind = ImapResponse::Kind::Untagged;
    std::string word = parse_atom();
    // A leading digit marks a message number: in "* 3 FETCH (...)", number is 3 and the next atom
    // is the name.
    if (word[0] >= '0' && word[0] <= '9') {
      r.number = parse_number(word, "Nachrichtennummer");
      expect(' ', "Leerzeichen");
      word = parse_atom();
    }
    word = upper(std::move(word));
    // A numbered response is always read as data, for example "* 5 EXISTS".
    if (!r.number && is_status(word)) {
      r.status = word;
      parse_status(r);
      return r;
    }
    r.name = std::move(word);
    parse_data(r);
    // A FETCH response must carry exactly one list, which read_fetch relies on.
    if (r.name == "FETCH" && (r.values.size() != 1 || r.values[0].kind != ImapValue::Kind::List)) {
      fail("FETCH-Antwort ohne Attributliste");
    }
    return r;
  }
  // Any other first byte starts a tagged response, whose status must be OK, NO or BAD.
  r.kind = ImapResponse::Kind::Tagged;
  r.tag = parse_atom();
  expect(' ', "Leerzeichen");
  r.status = upper(parse_atom());
  if (r.status != "OK" && r.status != "NO" && r.status != "BAD") fail("unbekannter Status „" + r.status + "“");
  parse_status(r);
  return r;
}

Result<std::optional<ImapResponse>, std::string> ImapParser::next() {
  // The per-response counters start over on each call.
  line_ = 0;
  response_ = 0;
  values_ = 0;
  try {
    // End of stream before the first byte of a response is a clean end, not an error.
    if (peek() < 0) return std::optional<ImapResponse>{};
    return std::optional<ImapResponse>(parse_response());
  } catch (const Fail& f) {
    // The flag is cleared so that the next call's parse errors are not reported as stream
    // failures.
    if (io_failed_) {
      io_failed_ = false;
      return Err{std::string(kIoFailure) + io_error_};
    }
    return Err{std::string(kParseFailure) + f.text};
  }
}

}  // namespace pelvarix::mail
