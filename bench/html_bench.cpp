// Sanitising and plain text of note bodies: realistic notes of growing size
// and deeply nested markup.
#include <benchmark/benchmark.h>

#include <string>

#include "core/html/html.h"

namespace {

// Note HTML as the editor, pasted pages and imports produce it.
std::string note_html(size_t bytes) {
  // Nine fragments appended in this order and repeated, so each size is a prefix of one fixed
  // cycle. Among them are a task list with data attributes, an attachment image, a table with
  // inline style, a code block with an escaped `<`, and pasted page markup with a script, an
  // onclick handler and an HTML comment.
  static const std::string kBlocks[] = {
      "<h2>Besprechung am Montag</h2>",
      "<p>Wir haben die <strong>Ziele</strong> für das <em>nächste Quartal</em> besprochen, "
      "siehe <a href=\"https://example.org/plan?id=42&amp;v=2\">Plan</a> und "
      "<a href=\"note:6f1c2a8e-0b3d-4c1e-9a77-1f2e3d4c5b6a\">Notiz</a>. Kosten &lt; 5&nbsp;000 "
      "€ — Größe „groß“.</p>",
      "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><label>"
      "<input type=\"checkbox\" checked=\"checked\"><span></span></label><div><p>Angebot "
      "einholen</p></div></li><li data-type=\"taskItem\" data-checked=\"false\" "
      "data-due=\"2024-05-01\" data-priority=\"high\"><label><input type=\"checkbox\"><span>"
      "</span></label><div><p>Vertrag prüfen</p></div></li></ul>",
      "<p><img src=\"att:0d9e8f7a-6b5c-4d3e-2f1a-0b9c8d7e6f5a\" "
      "data-attachment-id=\"0d9e8f7a-6b5c-4d3e-2f1a-0b9c8d7e6f5a\" alt=\"Skizze\"></p>",
      "<table><tbody><tr><th>Posten</th><th>Betrag</th></tr><tr><td>Miete</td><td>1.200</td>"
      "</tr><tr><td colspan=\"2\" style=\"text-align:right\">Summe</td></tr></tbody></table>",
      "<pre><code class=\"language-cpp\">for (int i = 0; i &lt; n; ++i) {\n  sum += v[i];\n}\n"
      "</code></pre>",
      "<blockquote><p>Zitat aus dem <span style=\"color:#c00\">Protokoll</span>.</p>"
      "</blockquote>",
      "<div class=\"article\"><section><font face=\"Arial\">Eingefügter Text von einer "
      "Webseite</font> mit <span onclick=\"track()\">Handlern</span><script>track();</script>"
      "<!-- Kommentar --></section></div>",
      "<ol start=\"3\"><li>Erstens</li><li>Zweitens<br>mit Umbruch</li></ol><hr>",
  };
  std::string html;
  html.reserve(bytes + 256);
  // Whole blocks are appended until the size reaches the target, so the result is at least `bytes`
  // long and passes it by up to one block. A data-URL image is appended after it as well.
  for (size_t i = 0; html.size() < bytes; ++i) {
    html += kBlocks[i % std::size(kBlocks)];
    // Only after every 64th block (i = 63, 127, …), so the 1 KB input never reaches one. The
    // larger inputs gain 16 KB of base64 text per 64 blocks.
    if (i % 64 == 63) {  // now and then a pasted image inlined as a data URL
      html += "<p><img src=\"data:image/png;base64,";
      html.append(16 * 1024, 'A');
      html += "\"></p>";
    }
  }
  return html;
}

std::string nested_html(size_t depth) {
  std::string html;
  // Each level adds "<div>" (5) and "</div>" (6), so 11 bytes per level; 16 covers "tief". Depth
  // 10'000 reserves 110'016 bytes and fills 110'004.
  html.reserve(depth * 11 + 16);
  for (size_t i = 0; i < depth; ++i) html += "<div>";
  html += "tief";
  for (size_t i = 0; i < depth; ++i) html += "</div>";
  return html;
}

void BM_Sanitize(benchmark::State& state) {
  const std::string html = note_html(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the result so the call cannot be dropped. Every iteration sanitises the
  // same input string.
  for (auto _ : state) benchmark::DoNotOptimize(pelvarix::sanitize_html(html));
  // Throughput uses the real input length, which passes range(0) by up to one block and any data
  // URL.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  // The requested size, not the real length, is the N that the oN fit uses.
  state.SetComplexityN(state.range(0));
}
// 1 KB, 100 KB and 4 MB inputs. The oN fit over these three shows whether cost stays linear in
// size.
BENCHMARK(BM_Sanitize)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A body saved again from the editor is already in final form.
void BM_SanitizeSanitised(benchmark::State& state) {
  // The input is the sanitiser's own output, so this times running it on markup it has already
  // normalised.
  const std::string html = pelvarix::sanitize_html(note_html(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(pelvarix::sanitize_html(html));
  // The sanitised length can differ from the raw one, so bytes are counted on what is actually
  // passed in.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SanitizeSanitised)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_HtmlToText(benchmark::State& state) {
  // Plain text is taken from sanitised markup, the same form the re-save case uses.
  const std::string html = pelvarix::sanitize_html(note_html(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(pelvarix::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HtmlToText)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_SanitizeNested(benchmark::State& state) {
  // Depth is the only variable: one short text inside N nested divs, with no attributes.
  const std::string html = nested_html(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pelvarix::sanitize_html(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.SetComplexityN(state.range(0));
}
// 10'000 and 100'000 levels. A fit far from oN means the cost per level grows with depth.
BENCHMARK(BM_SanitizeNested)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_HtmlToTextNested(benchmark::State& state) {
  const std::string html = nested_html(static_cast<size_t>(state.range(0)));
  // Unsanitised nested markup goes straight into html_to_text, so depth handling is timed without
  // sanitising first.
  for (auto _ : state) benchmark::DoNotOptimize(pelvarix::html_to_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HtmlToTextNested)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
