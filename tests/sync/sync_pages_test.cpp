// The round's paged pull, its deadline and its cap on a reply, against the
// real server, a proxy that cuts the connection, and servers that drip or
// never end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/sync/http.h"
#include "app/sync/sharing.h"
#include "app/sync/wire.h"
#include "core/store/notes.h"
#include "core/util/texts.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/loopback_listener.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using namespace std::chrono_literals;
using sync::RoundOptions;

// Forwards each request to the real server; the sync requests after the
// first `pass` are answered with a reply cut off in its body.
class CuttingProxy {
 public:
  explicit CuttingProxy(std::string target)
      : target_(std::move(target)), fake_([this](const FakeRequest& req) { return forward(req); }) {}
  std::string base() const { return fake_.base(); }
  void cut_after(int pass) { pass_ = pass; }
  std::vector<FakeRequest> requests() { return fake_.requests(); }
  // The revs of the replies that went through whole.
  std::vector<int64_t> revs() {
    std::lock_guard lock(mu_);
    return revs_;
  }

 private:
  FakeReply forward(const FakeRequest& req) {
    const bool sync = req.path == "/api/sync";
    if (sync && pass_ >= 0 && passed_ >= pass_) {
      return FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n"
                            "Connection: close\r\n\r\n{\"rev\":");
    }
    auto client = sync::HttpClient::create();
    if (!client.ok()) return {500, ""};
    sync::HttpRequest out;
    out.method = req.method;
    out.url = target_ + req.path;
    const size_t at = req.headers.find("Bearer ");
    if (at != std::string::npos) out.bearer = req.headers.substr(at + 7, req.headers.find("\r\n", at) - at - 7);
    if (!req.body.empty() || req.method != "GET") out.body = req.body;
    out.content_type = "application/json";
    out.max_body = 0;  // a page may be large
    auto got = client->send(out);
    if (!got.ok()) return {502, ""};
    if (sync) {
      ++passed_;
      auto r = sync::read_sync_response(got->body);
      std::lock_guard lock(mu_);
      if (r.ok()) revs_.push_back(r->rev);
    }
    return {static_cast<int>(got->status), got->body, "Content-Type: application/json\r\n"};
  }

  std::string target_;
  std::atomic<int> pass_{-1};
  std::atomic<int> passed_{0};
  std::mutex mu_;
  std::vector<int64_t> revs_;
  FakeServer fake_;
};

// A server that answers /api/sync with an endless body: `drip` bytes every
// 50 ms, or as fast as it can when `drip` is 0. Every other request gets a
// quick 404. Each connection has its own thread; all end with the server.
class EndlessServer {
 public:
  explicit EndlessServer(size_t drip) : drip_(drip) {}
  std::string base() const { return listener_.base(); }
  uint64_t sent() const { return sent_; }
  int sync_requests() const { return syncs_; }

 private:
  void serve(int c) {
    std::string data;
    char buf[65536];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (data.rfind("POST /api/sync ", 0) != 0) {
      const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    ++syncs_;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    const size_t piece = drip_ == 0 ? 65536 : drip_;
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece);
    const std::string chunk = size_line + std::string(piece, ' ') + "\r\n";
    // Stops by itself after a while, so a client without limits cannot
    // keep the test forever.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (ok && !listener_.stopping() && std::chrono::steady_clock::now() < give_up) {
      ok = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
      if (ok) sent_ += piece;
      if (drip_ != 0) std::this_thread::sleep_for(50ms);
    }
    ::close(c);
  }

  size_t drip_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> syncs_{0};
  LoopbackListener listener_{[this](int c) { serve(c); }};  // last: ends first
};

class SyncPages : public SyncWorld {
 protected:
  void make_notes(Desk& d, int n) {
    for (int i = 0; i < n; ++i) {
      auto r = d.with_store([&](Store& s) {
        NewNote draft;
        draft.title = "Notiz " + std::to_string(i);
        draft.content = "<p>" + std::to_string(i) + "</p>";
        return create_note(s, draft);
      });
      ASSERT_TRUE(r.ok());
    }
  }
  // A desk whose session points at `base` with the token of `email`.
  Desk& desk_at(const std::string& base, const std::string& token) {
    Desk& d = new_desk();
    d.exec("DELETE FROM notes; DELETE FROM notebooks;");
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', '" + base + "'), ('sync_token', '" + token + "')");
    return d;
  }
  std::string token_of(Desk& d) { return d.text("SELECT value FROM meta WHERE key = 'sync_token'"); }
};

TEST_F(SyncPages, APullCutAfterSomePagesResumesFromTheLastStoredPage) {
  Desk& a = new_desk();
  login(a, "pages@example.org", true);
  make_notes(a, 23);
  round(a);
  CuttingProxy proxy(base());
  Desk& b = desk_at(proxy.base(), token_of(a));
  RoundOptions pages;
  pages.page_records = 5;
  pages.apply_chunk = 2;  // a page in several commits; its rev with the last
  proxy.cut_after(2);
  auto cut = sync::sync_round(*b.state, b.shell.get(), pages);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("Die Verbindung zum Server wurde unterbrochen. ", 0), 0u) << cut.error();
  // Two whole pages are stored, with the rev of the second.
  const auto revs = proxy.revs();
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(b.text("SELECT value FROM meta WHERE key = 'sync_rev'"), std::to_string(revs[1]));
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes") + b.scalar("SELECT COUNT(*) FROM notebooks"), 10);

  proxy.cut_after(-1);
  auto rest = sync::sync_round(*b.state, b.shell.get(), pages);
  ASSERT_TRUE(rest.ok()) << rest.error();
  const auto reqs = proxy.requests();
  // The round went on from the stored rev, and every request asked for a page.
  size_t resumed = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].body.rfind("{\"since\":" + std::to_string(revs[1]) + ",", 0) == 0) resumed = i;
    EXPECT_NE(reqs[i].body.find(",\"limit\":5}"), std::string::npos) << reqs[i].body;
  }
  EXPECT_EQ(resumed, 3u) << "the request after the cut one";
  const int64_t total = a.scalar(
      "SELECT (SELECT COUNT(*) FROM notes) + (SELECT COUNT(*) FROM notebooks) + (SELECT COUNT(*) FROM stacks) + "
      "(SELECT COUNT(*) FROM tags) + (SELECT COUNT(*) FROM attachments) + (SELECT COUNT(*) FROM saved_searches) + "
      "(SELECT COUNT(*) FROM templates WHERE builtin = 0)");
  EXPECT_EQ(static_cast<int64_t>(rest->pulled), total - 10) << "the other records, none again";
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 0);
  EXPECT_EQ(snapshot(a), snapshot(b));
}

TEST_F(SyncPages, AFirstPullOfManyPagesEndsWithTheFullStateAndPushesGoOnce) {
  Desk& a = new_desk();
  login(a, "many@example.org", true);
  make_notes(a, 40);
  RoundOptions pages;
  pages.page_records = 3;
  pages.batch_records = 7;
  round(a, pages);
  Desk& b = new_desk();
  make_notes(b, 4);
  login(b, "many@example.org", false, pages);
  settle({&a, &b}, pages);
  EXPECT_EQ(snapshot(a), snapshot(b));
  EXPECT_GE(a.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0"), 44);
}

struct Slow {
  const char* name;
  size_t drip;        // bytes per 50 ms; 0: as fast as possible
  size_t cap_bytes;   // the round's cap on a reply
  const char* error;  // the start of the round's error
};

TEST_F(SyncPages, ASlowOrEndlessServerEndsTheRoundInTimeAndNothingWaitsLonger) {
  const Slow cases[] = {
      {"2 KB/s", 100, size_t{128} << 20, "Server antwortet zu langsam: Synchronisierung nach "},
      {"endless", 0, size_t{1} << 20, "Antwort des Servers zu gro\u00DF (\u00FCber 1 MB)"},
  };
  for (const auto& tc : cases) {
    EndlessServer slow(tc.drip);
    Desk& d = desk_at(slow.base(), "tok");
    make_notes(d, 3);
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_rev', '7')");
    const std::string before = snapshot(d);
    RoundOptions o;
    o.deadline_base = 2s;
    o.min_rate = 64 * 1024;
    o.max_reply_bytes = tc.cap_bytes;
    const auto start = std::chrono::steady_clock::now();
    // A second round and a share wait only as long as the first round runs.
    std::string second_error;
    std::chrono::steady_clock::duration second_took{};
    std::thread second([&] {
      std::this_thread::sleep_for(200ms);
      auto r = sync::sync_round(*d.state, d.shell.get(), o);
      second_took = std::chrono::steady_clock::now() - start;
      second_error = r.ok() ? "" : r.error();
    });
    std::chrono::steady_clock::duration share_took{};
    std::thread share([&] {
      std::this_thread::sleep_for(300ms);
      // Sharing runs a round of its own first; it waits a short while for
      // the rounds before it and then says that one is running, or runs
      // its own round until its deadline, no longer.
      sync::SharingOptions sharing;
      sharing.round = o;
      auto shared = sync::share_note(*d.state, d.shell.get(), d.text("SELECT id FROM notes LIMIT 1"), sharing);
      EXPECT_FALSE(shared.ok()) << tc.name;
      if (!shared.ok()) {
        const std::string waits =
            "Die Notiz hat Änderungen, die noch nicht beim Server sind: Sie wird erst nach der laufenden "
            "Synchronisierung geteilt. Bitte warten, bis diese fertig ist, und den Link dann noch einmal erstellen.";
        EXPECT_TRUE(shared.error().rfind(tc.error, 0) == 0 || shared.error() == waits)
            << tc.name << ": " << shared.error();
      }
      share_took = std::chrono::steady_clock::now() - start;
    });
    auto r = sync::sync_round(*d.state, d.shell.get(), o);
    const auto took = std::chrono::steady_clock::now() - start;
    second.join();
    share.join();
    EXPECT_LT(share_took, 10s) << tc.name;
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().rfind(tc.error, 0), 0u) << tc.name << ": " << r.error();
    EXPECT_LT(took, 5s) << tc.name;
    EXPECT_EQ(second_error.rfind(tc.error, 0), 0u) << tc.name << ": " << second_error;
    EXPECT_LT(second_took, 10s) << tc.name;
    // Nothing of the reply was applied; the pushed notes stay dirty.
    EXPECT_EQ(snapshot(d), before) << tc.name;
    EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), "7") << tc.name;
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE dirty = 1"), 3) << tc.name;
    if (tc.drip == 0) {
      // The cap held: a few pages of it were read, each with fewer records.
      EXPECT_EQ(slow.sync_requests(), 12) << "1000, 100, 10 and 1 records, in each of the three rounds";
      EXPECT_LT(slow.sent(), uint64_t{64} << 20) << tc.name;
    }
  }
}

}  // namespace
}  // namespace pelvarix::testing
