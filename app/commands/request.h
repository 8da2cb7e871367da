// A command request as the shell hands it over: name, arguments and a
// responder that takes exactly one answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelvarix::commands {

// One answer: a success carries JSON text, a failure the message that the
// shell sends to the page as a JSON string.
struct Answer {
  bool ok = false;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// Takes exactly one answer. Further answers are ignored; a responder that
// is dropped unanswered answers a failure itself, so no request waits forever.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void succeed(std::string json);
  void fail(std::string message);
  bool answered() const;

 private:
  struct Shared;
  void answer(Answer a);
  std::shared_ptr<Shared> shared_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A header's value as text: empty when absent or when it holds a byte other
// than a tab or visible ASCII; "%" with two hex digits is decoded, the bytes
// are read as UTF-8 with U+FFFD for invalid sequences. Names match without
// regard to ASCII case.
std::string header_text(const Headers& headers, std::string_view name);

// The raw body of add_attachment with the request's headers.
struct RawBody {
  std::string bytes;
  Headers headers;
};

struct Request {
  std::string name;
  // JSON text of the arguments object, or a raw body.
  std::variant<std::string, RawBody> args;
  Responder responder;

  static Request json(std::string name, std::string args_json, Responder responder);
  static Request raw(std::string name, std::string bytes, Headers headers, Responder responder);
};

}  // namespace pelvarix::commands
