/*
 * Turns notes from the store into an ENEX export stream. `begin` loads the tag names into
 * `tag_names_` and writes the export header. `write_note` then converts each note's HTML to ENML
 * with `EnmlBuilder`, wraps it in CDATA and streams every attachment through `write_resource` as
 * base64. `finish` closes the export. Calls must run as begin, any number of write_note, then
 * finish, since write_note resolves tags only through the map that begin fills. Output and store
 * errors come back as `Err` with their text.
 */
#include "core/enex/enex_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/util/os_error.h"
#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace {

using html::Namespace;
using html::Node;
using html::NodeType;

// The standard base64 alphabet: the character at index i encodes the 6-bit value i.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends rather than clears, and sizes the output once: n input bytes give (n + 2) / 3 * 4
// characters, e.g. 5 bytes give 8.
void base64_append(std::string& out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  // Each full triple is packed into 24 bits and split into four 6-bit indexes, high bits first.
  while (n >= 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
    p += 3;
    n -= 3;
  }
  // One or two bytes remain: the missing bytes count as zero, so 1 byte gives two characters plus
  // "==" and 2 bytes give three plus "=".
  if (n > 0) {
    uint32_t v = uint32_t{p[0]} << 16;
    if (n == 2) v |= uint32_t{p[1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

// Accepts only code points XML 1.0 can carry: below 0x20 only tab, LF and CR, and no surrogates,
// U+FFFE or U+FFFF.
bool xml_char(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// Where escaped text goes: a field of the note (title, tag, file name and
// the like), element text of the body, or an attribute value in the body.
// The body writes U+00A0 as &#160;; element text keeps the double quote.
enum class Place { Field, BodyText, BodyAttribute };

// Appends text escaped for XML.
void escape_xml_into(std::string& out, std::string_view raw, Place place) {
  // Invalid UTF-8 is first replaced via utf8_lossy; `lossy` owns the bytes `raw` then points into,
  // so it must live as long as the loop.
  std::string lossy;
  if (!is_valid_utf8(raw)) {
    lossy = utf8_lossy(raw);
    raw = lossy;
  }
  size_t i = 0;
  while (i < raw.size()) {
    const unsigned char b = static_cast<unsigned char>(raw[i]);
    // Printable ASCII takes the fast path; control bytes below 0x20 fall through to utf8_next and
    // xml_char, so only tab, LF and CR survive.
    if (b >= 0x20 && b < 0x80) {
      switch (b) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Element text keeps `"` literally; fields and attributes get &quot;, because xml_text
        // results are also placed inside attribute values, as en_media_tag does.
        case '"': out += place == Place::BodyText ? "\"" : "&quot;"; break;
        default: out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t next = i;
    char32_t c = 0;
    if (!utf8_next(raw, next, c)) {
      ++i;
      continue;
    }
    // Outside fields a no-break space becomes &#160; instead of its two UTF-8 bytes.
    if (c == 0xA0 && place != Place::Field) {
      out += "&#160;";
    } else if (xml_char(c)) {
      // Characters that pass are copied as their original bytes; characters XML can't carry are
      // dropped without replacement.
      out.append(raw.substr(i, next - i));
    }
    i = next;
  }
}

// An ASCII subset of XML names: the first character is a letter or '_', later ones may also be
// digits, '-' or '.'; so "xml:lang" fails and dropped_attribute removes it.
bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return false;
  }
  return true;
}

// Elements of ENML that pass through with their allowed attributes.
bool enml_element(std::string_view name) {
  static constexpr std::array<std::string_view, 62> kAllowed = {
      "a",   "abbr", "acronym", "address", "area",  "b",     "bdo",    "big",   "blockquote",
      "br",  "caption", "center", "cite",  "code",  "col",   "colgroup", "dd",  "del",
      "dfn", "div",  "dl",      "dt",      "em",    "font",  "h1",     "h2",    "h3",
      "h4",  "h5",   "h6",      "hr",      "i",     "img",   "ins",    "kbd",   "li",
      "map", "ol",   "p",       "pre",     "q",     "s",     "samp",   "small", "span",
      "strike", "strong", "sub", "sup",    "table", "tbody", "td",     "tfoot", "th",
      "thead", "title", "tr",   "tt",      "u",     "ul",    "var",    "xmp"};
  return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

bool void_element(std::string_view name) {
  return name == "br" || name == "hr" || name == "img" || name == "col" || name == "area";
}

// Elements whose content goes with them.
bool dropped_with_content(std::string_view name) {
  // "title" is also in the allowed list, but element() checks this list first, so a title element
  // goes with its content.
  static constexpr std::array<std::string_view, 15> kDropped = {
      "script", "style",  "template", "head",     "title",  "iframe",   "object", "embed",
      "audio",  "video",  "select",   "textarea", "button", "noscript", "svg"};
  return std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

// Attributes that ENML forbids or that only mean something to the editor.
bool dropped_attribute(std::string_view name) {
  // Every name starting with "on" or "data-" is dropped, so editor markers such as data-type never
  // reach the ENML.
  if (name.starts_with("data-") || name.starts_with("on")) return true;
  return name == "class" || name == "colwidth" || name == "id" || name == "accesskey" ||
         name == "data" || name == "dynsrc" || name == "tabindex" || name == "contenteditable" ||
         name == "controls" || !is_xml_name(name);
}

bool is_task_list(const Node& n) {
  const std::string* t = n.attribute("data-type");
  return n.is_html("ul") && t && *t == "taskList";
}

bool is_task_item(const Node& n) {
  const std::string* t = n.attribute("data-type");
  return n.is_html("li") && t && *t == "taskItem";
}

// Walks a parsed fragment recursively, appending ENML to whichever string each call is given;
// `store_` is used only to turn attachment ids into en-media tags.
class EnmlBuilder {
 public:
  explicit EnmlBuilder(Store& store) : store_(store) {}

  // Moves `out_` out, so each builder yields its result once.
  std::string take(const Node& root) {
    children(root, out_);
    return std::move(out_);
  }

 private:
  void children(const Node& n, std::string& out) {
    for (const auto& c : n.children) node(c, out);
  }

  void node(const Node& n, std::string& out) {
    switch (n.type) {
      case NodeType::Text:
        escape_xml_into(out, n.data, Place::BodyText);
        return;
      case NodeType::Comment:
        return;
      case NodeType::Fragment:
        children(n, out);
        return;
      case NodeType::Element:
        element(n, out);
        return;
    }
  }

  // Writes "<name" and the kept attributes but no closing '>', leaving the caller to add '>' or
  // "/>". `extra_style` goes in front of an existing style value, else it becomes a new style
  // attribute: with style="color:red" the result is style="background-color:#ffe58f;color:red".
  void start_tag(const Node& e, std::string& out, std::string_view extra_style = {}) {
    out += '<';
    out += e.name;
    bool styled = false;
    for (const auto& a : e.attributes) {
      if (dropped_attribute(a.name)) continue;
      out += ' ';
      out += a.name;
      out += "=\"";
      if (a.name == "style" && !extra_style.empty()) {
        escape_xml_into(out, extra_style, Place::BodyAttribute);
        styled = true;
      }
      escape_xml_into(out, a.value, Place::BodyAttribute);
      out += '"';
    }
    if (!extra_style.empty() && !styled) {
      out += " style=\"";
      escape_xml_into(out, extra_style, Place::BodyAttribute);
      out += '"';
    }
  }

  // The attachment an image, link or audio element shows: its
  // data-attachment-id, else the id of an "att:" address; "" for none.
  static std::string attachment_of(const Node& e) {
    if (!(e.is_html("img") || e.is_html("a") || e.is_html("audio"))) return "";
    const std::string* id = e.attribute("data-attachment-id");
    if (id && !id->empty()) return *id;
    const std::string* url = e.attribute(e.is_html("a") ? "href" : "src");
    // The size check makes a bare "att:" count as no attachment.
    if (url && url->starts_with("att:") && url->size() > 4) return url->substr(4);
    return "";
  }

  // The order of checks decides the outcome: elements outside the HTML namespace vanish with their
  // content, and an attachment wins over every other rule. Then come task lists, inputs and mark,
  // the dropped names, and finally unknown elements, which are unwrapped.
  void element(const Node& e, std::string& out) {
    if (e.ns != Namespace::Html) return;
    const std::string& name = e.name;
    if (const std::string id = attachment_of(e); !id.empty()) {
      const std::string media = en_media_tag(store_, id);
      // A link to an attachment that is gone keeps its text.
      if (media.empty() && name == "a") {
        children(e, out);
      } else {
        out += media;
      }
      return;
    }
    if (is_task_list(e)) {
      task_list(e, out);
      return;
    }
    if (name == "input") {
      const std::string* type = e.attribute("type");
      if (type && *type == "checkbox") {
        out += e.attribute("checked") ? "<en-todo checked=\"true\"/>" : "<en-todo checked=\"false\"/>";
      }
      return;
    }
    // A highlight becomes a span carrying only the mark's own style attribute plus the highlight
    // colour.
    if (name == "mark") {
      Node shell = Node::element("span");
      for (const auto& a : e.attributes) {
        if (a.name == "style") shell.attributes.push_back(a);
      }
      start_tag(shell, out, "background-color:#ffe58f;");
      out += '>';
      children(e, out);
      out += "</span>";
      return;
    }
    if (dropped_with_content(name)) return;
    // Unknown elements are unwrapped: their children stay in place.
    if (!enml_element(name)) {  // label, audio without an attachment, and the like
      children(e, out);
      return;
    }
    start_tag(e, out);
    if (void_element(name)) {
      out += "/>";
      return;
    }
    out += '>';
    children(e, out);
    out += "</";
    out += name;
    out += '>';
  }

  // The items of a task list, each a div starting with its box; nested
  // lists follow their item's div.
  void task_list(const Node& ul, std::string& out) {
    for (const auto& c : ul.children) {
      if (c.is_element() && c.is_html("li")) {
        task_item(c, out);
      } else {
        node(c, out);
      }
    }
  }

  // Inline content and nested lists are gathered apart, so nested lists land after the item's
  // closing div.
  void task_item(const Node& li, std::string& out) {
    std::string inline_part;
    std::string after;
    item_content(li, inline_part, after, true);
    const std::string* checked = li.attribute("data-checked");
    out += "<div>";
    // A box is written when the li is marked taskItem or has data-checked at all; it is checked
    // only when the value is exactly "true".
    if (is_task_item(li) || checked) {
      out += checked && *checked == "true" ? "<en-todo checked=\"true\"/>" : "<en-todo checked=\"false\"/>";
    }
    out += trim_ws(inline_part);
    out += "</div>";
    out += after;
  }

  // Paragraphs and wrapper divs of an item are unwrapped into `text`
  // (paragraphs after the first start on a new line); lists go to `after`.
  void item_content(const Node& n, std::string& text, std::string& after, bool top) {
    for (const auto& c : n.children) {
      if (!c.is_element()) {
        node(c, text);
        continue;
      }
      if (top && c.is_html("label")) continue;  // the editor's checkbox
      if (c.is_html("ul") || c.is_html("ol")) {
        element(c, after);
      } else if (c.is_html("p") || c.is_html("div")) {
        // Only a p that follows non-blank text starts a new line: <li><p>a</p><p>b</p></li> gives
        // "a<br/>b", while a div adds no break.
        if (!trim_ws(text).empty() && c.is_html("p")) text += "<br/>";
        item_content(c, text, after, false);
      } else {
        element(c, text);
      }
    }
  }

  Store& store_;
  std::string out_;
};

}  // namespace

// Field escaping: double quotes become &quot; and a no-break space stays raw.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_xml_into(out, text, Place::Field);
  return out;
}

// Gives "" when the lookup fails, finds no row, or the row is marked deleted, so callers can tell
// a missing attachment apart.
std::string en_media_tag(Store& store, const std::string& attachment_id) {
  auto a = get_attachment(store, attachment_id);
  // A removed attachment keeps its row without type or digest.
  if (!a.ok() || !a->has_value() || (*a)->deleted) return "";
  const Attachment& att = **a;
  return "<en-media type=\"" + xml_text(att.mime) + "\" hash=\"" + xml_text(att.hash) + "\"/>";
}

std::string html_to_enml(Store& store, std::string_view note_html) {
  const Node root = html::parse_fragment(note_html);
  return EnmlBuilder(store).take(root);
}

EnexWriter::Status EnexWriter::put(std::string_view bytes) {
  if (!out_.write(bytes)) return Err{out_.failure()};
  return {};
}

// Clearing first lets a repeated begin reload the tag names instead of merging them.
EnexWriter::Status EnexWriter::begin(int64_t export_ms) {
  auto tags = list_tags(store_);
  if (!tags.ok()) return Err{tags.error().text()};
  tag_names_.clear();
  for (auto& t : *tags) tag_names_.emplace(std::move(t.id), std::move(t.name));
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE en-export SYSTEM \"";
  head += kExportDtd;
  head += "\">\n<en-export export-date=\"" + format_enex_date(export_ms) +
          "\" application=\"Pelvarix\" version=\"1.0\">\n";
  return put(head);
}

EnexWriter::Status EnexWriter::write_note(const Note& note) {
  std::string enml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM \"";
  enml += kEnmlDtd;
  enml += "\"><en-note>";
  enml += html_to_enml(store_, note.content);
  enml += "</en-note>";

  std::string s;
  s.reserve(enml.size() + 512);
  s += "<note><title>";
  s += xml_text(note.title);
  s += "</title><content><![CDATA[";
  // A "]]>" inside would end the section: split it there.
  size_t from = 0;
  // Each "]]>" becomes "]]]]><![CDATA[>": the section closes after "]]" and a new one starts with
  // ">", so "a]]>b" reads back as "a]]>b".
  for (size_t at; (at = enml.find("]]>", from)) != std::string::npos; from = at + 3) {
    s.append(enml, from, at - from);
    s += "]]]]><![CDATA[>";
  }
  s.append(enml, from);
  s += "]]></content><created>" + format_enex_date(note.created_at) + "</created><updated>" +
       format_enex_date(note.updated_at) + "</updated>";
  // Tag ids that begin did not load are left out.
  for (const auto& id : note.tag_ids) {
    auto it = tag_names_.find(id);
    if (it != tag_names_.end()) s += "<tag>" + xml_text(it->second) + "</tag>";
  }
  s += "<note-attributes>";
  if (note.source_url) s += "<source-url>" + xml_text(*note.source_url) + "</source-url>";
  if (note.reminder_at) s += "<reminder-time>" + format_enex_date(*note.reminder_at) + "</reminder-time>";
  s += "</note-attributes>";
  // The note head is already written before resources stream; an error below returns with the note
  // element still open.
  PX_TRY(put(s));

  auto atts = list_attachments(store_, note.id);
  if (!atts.ok()) return Err{atts.error().text()};
  for (const auto& a : *atts) PX_TRY(write_resource(a));
  return put("</note>\n");
}

// Streams the blob in fixed chunks instead of loading it whole. A missing path or a file that
// won't open leaves the resource out and still reports success.
EnexWriter::Status EnexWriter::write_resource(const Attachment& a) {
  auto path = blob_path(store_, a.id);
  if (!path.ok()) return {};
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // With 49152-byte chunks only the last one can need padding, so the encoded chunks joined equal
  // the encoding of the whole file.
  constexpr size_t kChunk = 3 * 16384;  // a multiple of 3: no padding before the end
  std::string raw(kChunk, '\0');
  std::string encoded;
  encoded.reserve(kChunk / 3 * 4 + 64);
  size_t filled = 0;
  bool started = false;
  for (;;) {
    // Reads may return short; bytes accumulate until the chunk is full, keeping every non-final
    // chunk a multiple of 3.
    const ssize_t n = ::read(fd, raw.data() + filled, kChunk - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Before any output the resource is simply skipped; once the resource element has been
      // written, the error must be returned.
      if (!started) return {};  // unreadable: left out like a missing file
      return Err{StoreError::io(err).text()};
    }
    filled += static_cast<size_t>(n);
    const bool end = n == 0;
    // An empty file ends on the first read and still writes a resource with empty data.
    if (filled == kChunk || end) {
      encoded.clear();
      if (!started) encoded += "<resource><data encoding=\"base64\">";
      started = true;
      base64_append(encoded, std::string_view(raw.data(), filled));
      filled = 0;
      if (end) {
        encoded += "</data><mime>" + xml_text(a.mime) + "</mime><resource-attributes><file-name>" +
                   xml_text(a.name) + "</file-name></resource-attributes></resource>";
      }
      PX_TRY(put(encoded));
      if (end) return {};
    }
  }
}

EnexWriter::Status EnexWriter::finish() { return put("</en-export>\n"); }

}  // namespace pelvarix::enex
