// Pure rules of the page bridge: who may send commands, how a command name
// travels in the path, the six shell commands the page may call, the event
// listeners, dialog options and the navigation policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/request.h"
#include "core/json/value.h"
#include "core/util/result.h"

namespace pelvarix::platform {

// The prefix of the command path on the app origin.
inline constexpr std::string_view kIpcPrefix = "/__ipc/";

// True when the URL lies on the app origin ("pelvarix://localhost").
bool on_app_origin(std::string_view url);

// A command may run only when it comes from the main view whose page is on
// the app origin, and the request names the app origin as its sender: its
// Origin header when it has one (WebKit sends it for cross-origin requests),
// else its Referer.
bool ipc_sender_allowed(bool from_main_view, std::string_view page_url, std::optional<std::string_view> origin,
                        std::optional<std::string_view> referer);

// "%XX" decoded by pelvarix::percent_decode (nothing when a "%" is broken),
// and nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);
// The command name of an IPC path ("/__ipc/<URI-encoded name>").
std::optional<std::string> command_from_ipc_path(std::string_view path);

// A JSON string holding the text (the body of a failure answer).
std::string json_string(std::string_view text);

// The body of a request as the shell hands it over.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `size` bytes into `buffer`: how many, 0 at the end of the body,
  // or the failure's text.
  virtual Result<size_t, std::string> read(char* buffer, size_t size) = 0;
};

// An IPC request that is answered without running the command.
struct BodyFailure {
  int status = 400;
  std::string message;
  bool operator==(const BodyFailure&) const = default;
};

// Reads the whole body of a request for `command` within the command's
// body limit: a declared length above it is refused before anything is
// read, a body that grows above it as soon as it does (413). A failed read
// is a failure (400), never the end of the body.
Result<std::string, BodyFailure> read_request_body(std::string_view command, BodySource& in,
                                                   std::optional<uint64_t> declared_length);

// The command request of an IPC call, its responder still unset: raw bytes
// with the headers for "application/octet-stream", JSON arguments otherwise
// (an empty body counts as "{}"). Nothing is dispatched when the body
// cannot be read whole.
Result<commands::Request, BodyFailure> command_request(const std::string& command, BodySource& in,
                                                       std::optional<uint64_t> declared_length,
                                                       std::string_view content_type, commands::Headers headers);

// The window-shell commands that the page may invoke.
enum class ShellCommand { Listen, Unlisten, DialogOpen, DialogSave, OpenUrl, DroppedFiles };
// True for the names of the shell's own commands ("plugin:…").
bool is_shell_command_name(std::string_view name);
// One of the six, or nothing for every other shell command.
std::optional<ShellCommand> allowed_shell_command(std::string_view name);
// "Command {name} not allowed by ACL"
std::string not_allowed_text(std::string_view name);

// The opener's scope: "mailto:", "tel:", "http://" and "https://" addresses.
bool url_in_opener_scope(std::string_view url);
// The address as handed to the system's opener: a "mailto:" address loses
// every header field that names a file to attach ("attach", "attachment",
// in any case or percent-encoding, also hidden behind ";", "?" or "#"
// inside a field), since some mail programs attach that file.
std::string url_for_opener(std::string_view url);
// "Not allowed to open url {url}"
std::string url_refused_text(std::string_view url);

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The page's event subscriptions (main thread only).
class EventListeners {
 public:
  struct Listener {
    uint32_t id;
    std::string event;
    uint32_t handler;  // the page's callback id
  };
  uint32_t listen(std::string event, uint32_t handler);
  void unlisten(std::string_view event, uint32_t id);
  std::vector<Listener> for_event(std::string_view event) const;
  void clear() { listeners_.clear(); }

 private:
  std::vector<Listener> listeners_;
  uint32_t next_id_ = 1;
};

// Arguments of "plugin:event|listen" and "plugin:event|unlisten".
struct ListenArgs {
  std::string event;
  uint32_t handler = 0;
};
Result<ListenArgs, std::string> read_listen_args(std::string_view command, const json::Value& args);
struct UnlistenArgs {
  std::string event;
  uint32_t event_id = 0;
};
Result<UnlistenArgs, std::string> read_unlisten_args(std::string_view command, const json::Value& args);

// Options of the open and save dialogs.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct DialogOptions {
  std::optional<std::string> title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};
Result<DialogOptions, std::string> read_dialog_options(std::string_view command, const json::Value& args);
// A case-insensitive glob for an extension ("*" for every file).
std::string extension_pattern(std::string_view extension);
// null when cancelled; a list for a multiple choice, else one path.
std::string dialog_answer_json(const std::vector<std::string>& paths, bool multiple);

// Arguments of "plugin:opener|open_url".
struct OpenUrlArgs {
  std::string url;
  bool with_program = false;  // `with` named a program
};
Result<OpenUrlArgs, std::string> read_open_url_args(std::string_view command, const json::Value& args);

// The navigation policy of the main view.
enum class Navigation { Allow, OpenExternally, Refuse };
struct NavigationRequest {
  std::string_view url;
  bool link_click = false;  // a link followed or a new window asked for by a click
  bool user_gesture = false;
  unsigned mouse_button = 0;
  bool alt_or_meta = false;
};
Navigation decide_navigation(const NavigationRequest& request);

// A media capture request of the main view: only the microphone, and only
// for the page on the app origin.
struct MediaRequest {
  std::string_view page_url;
  bool audio = false;
  bool video = false;
  bool display = false;
};
bool allow_media_capture(const MediaRequest& request);

}  // namespace pelvarix::platform
