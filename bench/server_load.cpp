// Load benchmark of pelvarix-server on loopback: the first push of 100,000
// notes from one device, in batches and as one request, and no-change rounds.
// The server runs as its own process so that its peak memory (VmHWM) can be
// read. Prints JSON.
//   server_load <path to pelvarix-server> [notes]
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <signal.h>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/http_client.h"
#include "bench/timing.h"
#include "core/json/records.h"
#include "tools/datagen/datagen.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace pelvarix;

namespace {

// Reads the server's peak resident memory in KiB from the VmHWM line of /proc/<pid>/status.
// std::stol skips the padding after the tag and stops at " kB". It returns -1 if the file cannot
// be read or has no such line.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

using Conn = bench::HttpConn;
using bench::token_of;

// TextMaker is seeded with a fixed 7, so every run and both push modes send the same notes. Notes
// cycle over 30 notebooks, and content length steps through 500, 750, … 2250 as i mod 8 goes from
// 0 to 7.
std::vector<std::string> make_notes(int64_t n) {
  datagen::TextMaker text(7);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Note note;
    note.id = "note-" + std::to_string(i);
    note.notebook_id = "nb-" + std::to_string(i % 30);
    note.title = text.sentence();
    note.content = text.note_html(500 + static_cast<size_t>(i % 8) * 250, i % 10 == 0);
    note.text = note.title;
    note.created_at = 1700000000000 + i;
    note.updated_at = note.created_at;
    out.push_back(json::to_json(note));
  }
  return out;
}

// Takes notes [from, to) as a half-open range. An empty range (from == to) gives a sync body with
// no changes at all, which the no-change rounds send.
std::string body_of(const std::vector<std::string>& notes, size_t from, size_t to, int64_t since) {
  std::string b = "{\"since\":" + std::to_string(since) + ",\"changes\":{\"stacks\":[],\"notebooks\":[],\"tags\":[],\"notes\":[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) b += ',';
    b += notes[i];
  }
  return b + "],\"attachments\":[],\"templates\":[],\"savedSearches\":[]}}";
}

// Assumes the number to parse starts right after the response's first seven characters. std::stoll
// throws if it does not.
int64_t rev_of(const std::string& body) { return std::stoll(body.substr(7)); }

struct Run {
  double push_ms = 0;
  long peak_kib = 0;
  bench::Stats no_change;
  size_t body_bytes = 0;
};

// Each call starts its own server on a fresh scratch database, so the batched and the one-request
// runs both begin from an empty store.
Run run(const std::string& exe, const std::vector<std::string>& notes, size_t batch) {
  bench::ScratchDir dir;
  bench::ServerProcess c = bench::start_server(exe, (dir.path() / "server.db").string());
  Conn conn(c.port);
  auto reg = conn.post("/api/auth/register", R"({"email":"bench@x.de","password":"geheim1234"})");
  const std::string token = token_of(reg.second);
  Run r;
  int64_t since = 0;
  // For example, 100,000 notes with batch 2000 make 50 requests, while batch == notes.size() makes
  // one. Each request carries the revision returned by the previous one.
  r.push_ms = bench::time_ms([&] {
    for (size_t from = 0; from < notes.size(); from += batch) {
      std::string body = body_of(notes, from, std::min(notes.size(), from + batch), since);
      r.body_bytes += body.size();
      auto res = conn.post("/api/sync", std::move(body), token);
      if (res.first != 200) {
        std::fprintf(stderr, "push failed: %d %s\n", res.first, res.second.substr(0, 200).c_str());
        std::exit(1);
      }
      since = rev_of(res.second);
    }
  });
  std::vector<double> samples;
  const std::string empty = body_of(notes, 0, 0, since);
  // Each of the 50 rounds exits the bench unless the reply is 200 and no longer than 200 bytes.
  for (int i = 0; i < 50; ++i) {
    samples.push_back(bench::time_ms([&] {
      auto res = conn.post("/api/sync", empty, token);
      if (res.first != 200 || res.second.size() > 200) std::exit(1);
    }));
  }
  r.no_change = bench::summarize(samples);
  // This must be read before stop_server, because the process's /proc entry goes away once it
  // ends.
  r.peak_kib = peak_kib(c.pid);
  bench::stop_server(c);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_load <pelvarix-server> [notes]\n");
    return 2;
  }
  const int64_t n = argc > 2 ? std::stoll(argv[2]) : 100000;
  const auto notes = make_notes(n);
  const Run batched = run(argv[1], notes, 2000);
  const Run whole = run(argv[1], notes, notes.size());
  // Because the whole run sends everything in one request, its body_bytes is the size of a single
  // body holding all notes.
  std::printf("{\"notes\":%lld,\"body_mb\":%.1f,\n", static_cast<long long>(n), whole.body_bytes / 1048576.0);
  std::printf(" \"batches_of_2000\":{\"push_ms\":%.0f,\"server_peak_mb\":%.1f,\"no_change\":%s},\n", batched.push_ms,
              batched.peak_kib / 1024.0, bench::to_json(batched.no_change).c_str());
  std::printf(" \"one_request\":{\"push_ms\":%.0f,\"server_peak_mb\":%.1f,\"no_change\":%s}}\n", whole.push_ms,
              whole.peak_kib / 1024.0, bench::to_json(whole.no_change).c_str());
  return 0;
}
