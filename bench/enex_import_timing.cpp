// Times the ENEX import of generated files and measures its peak memory.
// Each import runs in a child process on a fresh store; the parent reads
// the child's peak resident size and samples its anonymous memory.
// Usage: enex_import_timing [NOTES...]          (default: 2000 20000)
//        enex_import_timing --generate FILE NOTES IMAGES
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/timing.h"
#include "core/enex/format.h"
#include "core/enex/import.h"
#include "core/store/attachments.h"

using namespace pelvarix;

namespace {

const char* const kWords[] = {"Notiz",   "Projekt", "Plan",  "Einkauf", "Termin", "Bericht", "Idee",  "Liste",
                              "Garten",  "Reise",   "Buch",  "Rezept",  "Auto",   "Haus",    "Schule", "Arbeit",
                              "Familie", "Sport",   "Musik", "Film",    "Kunde",  "Angebot", "Frage", "Antwort"};

// Writes an ENEX file of `notes` notes, `images` of them with one image
// (spread evenly), without holding the file in memory.
bool generate(const std::string& path, size_t notes, size_t images) {
  // Returns false when the file cannot be opened or any write fails, because the stream's state is
  // checked at the end.
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  // A fixed seed makes the same sizes produce the same file on every run.
  std::mt19937 rng(42);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n"
         "<en-export export-date=\"20260131T084500Z\" application=\"Bench\" version=\"1.0\">\n";
  // This is the spacing between notes that get an image. For 2000 notes and 200 images it is 10,
  // so notes 0, 10, …, 1990 each get one. If there are more images than notes, the spacing is 1
  // and made_images caps the count.
  const size_t every = images == 0 ? 0 : std::max<size_t>(1, notes / images);
  size_t made_images = 0;
  for (size_t i = 0; i < notes; ++i) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM "
                       "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note>";
    // Each note gets 3 to 8 paragraphs of 40 words, with a period after every ninth word.
    const size_t paragraphs = 3 + rng() % 6;
    for (size_t p = 0; p < paragraphs; ++p) {
      body += "<div>";
      for (size_t w = 0; w < 40; ++w) body += word() + (w % 9 == 8 ? ". " : " ");
      body += "</div>";
    }
    body += "<div><en-todo checked=\"true\"/>" + word() + "</div><div><en-todo/>" + word() + "</div>";
    std::string resource;
    if (every && i % every == 0 && made_images < images) {
      ++made_images;
      // The image is 20000 to 49999 random bytes, so it does not compress well.
      std::string bytes(20000 + rng() % 30000, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      // The en-media hash is the MD5 of the raw bytes, which ties this reference to the resource
      // written after the content.
      body += "<en-media type=\"image/jpeg\" hash=\"" + md5_hex(bytes) + "\"/>";
      const std::string b64 = enex::base64_encode(bytes);
      resource = "<resource><data encoding=\"base64\">\n";
      // The base64 text is split into lines of 76 characters.
      for (size_t k = 0; k < b64.size(); k += 76) resource += b64.substr(k, 76) + "\n";
      resource += "</data><mime>image/jpeg</mime><width>640</width><height>480</height><resource-attributes>"
                  "<file-name>foto-" + std::to_string(i) + ".jpg</file-name></resource-attributes></resource>";
    }
    body += "</en-note>";
    // The created time ends in seconds 10 to 59. For example, i = 7 gives 10 + 7 = 17, so
    // "T000017Z".
    out << "<note><title>" << word() << " " << i << "</title><content><![CDATA[" << body
        << "]]></content><created>20250101T" << "0000" << (10 + i % 50) << "Z</created><updated>20250201T120000Z"
        << "</updated><tag>" << word() << "</tag><tag>" << word() << "</tag><note-attributes><source-url>"
        << "https://example.org/" << i << "</source-url></note-attributes>" << resource << "</note>\n";
  }
  out << "</en-export>\n";
  return static_cast<bool>(out);
}

// Anonymous resident memory of a process in KiB (0 when unreadable).
long rss_anon_kib(pid_t pid) {
  // Once the child has been reaped, this file no longer opens and the loop yields 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests for the prefix. The +8 skips the "RssAnon:" label, and strtol
    // skips the spaces and stops before " kB".
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Holds the results of one import. Sizes are in KiB, and file_bytes is filled in by the caller
// before the import.
struct Run {
  double seconds = 0;
  size_t notes = 0;
  long max_rss_kib = 0;
  long peak_anon_kib = 0;
  double cpu_seconds = 0;
  uintmax_t file_bytes = 0;
};

bool run_import(const std::string& file, Run& run) {
  // The scratch directory is made before fork so the child's store and the parent share one path.
  // The child leaves through _exit, which skips destructors, so only the parent removes the
  // directory.
  bench::ScratchDir dir;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipefd[0]);
    auto store = Store::open(dir.path());
    // Each distinct exit code from 2 to 5 marks which step of the child failed. The parent prints
    // the raw wait status.
    if (!store.ok()) ::_exit(2);
    auto source = enex::FileSource::open(file);
    if (!source.ok()) ::_exit(3);
    const auto start = std::chrono::steady_clock::now();
    auto result = enex::import_enex_source(*store, **source, std::nullopt);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A single skipped note fails the run, just as a hard failure does.
    if (result.failure || !result.skipped.empty()) ::_exit(4);
    char line[128];
    // The child sends its own timing and note count to the parent as one text line, so the import
    // time excludes the fork and process exit.
    const int n = std::snprintf(line, sizeof line, "%.6f %zu\n", secs, result.note_ids.size());
    if (::write(pipefd[1], line, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  long peak = 0;
  int status = 0;
  struct rusage usage{};
  for (;;) {
    // WNOHANG polls without blocking. When the child is reaped, usage receives its resource
    // totals.
    const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    // Anonymous memory is sampled about every 5 ms, so short peaks between samples can be missed.
    peak = std::max(peak, rss_anon_kib(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reading at most 127 bytes into a zeroed buffer keeps the text terminated for sscanf. The line
  // waits in the pipe after the child exits.
  char buf[128] = {0};
  const ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
  ::close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) {
    std::fprintf(stderr, "import child failed (status %d)\n", status);
    return false;
  }
  std::sscanf(buf, "%lf %zu", &run.seconds, &run.notes);
  // On Linux ru_maxrss is in KiB.
  run.max_rss_kib = usage.ru_maxrss;
  // CPU time is user plus system time, combined from seconds and microseconds.
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peak_anon_kib = peak;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Generate mode needs exactly four arguments. Otherwise every argument is read as a note count.
  if (argc == 5 && std::strcmp(argv[1], "--generate") == 0) {
    const size_t notes = std::strtoull(argv[3], nullptr, 10), images = std::strtoull(argv[4], nullptr, 10);
    return generate(argv[2], notes, images) ? 0 : 1;
  }
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {2000, 20000};
  bench::ScratchDir files;
  std::printf("[\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string file = (files.path() / ("bench-" + std::to_string(sizes[i]) + ".enex")).string();
    // One image is generated for every ten notes.
    if (!generate(file, sizes[i], sizes[i] / 10)) return 1;
    Run run;
    run.file_bytes = std::filesystem::file_size(file);
    if (!run_import(file, run)) return 1;
    // Each size prints one element of a JSON array, with a comma after every element but the last.
    std::printf("  {\"notes\": %zu, \"images\": %zu, \"file_mb\": %.1f, \"seconds\": %.2f, \"notes_per_s\": %.0f, \"cpu_s\": %.2f, "
                "\"max_rss_mb\": %.1f, \"peak_anon_mb\": %.1f}%s\n",
                run.notes, sizes[i] / 10, static_cast<double>(run.file_bytes) / 1048576.0, run.seconds,
                static_cast<double>(run.notes) / run.seconds, run.cpu_seconds, static_cast<double>(run.max_rss_kib) / 1024.0,
                static_cast<double>(run.peak_anon_kib) / 1024.0, i + 1 < sizes.size() ? "," : "");
    // Flushing shows each result while later, larger sizes are still running.
    std::fflush(stdout);
  }
  std::printf("]\n");
  return 0;
}
