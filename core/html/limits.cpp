/*
 * Rewrites markup before parsing so that the tree the HTML tree builder produces stays within
 * MarkupLimits. It scans tags in order and keeps a rough model of the builder's stack of open
 * elements and its active formatting elements. A start tag whose element would exceed the depth or
 * formatting limit is cut from the text, together with a later end tag of the same name, and
 * attributes beyond the per-tag limit are cut from every tag. Output is built lazily by drop, so
 * unchanged input yields nullopt. The same scan counts start tags for element_budget and stops at
 * the first one past the budget.
 */
#include "core/html/limits.h"

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelvarix::html {
namespace {

// Bit flags per tag name. A name may carry several: hr, for example, is void, closes p, is special
// and does not reopen formatting elements.
enum : uint32_t {
  kVoid = 1u << 0,
  kFormatting = 1u << 1,  // stays active when its block closes
  kMarker = 1u << 2,      // starts a fresh list of active formatting elements
  kClosesP = 1u << 3,     // its start tag ends an open p
  kSpecial = 1u << 4,     // the tree builder's "special" category
  kNoReopen = 1u << 5,    // its start tag does not reopen formatting elements
  kRawText = 1u << 6,     // content is text up to the matching end tag
  kScope = 1u << 7,       // boundary of the default element scope
  kIgnored = 1u << 8,     // ignored inside a div
  kHeading = 1u << 9,
  kTablePart = 1u << 10,
  kForeignRoot = 1u << 11,  // svg, math
  kTableScope = 1u << 12,   // boundary of the table scope (html, table, template)
};

uint32_t flags_of(std::string_view name) {
  // Built on the first call; names missing from the table get 0 and are treated as ordinary
  // elements.
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> t;
    auto add = [&t](std::initializer_list<std::string_view> names, uint32_t f) {
      for (auto n : names) t[n] |= f;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "image",
         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
         "u"},
        kFormatting);
    add({"applet", "caption", "marquee", "object", "td", "th", "template"}, kMarker);
    const std::initializer_list<std::string_view> closes_p = {
        "address", "article", "aside",   "blockquote", "center", "details", "dialog", "dir",
        "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header", "hgroup",
        "main",    "menu",    "nav",     "ol",         "p",      "search",  "section", "summary",
        "ul",      "h1",      "h2",      "h3",         "h4",     "h5",      "h6",     "pre",
        "listing", "form",    "table",   "hr",         "xmp",    "plaintext", "li",   "dd",
        "dt"};
    // Every tag that closes an open p also skips reopening formatting elements, except xmp, whose
    // kNoReopen is cleared below.
    add(closes_p, kClosesP | kNoReopen);
    add({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound",
         "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd",
         "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer",
         "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header",
         "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing",
         "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object",
         "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select",
         "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot",
         "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"},
        kSpecial);
    add({"textarea", "iframe", "noembed", "noframes", "rb", "rtc", "rp", "rt", "param", "source",
         "track", "frameset", "html", "body", "head", "base", "basefont", "bgsound", "link", "meta",
         "script", "style", "template", "title", "caption", "col", "colgroup", "frame", "tbody",
         "td", "tfoot", "th", "thead", "tr"},
        kNoReopen);
    add({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}, kRawText);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"},
        kScope);
    add({"html", "table", "template"}, kTableScope);
    add({"html", "head", "body", "frameset", "frame"}, kIgnored);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    add({"caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th"}, kTablePart);
    add({"svg", "math"}, kForeignRoot);
    t["xmp"] &= ~kNoReopen;  // xmp reopens formatting elements before it
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr size_t npos = std::string_view::npos;

class Limiter {
 public:
  // max_elements defaults to npos, for which ++elements_ > max_elements_ can never hold, so
  // limit_markup never cuts by count.
  Limiter(std::string_view s, const MarkupLimits& limits, size_t max_elements = npos)
      : s_(s), limits_(limits), max_elements_(max_elements) {}

  // Start tags read, and where the first one beyond max_elements began.
  size_t elements() const { return elements_; }
  size_t cut() const { return cut_; }

  // Each '<' is classed the way the tokenizer would class it. Text between tags reconstructs
  // pending formatting elements before anything else happens. The loop ends at the end of input,
  // at an unfinished tag, or when stop_ is set (element budget reached, plaintext, raw text
  // without an end tag). Everything after `copied_` is appended unchanged, so bytes after an early
  // stop are kept.
  std::optional<std::string> run() {
    const size_t n = s_.size();
    while (pos_ < n && !stop_) {
      const size_t lt = s_.find('<', pos_);
      if (lt == npos) break;
      if (lt > pos_) reopen();  // text
      pos_ = lt;
      if (lt + 1 >= n) break;
      const char c = s_[lt + 1];
      // A '<' opens a start tag only when a letter follows, as in "<b"; "< b" and "<3" are text.
      if (is_alpha(c)) {
        if (!tag(lt, lt + 1, false)) break;
      } else if (c == '/') {
        if (lt + 2 >= n) break;
        if (is_alpha(s_[lt + 2])) {
          if (!tag(lt, lt + 2, true)) break;
        } else if (s_[lt + 2] == '>') {
          pos_ = lt + 3;  // "</>" is ignored
        } else {
          pos_ = past_gt(lt + 2);  // bogus comment
        }
      } else if (c == '!') {
        pos_ = comment_end(lt);
      } else if (c == '?') {
        pos_ = past_gt(lt + 2);
      } else {
        reopen();  // a lone '<' is text
        pos_ = lt + 1;
      }
    }
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  struct Entry {
    std::string name;
    uint32_t flags;
  };
  // Formatting elements of the current marker level: how many are open, and
  // the closed-but-active ones that text reopens (latest first).
  struct Level {
    std::vector<std::string> pending;
    size_t open = 0;
  };

  // ---- scanning -------------------------------------------------------

  size_t past_gt(size_t from) const {
    const size_t gt = s_.find('>', from);
    return gt == npos ? s_.size() : gt + 1;
  }

  // Finds where a declaration starting at `lt` ends. "<!-->" and "<!--->" close at once; otherwise
  // the comment ends at the first "-->" or "--!>", or runs to the end of input when neither
  // follows. CDATA sections are recognised only inside svg or math; elsewhere "<![CDATA[", like a
  // doctype, ends at the next '>'.
  size_t comment_end(size_t lt) const {
    const size_t n = s_.size();
    if (s_.compare(lt, 4, "<!--") == 0) {
      const size_t k = lt + 4;
      if (k < n && s_[k] == '>') return k + 1;
      if (k + 1 < n && s_[k] == '-' && s_[k + 1] == '>') return k + 2;
      for (size_t p = s_.find("--", k); p != npos; p = s_.find("--", p + 1)) {
        if (p + 2 < n && s_[p + 2] == '>') return p + 3;
        if (p + 3 < n && s_[p + 2] == '!' && s_[p + 3] == '>') return p + 4;
      }
      return n;
    }
    if (foreign_ > 0 && s_.compare(lt, 9, "<![CDATA[") == 0) {
      const size_t end = s_.find("]]>", lt + 9);
      return end == npos ? n : end + 3;
    }
    return past_gt(lt + 2);
  }

  // Reads a tag whose name starts at `name_at`; returns false at an
  // unfinished tag (which the parser drops together with the rest).
  bool tag(size_t lt, size_t name_at, bool end) {
    // Attributes are not stored, only counted, while finding where the tag ends. Example with
    // max_attributes 2: in "<p a b c=1>" the third attribute starts the excess. Once the tag is
    // kept, the text from 'c' up to the '>' is removed, giving "<p a b >".
    const size_t n = s_.size();
    size_t k = name_at;
    std::string name;
    while (k < n && !is_ws(s_[k]) && s_[k] != '/' && s_[k] != '>') name.push_back(lower(s_[k++]));
    bool self_closing = false;
    size_t attributes = 0;
    size_t excess = npos;  // where the attributes beyond the limit start
    size_t close = npos;   // the '>' or "/>" that ends the tag
    while (true) {
      if (k >= n) return false;
      const char c = s_[k];
      if (c == '>') {
        close = k++;
        break;
      }
      if (is_ws(c)) {
        ++k;
        continue;
      }
      if (c == '/') {
        ++k;
        if (k < n && s_[k] == '>') {
          self_closing = true;
          close = k - 1;
          ++k;
          break;
        }
        continue;
      }
      // excess is recorded once, at the first attribute past the limit. A '/' that does not start
      // "/>" is skipped without counting.
      if (++attributes > limits_.max_attributes && excess == npos) excess = k;
      ++k;  // attribute name; a leading '=' belongs to it
      while (k < n && !is_ws(s_[k]) && s_[k] != '/' && s_[k] != '>' && s_[k] != '=') ++k;
      while (k < n && is_ws(s_[k])) ++k;
      if (k < n && s_[k] == '=') {
        ++k;
        while (k < n && is_ws(s_[k])) ++k;
        // An unclosed quote makes the tag unfinished. An unquoted value runs to white space or
        // '>', so it may contain '/'.
        if (k < n && (s_[k] == '"' || s_[k] == '\'')) {
          const size_t q = s_.find(s_[k], k + 1);
          if (q == npos) return false;
          k = q + 1;
        } else {
          while (k < n && !is_ws(s_[k]) && s_[k] != '>') ++k;
        }
      }
    }
    // End tags are not counted. The start tag past the budget is taken back out of the count and
    // its '<' becomes the cut. Returning true with stop_ set ends run without treating the tag as
    // unfinished.
    if (!end && ++elements_ > max_elements_) {
      --elements_;
      cut_ = lt;
      stop_ = true;
      return true;
    }
    pos_ = k;
    const size_t copied = copied_;
    if (end) {
      end_tag(name, lt, k);
    } else {
      start_tag(std::move(name), lt, k, self_closing);
    }
    // Excess attributes are cut only when start_tag or end_tag left the tag itself in place; a
    // dropped tag is already gone whole.
    const bool kept = copied_ == copied;
    if (kept && excess != npos) drop(excess, close);
    return true;
  }

  // Position of the end tag that closes a raw text element, or npos.
  size_t raw_text_end(std::string_view name, size_t from) const {
    // Matches "</" plus the name case-insensitively, followed by the end of input, white space,
    // '/' or '>'. It returns the position of '<' so that run then reads that end tag. Once the
    // name no longer fits in the remaining input, no later match can, hence npos.
    for (size_t p = s_.find("</", from); p != npos; p = s_.find("</", p + 2)) {
      const size_t k = p + 2;
      if (k + name.size() > s_.size()) return npos;
      bool same = true;
      for (size_t j = 0; j < name.size() && same; ++j) same = lower(s_[k + j]) == name[j];
      if (!same) continue;
      const size_t after = k + name.size();
      if (after == s_.size() || is_ws(s_[after]) || s_[after] == '/' || s_[after] == '>') return p;
    }
    return npos;
  }

  // Copies the kept text from copied_ up to `from` and skips to `to`. Calls must come in
  // increasing order, because out_ is always s_[0, copied_) minus the dropped ranges.
  void drop(size_t from, size_t to) {
    if (!changed_) {
      out_.reserve(s_.size());
      changed_ = true;
    }
    out_.append(s_.substr(copied_, from - copied_));
    copied_ = to;
  }

  // ---- model of the tree builder --------------------------------------

  size_t depth() const { return stack_.size() + level_.pending.size(); }

  // Example: with max_depth 3, a stack of 2 and one pending element give depth 3, so fits(flags,
  // 1) fails. Formatting elements are also capped per marker level, counting both open and pending
  // ones.
  bool fits(uint32_t flags, size_t count) const {
    if (depth() + count > limits_.max_depth) return false;
    if ((flags & kFormatting) && level_.open + level_.pending.size() >= limits_.max_formatting) {
      return false;
    }
    return true;
  }

  // A marker such as td or caption saves the current level and starts an empty one, so formatting
  // elements outside it are neither counted nor reopened inside it.
  void push(std::string name, uint32_t flags) {
    if (flags & kMarker) {
      levels_.push_back(std::move(level_));
      level_ = Level{};
    }
    if (flags & kFormatting) ++level_.open;
    if (flags & kForeignRoot) ++foreign_;
    stack_.push_back({std::move(name), flags});
  }

  // Pops the current node. A formatting element closed by anything but its
  // own end tag stays active.
  void pop(bool stays_active) {
    Entry e = std::move(stack_.back());
    stack_.pop_back();
    if (e.flags & kForeignRoot) --foreign_;
    if (e.flags & kMarker) {
      level_ = std::move(levels_.back());
      levels_.pop_back();
    } else if (e.flags & kFormatting) {
      --level_.open;
      if (stays_active) level_.pending.push_back(std::move(e.name));
    }
    // Elements dropped inside the popped one are closed along with it.
    if (dropped_total_ > 0) {
      dropped_.clear();
      dropped_total_ = 0;
    }
  }

  // Elements popped here are closed implicitly, so formatting ones among them stay active.
  void pop_above(size_t keep) {
    while (stack_.size() > keep) pop(true);
  }

  // Closes stack_[i] and everything above it; only stack_[i] itself leaves the active list.
  void close_at(size_t i) {
    pop_above(i + 1);
    pop(false);
  }

  // pop_above closes from the top, so a burst of closes leaves the innermost element first in
  // pending, and walking it backwards pushes the outermost first. Example: stack [div, b, i] and
  // "</div>" leave pending [i, b], and the next text restores [b, i].
  void reopen() {
    if (level_.pending.empty()) return;
    for (auto it = level_.pending.rbegin(); it != level_.pending.rend(); ++it) {
      const uint32_t flags = flags_of(*it);
      stack_.push_back({std::move(*it), flags});
    }
    level_.open += level_.pending.size();
    level_.pending.clear();
  }

  template <class Match, class Stop>
  size_t find(Match match, Stop stop) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (match(stack_[i])) return i;
      if (stop(stack_[i])) return npos;
    }
    return npos;
  }

  size_t find_in(std::string_view name, uint32_t boundary) const {
    return find([name](const Entry& e) { return e.name == name; },
                [boundary](const Entry& e) { return (e.flags & boundary) != 0; });
  }

  // End of a formatting element: when a block opened inside it, the parser
  // moves the block out and reopens the element inside it, so the depth
  // stays; otherwise everything up to the element closes.
  void end_formatting(size_t i) {
    bool block_inside = false;
    for (size_t j = i + 1; j < stack_.size() && !block_inside; ++j) {
      block_inside = (stack_[j].flags & kSpecial) != 0;
    }
    if (!block_inside) {
      close_at(i);
      return;
    }
    // Moving the element to the top keeps the stack size, and so depth(), unchanged.
    Entry e = std::move(stack_[i]);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    stack_.push_back(std::move(e));
  }

  // Removes only the first entry with this name in pending.
  void forget_pending(std::string_view name) {
    for (auto it = level_.pending.begin(); it != level_.pending.end(); ++it) {
      if (*it == name) {
        level_.pending.erase(it);
        return;
      }
    }
  }

  // Looks for an open p in button scope (default scope boundaries, svg, math, button) and closes
  // it together with everything above it.
  void close_p() {
    const size_t i = find([](const Entry& e) { return e.name == "p"; },
                          [](const Entry& e) {
                            return (e.flags & (kScope | kForeignRoot)) || e.name == "button";
                          });
    if (i != npos) close_at(i);
  }

  template <class Match>
  void close_list_item(Match match) {
    const size_t i = find([&match](const Entry& e) { return match(e.name); },
                          [](const Entry& e) {
                            return (e.flags & kSpecial) && e.name != "address" &&
                                   e.name != "div" && e.name != "p";
                          });
    if (i != npos) close_at(i);
  }

  // col adds nothing. caption, colgroup and sections close everything above the table. tr and
  // cells close up to their context and also count the tbody and tr the parser inserts. Example:
  // "<table><td>" pushes tbody, tr and td, so it needs room for 3.
  void table_part(std::string name, uint32_t flags, size_t from, size_t to) {
    const size_t table = find_in("table", kTableScope);
    if (table == npos) return;  // ignored outside a table
    if (name == "col") return;
    size_t keep = table + 1;
    std::vector<std::string_view> implied;
    if (name == "tr" || name == "td" || name == "th") {
      const bool cell = name != "tr";
      const size_t ctx = find(
          [cell](const Entry& e) {
            return e.name == "table" || e.name == "tbody" || e.name == "thead" ||
                   e.name == "tfoot" || (cell && e.name == "tr");
          },
          [](const Entry&) { return false; });
      // ctx is never npos, because the table found above matches with no stop.
      keep = ctx + 1;
      const std::string& top = stack_[ctx].name;
      if (top == "table") implied.push_back("tbody");
      if (cell && top != "tr") implied.push_back("tr");
    }
    if (!fits(flags, implied.size() + 1)) {
      drop_start(name, from, to);
      return;
    }
    pop_above(keep);
    for (auto part : implied) push(std::string(part), flags_of(part));
    push(std::move(name), flags);
  }

  // Cuts the whole start tag and records its name, so the next end tag with that name is cut too,
  // unless a pop clears the record first.
  void drop_start(const std::string& name, size_t from, size_t to) {
    drop(from, to);
    ++dropped_[name];
    ++dropped_total_;
  }

  // The room check comes first, so a dropped tag changes nothing in the model. Then come the
  // implied closes (list items, p, nested heading, a, option, button, nested table), the reopening
  // of formatting elements, and the push. Raw text elements move pos_ to their end tag, so their
  // content is never scanned for tags. plaintext, or raw text without an end tag, ends the scan.
  void start_tag(std::string name, size_t from, size_t to, bool self_closing) {
    uint32_t flags = flags_of(name);
    // A self-closing tag in svg or math opens no element, just like a void one.
    if (foreign_ > 0 && self_closing) flags |= kVoid;
    if (flags & kIgnored) return;
    if (flags & kTablePart) {
      table_part(std::move(name), flags, from, to);
      return;
    }
    const bool is_void = (flags & kVoid) != 0;
    // Void elements hold no children, so they are never dropped for depth.
    if (!is_void && !fits(flags, 1)) {
      drop_start(name, from, to);
      return;
    }

    if (name == "li") {
      close_list_item([](const std::string& n) { return n == "li"; });
    } else if (name == "dd" || name == "dt") {
      close_list_item([](const std::string& n) { return n == "dd" || n == "dt"; });
    }
    if (flags & kClosesP) close_p();
    // A heading start tag directly inside a heading first closes the inner heading.
    if ((flags & kHeading) && !stack_.empty() && (stack_.back().flags & kHeading)) pop(true);
    // A new a while another is open in scope first runs the end-of-a steps on the old one.
    if (name == "a") {
      const size_t i = find_in("a", kScope);
      if (i != npos) {
        end_formatting(i);
      } else {
        forget_pending("a");
      }
    }
    if ((name == "option" || name == "optgroup") && !stack_.empty() &&
        stack_.back().name == "option") {
      pop(true);
    }
    if (name == "button") {
      const size_t i = find_in("button", kScope);
      if (i != npos) close_at(i);
    }
    if (name == "table" && !stack_.empty()) {
      const std::string& top = stack_.back().name;
      if (top == "table" || top == "tbody" || top == "thead" || top == "tfoot" || top == "tr") {
        const size_t i = find_in("table", kTableScope);
        if (i != npos) close_at(i);
      }
    }
    if (!(flags & kNoReopen)) reopen();
    if (is_void) return;

    // Inside svg or math these names are ordinary elements whose content is markup.
    const bool raw = (flags & kRawText) && foreign_ == 0;
    const bool plaintext = name == "plaintext" && foreign_ == 0;
    push(name, flags);
    if (plaintext) {
      stop_ = true;
    } else if (raw) {
      const size_t end = raw_text_end(name, pos_);
      if (end == npos) {
        stop_ = true;
      } else {
        pos_ = end;
      }
    }
  }

  // Chooses the scope in which the end tag looks for its element. When nothing is found, the tag
  // leaves the model unchanged.
  void end_tag(const std::string& name, size_t from, size_t to) {
    const uint32_t flags = flags_of(name);
    if (name == "br") {  // read as <br>
      reopen();
      return;
    }
    if (name == "html" || name == "body") return;
    // An end tag matching a dropped start tag is cut and uses up one count.
    if (dropped_total_ > 0) {
      auto it = dropped_.find(name);
      if (it != dropped_.end() && it->second > 0) {
        --it->second;
        --dropped_total_;
        drop(from, to);
        return;
      }
    }
    if (flags & kFormatting) {
      const size_t i = find_in(name, kScope);
      if (i != npos) {
        end_formatting(i);
      } else {
        forget_pending(name);
      }
      return;
    }
    size_t i;
    if (flags & kHeading) {
      // Any heading end tag closes the nearest open heading, so "</h2>" closes an open h3.
      i = find([](const Entry& e) { return (e.flags & kHeading) != 0; },
               [](const Entry& e) { return (e.flags & kScope) != 0; });
    } else if (name == "table" || (flags & kTablePart)) {
      i = find_in(name, kTableScope);
    } else if (name == "li") {
      i = find([&name](const Entry& e) { return e.name == name; },
               [](const Entry& e) {
                 return (e.flags & kScope) || e.name == "ol" || e.name == "ul";
               });
    } else if (name == "p") {
      i = find([&name](const Entry& e) { return e.name == name; },
               [](const Entry& e) { return (e.flags & kScope) || e.name == "button"; });
    } else if (flags & kSpecial) {
      i = find_in(name, kScope);
    } else {
      i = find_in(name, kSpecial);  // any other end tag stops at a special element
    }
    if (i != npos) close_at(i);
  }

  // The input being scanned; pos_ is where scanning resumes.
  std::string_view s_;
  MarkupLimits limits_;
  size_t max_elements_;
  size_t elements_ = 0;
  size_t cut_ = npos;
  size_t pos_ = 0;
  bool stop_ = false;

  // Holds s_[0, copied_) minus the dropped ranges, and stays empty until the first drop sets
  // changed_.
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;

  // Modelled stack of open elements. level_ is the formatting state of the innermost marker;
  // levels_ holds the saved outer ones.
  std::vector<Entry> stack_;
  Level level_;
  std::vector<Level> levels_;
  // Number of open svg and math elements; CDATA, raw text and self-closing handling depend on it
  // being nonzero.
  size_t foreign_ = 0;
  std::unordered_map<std::string, size_t> dropped_;
  size_t dropped_total_ = 0;
};

}  // namespace

// nullopt means the markup already fits and can be parsed as given.
std::optional<std::string> limit_markup(std::string_view html, const MarkupLimits& limits) {
  return Limiter(html, limits).run();
}

// Runs the scan with default limits only to count; the rewrite is discarded. The result holds the
// offset of the first start tag past max_elements (or the input size when there is none) and the
// number of start tags read before it. Example: max_elements 2 and "<a><b><c>" give offset 6 and
// count 2.
ElementBudget element_budget(std::string_view html, std::size_t max_elements) {
  Limiter scan(html, MarkupLimits{}, max_elements);
  (void)scan.run();
  return {scan.cut() == npos ? html.size() : scan.cut(), scan.elements()};
}

}  // namespace pelvarix::html
