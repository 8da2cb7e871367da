// One running command: its context, request and argument extraction with
// the shell's failure texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/request.h"
#include "app/state/app_state.h"
#include "app/state/shell_port.h"
#include "core/json/value.h"

namespace pelvarix::commands {

// The program's state and the shell port, from the layer below.
using state::AppState;
using state::MailCheckMemory;
using state::ShellPort;

// What the dispatcher is given with every request.
struct Context {
  ShellPort* shell = nullptr;  // never null when dispatching
  AppState* state = nullptr;   // null: no state registered yet
};

// A command's result: JSON text on success, else the failure message.
using Outcome = Result<std::string, std::string>;
// An argument or state failure: the text to answer.
template <class T>
using ArgResult = Result<T, std::string>;

// The answers that reach the user when a request cannot run: German
// sentences; the English detail goes to the program's log.
inline constexpr std::string_view kInvalidArgsText = "Die Angaben für diese Aktion sind ungültig.";
inline constexpr std::string_view kInvalidPortText = "Der Port muss eine ganze Zahl von 0 bis 65535 sein.";
inline constexpr std::string_view kNotReadyText = "Das Programm ist noch nicht bereit. Bitte gleich erneut versuchen.";
inline constexpr std::string_view kUnknownCommandText = "Diese Aktion kennt das Programm nicht.";

// The answer to arguments that the command cannot use (kInvalidArgsText,
// or a sentence naming the field); logs the command, the key and the
// detail, without what a parser last read.
std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view detail);
// The answer to a command run while no state is registered; logs why.
std::string state_missing_text(std::string_view name);
// The answer to a command name outside the table; logs the name.
std::string unknown_command_text(std::string_view name);

class Call {
 public:
  Call(const Context& ctx, Request& request) : ctx_(ctx), request_(request) {}

  const std::string& name() const { return request_.name; }
  ShellPort& shell() { return *ctx_.shell; }
  // The managed state, or the state failure text.
  ArgResult<AppState*> state();
  // The raw body, or null when the arguments are JSON.
  const RawBody* raw() const { return std::get_if<RawBody>(&request_.args); }

  // invalid_args_text() for this command, with the values of password
  // fields hidden in the logged detail.
  std::string invalid_args(std::string_view key, std::string_view detail);

  // Extraction by key and kind; the failure is the invalid-args text.
  ArgResult<std::string> text(std::string_view key);
  ArgResult<std::optional<std::string>> opt_text(std::string_view key);
  ArgResult<bool> boolean(std::string_view key);
  ArgResult<std::vector<std::string>> text_list(std::string_view key);
  ArgResult<std::optional<json::Value>> opt_value(std::string_view key);
  // A typed record read by `reader` from the value under the key.
  template <class T>
  ArgResult<T> record(std::string_view key, Result<T, std::string> (*reader)(const json::Value&)) {
    PX_ASSIGN(const json::Value* v, required(key));
    auto r = reader(*v);
    if (!r.ok()) return Err{invalid_args(key, r.error())};
    return std::move(r).value();
  }

 private:
  // The value under the key; null when absent (optional kinds).
  ArgResult<const json::Value*> lookup(std::string_view key);
  ArgResult<const json::Value*> required(std::string_view key);

  Context ctx_;
  Request& request_;
  bool parsed_ = false;
  std::optional<json::Value> args_;
  std::string parse_error_;
  std::string limit_error_;
};

}  // namespace pelvarix::commands
