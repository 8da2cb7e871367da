// pelvarix-devhost: serves the built page against the real command
// dispatcher and store on 127.0.0.1 and prints its address (with the
// per-run secret) on stdout.
//
//   PELVARIX_DATA_DIR=/tmp/daten pelvarix-devhost [--dist ui/dist] [--port N] [--exit-with-stdin]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/state/app_state.h"
#include "core/store/data_dir.h"
#include "core/store/seed.h"
#include "core/store/store.h"
#include "server.h"

namespace {

// Reads 16 random bytes and hex-encodes them into a 32-character lowercase string. A short or
// failed read leaves the stream false and ends the process with exit code 1.
std::string random_secret() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!in) {
    std::fprintf(stderr, "devhost: /dev/urandom nicht lesbar\n");
    std::exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xa7 yields "a7".
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvarix;
  devhost::Options options;
  options.dist = PELVARIX_DEFAULT_DIST;
  bool exit_with_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --dist and --port consume the next argument, so either one given last falls through to the
    // usage message.
    if (a == "--dist" && i + 1 < argc) {
      options.dist = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      options.port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (a == "--exit-with-stdin") {
      exit_with_stdin = true;
    } else {
      std::fprintf(stderr, "usage: pelvarix-devhost [--dist DIR] [--port N] [--exit-with-stdin]\n");
      return 2;
    }
  }
  // Ignoring SIGPIPE makes writes to a closed connection fail with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  options.secret = random_secret();

  const auto dir = resolve_data_dir(system_data_dir_inputs());
  auto opened = Store::open(dir);
  if (!opened.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().text().c_str());
    return 1;
  }
  Store store = std::move(opened).value();
  if (auto seeded = seed_if_needed(store); !seeded.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", seeded.error().text().c_str());
    return 1;
  }
  // The store is moved into the app state, and the local store is not used after this.
  state::AppState state(std::move(store));

  devhost::Host host(options, state);
  auto shell = devhost::make_shell(host, dir / ".devhost-cache");
  // The host holds only a raw pointer to the shell, which lives until the end of main and so
  // outlasts host.run().
  host.set_shell(shell.get());
  unsigned short port = 0;
  try {
    // bind reports failure by throwing, and the port it returns is the one printed in the address
    // below.
    port = host.bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devhost: %s\n", e.what());
    return 1;
  }

  if (exit_with_stdin) {
    // Drains stdin until end of file or an error, then calls _Exit, which ends the process at once
    // without running destructors. Closing the parent's end of the pipe therefore stops the host.
    std::thread([] {
      char buf[256];
      while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
      }
      std::_Exit(0);
    }).detach();
  }

  std::fprintf(stderr, "devhost: Datenordner %s, Seite aus %s\n", dir.c_str(), options.dist.c_str());
  std::printf("http://127.0.0.1:%u/__devhost/enter?secret=%s\n", port, options.secret.c_str());
  // The flush sends the address line to a piped reader before run() blocks.
  std::fflush(stdout);
  host.run();
  return 0;
}
