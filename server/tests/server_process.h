// The server program in a process of its own, for tests that need a real
// second process (PELVARIX_SERVER_BIN names the built program).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace pelvarix::server::testing {

// The program in a process of its own, its error output on a pipe whose
// first line (the port) is read; `fd_limit` > 0 sets a hard limit of open
// files. With `keep_log` false the pipe is closed after that line.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  int log = -1;
  std::filesystem::path dir;

  ServerProcess(std::vector<std::string> extra, rlim_t fd_limit, bool keep_log) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / ("pelvarix-proc-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::vector<std::string> args = {PELVARIX_SERVER_BIN, "--listen", "127.0.0.1:0", "--db",
                                     (dir / "server.db").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (fd_limit > 0) {
        rlimit lim{fd_limit, fd_limit};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char ch = 0;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &ch, 1) == 1) line += ch;
    if (keep_log) {
      log = out[0];
    } else {
      close(out[0]);
    }
    port = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid > 0 && running()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (log >= 0) close(log);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // False once the process has ended; `signal` then holds what ended it.
  bool running(int* signal = nullptr) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) return true;
    if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    pid = -1;
    return false;
  }
};

}  // namespace pelvarix::server::testing
