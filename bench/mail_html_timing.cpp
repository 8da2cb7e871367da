// One HTML mail of growing size through the mail check's steps as the
// check takes them: the conversion (mail_to_note_html, prepare_mail_note)
// without the store lock, then the note's write under it. Meanwhile another thread creates a
// note under the store lock every 20 ms, as the user's create_note does;
// its longest wait is reported. Each run in a child process of its own so
// that its peak memory is its own.
// Usage: mail_html_timing [--sizes 5,10,20] [--runs 3] [--here 1] [--shape newsletter|tables]
// Sizes are in MB of the raw message; prints one JSON object per line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/mail/import.h"
#include "app/state/app_state.h"
#include "bench/timing.h"
#include "core/mail/message.h"
#include "core/store/notes.h"
#include "core/store/store.h"

using namespace pelvarix;

namespace {

// A newsletter's markup: nested tables, inline styles, links and remote images.
const char* const kBlocks[] = {
    "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse:collapse\"><tr>"
    "<td style=\"padding:8px 16px;font-family:Arial,sans-serif;font-size:14px;color:#333333\">",
    "<p style=\"margin:0 0 12px 0\">Hallo zusammen, anbei die <b>Zusammenfassung</b> der Besprechung vom "
    "Dienstag &amp; die Zahlen f&uuml;r M&auml;rz. Kosten &lt; 5.000 € — Größe „groß“.</p>",
    "<a href=\"https://example.org/newsletter/2026/03/artikel?id=4711&amp;utm_source=mail\" "
    "style=\"color:#0066cc;text-decoration:underline\">Weiterlesen</a>",
    "<img src=\"https://example.org/pixel.gif\" width=\"1\" height=\"1\" alt=\"\">",
    "<div style=\"font-size:12px\"><span style=\"color:#999\">Abmelden</span> | <i>Impressum</i></div>",
    "</td></tr></table>\r\n",
};

// Table-heavy markup: wide rows of mostly empty cells, with tables nested in
// cells a few levels deep.
const char* const kTableBlocks[] = {
    "<table><tr><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>",
    "<tr><td><table><tr><td></td><td>a</td><td></td></tr><tr><td><table><tr><td></td><td></td></tr>"
    "</table></td><td></td></tr></table></td><td></td><td>1</td><td></td></tr>",
    "<tr><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr></table>\r\n",
};

bool tables = false;

std::string html_mail(size_t bytes) {
  std::string raw =
      "From: Newsletter <news@example.org>\r\nTo: notes@example.org\r\nSubject: Newsletter\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "<html><head><style>p{margin:0}</style></head><body>";
  raw.reserve(bytes + 256);
  if (tables) {
    for (size_t i = 0; raw.size() < bytes; ++i) raw += kTableBlocks[i % std::size(kTableBlocks)];
  } else {
    for (size_t i = 0; raw.size() < bytes; ++i) raw += kBlocks[i % std::size(kBlocks)];
  }
  raw += "</body></html>\r\n";
  return raw;
}

struct Run {
  double convert_ms = 0;
  double write_ms = 0;
  double longest_wait_ms = 0;
  size_t body_bytes = 0;
  long peak_kb = 0;
  bool ok = false;
};

// One message in this process.
Run one(size_t bytes) {
    Run r;
    bench::ScratchDir dir;
    auto opened = Store::open(dir.path() / "data");
    if (opened.ok()) {
      state::AppState state(std::move(opened).value());
      std::string raw = html_mail(bytes);
      std::atomic<bool> done{false};
      double longest = 0;
      std::thread user([&] {
        while (!done) {
          const auto asked = std::chrono::steady_clock::now();
          state.with_store([&](Store& st) {
            const double waited =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
            longest = std::max(longest, waited);
            NewNote draft;
            draft.title = "Nebenbei";
            (void)create_note(st, draft);
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      const MailOrigin origin{"bench@example.org", "INBOX", 1, 1};
      std::optional<ParsedMail> parsed;
      std::optional<mail::PreparedMailNote> ready;
      r.convert_ms = bench::time_ms([&] {
        parsed = mail_to_note_html(raw);
        if (!parsed) return;
        auto prepared = mail::prepare_mail_note(*parsed);
        if (prepared.ok()) ready = std::move(prepared).value();
      });
      r.ok = ready.has_value();
      if (ready) {
        r.body_bytes = parsed->body_html.size();
        r.write_ms = bench::time_ms([&] {
          r.ok = state.with_store([&](Store& st) {
            return mail::import_mail_note(st, origin, std::move(*ready), "hash", std::nullopt).ok();
          });
        });
      }
      done = true;
      user.join();
      r.longest_wait_ms = longest;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"5", "10", "20"};
  int runs = 3;
  // One run in this process, as a memory profiler follows it.
  bool here = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") sizes = bench::split_list(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--here") here = std::string(argv[i + 1]) == "1";
    else if (flag == "--shape") tables = std::string(argv[i + 1]) == "tables";
  }
  for (const std::string& size : sizes) {
    const size_t bytes = static_cast<size_t>(std::stod(size) * 1024 * 1024);
    std::vector<double> convert, write, wait;
    long peak_kb = 0;
    size_t body = 0;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
      const Run run = here ? one(bytes) : bench::in_child([&] { return one(bytes); });
      ok = ok && run.ok;
      convert.push_back(run.convert_ms);
      write.push_back(run.write_ms);
      wait.push_back(run.longest_wait_ms);
      peak_kb = std::max(peak_kb, run.peak_kb);
      body = run.body_bytes;
    }
    const bench::Stats c = bench::summarize(convert), w = bench::summarize(write), l = bench::summarize(wait);
    std::printf("{\"mb\":%s,\"ok\":%s,\"convert_median_ms\":%.1f,\"write_median_ms\":%.1f,"
                "\"create_note_longest_wait_median_ms\":%.1f,\"create_note_longest_wait_max_ms\":%.1f,"
                "\"peak_rss_mb\":%.1f,\"body_mb\":%.2f,\"runs\":%zu}\n",
                size.c_str(), ok ? "true" : "false", c.median_ms, w.median_ms, l.median_ms, l.max_ms,
                static_cast<double>(peak_kb) / 1024.0, static_cast<double>(body) / (1024.0 * 1024.0), c.runs);
    std::fflush(stdout);
  }
  return 0;
}
