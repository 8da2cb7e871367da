// The dev host's HTTP server on 127.0.0.1: the built page with the bridge
// script, /__ipc/<command>, /att/<id>, events as Server-Sent Events and
// test hooks under /__devhost/. Every request needs the per-run secret.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/state/app_state.h"
#include "app/state/shell_port.h"

namespace pelvarix::devhost {

struct Options {
  std::filesystem::path dist;
  unsigned short port = 0;
  std::string secret;
};

class Host;

// The shell as the commands see it: events go to the page over SSE.
std::unique_ptr<state::ShellPort> make_shell(Host& host, std::filesystem::path cache_dir);

class Host {
 public:
  Host(Options options, state::AppState& state);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void set_shell(state::ShellPort* shell);
  // Binds the port; answers the bound port.
  unsigned short bind();
  // Accepts connections until the process ends.
  void run();

  // Sends {"event", "payload"} to every connected page.
  void broadcast(std::string_view event, std::string payload_json);
  // Notes a call of the shell for the test log.
  void record(std::string_view kind, std::string json_value);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvarix::devhost
