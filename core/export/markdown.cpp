/*
 * Converts note HTML into CommonMark Markdown with GFM tables, task lists and strikethrough.
 * html_to_markdown parses the fragment, and a Converter walks the node tree. Each container's
 * children are split into block elements, which block() converts, and runs of inline content,
 * which collect in an Inline and become paragraphs through finish_paragraph. Finished blocks are
 * Block values joined by blank lines; a list block records its marker so that the next list can
 * choose a different one. markdown_file puts a level-one heading from heading_text before the
 * converted body.
 */
#include "core/export/markdown.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::exporting {
namespace {

using html::Namespace;
using html::Node;
using html::NodeType;

// The HTML white space set is space, tab, LF, CR and form feed; vertical tab and non-ASCII spaces
// are not in it.
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Only HTML-namespace elements count as blocks, so an SVG or MathML element that has one of these
// names is treated as inline.
bool is_block(const Node& n) {
  if (!n.is_element() || n.ns != Namespace::Html) return false;
  return one_of(n.name, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote",
                         "pre", "table", "hr", "section", "article", "header", "footer", "nav", "aside",
                         "main", "figure", "figcaption", "address", "dl", "dt", "dd", "center", "details",
                         "summary", "form", "fieldset", "tbody", "thead", "tfoot", "tr", "td", "th",
                         "caption", "colgroup"});
}

// Any element outside the HTML namespace also counts as dropped, so foreign content adds nothing
// to the output.
bool is_dropped(const Node& n) {
  if (n.ns != Namespace::Html) return true;
  return one_of(n.name, {"script", "style", "template", "head", "title", "iframe", "object", "embed",
                         "select", "textarea", "button", "noscript", "col"});
}

// A data-checked attribute with any value is enough to make a task item, even without data-type.
bool is_task_item(const Node& li) {
  const std::string* t = li.attribute("data-type");
  return (t && *t == "taskItem") || li.attribute("data-checked") != nullptr;
}

// Only the exact value "true" is checked; "false", "TRUE" or an empty value give an unchecked box.
bool checked_item(const Node& li) {
  const std::string* c = li.attribute("data-checked");
  return c && *c == "true";
}

// All text below a node, <br> as a line break.
void raw_text(const Node& n, std::string& out) {
  // Text is copied with no escaping and no collapsing, as code blocks and code spans need;
  // comments and other non-element nodes add nothing.
  for (const auto& c : n.children) {
    if (c.type == NodeType::Text) {
      out += c.data;
    } else if (c.is_element()) {
      if (c.is_html("br")) {
        out += '\n';
      } else if (!is_dropped(c)) {
        raw_text(c, out);
      }
    }
  }
}

// Example: "a``b```" with '`' gives 3. Fence builders use this to pick a fence one backtick longer
// than any run inside.
size_t longest_run(std::string_view s, char ch) {
  size_t best = 0, run = 0;
  for (char c : s) {
    run = c == ch ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Percent-encodes what would end or break a link destination.
std::string destination(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes, space, DEL, parentheses, angle brackets and backslash become %XX in
    // upper-case hex, so "a b(c)" becomes "a%20b%28c%29". Bytes above 0x7F pass through, so UTF-8
    // stays intact.
    if (c <= 0x20 || c == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Inline text being built: HTML white space collapses to one blank, none
// at the start, pending at the end.
struct Inline {
  std::string s;
  bool lead_space = false;     // white space before the first content
  bool pending_space = false;  // white space after the last content

  // White space at the start or after a line break is dropped. At the very start it is remembered
  // in lead_space, so that a wrapping run can put it outside its delimiters.
  void space() {
    if (s.empty() || s.ends_with('\n')) {
      if (s.empty()) lead_space = true;
      return;
    }
    pending_space = true;
  }
  // Adds finished Markdown with no escaping, after emitting any pending blank. An empty piece
  // leaves the pending blank where it is.
  void raw(std::string_view r) {
    if (r.empty()) return;
    if (pending_space) s += ' ';
    pending_space = false;
    s += r;
  }
  // The pending blank is discarded so that no space comes before the backslash-newline. A break at
  // the start is dropped. Afterwards space() sees the line end and ignores the white space that
  // follows.
  void hard_break() {
    pending_space = false;
    if (s.empty()) return;
    s += "\\\n";
  }
  // Each character that is not white space first emits a pending blank, then gets a backslash if
  // Markdown would read it as markup. Example: "a  *b*" becomes "a \*b\*".
  void text(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (html_space(c)) {
        space();
        continue;
      }
      if (pending_space) s += ' ';
      pending_space = false;
      switch (c) {
        case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>': case '|': case '~':
          s += '\\';
          break;
        case '&': {
          // Only what would read as a character reference: "&name;" or "&#N;".
          size_t j = i + 1;
          while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '#')) ++j;
          // Example: "&amp;" and "&#38;" become "\&amp;" and "\&#38;", while "& b" and "&x" with
          // no ";" are copied unchanged.
          if (j > i + 1 && j < t.size() && t[j] == ';') s += '\\';
          break;
        }
        default:
          break;
      }
      s += c;
    }
  }
  // Adds a finished inner run wrapped in a delimiter, white space outside.
  void wrapped(const Inline& inner, std::string_view delim) {
    // White space at the edges of the inner run goes outside the delimiters, because "** a**"
    // would not read as emphasis. An inner run with no content adds only its spaces.
    if (inner.lead_space) space();
    if (!inner.s.empty()) {
      raw(delim);
      s += inner.s;
      s += delim;
    }
    if (inner.pending_space) space();
  }
};

// A paragraph's final text: trailing breaks gone, line starts escaped.
std::string finish_paragraph(std::string s) {
  while (s.ends_with("\\\n")) s.resize(s.size() - 2);
  // Each line is checked on its own. A leading #, -, + or = could start a heading, a list item or
  // a setext underline, so it gets a backslash.
  std::string out;
  size_t start = 0;
  // Using <= together with the break at the end processes every line once, including an empty last
  // line after a final newline. Empty input gives empty output.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + start, end - start);
    if (!line.empty() && (line[0] == '#' || line[0] == '-' || line[0] == '+' || line[0] == '=')) {
      out += '\\';
      out += line;
    } else {
      size_t d = 0;
      while (d < line.size() && d < 10 && line[d] >= '0' && line[d] <= '9') ++d;
      // Up to ten leading digits followed by "." or ")" would start an ordered list, so the
      // backslash goes before the delimiter: "12. x" becomes "12\. x".
      if (d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')')) {
        out.append(line.substr(0, d));
        out += '\\';
        out.append(line.substr(d));
      } else {
        out += line;
      }
    }
    if (end == s.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// One finished Markdown block. join and list_items read list_marker to choose spacing and to
// alternate list markers.
struct Block {
  std::string text;
  char list_marker = 0;  // the bullet or delimiter of a list block, else 0
};

// The emphasis counters are its only state; each wrap raises a counter and lowers it again, so
// they are back at zero after run.
class Converter {
 public:
  std::string run(const Node& root) {
    std::vector<Block> out;
    blocks(root, out);
    return join(out, false);
  }

 private:
  // Blocks joined by blank lines; inside a list item a nested list follows
  // its paragraph directly.
  static std::string join(const std::vector<Block>& bs, bool in_item) {
    std::string s;
    for (size_t i = 0; i < bs.size(); ++i) {
      // Inside a list item, a list that follows a non-list block is joined with a single newline
      // so it stays tight. Example: the blocks "a" and "- b" become "a\n- b". Every other pair is
      // separated by a blank line.
      if (i > 0) s += (in_item && bs[i].list_marker && !bs[i - 1].list_marker) ? "\n" : "\n\n";
      s += bs[i].text;
    }
    return s;
  }

  // Resetting the run also clears lead_space and pending_space, so white space does not carry over
  // a block. A run that held only white space adds no block.
  void flush(Inline& run, std::vector<Block>& out) {
    std::string p = finish_paragraph(std::move(run.s));
    run = Inline{};
    if (!p.empty()) out.push_back({std::move(p), 0});
  }

  // The children of a container as blocks; runs of inline content between
  // block elements become paragraphs. `skip_checkbox` leaves out the
  // editor's label and checkbox of a task item.
  void blocks(const Node& container, std::vector<Block>& out, bool skip_checkbox = false) {
    Inline run;
    for (const auto& c : container.children) {
      // list_items writes "[x] " or "[ ] " itself, so the editor's own label and checkbox inside a
      // task item are skipped.
      if (c.is_element() && skip_checkbox && (c.is_html("label") || c.is_html("input"))) continue;
      // The run is flushed before the block so that text before and after the block keeps its
      // order.
      if (c.is_element() && is_block(c)) {
        flush(run, out);
        block(c, out);
      } else {
        inline_node(c, run);
      }
    }
    flush(run, out);
  }

  void block(const Node& e, std::vector<Block>& out) {
    const std::string& n = e.name;
    // Example: "h3" gives "### text". Heading content is forced onto one line, and an empty
    // heading produces nothing.
    if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') {
      std::string text = single_line(e);
      if (!text.empty()) out.push_back({std::string(static_cast<size_t>(n[1] - '0'), '#') + " " + text, 0});
    } else if (n == "ul" || n == "ol") {
      list(e, n == "ol", out);
    } else if (n == "blockquote") {
      std::vector<Block> inner;
      blocks(e, inner);
      if (inner.empty()) return;
      // Each line of the joined inner blocks gets "> ". Empty lines get ">" alone, so the quote
      // continues across paragraphs without trailing spaces.
      out.push_back({prefix_lines(join(inner, false), "> ", ">"), 0});
    } else if (n == "pre") {
      std::string code;
      raw_text(e, code);
      // One trailing newline is dropped because the fence adds its own line end. Code that
      // contains "````" gets a five-backtick fence; otherwise the fence is at least three.
      if (code.ends_with('\n')) code.pop_back();
      const std::string fence(std::max<size_t>(3, longest_run(code, '`') + 1), '`');
      out.push_back({fence + "\n" + code + "\n" + fence, 0});
    } else if (n == "table") {
      table(e, out);
    } else if (n == "hr") {
      out.push_back({"---", 0});
    } else if (n == "li") {
      // A list item outside a list: a list of one.
      list_items({&e}, false, 1, out);
    } else if (is_dropped(e)) {
      return;
    } else {
      // Any other container, such as div, section or a stray td, gives its children as blocks.
      blocks(e, out);
    }
  }

  void list(const Node& e, bool ordered, std::vector<Block>& out) {
    std::vector<const Node*> items;
    for (const auto& c : e.children) {
      // Every element child becomes an item, including non-li elements, which list_items converts
      // through block(). Bare text directly inside the list is skipped.
      if (c.is_element() && !is_dropped(c)) items.push_back(&c);
    }
    long start = 1;
    if (ordered) {
      if (const std::string* s = e.attribute("start")) {
        long v = 0;
        const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
        // The start value is used only when the whole attribute parses as a decimal integer, then
        // clamped to 0..999999999. "-3" becomes 0, while " 5" or "5a" leave the default of 1.
        if (ec == std::errc() && ptr == s->data() + s->size()) start = std::clamp(v, 0L, 999999999L);
      }
    }
    list_items(items, ordered, start, out);
  }

  void list_items(const std::vector<const Node*>& items, bool ordered, long start, std::vector<Block>& out) {
    if (items.empty()) return;
    // Two lists in a row need different markers, or they read as one.
    char marker = ordered ? '.' : '-';
    // Only the block directly before is compared. Two bullet lists in a row give "-" then "*"; two
    // ordered lists give "1." then "1)".
    if (!out.empty() && out.back().list_marker == marker) marker = ordered ? ')' : '*';
    std::string text;
    long number = start;
    for (const Node* item : items) {
      // The indent is as wide as the lead, so continuation lines line up with the item's content:
      // "10. " gives four spaces.
      std::string lead = ordered ? std::to_string(number++) + marker + " " : std::string(1, marker) + " ";
      const std::string indent(lead.size(), ' ');
      std::vector<Block> inner;
      const bool task = item->is_html("li") && is_task_item(*item);
      if (item->is_html("li")) {
        // Task items skip the editor's checkbox markup.
        blocks(*item, inner, task);
      } else {
        block(*item, inner);
      }
      std::string body = join(inner, true);
      if (task) body = (checked_item(*item) ? "[x] " : "[ ] ") + body;
      if (!text.empty()) text += '\n';
      // An empty item writes its marker without the trailing space, for example "-" rather than "-
      // ".
      text += lead.substr(0, body.empty() ? lead.size() - 1 : lead.size());
      // The body's first line follows the marker, and later lines are indented. Empty lines stay
      // empty because the empty prefix is "".
      text += prefix_lines(body, indent, "", true);
    }
    out.push_back({std::move(text), marker});
  }

  // The first collected row is the header whatever its cell tags. Short rows are padded: rows
  // [a,b] and [c] give "| a | b |\n| --- | --- |\n| c |  |".
  void table(const Node& e, std::vector<Block>& out) {
    std::vector<std::vector<std::string>> rows;
    collect_rows(e, rows);
    size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    // A table with no cells at all produces nothing.
    if (cols == 0) return;
    std::string text;
    auto line = [&](const std::vector<std::string>& cells) {
      text += '|';
      for (size_t i = 0; i < cols; ++i) {
        text += ' ';
        if (i < cells.size()) text += cells[i];
        text += " |";
      }
    };
    line(rows[0]);
    text += "\n|";
    for (size_t i = 0; i < cols; ++i) text += " --- |";
    for (size_t r = 1; r < rows.size(); ++r) {
      text += '\n';
      line(rows[r]);
    }
    out.push_back({std::move(text), 0});
  }

  // Rows come from tr children and from tr inside thead, tbody or tfoot, in document order. Only
  // direct td and th children become cells.
  void collect_rows(const Node& n, std::vector<std::vector<std::string>>& rows) {
    for (const auto& c : n.children) {
      if (!c.is_element()) continue;
      if (c.is_html("tr")) {
        std::vector<std::string> cells;
        for (const auto& cell : c.children) {
          if (cell.is_html("td") || cell.is_html("th")) cells.push_back(cell_text(cell));
        }
        rows.push_back(std::move(cells));
      } else if (c.is_html("thead") || c.is_html("tbody") || c.is_html("tfoot")) {
        collect_rows(c, rows);
      }
    }
  }

  // A cell's content on one line.
  std::string cell_text(const Node& cell) {
    // Cell blocks are joined by a space and then put on one line. A "|" in cell text was already
    // escaped by Inline::text, so it cannot split a column.
    std::vector<Block> inner;
    blocks(cell, inner);
    std::string s;
    for (const auto& b : inner) {
      if (!s.empty()) s += ' ';
      s += b.text;
    }
    return one_line(s);
  }

  std::string single_line(const Node& e) {
    // Block children inside a heading fall to inline_node's block branch, which keeps their text
    // inline.
    Inline run;
    for (const auto& c : e.children) inline_node(c, run);
    return one_line(finish_paragraph(std::move(run.s)));
  }

  static std::string one_line(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A hard break "\\\n" becomes one space rather than a backslash and a space; any other
      // newline also becomes a space.
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
        out += ' ';
        ++i;
      } else if (s[i] == '\n') {
        out += ' ';
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // Every line after the first (or every line) gets the prefix; empty
  // lines get `empty_prefix`.
  static std::string prefix_lines(const std::string& s, const std::string& prefix, const std::string& empty_prefix,
                                  bool skip_first = false) {
    // With skip_first, the first line is copied bare; list_items uses this because the marker
    // already stands before that line.
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start <= s.size()) {
      size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      std::string_view line(s.data() + start, end - start);
      if (!(first && skip_first)) out += line.empty() ? empty_prefix : prefix;
      out += line;
      first = false;
      if (end == s.size()) break;
      out += '\n';
      start = end + 1;
    }
    return out;
  }

  void inline_children(const Node& e, Inline& run) {
    for (const auto& c : e.children) inline_node(c, run);
  }

  void inline_node(const Node& n, Inline& run) {
    if (n.type == NodeType::Text) {
      run.text(n.data);
      return;
    }
    // Comments and other nodes that are neither text nor element are ignored here.
    if (!n.is_element() || is_dropped(n)) return;
    const std::string& name = n.name;
    if (name == "br") {
      run.hard_break();
    } else if (name == "strong" || name == "b") {
      wrap(n, run, "**");
    } else if (name == "em" || name == "i") {
      wrap(n, run, "*");
    } else if (name == "s" || name == "del" || name == "strike") {
      wrap(n, run, "~~");
    } else if (name == "code" || name == "kbd" || name == "samp" || name == "tt") {
      // Code content is taken raw, then white space runs collapse to one space; leading white
      // space is dropped, but one trailing space can remain.
      std::string code;
      raw_text(n, code);
      std::string collapsed;
      for (char c : code) {
        if (html_space(c)) {
          if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
        } else {
          collapsed += c;
        }
      }
      if (collapsed.empty()) return;
      // Example: "a``b" gives "```a``b```". "`x" needs padding, giving "`` `x ``", because a
      // backtick next to the fence would lengthen it.
      const std::string fence(longest_run(collapsed, '`') + 1, '`');
      const bool pad = collapsed.front() == '`' || collapsed.back() == '`';
      run.raw(fence + (pad ? " " : "") + collapsed + (pad ? " " : "") + fence);
    } else if (name == "a") {
      const std::string* href = n.attribute("href");
      // A link without an href, or with an empty one, keeps only its text.
      if (!href || href->empty()) {
        inline_children(n, run);
        return;
      }
      Inline inner;
      inline_children(n, inner);
      // The link text is built in its own run, so its edge spaces move outside the brackets while
      // the text inside stays escaped.
      if (inner.lead_space) run.space();
      run.raw("[" + inner.s + "](" + destination(*href) + ")");
      if (inner.pending_space) run.space();
    } else if (name == "img") {
      const std::string* src = n.attribute("src");
      const std::string* alt = n.attribute("alt");
      Inline label;
      if (alt) label.text(*alt);
      // An image is skipped only when it has neither a src nor alt text. Otherwise the alt text is
      // escaped like other text.
      if ((!src || src->empty()) && label.s.empty()) return;
      run.raw("![" + label.s + "](" + (src ? destination(*src) : std::string()) + ")");
    } else if (name == "audio") {
      const std::string* src = n.attribute("src");
      if (src && !src->empty()) run.raw("[Audio](" + destination(*src) + ")");
    } else if (name == "input") {
      const std::string* type = n.attribute("type");
      // A checkbox outside a task item is written with escaped brackets so that it reads as
      // literal text, not as a link or a task marker.
      if (type && *type == "checkbox") run.raw(n.attribute("checked") ? "\\[x\\]" : "\\[ \\]");
    } else if (is_block(n)) {
      // A block inside inline content (only in markup that is not note HTML).
      run.space();
      inline_children(n, run);
      run.space();
    } else {
      inline_children(n, run);
    }
  }

  // Emphasis inside the same emphasis adds no second delimiter.
  void wrap(const Node& n, Inline& run, std::string_view delim) {
    // "**" uses the strong counter, "*" the emphasis counter, and any other delimiter the strike
    // counter.
    int& open = delim == "**" ? strong_ : delim == "*" ? em_ : strike_;
    if (open > 0) {
      inline_children(n, run);
      return;
    }
    ++open;
    Inline inner;
    inline_children(n, inner);
    // While the inner run is built, the raised counter makes nested emphasis of the same kind
    // write its text plain. Trailing hard breaks are then cut so that no backslash-newline sits
    // just before the closing delimiter.
    --open;
    while (inner.s.ends_with("\\\n")) inner.s.resize(inner.s.size() - 2);
    run.wrapped(inner, delim);
  }

  int strong_ = 0, em_ = 0, strike_ = 0;
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  const Node root = html::parse_fragment(html);
  std::string md = Converter().run(root);
  // Trimming makes empty or white-space-only input give an empty string.
  return std::string(trim_ws(md));
}

namespace {

// The title as a heading's text that reads back exactly: escaped as other
// text, a space between other characters as it is, and every other white
// space (tab and line ends anywhere, any white space at either end, which a
// heading drops) as a numeric character reference.
std::string heading_text(std::string_view title) {
  const std::string_view inner = trim_ws(title);
  // The offsets of the trimmed part within title mark which white space lies at either end.
  const size_t inner_start = static_cast<size_t>(inner.data() - title.data());
  const size_t inner_end = inner_start + inner.size();
  std::string out;
  size_t word = 0;  // where the text since the last white space begins
  // The text since the last white space is escaped as ordinary text. It holds no HTML white space,
  // because every such character is also a Unicode space and ends a word.
  auto flush = [&](size_t end) {
    Inline run;
    run.text(title.substr(word, end - word));
    out += run.s;
  };
  size_t pos = 0;
  while (pos < title.size()) {
    const size_t start = pos;
    char32_t c = 0;
    if (!utf8_next(title, pos, c)) {
      // A byte that is not valid UTF-8 is stepped over and stays in the current word, so flush
      // escapes it with its neighbours.
      ++pos;
      continue;
    }
    if (!is_unicode_space(c)) continue;
    flush(start);
    word = pos;
    const bool at_end = start < inner_start || start >= inner_end;
    // Example: "  A\tB C " becomes "&#32;&#32;A&#9;B C&#32;". Other Unicode spaces between words,
    // such as U+00A0, are copied as they are.
    if (at_end || c < 0x20 || c == 0x85) {
      out += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
    } else {
      out.append(title.substr(start, pos - start));
    }
  }
  flush(title.size());
  // A "#" at the end would read as the heading's closing sequence.
  if (out.ends_with('#')) out.insert(out.size() - 1, "\\");
  // The start of the title gets the same line-start escape as a paragraph, so a leading "-", "+"
  // or "1." stays literal.
  return finish_paragraph(std::move(out));
}

}  // namespace

// For an empty note the result ends in three newlines: "# t\n\n\n".
std::string markdown_file(std::string_view title, std::string_view note_html) {
  std::string out = "# ";
  out += heading_text(shown_title(title));
  out += "\n\n";
  out += html_to_markdown(note_html);
  out += '\n';
  return out;
}

}  // namespace pelvarix::exporting
