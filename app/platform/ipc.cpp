/*
 * Decides whether IPC requests may run and turns them into commands. The sender must be the main
 * view on the app origin, the command name comes percent-decoded from the path, and the body is
 * read within its command's limit into a raw or JSON request. Six shell commands are matched by
 * exact name, and their JSON arguments are read into typed structs, with bad fields reported
 * through invalid_args_text for the command and key. Opener URLs are scoped, and mailto URLs lose
 * their attachment fields. Navigation and media capture get allow-or-refuse answers.
 */
#include "app/platform/ipc.h"

#include <algorithm>

#include "app/commands/call.h"
#include "app/commands/request_limits.h"
#include "app/platform/app_context.h"
#include "core/json/write.h"
#include "core/util/escapes.h"
#include "core/util/unicode.h"

namespace pelvarix::platform {
namespace {

using json::Value;

// substr clamps to the string's length, so a text shorter than the prefix compares unequal and
// gives false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Args that is not an object counts as missing the key, while a value of the wrong type gives the
// reader's error; both are framed for this command and key.
Result<std::string, std::string> required_string(std::string_view command, const Value& args, std::string_view key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (v == nullptr) return Err{commands::invalid_args_text(command, key, "missing field `" + std::string(key) + "`")};
  auto s = json::read_string(*v);
  if (!s.ok()) return Err{commands::invalid_args_text(command, key, s.error())};
  return std::move(s).value();
}

Result<uint32_t, std::string> required_u32(std::string_view command, const Value& args, std::string_view key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (v == nullptr) return Err{commands::invalid_args_text(command, key, "missing field `" + std::string(key) + "`")};
  // Integers 0..4294967295 pass whether stored as Int or UInt; -1, 4294967296 or 1.5 get the type
  // error below.
  if (v->kind == Value::Kind::Int && v->i >= 0 && v->i <= 0xFFFFFFFFLL) return static_cast<uint32_t>(v->i);
  if (v->kind == Value::Kind::UInt && v->u <= 0xFFFFFFFFULL) return static_cast<uint32_t>(v->u);
  return Err{commands::invalid_args_text(command, key, json::invalid_type(*v, "u32"))};
}

// obj must be an object, as find is called unchecked, and read_dialog_options passes only its
// checked options. Absent and null both mean no value, and errors name "options".
Result<std::optional<std::string>, std::string> optional_string(std::string_view command, const Value& obj,
                                                                std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json::read_string(*v);
  if (!s.ok()) return Err{commands::invalid_args_text(command, "options", s.error())};
  return std::optional<std::string>(std::move(s).value());
}

Result<bool, std::string> optional_bool(std::string_view command, const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return false;
  auto b = json::read_bool(*v);
  if (!b.ok()) return Err{commands::invalid_args_text(command, "options", b.error())};
  return b.value();
}

}  // namespace

bool on_app_origin(std::string_view url) {
  // The origin must end the URL or be followed by '/', '?' or '#', so the origin followed by
  // ".other" or ":8080" is refused.
  if (!starts_with(url, kAppOrigin)) return false;
  const std::string_view rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool ipc_sender_allowed(bool from_main_view, std::string_view page_url, std::optional<std::string_view> origin,
                        std::optional<std::string_view> referer) {
  // An Origin header, when present, must equal the origin exactly and the Referer is not
  // consulted. Without one, the Referer must be on the origin, and a request with neither is
  // refused.
  if (!from_main_view || !on_app_origin(page_url)) return false;
  if (origin) return *origin == kAppOrigin;
  return referer && on_app_origin(*referer);
}

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  auto out = pelvarix::percent_decode(text);
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// "/__ipc/plugin%3Aevent%7Clisten" gives "plugin:event|listen"; an empty name, a bad escape or a
// non-UTF-8 result gives nothing.
std::optional<std::string> command_from_ipc_path(std::string_view path) {
  if (!starts_with(path, kIpcPrefix)) return std::nullopt;
  auto name = percent_decode_utf8(path.substr(kIpcPrefix.size()));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

Result<std::string, BodyFailure> read_request_body(std::string_view command, BodySource& in,
                                                   std::optional<uint64_t> declared_length) {
  // A declared length over the command's limit is refused before any read, which also bounds the
  // reservation below.
  const uint64_t limit = commands::request_limits(command).body;
  if (declared_length && *declared_length > limit)
    return Err{BodyFailure{413, commands::body_too_large_text(command, limit)}};
  std::string body;
  if (declared_length) body.reserve(static_cast<size_t>(*declared_length));
  char buffer[65536];
  for (;;) {
    auto n = in.read(buffer, sizeof buffer);
    if (!n.ok()) return Err{BodyFailure{400, "Die Anfrage konnte nicht gelesen werden: " + n.error()}};
    if (n.value() == 0) break;
    // Checked before appending, so the body never passes the limit. With a limit of 100000, one
    // 65536-byte read is kept, and a second one (131072 in all) answers 413.
    if (body.size() + n.value() > limit) return Err{BodyFailure{413, commands::body_too_large_text(command, limit)}};
    body.append(buffer, n.value());
  }
  return body;
}

Result<commands::Request, BodyFailure> command_request(const std::string& command, BodySource& in,
                                                       std::optional<uint64_t> declared_length,
                                                       std::string_view content_type, commands::Headers headers) {
  PX_ASSIGN(std::string body, read_request_body(command, in, declared_length));
  // A prefix match, so parameters after the type still mean raw. Only raw requests keep the
  // headers, and a JSON request's empty body becomes "{}".
  if (starts_with(content_type, "application/octet-stream"))
    return commands::Request::raw(command, std::move(body), std::move(headers), {});
  return commands::Request::json(command, body.empty() ? std::string("{}") : std::move(body), {});
}

bool is_shell_command_name(std::string_view name) { return starts_with(name, "plugin:"); }

// Exact, case-sensitive names; every other "plugin:" name gives nothing.
std::optional<ShellCommand> allowed_shell_command(std::string_view name) {
  if (name == "plugin:event|listen") return ShellCommand::Listen;
  if (name == "plugin:event|unlisten") return ShellCommand::Unlisten;
  if (name == "plugin:dialog|open") return ShellCommand::DialogOpen;
  if (name == "plugin:dialog|save") return ShellCommand::DialogSave;
  if (name == "plugin:opener|open_url") return ShellCommand::OpenUrl;
  if (name == "plugin:drop|files") return ShellCommand::DroppedFiles;
  return std::nullopt;
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

bool url_in_opener_scope(std::string_view url) {
  return starts_with(url, "mailto:") || starts_with(url, "tel:") || starts_with(url, "http://") ||
         starts_with(url, "https://");
}

namespace {

// True when a header field of a mail address, or a part of it that a lax
// reader splits off, is named "attach" or "attachment".
bool names_attachment(std::string_view field) {
  // Every "%XX" decoded, a broken one kept as it is; ASCII lower-cased.
  std::string text = percent_decode_lenient(field);
  // ASCII lower-casing after decoding, so "ATTACH%4dENT" reads as "attachment".
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t start = 0;
  // Each piece between '&', ';', '?' and '#' is cut at '=' and trimmed, so
  // "subject=hi;attach=a.txt" yields "attach" and matches. The <= lets the last piece, even an
  // empty one, be checked.
  while (start <= text.size()) {
    size_t end = text.find_first_of("&;?#", start);
    if (end == std::string::npos) end = text.size();
    std::string_view name = std::string_view(text).substr(start, end - start);
    name = name.substr(0, name.find('='));
    name = trim_ws(name);
    if (name == "attach" || name == "attachment") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The query is split on '&', and fields naming an attachment are left out while the others keep
// their order. "mailto:<to>?subject=x&attach=y" becomes "mailto:<to>?subject=x"; when every field
// is dropped, the '?' goes too.
std::string url_for_opener(std::string_view url) {
  if (!starts_with(url, "mailto:")) return std::string(url);
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string kept;
  bool dropped = false;
  size_t start = query + 1;
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view field = url.substr(start, end - start);
    if (names_attachment(field)) {
      dropped = true;
    } else {
      if (!kept.empty()) kept.push_back('&');
      kept.append(field);
    }
    start = end + 1;
  }
  // With nothing dropped, the address comes back unchanged rather than rebuilt.
  if (!dropped) return std::string(url);
  std::string out(url.substr(0, query));
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::string url_refused_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Ids count up from 1; listening twice to the same event and handler makes two entries with two
// ids.
uint32_t EventListeners::listen(std::string event, uint32_t handler) {
  const uint32_t id = next_id_++;
  listeners_.push_back({id, std::move(event), handler});
  return id;
}

void EventListeners::unlisten(std::string_view event, uint32_t id) {
  // Only an entry matching both id and event is removed; an unknown pair changes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

std::vector<EventListeners::Listener> EventListeners::for_event(std::string_view event) const {
  std::vector<Listener> out;
  for (const auto& l : listeners_) {
    if (l.event == event) out.push_back(l);
  }
  return out;
}

Result<ListenArgs, std::string> read_listen_args(std::string_view command, const Value& args) {
  ListenArgs a;
  PX_ASSIGN(a.event, required_string(command, args, "event"));
  if (!valid_event_name(a.event))
    return Err{commands::invalid_args_text(
        command, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")};
  PX_ASSIGN(a.handler, required_u32(command, args, "handler"));
  return a;
}

Result<UnlistenArgs, std::string> read_unlisten_args(std::string_view command, const Value& args) {
  UnlistenArgs a;
  PX_ASSIGN(a.event, required_string(command, args, "event"));
  PX_ASSIGN(a.event_id, required_u32(command, args, "eventId"));
  return a;
}

Result<DialogOptions, std::string> read_dialog_options(std::string_view command, const Value& args) {
  DialogOptions o;
  const Value* v = args.is_object() ? args.find("options") : nullptr;
  // Absent or null options give the defaults; the first bad field or filter fails the whole call.
  if (v == nullptr || v->is_null()) return o;
  if (!v->is_object())
    return Err{commands::invalid_args_text(command, "options", json::invalid_type(*v, "struct DialogOptions"))};
  PX_ASSIGN(o.title, optional_string(command, *v, "title"));
  PX_ASSIGN(o.multiple, optional_bool(command, *v, "multiple"));
  PX_ASSIGN(o.directory, optional_bool(command, *v, "directory"));
  PX_ASSIGN(o.default_path, optional_string(command, *v, "defaultPath"));
  if (const Value* f = v->find("filters"); f != nullptr && !f->is_null()) {
    if (!f->is_array())
      return Err{commands::invalid_args_text(command, "options", json::invalid_type(*f, "a sequence"))};
    for (const Value& item : f->items) {
      if (!item.is_object())
        return Err{commands::invalid_args_text(command, "options", json::invalid_type(item, "struct Filter"))};
      FileFilter filter;
      const Value* name = item.find("name");
      if (name == nullptr) return Err{commands::invalid_args_text(command, "options", "missing field `name`")};
      auto n = json::read_string(*name);
      if (!n.ok()) return Err{commands::invalid_args_text(command, "options", n.error())};
      filter.name = std::move(n).value();
      const Value* exts = item.find("extensions");
      if (exts == nullptr) return Err{commands::invalid_args_text(command, "options", "missing field `extensions`")};
      auto list = json::read_string_list(*exts);
      if (!list.ok()) return Err{commands::invalid_args_text(command, "options", list.error())};
      filter.extensions = std::move(list).value();
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

std::string extension_pattern(std::string_view extension) {
  // "Md" gives "*.[mM][dD]" and "a?" gives "*.[aA][?]": ASCII letters get both cases, glob
  // specials are bracketed literally, and other bytes are copied.
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
      const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
      out += '[';
      out += l;
      out += u;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string dialog_answer_json(const std::vector<std::string>& paths, bool multiple) {
  // No paths gives null even for a multiple choice; a single choice keeps only the first path.
  if (paths.empty()) return "null";
  if (!multiple) return json_string(paths.front());
  std::string out;
  json::write_string_array(out, paths);
  return out;
}

Result<OpenUrlArgs, std::string> read_open_url_args(std::string_view command, const Value& args) {
  OpenUrlArgs a;
  PX_ASSIGN(a.url, required_string(command, args, "url"));
  // args is an object here, as required_string fails otherwise. Only the presence of a non-null
  // "with" is kept, not its value.
  if (const Value* w = args.find("with"); w != nullptr && !w->is_null()) a.with_program = true;
  return a;
}

bool allow_media_capture(const MediaRequest& r) {
  // Audio alone is allowed; a request that also asks for video or the display is refused.
  return r.audio && !r.video && !r.display && on_app_origin(r.page_url);
}

Navigation decide_navigation(const NavigationRequest& r) {
  // Only a user's click with button 0 or 1 and no alt or meta sends an in-scope URL out. Any other
  // such navigation falls through and, being off the app origin, is refused.
  if (r.link_click && r.user_gesture && r.mouse_button <= 1 && !r.alt_or_meta && url_in_opener_scope(r.url))
    return Navigation::OpenExternally;
  if (on_app_origin(r.url) || r.url == "about:srcdoc") return Navigation::Allow;
  return Navigation::Refuse;
}

}  // namespace pelvarix::platform
