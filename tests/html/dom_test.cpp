/*
 * Tests the HTML fragment parser, serialiser and markup limiter. parse_fragment builds a Node tree
 * under a Fragment root, serialize_children writes a node's children back as HTML, and
 * limit_markup returns a trimmed copy of the source, or nullopt when nothing exceeds its limits.
 * The helpers walk trees with explicit stacks, so they also work on the very deep trees built
 * here. The cases cover lowercased names, SVG and MathML namespaces, raw-text and void elements,
 * depth caps, and end tags that are dropped along with their start tags.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/html/limits.h"

namespace pelvarix::html {
namespace {

// Parses and serialises the root's children, so the result is the fragment's content with no
// wrapper element.
std::string roundtrip(const std::string& html) { return serialize_children(parse_fragment(html)); }

// Depth counts element levels only: the root is 0, each element child adds one, and text or
// comment children never raise it. For example, "<span><span>x" gives 2.
size_t max_depth(const Node& root) {
  size_t best = 0;
  std::vector<std::pair<const Node*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    best = std::max(best, depth);
    for (const auto& c : node->children) {
      if (c.is_element()) stack.push_back({&c, depth + 1});
    }
  }
  return best;
}

// Counts overlapping matches because the search resumes one byte after each hit; "<div>" cannot
// overlap itself, so this gives the plain tag count.
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

TEST(HtmlDom, BuildsTheTree) {
  // Checks that attribute names are lowercased, an unquoted value is read, the comment becomes its
  // own node, br stays inside p, and the trailing "t" becomes a sibling of p.
  const Node root = parse_fragment("<p CLASS=\"a\" id=b>x<!--c--><br></p>t");
  EXPECT_EQ(root.type, NodeType::Fragment);
  ASSERT_EQ(root.children.size(), 2u);
  const Node& p = root.children[0];
  EXPECT_TRUE(p.is_html("p"));
  ASSERT_EQ(p.attributes.size(), 2u);
  // Attributes keep their source order.
  EXPECT_EQ(p.attributes[0], (Attribute{"class", "a"}));
  EXPECT_EQ(p.attributes[1], (Attribute{"id", "b"}));
  ASSERT_NE(p.attribute("id"), nullptr);
  EXPECT_EQ(*p.attribute("id"), "b");
  EXPECT_EQ(p.attribute("title"), nullptr);
  ASSERT_EQ(p.children.size(), 3u);
  EXPECT_EQ(p.children[0].type, NodeType::Text);
  EXPECT_EQ(p.children[0].data, "x");
  EXPECT_EQ(p.children[1].type, NodeType::Comment);
  EXPECT_EQ(p.children[1].data, "c");
  EXPECT_TRUE(p.children[2].is_html("br"));
  EXPECT_EQ(root.children[1].data, "t");
  EXPECT_TRUE(parse_fragment("").children.empty());
}

TEST(HtmlDom, ForeignContent) {
  // Inside svg, foreignObject returns its children to the HTML namespace. Serialisation keeps the
  // mixed-case SVG names (viewBox, clipPath, foreignObject) and the prefixed xlink:href.
  const Node root = parse_fragment(
      "<svg viewBox=\"0 0 1 1\"><clipPath></clipPath><use xlink:href=\"#a\"></use>"
      "<foreignObject><p>x</p></foreignObject></svg><math><mi>y</mi></math>");
  ASSERT_EQ(root.children.size(), 2u);
  const Node& svg = root.children[0];
  EXPECT_EQ(svg.ns, Namespace::Svg);
  EXPECT_FALSE(svg.is_html("svg"));
  // children[2] is foreignObject, after clipPath and use, and its p is an HTML element again.
  EXPECT_EQ(svg.children[2].children[0].ns, Namespace::Html);
  EXPECT_EQ(root.children[1].ns, Namespace::MathMl);
  EXPECT_EQ(serialize_children(root),
            "<svg viewBox=\"0 0 1 1\"><clipPath></clipPath><use xlink:href=\"#a\"></use>"
            "<foreignObject><p>x</p></foreignObject></svg><math><mi>y</mi></math>");
}

// script, style, xmp, iframe and noembed are written back raw, with no escaping. textarea and
// title are decoded and re-escaped, so "a<b" becomes "a&lt;b". Custom element names are
// lowercased. &#160; is written as &nbsp;, and a double quote is escaped only inside attribute
// values.
TEST(HtmlSerial, FragmentSerialisation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<script>if (a < b && c) x('</p>');</script>",
       "<script>if (a < b && c) x('</p>');</script>"},
      {"<style>a > b { content: \"&\" }</style>", "<style>a > b { content: \"&\" }</style>"},
      {"<xmp>a<b&amp;</xmp><iframe>c<d</iframe><noembed>e&f</noembed>",
       "<xmp>a<b&amp;</xmp><iframe>c<d</iframe><noembed>e&f</noembed>"},
      {"<textarea>a<b</textarea><title>&amp;</title>",
       "<textarea>a&lt;b</textarea><title>&amp;</title>"},
      {"<noscript><b>x</b></noscript>", "<noscript><b>x</b></noscript>"},
      {"<template><p>x</p></template>", "<template><p>x</p></template>"},
      {"<My-Widget Data-X=\"1\">w</My-Widget>", "<my-widget data-x=\"1\">w</my-widget>"},
      {"<wbr><link rel=\"x\"><meta charset=\"utf-8\"><embed src=\"e\"><source><track>",
       "<wbr><link rel=\"x\"><meta charset=\"utf-8\"><embed src=\"e\"><source><track>"},
      {"<!--a -- b-->", "<!--a -- b-->"},
      {"<p title=\"&quot;&amp;&lt;&gt;&#160;\">&quot;&amp;&lt;&gt;&#160;</p>",
       "<p title=\"&quot;&amp;&lt;&gt;&nbsp;\">\"&amp;&lt;&gt;&nbsp;</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(HtmlSerial, HandBuiltTrees) {
  Node root = Node::fragment();
  Node br = Node::element("br");
  br.children.push_back(Node::text("dropped"));  // void elements have no content
  root.children.push_back(std::move(br));
  Node script = Node::element("script");
  script.children.push_back(Node::text("1 < 2"));
  root.children.push_back(std::move(script));
  // An SVG circle is no raw-text element, so its text is escaped, unlike script's: "<" becomes
  // "&lt;".
  Node circle = Node::element("circle", Namespace::Svg);
  circle.children.push_back(Node::text("<"));
  root.children.push_back(std::move(circle));
  // br's pushed child is not written, script's "<" stays raw, and circle's is escaped.
  EXPECT_EQ(serialize_children(root), "<br><script>1 < 2</script><circle>&lt;</circle>");
  // Serialising an element writes only its children.
  EXPECT_EQ(serialize_children(root.children[1]), "1 < 2");
}

// Builds a chain of a million nested divs by hand; serialising it, moving it and destroying it
// must not overflow the call stack.
TEST(HtmlDom, VeryDeepTreesNeedNoRecursion) {
  const size_t n = 1'000'000;
  Node root = Node::fragment();
  Node* cur = &root;
  for (size_t i = 0; i < n; ++i) {
    cur->children.push_back(Node::element("div"));
    cur = &cur->children.back();
  }
  cur->children.push_back(Node::text("x"));
  const std::string html = serialize_children(root);
  // Each level writes "<div>" (5 bytes) and "</div>" (6 bytes), plus 1 byte for "x": 11,000,001 in
  // all.
  EXPECT_EQ(html.size(), n * 11 + 1);
  Node other = parse_fragment("<p>old</p>");
  other = std::move(root);  // the old content and later the deep tree go away iteratively
  EXPECT_EQ(other.children.size(), 1u);
}

// 2000 open spans are cut to exactly kMaxDepth levels, while 500 stay whole, so the cap lies at or
// above 500.
TEST(HtmlDom, ParsingCapsTheDepth) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<span>";
  EXPECT_EQ(max_depth(parse_fragment(deep + "x")), kMaxDepth);
  std::string shallow;
  for (int i = 0; i < 500; ++i) shallow += "<span>";
  EXPECT_EQ(max_depth(parse_fragment(shallow + "x")), 500u);
}

// None of these inputs changes. Siblings that close each other (p, li, dt/dd, option, td, h2) do
// not stack depth. "<div>" inside script, textarea, a comment or an attribute value is not a tag;
// an upper-case "</TEXTAREA >" with a space still ends the textarea. 500 balanced spans stay under
// the default limits.
TEST(HtmlLimits, LeavesOrdinaryMarkupAlone) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string inputs[] = {
      "<p>plain</p>",
      repeat("<p>unclosed paragraph", 2000),
      "<ul>" + repeat("<li>item", 2000) + "</ul>",
      "<dl>" + repeat("<dt>term<dd>text", 2000) + "</dl>",
      "<select>" + repeat("<option>o", 2000) + "</select>",
      "<table>" + repeat("<tr><td>a<td>b", 2000) + "</table>",
      repeat("<h2>a<h2>b", 1000),
      repeat("<a href=\"/x\">link ", 2000),
      repeat("<div><b>bold</b> and <i>it</i></div>", 2000),
      repeat("<img src=\"x\"><br><hr><input>", 2000),
      repeat("<svg><path d=\"M0\"/></svg>", 2000),
      "<script>" + repeat("<div>", 2000) + "</script>",
      "<textarea>" + repeat("<div>", 2000) + "</TEXTAREA >",
      "<!--" + repeat("<div>", 2000) + "-->",
      "<p title=\"" + repeat("<div>", 2000) + "\">t</p>",
      repeat("<span>", 500) + "x" + repeat("</span>", 500),
  };
  for (const auto& in : inputs) EXPECT_EQ(limit_markup(in), std::nullopt) << in.substr(0, 40);
}

// As the cases show, the first limit is element depth, the second is nesting of formatting
// elements such as b, i and u, and the optional third is attributes per tag. Depth counts the
// tbody the parser adds: table, tbody, tr, td make td level 4, so it goes at limit 3 but stays at
// 5. Void br and img add no depth. Dropped attributes are cut from the source text, leaving their
// spacing, and end tags lose theirs too. A depth of 0 drops every tag.
TEST(HtmlLimits, DropsTagsAndAttributesBeyondTheLimits) {
  struct Case {
    MarkupLimits limits;
    std::string in, out;
  } cases[] = {
      {{3, 16}, "<div><div><div><div>x</div></div></div></div>y",
       "<div><div><div>x</div></div></div>y"},
      {{3, 16}, "<div><div><div><br><img src=\"a\"></div></div></div>", ""},
      {{3, 16}, "<ul><li><ul><li><ul><li>x</ul></ul></ul><p>after</p>",
       "<ul><li><ul>x</ul></ul><p>after</p>"},
      {{3, 16}, "<table><tr><td>x</td></tr></table>", "<table><tr>x</tr></table>"},
      {{5, 16}, "<table><tr><td>x</td></tr></table>", ""},
      {{512, 2}, "<b><i><u>x</u></i></b>", "<b><i>x</i></b>"},
      {{512, 2}, "<div><b><i>x</div><div><u>y</u></div>", "<div><b><i>x</div><div>y</div>"},
      {{512, 2}, "<td><b><i><u>x</u></i></b></td>", "<td><b><i>x</i></b></td>"},
      {{512, 16, 2}, "<p a=1 b='2' c d=\"4\">x</p>", "<p a=1 b='2' >x</p>"},
      {{512, 16, 2}, "<svg><g a b c/></svg></p c d e>", "<svg><g a b /></svg></p c d >"},
      {{0, 16, 1}, "<p a b>x</p>", "x"},
      {{512, 16, 2}, "<p a b>x</p>", ""},
  };
  for (const auto& c : cases) {
    const auto out = limit_markup(c.in, c.limits);
    // An empty expected string means the input must come back unchanged, as nullopt.
    if (c.out.empty()) {
      EXPECT_EQ(out, std::nullopt) << c.in;
    } else {
      // value_or shows an unexpected nullopt as "(unchanged)" in the failure message.
      EXPECT_EQ(out.value_or("(unchanged)"), c.out) << c.in;
    }
  }
}

// 600 nested divs exceed the default depth. Exactly 512 start tags and 512 end tags are kept, so
// the counts stay balanced and the p after them is not pulled inside.
TEST(HtmlLimits, DroppedEndTagsPairWithDroppedStartTags) {
  std::string html;
  for (int i = 0; i < 600; ++i) html += "<div>";
  html += "x";
  for (int i = 0; i < 600; ++i) html += "</div>";
  html += "<p>after</p>";
  const auto limited = limit_markup(html);
  ASSERT_TRUE(limited.has_value());
  // "</div>" does not contain "<div>", so this counts start tags only.
  EXPECT_EQ(count(*limited, "<div>"), 512u);
  EXPECT_EQ(count(*limited, "</div>"), 512u);
  // The parser caps depth too, yet it still closes all 600 divs, so p is the second top-level
  // node.
  const Node root = parse_fragment(html);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_TRUE(root.children[1].is_html("p"));
}

}  // namespace
}  // namespace pelvarix::html
