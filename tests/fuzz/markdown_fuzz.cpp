// Fuzz target for Markdown and text to note HTML: any input converts, the
// Markdown answer is already sanitised, and the text answer has one
// paragraph per blank-line piece.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/export/text_to_html.h"
#include "core/html/html.h"
#include "core/util/unicode.h"

namespace {

// Prints the reason, then the input and output as length-bounded slices (neither view need end in
// a NUL), and aborts so the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "markdown_fuzz: %s\ninput:  %.*s\noutput: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(output.size()), output.data());
  std::abort();
}

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  // Counts non-overlapping matches because each search resumes after the whole match: "\n\n\n"
  // holds one "\n\n", and "\n\n\n\n" holds two.
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 100000 bytes are ignored and count as passing.
  if (size > 100000) return 0;
  // Every later step sees the bytes only after they have passed through utf8_lossy.
  const std::string text = pelvarix::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string md = pelvarix::markdown_to_html(text);
  if (pelvarix::sanitize_html(md) != md) fail("markdown output is not in sanitised form", text, md);
  (void)pelvarix::inline_markdown(text);

  const std::string plain = pelvarix::text_to_html(text);
  std::string normal;
  // Folds "\r\n" and a lone "\r" into "\n" so blank lines count the same in any line-ending style:
  // "a\r\n\r\nb" becomes "a\n\nb", one break, so two paragraphs are expected.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  // k blank-line breaks must give exactly k+1 "<p>" tags, so empty input still yields one
  // paragraph.
  if (count(plain, "<p>") != count(normal, "\n\n") + 1) fail("paragraph count", text, plain);
  // The first byte of the text output must be '<'; an empty output also fails this check.
  if (plain.find('<', 0) != 0) fail("text output starts outside a paragraph", text, plain);
  (void)pelvarix::sanitize_html(plain);
  return 0;
}
