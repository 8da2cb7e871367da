/*
 * Parses a request's JSON argument text the first time any extractor asks for a key. It keeps one
 * outcome, which is either the parsed value, the refusal from check_arguments, or the parser's
 * error, and every later lookup reuses it. The extractors (text, boolean, text_list, record,
 * opt_text, opt_value) go through lookup and required. They turn each failure into invalid_args,
 * which masks the values under password keys before invalid_args_text logs the English detail and
 * picks the German answer. The other free functions log one line and return the matching constant
 * from call.h.
 */
#include "app/commands/call.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "app/commands/request_limits.h"
#include "app/state/program_log.h"

namespace pelvarix::commands {
namespace {

// The parser's message up to what it last read: that may hold a piece of
// a password.
std::string_view without_last_read(std::string_view detail) {
  // A detail without the marker is returned whole.
  const size_t at = detail.find("; last read: ");
  return at == std::string_view::npos ? detail : detail.substr(0, at);
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool secret_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The match ignores case and finds the word anywhere in the key, so "smtpPassword" and
  // "PASSWORD2" both count.
  return lower.find("password") != std::string::npos;
}

// The forms in which a detail may show the values under password keys,
// each with what shows instead.
using Hidden = std::vector<std::pair<std::string, std::string>>;
// The secret flag passes down to everything under a password key, including nested arrays and
// objects. Null and bool values add no pair. Strings, numbers and any other kind add their
// described form, and a non-empty string also adds its bare text.
void collect_secrets(const json::Value& v, bool secret, Hidden& out) {
  switch (v.kind) {
    case json::Value::Kind::Object:
      for (const auto& [key, member] : v.members) collect_secrets(member, secret || secret_key(key), out);
      return;
    case json::Value::Kind::Array:
      for (const auto& item : v.items) collect_secrets(item, secret, out);
      return;
    case json::Value::Kind::Null:
    case json::Value::Kind::Bool:
      return;
    default: {
      if (!secret) return;
      // "string \"x\"" or "integer `5`": the kind stays.
      const std::string shown = json::describe(v);
      // The result keeps the kind prefix and masks the value. For example, "string \"pw\"" becomes
      // "string ***", and "integer `5`" becomes "integer `***`".
      const size_t value_at = shown.find_first_of("\"`");
      out.emplace_back(shown, shown.substr(0, value_at) + (v.is_string() ? "***" : "`***`"));
      // An empty string is left out because searching for "" matches at every position.
      if (v.is_string() && !v.s.empty()) out.emplace_back(v.s, "***");
      return;
    }
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the text just inserted, so a replacement is never searched again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// The text is cut before it is logged, so the log never holds what the parser last read. The port
// sentence is chosen only when that cut detail ends in "expected u16".
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view detail) {
  const std::string_view shown = without_last_read(detail);
  state::log_line("command `" + std::string(name) + "`: invalid args `" + std::string(key) + "`: " + std::string(shown));
  // Only the mail settings' port is read as u16.
  if (ends_with(shown, "expected u16")) return std::string(kInvalidPortText);
  return std::string(kInvalidArgsText);
}

std::string state_missing_text(std::string_view name) {
  state::log_line("command `" + std::string(name) + "`: no state registered yet");
  return std::string(kNotReadyText);
}

std::string unknown_command_text(std::string_view name) {
  state::log_line("command `" + std::string(name) + "` not found");
  return std::string(kUnknownCommandText);
}

// The detail is cut first, then masked. Masking happens only when the arguments were parsed; after
// a parse or limit failure, args_ is empty and nothing is masked.
std::string Call::invalid_args(std::string_view key, std::string_view detail) {
  std::string hidden(without_last_read(detail));
  if (args_) {
    Hidden secrets;
    collect_secrets(*args_, false, secrets);
    // Longer forms first: a string's quoted form before its bare text.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [form, shown] : secrets) replace_all(hidden, form, shown);
  }
  return invalid_args_text(name(), key, hidden);
}

ArgResult<AppState*> Call::state() {
  if (ctx_.state == nullptr) return Err{state_missing_text(name())};
  return ctx_.state;
}

ArgResult<const json::Value*> Call::lookup(std::string_view key) {
  // A bytes payload has no keys, so every lookup on it fails.
  if (raw() != nullptr) {
    return Err{invalid_args(key, "command " + name() + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload")};
  }
  if (!parsed_) {
    // The flag is set before parsing, so a failed parse is remembered and never retried.
    parsed_ = true;
    const std::string& text = std::get<std::string>(request_.args);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      args_.emplace();  // no arguments at all: like null
    } else if (auto checked = check_arguments(name(), text); !checked.ok()) {
      // Refused before anything is built; answered as it is.
      limit_error_ = std::move(checked).error();
    } else {
      auto v = json::parse(text);
      if (v.ok()) {
        args_ = std::move(v).value();
      } else {
        parse_error_ = std::move(v).error();
      }
    }
  }
  // The limit refusal is answered unchanged, without going through invalid_args.
  if (!limit_error_.empty()) return Err{limit_error_};
  if (!args_) return Err{invalid_args(key, parse_error_)};
  // Arguments that are valid JSON but not an object, such as an array or a number, make every key
  // absent rather than failing. The same holds for whitespace-only text.
  if (!args_->is_object()) return nullptr;
  return args_->find(key);
}

ArgResult<const json::Value*> Call::required(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  // A key present with a JSON null is not absent here; the reader decides about that value.
  if (v == nullptr) {
    return Err{invalid_args(key, "command " + name() + " missing required key " + std::string(key))};
  }
  return v;
}

// text, boolean and text_list all go through record, so their keys are required.
ArgResult<std::string> Call::text(std::string_view key) { return record<std::string>(key, &json::read_string); }

ArgResult<bool> Call::boolean(std::string_view key) { return record<bool>(key, &json::read_bool); }

ArgResult<std::vector<std::string>> Call::text_list(std::string_view key) {
  return record<std::vector<std::string>>(key, &json::read_string_list);
}

ArgResult<std::optional<std::string>> Call::opt_text(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  // An absent key and a JSON null both give an empty optional. Any other non-string value fails.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json::read_string(*v);
  if (!s.ok()) return Err{invalid_args(key, s.error())};
  return std::optional<std::string>(std::move(s).value());
}

ArgResult<std::optional<json::Value>> Call::opt_value(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  if (v == nullptr || v->is_null()) return std::optional<json::Value>{};
  // The answer holds a copy of the value, not a pointer into the parsed arguments.
  return std::optional<json::Value>(*v);
}

}  // namespace pelvarix::commands
