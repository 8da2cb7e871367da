#include "core/clip/clip.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/util/unicode.h"

namespace pelvarix::clip {
namespace {

using html::Node;
using html::NodeType;
using Match = std::function<bool(const Node&)>;

constexpr size_t kMinArticleText = 200;

bool attr_is(const Node& n, std::string_view name, std::string_view value) {
  const std::string* v = n.attribute(name);
  return v != nullptr && *v == value;
}

bool has_class(const Node& n, std::string_view cls) {
  const std::string* v = n.attribute("class");
  if (v == nullptr) return false;
  std::string_view s = *v;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\f' && s[j] != '\r') ++j;
    if (j > i && s.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

Match tag(std::string_view name) {
  return [name](const Node& n) { return n.name == name; };
}

// The elements below `root` in document order, and the parent of each.
struct Elements {
  std::vector<const Node*> order;
  std::unordered_map<const Node*, const Node*> parent;
  std::unordered_map<const Node*, size_t> index;
};

Elements collect(const Node& root) {
  Elements out;
  struct Frame {
    const Node* node;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->children.size()) {
      stack.pop_back();
      continue;
    }
    const Node* parent = top.node;
    const Node& child = parent->children[top.next++];
    if (!child.is_element()) continue;
    out.index.emplace(&child, out.order.size());
    out.order.push_back(&child);
    out.parent.emplace(&child, parent->is_element() ? parent : nullptr);
    stack.push_back({&child, 0});
  }
  return out;
}

std::vector<const Node*> select(const Elements& els, const Match& match) {
  std::vector<const Node*> out;
  for (const Node* n : els.order) {
    if (match(*n)) out.push_back(n);
  }
  return out;
}

// text_length of every element: trimmed UTF-8 bytes of its descendant texts.
std::vector<size_t> text_lengths(const Elements& els) {
  std::vector<size_t> len(els.order.size(), 0);
  for (size_t i = els.order.size(); i-- > 0;) {
    size_t sum = 0;
    for (const Node& c : els.order[i]->children) {
      if (c.type == NodeType::Text) {
        sum += trim_ws(c.data).size();
      } else if (c.is_element()) {
        sum += len[els.index.at(&c)];
      }
    }
    len[i] = sum;
  }
  return len;
}

std::string page_title(const Elements& doc) {
  std::string raw;
  bool from_meta = false;
  for (const Node* n : doc.order) {
    if (n->name == "meta" && attr_is(*n, "property", "og:title")) {
      if (const std::string* content = n->attribute("content")) {
        raw = *content;
        from_meta = true;
      }
      break;
    }
  }
  if (!from_meta) {
    for (const Node* n : doc.order) {
      if (n->name != "title") continue;
      // Descendant texts in document order.
      std::vector<const Node*> stack{n};
      while (!stack.empty()) {
        const Node* cur = stack.back();
        stack.pop_back();
        if (cur->type == NodeType::Text) {
          raw += cur->data;
          continue;
        }
        for (size_t i = cur->children.size(); i-- > 0;) stack.push_back(&cur->children[i]);
      }
      break;
    }
  }
  return std::string(trim_ws(raw));
}

const Node* choose_article(const Elements& doc) {
  const std::vector<size_t> len = text_lengths(doc);
  auto tl = [&](const Node* n) { return len[doc.index.at(n)]; };
  const std::array<Match, 7> candidates = {
      tag("article"),
      tag("main"),
      [](const Node& n) { return attr_is(n, "role", "main"); },
      [](const Node& n) { return attr_is(n, "id", "content"); },
      [](const Node& n) { return has_class(n, "post-content"); },
      [](const Node& n) { return has_class(n, "entry-content"); },
      [](const Node& n) { return has_class(n, "article-body"); },
  };
  for (const Match& m : candidates) {
    const Node* best = nullptr;
    for (const Node* n : select(doc, m)) {
      if (best == nullptr || tl(n) >= tl(best)) best = n;
    }
    if (best != nullptr && tl(best) > kMinArticleText) return best;
  }
  const Node* kept = nullptr;
  size_t kept_score = 0;
  for (const Node* n : doc.order) {
    if (n->name != "div" && n->name != "section" && n->name != "td") continue;
    size_t score = 0;
    for (const Node& c : n->children) {
      if (c.is_element() && c.name == "p") score += tl(&c);
    }
    if (score > kept_score) {
      kept = n;
      kept_score = score;
    }
  }
  if (kept != nullptr) return kept;
  for (const Node* n : doc.order) {
    if (n->name == "body") return n;
  }
  return nullptr;  // not reached: a parsed document always has a body
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  out.reserve(text.size());
  while (pos != std::string::npos) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

const std::array<std::string_view, 14> kClutter = {"script", "style", "noscript", "nav",    "footer",
                                                   "header", "aside", "form",     "iframe", "svg",
                                                   "button", "input", "select",   "textarea"};

// Clutter deletion as text replacement: for each clutter element of the
// fragment (by selector, then document order), every occurrence of its outer
// HTML is deleted from the current text.
std::string delete_clutter_by_text(std::string content, const Elements& els) {
  for (std::string_view name : kClutter) {
    std::unordered_set<std::string> done;
    for (const Node* e : els.order) {
      if (e->name != name) continue;
      std::string t = html::serialize_outer(*e);
      if (!done.insert(t).second) continue;
      replace_all(content, t, "");
    }
  }
  return content;
}

// The same deletion on the tree, for content that serialises back to itself:
// an occurrence of an element's outer HTML in the text is then an element of
// the same name whose current serialisation (without the parts deleted so
// far) equals it. Elements are found by the hash of that serialisation.
std::string delete_clutter_on_tree(const Node& frag, const Elements& els, std::unordered_set<const Node*>& deleted) {
  std::unordered_set<const Node*> changed;            // something inside was deleted
  std::unordered_map<const Node*, std::string> orig;  // outer HTML as parsed
  const html::SkipNode skip = [&deleted](const Node& n) { return deleted.count(&n) != 0; };
  const std::hash<std::string_view> hash;
  auto gone = [&](const Node* n) {
    for (; n != nullptr; n = els.parent.at(n)) {
      if (deleted.count(n) != 0) return true;
    }
    return false;
  };
  auto original = [&](const Node* n) -> const std::string& {
    auto it = orig.find(n);
    if (it == orig.end()) it = orig.emplace(n, html::serialize_outer(*n)).first;
    return it->second;
  };
  for (std::string_view name : kClutter) {
    std::vector<const Node*> matches;
    for (const Node* e : els.order) {
      if (e->name == name) matches.push_back(e);
    }
    if (matches.empty()) continue;
    const std::unordered_set<const Node*> in_matches(matches.begin(), matches.end());
    std::unordered_map<const Node*, size_t> key;  // hash of the current text
    std::unordered_map<size_t, std::vector<const Node*>> buckets;
    auto file = [&](const Node* f, const std::string& now) {
      const size_t h = hash(now);
      key[f] = h;
      buckets[h].push_back(f);
    };
    for (const Node* f : matches) {
      if (gone(f)) continue;
      if (changed.count(f) == 0) {
        file(f, original(f));
      } else {
        file(f, html::serialize_outer(*f, skip));
      }
    }
    for (const Node* e : matches) {
      const std::string& t = original(e);
      const size_t h = hash(t);
      auto bucket = buckets.find(h);
      if (bucket == buckets.end() || bucket->second.empty()) continue;
      const std::vector<const Node*> candidates = std::move(bucket->second);
      bucket->second.clear();
      std::vector<const Node*> kept;
      for (const Node* f : candidates) {
        if (key[f] != h || gone(f)) continue;  // filed again elsewhere, or deleted
        const bool same = changed.count(f) == 0 ? original(f) == t : html::serialize_outer(*f, skip) == t;
        if (!same) {
          kept.push_back(f);
          continue;
        }
        deleted.insert(f);
        for (const Node* a = els.parent.at(f); a != nullptr; a = els.parent.at(a)) {
          changed.insert(a);
          if (in_matches.count(a) != 0) file(a, html::serialize_outer(*a, skip));
        }
      }
      std::vector<const Node*>& now = buckets[h];
      kept.insert(kept.end(), now.begin(), now.end());
      now = std::move(kept);
    }
  }
  return html::serialize_children(frag, skip);
}

// The src and href values of images and links that absolute_url changes,
// each with its new value.
struct LinkMaps {
  std::unordered_map<std::string, std::string> src;
  std::unordered_map<std::string, std::string> href;
  bool empty() const { return src.empty() && href.empty(); }
};

void add_links(const Elements& els, const std::function<bool(const Node*)>& gone,
               const std::optional<std::string>& address, LinkMaps& maps) {
  for (const Node* e : els.order) {
    const bool img = e->name == "img" && e->attribute("src") != nullptr;
    const bool link = e->name == "a" && e->attribute("href") != nullptr;
    if ((!img && !link) || gone(e)) continue;
    for (const char* attr : {"src", "href"}) {
      const std::string* old = e->attribute(attr);
      if (old == nullptr) continue;
      std::string now = absolute_url(*old, address);
      if (now == *old) continue;
      (attr[0] == 's' ? maps.src : maps.href).emplace(*old, std::move(now));
    }
  }
}

// Replaces `src="old"` and `href="old"` by the new values in one pass over
// the text; the same as replacing every occurrence of each pair in turn.
std::string rewrite_links(const std::string& content, const LinkMaps& maps) {
  if (maps.empty()) return content;
  std::string out;
  out.reserve(content.size() + content.size() / 8);
  size_t copied = 0;
  size_t pos = content.find("=\"");
  while (pos != std::string::npos) {
    const std::unordered_map<std::string, std::string>* map = nullptr;
    if (pos >= 3 && content.compare(pos - 3, 3, "src") == 0) {
      map = &maps.src;
    } else if (pos >= 4 && content.compare(pos - 4, 4, "href") == 0) {
      map = &maps.href;
    }
    if (map == nullptr || map->empty()) {
      pos = content.find("=\"", pos + 1);
      continue;
    }
    const size_t value = pos + 2;
    const size_t end = content.find('"', value);
    if (end == std::string::npos) break;
    auto hit = map->find(content.substr(value, end - value));
    if (hit != map->end()) {
      out.append(content, copied, value - copied);
      out.append(hit->second);
      copied = end;
      pos = content.find("=\"", end + 1);
    } else {
      pos = content.find("=\"", pos + 1);
    }
  }
  out.append(content, copied, std::string::npos);
  return out;
}

bool escapes_to_itself(std::string_view s) {
  return s.find_first_of("&<>\"") == std::string_view::npos && s.find("\xC2\xA0") == std::string_view::npos;
}

// The surviving nodes of `root` (not skipped, at any depth), children before
// their later siblings.
template <typename Visit>
void walk(Node& root, const html::SkipNode& skip, Visit&& visit) {
  std::vector<Node*> stack{&root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (size_t i = n->children.size(); i-- > 0;) {
      Node& c = n->children[i];
      if (skip(c)) continue;
      if (!visit(c)) return;
      stack.push_back(&c);
    }
  }
}

// Makes on the tree the change rewrite_links makes on its serialisation.
// Answers false, changing nothing, when the two could differ: a value or
// an address that escaping changes, a text or comment holding `="`, an
// attribute name holding '"' or '='.
bool rewrite_links_on_tree(Node& root, const html::SkipNode& skip, const LinkMaps& maps) {
  if (maps.empty()) return true;
  auto map_for = [&maps](std::string_view name) -> const std::unordered_map<std::string, std::string>* {
    if (name.ends_with("src")) return &maps.src;
    if (name.ends_with("href")) return &maps.href;
    return nullptr;
  };
  bool safe = true;
  walk(root, skip, [&](Node& n) {
    if (!n.is_element()) {
      safe = n.data.find("=\"") == std::string::npos;
      return safe;
    }
    for (const html::Attribute& a : n.attributes) {
      if (a.name.find_first_of("\"=") != std::string::npos) safe = false;
      const auto* map = map_for(a.name);
      if (map == nullptr || !safe) continue;
      if (!escapes_to_itself(a.value)) safe = false;
      auto hit = map->find(a.value);
      if (hit != map->end() && !escapes_to_itself(hit->second)) safe = false;
    }
    return safe;
  });
  if (!safe) return false;
  walk(root, skip, [&](Node& n) {
    for (html::Attribute& a : n.attributes) {
      const auto* map = map_for(a.name);
      if (map == nullptr) continue;
      auto hit = map->find(a.value);
      if (hit != map->end()) a.value = hit->second;
    }
    return true;
  });
  return true;
}

// Clutter deletion, then absolute addresses, then sanitising. Content that
// serialises back to itself is worked on its parsed tree, which then also
// gives the images and links (the tree without the deleted parts is what
// parsing the remaining text gives), and the sanitiser starts from that tree
// when the link changes can be made on it too; other content by text
// replacement and a second parse.
std::string clean_content(std::string content, const std::optional<std::string>& address, bool reuse_tree) {
  Node frag = html::parse_fragment(content);
  const Elements els = collect(frag);
  LinkMaps maps;
  if (html::serialize_children(frag) == content) {
    std::unordered_set<const Node*> deleted;
    content = delete_clutter_on_tree(frag, els, deleted);
    if (address) {
      add_links(els, [&](const Node* n) {
        for (; n != nullptr; n = els.parent.at(n)) {
          if (deleted.count(n) != 0) return true;
        }
        return false;
      }, address, maps);
      content = rewrite_links(content, maps);
    }
    if (!reuse_tree) return sanitize_html(content);
    // The parser drops a line feed right after <pre> and <listing>: a text
    // that follows a deleted first child reads back differently.
    bool tree_fits = true;
    for (const Node* d : deleted) {
      const Node* parent = els.parent.at(d);
      if (parent != nullptr && (parent->is_html("pre") || parent->is_html("listing"))) tree_fits = false;
    }
    const html::SkipNode skip = [&deleted](const Node& n) { return deleted.count(&n) != 0; };
    if (tree_fits && rewrite_links_on_tree(frag, skip, maps)) {
      return html::sanitize_parsed(content, std::move(frag), skip);
    }
    return sanitize_html(content);
  }
  content = delete_clutter_by_text(std::move(content), els);
  if (address) {
    const Node again = html::parse_fragment(content);
    add_links(collect(again), [](const Node*) { return false; }, address, maps);
    content = rewrite_links(content, maps);
  }
  return sanitize_html(content);
}

ClippedPage clip(std::string_view page_html, const std::optional<std::string>& address, bool reuse_tree) {
  ClippedPage page;
  std::string content;
  {
    const Node doc = html::parse_document(page_html);
    const Elements els = collect(doc);
    page.title = page_title(els);
    if (const Node* article = choose_article(els)) content = html::serialize_children(*article);
  }
  page.content = clean_content(std::move(content), address, reuse_tree);
  if (address) page.content += source_footer(*address);
  return page;
}

}  // namespace

std::string absolute_url(std::string_view value, const std::optional<std::string>& address) {
  if (!address) return std::string(value);
  if (value.starts_with("http://") || value.starts_with("https://") || value.starts_with("data:")) {
    return std::string(value);
  }
  const std::string_view page = *address;
  std::string_view scheme = "https";
  std::string_view rest = page;
  if (const size_t sep = page.find("://"); sep != std::string_view::npos) {
    scheme = page.substr(0, sep);
    rest = page.substr(sep + 3);
  }
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (value.starts_with("//")) return std::string(scheme) + "://" + std::string(value.substr(2));
  if (value.starts_with("/")) return std::string(scheme) + "://" + std::string(host) + std::string(value);
  std::string_view base = page;
  if (const size_t slash = page.rfind('/'); slash != std::string_view::npos) {
    const std::string_view before = page.substr(0, slash);
    if (!before.ends_with(':') && !before.ends_with('/')) base = before;
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(value);
}

std::string source_footer(std::string_view address) {
  const std::string a = escape_html(address);
  return "<hr><p>Quelle: <a href=\"" + a + "\">" + a + "</a></p>";
}

ClippedPage clip_page(std::string_view page_html, const std::optional<std::string>& address) {
  return clip(page_html, address, true);
}

ClippedPage detail::clip_page_by_text(std::string_view page_html, const std::optional<std::string>& address) {
  return clip(page_html, address, false);
}

}  // namespace pelvarix::clip
