// Soak of the sync round with concurrent changes: several desks (desktop
// stores driven through the commands and the real sync round) of one
// account, and one desk of a second account that shares a space with the
// first, change a handful of notes at random between rounds in random order,
// while the server process and desks are killed with SIGKILL now and then
// (a desk's round runs in a child process, and a kill ends it wherever it
// is) and a proxy in front of each server loses a sync reply now and then
// (the server stores the push, the desk never hears of it), and an editor's
// save races a round now and then: it carries the text the desk held before
// the round as its base and lands while the round runs or right after it
// (the user typed while the round pulled). Every text written on a desk carries a word of its own ("w123"). At
// the end, once every desk has synced to quiescence, each text is looked for
// in the notes, in conflict copies and in the note versions of every desk.
// Not part of `make test`.
//   merge_soak <pelvarix-server> [--engine sqlite|pg|both] [--steps 1500] [--seed 1]
//              [--desks 3] [--notes 10] [--desk-kills 8] [--server-kills 3] [--lost-replies 5]
//              [--typing 15] [--typing-without-base] [--verbose]
// --desk-kills, --server-kills, --lost-replies and --typing are percentages of the rounds
// (--typing-without-base sends the racing saves without their base, as the
// program's saves were before it checked them). On
// PostgreSQL two server processes share one database and a desk's rounds
// alternate between them.
// std::istreambuf_iterator trips a false null-dereference warning in g++ 12.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/sync/account.h"
#include "app/sync/round.h"
#include "bench/sync_desk.h"
#include "bench/timing.h"
#include "core/json/value.h"
#include "core/store/hierarchy.h"
#include "core/store/seed.h"
#include "core/store/store.h"
#include "core/util/clock.h"
#include "tests/sync/cutting_proxy.h"

#ifndef PELVARIX_PG_SCRIPT
// Path of the PostgreSQL helper script that run_pg_script runs with "start" or "stop"; a build may
// define the macro to point elsewhere.
#define PELVARIX_PG_SCRIPT "server/tests/pg/postgres.sh"
#endif

using namespace pelvarix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Conflict copies are recognised only by this substring in their title: NoteRow::copy, observe,
// local_op, plan_typing and every copy count in report depend on it.
constexpr const char* kCopyMark = " (Konflikt vom ";
// One password serves both accounts, at the registration and at every later login in setup.
constexpr const char* kPassword = "geheim1234";

// Filled by parse_args; the four percentage fields are compared as "draw from 0..99 < value", so 0
// never fires and 100 or more fires on every eligible round.
struct Options {
  std::string server_exe;
  std::vector<std::string> engines = {"sqlite", "pg"};
  int steps = 1500;
  unsigned seed = 1;
  int desks = 3;
  int notes = 10;
  int desk_kills = 8;
  int server_kills = 3;
  int lost_replies = 5;
  int typing = 15;
  bool typing_without_base = false;
  bool verbose = false;
};

// ---------------------------------------------------------------------------
// Server processes, killed and started again on the same port and database.

std::vector<pid_t> g_servers;  // running, for the way out
// Path of the PostgreSQL state file; non-empty only while the database is up, which is how
// stop_all and run decide whether to send "stop".
std::string g_pg_state;

// Forks bash on the helper script and blocks until it ends; the script's exit status is not looked
// at, and a failed fork is passed over without waiting.
void run_pg_script(const std::string& cmd, const std::string& state) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Script output goes to stderr so stdout carries nothing but the JSON report lines.
    dup2(2, 1);
    execl("/bin/bash", "bash", PELVARIX_PG_SCRIPT, cmd.c_str(), state.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit leaves the parent's buffers and destructors untouched in
    // the child.
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

// Drops every entry of this pid from g_servers, so a later stop_all neither signals nor waits for
// a process already reaped.
void forget_server(pid_t pid) { g_servers.erase(std::remove(g_servers.begin(), g_servers.end(), pid), g_servers.end()); }

// SIGTERM goes to every server before any wait, so they shut down side by side rather than one
// after another.
void stop_all() {
  for (pid_t p : g_servers) kill(p, SIGTERM);
  for (pid_t p : g_servers) {
    int st = 0;
    waitpid(p, &st, 0);
  }
  g_servers.clear();
  if (!g_pg_state.empty()) run_pg_script("stop", g_pg_state);
  g_pg_state.clear();
}

// Never returns, so callers use it in place of an error path, as start_server does after its last
// attempt.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "merge_soak: %s\n", what.c_str());
  stop_all();
  std::exit(1);
}

// pid is -1 after kill_server until restart_server fills the slot again; port is the port the
// server reported, not the one asked for.
struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;
};

// Starts the server on `port` (0: its own choice) and waits for the line
// naming the port. A port just freed by a kill may need a few tries.
Server start_server(const std::string& exe, const std::string& db, uint16_t port, const std::string& log) {
  // Up to 40 attempts; each polls the log 600 times 25 ms apart, so one attempt waits about 15 s
  // for the port line.
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::vector<std::string> args = {exe,      "--listen",  "127.0.0.1:" + std::to_string(port),
                                     "--db",   db,          "--quiet",
                                     "--threads", "2",      "--auth-attempts",
                                     "100000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The log is removed first because a restart reuses the same path, and an old "listening on
    // port" line would otherwise be taken as this attempt's.
    std::error_code gone;
    fs::remove(log, gone);
    const pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
      // The server gets SIGTERM when the soak process dies, so none outlives a crash of the soak.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      FILE* f = std::fopen(log.c_str(), "w");
      // The server's stderr goes into the log, which is where the port line is searched for.
      if (f) dup2(fileno(f), 2);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    // Registered before it is known to be up, so a fail during the wait still stops it.
    g_servers.push_back(pid);
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) {
        const auto k = line.find("listening on port ");
        // 18 is the length of "listening on port "; the number after it is parsed, so asking for
        // port 0 returns the port the server really chose.
        if (k != std::string::npos) return Server{pid, static_cast<uint16_t>(std::stoi(line.substr(k + 18))), log};
      }
      int status = 0;
      // The child has already exited, for instance because the port was still taken, so waiting
      // longer is pointless and the attempt is retried.
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Kills and reaps the attempt whether it hung or exited, then drops it from g_servers before
    // the next try.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    forget_server(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // After every attempt failed, the last log goes whole into the failure message.
  std::ifstream again(log);
  fail("server did not start: " + std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()));
}

// ---------------------------------------------------------------------------
// Desks.

struct NoteRow {
  // One row of the notes table; tags is the tag_ids column as stored, which local_op parses as a
  // JSON array of tag ids.
  std::string id, notebook, title, content, tags;
  int64_t trashed_at = 0;
  bool deleted = false, dirty = false;
  bool copy() const { return title.find(kCopyMark) != std::string::npos; }
  // A comparable summary of a note without its id: round, settle and report detect changes by
  // comparing these strings, and only the first eight characters of the notebook id take part.
  std::string fields() const {
    return "nb=" + notebook.substr(0, 8) + " title=\"" + title + "\" content=\"" + content + "\" tags=" + tags +
           (trashed_at ? " trashed" : "") + (deleted ? " deleted" : "") + (dirty ? " dirty" : "");
  }
};

struct NotebookRow {
  std::string id, name, space;
  bool is_default = false, deleted = false;
};

struct VersionRow {
  std::string note, title, content;
};

// Maps keyed by id give a stable iteration order, which settle relies on when it concatenates two
// views and compares them.
struct DeskView {
  std::map<std::string, NoteRow> notes;
  std::map<std::string, NotebookRow> notebooks;
  std::vector<VersionRow> versions;
};

// A NULL or unreadable column reads as an empty string, and col_int reads one as 0, so a row never
// stops the read.
std::string col(db::Statement& st, int i) {
  auto t = st.text(i);
  return t.ok() ? *t : std::string();
}
int64_t col_int(db::Statement& st, int i) {
  auto v = st.int64(i);
  return v.ok() ? *v : 0;
}

// Reads every row, deleted and trashed ones included; any prepare or step error ends the whole
// soak through fail.
DeskView read_view(Store& s) {
  DeskView v;
  auto st = s.conn().prepare(
      "SELECT id, notebook_id, title, content, tag_ids, COALESCE(trashed_at, 0), deleted, dirty FROM notes");
  if (!st.ok()) fail("notes query");
  while (true) {
    auto row = st->step();
    if (!row.ok()) fail("notes step");
    // The step's value is false once the rows are exhausted.
    if (!*row) break;
    NoteRow n{col(*st, 0), col(*st, 1), col(*st, 2), col(*st, 3), col(*st, 4), col_int(*st, 5),
              col_int(*st, 6) != 0, col_int(*st, 7) != 0};
    v.notes[n.id] = n;
  }
  // A private notebook reads with an empty space, which is what local_op and report test for.
  auto nb = s.conn().prepare("SELECT id, name, COALESCE(space_id, ''), is_default, deleted FROM notebooks");
  if (!nb.ok()) fail("notebooks query");
  while (true) {
    auto row = nb->step();
    if (!row.ok()) fail("notebooks step");
    if (!*row) break;
    NotebookRow b{col(*nb, 0), col(*nb, 1), col(*nb, 2), col_int(*nb, 3) != 0, col_int(*nb, 4) != 0};
    v.notebooks[b.id] = b;
  }
  auto vs = s.conn().prepare("SELECT note_id, title, content FROM note_versions");
  if (!vs.ok()) fail("versions query");
  while (true) {
    auto row = vs->step();
    if (!row.ok()) fail("versions step");
    if (!*row) break;
    // Versions carry no id of their own here; report only looks for markers in their title and
    // content.
    v.versions.push_back({col(*vs, 0), col(*vs, 1), col(*vs, 2)});
  }
  return v;
}

// A desk is just a store directory; its rounds counter feeds the server choice in base_for and
// round.
struct Desk {
  std::string name;  // "A1", "B1"
  fs::path dir;
  int account = 0;   // 0: the space's owner, 1: the member
  int rounds = 0;
  // Serves as the "before" snapshot of the next round and of each settle pass.
  DeskView last;     // as read after its last round or operation
};

// A desk's store opened for one piece of work, closed again after it.
struct OpenDesk {
  // Held by pointer because the AppState can only be built once the store has been opened and
  // seeded.
  std::unique_ptr<state::AppState> state;
  bench::NoShell shell;
  // Every OpenDesk is a fresh connection to the desk's store that closes when the object goes out
  // of scope, so round's child process and the typing thread can each open their own.
  explicit OpenDesk(const Desk& d) {
    auto s = Store::open(d.dir);
    if (!s.ok()) fail("store of " + d.name + ": " + s.error().text());
    if (auto seeded = seed_if_needed(*s); !seeded.ok()) fail("seed of " + d.name);
    state = std::make_unique<state::AppState>(std::move(s).value());
  }
  // The answer is whatever the responder was handed before dispatch returned; if it was not called
  // by then, the caller sees the preset failed "no answer".
  commands::Answer call(const std::string& name, const std::string& args) {
    commands::Answer got{false, "no answer"};
    commands::dispatch(commands::Context{&shell, state.get()},
                       commands::Request::json(name, args, commands::Responder([&](commands::Answer a) { got = a; })));
    return got;
  }
  // The read takes the app state's lock so it does not interleave with a command on the same
  // state.
  DeskView view() {
    auto g = state->lock();
    return read_view(g.store());
  }
};

// Quotes a string for the JSON built by hand below, escaping only double quotes and backslashes.
std::string jstr(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// The texts written and what happened to them.

// The marker words in a text: "w" and digits, standing alone.
std::vector<int> markers(const std::string& s) {
  // Scans for a 'w' not preceded by a letter or digit, then takes the digits after it if no letter
  // or digit follows. "<p>Text w5 von A1</p>" gives [5]; "aw5", "w5x" and "wichtig" give nothing.
  // A 'w' in the last position is never examined.
  std::vector<int> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != 'w' || (i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1])))) continue;
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i + 1 || (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j])))) continue;
    // The number is the id of a Text, which is also its key in texts_.
    out.push_back(std::stoi(s.substr(i + 1, j - i - 1)));
  }
  return out;
}

// One written text; its id is the marker number placed in the note, and note stays empty when the
// create that should have held it failed.
struct Text {
  int id = 0;
  std::string desk, note;
  char field = 'c';  // 't' title, 'c' content
  int step = 0;
  // Filled by observe when a desk other than the writer reads a note with this id holding the
  // marker.
  std::set<std::string> seen_by;  // other desks that held it in its note
  // Set once, by replaced_knowingly; replaced_step stays -1 while no desk has overwritten or
  // purged it.
  std::string replaced_by;        // the first desk that replaced or purged it while holding it
  int replaced_step = -1;
};

// Tallies gathered over the run and printed in report's JSON; by_op counts each local operation
// kind that did something.
struct Counts {
  int64_t steps = 0, ops = 0, rounds = 0, failed_rounds = 0, desk_kills = 0, desk_kills_late = 0,
          server_kills = 0, settle_passes = 0, conflicts_reported = 0, lost_replies = 0, typing_saves = 0,
          typing_during_round = 0, typing_copies = 0, typing_failed = 0, typing_into_gone = 0,
          typing_gone_copy_without_text = 0;
  std::map<std::string, int64_t> by_op;
};

class Soak {
 public:
  // Keeps a reference to the options, so they must outlive the Soak; every random choice draws
  // from the one generator seeded with --seed.
  Soak(const Options& o, std::string engine, const fs::path& dir)
      : o_(o), engine_(std::move(engine)), dir_(dir), rng_(o.seed) {}

  int run();

 private:
  // -- servers
  void start_servers();
  // Desks talk to a server through its proxy.
  std::string base_for(Desk& d) {
    // With two servers the index is (rounds + desk index) % 2, so a desk alternates servers round
    // by round and neighbouring desks start on different ones; desk 2 in its round 3 goes to
    // (3+2)%2 = 1, the second proxy.
    const size_t k = servers_.size() == 1 ? 0 : static_cast<size_t>(d.rounds + (&d - desks_.data())) % servers_.size();
    return proxies_[k]->base();
  }
  // SIGKILL and reap; pid -1 marks the slot as dead until restart_server.
  void kill_server(size_t k) {
    kill(servers_[k].pid, SIGKILL);
    int st = 0;
    waitpid(servers_[k].pid, &st, 0);
    forget_server(servers_[k].pid);
    servers_[k].pid = -1;
  }
  // The same port and log as before, so the proxy built on that port reaches the new process
  // without being touched.
  void restart_server(size_t k) {
    servers_[k] = start_server(o_.server_exe, db_, servers_[k].port, servers_[k].log);
  }

  // -- desks
  void setup();
  // Allocates the next marker number; note may be empty and set later, as create does once the id
  // is known.
  int new_text(Desk& d, const std::string& note, char field, int step) {
    Text t;
    t.id = ++last_text_;
    t.desk = d.name;
    t.note = note;
    t.field = field;
    t.step = step;
    texts_[t.id] = t;
    return t.id;
  }
  // Marks each text whose marker is in the value about to be overwritten or purged as replaced by
  // this desk, only the first time, so report can tell a known replacement from a loss.
  void replaced_knowingly(const std::string& value, const Desk& d, int step) {
    for (int m : markers(value)) {
      auto it = texts_.find(m);
      if (it != texts_.end() && it->second.replaced_step < 0) {
        it->second.replaced_by = d.name;
        it->second.replaced_step = step;
      }
    }
  }
  void observe(Desk& d, const DeskView& v, int step);
  void local_op(Desk& d, int step);
  void round(Desk& d, int step, bool may_kill);
  // An editor's save that raced a round: the text typed at the end of a
  // field the desk held before the round, saved with that field as its base.
  struct Typing {
    // base is the field as the desk held it before the round (from its last view); value is that
    // field with the new marker appended.
    std::string note, field, base, value;
    int text = 0;
    bool during = false;  // while the round runs; else right after it
    // Microseconds the typing thread waits after the child starts before it saves.
    int delay_us = 0;
  };
  struct Typed {
    bool ok = false;
    std::string answer, copy;  // copy: the conflict copy's id, if one was made
    bool gone = false;         // the note was gone: the copy is all that holds the text
    bool copy_holds_text = false;
  };
  std::optional<Typing> plan_typing(Desk& d, int step);
  Typed save_typing(const Desk& d, const Typing& t) const;
  void record_typing(const Desk& d, const Typing& t, const Typed& r, int step);
  bool settle();
  std::string report(bool settled);
  void log_note(const std::string& id, const std::string& line) { history_[id].push_back(line); }

  // Reference to the Options passed in, not a copy.
  const Options& o_;
  std::string engine_;
  fs::path dir_;
  std::mt19937 rng_;
  std::string db_;
  std::vector<Server> servers_;
  // Index k of proxies_ fronts servers_[k]; restarts keep the port so this pairing never changes.
  std::vector<std::unique_ptr<testing::CuttingProxy>> proxies_;  // one per server, same order
  std::vector<Desk> desks_;
  std::string space_id_;
  // The two notebooks made in setup, not the default one; "move" toggles one of them into or out
  // of the space.
  std::vector<std::string> a_notebooks_;  // the owner's movable notebooks
  std::map<int, Text> texts_;
  int last_text_ = 0;
  // Per-note log lines, printed beside each lost text and each repeated or own conflict copy.
  std::map<std::string, std::vector<std::string>> history_;  // by note id
  std::vector<std::string> events_;
  // Where each conflict copy was first seen (the desk whose merge made it),
  // at which step, and its title and content then.
  struct CopyOrigin {
    std::string desk;
    int step = 0;
    std::string text;
    // Markers of the copy that some live note of the same desk also held when the copy was first
    // seen.
    std::set<int> elsewhere;  // its texts that a live note of that desk held too
  };
  std::map<std::string, CopyOrigin> copy_origin_;
  Counts n_;
  // Running mean of finished round times in ms, starting at 30; it bounds the random delays of
  // kills and typed saves so they tend to land inside a round.
  double round_ms_mean_ = 30;
  // Set by report: true only when nothing was lost, no own-text copies were made, the desks agree,
  // settle finished and every copy for a gone note held its text.
  bool ok_ = false;
};

// SQLite: one server on a file in the scratch directory, port chosen by the server, behind one
// proxy.
void Soak::start_servers() {
  if (engine_ == "sqlite") {
    db_ = (dir_ / "server.db").string();
    servers_.push_back(start_server(o_.server_exe, db_, 0, (dir_ / "server-1.log").string()));
    proxies_.push_back(std::make_unique<testing::CuttingProxy>(servers_.back().port));
    return;
  }
  g_pg_state = (dir_ / "postgres.state").string();
  run_pg_script("start", g_pg_state);
  std::ifstream in(g_pg_state);
  std::string line;
  while (std::getline(in, line)) {
    // The script's state file carries the database URL on a line starting "url="; a line starting
    // "absent" aborts the soak.
    if (line.rfind("url=", 0) == 0) db_ = line.substr(4);
    if (line.rfind("absent", 0) == 0) fail("PostgreSQL: " + line);
  }
  if (db_.empty()) fail("PostgreSQL did not start");
  // One after the other: the first makes the schema.
  for (int k = 0; k < 2; ++k) {
    servers_.push_back(start_server(o_.server_exe, db_, 0, (dir_ / ("server-" + std::to_string(k + 1) + ".log")).string()));
    proxies_.push_back(std::make_unique<testing::CuttingProxy>(servers_.back().port));
  }
}

// First collects the markers of live notes (trashed ones count, deleted and copies do not), then
// records each newly seen conflict copy with this desk and step, then marks other desks' texts
// found in their own note id as seen here.
void Soak::observe(Desk& d, const DeskView& v, int step) {
  std::set<int> live;
  for (const auto& [id, n] : v.notes) {
    if (n.deleted || n.copy()) continue;
    for (const std::string* f : {&n.title, &n.content}) {
      for (int m : markers(*f)) live.insert(m);
    }
  }
  for (const auto& [id, n] : v.notes) {
    // Only the first sighting of a copy is kept, so origin names the desk whose round or save
    // brought it in first.
    if (!n.copy() || copy_origin_.count(id)) continue;
    CopyOrigin origin{d.name, step, n.title + "\n" + n.content, {}};
    for (int m : markers(origin.text)) {
      if (live.count(m)) origin.elsewhere.insert(m);
    }
    copy_origin_[id] = std::move(origin);
  }
  for (const auto& [id, n] : v.notes) {
    for (const std::string* f : {&n.title, &n.content}) {
      for (int m : markers(*f)) {
        auto it = texts_.find(m);
        // Skips the writer's own desk, unknown markers, and markers found in a note other than the
        // one they were written into.
        if (it == texts_.end() || it->second.desk == d.name || it->second.note != id) continue;
        if (it->second.seen_by.insert(d.name).second && o_.verbose) {
          std::fprintf(stderr, "s%d %s sees w%d\n", step, d.name.c_str(), m);
        }
      }
    }
  }
  // Stored last, so observe also serves as the point where a desk's snapshot is replaced.
  d.last = v;
}

// Starts the servers, makes the desks A1..An and B1, registers both accounts, builds the shared
// space and the first notes on A1, then gives every other desk its first round.
void Soak::setup() {
  start_servers();
  for (int i = 0; i < o_.desks; ++i) desks_.push_back(Desk{"A" + std::to_string(i + 1), dir_ / ("A" + std::to_string(i + 1)), 0, 0, {}});
  desks_.push_back(Desk{"B1", dir_ / "B1", 1, 0, {}});
  const std::string mail[2] = {"anna@example.org", "ben@example.org"};
  // The member's account first, so that the owner can add it.
  for (Desk* d : {&desks_.back(), &desks_.front()}) {
    OpenDesk o(*d);
    auto r = sync::account_login(*o.state, {base_for(*d), mail[d->account], kPassword, true});
    if (!r.ok()) fail("register " + d->name + ": " + r.error());
    auto first = sync::sync_round(*o.state, &o.shell);
    if (!first.ok()) fail("first round " + d->name + ": " + first.error());
  }
  Desk& a = desks_.front();
  {
    OpenDesk o(a);
    // The space is created through the server_request command; the body of its answer is JSON with
    // the new space's id.
    auto made = o.call("server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Gemeinsam"}})");
    if (!made.ok) fail("space: " + made.body);
    auto v = json::parse(made.body);
    if (!v.ok() || !v->find("id")) fail("space: " + made.body);
    space_id_ = v->find("id")->s;
    auto added = o.call("server_request", R"({"method":"POST","path":"/api/spaces/)" + space_id_ +
                                              R"(/members","body":{"email":"ben@example.org"}})");
    if (!added.ok) fail("member: " + added.body);
    // Notebooks: the default one, one in the space, one that moves in and out.
    std::vector<std::string> nbs;
    {
      auto g = o.state->lock();
      auto def = default_notebook(g.store());
      if (!def.ok()) fail("default notebook");
      nbs.push_back(def->id);
      for (const char* name : {"Reise", "Projekt"}) {
        auto nb = create_notebook(g.store(), name, std::nullopt, std::nullopt);
        if (!nb.ok()) fail("notebook");
        nbs.push_back(nb->id);
        a_notebooks_.push_back(nb->id);
      }
      if (!set_notebook_space(g.store(), nbs[1], space_id_, now_ms()).ok()) fail("space move");
    }
    // Note i goes into nbs[i % 3]; content takes the lower marker number, so note 0 gets content
    // w1 and title w2.
    for (int i = 0; i < o_.notes; ++i) {
      const int content = ++last_text_, title = ++last_text_;
      auto r = o.call("create_note", R"({"note":{"notebookId":")" + nbs[static_cast<size_t>(i) % nbs.size()] +
                                         R"(","title":"Notiz w)" + std::to_string(title) + R"(","content":"<p>Anfang w)" +
                                         std::to_string(content) + R"(</p>"}})");
      if (!r.ok) fail("create_note: " + r.body);
      auto made_note = json::parse(r.body);
      // An id that cannot be read leaves the texts with an empty note, which report skips as a
      // failed create.
      const std::string id = made_note.ok() && made_note->find("id") ? made_note->find("id")->s : "";
      for (auto [m, f] : {std::pair{title, 't'}, std::pair{content, 'c'}}) {
        Text t;
        t.id = m;
        t.desk = a.name;
        t.note = id;
        t.field = f;
        texts_[m] = t;
      }
      log_note(id, "s0 A1 angelegt title=w" + std::to_string(title) + " content=w" + std::to_string(content));
    }
    // This round pushes A1's notes and notebooks before the other desks take their first rounds.
    auto first = sync::sync_round(*o.state, &o.shell);
    if (!first.ok()) fail("round A1: " + first.error());
    observe(a, o.view(), 0);
  }
  // The other owner desks log in to the owner's account; B1 was logged in above and just takes its
  // round.
  for (size_t i = 1; i < desks_.size(); ++i) {
    Desk& d = desks_[i];
    OpenDesk o(d);
    if (d.account == 0) {
      auto r = sync::account_login(*o.state, {base_for(d), mail[0], kPassword, false});
      if (!r.ok()) fail("login " + d.name + ": " + r.error());
    }
    auto first = sync::sync_round(*o.state, &o.shell);
    if (!first.ok()) fail("first round " + d.name + ": " + first.error());
    observe(d, o.view(), 0);
  }
}

// v must not be empty, since size()-1 would wrap; each caller here chooses only from a list it has
// checked or that is never empty.
template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Chooses from the store as it is now rather than from d.last, then performs one operation through
// the commands, or a notebook move on the store.
void Soak::local_op(Desk& d, int step) {
  OpenDesk o(d);
  DeskView v = o.view();
  std::vector<const NoteRow*> live, trashed;
  for (const auto& [id, n] : v.notes) {
    if (n.deleted || n.copy()) continue;
    (n.trashed_at ? trashed : live).push_back(&n);
  }
  // The notebooks the desk may write into.
  std::vector<std::string> nbs;
  for (const auto& [id, nb] : v.notebooks) {
    if (nb.deleted) continue;
    // The member desk writes only into its default notebook and notebooks in a space.
    if (d.account == 1 && !nb.is_default && nb.space.empty()) continue;
    nbs.push_back(id);
  }
  const std::string tag_names[] = {"rot", "gruen", "blau"};
  std::string op;
  // One draw w in 0..99 picks the operation. While notes are fewer than --notes, every w below 40
  // creates, which covers the whole content band and the title band up to 39; otherwise 0-34
  // content, 35-51 title, 52-61 tag+, 62-69 tag-, 70-75 trash, 76-79 restore, 80-85 purge, 86-93
  // move, 94-99 title, with fallbacks where a list is empty.
  const int w = std::uniform_int_distribution<int>(0, 99)(rng_);
  if (static_cast<int>(live.size() + trashed.size()) < o_.notes && !nbs.empty() && w < 40) {
    op = "create";
  } else if (live.empty()) {
    op = trashed.empty() ? "none" : "restore";
  } else if (w < 35) {
    op = "content";
  } else if (w < 52) {
    op = "title";
  } else if (w < 62) {
    op = "tag+";
  } else if (w < 70) {
    op = "tag-";
  } else if (w < 76) {
    op = "trash";
  } else if (w < 80) {
    op = trashed.empty() ? "content" : "restore";
  } else if (w < 86) {
    op = trashed.empty() ? "trash" : "purge";
  } else if (w < 94) {
    op = d.account == 0 ? "move" : "content";
  } else {
    op = "title";
  }
  const std::string at = "s" + std::to_string(step) + " " + d.name + " ";
  commands::Answer r{true, ""};
  if (op == "create") {
    // Both texts are allocated before the call, so a failed create still leaves them in texts_
    // with an empty note.
    const int t = new_text(d, "", 't', step), c = new_text(d, "", 'c', step);
    r = o.call("create_note", R"({"note":{"notebookId":")" + pick(rng_, nbs) + R"(","title":"Neu w)" +
                                  std::to_string(t) + R"(","content":"<p>Neu w)" + std::to_string(c) + R"(</p>"}})");
    auto j = json::parse(r.body);
    const std::string id = r.ok && j.ok() && j->find("id") ? j->find("id")->s : "";
    texts_[t].note = texts_[c].note = id;
    log_note(id, at + "angelegt title=w" + std::to_string(t) + " content=w" + std::to_string(c));
  } else if (op == "content" || op == "title") {
    const NoteRow& n = *pick(rng_, live);
    const char f = op == "title" ? 't' : 'c';
    const int m = new_text(d, n.id, f, step);
    const std::string value = f == 't' ? "Titel w" + std::to_string(m) : "<p>Text w" + std::to_string(m) + " von " + d.name + "</p>";
    // The old value's markers are marked replaced before the call, whether or not the update then
    // succeeds.
    replaced_knowingly(f == 't' ? n.title : n.content, d, step);
    r = o.call("update_note", R"({"id":")" + n.id + R"(","patch":{")" + (f == 't' ? "title" : "content") +
                                  "\":" + jstr(value) + "}}");
    log_note(n.id, at + (f == 't' ? "title" : "content") + " w" + std::to_string(m) + " (war " +
                       (f == 't' ? n.title : n.content) + ")");
  } else if (op == "tag+") {
    const NoteRow& n = *pick(rng_, live);
    const std::string tag = tag_names[std::uniform_int_distribution<int>(0, 2)(rng_)];
    r = o.call("add_tag_to_note", R"({"id":")" + n.id + R"(","tag":")" + tag + "\"}");
    log_note(n.id, at + "tag+ " + tag);
  } else if (op == "tag-") {
    const NoteRow& n = *pick(rng_, live);
    // tags holds a JSON array of tag ids; one index is dropped at random and the rest are sent
    // back as the whole new list.
    auto tags = json::parse(n.tags);
    if (tags.ok() && !tags->items.empty()) {
      std::string list = "[";
      const size_t drop = std::uniform_int_distribution<size_t>(0, tags->items.size() - 1)(rng_);
      for (size_t i = 0; i < tags->items.size(); ++i) {
        if (i == drop) continue;
        list += std::string(list.size() > 1 ? "," : "") + jstr(tags->items[i].s);
      }
      list += "]";
      r = o.call("update_note", R"({"id":")" + n.id + R"(","patch":{"tagIds":)" + list + "}}");
      log_note(n.id, at + "tag- " + tags->items[drop].s.substr(0, 8));
    } else {
      // A note without tags turns this step into no operation, so it counts in neither ops nor
      // by_op.
      op = "none";
    }
  } else if (op == "trash") {
    const NoteRow& n = *pick(rng_, live);
    r = o.call("trash_note", R"({"id":")" + n.id + "\"}");
    log_note(n.id, at + "trash");
  } else if (op == "restore") {
    const NoteRow& n = *pick(rng_, trashed);
    r = o.call("restore_note", R"({"id":")" + n.id + "\"}");
    log_note(n.id, at + "restore");
  } else if (op == "purge") {
    const NoteRow& n = *pick(rng_, trashed);
    // A purge drops both fields at once, so the markers of both are marked replaced by this desk.
    replaced_knowingly(n.title, d, step);
    replaced_knowingly(n.content, d, step);
    r = o.call("delete_note_forever", R"({"id":")" + n.id + "\"}");
    log_note(n.id, at + "delete forever (title " + n.title + ", content " + n.content + ")");
  } else if (op == "move") {
    // Only owner desks reach "move"; it toggles the notebook's space directly on the store with
    // the current time.
    const std::string& nb = pick(rng_, a_notebooks_);
    auto it = v.notebooks.find(nb);
    if (it == v.notebooks.end() || it->second.deleted) {
      op = "none";
    } else {
      const bool in = !it->second.space.empty();
      auto g = o.state->lock();
      auto moved = set_notebook_space(g.store(), nb, in ? std::nullopt : std::optional<std::string>(space_id_), now_ms());
      if (!moved.ok()) r = commands::Answer{false, moved.error().text()};
      events_.push_back(at + (in ? "notebook out of the space " : "notebook into the space ") + it->second.name);
      // Every note in the moved notebook gets the event in its history, since the move changes who
      // may see it.
      for (const auto& [id, n] : v.notes) {
        if (n.notebook == nb) log_note(id, at + (in ? "notebook out of the space" : "notebook into the space"));
      }
    }
  }
  // A failed operation is only recorded as an event; the soak goes on.
  if (!r.ok) events_.push_back(at + op + " failed: " + r.body);
  if (op != "none") {
    ++n_.ops;
    ++n_.by_op[op];
  }
  // Refreshed so the next round's "before" already contains this local change.
  d.last = o.view();
}

// At most one fault per round, drawn in order desk kill, server kill, lost reply; a typed save may
// be added on top. None of them happen when may_kill is false, as in settle.
void Soak::round(Desk& d, int step, bool may_kill) {
  const std::string base = base_for(d);
  // Same formula as base_for, taken before rounds is incremented, so it names the server whose
  // proxy base points to.
  const size_t server_k = servers_.size() == 1
                              ? 0
                              : static_cast<size_t>(d.rounds + (&d - desks_.data())) % servers_.size();
  ++d.rounds;
  const DeskView before = d.last;
  const bool kill_desk = may_kill && std::uniform_int_distribution<int>(0, 99)(rng_) < o_.desk_kills;
  const bool kill_srv =
      may_kill && !kill_desk && std::uniform_int_distribution<int>(0, 99)(rng_) < o_.server_kills;
  const bool lose_reply =
      may_kill && !kill_desk && !kill_srv && std::uniform_int_distribution<int>(0, 99)(rng_) < o_.lost_replies;
  testing::CuttingProxy& proxy = *proxies_[server_k];
  // Whether a reply was really lost is read from the proxy's cut count afterwards, since an armed
  // cut may not fire if the round never syncs.
  const int cuts_before = proxy.cuts();
  if (lose_reply) proxy.cut_next_sync();
  const std::optional<Typing> typing = may_kill ? plan_typing(d, step) : std::nullopt;
  // The child writes its round result or error text into the pipe; the parent reads it until end
  // of file.
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  // The child opens its own store, points sync_server at the chosen proxy and runs the round; exit
  // code 0 means the round succeeded, 1 the round failed, 2 the store would not open.
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int code = 0;
    {
      auto s = Store::open(d.dir);
      if (!s.ok()) {
        out = "store: " + s.error().text();
        code = 2;
      } else {
        state::AppState st(std::move(s).value());
        {
          auto g = st.lock();
          (void)g.store().meta_set("sync_server", base);
        }
        bench::NoShell shell;
        auto r = sync::sync_round(st, &shell);
        if (r.ok()) {
          out = sync::to_json(*r);
        } else {
          out = "error: " + r.error();
          code = 1;
        }
      }
    }
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips destructors and atexit handlers, so the child never touches the parent's
    // threads, proxies or servers on its way out.
    _exit(code);
  }
  // The parent closes its write end so the read below sees end of file once the child has gone.
  close(fds[1]);
  std::thread typer;
  Typed typed;
  if (typing && typing->during) {
    typer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(typing->delay_us));
      typed = save_typing(d, *typing);
    });
  }
  bool waited = false;
  int status = 0;
  // The kill waits a random time between 0 and the mean round time, so it may hit the round
  // anywhere or after it.
  if (kill_desk || kill_srv) {
    const int delay_us = std::uniform_int_distribution<int>(0, static_cast<int>(round_ms_mean_ * 1000))(rng_);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    if (kill_desk) {
      // A child already finished is reaped here; waited keeps the later waitpid from asking for a
      // process already collected.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The round was over before the kill.
        waited = true;
        ++n_.desk_kills_late;
      } else {
        kill(pid, SIGKILL);
        ++n_.desk_kills;
        events_.push_back("s" + std::to_string(step) + " " + d.name + " killed in its round");
      }
    } else {
      // The server dies while the desk's child may still be talking to it; the round's outcome is
      // whatever that leaves.
      kill_server(server_k);
      ++n_.server_kills;
      events_.push_back("s" + std::to_string(step) + " server " + std::to_string(server_k + 1) + " killed (round of " +
                        d.name + ")");
    }
  }
  std::string out;
  char buf[4096];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  if (!waited) waitpid(pid, &status, 0);
  // The typed save finishes before the proxy is disarmed and before the desk is read.
  if (typer.joinable()) typer.join();
  // Disarms a cut that never fired, so it cannot hit a later round.
  proxy.disarm();
  if (proxy.cuts() != cuts_before) {
    ++n_.lost_replies;
    events_.push_back("s" + std::to_string(step) + " " + d.name + ": reply lost");
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ++n_.rounds;
  const bool signalled = WIFSIGNALED(status);
  // Killed rounds do not update the mean; a 50 ms round on a mean of 30 gives 30*0.9 + 50*0.1 =
  // 32.
  if (!signalled) round_ms_mean_ = round_ms_mean_ * 0.9 + ms * 0.1;
  if (signalled || WEXITSTATUS(status) != 0) ++n_.failed_rounds;
  // Failed round text is shown only in verbose mode, and not after a server kill, where failure is
  // expected.
  if (!signalled && WEXITSTATUS(status) != 0 && !kill_srv && o_.verbose) {
    std::fprintf(stderr, "s%d %s round: %s\n", step, d.name.c_str(), out.c_str());
  }
  if (!signalled && WEXITSTATUS(status) == 0) {
    auto j = json::parse(out);
    if (j.ok() && j->find("conflicts")) n_.conflicts_reported += static_cast<int64_t>(j->find("conflicts")->items.size());
  }
  // The server comes back only after the round has ended, on its old port.
  if (kill_srv) restart_server(server_k);
  // A save planned for after the round lands here, before the desk is read again.
  if (typing && !typing->during) typed = save_typing(d, *typing);
  if (typing) record_typing(d, *typing, typed, step);
  OpenDesk o(d);
  const DeskView after = o.view();
  observe(d, after, step);
  // The log prefix marks aborted rounds and server kills; every note whose fields changed,
  // appeared or left the desk gets a line.
  const std::string tag = "s" + std::to_string(step) + " " + d.name + (signalled ? " Runde (abgebrochen)" : " Runde") +
                          (kill_srv ? " (Server getötet)" : "") + ": ";
  for (const auto& [id, n] : after.notes) {
    auto was = before.notes.find(id);
    if (was == before.notes.end() || was->second.fields() != n.fields()) log_note(id, tag + n.fields());
  }
  for (const auto& [id, n] : before.notes) {
    if (!after.notes.count(id)) log_note(id, tag + "nicht mehr auf dem Desk");
  }
}

// Fires on --typing percent of rounds; picks a live, untrashed, non-copy note from the pre-round
// view, the title one time in four, and appends a new marker to it.
std::optional<Soak::Typing> Soak::plan_typing(Desk& d, int step) {
  if (std::uniform_int_distribution<int>(0, 99)(rng_) >= o_.typing) return std::nullopt;
  std::vector<const NoteRow*> live;
  for (const auto& [id, n] : d.last.notes) {
    if (!n.deleted && !n.copy() && !n.trashed_at) live.push_back(&n);
  }
  if (live.empty()) return std::nullopt;
  const NoteRow& n = *pick(rng_, live);
  Typing t;
  t.note = n.id;
  const bool title = std::uniform_int_distribution<int>(0, 3)(rng_) == 0;
  t.field = title ? "title" : "content";
  t.base = title ? n.title : n.content;
  t.text = new_text(d, n.id, title ? 't' : 'c', step);
  const std::string word = "w" + std::to_string(t.text);
  t.value = title ? n.title + " " + word : n.content + "<p>Getippt " + word + " von " + d.name + "</p>";
  // Half the saves race the round on a thread; the other half follow it.
  t.during = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
  t.delay_us = std::uniform_int_distribution<int>(0, static_cast<int>(round_ms_mean_ * 1000))(rng_);
  return t;
}

// The save as the editor sends it: the typed field with its base. Run on a
// thread of its own while the round's process runs, on a store connection
// of its own; it touches nothing of the soak's.
Soak::Typed Soak::save_typing(const Desk& d, const Typing& t) const {
  // With a base, the patch carries the old field value as "base"; with --typing-without-base that
  // part is left out.
  const std::string base = o_.typing_without_base ? "" : R"(,"base":{")" + t.field + "\":" + jstr(t.base) + "}";
  Typed out;
  OpenDesk o(d);
  const commands::Answer r = o.call("update_note", R"({"id":")" + t.note + R"(","patch":{")" + t.field + "\":" +
                                                       jstr(t.value) + "}" + base + "}");
  out.ok = r.ok;
  out.answer = r.body;
  // A successful save with a base must answer with a conflictCopy key; its absence counts as a
  // failure. A non-object value means no copy was made, and a null "note" means the note was gone.
  if (r.ok && !o_.typing_without_base) {
    auto j = json::parse(r.body);
    const json::Value* c = j.ok() ? j->find("conflictCopy") : nullptr;
    if (c == nullptr) {
      out.ok = false;
      out.answer = "no conflictCopy in " + r.body;
    } else if (c->is_object() && c->find("id")) {
      out.copy = c->find("id")->s;
      const json::Value* note = j->find("note");
      out.gone = note != nullptr && note->is_null();
      // The typed word is in the copy as stored.
      const DeskView v = o.view();
      auto it = v.notes.find(out.copy);
      if (it != v.notes.end()) {
        for (const std::string* f : {&it->second.title, &it->second.content}) {
          for (int m : markers(*f)) out.copy_holds_text = out.copy_holds_text || m == t.text;
        }
      }
    }
  }
  return out;
}

// Sorts a typed save into failed, into a gone note, saved as a copy or saved plainly, and records
// it in counts, events and the note's history.
void Soak::record_typing(const Desk& d, const Typing& t, const Typed& r, int step) {
  const std::string at = "s" + std::to_string(step) + " " + d.name + " ";
  ++n_.typing_saves;
  if (t.during) ++n_.typing_during_round;
  const std::string what = at + "getippt " + t.field + " w" + std::to_string(t.text) +
                           (t.during ? " während der Runde" : " nach der Runde") + " (Basis " + t.base + ")";
  if (!r.ok) {
    // Stored nowhere: the text stays among the written ones, kept nowhere.
    ++n_.typing_failed;
    events_.push_back(what + " failed: " + r.answer);
    log_note(t.note, what + " abgelehnt: " + r.answer);
    return;
  }
  if (!r.copy.empty()) ++n_.typing_copies;
  if (r.gone) {
    // The note was gone (purged, or out of sight after the round): the
    // copy keeps the text.
    ++n_.typing_into_gone;
    if (!r.copy_holds_text) {
      ++n_.typing_gone_copy_without_text;
      events_.push_back(what + ": copy " + r.copy + " without the typed text");
    }
    log_note(t.note, what + " in verschwundene Notiz, als Konfliktkopie " + r.copy);
    return;
  }
  log_note(t.note, what + (r.copy.empty() ? " gespeichert" : " als Konfliktkopie " + r.copy));
}

// Rounds on every desk, in turn, until a whole pass moves nothing.
bool Soak::settle() {
  for (int pass = 0; pass < 16; ++pass) {
    ++n_.settle_passes;
    bool quiet = true;
    for (auto& d : desks_) {
      const DeskView before = d.last;
      const int64_t failed = n_.failed_rounds;
      round(d, o_.steps + pass + 1, false);
      // A pass is quiet only if no round failed, no note is left dirty, and each desk's view is
      // unchanged by its round.
      if (n_.failed_rounds != failed) quiet = false;
      bool dirty = false;
      for (const auto& [id, n] : d.last.notes) dirty = dirty || n.dirty;
      std::string a, b;
      // Compares id and fields of every note, deleted ones too, in map order.
      for (const auto& [id, n] : before.notes) a += id + n.fields() + "\n";
      for (const auto& [id, n] : d.last.notes) b += id + n.fields() + "\n";
      if (dirty || a != b) quiet = false;
    }
    if (quiet) return true;
  }
  return false;
}

std::string Soak::report(bool settled) {
  // Where each text is kept at the end.
  struct Where {
    std::set<std::string> note, copy, version;
  };
  std::map<int, Where> where;
  // Gathers, per marker, which desks hold it in a non-deleted note, in a conflict copy or in a
  // version.
  for (const auto& d : desks_) {
    for (const auto& [id, n] : d.last.notes) {
      if (n.deleted) continue;
      for (const std::string* f : {&n.title, &n.content}) {
        for (int m : markers(*f)) (n.copy() ? where[m].copy : where[m].note).insert(d.name);
      }
    }
    for (const auto& v : d.last.versions) {
      for (const std::string* f : {&v.title, &v.content}) {
        for (int m : markers(*f)) where[m].version.insert(d.name);
      }
    }
  }
  int64_t written = 0, unseen = 0, unseen_own = 0, in_note = 0, in_copy = 0, in_version = 0, knowingly = 0,
          nowhere = 0, unseen_nowhere = 0;
  std::string lost;
  // Each text is counted in the first place that holds it: a note, then a copy, then a version,
  // then "replaced knowingly"; a text in none of these is lost and printed with its note's
  // history.
  for (const auto& [m, t] : texts_) {
    if (t.note.empty()) continue;  // a failed create
    ++written;
    const Where& w = where[m];
    const bool stays = !w.note.empty();
    // Replaced (or purged) before any other desk held it in its note.
    if (!stays && t.seen_by.empty()) {
      ++unseen;
      if (t.replaced_by == t.desk) ++unseen_own;
    }
    if (stays) {
      ++in_note;
    } else if (!w.copy.empty()) {
      ++in_copy;
    } else if (!w.version.empty()) {
      ++in_version;
    } else if (t.replaced_step >= 0) {
      ++knowingly;
    } else {
      ++nowhere;
      if (t.seen_by.empty()) ++unseen_nowhere;
      lost += "  w" + std::to_string(m) + " (" + (t.field == 't' ? "title" : "content") + ", written s" +
              std::to_string(t.step) + " on " + t.desk + ", note " + t.note + ", seen by {";
      for (const auto& s : t.seen_by) lost += s + " ";
      lost += "})\n";
      for (const auto& line : history_[t.note]) lost += "    " + line + "\n";
    }
  }
  // The desks of one account must agree on every note; the member's desk on
  // the notes of the space notebooks.
  int64_t disagree = 0;
  std::string disagreements;
  // Every desk is compared with A1, and only over the notes A1 has; the member desk only over A1's
  // non-deleted notes in space notebooks.
  const Desk& ref = desks_.front();
  for (const auto& d : desks_) {
    if (&d == &ref) continue;
    for (const auto& [id, n] : ref.last.notes) {
      if (d.account == 1) {
        auto nb = ref.last.notebooks.find(n.notebook);
        if (nb == ref.last.notebooks.end() || nb->second.space.empty() || n.deleted) continue;
      }
      auto it = d.last.notes.find(id);
      const std::string mine = it == d.last.notes.end() ? "<fehlt>" : it->second.fields();
      std::string theirs = n.fields();
      if (d.account == 1 && it != d.last.notes.end()) {
        // Tags are the account's own.
        const auto cut = [](std::string s) { return s.substr(0, s.find(" tags=")); };
        if (cut(mine) == cut(theirs)) continue;
      }
      if (mine != theirs) {
        ++disagree;
        disagreements += "  " + d.name + " " + id + ": " + mine + "\n   A1: " + theirs + "\n";
      }
    }
  }
  // Conflict copies on the first desk, and copies that another copy
  // repeats (same title and content).
  int64_t copies = 0, copied_twice = 0;
  // A1's live copies grouped by title and content; a group of k copies adds k-1 to
  // repeated_copies.
  std::map<std::string, std::vector<std::string>> copies_of;
  for (const auto& [id, n] : ref.last.notes) {
    if (n.deleted || !n.copy()) continue;
    ++copies;
    copies_of[n.title + "\n" + n.content].push_back(id);
  }
  std::string twice;
  for (const auto& [text, ids] : copies_of) {
    if (ids.size() < 2) continue;
    copied_twice += static_cast<int64_t>(ids.size() - 1);
    twice += "  " + ids.front() + " and " + std::to_string(ids.size() - 1) + " more: " +
             ref.last.notes.at(ids.front()).fields() + "\n";
    for (int m : markers(text)) {
      auto t = texts_.find(m);
      if (t == texts_.end()) continue;
      twice += "   w" + std::to_string(m) + " written s" + std::to_string(t->second.step) + " on " + t->second.desk +
               ", note " + t->second.note + "\n";
      for (const auto& line : history_[t->second.note]) twice += "    " + line + "\n";
    }
  }
  if (o_.verbose && !twice.empty()) std::fprintf(stderr, "[%s] repeated conflict copies:\n%s", engine_.c_str(), twice.c_str());
  // Copies a desk's merge made that keep nothing but a text that desk had
  // itself written and then replaced, beside texts its live notes still
  // held: its own superseded text come back as a conflict. (A copy kept
  // for a change against a purge holds a text found nowhere else.)
  int64_t own_copies = 0;
  std::string own;
  // A copy counts as the desk's own text come back when one of its markers is a text its origin
  // desk wrote and itself replaced at or before the copy's step, and every other marker was also
  // in that desk's live notes.
  for (const auto& [id, origin] : copy_origin_) {
    const Text* superseded = nullptr;
    bool news = false;
    for (int m : markers(origin.text)) {
      auto t = texts_.find(m);
      const bool replaced_here = t != texts_.end() && t->second.desk == origin.desk &&
                                 t->second.replaced_by == origin.desk && t->second.replaced_step <= origin.step;
      if (replaced_here) {
        superseded = &t->second;
      } else if (!origin.elsewhere.count(m)) {
        news = true;
      }
    }
    if (superseded == nullptr || news) continue;
    ++own_copies;
    own += "  " + id + " made on " + origin.desk + " at s" + std::to_string(origin.step) + ": w" +
           std::to_string(superseded->id) + " written s" + std::to_string(superseded->step) + ", replaced by it s" +
           std::to_string(superseded->replaced_step) + ", note " + superseded->note + "\n";
    for (const auto& line : history_[superseded->note]) own += "    " + line + "\n";
  }
  if (!own.empty()) std::fprintf(stderr, "[%s] copies of a desk's own text:\n%s", engine_.c_str(), own.c_str());
  std::string ops;
  // by_op rendered as the members of a JSON object.
  for (const auto& [k, v] : n_.by_op) ops += (ops.empty() ? "" : ",") + jstr(k) + ":" + std::to_string(v);
  char buf[3072];
  std::snprintf(buf, sizeof buf,
                "{\"engine\":\"%s\",\"servers\":%zu,\"desks\":%zu,\"seed\":%u,\"steps\":%d,\"operations\":%lld,"
                "\"by_operation\":{%s},\n \"rounds\":%lld,\"failed_rounds\":%lld,\"desk_kills_mid_round\":%lld,"
                "\"desk_kills_after_round\":%lld,\"server_kills\":%lld,\"lost_replies\":%lld,\"settle_passes\":%lld,"
                "\"conflicts_reported\":%lld,\"conflict_copies_on_A1\":%lld,\"repeated_copies\":%lld,"
                "\"copies_of_own_text\":%lld,\n \"typing\":{\"saves\":%lld,\"during_round\":%lld,"
                "\"conflict_copies\":%lld,\"into_gone_notes\":%lld,\"gone_copies_without_text\":%lld,"
                "\"failed\":%lld,\"with_base\":%s},\n"
                " \"texts\":{\"written\":%lld,\"replaced_unseen\":%lld,\"replaced_unseen_by_own_desk\":%lld,"
                "\"kept_in_note\":%lld,\"kept_in_conflict_copy\":%lld,\"kept_in_version\":%lld,"
                "\"replaced_knowingly_not_kept\":%lld,\"kept_nowhere\":%lld,\"kept_nowhere_replaced_unseen\":%lld},\n"
                " \"desks_disagree\":%lld,\"settled\":%s}",
                engine_.c_str(), servers_.size(), desks_.size(), o_.seed, o_.steps, static_cast<long long>(n_.ops),
                ops.c_str(), static_cast<long long>(n_.rounds), static_cast<long long>(n_.failed_rounds),
                static_cast<long long>(n_.desk_kills), static_cast<long long>(n_.desk_kills_late),
                static_cast<long long>(n_.server_kills), static_cast<long long>(n_.lost_replies),
                static_cast<long long>(n_.settle_passes), static_cast<long long>(n_.conflicts_reported),
                static_cast<long long>(copies), static_cast<long long>(copied_twice), static_cast<long long>(own_copies),
                static_cast<long long>(n_.typing_saves), static_cast<long long>(n_.typing_during_round),
                static_cast<long long>(n_.typing_copies), static_cast<long long>(n_.typing_into_gone),
                static_cast<long long>(n_.typing_gone_copy_without_text), static_cast<long long>(n_.typing_failed),
                o_.typing_without_base ? "false" : "true",
                static_cast<long long>(written), static_cast<long long>(unseen), static_cast<long long>(unseen_own),
                static_cast<long long>(in_note), static_cast<long long>(in_copy), static_cast<long long>(in_version),
                static_cast<long long>(knowingly), static_cast<long long>(nowhere),
                static_cast<long long>(unseen_nowhere), static_cast<long long>(disagree), settled ? "true" : "false");
  if (!lost.empty()) std::fprintf(stderr, "[%s] texts kept nowhere:\n%s", engine_.c_str(), lost.c_str());
  if (!disagreements.empty()) std::fprintf(stderr, "[%s] desks disagree:\n%s", engine_.c_str(), disagreements.c_str());
  if (o_.verbose) {
    for (const auto& e : events_) std::fprintf(stderr, "[%s] %s\n", engine_.c_str(), e.c_str());
  }
  // The run passes only when nothing is lost, no own-text copies exist, the desks agree, settling
  // ended, and no copy for a gone note lacked its text.
  ok_ = nowhere == 0 && own_copies == 0 && disagree == 0 && settled && n_.typing_gone_copy_without_text == 0;
  return buf;
}

// Each step picks a desk uniformly; 55 in 100 steps are a local operation, the rest a round with
// its possible faults.
int Soak::run() {
  setup();
  std::uniform_int_distribution<int> coin(0, 99);
  std::uniform_int_distribution<size_t> which(0, desks_.size() - 1);
  for (int step = 1; step <= o_.steps; ++step) {
    ++n_.steps;
    Desk& d = desks_[which(rng_)];
    if (coin(rng_) < 55) {
      local_op(d, step);
    } else {
      round(d, step, true);
    }
  }
  const bool settled = settle();
  const std::string out = report(settled);
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
  // Stops the servers still running; a killed server was always restarted in the same round, so
  // normally all are.
  for (size_t k = 0; k < servers_.size(); ++k) {
    if (servers_[k].pid > 0) {
      kill(servers_[k].pid, SIGTERM);
      int st = 0;
      waitpid(servers_[k].pid, &st, 0);
      forget_server(servers_[k].pid);
    }
  }
  if (!g_pg_state.empty()) run_pg_script("stop", g_pg_state);
  g_pg_state.clear();
  return ok_ ? 0 : 1;
}

// The first argument is the server binary; --verbose and --typing-without-base stand alone, every
// other flag takes the next argument, and an unknown flag or a missing value fails.
bool parse_args(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.server_exe = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (k == "--typing-without-base") {
      o.typing_without_base = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "--engine") {
      o.engines = v == "both" ? std::vector<std::string>{"sqlite", "pg"} : std::vector<std::string>{v};
      if (v != "both" && v != "sqlite" && v != "pg") return false;
    } else if (k == "--steps") {
      o.steps = std::stoi(v);
    } else if (k == "--seed") {
      o.seed = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--desks") {
      o.desks = std::stoi(v);
    } else if (k == "--notes") {
      o.notes = std::stoi(v);
    } else if (k == "--desk-kills") {
      o.desk_kills = std::stoi(v);
    } else if (k == "--server-kills") {
      o.server_kills = std::stoi(v);
    } else if (k == "--lost-replies") {
      o.lost_replies = std::stoi(v);
    } else if (k == "--typing") {
      o.typing = std::stoi(v);
    } else {
      return false;
    }
  }
  // Steps, desks and notes must be positive; the percentages are taken as given.
  return o.steps > 0 && o.desks > 0 && o.notes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: merge_soak <pelvarix-server> [--engine sqlite|pg|both] [--steps 1500] [--seed 1] "
                 "[--desks 3] [--notes 10] [--desk-kills 8] [--server-kills 3] [--lost-replies 5] [--typing 15] "
                 "[--typing-without-base] [--verbose]\n");
    return 2;
  }
  // A write to a closed socket or pipe then returns an error instead of ending the soak.
  signal(SIGPIPE, SIG_IGN);
  // Conflict copies name their time in local time.
  setenv("TZ", "UTC", 1);
  int rc = 0;
  // Each engine runs in a fresh scratch directory with a fresh Soak; any failing engine makes the
  // exit code 1.
  for (const auto& engine : o.engines) {
    bench::ScratchDir dir;
    Soak soak(o, engine, dir.path());
    rc |= soak.run();
  }
  return rc;
}
