// Markdown and plain text to note HTML.
#include <gtest/gtest.h>

#include "core/export/text_to_html.h"
#include "core/html/html.h"

namespace pelvarix::testing {
namespace {

// One conversion case: input text and the HTML expected for it.
struct Case {
  const char* in;
  const char* out;  // before sanitising
};

// The converter reads Markdown line by line. A heading needs one to six '#' and a space. Each
// plain line becomes its own paragraph. A blank line, a change of list kind, or a switch between
// task and plain items starts a new list. Indented items join the same flat list. Only absolute
// links become anchors, so "page.html" stays literal. Tables need a separator row and pad short
// rows with empty cells. An unclosed fence runs to the end of the input.
const Case kMarkdown[] = {
    {"# Title", "<h1>Title</h1>"},
    {"###### six", "<h6>six</h6>"},
    {"####### x", "<p>####### x</p>"},
    {"#Title", "<p>#Title</p>"},
    {"#", "<p>#</p>"},
    {"- a\n- b", "<ul><li><p>a</p></li><li><p>b</p></li></ul>"},
    {"- a\n\n- b", "<ul><li><p>a</p></li></ul><ul><li><p>b</p></li></ul>"},
    {"- a\n1. b", "<ul><li><p>a</p></li></ul><ol><li><p>b</p></li></ol>"},
    {"- [ ] a\n- [x] b\n- c",
     "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>a</p></li>"
     "<li data-type=\"taskItem\" data-checked=\"true\"><p>b</p></li></ul><ul><li><p>c</p></li></ul>"},
    {"- c\n- [X] d",
     "<ul><li><p>c</p></li></ul><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\">"
     "<p>d</p></li></ul>"},
    {"- item\n  - sub", "<ul><li><p>item</p></li><li><p>sub</p></li></ul>"},
    {"* star", "<ul><li><p>star</p></li></ul>"},
    {"one\ntwo", "<p>one</p><p>two</p>"},
    {"one\r\ntwo\r\n", "<p>one</p><p>two</p>"},
    {"1. Januar", "<ol><li><p>Januar</p></li></ol>"},
    {"12. x\n3. y", "<ol><li><p>x</p></li><li><p>y</p></li></ol>"},
    {"1.5 kg", "<p>1.5 kg</p>"},
    {"a. b", "<p>a. b</p>"},
    {"- [x]", "<ul><li><p>[x]</p></li></ul>"},
    {"```\n<b>\n```", "<pre><code>&lt;b&gt;\n</code></pre>"},
    {"```js\n  keep  \n```", "<pre><code>  keep  \n</code></pre>"},
    {"```\nx", "<pre><code>x\n</code></pre>"},
    {"- a\n```\ny\n```", "<ul><li><p>a</p></li></ul><pre><code>y\n</code></pre>"},
    {"**bold** and *it*", "<p><strong>bold</strong> and <em>it</em></p>"},
    {"`a*b*c`", "<p><code>a*b*c</code></p>"},
    {"Projekt\\_2024 \\*wichtig\\* \\[x\\] \\<b\\> \\\\ \\&amp;", "<p>Projekt_2024 *wichtig* [x] &lt;b&gt; \\ &amp;amp;</p>"},
    {"\\# kein Titel", "<p># kein Titel</p>"},
    {"\\- kein Punkt", "<p>- kein Punkt</p>"},
    {"`a\\_b` C:\\Temp", "<p><code>a\\_b</code> C:\\Temp</p>"},
    {"**a\\*b** \\`c\\`", "<p><strong>a*b</strong> `c`</p>"},
    {"\uE000 \uE0010\uE001 \\*", "<p>\uE000 \uE0010\uE001 *</p>"},
    {"| a | b |\n| --- | :-: |\n| 1 | 2 \\| 3 |\n| *x* |\n\nnach",
     "<table><tbody><tr><th><p>a</p></th><th><p>b</p></th></tr><tr><td><p>1</p></td><td><p>2 | 3</p></td></tr>"
     "<tr><td><p><em>x</em></p></td><td><p></p></td></tr></tbody></table><p>nach</p>"},
    {"- a\nx | y\n--- | ---\nz | w",
     "<ul><li><p>a</p></li></ul><table><tbody><tr><th><p>x</p></th><th><p>y</p></th></tr>"
     "<tr><td><p>z</p></td><td><p>w</p></td></tr></tbody></table>"},
    {"| a |\n| - |", "<table><tbody><tr><th><p>a</p></th></tr></tbody></table>"},
    {"a | b\nc | d", "<p>a | b</p><p>c | d</p>"},
    {"| a |\n| x |", "<p>| a |</p><p>| x |</p>"},
    {"> quoted\n> more", "<blockquote><p>quoted</p></blockquote><blockquote><p>more</p></blockquote>"},
    {"---", "<hr>"},
    {"***", "<hr>"},
    {"[text](page.html)", "<p>[text](page.html)</p>"},
    {"[t](https://a.b/?x=1&y=2)", "<p><a href=\"https://a.b/?x=1&amp;y=2\">t</a></p>"},
    {"[t](https://a.b/c\u00A0d)", "<p>[t](https://a.b/c\u00A0d)</p>"},
    {"x < y & \"z\"", "<p>x &lt; y &amp; &quot;z&quot;</p>"},
    {"# **Fett** Titel  ", "<h1><strong>Fett</strong> Titel</h1>"},
    {"", ""},
};

// Expected HTML is sanitised before comparing, so cases can be written in plain form while
// markdown_to_html must return sanitised output.
TEST(MarkdownToHtml, Table) {
  for (const auto& c : kMarkdown) {
    EXPECT_EQ(markdown_to_html(c.in), sanitize_html(c.out)) << c.in;
  }
}

// inline_markdown returns a bare fragment without a paragraph and without sanitising. An unmatched
// "**" stays literal, and emphasis closes at the first matching marker, so "**a**b**" gives one
// strong element and a literal tail.
TEST(MarkdownToHtml, InlineWithoutSanitising) {
  EXPECT_EQ(inline_markdown("**a** *b* `c` [d](http://e)"),
            "<strong>a</strong> <em>b</em> <code>c</code> <a href=\"http://e\">d</a>");
  EXPECT_EQ(inline_markdown("**a**b**"), "<strong>a</strong>b**");
  EXPECT_EQ(inline_markdown("*a* *b*"), "<em>a</em> <em>b</em>");
}

// A blank line separates paragraphs and a single newline becomes br. A third newline opens the
// next paragraph with br. Empty input still gives one empty paragraph. CRLF and lone CR count as
// newlines, so "a\r\n\nb" holds one blank line.
TEST(TextToHtml, Table) {
  const Case cases[] = {
      {"a\n\nb", "<p>a</p><p>b</p>"},
      {"a\nb", "<p>a<br>b</p>"},
      {"a\n\n\nb", "<p>a</p><p><br>b</p>"},
      {"", "<p></p>"},
      {"a\n\n", "<p>a</p><p></p>"},
      {"x < y", "<p>x &lt; y</p>"},
      {"a\r\n\r\nb\r\nc", "<p>a</p><p>b<br>c</p>"},
      {"a\r\rb", "<p>a</p><p>b</p>"},
      {"a\r\n\nb", "<p>a</p><p>b</p>"},
  };
  // Compared without sanitising, unlike the Markdown table.
  for (const auto& c : cases) EXPECT_EQ(text_to_html(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelvarix::testing
