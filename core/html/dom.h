// A small owning HTML tree, the fragment parser that builds it and the
// fragment serialiser that writes it back.
//
// Every walk over the tree (building, serialising, destroying) uses an
// explicit stack, so trees of any depth are safe. Parsing additionally caps
// the nesting depth at kMaxDepth.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix::html {

// Deepest element nesting that parse_fragment produces; deeper elements are
// unwrapped (their children stay, the elements themselves go).
inline constexpr std::size_t kMaxDepth = 512;

enum class NodeType { Fragment, Element, Text, Comment };
enum class Namespace { Html, Svg, MathMl };

struct Attribute {
  std::string name;  // qualified name as serialised, e.g. "href" or "xlink:href"
  std::string value;

  bool operator==(const Attribute&) const = default;
};

struct Node {
  NodeType type = NodeType::Fragment;
  Namespace ns = Namespace::Html;  // elements only
  std::string name;                // elements: local name, lower case for HTML
  std::vector<Attribute> attributes;
  std::string data;  // text and comment nodes
  std::vector<Node> children;

  static Node fragment();
  static Node element(std::string name, Namespace ns = Namespace::Html);
  static Node text(std::string data);
  static Node comment(std::string data);

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&& other) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  bool is_element() const { return type == NodeType::Element; }
  // True for an HTML element with this local name.
  bool is_html(std::string_view local_name) const;
  // The value of an attribute, or nullptr when the element has none.
  const std::string* attribute(std::string_view attr_name) const;
};

// Parses HTML as the content of a `div` element (HTML fragment parsing) and
// returns a Fragment node holding the result. Invalid UTF-8 is decoded
// lossily first. Never fails.
Node parse_fragment(std::string_view html);

// Parses HTML as a whole document (HTML document parsing) and returns a
// Fragment node holding its html element, which always has head and body.
// Invalid UTF-8 is decoded lossily first. Never fails.
Node parse_document(std::string_view html);

// Answers true for nodes that serialisation leaves out with their subtrees.
using SkipNode = std::function<bool(const Node&)>;

// The HTML fragment serialisation of the node's children.
std::string serialize_children(const Node& node);
std::string serialize_children(const Node& node, const SkipNode& skip);

// The node itself serialised: an element with its tags and children, a text
// or a comment as inside its parent.
std::string serialize_outer(const Node& node, const SkipNode& skip = nullptr);

// sanitize_html of `text`, given `parsed`: the tree that parse_fragment
// gives for `text`, up to the split of a text into adjacent text nodes.
// Nodes for which `skip` answers true are left out with their subtrees.
// Saves the first parse; the result is the same.
std::string sanitize_parsed(std::string_view text, Node parsed, const SkipNode& skip = nullptr);

}  // namespace pelvarix::html
