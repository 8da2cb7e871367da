#include "app/commands/call.h"

#include "app/commands/request_limits.h"

namespace pelvarix::commands {

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(detail);
}

std::string state_missing_text(std::string_view name) {
  return "state not managed for field `s` on command `" + std::string(name) +
         "`. You must call `.manage()` before using this command";
}

ArgResult<AppState*> Call::state() {
  if (ctx_.state == nullptr) return Err{state_missing_text(name())};
  return ctx_.state;
}

ArgResult<const json::Value*> Call::lookup(std::string_view key) {
  if (raw() != nullptr) {
    return Err{invalid_args_text(name(), key,
                                 "command " + name() + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload")};
  }
  if (!parsed_) {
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
  if (!limit_error_.empty()) return Err{limit_error_};
  if (!args_) return Err{invalid_args_text(name(), key, parse_error_)};
  if (!args_->is_object()) return nullptr;
  return args_->find(key);
}

ArgResult<const json::Value*> Call::required(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  if (v == nullptr) {
    return Err{invalid_args_text(name(), key, "command " + name() + " missing required key " + std::string(key))};
  }
  return v;
}

ArgResult<std::string> Call::text(std::string_view key) { return record<std::string>(key, &json::read_string); }

ArgResult<bool> Call::boolean(std::string_view key) { return record<bool>(key, &json::read_bool); }

ArgResult<std::vector<std::string>> Call::text_list(std::string_view key) {
  return record<std::vector<std::string>>(key, &json::read_string_list);
}

ArgResult<std::optional<std::string>> Call::opt_text(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json::read_string(*v);
  if (!s.ok()) return Err{invalid_args_text(name(), key, s.error())};
  return std::optional<std::string>(std::move(s).value());
}

ArgResult<std::optional<json::Value>> Call::opt_value(std::string_view key) {
  PX_ASSIGN(const json::Value* v, lookup(key));
  if (v == nullptr || v->is_null()) return std::optional<json::Value>{};
  return std::optional<json::Value>(*v);
}

}  // namespace pelvarix::commands
