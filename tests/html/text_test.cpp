/*
 * Pins the behaviour of the HTML helpers with table-driven cases: html_to_text turns markup into
 * plain lines, decode_entities and escape_html handle a small fixed set of references, count_todos
 * counts task list items and thumbnail_of picks an attachment image. Each row pairs an input with
 * its expected output and is checked in a loop that prints the input on failure. Two tests run
 * sanitize_html first, so they also check that its output still carries what the text extraction
 * and task counting read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/html/html.h"

namespace pelvarix {
namespace {

struct Case {
  std::string in, out;
};

// Blank paragraphs collapse so at most one empty line separates text, as the a\n\nb case shows;
// entities other than the few decoded ones stay literal, and decoding runs once, so &amp;lt; ends
// as &lt;.
TEST(HtmlText, PlainTextSteps) {
  const Case cases[] = {
      {"", ""},
      {"<p>a</p><p>b</p>", "a\nb"},
      {"<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"},
      {"x<b>y</b>z", "xyz"},
      {"mit <B>fett</B>.", "mit fett."},
      {"<a href=\"x\">a</a><abbr>b</abbr><span>c</span><sub>d</sub><br>e", "a b cd\ne"},
      {"a<br>b<BR/>c", "a\nb\nc"},
      {"a<br  />b<br\t>c<br\u3000/>d", "a\nb\nc\nd"},
      {"a &amp; b&nbsp;&nbsp;c", "a & b c"},
      {"&amp;lt;", "&lt;"},
      {"&amp;nbsp;x", "&nbsp;x"},
      {"&lt;p&gt;quoted&lt;/p&gt;", "<p>quoted</p>"},
      {"&copy; &#169; &auml;", "&copy; &#169; &auml;"},
      // script and style go with their content, each up to the first closing tag
      {"<p>a</p><script type=\"x\">var s = '</p>';</script><style>p{}</style><p>b</p>", "a\nb"},
      {"<SCRIPT>x</SCRIPT>y", "y"},
      {"<script>a</style>b</script>c", "b c"},
      {"<style>\np {}\n</style>\ntext", "text"},
      // which tags break lines
      {"<div>a</DIV><h3>b</h3><blockquote>c</blockquote><pre>d</pre><li>e</li>f",
       "a\nb\nc\nd\ne\nf"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>x", "a b\nc\n\nx"},
      {"<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>", "a\nb\nc"},
      {"<p>a<p>b", "a b"},
      {"<h1>T</h1><h6>U</h6><h7>V</h7>W", "T\nU\nV W"},
      // white space
      {"<p>\u3000a\u2003</p>", "a"},
      {"a\u2003\u2003b", "a\u2003\u2003b"},
      {"a\u00A0\u00A0 \t b", "a b"},
      {"a<br>\u3000<br>\u2003<br> \t<br>b", "a\n\nb"},
      {"a\r\nb\r\n", "a\nb"},
      {"\n\n  a  \n\n\n\n  b  \n\n", "a\n\nb"},
      // malformed markup is not repaired
      {"a < b", "a < b"},
      {"x<y", "x<y"},
      {"a<span\nclass=\"x\">b</span>", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << "input: " << c.in;
}

TEST(HtmlText, SanitisedNote) {
  const std::string note = sanitize_html(
      "<h2>Einkauf</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" "
      "data-checked=\"true\"><label><input type=\"checkbox\" checked></label><div><p>Brot</p>"
      "</div></li></ul><p>Preis &lt; 5&nbsp;€ &amp; mehr</p>");
  // The checked task item survives sanitising as its text Brot, and &nbsp; becomes a plain space
  // next to the euro sign.
  EXPECT_EQ(html_to_text(note), "Einkauf\nBrot\n\nPreis < 5 € & mehr");
}

TEST(HtmlText, LongInputsStayLinear) {
  // Patterns that make backtracking engines explode.
  std::string many_lt(200'000, '<');
  // 200000 unmatched '<' characters come back unchanged, since a '<' that opens no tag is kept as
  // text.
  EXPECT_EQ(html_to_text(many_lt), many_lt);
  std::string script_open;
  for (int i = 0; i < 20'000; ++i) script_open += "<script>";
  // Unclosed script tags swallow everything after them, so 20000 of them yield an empty string.
  EXPECT_EQ(html_to_text(script_open), "");
  std::string blank_lines;
  for (int i = 0; i < 50'000; ++i) blank_lines += "\n \u3000";
  // 50000 lines holding a space and an ideographic space are all blank after trimming and collapse
  // to the single empty line between a and b.
  EXPECT_EQ(html_to_text("a" + blank_lines + "b"), "a\n\nb");
}

// Decoding is one pass and case-sensitive: &amp;lt; becomes &lt; rather than <, while &LT;, &#60;,
// &#X27;, &apos; and a reference without its semicolon stay as written.
TEST(HtmlEntities, DecodesSevenEntitiesOnce) {
  const Case cases[] = {
      {"", ""},
      {"&nbsp;", " "},
      {"&lt;&gt;&quot;&#39;&#x27;&amp;", "<>\"''&"},
      {"&amp;lt;", "&lt;"},
      {"&amp;amp;", "&amp;"},
      {"&amp;&amp;", "&&"},
      {"&&lt;", "&<"},
      {"&lt &LT; &#60; &#X27; &apos;", "&lt &LT; &#60; &#X27; &apos;"},
      {"a&nbsp;&nbsp;b", "a  b"},
      {"\u00e4&amp;\u00f6", "\u00e4&\u00f6"},
      {"&", "&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

// Only <, >, & and the double quote are escaped; the apostrophe and non-ASCII text pass through,
// and decode_entities undoes the escaping exactly.
TEST(HtmlEscape, EscapesFourCharacters) {
  const Case cases[] = {
      {"", ""},
      {"<a & \"b\" 'c'>", "&lt;a &amp; &quot;b&quot; 'c'&gt;"},
      {"&amp;", "&amp;amp;"},
      {"Gr\u00f6\u00dfe \U0001F4CE", "Gr\u00f6\u00dfe \U0001F4CE"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
  EXPECT_EQ(decode_entities(escape_html("<a & \"b\" 'c'>")), "<a & \"b\" 'c'>");
}

// Counts are (open, done): an item is done only when data-checked is exactly true, so a missing or
// upper-case value counts as open, and data-type must equal taskItem on an li element.
TEST(HtmlTodos, CountsTaskItems) {
  const std::string item_done = "<li data-type=\"taskItem\" data-checked=\"true\">x</li>";
  const std::string item_open = "<li data-type=\"taskItem\" data-checked=\"false\">x</li>";
  struct TodoCase {
    std::string html;
    std::pair<int64_t, int64_t> counts;
  } cases[] = {
      {"", {0, 0}},
      {"<p>no tasks</p>", {0, 0}},
      {"<ul data-type=\"taskList\">" + item_done + item_open + item_open + "</ul>", {2, 1}},
      {"<ul data-type=\"taskList\"><li data-type=\"taskItem\">no state</li></ul>", {1, 0}},
      // nested lists count too
      {"<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>a</p>"
       "<ul data-type=\"taskList\">" +
           item_done + item_done + "</ul></li></ul>",
       {1, 2}},
      // only li elements with the exact attribute values are tasks
      {"<p data-checked=\"true\">x</p>", {0, 0}},
      {"<div data-type=\"taskItem\" data-checked=\"true\">x</div>", {0, 0}},
      {"<li data-type=\"taskitem\" data-checked=\"true\">x</li>", {0, 0}},
      {"<li data-type=\"taskItem\" data-checked=\"TRUE\">x</li>", {1, 0}},
      // markup quoted as text is no task
      {"<p>data-type=\"taskItem\" data-checked=\"true\"</p>", {0, 0}},
      {"<p>&lt;li data-type=\"taskItem\"&gt;</p>" + item_done, {0, 1}},
      // character references in the value
      {"<li data-type=\"task&#73;tem\" data-checked=\"true\">x</li>", {0, 1}},
      {"<li data-type=\"task&#x49;tem\">x</li><li data-type=\"task&Iuml;tem\">x</li>", {1, 0}},
  };
  // Escaped markup inside text is no task, while numeric references in the data-type value are
  // resolved before matching and can complete taskItem, unlike the named &Iuml;.
  for (const auto& c : cases) EXPECT_EQ(count_todos(c.html), c.counts) << c.html;
}

TEST(HtmlTodos, CountsSanitisedNotes) {
  std::string list = "<ul data-type=\"taskList\">";
  for (int i = 0; i < 300; ++i) {
    const std::string checked = i % 3 == 0 ? "true" : "false";
    list += "<li data-type=\"taskItem\" data-checked=\"" + checked +
            "\" data-due=\"2024-05-01\"><label><input type=\"checkbox\"></label><div><p>t" +
            std::to_string(i) + "</p></div></li>";
  }
  list += "</ul>";
  // With i % 3 == 0 marking done, items 0, 3, ..., 297 give 100 done and the other 200 open, so
  // sanitising must keep data-type and data-checked on every li.
  EXPECT_EQ(count_todos(sanitize_html(list)), (std::pair<int64_t, int64_t>{200, 100}));
}

// thumbnail_of returns the id of the first img with a non-empty data-attachment-id, skipping
// earlier images without one; links and audio carrying the attribute never count.
TEST(HtmlThumbnail, FirstImageWithAttachmentId) {
  struct ThumbCase {
    std::string html;
    std::optional<std::string> id;
  } cases[] = {
      {"", std::nullopt},
      {"<img src=\"a.png\"><img src=\"att:k\" data-attachment-id=\"k\">", "k"},
      {"<img src=\"att:a\" data-attachment-id=\"a\"><img data-attachment-id=\"b\">", "a"},
      {"<img src=\"att:x\" alt=\"Bild\" data-attachment-id=\"x\" width=\"10\">", "x"},
      {"<img data-attachment-id=\"\">", std::nullopt},
      {"<a href=\"att:f\" data-type=\"attachment\" data-attachment-id=\"f\">f</a>",
       std::nullopt},
      {"<audio src=\"att:s\" data-attachment-id=\"s\"></audio>", std::nullopt},
      {"<p><img src=\"x\"></p><p>between</p><img data-attachment-id=\"later\">", "later"},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_of(c.html), c.id) << c.html;
}

}  // namespace
}  // namespace pelvarix
