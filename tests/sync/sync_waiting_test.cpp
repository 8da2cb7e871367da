// How long a round and the actions around it wait: the ceilings of a
// request and of a round against servers on 127.0.0.1 that trickle or never
// end, the commands asked for while a round runs, and a refused login on
// the file transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/background/background_loop.h"
#include "app/commands/dispatcher.h"
#include "app/sync/round.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/loopback_listener.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using namespace std::chrono_literals;
using sync::RoundOptions;

// What the trickling server answers to one request.
struct Trickle {
  int status = 200;
  std::string body;
  // The body goes out `piece` bytes every 50 ms; at once when 0.
  size_t piece = 0;
  // Instead of the body, spaces without end, `piece` bytes every 50 ms.
  bool endless = false;
};

// A server on 127.0.0.1 that answers each request as `plan` says, one
// request per connection, each on a thread of its own. An endless body
// stops by itself after 20 s, so a client without limits cannot hold the
// test forever; everything ends with the server.
class TricklingServer {
 public:
  using Plan = std::function<Trickle(const std::string& method, const std::string& path)>;
  explicit TricklingServer(Plan plan) : plan_(std::move(plan)) {}
  std::string base() const { return listener_.base(); }

 private:
  bool put(int c, const std::string& bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void serve(int c) {
    std::string data;
    char buf[65536];
    size_t end = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = head.find("content-length:");
        need = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
      }
      if (end != std::string::npos && data.size() >= end + 4 + need) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(c);
      return;
    }
    const std::string line = data.substr(0, data.find("\r\n"));
    const size_t p = line.find(' ') + 1;
    const Trickle t = plan_(line.substr(0, p - 1), line.substr(p, line.find(' ', p) - p));
    std::string head = "HTTP/1.1 " + std::to_string(t.status) + " X\r\nContent-Type: application/json\r\n" +
                       "Connection: close\r\n";
    head += t.endless ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(t.body.size()) + "\r\n\r\n";
    bool ok = put(c, head);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    if (t.endless) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", t.piece);
      const std::string chunk = size_line + std::string(t.piece, ' ') + "\r\n";
      while (ok && !listener_.stopping() && std::chrono::steady_clock::now() < give_up) {
        ok = put(c, chunk);
        std::this_thread::sleep_for(50ms);
      }
    } else if (t.piece == 0) {
      (void)put(c, t.body);
    } else {
      for (size_t at = 0; ok && !listener_.stopping() && at < t.body.size(); at += t.piece) {
        ok = put(c, t.body.substr(at, t.piece));
        std::this_thread::sleep_for(50ms);
      }
    }
    ::close(c);
  }

  Plan plan_;
  LoopbackListener listener_{[this](int c) { serve(c); }};  // last: ends first
};

const std::string kRunning = "Synchronisierung l\u00E4uft noch";

// A sync reply with one live attachment of `size` bytes whose file the
// desk lacks.
std::string reply_with_file(int64_t size) {
  return R"({"rev":1,"changes":{"attachments":[{"id":"datei","noteId":"n","name":"Datei","mime":"m","size":)" +
         std::to_string(size) + R"(,"createdAt":1,"updatedAt":2}]},"missingBlobs":[]})";
}

class SyncWaiting : public SyncWorld {
 protected:
  void SetUp() override {}
  // A desk signed in at `base`.
  Desk& desk_at(const std::string& base) {
    Desk& d = new_desk();
    d.exec("DELETE FROM notes; DELETE FROM notebooks;");
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', '" + base + "'), ('sync_token', 'tok')");
    return d;
  }
};

// The server sends twice the rate the round asks for, without end: the
// request ends at its ceiling. Meanwhile "Jetzt synchronisieren" and the
// background tick answer at once, and moving a notebook into a space says
// after a short wait that a round is running, having changed nothing.
TEST_F(SyncWaiting, ATricklingReplyEndsAtItsCeilingAndNothingQueuesBehindTheRound) {
  std::atomic<int> syncs{0};
  TricklingServer slow([&](const std::string&, const std::string& path) {
    Trickle t;
    if (path != "/api/sync") {
      t.status = 404;
      return t;
    }
    ++syncs;
    t.endless = true;
    t.piece = 100;  // 2000 bytes a second
    return t;
  });
  Desk& d = desk_at(slow.base());
  // Little to push, so the request's ceiling is about its base.
  d.exec("UPDATE stacks SET dirty = 0; UPDATE tags SET dirty = 0; UPDATE templates SET dirty = 0; "
         "UPDATE saved_searches SET dirty = 0;");
  auto nb = d.with_store([](Store& s) { return create_notebook(s, "F\u00FCr den Space", std::nullopt, std::nullopt); });
  ASSERT_TRUE(nb.ok());
  RoundOptions o;
  o.deadline_base = 2s;
  o.min_rate = 1024;
  o.sync_request_ceiling = 8s;
  auto running = std::async(std::launch::async, [&] { return sync::sync_round(*d.state, d.shell.get(), o); });
  for (int i = 0; i < 1000 && syncs == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(syncs.load(), 1);

  const commands::Context ctx{d.shell.get(), d.state.get()};
  auto now = dispatch_and_wait(ctx, commands::Request::json("sync_now", "{}", {}), 2s);
  EXPECT_FALSE(now.ok);
  EXPECT_EQ(now.body, kRunning);

  background::ServerSyncRound background_round(*d.shell);
  auto tick = std::async(std::launch::async, [&] { return background_round.run(*d.state); });
  ASSERT_EQ(tick.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(tick.get().ok());

  auto move = dispatch_and_wait(
      ctx, commands::Request::json("move_notebook_to_space", R"({"id":")" + nb->id + R"(","spaceId":"s-1"})", {}),
      5s);
  EXPECT_FALSE(move.ok);
  EXPECT_EQ(move.body, kRunning);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notebooks WHERE space_id IS NOT NULL"), 0);

  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Server antwortet zu langsam: Synchronisierung nach ", 0), 0u) << r.error();
  EXPECT_EQ(syncs.load(), 1);
}

// A server that always has another page ends at the round's ceiling; the
// pages stored before it stay.
TEST_F(SyncWaiting, EndlessPagesEndAtTheRoundsCeilingKeepingWhatWasStored) {
  // Another page for 20 s, however fast the machine; then the server stops
  // by itself.
  constexpr auto kEndless = 20s;
  std::atomic<int64_t> rev{0};
  const auto first = std::chrono::steady_clock::now();
  FakeServer fake([&](const FakeRequest& req) -> FakeReply {
    if (req.path != "/api/sync") return {404, ""};
    const int64_t r = ++rev;
    const bool more = std::chrono::steady_clock::now() - first < kEndless;
    return {200, R"({"rev":)" + std::to_string(r) + R"(,"changes":{},"missingBlobs":[],"more":)" +
                     (more ? "true" : "false") + "}"};
  });
  Desk& d = desk_at(fake.base());
  RoundOptions o;
  o.round_ceiling = 1s;
  const auto began = std::chrono::steady_clock::now();
  auto r = sync::sync_round(*d.state, d.shell.get(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Synchronisierung nach 1 s beendet: Bisheriges ist gespeichert, der Rest folgt beim n\u00E4chsten "
            "Synchronisieren");
  const int64_t stored = std::stoll(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"));
  EXPECT_GT(stored, 0);
  EXPECT_LE(stored, rev.load());
}

// A file's ceiling follows its size: an endless trickle ends at it, a
// file that takes longer than the base at the asked rate still arrives.
TEST_F(SyncWaiting, AFilesCeilingFollowsItsSize) {
  struct Case {
    const char* what;
    int64_t size;
    Trickle blob;
    bool arrives;
  };
  Trickle endless;
  endless.endless = true;
  endless.piece = 200;  // 4000 bytes a second
  Trickle honest;
  honest.body = std::string(24000, 'x');
  honest.piece = 400;  // 8000 bytes a second: 3 s
  const Case cases[] = {
      {"endless at twice the rate", 10, endless, false},
      {"24000 bytes at four times the rate", 24000, honest, true},
  };
  for (const auto& c : cases) {
    TricklingServer host([&](const std::string& method, const std::string& path) {
      Trickle t;
      if (path == "/api/sync") {
        t.body = reply_with_file(c.size);
      } else if (method == "GET" && path == "/api/blobs/datei") {
        t = c.blob;
      } else {
        t.status = 404;
      }
      return t;
    });
    Desk& d = desk_at(host.base());
    RoundOptions o;
    o.deadline_base = 2s;
    o.min_rate = 2048;
    o.file_request_base = 1s;
    auto r = sync::sync_round(*d.state, d.shell.get(), o);
    if (c.arrives) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->downloaded, 1u) << c.what;
      EXPECT_EQ(read_file(d.dir / "data" / "attachments" / "datei"), c.blob.body) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().rfind("Server antwortet zu langsam: Synchronisierung nach ", 0), 0u)
          << c.what << ": " << r.error();
      EXPECT_FALSE(std::filesystem::exists(d.dir / "data" / "attachments" / "datei")) << c.what;
    }
  }
}

// A 401 on a file ends the round and the login as on the records.
TEST_F(SyncWaiting, ARefusedLoginOnAFileEndsTheRoundAndTheLogin) {
  struct Case {
    const char* what;
    bool upload;
  };
  const Case cases[] = {{"an upload", true}, {"a download", false}};
  for (const auto& c : cases) {
    FakeServer fake([&](const FakeRequest& req) -> FakeReply {
      if (req.path == "/api/sync") {
        return {200, c.upload ? R"({"rev":1,"changes":{},"missingBlobs":["hoch"]})" : reply_with_file(3)};
      }
      return {401, R"({"error":"Sitzung abgelaufen, bitte neu anmelden"})"};
    });
    Desk& d = desk_at(fake.base());
    if (c.upload) {
      d.exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at, dirty) VALUES "
             "('hoch', 'n', 'h', 'm', 1, '', 1, 1, 0)");
      write_file(d.dir / "data" / "attachments" / "hoch", "x");
    }
    auto r = sync::sync_round(*d.state, d.shell.get());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "Sitzung abgelaufen, bitte neu anmelden") << c.what;
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM meta WHERE key = 'sync_token'"), 0) << c.what;
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.what;
    EXPECT_EQ(reqs[1].method, c.upload ? "PUT" : "GET") << c.what;
  }
}

}  // namespace
}  // namespace pelvarix::testing
