// IMAP server responses, read strictly from a byte source with hard limits
// on line length, literal size, nesting and response size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace pelvarix::mail {

struct ImapLimits {
  size_t max_line = 8u << 20;               // bytes of one line, literal data not counted
  size_t max_literal = 64u << 20;           // bytes of one literal
  size_t max_response = 96u << 20;          // bytes of one response, literals included
  size_t max_values = 1'000'000;            // values of one response
  int max_depth = 32;                       // nesting of parenthesised lists
};

// One value of response data.
struct ImapValue {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;               // atom text or string bytes
  std::vector<ImapValue> items;   // list items
};

struct ImapResponse {
  enum class Kind { Untagged, Continuation, Tagged };
  Kind kind = Kind::Untagged;
  std::string tag;                  // tagged responses only
  std::string status;               // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case) or empty
  std::string code;                 // text between "[" and "]" of a status response
  std::string text;                 // the human-readable text of a status or continuation
  std::optional<uint32_t> number;   // "* 3 FETCH ...": 3
  std::string name;                 // upper-cased data name: FETCH, SEARCH, EXISTS, FLAGS, ...
  std::vector<ImapValue> values;    // data after the name
};

// Where response bytes come from: at most `n` bytes into `buf`, 0 at the end
// of the stream, or an error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t, std::string> read(char* buf, size_t n) = 0;
};

// The beginnings of the client's error texts, by kind: the stream failed, the
// server answered NO or BAD, the stream ended, the server's answer broke the
// rules, a value cannot be sent.
inline constexpr std::string_view kIoFailure = "Verbindungsfehler: ";
inline constexpr std::string_view kRefusedNo = "Der Mailserver lehnt ab: ";
inline constexpr std::string_view kRefusedBad = "Der Mailserver weist den Befehl zurück: ";
inline constexpr std::string_view kConnectionLost =
    "Der Mailserver hat die Verbindung beendet. Bitte später erneut versuchen.";
inline constexpr std::string_view kParseFailure = "Unverständliche Antwort des Mailservers: ";
inline constexpr std::string_view kInvalidValue = "Ungültige Angabe: ";

// Errors are the IMAP client's texts: kIoFailure for the source's failures,
// kParseFailure for everything the parser refuses.
class ImapParser {
 public:
  explicit ImapParser(ByteSource& source, ImapLimits limits = {}) : source_(source), limits_(limits) {}

  // The next response, or none when the stream ends cleanly before one.
  // A stream that ends inside a response is a parse error.
  Result<std::optional<ImapResponse>, std::string> next();

 private:
  struct Fail {
    std::string text;
  };
  // Makes at least one more byte available; false at the end of the stream.
  bool fill();
  int peek();  // -1 at the end
  char take();
  void expect(char c, const char* what);
  void expect_crlf();
  void count_line(size_t n);
  [[noreturn]] void fail(std::string what);

  ImapResponse parse_response();
  void parse_status(ImapResponse& r);
  void parse_data(ImapResponse& r);
  ImapValue parse_value(int depth);
  std::string parse_atom();
  std::string parse_quoted();
  std::string parse_literal();
  uint32_t parse_number(std::string_view atom, const char* what);

  ByteSource& source_;
  ImapLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t line_ = 0;      // bytes of the current line
  size_t response_ = 0;  // bytes of the current response
  size_t values_ = 0;
  bool io_failed_ = false;
  std::string io_error_;
  bool ended_ = false;
};

// Test and fuzz helper: a byte source over a fixed text, handed out in
// pieces of at most `chunk` bytes.
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text, size_t chunk = 4096) : text_(text), chunk_(chunk ? chunk : 1) {}
  Result<size_t, std::string> read(char* buf, size_t n) override;

 private:
  std::string_view text_;
  size_t chunk_;
};

}  // namespace pelvarix::mail
