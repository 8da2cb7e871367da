#include "app/commands/request.h"

#include <atomic>

namespace pelvarix::commands {

struct Responder::Shared {
  Sink sink;
  std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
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

}  // namespace pelvarix::commands
