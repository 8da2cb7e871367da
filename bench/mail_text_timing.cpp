// Times mail_to_note_html on plain-text mails of growing size, then the
// note's write into a fresh store as the mail check writes it
// (store_mail_note), each run in a child process of its own so that its
// peak memory is its own. Two shapes of text: "paragraphs" (lines of about
// 70 characters in paragraphs of a few lines, quoted lines, links and <>&,
// as a long mail or a forwarded thread) and "one" paragraph (no blank line
// at all, as a pasted log).
// Usage: mail_text_timing [--sizes 1,2,4,8,20] [--runs 3] [--shapes paragraphs,one]
// Sizes are in MB of the raw message; prints one JSON object per line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/mail/import.h"
#include "bench/timing.h"
#include "core/mail/message.h"
#include "core/store/store.h"

using namespace pelvarix;

namespace {

const char* const kLines[] = {
    "Hallo zusammen, anbei die Zusammenfassung der Besprechung vom Dienstag.",
    "> Können wir die Lieferung auf nächste Woche verschieben? Danke & Gruß",
    "Details stehen unter https://example.org/projekte/2026/besprechung?id=42",
    "Kosten < 5.000 € und Termin > Ende März; bitte \"dringend\" prüfen.",
    ">> Ältere Antwort: die Zahlen kommen am Freitag, spätestens Montag.",
    "Zeile mit Tabs\tund  doppelten  Leerzeichen, Umlauten äöü und ß.",
    "2026-03-14 12:00:01 INFO server started on port 8080 (pid 4711)",
};

std::string text_mail(size_t bytes, bool paragraphs) {
  std::string raw =
      "From: Erika Muster <erika@example.org>\r\nTo: notes@example.org\r\nSubject: Langer Text\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  raw.reserve(bytes + 256);
  for (size_t i = 0; raw.size() < bytes; ++i) {
    raw += kLines[i % std::size(kLines)];
    raw += "\r\n";
    if (paragraphs && i % 6 == 5) raw += "\r\n";
  }
  return raw;
}

struct Run {
  double ms = 0;
  double cpu = 0;
  double store_ms = 0;
  size_t body_bytes = 0;
  long peak_kb = 0;
  bool ok = false;
};

// One conversion, measured.
Run one(size_t bytes, bool paragraphs) {
  const std::string raw = text_mail(bytes, paragraphs);
  Run r;
  std::optional<ParsedMail> parsed;
  const double cpu_before = bench::cpu_ms();
  r.ms = bench::time_ms([&] { parsed = mail_to_note_html(raw); });
  r.cpu = bench::cpu_ms() - cpu_before;
  r.ok = parsed.has_value();
  r.body_bytes = parsed ? parsed->body_html.size() : 0;
  if (parsed) {
    bench::ScratchDir dir;
    auto store = Store::open(dir.path() / "data");
    r.ok = store.ok();
    if (store.ok()) {
      r.store_ms = bench::time_ms([&] { r.ok = mail::store_mail_note(store.value(), *parsed, std::nullopt).ok(); });
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"1", "2", "4", "8", "20"};
  std::vector<std::string> shapes = {"paragraphs", "one"};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") sizes = bench::split_list(argv[i + 1]);
    else if (flag == "--shapes") shapes = bench::split_list(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  for (const std::string& shape : shapes) {
    for (const std::string& size : sizes) {
      const size_t bytes = static_cast<size_t>(std::stod(size) * 1024 * 1024);
      std::vector<double> ms, store_ms;
      double cpu = 0;
      long peak_kb = 0;
      size_t body = 0;
      bool ok = true;
      for (int r = 0; r < runs; ++r) {
        const Run run = bench::in_child([&] { return one(bytes, shape == "paragraphs"); });
        ok = ok && run.ok;
        ms.push_back(run.ms);
        store_ms.push_back(run.store_ms);
        cpu = std::max(cpu, run.cpu);
        peak_kb = std::max(peak_kb, run.peak_kb);
        body = run.body_bytes;
      }
      const bench::Stats s = bench::summarize(ms);
      const bench::Stats w = bench::summarize(store_ms);
      std::printf("{\"shape\":\"%s\",\"mb\":%s,\"ok\":%s,\"median_ms\":%.1f,\"max_ms\":%.1f,\"max_cpu_ms\":%.1f,"
                  "\"store_median_ms\":%.1f,\"peak_rss_mb\":%.1f,\"body_mb\":%.2f,\"runs\":%zu}\n",
                  shape.c_str(), size.c_str(), ok ? "true" : "false", s.median_ms, s.max_ms, cpu, w.median_ms,
                  static_cast<double>(peak_kb) / 1024.0, static_cast<double>(body) / (1024.0 * 1024.0), s.runs);
      std::fflush(stdout);
    }
  }
  return 0;
}
