/*
 * Tests clip_page, which picks a page's main content, removes clutter and some styles, takes a
 * title, makes links absolute against an optional address and appends a source footer when an
 * address is given. Most expected contents are passed through sanitize_html first, so the cases
 * check which part of the page is chosen and what is deleted, not how the sanitiser writes markup.
 * absolute_url is checked on its own for each form a link value can take. The last test builds
 * pages from blocks in a fixed pseudo-random order and requires clip_page and
 * detail::clip_page_by_text to agree on content and title for every page and every address.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clip/clip.h"
#include "core/html/html.h"

namespace pelvarix::clip {
namespace {

const std::string kRel = " rel=\"noopener noreferrer\"";

// Text of exactly n bytes.
std::string text(size_t n, char c = 'x') { return std::string(n, c); }

// One named page and the content clip_page must return for it when no address is given, so no
// footer is added and no link is rewritten.
struct ArticleCase {
  const char* name;
  std::string page;
  std::string content;  // expected content without an address
};

// An article qualifies only when its text is longer than 200 bytes: 201 bytes are taken, while
// exactly 200 bytes fall back to paragraph scoring and give the div's paragraph. The umlaut case
// tells bytes from characters only if its 51 spaces count as one. Then it has 99 + 1 + 4 + 97 =
// 201 bytes against 199 characters.
TEST(ClipPage, ChoosesTheArticleElement) {
  const std::string u100 = std::string(50, 'a') + std::string(50, 'b');
  // The cases fix the order of choice. The longest qualifying article wins, and a tie goes to the
  // later one. Next comes main, then role=main, then the id and class selectors, where
  // post-content beats an earlier article-body. Next comes paragraph scoring, where the first of
  // equal scores wins and nested paragraphs count for the innermost div. The body is last. Clutter
  // counts toward length before it is deleted: 150 bytes of text plus a 60-byte script reach 210.
  const std::vector<ArticleCase> cases = {
      {"article of 201 bytes qualifies",
       "<body><p>out</p><article>" + text(201) + "</article></body>", text(201)},
      {"article of exactly 200 bytes does not",
       "<body><div><p>para</p></div><article>" + text(200) + "</article></body>", "<p>para</p>"},
      {"umlauts count two bytes each",
       "<body><div><p>para</p></div><article>" + text(99) + std::string(51, ' ') + "\xC3\xA4\xC3\xB6" +
           text(97) + "</article></body>",
       text(99) + std::string(51, ' ') + "\xC3\xA4\xC3\xB6" + text(97)},
      {"the longer article wins even when it comes first",
       "<article>" + text(500, 'L') + "</article><article>" + text(300, 'S') + "</article>", text(500, 'L')},
      {"equal articles: the later one wins",
       "<article>" + text(500, 'A') + "</article><article>" + text(500, 'B') + "</article>", text(500, 'B')},
      {"main before role=main",
       "<div role=\"main\">" + text(400, 'r') + "</div><main>" + text(300, 'm') + "</main>", text(300, 'm')},
      {"article too short passes to main",
       "<article>short</article><main>" + text(250, 'm') + "</main>", text(250, 'm')},
      {"#content, .post-content, .entry-content, .article-body in order",
       "<div class=\"article-body\">" + text(300, 'c') + "</div><div class=\"x post-content\">" + text(300, 'p') +
           "</div>",
       text(300, 'p')},
      {"id=content", "<section id=\"content\">" + text(210, 'i') + "</section>", text(210, 'i')},
      {"fallback: first of equal paragraph scores wins",
       "<div><p>" + text(150, 'd') + "</p></div><section><p>" + text(150, 's') + "</p></section>",
       "<p>" + text(150, 'd') + "</p>"},
      {"fallback: nested paragraphs score for the inner div only",
       "<div id=\"outer\"><div id=\"inner\"><p>" + text(20, 'n') + "</p></div></div>",
       "<p>" + text(20, 'n') + "</p>"},
      {"fallback to the body without paragraphs; clutter deleted",
       "<body><span>hi</span><nav>menu</nav><script>x()</script><b>there</b></body>",
       "<span>hi</span><b>there</b>"},
      {"script in the article counts, then goes",
       "<body><article>" + text(150, 'a') + "<script>" + text(60, 's') + "</script></article></body>",
       text(150, 'a')},
      {"all fourteen clutter kinds",
       "<body><article>" + text(210) +
           "<script>s</script><style>p{}</style><noscript>n</noscript><nav>v</nav><footer>f</footer>"
           "<header>h</header><aside>a</aside><form><label>l</label></form><iframe src=\"https://e/\"></iframe>"
           "<svg><circle></circle></svg><button>b</button><input value=\"i\"><select><option>o</option></select>"
           "<textarea>t</textarea><p>end</p></article></body>",
       text(210) + "<p>end</p>"},
      {"identical clutter elements all go",
       "<body><p>a</p><button>b</button><p>c</p><button>b</button></body>", "<p>a</p><p>c</p>"},
      {"an empty page gives empty content", "", ""},
  };
  // Each case runs without an address, and its name is printed on failure so the failing case is
  // known.
  for (const auto& c : cases) {
    const ClippedPage p = clip_page(c.page, std::nullopt);
    EXPECT_EQ(p.content, sanitize_html(c.content)) << c.name;
  }
}

// og:title's content attribute wins even when it is empty. Only when og:title has no content
// attribute does the title element count. Entities are decoded, and surrounding whitespace,
// including the multi-byte characters around the fourth title, is trimmed. With neither present
// the title is empty.
TEST(ClipPage, Title) {
  struct Case {
    const char* name;
    std::string page;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"og:title first", "<head><title>T</title><meta property=\"og:title\" content=\" OG &amp; co \"></head>",
       "OG & co"},
      {"empty og:title wins over title", "<title>T</title><meta property=\"og:title\" content=\"\">", ""},
      {"og:title without content: title element", "<title> Der Titel\n</title><meta property=\"og:title\">",
       "Der Titel"},
      {"title element only", "<title>\xE2\x80\x83Seite\xE2\x80\x83</title><p>x</p>", "Seite"},
      {"no title", "<p>x</p>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_page(c.page, std::nullopt).title, c.title) << c.name;
}

// The cases show that a root-relative value takes the page's scheme and host, and a relative value
// is joined to the page's directory, which is everything up to its last slash. Dot segments are
// left in place. A value starting with // takes the page's scheme. Fragments, mailto, empty values
// and an upper-case scheme are all treated as relative paths. Only lower-case http: and https:
// addresses and data: values are kept as they are.
TEST(ClipPage, AbsoluteUrlForms) {
  const std::optional<std::string> page = "https://h.example/dir/page.html";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.png", "https://h.example/a.png"},
      {"a.png", "https://h.example/dir/a.png"},
      {"../a.png", "https://h.example/dir/../a.png"},
      {"//c.example/a.png", "https://c.example/a.png"},
      {"#top", "https://h.example/dir/#top"},
      {"mailto:x", "https://h.example/dir/mailto:x"},
      {"", "https://h.example/dir/"},
      {"http://o.example/x", "http://o.example/x"},
      {"data:image/png;base64,AA", "data:image/png;base64,AA"},
      {"HTTP://o.example/x", "https://h.example/dir/HTTP://o.example/x"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(absolute_url(value, page), want) << value;
  // A page address without a path counts as its own directory, so a slash is put between it and
  // the value.
  EXPECT_EQ(absolute_url("a.png", std::string("http://h.example")), "http://h.example/a.png");
  EXPECT_EQ(absolute_url("/a.png", std::string("h.example/dir/page.html")), "https://h.example/a.png");
  // A relative value against the same scheme-less address is only joined to the directory, so the
  // result keeps no scheme.
  EXPECT_EQ(absolute_url("a.png", std::string("h.example/dir/page.html")), "h.example/dir/a.png");
  // Without a page address the value is returned unchanged.
  EXPECT_EQ(absolute_url("a.png", std::nullopt), "a.png");
}

// With an address, the img src and the root-relative href become absolute, and the https link
// stays as it is. The expected content keeps the href holding &amp; relative and rewrites the
// src="..." written as paragraph text as well. The footer is added after sanitising, outside the
// sanitize_html call. The quotes in the address appear as &quot; both in its href and in its link
// text.
TEST(ClipPage, LinksBecomeAbsoluteAndTheFooterNamesTheSource) {
  const std::string page =
      "<html><head><title>T</title></head><body><article>" + text(210) +
      "<p><img src=\"img/a.png\" alt=\"A\"><a href=\"/abs\">l</a><a href=\"x?a=1&amp;b=2\">amp</a>"
      "<a href=\"https://o.example/\">o</a></p><p>src=\"img/a.png\" as text</p></article></body></html>";
  const std::string address = "https://h.example/dir/page.html?q=\"1\"";
  const ClippedPage p = clip_page(page, address);
  // The page address's directory without its trailing slash; "/img/a.png" is appended to it in the
  // expected content.
  const std::string base = "https://h.example/dir";
  EXPECT_EQ(p.title, "T");
  EXPECT_EQ(p.content,
            sanitize_html(text(210) + "<p><img src=\"" + base + "/img/a.png\" alt=\"A\"><a href=\"https://h.example/abs\">l</a>"
                          "<a href=\"x?a=1&amp;b=2\">amp</a><a href=\"https://o.example/\">o</a></p>"
                          "<p>src=\"" + base + "/img/a.png\" as text</p>") +
                "<hr><p>Quelle: <a href=\"https://h.example/dir/page.html?q=&quot;1&quot;\">"
                "https://h.example/dir/page.html?q=&quot;1&quot;</a></p>");

  // Without an address the image source stays relative and no "Quelle" footer is added.
  const ClippedPage bare = clip_page(page, std::nullopt);
  EXPECT_NE(bare.content.find("src=\"img/a.png\""), std::string::npos);
  EXPECT_EQ(bare.content.find("Quelle"), std::string::npos);
  // An empty page still gets the footer when an address is given, so the content is the footer
  // alone.
  EXPECT_EQ(clip_page("", std::string("https://e.example/")).content,
            "<hr><p>Quelle: <a href=\"https://e.example/\">https://e.example/</a></p>");
}

TEST(ClipPage, ClutterWhoseTextChangedStaysAsTheTextRulesSay) {
  // The nav's own text held a script that was deleted first, so the nav as
  // parsed is no longer in the text; an identical-looking form elsewhere
  // takes the changed one with it.
  const std::string page =
      "<body><p>a</p><form><div><script>x</script></div></form><p>b</p><form><div></div></form></body>";
  EXPECT_EQ(clip_page(page, std::nullopt).content, sanitize_html("<p>a</p><p>b</p>"));
  const std::string nav = "<body><p>a</p><nav><b>m</b><script>x</script></nav></body>";
  // The second case keeps the nav; only its script is deleted.
  EXPECT_EQ(clip_page(nav, std::nullopt).content, sanitize_html("<p>a</p><nav><b>m</b></nav>"));
}

TEST(ClipPage, ContentThatDoesNotSerialiseBackUsesTextReplacement) {
  // A role=main table row: its cells parse differently as a fragment.
  const std::string page = "<table><tr role=\"main\"><td>" + text(210) +
                           "<button>b</button></td><td>z</td></tr></table>";
  // Content reached by text replacement must still lose the button and keep the 210 bytes of cell
  // text.
  const ClippedPage p = clip_page(page, std::nullopt);
  EXPECT_EQ(p.content.find("button"), std::string::npos);
  EXPECT_NE(p.content.find(text(210)), std::string::npos);
}

// In the style attribute, declarations that load a url( or place an element (position, inset,
// z-index) are dropped and the rest is kept. A style left empty is removed along with its
// attribute, as the div shows.
TEST(ClipPage, StylesThatCoverThePageOrLoadSomethingGo) {
  const std::string page =
      "<body><article><p style=\"background:url(/t.gif);color:red\">" + text(210) +
      "</p><img src=\"/i.png\" style=\"position:fixed;inset:0;z-index:99;width:100vw\">"
      "<div style=\"position: absolute; top: 0\">d</div></article></body>";
  const std::string address = "https://news.example.org/a.html";
  // Both the tree path and the text path are run, each without and with an address, four runs in
  // all. Content is compared only up to "<hr", so the footer present only with an address does not
  // matter. The image source is absolute only when an address is given.
  for (const bool by_text : {false, true}) {
    for (const auto& at : {std::optional<std::string>(), std::optional<std::string>(address)}) {
      const ClippedPage p = by_text ? detail::clip_page_by_text(page, at) : clip_page(page, at);
      const std::string img = at ? "https://news.example.org/i.png" : "/i.png";
      EXPECT_EQ(p.content.substr(0, p.content.find("<hr")),
                "<p style=\"color:red\">" + text(210) + "</p><img src=\"" + img +
                    "\" style=\"width:100vw\"><div>d</div>")
          << by_text << " " << at.value_or("");
    }
  }
}

// Reusing the parsed trees must give exactly what the steps on the text give.
TEST(ClipPage, ReusedTreesGiveTheResultOfTheTextSteps) {
  // 120 + 7 + 120 characters exceed 200 bytes, so a paragraph of long_text alone makes an article
  // qualify. The umlauts add bytes beyond the character count.
  const std::string long_text = std::string(120, 'w') + " Grüße " + std::string(120, 'v');
  const std::vector<std::string> blocks = {
      "<p>" + long_text + "</p>",
      "<p>Ein <a href=\"rel/a.html\">Link</a> und <img src=\"img/b.png\" alt=\"b\"></p>",
      "<p><a href=\"?a=1&amp;b=2\">amp</a><img src=\"x&lt;y.png\"></p>",
      "<p>Text mit src=\"img/b.png\" und href=\"rel/a.html\" als Wörter</p>",
      "<!-- src=\"img/b.png\" -->",
      "<div data-src=\"img/b.png\" data-lazy-href=\"rel/a.html\">lazy</div>",
      "<audio src=\"img/b.png\" controls></audio>",
      "<pre><script>x</script>\nerste Zeile\nzweite</pre>",
      "<pre>\n\nzwei Zeilen</pre>",
      "<listing><nav>n</nav>\nl</listing>",
      "<pre><b>b</b>\nnach b</pre>",
      "<figure><img src=\"/abs.png\"><figcaption>Bild <a href=\"//cdn.example.org/x\">cdn</a></figcaption></figure>",
      "<div class=\"share\"><button><svg><path d=\"M0\"></path></svg>Teilen</button></div>",
      "<p><button><div>im Knopf</div></button></p>",
      "<ul><li><button><li>verschachtelt</li></button></li></ul>",
      "<p><object><div>im Objekt</div></object></p>",
      "<a href=\"a.html\"><table><tr><td><a href=\"b.html\">innen</a></td></tr></table></a>",
      "<table><caption>Titel <nav>x</nav></caption><tr><td>1</td><td>2</td></tr></table>",
      "<p>a<script>s</script>b<style>t</style>c</p>",
      "<p a\"b=\"1\" =\"src=\"img/b.png\">seltsame Namen</p>",
      "<form><input name=\"q\"><select><option>o</option></select><textarea>t</textarea></form>",
      "<aside><aside>doppelt</aside></aside><aside>doppelt</aside>",
      "<nav>gleich</nav><div><nav>gleich</nav></div>",
      "<math><mi>x</mi><nav>m</nav></math>",
      "<p>&nbsp;<a href=\"nb&nbsp;sp.html\">nbsp</a></p>",
      "<b><p>fett</b> weiter</p>",
      "<noscript><img src=\"ns.png\"></noscript><iframe src=\"f.html\"></iframe>",
      "<header><h1>Kopf</h1></header><section><p>" + long_text + "</p></section>",
      "<div><a href=\"mailto:x@example.org\">m</a><a href=\"HTTPS://GROSS.example.org\">g</a><a href=\"\">leer</a></div>",
  };
  // The addresses cover no address, a full path, a host without a path, a scheme-less address with
  // & in its path and an address with quotes in its path.
  const std::vector<std::optional<std::string>> addresses = {
      std::nullopt, "https://news.example.org/dir/page.html", "http://example.org", "example.org/a&b/c.html",
      "https://example.org/\"q\"/p.html"};
  // Pages from the blocks in a fixed pseudo-random order, in and out of an article.
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so the same pages are built on every run.
  // The low 8 bits, which repeat with short periods, are dropped.
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<std::string> pages;
  // Each block appears alone in a body and inside an article whose long paragraph makes it
  // qualify, so both the fallback path and the article path see every block.
  for (const std::string& b : blocks) {
    pages.push_back("<body>" + b + "</body>");
    pages.push_back("<body><article>" + b + "<p>" + long_text + "</p></article></body>");
  }
  // Then 150 mixed pages are built. About half start with a head and title, and the rest open a
  // main that is never closed. Each holds 1 to 8 blocks chosen at random.
  for (int i = 0; i < 150; ++i) {
    std::string page = next() % 2 == 0 ? "<html><head><title>T</title></head><body>" : "<body><main>";
    const size_t n = 1 + next() % 8;
    for (size_t k = 0; k < n; ++k) page += blocks[next() % blocks.size()];
    pages.push_back(std::move(page));
  }
  size_t tried = 0;
  for (const std::string& page : pages) {
    for (const auto& address : addresses) {
      // The ASSERTs stop at the first difference, so the failing page and address are printed
      // once.
      const ClippedPage fast = clip_page(page, address);
      const ClippedPage slow = detail::clip_page_by_text(page, address);
      ASSERT_EQ(fast.content, slow.content) << page << "\naddress: " << address.value_or("(none)");
      ASSERT_EQ(fast.title, slow.title) << page;
      ++tried;
    }
  }
  // 29 blocks give 58 single pages, plus 150 mixed ones, 208 pages in all. With 5 addresses that
  // makes 1040 runs.
  EXPECT_EQ(tried, pages.size() * addresses.size());
}

}  // namespace
}  // namespace pelvarix::clip
