// Load benchmark of pelvarix-server's live channel on loopback: open live
// connections (announcing presence every 25 s like the page) while devices
// sync small changes, then check that no request failed and no record was
// lost. Users share one space, so space notes fan out to every member.
// Prints JSON.
//   live_load <path to pelvarix-server> [seconds=60] [connections=200] [devices=50] [users=10]
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.h"
#include "bench/timing.h"
#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/sqlite.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace pelvarix;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed space id used both in the direct SQL insert of the space and its members and as the shared
// notebook's space_id, so the two must agree.
constexpr const char* kSpace = "5d0c9f6e-2b8a-4f3e-9c1d-7a6b5e4d3c21";

using Conn = bench::HttpConn;
using bench::changes_with;
using bench::sync_body;
using bench::token_of;

// One live connection: counts what arrives and announces presence.
class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  // `note` is the presence note id this connection puts into every presence message it sends.
  LiveClient(net::io_context& ioc, std::string note) : ws_(ioc), timer_(ioc), note_(std::move(note)) {}

  // Connects and does the WebSocket handshake synchronously, passing the token as a query
  // parameter. It returns false if either step fails. Client timeouts are set only once the
  // handshake has succeeded.
  bool open(uint16_t port, const std::string& token) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/api/live?token=" + token, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    return true;
  }

  // Must be called on an object owned by a shared_ptr, because the handlers take shared_from_this.
  // Called before the io thread runs, it only queues the first read and the first presence timer.
  void start(std::chrono::milliseconds first_presence) {
    read();
    schedule(first_presence);
  }

  // Cancelling the timer makes a pending wait finish with an error, which ends the presence chain.
  // The close handler holds `self` so the client stays alive until the close completes. It is
  // meant to run on the io thread; main posts it there.
  void stop() {
    stopping_ = true;
    timer_.cancel();
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  // Atomic because the io thread increments them while main reads them after the io thread has
  // joined.
  std::atomic<int> hello{0}, changed{0}, presence{0}, other{0};
  // Set on any read error, including the one that follows stop's close. For that reason main
  // counts it before calling stop.
  std::atomic<bool> ended{false};
  // Plain bool: both stop and the timer handler run on the single io thread.
  bool stopping_ = false;

 private:
  // Re-arms itself after each frame, so there is exactly one read pending. The first error ends
  // counting for this connection for good.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->ended = true;
        return;
      }
      const std::string f = beast::buffers_to_string(self->buf_.data());
      // The whole frame is consumed, so the next read starts with an empty buffer.
      self->buf_.consume(self->buf_.size());
      // hello and changed must match the whole frame exactly; the same types with any extra field
      // count as other. Presence frames are matched by prefix only.
      if (f == R"({"type":"hello"})") {
        ++self->hello;
      } else if (f == R"({"type":"changed"})") {
        ++self->changed;
      } else if (f.rfind(R"({"type":"presence")", 0) == 0) {
        ++self->presence;
      } else {
        ++self->other;
      }
      self->read();
    });
  }

  // The next presence is scheduled 25 s after the previous write completes. A write error stops
  // the chain without counting anything.
  void schedule(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopping_) return;
      // Kept in a member because async_write needs the buffer to outlive this handler until the
      // write completes.
      self->out_ = R"({"type":"presence","noteId":")" + self->note_ + R"(","state":"editing"})";
      self->ws_.async_write(net::buffer(self->out_), [self](beast::error_code wec, size_t) {
        if (!wec) self->schedule(std::chrono::seconds(25));
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::string note_;
  std::string out_;
};

// Each device is touched only by its own thread until join, so it needs no lock.
struct Device {
  int index = 0;
  int user = 0;
  std::vector<double> latencies_ms;
  int errors = 0;
  std::string first_error;
  // Holds only the latest updatedAt per id, since later writes overwrite it.
  std::map<std::string, int64_t> written;  // note id -> last updatedAt
};

void run_device(Device& d, uint16_t port, const std::string& token, Clock::time_point deadline) {
  // Seeded from the index, so every device's sequence repeats from run to run. Index 3 seeds 3 *
  // 7919 + 1 = 23'758.
  std::mt19937 rng(static_cast<unsigned>(d.index) * 7919u + 1);
  std::uniform_int_distribution<int> pause(100, 400);
  std::uniform_int_distribution<int> batch(1, 3);
  std::uniform_int_distribution<int> pick(0, 19);
  auto conn = std::make_unique<Conn>(port);
  int64_t since = 0;
  // Pre-incremented for every note, so each device's updatedAt values strictly increase from
  // 1'700'000'000'001. An id's last write therefore always carries its largest stamp.
  int64_t stamp = 1'700'000'000'000;
  while (Clock::now() < deadline) {
    std::string notes;
    const int n = batch(rng);
    for (int i = 0; i < n; ++i) {
      // Twenty notes per device, half in the shared space.
      const int k = pick(rng);
      Note note;
      note.id = "d" + std::to_string(d.index) + "-n" + std::to_string(k);
      // Odd k goes to the shared space's notebook: k = 7 gives "d3-n7" in "space-nb", and k = 8
      // gives "d3-n8" in "own-nb".
      note.notebook_id = k % 2 ? "space-nb" : "own-nb";
      note.title = "Notiz " + std::to_string(k);
      note.content = "<p>Stand " + std::to_string(stamp) + "</p>";
      note.text = "Stand " + std::to_string(stamp);
      note.created_at = 1'700'000'000'000;
      note.updated_at = ++stamp;
      // Recorded before the sync. If a batch never reaches the server, the final check counts its
      // notes as lost.
      d.written[note.id] = note.updated_at;
      if (!notes.empty()) notes += ',';
      notes += json::to_json(note);
    }
    std::pair<int, std::string> res;
    const double ms =
        bench::time_ms([&] { res = conn->post("/api/sync", sync_body(since, changes_with("", notes)), token); });
    d.latencies_ms.push_back(ms);
    std::optional<json::Value> reply;
    if (res.first == 200) {
      auto v = json::parse(res.second);
      if (v.ok() && v->is_object()) reply = std::move(*v);
    }
    const json::Value* rev = reply ? reply->find("rev") : nullptr;
    // An error is any non-200 answer, an unparseable body, or a missing or non-integer rev.
    // `since` then stays put, so the next sync asks from the same point.
    if (!rev || rev->kind != json::Value::Kind::Int) {
      // Only the first error's status and up to 200 bytes of its body are kept.
      if (d.errors++ == 0) d.first_error = std::to_string(res.first) + " " + res.second.substr(0, 200);
      // Status 0 comes from HttpConn when the connection failed, so a fresh one is opened. Other
      // errors keep the connection.
      if (res.first == 0) conn = std::make_unique<Conn>(port);
    } else {
      since = rev->i;
    }
    // 100–400 ms between syncs, which with 50 devices gives roughly 200 syncs per second at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_load <pelvarix-server> [seconds=60] [connections=200] [devices=50] [users=10]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  const int n_live = argc > 3 ? std::stoi(argv[3]) : 200;
  const int n_devices = argc > 4 ? std::stoi(argv[4]) : 50;
  const int n_users = argc > 5 ? std::stoi(argv[5]) : 10;

  bench::ScratchDir dir;
  const std::string db_path = (dir.path() / "server.db").string();
  bench::ServerProcess server = bench::start_server(argv[1], db_path, {"--auth-attempts", "100000"});

  // Accounts, one space with every user, its notebook and one note per user
  // to announce presence on.
  std::vector<std::string> tokens;
  {
    Conn c(server.port);
    for (int u = 0; u < n_users; ++u) {
      // Each user gets a distinct address. A failed registration stops the server before exiting.
      auto r = c.post("/api/auth/register",
                      R"({"email":"last)" + std::to_string(u) + R"(@example.org","password":"geheim1234"})");
      if (r.first != 200) {
        std::fprintf(stderr, "register failed: %d %s\n", r.first, r.second.c_str());
        bench::stop_server(server);
        return 1;
      }
      tokens.push_back(token_of(r.second));
    }
    // Writes the space and its members straight into the server's database. The member ids are
    // taken as u + 1, that is, the registration order.
    auto db = db::Connection::open(db_path);
    if (!db.ok()) return 1;
    std::string sql = std::string("INSERT INTO spaces(id, name, owner_id, created_at) VALUES ('") + kSpace +
                      "', 'Last', 1, 0);";
    for (int u = 0; u < n_users; ++u) {
      sql += std::string("INSERT INTO members VALUES ('") + kSpace + "', " + std::to_string(u + 1) + ", '" +
             (u == 0 ? "owner" : "member") + "', 0);";
    }
    if (!db->exec(sql).ok()) return 1;
    Notebook nb;
    nb.id = "space-nb";
    nb.name = "Gemeinsam";
    nb.space_id = kSpace;
    nb.created_at = nb.updated_at = 1;
    // User 0, the row written as owner, creates the space's notebook through sync.
    auto r = c.post("/api/sync", sync_body(0, changes_with(json::to_json(nb), "")), tokens[0]);
    if (r.first != 200) return 1;
    for (int u = 0; u < n_users; ++u) {
      Note note;
      note.id = "presence-" + std::to_string(u);
      note.notebook_id = "space-nb";
      note.title = "Offen";
      note.content = "<p>x</p>";
      note.created_at = note.updated_at = 1;
      // Each user creates its own presence note in the shared notebook, under its own token.
      r = c.post("/api/sync", sync_body(0, changes_with("", json::to_json(note))), tokens[static_cast<size_t>(u)]);
      if (r.first != 200) return 1;
    }
  }

  // The live connections, spread over the users.
  net::io_context ioc;
  std::vector<std::shared_ptr<LiveClient>> live;
  int refused = 0;
  for (int i = 0; i < n_live; ++i) {
    // Connection i belongs to user i % n_users: 200 connections over 10 users gives 20 each, all
    // announcing on that user's presence note.
    const int u = i % n_users;
    auto c = std::make_shared<LiveClient>(ioc, "presence-" + std::to_string(u));
    // A refused connection is counted and skipped. Any refusal makes the exit status 1.
    if (!c->open(server.port, tokens[static_cast<size_t>(u)])) {
      ++refused;
      continue;
    }
    live.push_back(c);
  }
  // Spreads the first presence messages over 25 s: with 200 connections they start 125 ms apart.
  for (size_t i = 0; i < live.size(); ++i) live[i]->start(std::chrono::milliseconds(static_cast<int>(i * 25000 / live.size())));
  // Keeps run() from returning once every connection has closed, until the guard is reset.
  auto guard = net::make_work_guard(ioc);
  // A single io thread runs every LiveClient handler, which is why their plain members need no
  // strand.
  std::thread io([&] { ioc.run(); });

  // The devices.
  std::vector<Device> devices(static_cast<size_t>(n_devices));
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < n_devices; ++i) {
    devices[static_cast<size_t>(i)].index = i;
    devices[static_cast<size_t>(i)].user = i % n_users;
    // Devices is sized before any thread starts and never grows, so the references passed by
    // std::ref stay valid.
    threads.emplace_back(run_device, std::ref(devices[static_cast<size_t>(i)]), server.port,
                         tokens[static_cast<size_t>(i % n_users)], deadline);
  }
  for (auto& t : threads) t.join();
  // Gives the last fan-out messages time to reach the live connections before ended is counted.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int ended_early = 0;
  for (auto& c : live) ended_early += c->ended ? 1 : 0;
  // Posted so that stop runs on the io thread, alongside the read and timer handlers.
  net::post(ioc, [&] {
    for (auto& c : live) c->stop();
  });
  // 500 ms for the close handshakes, then the io thread is released and joined.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  guard.reset();
  ioc.stop();
  io.join();

  // Every note's last version must be on the server for every user who can
  // see it: own notes for their user, space notes for everyone.
  std::vector<std::map<std::string, int64_t>> expected(static_cast<size_t>(n_users));
  for (const auto& d : devices) {
    for (const auto& [id, at] : d.written) {
      // Ids end with the digit of k, and the character codes '0'..'9' (48..57) share the digit's
      // parity: "d3-n17" ends in '7', so it is a space note.
      const bool in_space = id.back() % 2 == 1;  // odd k
      for (int u = 0; u < n_users; ++u) {
        // Space notes are expected for every user, and a device's own notes only for the user it
        // syncs as.
        if (in_space || u == d.user) expected[static_cast<size_t>(u)][id] = at;
      }
    }
  }
  int64_t lost = 0, checked = 0;
  {
    Conn c(server.port);
    for (int u = 0; u < n_users; ++u) {
      // A sync from 0 with no changes returns every note the user can see. Presence notes are not
      // in `expected`, so they are ignored.
      auto r = c.post("/api/sync", sync_body(0, changes_with("", "")), tokens[static_cast<size_t>(u)]);
      auto v = json::parse(r.second);
      std::map<std::string, int64_t> have;
      if (r.first == 200 && v.ok()) {
        // Without changes.notes, `have` stays empty and every expected note of that user counts as
        // lost.
        const json::Value* notes = v->find("changes") ? v->find("changes")->find("notes") : nullptr;
        for (const auto& n : notes ? notes->items : std::vector<json::Value>{}) {
          have[n.find("id")->s] = n.find("updatedAt")->i;
        }
      }
      for (const auto& [id, at] : expected[static_cast<size_t>(u)]) {
        ++checked;
        auto it = have.find(id);
        // A note counts as lost when it is missing or carries any updatedAt other than the
        // device's last one.
        if (it == have.end() || it->second != at) ++lost;
      }
    }
  }
  bench::stop_server(server);

  std::vector<double> all;
  int errors = 0;
  std::string first_error;
  for (const auto& d : devices) {
    all.insert(all.end(), d.latencies_ms.begin(), d.latencies_ms.end());
    errors += d.errors;
    // Takes the first error of the lowest-index device that had one.
    if (first_error.empty()) first_error = d.first_error;
  }
  int64_t hello = 0, changed = 0, presence = 0, other = 0;
  for (auto& c : live) {
    hello += c->hello;
    changed += c->changed;
    presence += c->presence;
    other += c->other;
  }
  const auto stats = bench::summarize(all);
  std::printf("{\"seconds\":%d,\"live_connections\":%zu,\"refused\":%d,\"devices\":%d,\"users\":%d,\n", seconds,
              live.size(), refused, n_devices, n_users);
  // The rate divides by the configured duration, not by the time actually measured.
  std::printf(" \"syncs\":%zu,\"syncs_per_s\":%.1f,\"error_answers\":%d,\"records_checked\":%lld,\"lost_records\":%lld,\n",
              all.size(), static_cast<double>(all.size()) / seconds, errors, static_cast<long long>(checked),
              static_cast<long long>(lost));
  std::printf(" \"sync_latency\":%s,\n", bench::to_json(stats).c_str());
  std::printf(" \"live\":{\"hello\":%lld,\"changed\":%lld,\"presence\":%lld,\"other\":%lld,\"ended_early\":%d}}\n",
              static_cast<long long>(hello), static_cast<long long>(changed), static_cast<long long>(presence),
              static_cast<long long>(other), ended_early);
  if (!first_error.empty()) std::fprintf(stderr, "first error: %s\n", first_error.c_str());
  // Exits 0 only when there were no error answers, no lost records, no refused connections and no
  // connection ended early.
  return errors == 0 && lost == 0 && refused == 0 && ended_early == 0 ? 0 : 1;
}
