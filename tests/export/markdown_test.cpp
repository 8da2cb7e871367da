// HTML to Markdown: exact forms for a few cases, and a round trip through
// cmark-gfm that must give back the note's text structure.
#include "core/export/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "tests/export/tools.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

using exporting::html_to_markdown;
using exporting::markdown_file;
using html::Node;

// Each case pairs note HTML with the exact Markdown expected, without a trailing newline. Cases
// that need care: two adjacent lists come out with different bullets ("-" then "*") so a Markdown
// reader keeps them apart; spaces just inside strong or em move outside the markers; a trailing br
// is dropped; nested b/strong and i/em collapse into one pair of markers; a code fence is one
// backtick longer than any backtick run in the block; whitespace-only paragraphs give an empty
// result.
TEST(ExportMarkdown, ExactForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"<h2>Titel</h2><p>Text</p>", "## Titel\n\nText"},
      {"<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>fertig</p></li>"
       "<li data-type=\"taskItem\" data-checked=\"false\"><p>offen</p></li></ul>",
       "- [x] fertig\n- [ ] offen"},
      {"<ul data-type=\"taskList\"><li data-checked=\"true\" data-type=\"taskItem\"><label><input type=\"checkbox\" "
       "checked=\"checked\"><span></span></label><div><p>fertig</p><ul data-type=\"taskList\"><li data-checked=\"false\" "
       "data-type=\"taskItem\"><label><input type=\"checkbox\"><span></span></label><div><p>innen</p></div></li></ul>"
       "</div></li></ul>",
       "- [x] fertig\n  - [ ] innen"},
      {"<ol start=\"3\"><li><p>drei</p></li><li><p>vier</p><ul><li>x</li></ul></li></ol>",
       "3. drei\n4. vier\n   - x"},
      {"<ul><li>a</li></ul><ul><li>b</li></ul>", "- a\n\n* b"},
      {"<p>*a* _b_ [c] &lt;d&gt; a|b ~e~ `f` \\ &amp;copy; R&amp;D</p>",
       "\\*a\\* \\_b\\_ \\[c\\] \\<d\\> a\\|b \\~e\\~ \\`f\\` \\\\ \\&copy; R&D"},
      {"<p># kein Titel</p><p>1. keine Liste</p><p>- auch nicht</p>",
       "\\# kein Titel\n\n1\\. keine Liste\n\n\\- auch nicht"},
      {"<p><strong>fett </strong>und<em> kursiv</em> <s>weg</s> <code>a`b</code></p>",
       "**fett** und *kursiv* ~~weg~~ ``a`b``"},
      {"<p>eins<br>zwei<br></p>", "eins\\\nzwei"},
      {"<p><b>a <strong>b</strong> <i>c <em>d</em></i></b></p>", "**a b *c d***"},
      {"<table><tbody><tr><th>A</th><th>B</th></tr><tr><td>1|2</td><td><p><b>x</b></p></td></tr></tbody></table>",
       "| A | B |\n| --- | --- |\n| 1\\|2 | **x** |"},
      {"<p><a href=\"https://x.example/a b(c)\">Link</a> <img src=\"N_dateien/a%20b.png\" alt=\"Bild\"></p>",
       "[Link](https://x.example/a%20b%28c%29) ![Bild](N_dateien/a%20b.png)"},
      {"<pre><code>```\nx  *y*\n</code></pre>", "````\n```\nx  *y*\n````"},
      {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"<p>   </p><p></p>", ""},
  };
  // The input HTML is streamed into the failure message so a failing case can be identified in the
  // loop.
  for (const auto& [in, md] : cases) EXPECT_EQ(html_to_markdown(in), md) << in;
  // markdown_file writes the title as a level-one heading, a blank line, the converted body and a
  // final newline.
  EXPECT_EQ(markdown_file("Reise", "<p>x</p>"), "# Reise\n\nx\n");
  // An empty title falls back to the fixed heading "Ohne Titel" instead of producing a bare "#".
  EXPECT_EQ(markdown_file("", "<p>x</p>"), "# Ohne Titel\n\nx\n");
  // The title is escaped like body text, and an empty body still leaves heading, blank line and
  // final newline, giving three newlines in a row.
  EXPECT_EQ(markdown_file("*Wichtig*", ""), "# \\*Wichtig\\*\n\n\n");
}

// Converts 3000 levels of nesting and only checks that a result comes back with the right start,
// so the converter must cope with input this deep.
TEST(ExportMarkdown, DeepNestingIsSafe) {
  std::string html;
  // Nothing is ever closed, so the parser nests every new ul/li/p inside the previous item; the
  // first two items must come out as "- x" and a two-space-indented "- x".
  for (int i = 0; i < 3000; ++i) html += "<ul><li><p>x</p>";
  const std::string md = html_to_markdown(html);
  EXPECT_TRUE(md.starts_with("- x\n  - x")) << md.substr(0, 40);
  std::string quotes;
  // 3000 unclosed blockquote/div/b layers must collapse to a single quote level and a single bold
  // pair around the text.
  for (int i = 0; i < 3000; ++i) quotes += "<blockquote><div><b>";
  const std::string deep_quotes = html_to_markdown(quotes + "q");
  EXPECT_EQ(deep_quotes, "> **q**");
}

// ---- the structure of rendered HTML --------------------------------------

std::string squeeze(const std::string& s) {
  // Drops ASCII whitespace and the UTF-8 no-break space (bytes C2 A0), so spacing that differs
  // between source HTML and cmark-gfm's rendering does not count. Example: "a&nbsp;b" after entity
  // decoding and "a b" both become "ab".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The i + 1 bound keeps a lone C2 byte at the end from reading past the string; such a byte is
    // kept.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "a%20b" gives "a b", while "%2" at the end
    // or "%zz" stays as written. This lets a source href with a raw space match the
    // percent-encoded form the Markdown writes.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Appends the text of all descendant text nodes in document order. With skip_lists, nested ul/ol
// subtrees are left out so a list item's text excludes its sub-items, which outline reports on
// their own.
void all_text(const Node& n, std::string& out, bool skip_lists = false) {
  for (const auto& c : n.children) {
    if (c.type == html::NodeType::Text) out += c.data;
    if (c.is_element()) {
      if (skip_lists && (c.is_html("ul") || c.is_html("ol"))) continue;
      all_text(c, out, skip_lists);
    }
  }
}

// The checkbox of an item: "[x]", "[ ]" or "" (source form by attribute,
// rendered form by an input element before any text).
std::string item_mark(const Node& li) {
  // Source HTML carries the state in data-checked; any value other than "true" counts as
  // unchecked.
  if (const std::string* c = li.attribute("data-checked")) return *c == "true" ? "[x]" : "[ ]";
  const Node* n = &li;
  // Without the attribute, walks down through the first p or label child at each level, looking
  // for an input before any non-blank text. This finds the checkbox whether it sits directly in
  // the li or inside a p or label; text seen first means the item has no checkbox.
  while (n) {
    const Node* next = nullptr;
    for (const auto& c : n->children) {
      // Only the presence of the checked attribute matters, not its value.
      if (c.is_html("input")) return c.attribute("checked") ? "[x]" : "[ ]";
      if (c.is_html("p") || c.is_html("label")) {
        next = &c;
        break;
      }
      if (c.type == html::NodeType::Text && !squeeze(c.data).empty()) return "";
    }
    n = next;
  }
  return "";
}

// Emits one line per heading, list item, table cell, link, image, pre block and blockquote, in
// document order, then recurses into every element, including those already reported. depth counts
// the ul/ol ancestors, so "li2:" is an item in a list nested inside another list. table_row
// numbers the rows of the current table.
void outline(const Node& n, std::vector<std::string>& out, int depth, int& table_row) {
  for (const auto& c : n.children) {
    if (!c.is_element()) continue;
    const std::string& name = c.name;
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      std::string t;
      all_text(c, t);
      out.push_back(name + ":" + squeeze(t));
    } else if (name == "li") {
      std::string t;
      all_text(c, t, true);
      // The item line holds depth, checkbox mark and squeezed own text, e.g. "li1:[x]fertig" for a
      // checked top-level item.
      out.push_back("li" + std::to_string(depth) + ":" + item_mark(c) + squeeze(t));
    } else if (name == "tr") {
      // Rows are counted across the whole table, so a table split into thead and tbody still
      // numbers its rows 1, 2, 3.
      ++table_row;
      int col = 0;
      for (const auto& cell : c.children) {
        if (!(cell.is_html("td") || cell.is_html("th"))) continue;
        std::string t;
        all_text(cell, t);
        out.push_back("cell" + std::to_string(table_row) + "," + std::to_string(col++) + ":" + squeeze(t));
      }
    } else if (name == "a") {
      std::string t;
      all_text(c, t);
      const std::string* href = c.attribute("href");
      out.push_back("a:" + percent_decoded(href ? *href : "") + "|" + squeeze(t));
    } else if (name == "img") {
      const std::string* src = c.attribute("src");
      out.push_back("img:" + percent_decoded(src ? *src : ""));
    } else if (name == "pre") {
      std::string t;
      all_text(c, t);
      // Trailing newlines are cut but inner whitespace is kept unsqueezed, so the code block's
      // spacing must survive the round trip exactly.
      out.push_back("pre:" + t.substr(0, t.find_last_not_of('\n') + 1));
    } else if (name == "blockquote") {
      out.push_back("quote");
    }
    // Reset before recursing into the table so each table's cells start again at row 1.
    if (name == "table") table_row = 0;
    outline(c, out, depth + ((name == "ul" || name == "ol") ? 1 : 0), table_row);
  }
}

// The last line is the squeezed text of the whole fragment, so text in elements outline does not
// report (mark, sub, strong) still has to match.
std::vector<std::string> structure(const std::string& html) {
  std::vector<std::string> out;
  int row = 0;
  const Node root = html::parse_fragment(html);
  outline(root, out, 0, row);
  std::string t;
  all_text(root, t);
  out.push_back("text:" + squeeze(t));
  return out;
}

// Overwrites note.md in the given directory on every call, then renders it with the table,
// tasklist and strikethrough extensions. run_tool merges standard error into the output, so the
// message shows cmark-gfm's complaint; on failure the test goes on with whatever output came back.
std::string render_gfm(const TempDir& dir, const std::string& markdown) {
  const auto file = dir.path() / "note.md";
  write_file(file, markdown);
  const ToolRun r = run_tool("cmark-gfm --to html -e table -e tasklist -e strikethrough " + shell_quote(file.string()));
  EXPECT_EQ(r.status, 0) << "cmark-gfm is needed (scripts/install-deps): " << r.out;
  return r.out;
}

TEST(ExportMarkdown, RendersBackToTheSameStructureWithCmarkGfm) {
  // Each sample is named for the failure message and covers one kind of structure; elements with
  // no Markdown form, such as mark and sub, are checked only through the text line.
  const std::pair<const char*, std::string> samples[] = {
      {"headings and escaped text",
       "<h1>Eins</h1><h2>Zwei *nicht* fett</h2><h3>Drei</h3><p>*a* _b_ [c](d) &lt;e&gt; # f | g ~~h~~ `i` \\ "
       "&amp;copy; 1. 2) - + = ! Ümlaut&nbsp;Ende</p><p># kein Titel</p><p>1. keine Liste</p><p>- auch nicht</p>"
       "<p>+ nein</p><p>===</p>"},
      {"nested lists",
       "<ul><li><p>a</p><ul><li><p>a1</p></li><li><p>a2</p><ol><li><p>x</p></li></ol></li></ul></li><li><p>b</p></li>"
       "</ul><ol start=\"3\"><li><p>drei</p></li><li><p>vier</p></li></ol><ul><li>getrennt</li></ul>"},
      {"task lists in both attribute orders",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>importiert fertig</p></li>"
       "<li data-type=\"taskItem\" data-checked=\"false\"><p>importiert offen</p></li></ul><p>dazwischen</p>"
       "<ul data-type=\"taskList\"><li data-checked=\"true\" data-due=\"2026-03-01\" data-type=\"taskItem\"><label>"
       "<input type=\"checkbox\" checked=\"checked\"><span></span></label><div><p>Editor fertig</p>"
       "<ul data-type=\"taskList\"><li data-checked=\"false\" data-type=\"taskItem\"><label><input type=\"checkbox\">"
       "<span></span></label><div><p>verschachtelt [x] offen</p></div></li></ul></div></li>"
       "<li data-checked=\"false\" data-type=\"taskItem\"><label><input type=\"checkbox\"><span></span></label><div>"
       "<p>Editor offen</p></div></li></ul>"},
      {"tables",
       "<table><tbody><tr><th><p>Name</p></th><th><p>Wert | Einheit</p></th><th>Notiz</th></tr>"
       "<tr><td><p><strong>Höhe</strong></p></td><td><p>3 m</p></td><td></td></tr>"
       "<tr><td>Breite</td><td>2*3</td><td><a href=\"https://x.example/t\">t</a></td></tr></tbody></table>"
       "<table><tbody><tr><td>ohne</td><td>Kopf</td></tr><tr><td>z</td><td></td></tr></tbody></table>"},
      {"links and images",
       "<p>Siehe <a href=\"https://x.example/pfad?q=1&amp;r=2\">die <em>Seite</em></a>, "
       "<a href=\"https://x.example/a(b)\">Klammern</a>, <a href=\"mailto:a@b.de\">Mail</a> und "
       "<a href=\"Reise%20Notiz_dateien/3f2a9c1e_Mein%20Foto.png\">Anhang</a>.</p>"
       "<p><img src=\"Reise%20Notiz_dateien/3f2a9c1e_Mein%20Foto.png\" alt=\"Foto\"></p>"},
      {"quotes, code and marks",
       "<blockquote><p>Zitat <strong>fett</strong></p><p>zweite Zeile</p></blockquote>"
       "<pre><code>```\nfn main() { *x* }\n  eingerückt\n</code></pre>"
       "<p><strong>fett</strong><em>kursiv</em><s>durch</s> <code>co`de</code> <mark>hell</mark> H<sub>2</sub>O</p>"
       "<p>eins<br>zwei</p><hr><p>Ende</p>"},
  };
  // One temporary directory serves every sample, since render_gfm reuses the same file name.
  TempDir dir;
  for (const auto& [name, html] : samples) {
    const std::string md = html_to_markdown(html);
    const std::string rendered = render_gfm(dir, md);
    // Source HTML and cmark-gfm's rendering of the exported Markdown must give the same outline;
    // the message carries the Markdown and the rendered HTML for diagnosis.
    EXPECT_EQ(structure(rendered), structure(html)) << name << "\n--- markdown:\n" << md << "\n--- html:\n" << rendered;
  }
}

}  // namespace
}  // namespace pelvarix::testing
