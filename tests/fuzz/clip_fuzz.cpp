// Fuzz target for the article extraction. The first input line is the page
// address (none when empty), the rest is the page. Aborts when the content
// is not sanitised (sanitising it again changes it), when the source footer
// is missing or present without an address, when the title is not trimmed,
// or when the result differs from the one computed on the text alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/clip/clip.h"
#include "core/html/html.h"
#include "core/util/unicode.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "clip_fuzz: %s\ninput:  %.*s\noutput: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(output.size()), output.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  std::optional<std::string> address;
  std::string_view page = input;
  if (nl != std::string_view::npos) {
    if (nl > 0) address = pelvarix::utf8_lossy(input.substr(0, nl));
    page = input.substr(nl + 1);
  }
  const pelvarix::clip::ClippedPage clipped = pelvarix::clip::clip_page(page, address);
  if (pelvarix::trim_ws(clipped.title) != clipped.title) fail("title not trimmed", input, clipped.title);
  std::string_view body = clipped.content;
  if (address) {
    const std::string footer = pelvarix::clip::source_footer(*address);
    if (!body.ends_with(footer)) fail("footer missing", input, clipped.content);
    body.remove_suffix(footer.size());
  } else if (clipped.content.find("<hr><p>Quelle: ") != std::string::npos &&
             page.find("Quelle") == std::string_view::npos) {
    fail("footer without an address", input, clipped.content);
  }
  if (pelvarix::sanitize_html(body) != body) fail("content not sanitised", input, clipped.content);
  const pelvarix::clip::ClippedPage by_text = pelvarix::clip::detail::clip_page_by_text(page, address);
  if (by_text.content != clipped.content || by_text.title != clipped.title) {
    fail("differs from the result on the text", input, by_text.content);
  }
  return 0;
}
