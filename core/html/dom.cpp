/*
 * Builds an owning Node tree from gumbo's parse output and writes such trees back as HTML text.
 * Parsing first repairs invalid UTF-8 and passes the markup through limit_markup. Gumbo then
 * parses it either as the content of a div or as a whole document. build copies gumbo's tree into
 * Nodes, unwrapping elements nested deeper than kMaxDepth, and the gumbo output is freed before
 * returning. read_like_input normalises text from character references so that what serialisation
 * writes parses back to the same tree. Destruction, building and serialisation all walk the tree
 * with explicit stacks instead of recursion.
 */
#include "core/html/dom.h"

#include <gumbo.h>

#include <array>
#include <optional>
#include <utility>

#include "core/html/limits.h"
#include "core/util/unicode.h"

namespace pelvarix::html {

// ---- Node -----------------------------------------------------------------

Node Node::fragment() { return Node{}; }

Node Node::element(std::string name, Namespace ns) {
  Node n;
  n.type = NodeType::Element;
  n.ns = ns;
  n.name = std::move(name);
  return n;
}

Node Node::text(std::string data) {
  Node n;
  n.type = NodeType::Text;
  n.data = std::move(data);
  return n;
}

Node Node::comment(std::string data) {
  Node n;
  n.type = NodeType::Comment;
  n.data = std::move(data);
  return n;
}

// Moving *this into a local first hands the old subtree to the iterative destructor when `old`
// leaves scope. It also lets a node be assigned one of its own descendants: a moved vector keeps
// its elements in place, so `other` stays valid until its fields have been taken.
Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    Node old(std::move(*this));  // the previous subtree goes away without recursion
    type = other.type;
    ns = other.ns;
    name = std::move(other.name);
    attributes = std::move(other.attributes);
    data = std::move(other.data);
    children = std::move(other.children);
  }
  return *this;
}

// Each node taken from `pending` gives its children to `pending` and is left childless, so its own
// destructor returns at the first check. A chain nested 100000 deep thus costs one growing vector
// rather than 100000 nested destructor calls.
Node::~Node() {
  if (children.empty()) return;
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    last.children.clear();
  }
}

bool Node::is_html(std::string_view local_name) const {
  return type == NodeType::Element && ns == Namespace::Html && name == local_name;
}

// Linear scan in attribute order; with duplicate names the first one wins.
const std::string* Node::attribute(std::string_view attr_name) const {
  for (const auto& a : attributes) {
    if (a.name == attr_name) return &a.value;
  }
  return nullptr;
}

// ---- parsing --------------------------------------------------------------

namespace {

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Code points that the parser's input stream turns into U+FFFD: controls
// other than white space, and noncharacters.
bool replaced_by_parser(char32_t c) {
  // The last test matches the final two code points of every plane, such as U+FFFE, U+FFFF and
  // U+10FFFF, because their low 16 bits are FFFE or FFFF. NUL is not included.
  return (c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// True when the bytes may hold a carriage return or a code point of
// replaced_by_parser; a cheap filter before decoding.
bool needs_reading(std::string_view s) {
  // The tests accept a superset of the bytes that start a CR or a replaced code point. NUL also
  // passes, and `at` reads 0 past the end, so a trailing 0xC2 passes too. A false positive only
  // costs a decode in read_like_input. The 0xC2 test covers C2 80..C2 9F, which encode
  // U+0080..U+009F.
  auto at = [&s](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned b = at(i);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\f') return true;
    if (b == 0x7F) return true;
    if (b == 0xC2 && at(i + 1) <= 0x9F) return true;                        // C1 controls
    if (b == 0xEF && (at(i + 1) == 0xB7 || at(i + 1) == 0xBF)) return true;  // U+FDxx, U+FFxx
    // Four-byte sequences whose second byte ends in nibble F and whose third byte is BF cover
    // U+xFFC0..U+xFFFF of each supplementary plane, including its two noncharacters; U+1FFFE, for
    // example, is F0 9F BF BE.
    if (b >= 0xF0 && (at(i + 1) & 0x0F) == 0x0F && at(i + 2) == 0xBF) return true;
  }
  return false;
}

// Character references can produce characters that the input stream never
// delivers (a carriage return, controls, noncharacters). They are read the
// way the input stream reads them, so that the serialised tree parses back
// to the same tree.
std::string read_like_input(std::string s) {
  // Example: "a\r\nb\rc" becomes "a\nb\nc". A lone CR and a CR LF pair each become one LF.
  if (!needs_reading(s)) return s;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    char32_t c;
    if (!utf8_next(s, pos, c)) {  // not reached: gumbo writes valid UTF-8
      ++pos;
      utf8_append(out, 0xFFFD);
      continue;
    }
    if (c == '\r') {
      out += '\n';
      if (pos < s.size() && s[pos] == '\n') ++pos;
    } else if (replaced_by_parser(c)) {
      utf8_append(out, 0xFFFD);
    } else {
      // Code points that are kept are copied as their original bytes, not re-encoded.
      out.append(s, start, pos - start);
    }
  }
  return out;
}

// The tag name as written in the source: up to white space, '/' or '>'.
std::string source_tag_name(const GumboStringPiece& tag) {
  // `tag` is the tag's source text, starting with '<' and, for an end tag, '/'; both are skipped.
  // For example, "<Foo:Bar x=1>" gives "foo:bar". NUL becomes U+FFFD and ASCII letters are
  // lowered.
  const std::string_view s(tag.data, tag.length);
  size_t i = 0;
  if (i < s.size() && s[i] == '<') ++i;
  if (i < s.size() && s[i] == '/') ++i;
  size_t end = i;
  while (end < s.size()) {
    const char c = s[end];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>') break;
    ++end;
  }
  std::string name;
  for (char c : s.substr(i, end - i)) {
    if (c == '\0') {
      name += "\uFFFD";
    } else {
      name += c;
    }
  }
  ascii_lower(name);
  return read_like_input(std::move(name));
}

std::string element_name(const GumboElement& e) {
  // Known tags outside SVG take gumbo's canonical lower-case name. Unknown tags and SVG elements
  // are named from the source text instead. SVG names then take gumbo's mixed-case form when its
  // table has one, so "foreignobject" becomes "foreignObject".
  if (e.tag != GUMBO_TAG_UNKNOWN && e.tag_namespace != GUMBO_NAMESPACE_SVG) {
    return gumbo_normalized_tagname(e.tag);
  }
  std::string name = e.original_tag.length > 0 ? source_tag_name(e.original_tag) : std::string();
  // With no source text for a known tag, gumbo's name is used. An unknown tag without source text
  // keeps an empty name, and build unwraps it.
  if (name.empty() && e.tag != GUMBO_TAG_UNKNOWN) name = gumbo_normalized_tagname(e.tag);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const GumboStringPiece piece{name.data(), name.size()};
    if (const char* svg_name = gumbo_normalize_svg_tagname(&piece)) name = svg_name;
  }
  return name;
}

Namespace namespace_of(const GumboElement& e) {
  switch (e.tag_namespace) {
    case GUMBO_NAMESPACE_SVG:
      return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML:
      return Namespace::MathMl;
    default:
      return Namespace::Html;
  }
}

// Foreign attributes keep their prefix inside the name, so "xlink:href" stays one qualified
// string. The plain xmlns attribute keeps no prefix.
std::string attribute_name(const GumboAttribute& a) {
  std::string name = a.name;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink:" + name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml:" + name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return name == "xmlns" ? name : "xmlns:" + name;
    default:
      return name;
  }
}

// Text, whitespace and CDATA pieces that arrive one after another are merged into a single Text
// node, including text that reaches this parent from unwrapped elements.
void append_text(Node& parent, const char* text) {
  if (!parent.children.empty() && parent.children.back().type == NodeType::Text) {
    parent.children.back().data += read_like_input(text);
  } else {
    parent.children.push_back(Node::text(read_like_input(text)));
  }
}

// Copies gumbo's tree below `root`; elements deeper than kMaxDepth are
// unwrapped into their nearest kept ancestor.
Node build(const GumboNode* root) {
  Node fragment = Node::fragment();
  fragment.children.reserve(root->v.element.children.length);
  // A frame holds the gumbo node whose children are being copied, the Node receiving them, the
  // index of the next child and the number of kept elements down to `dst`. An unwrapped element
  // gets a frame with the same dst and depth, so its children land in the nearest kept ancestor
  // and its attributes are lost.
  struct Frame {
    const GumboNode* src;
    Node* dst;
    unsigned next;
    size_t depth;
  };
  std::vector<Frame> stack{{root, &fragment, 0, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& kids = top.src->v.element.children;
    if (top.next >= kids.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids.data[top.next++]);
    Node* dst = top.dst;
    const size_t depth = top.depth;
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_text(*dst, child->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
        dst->children.push_back(Node::comment(child->v.text.text));
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        std::string name = element_name(e);
        // Example with kMaxDepth 512: an element read at frame depth 511 is kept and gets a frame
        // of depth 512. Element children there are unwrapped, and their text and comments go into
        // that 512th-level element. An element without a name is unwrapped at any depth.
        if (depth >= kMaxDepth || name.empty()) {
          stack.push_back({child, dst, 0, depth});
          break;
        }
        Node el = Node::element(std::move(name), namespace_of(e));
        el.attributes.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          el.attributes.push_back({attribute_name(*a), read_like_input(a->value)});
        }
        el.children.reserve(e.children.length);
        dst->children.push_back(std::move(el));
        // reserve is only a capacity hint. The dst pointers stay valid regardless, because a
        // children vector grows only while its owner's frame, or an unwrapped frame sharing it, is
        // on top, and by then every frame pointing into it has been popped.
        stack.push_back({child, &dst->children.back(), 0, depth + 1});
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  return fragment;
}

}  // namespace

namespace {

// `storage` owns whichever rewritten copy `html` views. It must outlive build, because gumbo's
// original_tag pieces point into the parsed buffer.
Node parse_with(std::string_view html, bool document) {
  std::string storage;
  if (!is_valid_utf8(html)) {
    storage = utf8_lossy(html);
    html = storage;
  }
  // limit_markup answers nullopt when it removed nothing, so the common case parses the input
  // without a copy.
  if (std::optional<std::string> limited = limit_markup(html)) {
    storage = std::move(*limited);
    html = storage;
  }
  GumboOptions options = kGumboDefaultOptions;
  if (!document) options.fragment_context = GUMBO_TAG_DIV;
  options.max_errors = 0;  // errors are not used; do not collect them
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  Node fragment = build(output->root);
  // In document mode gumbo's root is the html element, and build has copied only its children
  // (head, body). They are rewrapped in a new html Node carrying the root's attributes, so the
  // result is a Fragment holding one html element.
  if (document) {
    Node root = Node::element("html");
    const GumboVector& attrs = output->root->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      root.attributes.push_back({attribute_name(*a), read_like_input(a->value)});
    }
    root.children = std::move(fragment.children);
    fragment.children.clear();
    fragment.children.push_back(std::move(root));
  }
  // The tree holds only its own std::string copies, so the gumbo output can be freed here.
  gumbo_destroy_output(&options, output);
  return fragment;
}

}  // namespace

Node parse_fragment(std::string_view html) {
  // Empty input returns an empty fragment without parsing. parse_document has no such shortcut,
  // since a document always gains html, head and body.
  if (html.empty()) return Node::fragment();
  return parse_with(html, false);
}

Node parse_document(std::string_view html) { return parse_with(html, true); }

// ---- serialising ----------------------------------------------------------

namespace {

// Only HTML-namespace elements are void, so an SVG element named "source" still gets an end tag.
bool serializes_as_void(const Node& n) {
  static constexpr std::array<std::string_view, 18> kVoid = {
      "area", "base", "basefont", "bgsound", "br",    "col",   "embed", "frame", "hr",
      "img",  "input", "keygen", "link",    "meta", "param", "source", "track", "wbr"};
  if (n.ns != Namespace::Html) return false;
  for (auto v : kVoid) {
    if (n.name == v) return true;
  }
  return false;
}

// Text under these parents is written as it is. The parser runs with
// scripting disabled, so noscript content is markup and gets escaped.
bool has_literal_text(const Node& parent) {
  static constexpr std::array<std::string_view, 7> kLiteral = {
      "style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
  if (parent.type != NodeType::Element || parent.ns != Namespace::Html) return false;
  for (auto v : kLiteral) {
    if (parent.name == v) return true;
  }
  return false;
}

// Escapes & < > everywhere and " in attribute values only, and writes U+00A0 (bytes C2 A0) as
// &nbsp;. Unescaped runs are copied in one append each: `plain` marks where the current run
// starts, and flush copies up to `i`. For example, "a<b" followed by U+00A0 and "c" becomes
// "a&lt;b&nbsp;c".
void escape_into(std::string& out, std::string_view s, bool attribute) {
  size_t plain = 0;
  auto flush = [&](size_t i) { out.append(s.substr(plain, i - plain)); };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* rep = nullptr;
    size_t len = 1;
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '<') {
      rep = "&lt;";
    } else if (c == '>') {
      rep = "&gt;";
    } else if (c == '"' && attribute) {
      rep = "&quot;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      rep = "&nbsp;";
      len = 2;
    }
    if (rep == nullptr) continue;
    flush(i);
    out.append(rep);
    plain = i + len;
    // Skips the second byte of C2 A0; for one-byte replacements len - 1 is 0.
    i += len - 1;
  }
  flush(s.size());
}

}  // namespace

namespace {

// Every attribute is written as name="value" in double quotes, even when the value is empty, which
// is why escape_into escapes " in values.
void write_start_tag(std::string& out, const Node& el) {
  out += '<';
  out += el.name;
  for (const auto& a : el.attributes) {
    out += ' ';
    out += a.name;
    out += "=\"";
    escape_into(out, a.value, true);
    out += '"';
  }
  out += '>';
}

// Writes the children of `node`, and its end tag when `close_root`.
void write_children(std::string& out, const Node& node, const SkipNode& skip, bool close_root) {
  struct Frame {
    const Node* node;
    size_t next;
  };
  // Each frame holds a node whose children are being written and the index of the next child; the
  // node's end tag is written when its children run out. The bottom frame is `node` itself, whose
  // end tag depends on close_root. Fragment nodes never get tags, so their children appear inline.
  std::vector<Frame> stack{{&node, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Node* parent = top.node;
    if (top.next == parent->children.size()) {
      if ((stack.size() > 1 || close_root) && parent->type == NodeType::Element) {
        out += "</";
        out += parent->name;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const Node& child = parent->children[top.next++];
    // A skipped child gets no frame, so its whole subtree is left out.
    if (skip && skip(child)) continue;
    switch (child.type) {
      case NodeType::Element:
        write_start_tag(out, child);
        // Void elements get no frame, so neither their children nor an end tag are written.
        if (!serializes_as_void(child)) stack.push_back({&child, 0});
        break;
      case NodeType::Text:
        // Only the immediate parent decides: text under a Fragment nested in a style element is
        // escaped.
        if (has_literal_text(*parent)) {
          out += child.data;
        } else {
          escape_into(out, child.data, false);
        }
        break;
      case NodeType::Comment:
        // Comment data is written unescaped.
        out += "<!--";
        out += child.data;
        out += "-->";
        break;
      case NodeType::Fragment:
        stack.push_back({&child, 0});
        break;
    }
  }
}

}  // namespace

// A std::function made from nullptr is empty, so `skip && ...` is false and nothing is skipped.
std::string serialize_children(const Node& node) { return serialize_children(node, nullptr); }

std::string serialize_children(const Node& node, const SkipNode& skip) {
  std::string out;
  write_children(out, node, skip, false);
  return out;
}

// A text node is always escaped here, since its parent is not known. `skip` is applied to
// descendants only, never to `node` itself.
std::string serialize_outer(const Node& node, const SkipNode& skip) {
  std::string out;
  switch (node.type) {
    case NodeType::Element:
      write_start_tag(out, node);
      if (!serializes_as_void(node)) write_children(out, node, skip, true);
      break;
    case NodeType::Text:
      escape_into(out, node.data, false);
      break;
    case NodeType::Comment:
      out += "<!--" + node.data + "-->";
      break;
    case NodeType::Fragment:
      write_children(out, node, skip, false);
      break;
  }
  return out;
}

}  // namespace pelvarix::html
