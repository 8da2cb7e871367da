// Times mail_to_note_html on mails with one long header field of a hostile
// shape, and decode_header_text on subjects of many encoded words, each run
// in a child process of its own. Shapes of the field:
//   subject: "Subject:" with "=?a?Q?x ? " repeated (encoded words that never end)
//   to:      "To:" with "a, " repeated (an address list of empty names)
//   name:    a part's Content-Type with name="=?a?Q?x ? ..."
//   fields:  the subject's words in Subject fields of 2 KB each
//   to-fields:    To fields of about 2 KB each, "a, " repeated (as the "to" shape)
//   named-to-fields: To fields of about 2 KB each, 40 addresses with names
//   short-fields: fields of 12 bytes ("X-Kurz: 1" and its line end)
//   body:         a plain text body of the size, for comparison
// and of the subjects (decode_header_text alone, sizes in thousands of words):
//   words-utf8:  valid UTF-8 words, one set
//   words-sets:  valid words alternating between UTF-8, Latin-1 and GB2312
//   words-odd:   words in sets nobody knows, each its own label
//   words-jis:   ISO-2022-JP words, which decode one by one
//   words-utf7:  UTF-7 words, a set only the system's converter knows
//   words-trap:  the subject shape above, "=?a?Q?x ? " repeated
// Usage: mail_header_timing [--sizes 128,256,512,1024] [--words 5,10,20,40] [--runs 3] [--shapes subject,to,...]
// Sizes are KB of the field; prints one JSON object per line.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "core/mail/header_text.h"
#include "core/mail/message.h"

using namespace pelvarix;

namespace {

std::string repeated(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

std::string hostile_mail(const std::string& shape, size_t bytes) {
  const std::string trap = "=?a?Q?x ? ";
  if (shape == "subject") return "From: a@example.org\r\nSubject: " + repeated(trap, bytes) + "\r\n\r\nText\r\n";
  if (shape == "to") return "From: a@example.org\r\nTo: " + repeated("a, ", bytes) + "b@example.org\r\nSubject: An\r\n\r\nText\r\n";
  if (shape == "name") {
    return "From: a@example.org\r\nSubject: Name\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
           "--m\r\nContent-Type: text/plain\r\n\r\nText\r\n"
           "--m\r\nContent-Type: application/pdf; name=\"" + repeated(trap, bytes) + "\"\r\n\r\n%PDF\r\n--m--\r\n";
  }
  std::string raw = "From: a@example.org\r\nSubject: Felder\r\n";
  raw.reserve(bytes + 4096);
  if (shape == "to-fields") {
    const std::string to = "To: " + repeated("a, ", 2040) + "b@example.org\r\n";
    while (raw.size() < bytes) raw += to;
  } else if (shape == "named-to-fields") {
    std::string to = "To:";
    for (int i = 0; i < 40; ++i) to += " Empf\xC3\xA4nger Nummer " + std::to_string(i) + " <empfaenger" + std::to_string(i) + "@example.org>,";
    to.back() = '\r';
    to += "\n";
    while (raw.size() < bytes) raw += to;
  } else if (shape == "body") {
    raw += "\r\n";
    while (raw.size() < bytes) raw += "Text der Nachricht, Zeile f\xC3\xBCr Zeile.\r\n";
    return raw;
  } else if (shape == "short-fields") {
    while (raw.size() < bytes) raw += "X-Kurz: 1\r\n";
  } else {
    while (raw.size() < bytes) raw += "Subject: " + repeated(trap, 2040) + "\r\n";
  }
  return raw + "\r\nText\r\n";
}

std::string subject_words(const std::string& shape, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (shape == "words-utf8") out += "=?utf-8?q?W=C3=B6rter_?= ";
    else if (shape == "words-sets") out += i % 3 == 0 ? "=?utf-8?q?=C3=A4?= " : i % 3 == 1 ? "=?iso-8859-1?q?=E4?= " : "=?gb2312?B?1uw=?= ";
    else if (shape == "words-jis") out += "=?iso-2022-jp?B?GyRCJCIbKEI=?= ";
    else if (shape == "words-utf7") out += "=?utf-7?q?+AOQ-?= ";
    else if (shape == "words-trap") out += "=?a?Q?x ? ";
    else out += "=?x-set-" + std::to_string(i) + "?q?a?= ";
  }
  return out;
}

struct Run {
  double ms = 0;
  double cpu = 0;
  size_t title_bytes = 0;
  bool ok = false;
  long peak_kb = 0;  // the child's peak resident size
};

Run one(const std::string& shape, size_t size) {
  Run r;
  const double cpu_before = bench::cpu_ms();
  if (shape.starts_with("words")) {
    const std::string subject = subject_words(shape, size * 1000);
    std::string text;
    r.ms = bench::time_ms([&] { text = decode_header_text(subject); });
    r.ok = !text.empty();
    r.title_bytes = text.size();
  } else {
    const std::string raw = hostile_mail(shape, size * 1024);
    std::optional<ParsedMail> parsed;
    r.ms = bench::time_ms([&] { parsed = mail_to_note_html(raw); });
    r.ok = parsed.has_value();
    r.title_bytes = parsed ? parsed->note_title.size() : 0;
  }
  r.cpu = bench::cpu_ms() - cpu_before;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"128", "256", "512", "1024"};
  std::vector<std::string> words = {"5", "10", "20", "40"};
  std::vector<std::string> shapes = {"subject", "to", "name", "fields", "words-utf8", "words-sets", "words-odd",
                                     "words-jis",  "words-utf7", "words-trap"};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") sizes = bench::split_list(argv[i + 1]);
    else if (flag == "--words") words = bench::split_list(argv[i + 1]);
    else if (flag == "--shapes") shapes = bench::split_list(argv[i + 1]);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  for (const std::string& shape : shapes) {
    for (const std::string& size : shape.starts_with("words") ? words : sizes) {
      std::vector<double> ms;
      double cpu = 0;
      size_t title = 0;
      long peak_kb = 0;
      bool ok = true;
      for (int r = 0; r < runs; ++r) {
        const Run run = bench::in_child([&] { return one(shape, std::stoul(size)); });
        ok = ok && run.ok;
        ms.push_back(run.ms);
        cpu = std::max(cpu, run.cpu);
        title = run.title_bytes;
        peak_kb = std::max(peak_kb, run.peak_kb);
      }
      const bench::Stats s = bench::summarize(ms);
      std::printf("{\"shape\":\"%s\",\"%s\":%s,\"ok\":%s,\"median_ms\":%.1f,\"max_ms\":%.1f,\"max_cpu_ms\":%.1f,"
                  "\"peak_mb\":%.1f,\"title_bytes\":%zu,\"runs\":%zu}\n",
                  shape.c_str(), shape.starts_with("words") ? "kwords" : "kb", size.c_str(), ok ? "true" : "false",
                  s.median_ms, s.max_ms, cpu, static_cast<double>(peak_kb) / 1024, title, s.runs);
      std::fflush(stdout);
    }
  }
  return 0;
}
