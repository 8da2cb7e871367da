// Article extraction on large web pages: a news-style page with head
// scripts, navigation, a long article with relative links and images,
// share buttons, icons, forms and a footer, at 1 MB and 5 MB of HTML.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "core/clip/clip.h"

namespace {

// Builds a page of roughly `bytes` characters: a head, a header with 40 navigation links, article
// blocks repeated until the size is reached, and a footer with 30 links; the article part is the
// only part that grows with `bytes`.
std::string web_page(size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Großer Bericht</title>"
      "<meta property=\"og:title\" content=\"Großer Bericht über alles\">"
      "<link rel=\"stylesheet\" href=\"/css/site.css\"><style>body{font:16px sans-serif}.nav a{color:#333}</style>"
      "<script>window.dataLayer=[];function gtag(){dataLayer.push(arguments)}</script></head><body>"
      "<header class=\"site\"><nav class=\"nav\">";
  for (int i = 0; i < 40; ++i) html += "<a href=\"/ressort/" + std::to_string(i) + "\">Ressort " + std::to_string(i) + "</a>";
  html += "</nav><form action=\"/suche\"><input name=\"q\"><button>Suchen</button></form></header><main><article>";
  static const std::string kBlocks[] = {
      "<h2>Zwischenüberschrift mit „Anführungszeichen“</h2>",
      "<p>Der Ausschuss hat am Dienstag die <a href=\"../themen/haushalt.html\">Haushaltsberatungen</a> "
      "fortgesetzt. Nach Angaben von <a href=\"/personen/mueller\">Frau Müller</a> soll der Entwurf bis "
      "Ende des Monats vorliegen; Kosten &lt; 5&nbsp;000 € seien <em>nicht</em> eingeplant.</p>",
      "<figure><img src=\"bilder/foto-001.jpg\" alt=\"Foto\" width=\"800\" height=\"450\"><figcaption>"
      "Bildunterschrift mit <a href=\"//cdn.example.org/lizenz\">Lizenz</a></figcaption></figure>",
      "<div class=\"share\"><button class=\"share-fb\"><svg viewBox=\"0 0 24 24\"><path d=\"M12 2C6.5 2 2 6.5 2 "
      "12s4.5 10 10 10 10-4.5 10-10S17.5 2 12 2z\"></path></svg>Teilen</button></div>",
      "<p>Weitere Einzelheiten stehen im <a href=\"https://example.org/bericht.pdf\">Bericht</a> und in der "
      "<a href=\"anhang.html#tabelle\">Tabelle</a>. <strong>Wichtig:</strong> Die Frist endet bald.</p>",
      "<script>(function(){var ad=document.createElement('div');ad.className='ad';})();</script>",
      "<aside class=\"teaser\"><a href=\"/weitere/artikel\"><img src=\"/thumbs/t.jpg\">Auch interessant</a></aside>",
      "<blockquote><p>„Wir werden das gemeinsam schaffen“, sagte sie.</p></blockquote>",
      "<ul><li>Erster Punkt</li><li>Zweiter Punkt mit <a href=\"punkt-2.html\">Link</a></li></ul>",
  };
  // Room left for the closing tags and the footer, so that the finished page lands near `bytes`
  // and not well above it.
  const size_t footer_reserve = 4096;
  // Cycles through the nine blocks in order (i % 9) and stops once the page plus the reserve
  // reaches `bytes`; the last block may overshoot by up to its own length.
  for (size_t i = 0; html.size() + footer_reserve < bytes; ++i) html += kBlocks[i % std::size(kBlocks)];
  html += "</article></main><footer><nav>";
  for (int i = 0; i < 30; ++i) html += "<a href=\"/service/" + std::to_string(i) + "\">Service " + std::to_string(i) + "</a>";
  html += "</nav><p>© Verlag</p></footer><script src=\"/js/app.js\"></script></body></html>";
  return html;
}

// The function under test is a template argument, so both benchmarks share one body and call it
// directly.
template <pelvarix::clip::ClippedPage (*Clip)(std::string_view, const std::optional<std::string>&)>
void clip_bench(benchmark::State& state) {
  // The argument is in MB, so Arg(1) gives a target of 1 × 1024 × 1024 = 1,048,576 bytes; the page
  // is built once, outside the timed loop.
  const std::string html = web_page(static_cast<size_t>(state.range(0)) * 1024 * 1024);
  const std::optional<std::string> address = "https://news.example.org/politik/2024/bericht.html";
  // Each iteration clips the whole page with the same address, so time per iteration is the cost
  // of one full page.
  for (auto _ : state) {
    auto page = Clip(html, address);
    // Keeps the result alive so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(page);
  }
  // Total bytes over all iterations lets the library report throughput next to the per-iteration
  // time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
  // Seconds per MB of HTML (printed with an SI prefix: 40m is 40 ms).
  state.counters["s_per_MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(html.size()) / (1024.0 * 1024.0),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Instantiation for the clipper as used in the program.
void BM_ClipPage(benchmark::State& state) { clip_bench<pelvarix::clip::clip_page>(state); }
// Every step on the text, without reusing parsed trees: for comparison.
void BM_ClipPageByText(benchmark::State& state) { clip_bench<pelvarix::clip::detail::clip_page_by_text>(state); }
// Two sizes show whether the cost grows in line with the page size.
BENCHMARK(BM_ClipPage)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipPageByText)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
