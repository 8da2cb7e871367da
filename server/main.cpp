// pelvarix-server: the sync server.
#include <csignal>
#include <cstdio>

#include "server/src/config.h"
#include "server/src/server.h"

int main(int argc, char** argv) {
  using namespace pelvarix::server;
  // A closed log pipe or peer is an error on that write, never the end of
  // the server.
  std::signal(SIGPIPE, SIG_IGN);
  bool help = false;
  auto cfg = parse_args(argc, argv, help);
  if (!cfg.ok()) {
    std::fputs(cfg.error().c_str(), help ? stdout : stderr);
    if (!help) std::fputc('\n', stderr);
    return help ? 0 : 2;
  }
  auto server = Server::start(std::move(*cfg));
  if (!server.ok()) {
    std::fprintf(stderr, "pelvarix-server: %s\n", server.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "pelvarix-server: listening on port %u\n", static_cast<unsigned>((*server)->port()));
  (*server)->wait();
  (*server)->stop();
  return 0;
}
