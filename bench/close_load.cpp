// Thousands of connections closed at once while /api/health is timed on
// another connection: how long the server keeps everyone else waiting while
// it ends them. Prints JSON.
//   close_load <path to pelvarix-server> [connections=5000] [rounds=3] [--idle]
// Each connection asks for /api/health once and then waits (--idle: sends
// nothing at all). The program raises its own descriptor limit to the hard
// limit; the server inherits it.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace pelvarix;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "close_load: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int open_descriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

// One plain connection; with `ask`, it has been answered once.
int open_connection(uint16_t port, bool ask) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  if (!ask) return fd;
  static const char kRequest[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) fail("send");
  std::string got;
  char buf[1024];
  // The answer is small: read until its body has come.
  while (got.find("\"ok\"}") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("no answer on a held connection");
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

struct Sample {
  double start_ms;  // from the prober's start
  double took_ms;
};

struct Round {
  bench::Stats before, during;
  double closing_ms = 0;  // the client's close() calls
  double drained_ms = 0;  // until the server's descriptors were back
  double worst_at_ms = 0;
};

// Descriptors are counted with a little slack: the server's own (database
// readers, timers) may come and go.
constexpr int kSlack = 8;

Round run_round(const bench::ServerProcess& server, int base_fds, int connections, bool idle) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) fds.push_back(open_connection(server.port, !idle));
  // Wait until the server holds them all.
  const auto wait_start = Clock::now();
  while (open_descriptors(server.pid) < base_fds + connections - kSlack) {
    if (ms_between(wait_start, Clock::now()) > 30'000) fail("the server did not take every connection");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  std::thread prober([&] {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port));
    beast::flat_buffer buf;
    while (!stop) {
      http::request<http::empty_body> req{http::verb::get, "/api/health", 11};
      req.set(http::field::host, "127.0.0.1");
      const auto start = Clock::now();
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buf, res);
      const double took = ms_between(start, Clock::now());
      if (res.result_int() != 200) fail("health answered " + std::to_string(res.result_int()));
      {
        std::lock_guard lock(mu);
        samples.push_back({ms_between(t0, start), took});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Round r;
  const auto closing = Clock::now();
  for (int fd : fds) close(fd);
  r.closing_ms = ms_between(closing, Clock::now());
  while (open_descriptors(server.pid) > base_fds + kSlack && ms_between(closing, Clock::now()) < 30'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.drained_ms = ms_between(closing, Clock::now());
  // Go on a little past the drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  prober.join();

  // A request belongs to the close when it ended after the first close().
  const double close_ms = ms_between(t0, closing);
  std::vector<double> before, during;
  double worst = -1;
  for (const auto& s : samples) {
    if (s.start_ms + s.took_ms < close_ms) {
      before.push_back(s.took_ms);
    } else if (s.start_ms <= close_ms + r.drained_ms + 500) {
      during.push_back(s.took_ms);
      if (s.took_ms > worst) {
        worst = s.took_ms;
        r.worst_at_ms = s.start_ms - close_ms;
      }
    }
  }
  r.before = bench::summarize(before);
  r.during = bench::summarize(during);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: close_load <pelvarix-server> [connections=5000] [rounds=3] [--idle]\n");
    return 2;
  }
  std::vector<std::string> rest(argv + 2, argv + argc);
  bool idle = false;
  std::vector<std::string> numbers;
  for (const auto& a : rest) {
    if (a == "--idle") {
      idle = true;
    } else {
      numbers.push_back(a);
    }
  }
  const int connections = numbers.size() > 0 ? std::stoi(numbers[0]) : 5000;
  const int rounds = numbers.size() > 1 ? std::stoi(numbers[1]) : 3;

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(connections) + 200) {
    fail("the descriptor limit (" + std::to_string(lim.rlim_cur) + ") is too low for " + std::to_string(connections) +
         " connections; raise the hard limit (ulimit -Hn)");
  }

  bench::ScratchDir dir;
  const bench::ServerProcess server = bench::start_server(argv[1], (dir.path() / "server.db").string());
  // Once answered, the server holds what it keeps open between requests.
  close(open_connection(server.port, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int base_fds = open_descriptors(server.pid);
  std::printf("{\"connections\":%d,\"idle\":%s,\"rounds\":[\n", connections, idle ? "true" : "false");
  std::vector<double> worst, median;
  for (int i = 0; i < rounds; ++i) {
    const Round r = run_round(server, base_fds, connections, idle);
    worst.push_back(r.during.max_ms);
    median.push_back(r.during.median_ms);
    std::printf(" {\"closing_ms\":%.1f,\"server_drained_ms\":%.1f,\"worst_at_ms\":%.1f,\n  \"health_before\":%s,\n"
                "  \"health_during\":%s}%s\n",
                r.closing_ms, r.drained_ms, r.worst_at_ms, bench::to_json(r.before).c_str(),
                bench::to_json(r.during).c_str(), i + 1 < rounds ? "," : "");
    std::fflush(stdout);
  }
  const bench::Stats w = bench::summarize(worst);
  const bench::Stats m = bench::summarize(median);
  std::printf("],\"worst_ms_median_of_rounds\":%.3f,\"worst_ms_max\":%.3f,\"median_ms_median_of_rounds\":%.3f}\n",
              w.median_ms, w.max_ms, m.median_ms);
  bench::stop_server(server);
  return 0;
}
