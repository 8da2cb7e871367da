/*
 * Implements the one-shot responder and the request helpers. A Responder keeps its sink and a done
 * flag in a shared block, so a moved-from responder holds nothing and answers nothing. The atomic
 * exchange on the flag lets at most one answer reach the sink, even when answers come from several
 * threads. header_text finds a header by its name, ignoring ASCII case, and turns the value into
 * text.
 */
#include "app/commands/request.h"

#include <atomic>

#include "core/util/escapes.h"
#include "core/util/unicode.h"

namespace pelvarix::commands {

struct Responder::Shared {
  Sink sink;
  std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Before it takes the other block, an unanswered current request gets the same failure answer
    // the destructor would give it.
    if (shared_ && !answered()) answer({false, "Interner Fehler: Anfrage ohne Antwort"});
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Responder::~Responder() {
  if (shared_ && !answered()) answer({false, "Interner Fehler: Anfrage ohne Antwort"});
}

bool Responder::answered() const { return !shared_ || shared_->done.load(); }

void Responder::succeed(std::string json) { answer({true, std::move(json)}); }

void Responder::fail(std::string message) { answer({false, std::move(message)}); }

void Responder::answer(Answer a) {
  // exchange marks the block done before the sink runs, so any second answer, concurrent or not,
  // returns here. A block without a sink still counts as answered.
  if (!shared_ || shared_->done.exchange(true)) return;
  if (!shared_->sink) return;
  try {
    shared_->sink(std::move(a));
  } catch (...) {
    // The shell's channel failed; there is nobody left to tell.
  }
}

Request Request::json(std::string name, std::string args_json, Responder responder) {
  return Request{std::move(name), std::move(args_json), std::move(responder)};
}

Request Request::raw(std::string name, std::string bytes, Headers headers, Responder responder) {
  return Request{std::move(name), RawBody{std::move(bytes), std::move(headers)}, std::move(responder)};
}

namespace {

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string header_text(const Headers& headers, std::string_view name) {
  const std::string* value = nullptr;
  for (const auto& [key, v] : headers) {
    if (same_ascii_case(key, name)) {
      value = &v;
      break;
    }
  }
  if (value == nullptr) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return utf8_lossy(percent_decode_lenient(*value));
}


}  // namespace pelvarix::commands
