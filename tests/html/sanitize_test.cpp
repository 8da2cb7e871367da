/*
 * Table-driven tests of sanitize_html: each Case pairs input markup with the exact string expected
 * back, and expect_cases runs a table through the sanitiser. The tables cover allowed elements and
 * attributes, unwrapped and removed elements, URL schemes, style declarations, standard
 * serialisation, browser-style repair, nesting settled after unwrapping, and links inside links. A
 * final pass feeds every table's input through again to check that the output is a fixed point,
 * holds no "<script" or "javascript:" in any letter case, and has no attribute named "on…".
 * Further tests bound the output for deep nesting, many attributes and reopened formatting.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"

namespace pelvarix {
namespace {

// An input string and the exact sanitised string expected for it.
struct Case {
  std::string in, out;
};

// Every kept a element ends with this rel, whether the input had no rel, a different one or
// several.
const std::string kRel = " rel=\"noopener noreferrer\"";

// The 41 allowed elements with the attributes each one keeps.
const std::vector<Case> kAllowedElements = {
    {"<a href=\"https://example.org/\" hreflang=\"de\" target=\"_blank\">l</a>",
     "<a href=\"https://example.org/\" hreflang=\"de\" target=\"_blank\"" + kRel + ">l</a>"},
    {"<audio src=\"att:a1\" controls></audio>", "<audio src=\"att:a1\" controls=\"\"></audio>"},
    {"<b>b</b><i>i</i><u>u</u><s>s</s><em>e</em><strong>st</strong><mark>m</mark>",
     "<b>b</b><i>i</i><u>u</u><s>s</s><em>e</em><strong>st</strong><mark>m</mark>"},
    {"<code>c</code><sub>1</sub><sup>2</sup><span>sp</span><label>la</label>",
     "<code>c</code><sub>1</sub><sup>2</sup><span>sp</span><label>la</label>"},
    {"<blockquote cite=\"https://q.example/\">q</blockquote>",
     "<blockquote cite=\"https://q.example/\">q</blockquote>"},
    {"a<br>b<hr align=\"center\" size=\"2\" width=\"50%\">",
     "a<br>b<hr align=\"center\" size=\"2\" width=\"50%\">"},
    {"<del cite=\"https://c.example/\" datetime=\"2024-01-02\">d</del>",
     "<del cite=\"https://c.example/\" datetime=\"2024-01-02\">d</del>"},
    {"<div><p>p</p></div>", "<div><p>p</p></div>"},
    {"<h1>1</h1><h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>",
     "<h1>1</h1><h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6>"},
    {"<img align=\"left\" alt=\"A\" height=\"2\" src=\"att:k\" title=\"T\" width=\"1\">",
     "<img align=\"left\" alt=\"A\" height=\"2\" src=\"att:k\" title=\"T\" width=\"1\">"},
    {"<input type=\"checkbox\" checked disabled>",
     "<input type=\"checkbox\" checked=\"\" disabled=\"\">"},
    {"<ul><li>a</li></ul><ol start=\"3\" type=\"a\"><li>b</li></ol>",
     "<ul><li>a</li></ul><ol start=\"3\" type=\"a\"><li>b</li></ol>"},
    {"<pre>code</pre>", "<pre>code</pre>"},
    {"<table align=\"center\" char=\".\" charoff=\"1\" summary=\"s\"><colgroup span=\"2\" "
     "align=\"left\"><col span=\"1\" char=\",\" charoff=\"2\"></colgroup><thead align=\"left\">"
     "<tr char=\"x\"><th scope=\"col\" colwidth=\"100\" headers=\"h\" colspan=\"1\" "
     "rowspan=\"1\">h</th></tr></thead><tbody charoff=\"1\"><tr><td colwidth=\"100\" "
     "headers=\"h\" align=\"right\">c</td></tr></tbody><tfoot><tr><td>f</td></tr></tfoot>"
     "</table>",
     "<table align=\"center\" char=\".\" charoff=\"1\" summary=\"s\"><colgroup span=\"2\" "
     "align=\"left\"><col span=\"1\" char=\",\" charoff=\"2\"></colgroup><thead align=\"left\">"
     "<tr char=\"x\"><th scope=\"col\" colwidth=\"100\" headers=\"h\" colspan=\"1\" "
     "rowspan=\"1\">h</th></tr></thead><tbody charoff=\"1\"><tr><td colwidth=\"100\" "
     "headers=\"h\" align=\"right\">c</td></tr></tbody><tfoot><tr><td>f</td></tr></tfoot>"
     "</table>"},
};

// Elements outside the list go, their content stays and is cleaned too.
const std::vector<Case> kUnwrapped = {
    {"<font color=\"red\" face=\"Arial\">f</font>", "f"},
    {"<section id=\"s\"><p>x</p></section>", "<p>x</p>"},
    {"<article><h1>t</h1><aside>a</aside></article>", "<h1>t</h1>a"},
    {"<form action=\"/send\"><input type=\"text\" name=\"q\"><button>go</button></form>",
     "<input type=\"text\">go"},
    {"<my-widget data-x=\"1\">w</my-widget>", "w"},
    {"<center><span>c</span></center>", "<span>c</span>"},
    {"<dl><dt>t</dt><dd>d</dd></dl>", "td"},
    {"<select><option>o</option></select>", "o"},
    {"<object data=\"x.swf\"><b>o</b></object>", "<b>o</b>"},
    {"<template><b>t</b></template>", "<b>t</b>"},
    {"<noscript><b>n</b></noscript>", "<b>n</b>"},
    {"<textarea><b>t</b></textarea>", "&lt;b&gt;t&lt;/b&gt;"},
    {"<iframe src=\"https://evil.example/\"></iframe>x", "x"},
    {"<svg><a href=\"https://example.org/\">s</a><circle r=\"1\"></circle></svg>", "s"},
    {"<math><mi>x</mi></math>", "x"},
    {"<html><head><title>t</title></head><body><p>x</p></body></html>", "t<p>x</p>"},
    {"<div><section><font><b>deep</b></font></section></div>", "<div><b>deep</b></div>"},
};

// script and style go with everything inside them.
const std::vector<Case> kRemoved = {
    {"a<script>alert(1)</script>b", "ab"},
    {"a<style>p { color: red }</style>b", "ab"},
    {"<SCRIPT SRC=\"//evil.example/x.js\"></SCRIPT>x", "x"},
    {"<div><style>@import url(x.css);</style>c</div>", "<div>c</div>"},
    {"<svg><script>alert(1)</script><style>x</style></svg>t", "t"},
    {"<p>a<script>b", "<p>a</p>"},
    {"<!-- c -->t", "t"},
    {"<p>a<!--x-->b</p>", "<p>ab</p>"},
    {"<!--[if IE]><script>x</script><![endif]-->y", "y"},
    {"<![CDATA[x]]>y", "y"},
};

// id, title, lang, name, tabindex and autofocus go, as does every on* handler in any case; class
// and style stay. Only the listed data-* names survive, so data-foo and data-id are dropped.
// colwidth is kept on table cells but dropped from p, while colspan stays on both. rel is replaced
// by kRel, duplicates included. Names are lowercased, and boolean attributes such as checked and
// controls are written with ="". reversed on ol and type on ul are dropped.
const std::vector<Case> kAttributes = {
    {"<p onclick=\"x()\" id=\"i\" class=\"c\" style=\"color:red\" title=\"t\" lang=\"de\">p</p>",
     "<p class=\"c\" style=\"color:red\">p</p>"},
    {"<span data-type=\"a\" data-checked=\"b\" data-attachment-id=\"c\" data-due=\"d\" "
     "data-priority=\"e\" data-note-id=\"f\" data-name=\"g\" data-mime=\"h\" data-size=\"i\" "
     "style=\"j\" colspan=\"k\" rowspan=\"l\" class=\"m n\">x</span>",
     "<span data-type=\"a\" data-checked=\"b\" data-attachment-id=\"c\" data-due=\"d\" "
     "data-priority=\"e\" data-note-id=\"f\" data-name=\"g\" data-mime=\"h\" data-size=\"i\" "
     "style=\"j\" colspan=\"k\" rowspan=\"l\" class=\"m n\">x</span>"},
    {"<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\" "
     "data-foo=\"1\" data-id=\"2\">t</li></ul>",
     "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\">t</li></ul>"},
    {"<table><tbody><tr><td colwidth=\"10\" colspan=\"2\">c</td></tr></tbody></table>",
     "<table><tbody><tr><td colwidth=\"10\" colspan=\"2\">c</td></tr></tbody></table>"},
    {"<p colwidth=\"10\" colspan=\"2\">p</p>", "<p colspan=\"2\">p</p>"},
    {"<div align=\"left\" src=\"x\" href=\"y\" cite=\"z\" start=\"1\" alt=\"a\">d</div>",
     "<div>d</div>"},
    {"<img src=\"att:1\" onerror=\"x()\" onload=\"y()\" ONMOUSEOVER=\"z()\">",
     "<img src=\"att:1\">"},
    {"<div ONCLICK=\"x\" onfocus=x autofocus tabindex=\"1\">d</div>", "<div>d</div>"},
    {"<a name=\"n\" href=\"/x\" onmouseover=\"x()\" rel=\"opener\" id=\"i\">l</a>",
     "<a href=\"/x\"" + kRel + ">l</a>"},
    {"<a rel=\"nofollow\" rel=\"opener\">l</a>", "<a" + kRel + ">l</a>"},
    {"<input type=\"checkbox\" name=\"n\" value=\"v\" onchange=\"x()\" checked>",
     "<input type=\"checkbox\" checked=\"\">"},
    {"<audio src=\"att:a\" controls autoplay loop>x</audio>",
     "<audio src=\"att:a\" controls=\"\">x</audio>"},
    {"<P CLASS=\"a\" Style=\"b\">x</P>", "<p class=\"a\" style=\"b\">x</p>"},
    {"<ol type=\"A\" reversed><li>a</li></ol><ul type=\"disc\"><li>b</li></ul>",
     "<ol type=\"A\"><li>a</li></ol><ul><li>b</li></ul>"},
};

// URL-valued attributes: href of a, src of img and audio.
struct UrlCase {
  std::string element;  // "a", "img" or "audio"
  std::string value;    // as written in the markup (double-quoted)
  // Whether the href or src survives; the element itself is expected to stay either way.
  bool kept;
};

// For a, http, https, mailto, tel, note, att and scheme-less paths, fragments and queries pass,
// while data and other schemes go. img and audio also accept data but reject ftp. Leading spaces,
// tabs, newlines and control bytes inside a scheme, and letters written as character references,
// do not hide javascript. "1http:x" counts as a path.
const std::vector<UrlCase> kUrls = {
    {"a", "https://example.org/a?b=c", true},
    {"a", "http://example.org/", true},
    {"a", "HTTPS://EXAMPLE.ORG/", true},
    {"a", "mailto:a@example.org", true},
    {"a", "tel:+49301234", true},
    {"a", "note:6f1c2a8e-0b3d-4c1e-9a77-1f2e3d4c5b6a", true},
    {"a", "att:0d9e8f7a", true},
    {"a", "data:text/plain,hallo", false},
    {"a", "data:text/html,<script>alert(1)</script>", false},
    {"a", " DaTa:text/html;base64,PHA+", false},
    {"a", "da\tta:text/html,x", false},
    {"a", "/path/to/page", true},
    {"a", "relative/page.html", true},
    {"a", "#anchor", true},
    {"a", "?q=1", true},
    {"a", "//example.org/x", true},
    {"a", "  https://example.org/  ", true},
    {"a", "1http:x", true},  // a scheme starts with a letter: this is a path
    {"a", "javascript:alert(1)", false},
    {"a", "JavaScript:alert(1)", false},
    {"a", "JAVASCRIPT:alert(1)", false},
    {"a", " javascript:alert(1)", false},
    {"a", "javascript:alert(1)\x1f ", false},
    {"a", "java\tscript:alert(1)", false},
    {"a", "java\nscript:alert(1)", false},
    {"a", "java\rscript:alert(1)", false},
    {"a", "javascript\t:alert(1)", false},
    {"a", "java&#x09;script:alert(1)", false},
    {"a", "java&Tab;script:alert(1)", false},
    {"a", "jav&#x0A;ascript:alert(1)", false},
    {"a", "&#106;avascript:alert(1)", false},
    {"a", "&#x6A;&#x61;vascript:alert(1)", false},
    {"a", "javascript&colon;alert(1)", false},
    {"a", "javascript&#58;alert(1)", false},
    {"a", "vbscript:msgbox(1)", false},
    {"a", "ftp://example.org/", false},
    {"a", "file:///etc/passwd", false},
    {"a", "blob:https://example.org/1", false},
    {"a", "about:blank", false},
    {"a", "x-app:open", false},
    {"img", "att:0d9e8f7a", true},
    {"img", "data:image/png;base64,iVBORw0KGgo=", true},
    {"img", "https://example.org/i.png", true},
    {"img", "images/i.png", true},
    {"img", "ftp://example.org/i.png", false},
    {"img", "javascript:alert(1)", false},
    {"img", " JaVa\tScRiPt:alert(1)", false},
    {"audio", "att:a1", true},
    {"audio", "data:audio/mpeg;base64,AA==", true},
    {"audio", "https://example.org/a.mp3", true},
    {"audio", "javascript:alert(1)", false},
    {"audio", "ftp://example.org/a.mp3", false},
};

// The value is pasted unescaped between double quotes, so the parser decodes any character
// reference in it before the sanitiser sees it.
std::string url_markup(const UrlCase& c) {
  if (c.element == "a") return "<a href=\"" + c.value + "\">l</a>";
  if (c.element == "img") return "<img src=\"" + c.value + "\">";
  // Any element other than a and img gets audio markup.
  return "<audio src=\"" + c.value + "\"></audio>";
}

// Style attributes: declarations that place the element over the page or
// load something go; the rest is kept, byte for byte when nothing went.
const std::vector<Case> kStyles = {
    {"<p style=\"color:#f00; text-align:center\">x</p>", "<p style=\"color:#f00; text-align:center\">x</p>"},
    {"<p style=\" color : red ;;text-align: justify; \">x</p>",
     "<p style=\" color : red ;;text-align: justify; \">x</p>"},
    {"<img src=\"att:i1\" style=\"position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647\">",
     "<img src=\"att:i1\" style=\"width:100vw; height:100vh\">"},
    {"<div style=\"z-index: 10; inset: 0; inset-inline-start: 0; right: 0; bottom: 0; color: #333\">d</div>",
     "<div style=\"color: #333\">d</div>"},
    {"<span style=\"POSITION: Absolute; Z-Index : 1\">s</span>", "<span>s</span>"},
    {"<span style=\"background:url(https://tracker.example/p.gif)\">s</span>", "<span>s</span>"},
    {"<span style=\"color:red;background:u\\72l(https://tracker.example/p.gif)\">s</span>",
     "<span style=\"color:red\">s</span>"},
    {"<span style=\"background:\\75 rl(x); b:\\55\\52\\4c(x); c:\\000075rl(x); color:red\">s</span>",
     "<span style=\"color:red\">s</span>"},
    {"<span style=\"background:U\\Rl(x); color:red\">s</span>", "<span style=\"color:red\">s</span>"},
    {"<p style=\"background-image:-webkit-image-set(&quot;https://t.example/a.png&quot; 1x); margin: 0\">p</p>",
     "<p style=\"margin: 0\">p</p>"},
    {"<p style=\"background:IMAGE-SET('a.png' 1x);cursor:url(c.cur),auto;--x:url(a);color:red\">p</p>",
     "<p style=\"color:red\">p</p>"},
    // Comments go before the declarations are read.
    {"<p style=\"posi/**/tion:fixed; background:u/* x */rl(a); color/**/:red\">p</p>",
     "<p style=\"color:red\">p</p>"},
    {"<p style=\"color:red/*;position:fixed*/\">p</p>", "<p style=\"color:red/*;position:fixed*/\">p</p>"},
    {"<p style=\"color:red; /* unclosed; position:fixed\">p</p>",
     "<p style=\"color:red; /* unclosed; position:fixed\">p</p>"},
    // Names that are no plain identifiers.
    {"<p style=\"posit\\ion:fixed; col\\6fr:red; :x; a b:c; color:blue\">p</p>",
     "<p style=\"color:blue\">p</p>"},
    // Strings, escapes and blocks hide no declaration and end none.
    {"<p style=\"font-family:&quot;a;position:fixed&quot;; x:var(a;position:fixed); y:[a;b]; z:{a;b}\">p</p>",
     "<p style=\"font-family:&quot;a;position:fixed&quot;; x:var(a;position:fixed); y:[a;b]; z:{a;b}\">p</p>"},
    {"<p style=\"font-family:a\\;position:fixed\">p</p>", "<p style=\"font-family:a\\;position:fixed\">p</p>"},
    {"<p style=\"content:&quot;/*&quot;; position:fixed; x:&quot;*/&quot;\">p</p>",
     "<p style=\"content:&quot;/*&quot;; x:&quot;*/&quot;\">p</p>"},
    {"<p style=\"a:b\\/* ; position:fixed; c:*/d\">p</p>", "<p style=\"a:b\\/*; c:*/d\">p</p>"},
    // A line break ends a string; what follows belongs to the same declaration.
    {"<p style=\"content:&quot;a\nposition:fixed; color:red\">p</p>",
     "<p style=\"content:&quot;a\nposition:fixed; color:red\">p</p>"},
    {"<p style=\"content:&quot;a\n; position:fixed; color:red\">p</p>",
     "<p style=\"content:&quot;a; color:red\">p</p>"},
    {"<p style=\"content:'a\\\n; position:fixed'; top:0\">p</p>",
     "<p style=\"content:'a\\\n; position:fixed'\">p</p>"},
    {"<p style=\"x:var(a]; position:fixed); top:0\">p</p>", "<p style=\"x:var(a]; position:fixed)\">p</p>"},
    {"<p style=\"color:red} position:fixed\">p</p>", "<p style=\"color:red\">p</p>"},
    {"<p style=\" ; ;position:fixed;; color:red ;\">p</p>", "<p style=\"color:red\">p</p>"},
    {"<p style=\"position:fixed\" class=\"c\">p</p>", "<p class=\"c\">p</p>"},
    {"<p style=\"\">p</p>", "<p style=\"\">p</p>"},
};

// The standard serialisation.
const std::vector<Case> kSerialisation = {
    {"<p>a &amp; b &lt; c &gt; d &quot; e &#39; f&nbsp;g &copy; &#x1F600;</p>",
     "<p>a &amp; b &lt; c &gt; d \" e ' f&nbsp;g \u00A9 \U0001F600</p>"},
    {"<p>\u00A0x\u00A0</p>", "<p>&nbsp;x&nbsp;</p>"},
    {"<img alt=\"a &amp; &quot; < > &nbsp; ' \u00A0b\">",
     "<img alt=\"a &amp; &quot; &lt; &gt; &nbsp; ' &nbsp;b\">"},
    {"<img alt='x\"y' width=5 title=>", "<img alt=\"x&quot;y\" width=\"5\" title=\"\">"},
    {"<p>a<br/>b<br></br>c</p>", "<p>a<br>b<br><br>c</p>"},
    {"<hr/><img src=\"att:1\"></img><input type=\"checkbox\"/>",
     "<hr><img src=\"att:1\"><input type=\"checkbox\">"},
    {"<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>\n<p> </p>",
     "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>\n<p> </p>"},
    {"a\r\nb", "a\nb"},
    {"<xmp><b>&amp;</b></xmp>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
    {"<noembed><img src=x onerror=alert(1)></noembed>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"<noframes><script>alert(1)</script></noframes>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"<iframe><img src=x onerror=alert(1)></iframe>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"<p>a<plaintext><script>alert(1)</script>", "<p>a</p>&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
    {"<pre>\nx</pre>", "<pre>x</pre>"},
    {"<pre><code>\nx</code></pre>", "<pre><code>\nx</code></pre>"},
    {"<pre><!-- c -->\nx</pre>", "<pre>\n\nx</pre>"},
    {"\xFF<p>\xC3</p>", "\uFFFD<p>\uFFFD</p>"},
    // character references read like the same characters written directly
    {"a&#3;b&#13;c&#13;&#10;d\x03" "e", "a\uFFFDb\nc\nd\uFFFDe"},
    {"<img alt=\"&#127;&#xFDD0;&#x1FFFF;&#13;x\">", "<img alt=\"\uFFFD\uFFFD\uFFFD\nx\">"},
    {"<tr\x0B>x</tr\x0B><b\x01>y</b\x01>", "xy"},  // not a tr or b element
};

// Broken markup is repaired the way a browser does it.
const std::vector<Case> kRepaired = {
    {"<p>a<b>b</p>c", "<p>a<b>b</b></p><b>c</b>"},
    {"</div>x<div>", "x<div></div>"},
    {"<table><tr><td>a</td></tr></table>",
     "<table><tbody><tr><td>a</td></tr></tbody></table>"},
    {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
    {"<p><div>x</div></p>", "<p></p><div>x</div><p></p>"},
    {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
    {"<table>x<tr><td>c</table>", "x<table><tbody><tr><td>c</td></tr></tbody></table>"},
    {"<td>c</td>", "c"},
};

// Unwrapping leaves nesting the parser never builds; the result is settled
// so that it reads back the same.
const std::vector<Case> kSettled = {
    {"<p><button><div>x</div></button></p>", "<p></p><div>x</div><p></p>"},
    {"<ul><li>a<section><li>b</li></section></li></ul>", "<ul><li>a</li><li>b</li></ul>"},
    {"<h1><font><h2>x</h2></font></h1>", "<h1></h1><h2>x</h2>"},
    {"<table><caption>c</caption><tr><td>x</td></tr></table>",
     "c<table><tbody><tr><td>x</td></tr></tbody></table>"},
    {"<p><svg><foreignObject><ul><li>i</li></ul></foreignObject></svg></p>",
     "<p></p><ul><li>i</li></ul><p></p>"},
};

// A link inside a link is unwrapped (the parser splits deeply nested links
// only a few levels per parse); inside a table cell a link may hold one.
const std::vector<Case> kNestedLinks = {
    {"<a href=\"/1\">x<object><a href=\"/2\">y</a></object></a>",
     "<a href=\"/1\"" + kRel + ">xy</a>"},
    {"<a href=\"/1\">x<table><tbody><tr><td><a href=\"/2\">y</a></td></tr></tbody></table></a>",
     "<a href=\"/1\"" + kRel + ">x<table><tbody><tr><td><a href=\"/2\"" + kRel +
         ">y</a></td></tr></tbody></table></a>"},
};

// The cases the note model relies on.
const std::vector<Case> kNoteCases = {
    {"", ""},
    {"<p onclick=\"alert(1)\" id=\"x\" class=\"c\" style=\"color:red\">t</p>",
     "<p class=\"c\" style=\"color:red\">t</p>"},
    {"<script>alert(1)</script><style>p{}</style>after", "after"},
    {"<font>f</font><section>s</section>", "fs"},
    {"<a href=\"javascript:alert(1)\">x</a>", "<a" + kRel + ">x</a>"},
    {"<a href=\"note:n1\">n</a><a href=\"att:a1\">a</a><a href=\"/local\">l</a>",
     "<a href=\"note:n1\"" + kRel + ">n</a><a href=\"att:a1\"" + kRel + ">a</a><a href=\"/local\"" +
         kRel + ">l</a>"},
    {"<a href=\"https://x.example/\" rel=\"nofollow\">x</a>",
     "<a href=\"https://x.example/\"" + kRel + ">x</a>"},
    {"<img src=\"data:image/png;base64,AA==\"><img src=\"ftp://x.example/i.png\">",
     "<img src=\"data:image/png;base64,AA==\"><img>"},
    {"<li data-type=\"taskItem\" data-checked=\"true\" data-x=\"1\">t</li>",
     "<li data-type=\"taskItem\" data-checked=\"true\">t</li>"},
    {"<!-- comment -->text", "text"},
    {"<img src=\"att:k1\" data-attachment-id=\"k1\" alt=\"Bild\">",
     "<img src=\"att:k1\" data-attachment-id=\"k1\" alt=\"Bild\">"},
    {"<audio src=\"att:a1\" controls=\"\" data-attachment-id=\"a1\"></audio>",
     "<audio src=\"att:a1\" controls=\"\" data-attachment-id=\"a1\"></audio>"},
    {"<a href=\"att:f1\" data-type=\"attachment\" data-attachment-id=\"f1\">\U0001F4CE a.pdf</a>",
     "<a href=\"att:f1\" data-type=\"attachment\" data-attachment-id=\"f1\"" + kRel +
         ">\U0001F4CE a.pdf</a>"},
};

void expect_cases(const std::vector<Case>& cases) {
  // On a mismatch the message names the input.
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << "input: " << c.in;
}

// Each table has its own test name, so a failure shows which rule broke.
TEST(HtmlSanitize, KeepsAllowedElementsAndTheirAttributes) { expect_cases(kAllowedElements); }
TEST(HtmlSanitize, UnwrapsOtherElements) { expect_cases(kUnwrapped); }
TEST(HtmlSanitize, RemovesScriptStyleAndComments) { expect_cases(kRemoved); }
TEST(HtmlSanitize, FiltersAttributes) { expect_cases(kAttributes); }
TEST(HtmlSanitize, RepairsBrokenMarkup) { expect_cases(kRepaired); }
TEST(HtmlSanitize, SettlesNestingLeftByUnwrapping) { expect_cases(kSettled); }
TEST(HtmlSanitize, NoteConventions) { expect_cases(kNoteCases); }
TEST(HtmlSanitize, FiltersStyleDeclarations) { expect_cases(kStyles); }
// The table cases are checked first, then 40 list levels between two links, more than the parser's
// repair reaches in one pass. The output must be stable, still hold "deep", and have no a with an
// a ancestor.
TEST(HtmlSanitize, NoLinkInsideALink) {
  expect_cases(kNestedLinks);
  // Deeper than the parser's repair reaches in one pass.
  std::string html = "<a href=\"/1\">";
  for (int i = 0; i < 40; ++i) html += "<ul><li>";
  html += "<a href=\"/2\">deep</a>";
  const std::string out = sanitize_html(html);
  EXPECT_EQ(sanitize_html(out), out);
  EXPECT_NE(out.find("deep"), std::string::npos);
  const html::Node tree = html::parse_fragment(out);
  // Each entry pairs a node with whether any ancestor is a link; a child inherits the flag, ORed
  // with whether its parent is an a.
  std::vector<std::pair<const html::Node*, bool>> stack{{&tree, false}};
  while (!stack.empty()) {
    auto [node, in_link] = stack.back();
    stack.pop_back();
    EXPECT_FALSE(in_link && node->is_html("a")) << out;
    for (const auto& c : node->children) stack.push_back({&c, in_link || node->is_html("a")});
  }
}
TEST(HtmlSerial, WritesStandardSerialisation) { expect_cases(kSerialisation); }

// For each URL case, the test checks only whether the attribute survives and whether the output
// still starts with the element's tag; rfind with position 0 is a starts-with test.
TEST(HtmlSanitize, UrlSchemes) {
  for (const auto& c : kUrls) {
    const std::string out = sanitize_html(url_markup(c));
    // a carries the URL in href, img and audio in src.
    const std::string attr = c.element == "a" ? " href=\"" : " src=\"";
    EXPECT_EQ(out.find(attr) != std::string::npos, c.kept)
        << c.element << " " << c.value << " -> " << out;
    EXPECT_EQ(out.rfind("<" + c.element, 0), 0u) << "the element stays: " << out;
  }
}

TEST(HtmlSanitize, ControlCharactersCannotHideAScheme) {
  // The parser turns C0 controls into U+FFFD, which cannot be part of a
  // scheme, so a browser reads what is left as a relative URL.
  for (const std::string value : {"\x01\x02javascript:alert(1)", "\x1fjavascript:alert(1)",
                                  "java\x01script:alert(1)", "\x7fjavascript:alert(1)"}) {
    const std::string out = sanitize_html("<a href=\"" + value + "\">l</a>");
    const size_t href = out.find(" href=\"");
    // If the sanitiser dropped the href, there is nothing left to check.
    if (href == std::string::npos) continue;
    // U+FFFD must come before the first colon after href, so no scheme is read. If there is no
    // colon, find returns npos, which is larger than any position, and the check passes.
    EXPECT_LT(out.find("\uFFFD", href), out.find(':', href)) << out;
  }
}

TEST(HtmlSanitize, KeptUrlsAreNotRewritten) {
  // Surrounding spaces, the inner space and letter case are kept; &amp; is the parsed "&" escaped
  // again on output.
  EXPECT_EQ(sanitize_html("<a href=\"  /a b?c=d&amp;e  \">l</a>"),
            "<a href=\"  /a b?c=d&amp;e  \"" + kRel + ">l</a>");
  EXPECT_EQ(sanitize_html("<img src=\"HTTPS://Example.org/I.PNG\">"),
            "<img src=\"HTTPS://Example.org/I.PNG\">");
}

// Attribute names of every element in the HTML.
std::vector<std::string> attribute_names(const std::string& html) {
  // Visits every node, the fragment root included, with an explicit stack; the names come out in
  // stack order, not document order.
  std::vector<std::string> names;
  const html::Node tree = html::parse_fragment(html);
  std::vector<const html::Node*> stack{&tree};
  while (!stack.empty()) {
    const html::Node* n = stack.back();
    stack.pop_back();
    for (const auto& a : n->attributes) names.push_back(a.name);
    for (const auto& c : n->children) stack.push_back(&c);
  }
  return names;
}

TEST(HtmlSanitize, EveryFixtureIsSafeAndStable) {
  std::vector<std::string> inputs;
  // The inputs come from every table except kUrls, whose markup url_markup builds below.
  for (const auto* table : {&kAllowedElements, &kUnwrapped, &kRemoved, &kAttributes, &kStyles,
                            &kSerialisation, &kRepaired, &kSettled, &kNestedLinks, &kNoteCases}) {
    for (const auto& c : *table) inputs.push_back(c.in);
  }
  for (const auto& c : kUrls) inputs.push_back(url_markup(c));
  for (const auto& in : inputs) {
    const std::string out = sanitize_html(in);
    // A second pass must change nothing.
    EXPECT_EQ(sanitize_html(out), out) << "not stable: " << in;
    std::string lower = out;
    // The output is lowercased so "<SCRIPT" and "JavaScript:" are caught as well.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("<script"), std::string::npos) << in;
    EXPECT_EQ(lower.find("javascript:"), std::string::npos) << in;
    // rfind("on", 0) == 0 is a starts-with test, so any kept attribute name beginning with "on"
    // fails.
    for (const auto& name : attribute_names(out)) EXPECT_NE(name.rfind("on", 0), 0u) << in;
  }
}

// 100000 nested divs come out as exactly 512 levels with matching end tags; the text survives and
// reads as plain "x".
TEST(HtmlSanitize, DeepNestingIsFlattened) {
  const size_t n = 100'000;
  std::string deep;
  for (size_t i = 0; i < n; ++i) deep += "<div>";
  deep += "x";
  for (size_t i = 0; i < n; ++i) deep += "</div>";

  std::string expected;
  for (size_t i = 0; i < 512; ++i) expected += "<div>";
  expected += "x";
  for (size_t i = 0; i < 512; ++i) expected += "</div>";

  const std::string out = sanitize_html(deep);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(sanitize_html(out), out);
  EXPECT_EQ(html_to_text(out), "x");
}

// Each pattern is repeated 20000 times with no closing tags. Some of them trigger the parser's
// splitting repairs (b around div, button in p) or foreign content. The output must keep the
// trailing "end", stay under four times the input size, and be stable.
TEST(HtmlSanitize, DeepUnclosedMarkupStaysBounded) {
  const std::string patterns[] = {"<span>", "<b>", "<a href=\"/x\">", "<table><tr><td>",
                                  "<ul><li>", "<b><div></b>", "<p><button>", "<svg><g>"};
  for (const auto& p : patterns) {
    std::string deep;
    for (size_t i = 0; i < 20'000; ++i) deep += p;
    deep += "end";
    const std::string out = sanitize_html(deep);
    EXPECT_NE(out.find("end"), std::string::npos) << p;
    EXPECT_LT(out.size(), deep.size() * 4) << p;
    EXPECT_EQ(sanitize_html(out), out) << p;
  }
}

// 100000 bare, unknown attributes are all dropped, leaving only class.
TEST(HtmlSanitize, ManyAttributesStayBounded) {
  std::string html = "<p class=\"c\"";
  for (int i = 0; i < 100'000; ++i) html += " a" + std::to_string(i);
  html += ">x</p>";
  EXPECT_EQ(sanitize_html(html), "<p class=\"c\">x</p>");
}

TEST(HtmlSanitize, ReopenedFormattingStaysBounded) {
  // Each block closes a formatting element that the next text reopens; with
  // distinct attributes the browser rules reopen all of them every time.
  std::string html;
  // Each b gets a distinct title, so the reopened b elements differ.
  for (int i = 0; i < 5000; ++i) html += "<div><b title=\"" + std::to_string(i) + "\">t</div>";
  const std::string out = sanitize_html(html);
  EXPECT_LT(out.size(), html.size() * 10);
  // title is stripped, so the second div holds the first div's reopened b around its own:
  // "<b><b>t</b></b>". The size check above bounds the growth across all 5000 blocks.
  EXPECT_EQ(out.rfind("<div><b>t</b></div><div><b><b>t</b></b></div>", 0), 0u) << out.substr(0, 80);
}

}  // namespace
}  // namespace pelvarix
