// Load benchmark of pelvarix-server on PostgreSQL with several processes:
// a private PostgreSQL cluster, N server processes on one fresh database, and
// many simulated devices (accounts × devices, spread round-robin over the
// processes) that push 1–3 small note changes and pull since their last
// revision, over keep-alive connections driven by a few client threads.
// Afterwards it checks that no request failed, that every device holds what
// its account holds, and that every account holds the last version of every
// note its devices wrote, with no record twice. Prints JSON, one run per
// process count. Not part of `make test`.
//   cluster_load <pelvarix-server> [--processes 1,3] [--seconds 120] [--accounts 100]
//                [--devices 10] [--pause-ms 100-400] [--client-threads 4] [--server-threads 4]
//                [--pushing 100]
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <utility>

#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/http_client.h"
#include "bench/timing.h"
#include "core/json/records.h"
#include "core/json/value.h"

#ifndef PELVARIX_PG_SCRIPT
#define PELVARIX_PG_SCRIPT "server/tests/pg/postgres.sh"
#endif

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace pelvarix;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Everything started here, stopped again on every way out.

struct Started {
  // Guards all three fields, since the signal thread, failing threads and main may all stop things
  // at once.
  std::mutex mu;
  // Pids of forked server processes; stop_servers empties it under the lock, so each one is
  // signalled and reaped at most once.
  std::vector<pid_t> servers;
  std::string pg_state;  // state file of the cluster, empty when none
  std::string scratch;   // folder of logs and the state file
};
// Global so that fail() and the signal thread can find everything started, from any thread.
Started g_started;
// Set by the first way out (a failure, a signal, the end); whoever sets it
// cleans up and ends the program, any other waits for that.
std::atomic<bool> g_ending{false};

// Where every thread that lost the race for g_ending parks until the winner ends the process.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Runs the PostgreSQL helper script with a command ("start" or "stop") and the state file, and
// waits for it to finish.
void run_script(const std::string& cmd, const std::string& state) {
  const pid_t pid = fork();
  if (pid == 0) {
    // main blocks the stop signals, and the mask survives fork and exec; clearing it lets the
    // script react to them normally.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The script names the port on stdout; the JSON goes there.
    dup2(2, 1);
    execl("/bin/bash", "bash", PELVARIX_PG_SCRIPT, cmd.c_str(), state.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed; _exit avoids running this program's cleanup in the child.
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

// Sends SIGTERM to all servers first and only then waits for each, so they shut down in parallel
// instead of one after another.
void stop_servers() {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(g_started.mu);
    pids.swap(g_started.servers);
  }
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
  }
}

// Order matters: servers go before the cluster they use, and the scratch folder, which holds the
// state file, goes last.
void stop_everything() {
  stop_servers();
  std::string state;
  {
    std::lock_guard lock(g_started.mu);
    state.swap(g_started.pg_state);
  }
  // Empty when no cluster was recorded or a previous call already stopped it.
  if (!state.empty()) run_script("stop", state);
  std::lock_guard lock(g_started.mu);
  if (!g_started.scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_started.scratch, ec);
  }
}

// The first caller cleans up and exits with 1; fflush(nullptr) is needed because _Exit does not
// flush stdio buffers or run destructors.
[[noreturn]] void fail(const std::string& what) {
  if (g_ending.exchange(true)) wait_for_the_end();
  std::fprintf(stderr, "cluster_load: %s\n", what.c_str());
  stop_everything();
  std::fflush(nullptr);
  std::_Exit(1);
}

// ---------------------------------------------------------------------------
// PostgreSQL from the side: a fresh database per run, checks, wait sampling.

struct Pg {
  PGconn* c = nullptr;
  // Connects at construction; a failed connection ends the whole program through fail().
  explicit Pg(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) fail(std::string("PostgreSQL: ") + PQerrorMessage(c));
    // Discards server notices such as those from DROP DATABASE IF EXISTS, so they do not reach
    // stderr.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  }
  ~Pg() { PQfinish(c); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;
  // Rows of text values.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    // Command results are accepted too, so DDL like CREATE DATABASE goes through the same call;
    // any other status ends the program.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      const std::string msg = PQerrorMessage(c);
      PQclear(r);
      fail("PostgreSQL: " + msg);
    }
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      rows.emplace_back();
      // SQL NULL comes back from PQgetvalue as an empty string, which the callers treat as "none".
      for (int j = 0; j < PQnfields(r); ++j) rows.back().emplace_back(PQgetvalue(r, i, j));
    }
    PQclear(r);
    return rows;
  }
};

std::string with_database(const std::string& url, const std::string& db) {
  return url.substr(0, url.rfind('/') + 1) + db;
}

// What the database's backends do, sampled every 20 ms during the load.
struct WaitSampler {
  // Set by finish(); the sampling thread checks it between samples, so it stops within about 20 ms
  // plus one query.
  std::atomic<bool> stop{false};
  std::thread t;
  int64_t samples = 0;
  // Sums over all samples of backends in each state; divided by `samples` they give the mean
  // number of backends per sample.
  double active = 0, lock_wait = 0, idle_in_txn = 0, io_wait = 0, other_wait = 0;
  // JSON members for the five most frequent "type:event" waits, filled only when the thread ends.
  std::string top_waits;

  void start(const std::string& url, const std::string& db) {
    // The thread opens its own connection and counts only client backends of the load database,
    // leaving out its own session.
    t = std::thread([this, url, db] {
      Pg pg(url);
      std::map<std::string, int64_t> waits;
      const std::string sql =
          "SELECT state, coalesce(wait_event_type, ''), coalesce(wait_event, '') FROM pg_stat_activity "
          "WHERE datname = '" + db + "' AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
      while (!stop) {
        for (const auto& row : pg.query(sql)) {
          // Active backends are classified by wait type: Lock, then IO or LWLock, then anything
          // else except Client; an empty type means it was running.
          if (row[0] == "active") {
            active += 1;
            if (row[1] == "Lock") {
              lock_wait += 1;
            } else if (row[1] == "IO" || row[1] == "LWLock") {
              io_wait += 1;
            } else if (!row[1].empty() && row[1] != "Client") {
              other_wait += 1;
            }
            // Every wait is also counted by its full "type:event" name for the top list.
            if (!row[1].empty()) ++waits[row[1] + ":" + row[2]];
          } else if (row[0] == "idle in transaction") {
            idle_in_txn += 1;
          }
        }
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::vector<std::pair<int64_t, std::string>> by_count;
      for (const auto& [k, v] : waits) by_count.emplace_back(v, k);
      // Sorting the (count, name) pairs in reverse puts the highest counts first.
      std::sort(by_count.rbegin(), by_count.rend());
      for (size_t i = 0; i < by_count.size() && i < 5; ++i) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s\"%s\":%.2f", i ? "," : "", by_count[i].second.c_str(),
                      samples ? static_cast<double>(by_count[i].first) / static_cast<double>(samples) : 0.0);
        top_waits += buf;
      }
    });
  }
  // Must be called before reading any counter: the thread writes them without a lock, and the join
  // makes them visible.
  void finish() {
    stop = true;
    if (t.joinable()) t.join();
  }
  // Mean per sample, 0 when nothing was sampled.
  double mean(double v) const { return samples ? v / static_cast<double>(samples) : 0; }
};

// ---------------------------------------------------------------------------
// CPU seconds of processes, from /proc.

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'; a missing process yields 0.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // state is field 3 of the line; utime and stime are 14 and 15.
  if (f.size() < 13) return 0;
  // f[0] is field 3, so f[11] and f[12] are fields 14 and 15 (user and system ticks), turned into
  // seconds with the tick rate.
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads field 4 (parent pid), which follows the state letter; 0 when the file cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The postmaster and its children (backends end with their connections, so
// this counts only those alive at the time of reading).
double postgres_cpu(pid_t postmaster) {
  // Scans every numeric /proc entry for direct children of the postmaster; children that already
  // exited are not counted.
  double sum = cpu_seconds(postmaster);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = std::stoi(name);
    if (parent_of(p) == postmaster) sum += cpu_seconds(p);
  }
  return sum;
}

// User plus system time of this whole program, covering the client threads, the sampler and the
// checks.
double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Busy and total jiffies of the whole machine.
std::pair<double, double> machine_jiffies() {
  // The first line of /proc/stat sums all CPUs; its ten columns are read in order.
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double v[10] = {};
  for (double& x : v) in >> x;
  double total = 0;
  for (double x : v) total += x;
  // Columns 3 and 4 (idle and iowait) are left out of busy time; the pair is differenced around
  // the load by the caller.
  return {total - v[3] - v[4], total};
}

// The three load averages formatted as a JSON array.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%.2f,%.2f,%.2f]", a, b, c);
  return buf;
}

// ---------------------------------------------------------------------------
// Server processes.

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
};

Server start_server(const std::string& exe, const std::string& url, int threads, const std::string& log) {
  // Port 0 lets the kernel pick a free port, which the server then writes to its log.
  std::vector<std::string> args = {exe,        "--listen", "127.0.0.1:0", "--db",      url,
                                   "--quiet",  "--threads", std::to_string(threads),  "--auth-attempts",
                                   "100000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A log of an earlier run must not name its port.
  std::error_code gone;
  // Removing the old log first means any "listening on port" line found later comes from this
  // process.
  std::filesystem::remove(log, gone);
  // Taken before fork so the child can tell whether this program already died before the death
  // signal was set.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Ends with this program, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, the death signal would never come, so the child
    // leaves at once.
    if (getppid() != parent) _exit(1);
    FILE* f = std::fopen(log.c_str(), "w");
    // The server's stderr goes to the log, where start_server looks for its port.
    if (f) dup2(fileno(f), 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  {
    std::lock_guard lock(g_started.mu);
    // Recorded before waiting for the port, so a failure during the wait still stops this server.
    g_started.servers.push_back(pid);
  }
  Server s;
  s.pid = pid;
  // 600 polls of 50 ms give the 30 s stated in the final failure.
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const auto k = line.find("listening on port ");
      if (k != std::string::npos) {
        // 18 is the length of "listening on port ", so the number right after it is parsed.
        s.port = static_cast<uint16_t>(std::stoi(line.substr(k + 18)));
        return s;
      }
    }
    int status = 0;
    // WNOHANG detects a server that already exited, and its whole log goes into the failure
    // message.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream again(log);
      std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
      fail("server did not start (exit status " + std::to_string(WEXITSTATUS(status)) + "): " + all);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("server did not report its port within 30 s");
}

// ---------------------------------------------------------------------------
// A blocking client for setup and the final checks.

using Conn = bench::HttpConn;
using bench::changes_with;
using bench::sync_body;
using bench::token_of;

// What a note holds that the checks compare.
struct Version {
  int64_t updated_at = 0;
  std::string content;
  // Two versions match only if both the timestamp and the content are equal.
  bool operator==(const Version&) const = default;
};

// The notes of a sync reply; false when the reply is not a valid one.
struct Pulled {
  int64_t rev = 0;
  std::vector<std::pair<std::string, Version>> notes;
};

// Requires an integer "rev" and an array "changes.notes" whose entries all have id, updatedAt and
// content; one incomplete note rejects the whole reply.
std::optional<Pulled> read_reply(const std::string& body) {
  auto v = json::parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* rev = v->find("rev");
  const json::Value* changes = v->find("changes");
  const json::Value* notes = changes ? changes->find("notes") : nullptr;
  if (!rev || rev->kind != json::Value::Kind::Int || !notes || !notes->is_array()) return std::nullopt;
  Pulled p;
  p.rev = rev->i;
  for (const auto& n : notes->items) {
    const json::Value* id = n.find("id");
    const json::Value* at = n.find("updatedAt");
    const json::Value* content = n.find("content");
    if (!id || !at || !content) return std::nullopt;
    p.notes.emplace_back(id->s, Version{at->i, content->s});
  }
  return p;
}

// ---------------------------------------------------------------------------
// The simulated devices.

struct Options {
  std::string server_exe;
  // One run per entry, in the given order; a count may appear more than once.
  std::vector<int> processes = {1, 3};
  int seconds = 120;
  int accounts = 100;
  int devices = 10;  // per account
  // Pauses between a device's rounds are drawn uniformly from this range in milliseconds.
  int pause_min = 100, pause_max = 400;
  int client_threads = 4;
  int server_threads = 4;
  int pushing = 100;  // percent of rounds that push changes; the others only pull
};

struct Device {
  explicit Device(net::io_context& ioc) : strand(net::make_strand(ioc)) {}
  // The connection's timeouts and this device's handlers run one at a time.
  net::strand<net::io_context::executor_type> strand;
  // Global index over all devices, used in note ids and the random seed.
  int index = 0;
  int account = 0;
  // Index into the port list: the server process this device talks to.
  size_t process = 0;
  std::string token;
  std::unique_ptr<beast::tcp_stream> stream;
  std::unique_ptr<net::steady_timer> timer;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // Re-emplaced before every read, since a parser reads one message only.
  std::optional<http::response_parser<http::string_body>> parser;
  std::mt19937 rng;
  // Revision of the last accepted reply, sent with the next sync so only newer changes come back.
  int64_t since = 0;
  // Per-device updatedAt counter, incremented for every pushed note, so a device's later writes
  // always carry larger timestamps.
  int64_t stamp = 0;
  Clock::time_point sent;
  int pushed_now = 0;
  // Set for the last pull: no push, no latency sample, and no further round after it.
  bool final_round = false;
  int final_tries = 0;
  // Results.
  std::vector<float> latencies_ms;
  int64_t syncs = 0, pushed = 0, pulled = 0;
  int64_t errors = 0, transport_errors = 0, duplicates = 0, rev_backwards = 0;
  int64_t slow = 0, slow_first = 0;  // syncs over 2 s, and of those a device's first
  std::string first_error;
  std::unordered_map<std::string, Version> written;  // own notes, last version
  std::unordered_map<std::string, Version> replica;  // everything it holds
};

// Drives every device asynchronously on one io_context; handlers capture Device by reference, so
// devices must not move while it runs.
class Load {
 public:
  Load(net::io_context& ioc, const std::vector<uint16_t>& ports, const Options& o, Clock::time_point deadline)
      : ioc_(ioc), ports_(ports), o_(o), deadline_(deadline) {}

  void start(Device& d) {
    // Stream and timer run on the device's strand, so its handlers never run at the same time
    // across client threads.
    d.stream = std::make_unique<beast::tcp_stream>(d.strand);
    d.timer = std::make_unique<net::steady_timer>(d.strand);
    connect(d, [this, &d] {
      // Spread the first rounds over one pause.
      std::uniform_int_distribution<int> first(0, o_.pause_max);
      wait_then_sync(d, std::chrono::milliseconds(first(d.rng)));
    });
  }

  // One last pull after the load, so the device holds everything.
  void final_pull(Device& d) {
    d.final_round = true;
    sync(d);
  }

 private:
  template <class F>
  void connect(Device& d, F&& then) {
    // Limits each connect attempt to 30 s.
    d.stream->expires_after(std::chrono::seconds(30));
    d.stream->async_connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), ports_[d.process]),
        [this, &d, then = std::forward<F>(then)](beast::error_code ec) {
          if (ec) {
            // Each failed attempt is counted as an error; the device retries every 100 ms with a
            // fresh stream until it connects.
            error(d, 0, "connect: " + ec.message());
            d.timer->expires_after(std::chrono::milliseconds(100));
            d.timer->async_wait([this, &d, then](beast::error_code) {
              d.stream = std::make_unique<beast::tcp_stream>(d.strand);
              connect(d, then);
            });
            return;
          }
          then();
        });
  }

  void wait_then_sync(Device& d, std::chrono::milliseconds pause) {
    d.timer->expires_after(pause);
    d.timer->async_wait([this, &d](beast::error_code ec) {
      // Returns on cancellation or after the deadline; once every device has stopped this way,
      // ioc.run() runs out of work and returns.
      if (ec) return;
      if (Clock::now() >= deadline_) return;
      sync(d);
    });
  }

  void next(Device& d) {
    // The final pull is a single sync, so no further round is scheduled.
    if (d.final_round) return;
    std::uniform_int_distribution<int> pause(o_.pause_min, o_.pause_max);
    wait_then_sync(d, std::chrono::milliseconds(pause(d.rng)));
  }

  void sync(Device& d) {
    std::string notes;
    d.pushed_now = 0;
    std::uniform_int_distribution<int> percent(0, 99);
    // With --pushing 30 about 30 of every 100 rounds push; the final round never does.
    if (!d.final_round && percent(d.rng) < o_.pushing) {
      std::uniform_int_distribution<int> batch(1, 3);
      std::uniform_int_distribution<int> pick(0, 19);
      const int n = batch(d.rng);
      for (int i = 0; i < n; ++i) {
        // Twenty notes per device.
        const int k = pick(d.rng);
        Note note;
        // Ids combine account, global device index and one of 20 slots, so devices never write
        // each other's notes and a slot is overwritten on reuse.
        note.id = "a" + std::to_string(d.account) + "-d" + std::to_string(d.index) + "-n" + std::to_string(k);
        note.notebook_id = "nb";
        note.title = "Notiz " + std::to_string(k);
        note.updated_at = ++d.stamp;
        note.content = "<p>Stand " + std::to_string(d.stamp) + " von " + note.id + "</p>";
        note.text = "Stand " + std::to_string(d.stamp);
        note.created_at = 1'700'000'000'000;
        // Recorded before sending, so a push whose request fails still counts as written and shows
        // up later as lost or stale if the server never kept it.
        d.written[note.id] = Version{note.updated_at, note.content};
        d.replica[note.id] = Version{note.updated_at, note.content};
        if (!notes.empty()) notes += ',';
        notes += json::to_json(note);
        ++d.pushed_now;
      }
    }
    d.req = {http::verb::post, "/api/sync", 11};
    d.req.set(http::field::host, "127.0.0.1");
    d.req.set(http::field::content_type, "application/json");
    d.req.set(http::field::authorization, "Bearer " + d.token);
    // The device's last revision goes in with the notes, which may be none for a pull-only round.
    d.req.body() = sync_body(d.since, changes_with("", notes));
    d.req.prepare_payload();
    d.sent = Clock::now();
    // One 60 s limit covers both the write and the read of the answer.
    d.stream->expires_after(std::chrono::seconds(60));
    http::async_write(*d.stream, d.req, [this, &d](beast::error_code ec, size_t) {
      if (ec) return transport_failed(d, "write: " + ec.message());
      d.parser.emplace();
      // Raised well above the parser's default, so large pulls are not rejected while being read.
      d.parser->body_limit(1u << 30);
      http::async_read(*d.stream, d.buf, *d.parser, [this, &d](beast::error_code rec, size_t) {
        if (rec) return transport_failed(d, "read: " + rec.message());
        answered(d);
      });
    });
  }

  void answered(Device& d) {
    // Latency runs from just before the write until the whole answer has been parsed.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - d.sent).count();
    const auto& res = d.parser->get();
    const int status = static_cast<int>(res.result_int());
    std::optional<Pulled> reply;
    if (status == 200) reply = read_reply(res.body());
    if (!reply) {
      error(d, status, res.body().substr(0, 200));
      // A failed answer on a connection the server will not keep forces a new connection;
      // otherwise the next round goes on the same one.
      if (!res.keep_alive()) return reconnect(d);
      return next(d);
    }
    if (!d.final_round) {
      if (ms > 2000) {
        ++d.slow;
        // A slow sync that was the device's first is also counted separately.
        if (d.syncs == 0) ++d.slow_first;
      }
      d.latencies_ms.push_back(static_cast<float>(ms));
    }
    ++d.syncs;
    d.pushed += d.pushed_now;
    d.pulled += static_cast<int64_t>(reply->notes.size());
    // The server's revision must never go below what this device already saw.
    if (reply->rev < d.since) ++d.rev_backwards;
    std::unordered_set<std::string> ids;
    for (auto& [id, v] : reply->notes) {
      // An id appearing twice in one reply counts as a duplicate.
      if (!ids.insert(id).second) ++d.duplicates;
      auto& have = d.replica[id];
      // Keeps the held version unless the pulled one is at least as new, so an older copy never
      // replaces the device's own later write.
      if (v.updated_at >= have.updated_at) have = std::move(v);
    }
    d.since = reply->rev;
    next(d);
  }

  void transport_failed(Device& d, const std::string& what) {
    ++d.transport_errors;
    error(d, 0, what);
    reconnect(d);
  }

  // The buffer is cleared because leftover bytes belong to the dead connection.
  void reconnect(Device& d) {
    beast::error_code ignored;
    d.stream->socket().close(ignored);
    d.stream = std::make_unique<beast::tcp_stream>(d.strand);
    d.buf.clear();
    connect(d, [this, &d] {
      if (d.final_round) {
        // Counted as errors already; the checks after it will tell.
        if (++d.final_tries < 3) sync(d);
      } else {
        next(d);
      }
    });
  }

  void error(Device& d, int status, const std::string& what) {
    // Every error is counted, but only the first one's status and text are kept.
    if (d.errors++ == 0) d.first_error = std::to_string(status) + " " + what;
  }

  net::io_context& ioc_;
  // Held by reference: the port list and options must outlive the Load and every pending handler.
  const std::vector<uint16_t>& ports_;
  const Options& o_;
  Clock::time_point deadline_;
};

struct RunResult {
  std::string json;
  bool ok = false;
};

RunResult run(const Options& o, int processes, const std::string& base_url, pid_t postmaster,
              const std::filesystem::path& scratch) {
  // One database per process count, dropped first so a rerun starts from nothing.
  const std::string db = "load_p" + std::to_string(processes);
  {
    Pg admin(base_url);
    admin.query("DROP DATABASE IF EXISTS " + db);
    admin.query("CREATE DATABASE " + db);
  }
  const std::string url = with_database(base_url, db);

  std::vector<Server> servers;
  std::vector<uint16_t> ports;
  for (int p = 0; p < processes; ++p) {
    // One after the other: the first one creates the schema.
    static int started = 0;
    servers.push_back(start_server(o.server_exe, url, o.server_threads,
                                   (scratch / ("server-" + std::to_string(++started) + ".log")).string()));
    ports.push_back(servers.back().port);
  }

  // Accounts, registered in parallel over the processes, each with its
  // notebook.
  std::vector<std::string> tokens(static_cast<size_t>(o.accounts));
  {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    // Eight threads take account indices from a shared counter until all accounts are registered.
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int a = next++; a < o.accounts; a = next++) {
          // Account a registers on process a % count, spreading setup over all processes.
          Conn c(ports[static_cast<size_t>(a) % ports.size()]);
          auto r = c.post("/api/auth/register", R"({"email":"p)" + std::to_string(processes) + "-a" +
                                                    std::to_string(a) + R"(@example.org","password":"geheim1234"})");
          if (r.first != 200) fail("register: " + std::to_string(r.first) + " " + r.second);
          tokens[static_cast<size_t>(a)] = token_of(r.second);
          Notebook nb;
          nb.id = "nb";
          nb.name = "Notizen";
          nb.created_at = nb.updated_at = 1;
          // The notebook "nb" that every pushed note names is created in the account's first sync.
          r = c.post("/api/sync", sync_body(0, changes_with(json::to_json(nb), "")), tokens[static_cast<size_t>(a)]);
          if (r.first != 200) fail("first sync: " + std::to_string(r.first) + " " + r.second);
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  // The devices: those of one account round-robin over the processes. The
  // context outlives their connections.
  net::io_context ioc;
  const int n_devices = o.accounts * o.devices;
  // A deque keeps elements in place as it grows, which the handlers' references need.
  std::deque<Device> devices;  // stays in place: handlers hold references
  for (int i = 0; i < n_devices; ++i) {
    Device& d = devices.emplace_back(ioc);
    d.index = i;
    d.account = i / o.devices;
    // With 10 devices and 3 processes, device slots 0, 3, 6 and 9 of each account use process 0,
    // so one account's devices span processes.
    d.process = static_cast<size_t>(i % o.devices) % ports.size();
    d.token = tokens[static_cast<size_t>(d.account)];
    // Fixed seeds make the pause and note choices the same from run to run.
    d.rng.seed(static_cast<unsigned>(i) * 7919u + 17);
    d.stamp = 1'700'000'000'000;
    // Room for the most rounds possible, one per shortest pause; max(1, ...) avoids dividing by
    // zero.
    d.latencies_ms.reserve(static_cast<size_t>(o.seconds) * 1000 / std::max(1, o.pause_min));
  }

  WaitSampler sampler;
  sampler.start(base_url, db);
  std::vector<double> server_cpu0;
  // CPU baselines are taken just before the load so the differences cover only the load phase.
  for (const auto& s : servers) server_cpu0.push_back(cpu_seconds(s.pid));
  const double pg_cpu0 = postgres_cpu(postmaster);
  const double client_cpu0 = self_cpu();
  const auto jiffies0 = machine_jiffies();

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(o.seconds);
  Load load(ioc, ports, o, deadline);
  for (auto& d : devices) load.start(d);
  {
    std::vector<std::thread> ts;
    // Every client thread runs the same context; the strands keep each device's handlers in order.
    for (int t = 0; t < o.client_threads; ++t) ts.emplace_back([&] { ioc.run(); });
    for (auto& t : ts) t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<double> server_cpu;
  for (size_t i = 0; i < servers.size(); ++i) server_cpu.push_back(cpu_seconds(servers[i].pid) - server_cpu0[i]);
  const double pg_cpu = postgres_cpu(postmaster) - pg_cpu0;
  const double client_cpu = self_cpu() - client_cpu0;
  const auto jiffies1 = machine_jiffies();
  // Fraction of machine time that was busy; max(1.0, ...) avoids division by zero.
  const double machine_busy = (jiffies1.first - jiffies0.first) / std::max(1.0, jiffies1.second - jiffies0.second);
  const std::string load_after = load_average();
  // The sampler stops only after the load, so the final pulls are not sampled.
  sampler.finish();

  // Every device pulls once more; then each account's full feed must hold
  // every note its devices wrote, as last written, and each device must
  // hold exactly that.
  ioc.restart();
  for (auto& d : devices) load.final_pull(d);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < o.client_threads; ++t) ts.emplace_back([&] { ioc.run(); });
    for (auto& t : ts) t.join();
  }
  int64_t checked = 0, lost = 0, stale = 0, duplicates = 0, device_misses = 0, full_pull_errors = 0;
  for (int a = 0; a < o.accounts; ++a) {
    Conn c(ports[static_cast<size_t>(a) % ports.size()]);
    // A pull from revision 0 with no changes returns the account's full feed.
    auto r = c.post("/api/sync", sync_body(0, changes_with("", "")), tokens[static_cast<size_t>(a)]);
    auto reply = r.first == 200 ? read_reply(r.second) : std::nullopt;
    if (!reply) {
      ++full_pull_errors;
      continue;
    }
    std::unordered_map<std::string, Version> full;
    for (auto& [id, v] : reply->notes) {
      if (!full.emplace(id, v).second) ++duplicates;
    }
    for (int k = 0; k < o.devices; ++k) {
      // Same index layout as when the devices were made: account a owns devices a·devices to
      // a·devices + devices − 1.
      const Device& d = devices[static_cast<size_t>(a * o.devices + k)];
      for (const auto& [id, v] : d.written) {
        ++checked;
        auto it = full.find(id);
        if (it == full.end()) {
          // Lost when the feed lacks a note the device wrote; stale when it holds another version
          // than the device's last.
          ++lost;
        } else if (!(it->second == v)) {
          ++stale;
        }
      }
      // The device's own view, built from its pushes and incremental pulls.
      for (const auto& [id, v] : full) {
        auto it = d.replica.find(id);
        if (it == d.replica.end() || !(it->second == v)) ++device_misses;
      }
      // Notes the device holds beyond the feed's count are misses too.
      device_misses += static_cast<int64_t>(d.replica.size() > full.size() ? d.replica.size() - full.size() : 0);
    }
  }

  // Revisions in the database: unique, none above the counter.
  const auto revs = Pg(url).query(
      "SELECT count(*), count(DISTINCT rev), coalesce(max(rev), 0), (SELECT value FROM meta WHERE key = 'rev') "
      "FROM (SELECT rev FROM records UNION ALL SELECT rev FROM revocations) r");
  const int64_t rows = std::stoll(revs[0][0]), distinct = std::stoll(revs[0][1]), max_rev = std::stoll(revs[0][2]),
                counter = std::stoll(revs[0][3]);
  const bool revs_ok = rows == distinct && max_rev <= counter;

  // Servers stop before the drop; WITH (FORCE) ends any sessions left on the database.
  stop_servers();
  {
    Pg admin(base_url);
    admin.query("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }

  std::vector<double> all;
  int64_t syncs = 0, pushed = 0, pulled = 0, errors = 0, transport = 0, rev_backwards = 0, slow = 0, slow_first = 0;
  std::string first_error;
  for (const auto& d : devices) {
    all.insert(all.end(), d.latencies_ms.begin(), d.latencies_ms.end());
    // Counts only load-phase syncs, since the final pulls add no latency sample.
    syncs += static_cast<int64_t>(d.latencies_ms.size());
    pushed += d.pushed;
    pulled += d.pulled;
    errors += d.errors;
    transport += d.transport_errors;
    // Joins the duplicates found in the devices' replies with those found in the full feeds.
    duplicates += d.duplicates;
    rev_backwards += d.rev_backwards;
    slow += d.slow;
    slow_first += d.slow_first;
    // Kept from the lowest-indexed device that had an error.
    if (first_error.empty()) first_error = d.first_error;
  }
  const auto stats = bench::summarize(all);
  const bool ok = errors == 0 && full_pull_errors == 0 && lost == 0 && stale == 0 && duplicates == 0 &&
                  device_misses == 0 && rev_backwards == 0 && revs_ok;

  std::string cpu = "[";
  for (size_t i = 0; i < server_cpu.size(); ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%.1f", i ? "," : "", server_cpu[i]);
    cpu += b;
  }
  cpu += "]";
  // snprintf cuts the result off at 4096 bytes if it would be longer.
  char buf[4096];
  std::snprintf(
      buf, sizeof buf,
      "{\"processes\":%d,\"server_threads\":%d,\"devices\":%d,\"accounts\":%d,\"pushing_percent\":%d,"
      "\"seconds\":%.1f,\n"
      "  \"syncs\":%lld,\"syncs_per_s\":%.1f,\"records_pushed\":%lld,\"records_per_s\":%.1f,"
      "\"records_pulled\":%lld,\n"
      "  \"sync_latency\":%s,\"syncs_over_2s\":%lld,\"first_syncs_over_2s\":%lld,\n"
      "  \"error_answers\":%lld,\"transport_errors\":%lld,\"records_checked\":%lld,\"lost_records\":%lld,"
      "\"stale_records\":%lld,\"duplicated_records\":%lld,\"device_misses\":%lld,\"rev_backwards\":%lld,\n"
      "  \"db_revs\":{\"rows\":%lld,\"distinct\":%lld,\"max\":%lld,\"counter\":%lld},\n"
      "  \"cpu_s\":{\"servers\":%s,\"postgres\":%.1f,\"client\":%.1f,\"machine_busy\":%.2f},\"load_average\":%s,\n"
      "  \"pg_backends\":{\"active\":%.2f,\"lock_wait\":%.2f,\"io_or_lwlock_wait\":%.2f,\"other_wait\":%.2f,"
      "\"idle_in_transaction\":%.2f,\"top_waits\":{%s}},\n"
      "  \"ok\":%s%s%s%s}",
      processes, o.server_threads, n_devices, o.accounts, o.pushing, elapsed, static_cast<long long>(syncs), static_cast<double>(syncs) / elapsed,
      static_cast<long long>(pushed), static_cast<double>(pushed) / elapsed, static_cast<long long>(pulled),
      bench::to_json(stats).c_str(), static_cast<long long>(slow), static_cast<long long>(slow_first),
      static_cast<long long>(errors + full_pull_errors),
      static_cast<long long>(transport), static_cast<long long>(checked), static_cast<long long>(lost),
      static_cast<long long>(stale), static_cast<long long>(duplicates), static_cast<long long>(device_misses),
      static_cast<long long>(rev_backwards), static_cast<long long>(rows), static_cast<long long>(distinct),
      static_cast<long long>(max_rev), static_cast<long long>(counter), cpu.c_str(), pg_cpu, client_cpu, machine_busy,
      load_after.c_str(), sampler.mean(sampler.active), sampler.mean(sampler.lock_wait),
      sampler.mean(sampler.io_wait), sampler.mean(sampler.other_wait), sampler.mean(sampler.idle_in_txn),
      sampler.top_waits.c_str(), ok ? "true" : "false", first_error.empty() ? "" : ",\"first_error\":\"",
      first_error.empty() ? "" : "see stderr", first_error.empty() ? "" : "\"");
  // The JSON only points to stderr, where the error text itself is written.
  if (!first_error.empty()) std::fprintf(stderr, "first error (%d processes): %s\n", processes, first_error.c_str());
  return RunResult{buf, ok};
}

bool parse_args(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.server_exe = argv[1];
  // Reads flag and value pairs; an unknown flag makes the whole call fail.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--processes") {
      o.processes.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) o.processes.push_back(std::stoi(part));
    } else if (k == "--seconds") {
      o.seconds = std::stoi(v);
    } else if (k == "--accounts") {
      o.accounts = std::stoi(v);
    } else if (k == "--devices") {
      o.devices = std::stoi(v);
    } else if (k == "--pause-ms") {
      // "100-400" gives 100 and 400; "250" gives 250 for both.
      const auto dash = v.find('-');
      o.pause_min = std::stoi(v.substr(0, dash));
      o.pause_max = dash == std::string::npos ? o.pause_min : std::stoi(v.substr(dash + 1));
    } else if (k == "--client-threads") {
      o.client_threads = std::stoi(v);
    } else if (k == "--server-threads") {
      o.server_threads = std::stoi(v);
    } else if (k == "--pushing") {
      o.pushing = std::stoi(v);
    } else {
      return false;
    }
  }
  // An even argc means every flag came with a value, e.g. program, server, "--seconds", "10".
  return (argc % 2 == 0) && !o.processes.empty() && o.seconds > 0 && o.accounts > 0 && o.devices > 0 &&
         o.pause_min >= 0 && o.pause_max >= o.pause_min && o.client_threads > 0 && o.server_threads > 0 &&
         o.pushing >= 0 && o.pushing <= 100;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: cluster_load <pelvarix-server> [--processes 1,3] [--seconds 120] [--accounts 100] "
                 "[--devices 10] [--pause-ms 100-400] [--client-threads 4] [--server-threads 4] [--pushing 100]\n");
    return 2;
  }

  // Ctrl-C and friends stop the servers and the cluster before leaving; one
  // thread waits for them, all others have them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
  // Blocked in main before any other thread exists, so every later thread inherits the mask and
  // only the sigwait thread receives them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    // A failure already ending the program wins; this thread then just waits for it.
    if (g_ending.exchange(true)) wait_for_the_end();
    std::fprintf(stderr, "cluster_load: signal %d, stopping\n", sig);
    stop_everything();
    // Exit status 128 plus the signal number, as shells report a process ended by that signal.
    std::_Exit(128 + sig);
  }).detach();

  bench::ScratchDir scratch;
  const std::string state = (scratch.path() / "postgres.state").string();
  {
    std::lock_guard lock(g_started.mu);
    // Recorded before the cluster starts, so a failure during startup still stops it and removes
    // the folder.
    g_started.pg_state = state;
    g_started.scratch = scratch.path().string();
  }
  // The script writes lines "url=..." and "dir=..." into the state file, or a line starting with
  // "absent".
  run_script("start", state);
  std::string url, dir;
  {
    std::ifstream in(state);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("url=", 0) == 0) url = line.substr(4);
      if (line.rfind("dir=", 0) == 0) dir = line.substr(4);
      if (line.rfind("absent", 0) == 0) fail("PostgreSQL: " + line);
    }
  }
  if (url.empty()) fail("PostgreSQL did not start");
  pid_t postmaster = 0;
  {
    // The first line of postmaster.pid holds the postmaster's process id, the root for
    // postgres_cpu.
    std::ifstream in(dir + "/data/postmaster.pid");
    in >> postmaster;
  }

  std::string out = "{\"machine\":{\"nproc\":" + std::to_string(std::thread::hardware_concurrency()) +
                    ",\"load_average_before\":" + load_average() + "},\n \"runs\":[\n";
  // Mean syncs per second by process count; the speedup compares the
  // most processes with the fewest.
  std::map<int, std::pair<double, int>> per_s;
  bool ok = true;
  for (size_t i = 0; i < o.processes.size(); ++i) {
    auto r = run(o, o.processes[i], url, postmaster, scratch.path());
    ok = ok && r.ok;
    out += (i ? ",\n " : " ") + r.json;
    std::fprintf(stderr, "%s\n", r.json.c_str());
    const auto k = r.json.find("\"syncs_per_s\":");
    auto& [sum, n] = per_s[o.processes[i]];
    // Reads the number right after the 14-character key in the run's JSON.
    sum += std::stod(r.json.substr(k + 14));
    ++n;
  }
  out += "]";
  if (per_s.size() > 1) {
    const auto& [few_sum, few_n] = per_s.begin()->second;
    const auto& [many_sum, many_n] = per_s.rbegin()->second;
    char b[96];
    // E.g. 500 syncs/s with 1 process and 1200 with 3 give "speedup_1_to_3": 2.40.
    std::snprintf(b, sizeof b, ",\n \"speedup_%d_to_%d\":%.2f", per_s.begin()->first, per_s.rbegin()->first,
                  (many_sum / many_n) / std::max(1e-9, few_sum / few_n));
    out += b;
  }
  out += ",\n \"load_average_after\":" + load_average();
  out += "}\n";
  // A signal arriving now already owns the cleanup, so this thread waits for its exit.
  if (g_ending.exchange(true)) wait_for_the_end();
  stop_everything();
  // Printed only after everything is stopped, so stdout gets the one JSON document.
  std::fputs(out.c_str(), stdout);
  return ok ? 0 : 1;
}
