#include "core/mail/message.h"

#include <gmime/gmime.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/html/html.h"
#include "core/html/limits.h"
#include "core/mail/header_text.h"
#include "core/store/tag_names.h"
#include "core/util/charsets.h"
#include "core/util/clock.h"
#include "core/util/civil_date.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// Deeper multipart nesting than this is not walked.
constexpr int kMaxDepth = 64;
// A message with more parts in its multiparts is not parsed: the parser's
// time grows with the square of the nesting.
constexpr size_t kMaxParts = 1000;
// A longer Message-ID is not taken as one.
constexpr size_t kMaxMessageIdBytes = 998;
// Start tags of a message's HTML that become the note's markup. The parser
// takes a few hundred bytes per element, so a mail of little else than
// table cells would take some 40 times its size; past this many the note
// keeps the beginning and the whole HTML comes along as an attachment.
constexpr size_t kMaxHtmlElements = 50'000;

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Calls `line` with each line of the text, without its line end.
template <class F>
void each_line(std::string_view text, F&& line) {
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    pos = end + 1;
  }
}

// What the body of an entity is to the parser, by its Content-Type value.
struct BodyKind {
  std::optional<std::string> boundary;  // a multipart's
  bool digest = false;                  // a multipart/digest
  std::string held_subtype;             // of a message it holds ("rfc822", "news", "global")
};

BodyKind body_kind(const std::string& value) {
  BodyKind kind;
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, value.c_str());
  if (!ct) return kind;
  if (g_mime_content_type_is_type(ct, "multipart", "*")) {
    const char* b = g_mime_content_type_get_parameter(ct, "boundary");
    if (b && *b) kind.boundary = b;
    kind.digest = g_mime_content_type_is_type(ct, "multipart", "digest");
  } else {
    for (const char* sub : {"rfc822", "news", "global"}) {
      if (g_mime_content_type_is_type(ct, "message", sub)) kind.held_subtype = sub;
    }
  }
  g_object_unref(ct);
  return kind;
}

// Blank lines put in front of lines in header blocks that are no header
// lines, at most this many times per message.
constexpr int kHeaderRepairs = 8;

// Header fields the parser is given; every other field is left out of its
// text, and the ones the program reads (subject, sender, Message-ID, the
// parameters) it reads itself from the message as it came. Only the last
// field of each name counts.
constexpr std::string_view kParsedFields[] = {"content-type", "content-disposition", "content-transfer-encoding",
                                              "content-id"};
constexpr size_t kParsedFieldCount = std::size(kParsedFields);
// A longer field is given to the parser cut, or rebuilt from the parameters
// the program uses: its reading of some values (encoded words, address
// lists, parameters) takes time that grows with the square of their length.
constexpr size_t kMaxParsedFieldBytes = 2048;
// The header fields given to the parser over the whole message. There are at
// most four per header block, so this bounds their count as well.
constexpr size_t kMaxParsedHeaderBytes = size_t{1} << 20;
// The type the parser is told for a part that holds a message: it reads it
// as bytes, the message as it came.
constexpr std::string_view kHeldMessageType = "application/x-pelvarix-message-";
// Its subtype there for a digest's part without a type.
constexpr std::string_view kUntypedHeld = "untyped";

// The whole raw values of the header fields the parser was given cut or
// rebuilt, by the offset of their field in its text (which is where its
// header says it starts).
using WholeValues = std::unordered_map<gint64, std::string>;

// The whole raw values (all after the colon) of the message's own fields
// that the program reads itself.
struct OwnFields {
  std::optional<std::string> subject, from, message_id;
};

// A message as the parser is given it, and the body parts that it opens.
struct ParserText {
  std::string text;
  WholeValues whole;
  OwnFields own;
  size_t parts = 0;
  size_t header_bytes = 0;  // of the fields in `text`
};

// The name of a header field line (printable ASCII up to the colon, blanks
// before it allowed), or none for a line that is no header line.
std::optional<std::string_view> field_name(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':') ++i;
  if (i == 0) return std::nullopt;
  size_t colon = i;
  while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) ++colon;
  if (colon == line.size() || line[colon] != ':') return std::nullopt;
  return line.substr(0, i);
}

// The raw value of a field: all after the colon of its first line.
std::string_view raw_field_value(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = field.substr(colon + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

// The value with its line ends taken out.
std::string unfold_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string quoted_parameter(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A long Content-Type value as the parser is given it: the type and the
// parameters the parser uses, each read from the whole value.
std::string rebuilt_content_type(std::string_view whole) {
  const std::string value = unfold_value(whole);
  std::string out = " " + std::string(trim_ws(std::string_view(value).substr(0, value.find(';'))));
  for (const char* name : {"boundary", "charset"}) {
    if (std::optional<std::string> p = header_parameter(value, name)) out += "; " + std::string(name) + "=" + quoted_parameter(*p);
  }
  return out;
}

// The value of a Content-Type field as the parser reads it, its lines
// joined; none for a field of another name.
std::optional<std::string> content_type_value(std::string_view field) {
  std::optional<std::string> type;
  each_line(field, [&](std::string_view line) {
    if (type) {
      type->append(line);
      return;
    }
    constexpr std::string_view kName = "content-type";
    if (!ascii_istarts_with(line, kName)) return;
    std::string_view rest = line.substr(kName.size());
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == ':') type = std::string(rest.substr(1));
  });
  return type;
}

// The message as the parser is given it, and the body parts it opens: the
// lines that open a part ("--", the boundary, blanks at most) of a multipart
// that is open there. A boundary counts where a Content-Type field of a
// header block declares it: the message's, a part's, or that of a message a
// part holds; the body of any other part is read as bytes, whatever it
// declares inside. A part that holds a message is given to the parser as
// bytes of its own type, untouched; its parts still count. Each other header
// block keeps the fields the parser needs. A line in a header block that is
// no header line starts the body, as mail readers take it: a line end goes in
// front of it, at most kHeaderRepairs times. One pass over the message.
ParserText scan_message(std::string_view raw) {
  init_gmime();
  ParserText out;
  // Room for the types put in for held messages and the line ends put in.
  out.text.reserve(raw.size() + 65536);
  struct Multipart {
    std::string boundary;
    bool digest = false;  // its parts are messages unless they say otherwise
  };
  std::vector<Multipart> open;          // the open multiparts, innermost last
  std::optional<size_t> held;           // open.size() where a held message started
  bool in_header = true;                // in an entity's header block
  bool own_block = true;                // the message's own header block
  bool in_digest = false;               // the block is of a digest's part
  int repairs = kHeaderRepairs;
  size_t copied = 0;                    // raw before this is in out.text or left out
  size_t block_start = 0;               // where the header block being read starts
  std::optional<std::string> type;      // the block's last Content-Type, as the parser reads it
  std::optional<std::string_view> kept[kParsedFieldCount];  // the block's last field of each name
  size_t field_start = 0, field_end = 0;  // the header field being read, if any

  const auto emit_field = [&](size_t slot, std::string_view field, const BodyKind& kind) {
    const std::string_view eol = field.ends_with("\r\n") ? "\r\n" : field.ends_with('\n') ? "\n" : "\r\n";
    const size_t at = out.text.size();
    if (slot == 0 && !kind.held_subtype.empty()) {
      out.text.append("Content-Type: ").append(kHeldMessageType).append(kind.held_subtype);
    } else if (slot == 0 && field.size() > kMaxParsedFieldBytes) {
      out.text.append("Content-Type:").append(*type);
    } else if (field.size() > kMaxParsedFieldBytes) {
      std::string_view given = field.substr(0, kMaxParsedFieldBytes);
      while (!given.empty() && (given.back() == '\r' || given.back() == '\n')) given.remove_suffix(1);
      out.text.append(given);
    } else {
      out.text.append(field);
      return;
    }
    out.text.append(eol);
    out.whole.emplace(static_cast<gint64>(at), std::string(raw_field_value(field)));
  };

  // Ends the header block before `at`, with a line end put in front of the
  // line there when `repair`. Returns the kind of the entity's body.
  const auto end_block = [&](size_t at, bool repair, bool cr) {
    BodyKind kind = type ? body_kind(*type) : BodyKind{};
    // A digest's part is a message unless it says otherwise; it has no type of its own.
    if (!type && in_digest) kind.held_subtype = kUntypedHeld;
    if (!held) {
      out.text.append(raw.substr(copied, block_start - copied));
      const size_t before = out.text.size();
      const bool held_part = !kind.held_subtype.empty();
      for (size_t slot = 0; slot < kParsedFieldCount; ++slot) {
        // A held message is read as it came, whatever its transfer encoding says.
        if (kept[slot] && !(slot == 2 && held_part)) emit_field(slot, *kept[slot], kind);
      }
      if (held_part && !kept[0]) {
        out.text.append("Content-Type: ").append(kHeldMessageType).append(kind.held_subtype).append(cr ? "\r\n" : "\n");
      }
      out.header_bytes += out.text.size() - before;
      if (repair) out.text.append(cr ? "\r\n" : "\n");
      copied = at;
    }
    for (auto& k : kept) k.reset();
    type.reset();
    own_block = false;
    in_header = false;
    if (kind.boundary) {
      open.push_back(Multipart{*kind.boundary, kind.digest});
    } else if (!kind.held_subtype.empty()) {
      // The message a part holds starts with its own header block.
      if (!held) held = open.size();
      in_header = true;
      in_digest = false;
    }
  };

  const auto end_field = [&] {
    if (field_end == field_start) return;
    const std::string_view field = raw.substr(field_start, field_end - field_start);
    field_start = field_end = 0;
    const std::string_view name = *field_name(field);
    const auto is = [&](std::string_view n) { return name.size() == n.size() && ascii_istarts_with(name, n); };
    if (is("content-type")) {
      type = field.size() > kMaxParsedFieldBytes ? rebuilt_content_type(raw_field_value(field)) : content_type_value(field);
    }
    if (held) return;
    for (size_t slot = 0; slot < kParsedFieldCount; ++slot) {
      if (is(kParsedFields[slot])) kept[slot] = field;
    }
    if (!own_block) return;
    if (is("subject")) out.own.subject = std::string(raw_field_value(field));
    else if (is("from")) out.own.from = std::string(raw_field_value(field));
    else if (is("message-id")) out.own.message_id = std::string(raw_field_value(field));
  };

  for (size_t pos = 0; pos < raw.size();) {
    const size_t start = pos;
    size_t end = raw.find('\n', pos);
    pos = end == std::string_view::npos ? raw.size() : end + 1;
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line end of the line before, else of the line itself.
    const bool cr = start > 0 ? start >= 2 && raw[start - 2] == '\r' : end < raw.size() && end > 0 && raw[end - 1] == '\r';
    if (in_header && field_end != field_start && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      field_end = pos;
      continue;
    }
    end_field();
    if (line.size() >= 3 && line[0] == '-' && line[1] == '-' && !open.empty()) {
      std::string_view b = line.substr(2);
      while (!b.empty() && (b.back() == ' ' || b.back() == '\t' || b.back() == '\r')) b.remove_suffix(1);
      const bool last = b.size() >= 2 && b.ends_with("--");
      // The parser reads a held message as bytes up to a boundary of a
      // multipart around it; the message's own boundaries only count.
      const auto match = [&](size_t from, size_t to) {
        for (size_t i = to; i-- > from;) {
          if (b == open[i].boundary) {
            if (in_header) end_block(start, false, cr);
            if (held && i < *held) held.reset();
            open.resize(i + 1);
            block_start = pos;
            ++out.parts;
            in_header = true;
            own_block = false;
            in_digest = open.back().digest;
            for (auto& k : kept) k.reset();
            type.reset();
            return true;
          }
          if (last && b.substr(0, b.size() - 2) == open[i].boundary) {
            if (in_header) end_block(start, false, cr);
            if (held && i < *held) held.reset();
            // Its epilogue is read as bytes up to a boundary of an outer one.
            open.resize(i);
            in_header = false;
            return true;
          }
        }
        return false;
      };
      if (held ? match(0, *held) || match(*held, open.size()) : match(0, open.size())) continue;
    }
    if (!in_header) continue;
    if (line.empty()) {
      end_block(start, false, cr);
      continue;
    }
    if (!field_name(line)) {
      if (held || repairs > 0) {
        if (!held) --repairs;
        end_block(start, !held, cr);
        continue;
      }
      // The parser skips it.
      continue;
    }
    field_start = start;
    field_end = pos;
  }
  end_field();
  if (in_header) end_block(raw.size(), false, false);
  out.text.append(raw.substr(copied));
  return out;
}

size_t count_parts(std::string_view raw) { return scan_message(raw).parts; }

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

std::string take_gstring(char* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

std::string lower(std::string_view utf8) {
  return take_gstring(g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())));
}

// ---- subject ------------------------------------------------------------

using Day = CivilDate;

std::optional<Day> local_day(int64_t ms) {
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return Day{static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// 09:00 local time on the day, when that wall-clock time names exactly one
// instant. Every instant showing it lies within a day of it read as UTC, so
// the offsets seen around it are the candidates.
std::optional<int64_t> nine_o_clock(const Day& d) {
  if (d.year < -100000 || d.year > 100000) return std::nullopt;
  const int64_t wall = days_from_civil(d) * 86400 + 9 * 3600;
  std::set<long> offsets;
  for (int h = -27; h <= 27; ++h) {
    const time_t t = static_cast<time_t>(wall + int64_t{h} * 3600);
    struct tm tm {};
    if (localtime_r(&t, &tm) != nullptr) offsets.insert(tm.tm_gmtoff);
  }
  std::set<int64_t> found;
  for (long off : offsets) {
    const time_t t = static_cast<time_t>(wall - off);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) continue;
    if (static_cast<int64_t>(tm.tm_year) + 1900 == d.year && tm.tm_mon + 1 == d.month && tm.tm_mday == d.day &&
        tm.tm_hour == 9 && tm.tm_min == 0 && tm.tm_sec == 0) {
      found.insert(static_cast<int64_t>(t));
    }
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin() * 1000;
}

// 1 to `max` ASCII digits.
std::optional<int64_t> digits(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "%Y-%m-%d", "%d.%m.%Y", "%Y/%m/%d", in this order; a valid date only.
std::optional<Day> parse_date(std::string_view s) {
  struct Pattern {
    char sep;
    bool year_first;
  };
  for (const Pattern p : {Pattern{'-', true}, Pattern{'.', false}, Pattern{'/', true}}) {
    const size_t a = s.find(p.sep);
    if (a == std::string_view::npos) continue;
    const size_t b = s.find(p.sep, a + 1);
    if (b == std::string_view::npos || s.find(p.sep, b + 1) != std::string_view::npos) continue;
    const std::string_view f1 = s.substr(0, a), f2 = s.substr(a + 1, b - a - 1), f3 = s.substr(b + 1);
    const auto y = digits(p.year_first ? f1 : f3, 6);
    const auto m = digits(f2, 2);
    const auto d = digits(p.year_first ? f3 : f1, 2);
    if (!y || !m || !d) continue;
    if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, static_cast<int>(*m))) continue;
    return Day{*y, static_cast<int>(*m), static_cast<int>(*d)};
  }
  return std::nullopt;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const size_t at = pos;
    char32_t c = 0;
    const bool space = utf8_next(s, pos, c) ? is_unicode_space(c) : (++pos, false);
    if (space) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// The tag a "#" word names: its name as a tag is made of it, cut when it is
// longer than a tag's may be as the stored names are cut. None when nothing
// of it would show, and for a keycap, whose "#" is its own.
std::optional<std::string> tag_named(std::string_view w) {
  if (keycap_number_sign(w)) return std::nullopt;
  std::string name = clean_tag_name(w.substr(1));
  if (name.empty()) return std::nullopt;
  if (code_point_count(name) > kMaxTagNameChars) name = cut_tag_name_start(name);
  return name;
}

// A "#" word that names no tag is a word of the title.
bool is_marker(std::string_view w) {
  if (w.empty()) return false;
  if (w[0] == '!') return true;
  if (w[0] == '#') return tag_named(w).has_value();
  return w.size() >= 2 && w[0] == '@';
}

// ---- MIME structure -----------------------------------------------------

GMimeHeader* last_header(GMimeObject* obj, const char* name);

// "text" without a subtype, which the parser reads as no type at all.
bool bare_text_type(GMimeObject* obj) {
  GMimeHeader* h = last_header(obj, "Content-Type");
  const char* raw = h ? g_mime_header_get_value(h) : nullptr;
  if (!raw) return false;
  std::string_view v = trim_ws(raw);
  if (v.size() < 4 || g_ascii_strncasecmp(v.data(), "text", 4) != 0) return false;
  v.remove_prefix(4);
  v = trim_ws(v);
  return v.empty() || v.front() == ';';
}

std::string content_type_of(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "application/octet-stream";
  std::string type = lower(take_gstring(g_mime_content_type_get_mime_type(ct)));
  if (type.starts_with(kHeldMessageType)) {
    const std::string sub = type.substr(kHeldMessageType.size());
    return sub == kUntypedHeld ? "application/octet-stream" : "message/" + sub;
  }
  // "text" alone is not a valid type; such a part is plain text (RFC 2045).
  if (type == "text" || type == "text/" || type == "text/*") return "text/plain";
  if (type == "application/octet-stream" && GMIME_IS_TEXT_PART(obj) && bare_text_type(obj)) return "text/plain";
  return type;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool inline_media(std::string_view type) {
  return starts_with(type, "image/") || starts_with(type, "audio/") || starts_with(type, "video/");
}

// The last header of that name, or null.
GMimeHeader* last_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return nullptr;
  GMimeHeader* found = nullptr;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hn = h ? g_mime_header_get_name(h) : nullptr;
    if (hn && g_ascii_strcasecmp(hn, name) == 0) found = h;
  }
  return found;
}

// Text, HTML, attachment lists as the JMAP body structure rules make them,
// with inline media always among the attachments as well.
struct BodyLists {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
};

bool disposition_is_attachment(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  if (!d) return false;
  const char* v = g_mime_content_disposition_get_disposition(d);
  return v && g_ascii_strcasecmp(v, "attachment") == 0;
}

std::optional<std::string> disposition_parameter(GMimeObject* part, const char* name, const WholeValues& whole);
std::optional<std::string> content_type_parameter(GMimeObject* part, const char* name, const WholeValues& whole);

bool has_name(GMimeObject* obj, const WholeValues& whole) {
  const std::optional<std::string> f = disposition_parameter(obj, "filename", whole);
  const std::optional<std::string> n = content_type_parameter(obj, "name", whole);
  return (f && !f->empty()) || (n && !n->empty());
}

// A part that holds a message, read as bytes.
bool held_message(GMimeObject* obj) {
  if (GMIME_IS_MESSAGE_PART(obj)) return true;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  return type && sub && g_ascii_strcasecmp(type, "application") == 0 &&
         ascii_istarts_with(sub, kHeldMessageType.substr(kHeldMessageType.find('/') + 1));
}

void walk(const std::vector<GMimeObject*>& parts, const std::string& multipart_type, bool in_alternative,
          std::vector<GMimeObject*>* html, std::vector<GMimeObject*>* text, std::vector<GMimeObject*>& attachments,
          const WholeValues& whole, int depth) {
  const long text_len = text ? static_cast<long>(text->size()) : -1;
  const long html_len = html ? static_cast<long>(html->size()) : -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    const std::string type = content_type_of(part);
    if (GMIME_IS_MULTIPART(part)) {
      if (depth >= kMaxDepth) continue;
      GMimeMultipart* mp = GMIME_MULTIPART(part);
      std::vector<GMimeObject*> children;
      const int n = g_mime_multipart_get_count(mp);
      for (int k = 0; k < n; ++k) children.push_back(g_mime_multipart_get_part(mp, k));
      const std::string sub = type.substr(type.find('/') + 1);
      walk(children, sub, in_alternative || sub == "alternative", html, text, attachments, whole, depth + 1);
      continue;
    }
    const bool is_message = held_message(part);
    const bool inline_part =
        !is_message && !disposition_is_attachment(part) &&
        (type == "text/plain" || type == "text/html" || inline_media(type)) &&
        (i == 0 || (multipart_type != "related" && (inline_media(type) || !has_name(part, whole))));
    if (!inline_part) {
      attachments.push_back(part);
      continue;
    }
    if (multipart_type == "alternative") {
      if (type == "text/plain" && text) text->push_back(part);
      else if (type == "text/html" && html) html->push_back(part);
      else attachments.push_back(part);
      continue;
    }
    if (in_alternative) {
      if (type == "text/plain") html = nullptr;
      if (type == "text/html") text = nullptr;
    }
    if (text) text->push_back(part);
    if (html) html->push_back(part);
    if (inline_media(type)) attachments.push_back(part);
  }
  if (multipart_type == "alternative" && text && html) {
    const long tn = static_cast<long>(text->size()), hn = static_cast<long>(html->size());
    if (text_len == tn && html_len != hn) {
      for (long i = html_len; i < hn; ++i) text->push_back((*html)[static_cast<size_t>(i)]);
    }
    if (html_len == hn && text_len != tn) {
      for (long i = text_len; i < tn; ++i) html->push_back((*text)[static_cast<size_t>(i)]);
    }
  }
}

BodyLists body_lists(GMimeMessage* msg, const WholeValues& whole) {
  BodyLists lists;
  GMimeObject* root = g_mime_message_get_mime_part(msg);
  if (!root) return lists;
  walk({root}, "mixed", false, &lists.html, &lists.text, lists.attachments, whole, 0);
  return lists;
}

std::string stream_bytes(GMimeStream* mem) {
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (!arr || arr->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// The bytes of a leaf part with its transfer encoding undone.
std::string part_bytes(GMimeObject* obj) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj));
  if (!w) return {};
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(w, mem.p) < 0) return {};
  return stream_bytes(mem.p);
}

// Whether GMime has a converter for the label.
bool gmime_reads(const char* label) {
  const iconv_t cd = g_mime_iconv_open("UTF-8", label);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  g_mime_iconv_close(cd);
  return true;
}

// Transfer encoding undone; text parts in UTF-8. HTML without a charset,
// or with one nobody knows, is read in the set its own meta element names;
// other text, and HTML without one, that is not UTF-8 is read as
// Windows-1252, as mail programs write it.
std::string decoded_content(GMimeObject* obj) {
  if (GMIME_IS_TEXT_PART(obj)) {
    const char* label = g_mime_object_get_content_type_parameter(obj, "charset");
    const auto unlabelled = [&] {
      return content_type_of(obj) == "text/html" ? decode_page(part_bytes(obj), {}) : decode_unlabelled(part_bytes(obj));
    };
    if (!label || !*label) return unlabelled();
    // Read as browsers read the label (Python's codec names as the sets they
    // name); one they do not know is left to GMime, and so are the sets
    // browsers refuse to read (a mail's text is escaped, so their escapes
    // hide no markup here, and the words stay).
    const std::optional<Charset> charset = mail_charset_for_label(label);
    if (charset && charset->kind != Charset::Kind::Replacement) return decode_charset(part_bytes(obj), *charset);
    if (!charset && !gmime_reads(label)) return unlabelled();
    return utf8_lossy(take_gstring(g_mime_text_part_get_text(GMIME_TEXT_PART(obj))));
  }
  if (GMIME_IS_PART(obj)) return part_bytes(obj);
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (!inner) return {};
    // Written back with the CRLF line ends of the message as it came.
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    const ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, mem.p);
    g_mime_format_options_free(format);
    if (written < 0) return {};
    return stream_bytes(mem.p);
  }
  return {};
}

// Every `from` replaced by `to`, left to right, in one pass over `s`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; !from.empty() && (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Sources that the web view would fetch from the network when the note is
// shown; mail HTML keeps none of them.
std::string drop_remote_sources(std::string html) {
  static const RE2 re(R"((<(?:img|audio)\b[^>]*?) src="(?i:https?:|//)[^"]*")");
  RE2::GlobalReplace(&html, re, R"(\1)");
  return html;
}

std::string html_body(std::string_view html) {
  std::string s = replace_all(html, "src=\"cid:", "src=\"att:cid-");
  s = replace_all(s, "src='cid:", "src='att:cid-");
  s = sanitize_html(s);
  s = replace_all(s, "att:cid-", "cid:");
  return drop_remote_sources(std::move(s));
}

std::string text_body(const std::string& text) {
  const std::string t = replace_all(text, "\r\n", "\n");
  std::string out;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t end = t.find("\n\n", pos);
    if (end == std::string::npos) end = t.size();
    const std::string_view piece = std::string_view(t).substr(pos, end - pos);
    if (!trim_ws(piece).empty()) out += mail_text_to_html(piece);
    pos = end + 2;
  }
  return out;
}

// The address of the first mailbox in the list, or in a group of it.
std::optional<std::string> first_mailbox(const char* value) {
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, value));
  if (!list.p) return std::nullopt;
  InternetAddress* first = nullptr;
  const int n = internet_address_list_length(list.p);
  for (int i = 0; i < n && !first; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.p, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      first = a;
    } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      for (int k = 0; members && k < internet_address_list_length(members) && !first; ++k) {
        InternetAddress* m = internet_address_list_get_address(members, k);
        if (INTERNET_ADDRESS_IS_MAILBOX(m)) first = m;
      }
    }
  }
  if (!first) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
  if (!addr || !*addr) return std::nullopt;
  return utf8_lossy(addr);
}

// The sender from the whole From value. A long one is read an address at a
// time (the parser's time for a list grows with the square of its length),
// without its comments and by its angle address when it has one; a longer
// one than a field the parser is given names nobody.
std::optional<std::string> sender_of(const OwnFields& own) {
  if (!own.from) return std::nullopt;
  const std::string value = unfold_value(*own.from);
  if (value.size() <= kMaxParsedFieldBytes) return first_mailbox(value.c_str());
  std::string one;  // the address being read, its comments left out
  size_t angle = std::string::npos;
  int comment = 0;
  bool quoted = false, in_angle = false;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      const char c = value[i];
      if (comment) {
        if (c == '\\' && i + 1 < value.size()) ++i;
        else if (c == '(') ++comment;
        else if (c == ')' && --comment == 0) one.push_back(' ');
        continue;
      }
      if (quoted) {
        one.push_back(c);
        if (c == '\\' && i + 1 < value.size()) one.push_back(value[++i]);
        else if (c == '"') quoted = false;
        continue;
      }
      if (c == '(') {
        comment = 1;
        continue;
      }
      if (c == '"') {
        quoted = true;
      } else if (c == '<') {
        in_angle = true;
        angle = one.size();
      } else if (c == '>') {
        in_angle = false;
      }
      if (c != ',' || in_angle) {
        one.push_back(c);
        continue;
      }
    }
    std::string_view address = one;
    if (angle != std::string::npos) {
      address = address.substr(angle);
      if (const size_t close = address.find('>'); close != std::string_view::npos) address = address.substr(0, close + 1);
    }
    if (address.size() <= kMaxParsedFieldBytes) {
      if (std::optional<std::string> addr = first_mailbox(std::string(address).c_str())) return addr;
    }
    one.clear();
    angle = std::string::npos;
    in_angle = false;
  }
  return std::nullopt;
}

// The header's value unfolded, as it came.
std::optional<std::string> unfolded_value(GMimeObject* part, const char* header, const WholeValues& whole) {
  GMimeHeader* h = last_header(part, header);
  if (!h) return std::nullopt;
  const auto given = whole.find(g_mime_header_get_offset(h));
  const char* raw = given != whole.end() ? given->second.c_str() : g_mime_header_get_raw_value(h);
  if (!raw) return std::nullopt;
  return take_gstring(g_mime_utils_header_unfold(raw));
}

std::optional<std::string> disposition_parameter(GMimeObject* part, const char* name, const WholeValues& whole) {
  const std::optional<std::string> value = unfolded_value(part, "Content-Disposition", whole);
  return value ? header_parameter(*value, name) : std::nullopt;
}

std::optional<std::string> content_type_parameter(GMimeObject* part, const char* name, const WholeValues& whole) {
  const std::optional<std::string> value = unfolded_value(part, "Content-Type", whole);
  return value ? header_parameter(*value, name) : std::nullopt;
}

std::optional<MailAttachment> attachment_of(GMimeObject* part, const WholeValues& whole) {
  if (GMIME_IS_MULTIPART(part)) return std::nullopt;
  MailAttachment a;
  a.mime_type = last_header(part, "Content-Type") ? content_type_of(part) : "application/octet-stream";
  a.bytes = decoded_content(part);
  if (a.bytes.empty()) return std::nullopt;
  std::optional<std::string> name = disposition_parameter(part, "filename", whole);
  if (!name) name = content_type_parameter(part, "name", whole);
  if (name) a.file_name = std::move(*name);
  if (a.file_name.empty()) {
    a.file_name = starts_with(a.mime_type, "image/") ? "Bild." + a.mime_type.substr(6) : kAttachmentNameText;
  }
  if (GMimeHeader* cid = last_header(part, "Content-ID")) {
    const char* v = g_mime_header_get_value(cid);
    std::string_view id = trim_ws(v ? std::string_view(v) : std::string_view());
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    a.content_id = utf8_lossy(id);
  }
  return a;
}

// The Message-ID without angle brackets; none when the message has no
// usable one.
std::optional<std::string> message_id_of(const OwnFields& own) {
  if (!own.message_id) return std::nullopt;
  const char* raw = own.message_id->c_str();
  std::string id = take_gstring(g_mime_utils_decode_message_id(raw));
  if (id.empty()) {
    std::string_view v = trim_ws(raw);
    while (!v.empty() && v.front() == '<') v.remove_prefix(1);
    while (!v.empty() && v.back() == '>') v.remove_suffix(1);
    id = std::string(trim_ws(v));
  }
  if (id.empty() || id.size() > kMaxMessageIdBytes) return std::nullopt;
  return utf8_lossy(id);
}

std::string subject_of(const OwnFields& own) {
  if (!own.subject) return {};
  const std::string value = take_gstring(g_mime_utils_header_unfold(own.subject->c_str()));
  return std::string(trim_ws(decode_header_text(value)));
}

GMimeMessage* parse(std::string_view text) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  return g_mime_parser_construct_message(parser.p, nullptr);
}

}  // namespace

std::string unicode_lower(std::string_view utf8) { return lower(utf8_lossy(utf8)); }

std::string mail_unreadable_reason(std::string_view raw) {
  if (count_parts(raw) > kMaxParts) return "nicht lesbar: zu viele MIME-Teile";
  return "nicht lesbar";
}

std::string mail_text_to_html(std::string_view text) {
  return "<p>" + replace_all(escape_html(trim_ws(text)), "\n", "<br>") + "</p>";
}

SubjectParts parse_subject(std::string_view subject, int64_t today_ms) {
  SubjectParts out;
  const std::vector<std::string_view> words = split_words(subject);
  size_t first_marker = words.size();
  while (first_marker > 0 && is_marker(words[first_marker - 1])) --first_marker;
  for (size_t i = 0; i < first_marker; ++i) {
    if (i) out.title += ' ';
    out.title += words[i];
  }
  if (out.title.empty()) out.title = "E-Mail";

  const std::optional<Day> today = local_day(today_ms);
  std::optional<Day> reminder;
  bool reminder_marker = false;
  for (size_t i = first_marker; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const std::string_view rest = w.substr(1);
    if (w[0] == '#') {
      out.tag_names.push_back(*tag_named(w));
    } else if (w[0] == '@') {
      out.notebook_name = replace_all(rest, "_", " ");
    } else {
      reminder_marker = true;
      const std::string key = lower(rest);
      int plus = 0;
      std::optional<Day> day;
      if (key.empty() || key == "heute" || key == "today") plus = 0;
      else if (key == "morgen" || key == "tomorrow") plus = 1;
      else if (key == "übermorgen") plus = 2;
      else day = parse_date(key);
      if (!day && today) day = civil_from_days(days_from_civil(*today) + plus);
      reminder = day;
    }
  }
  if (reminder_marker && reminder) out.reminder_at = nine_o_clock(*reminder);
  return out;
}

std::optional<ParsedMail> mail_to_note_html(std::string_view raw) {
  const ParserText given = scan_message(raw);
  if (given.parts > kMaxParts) return std::nullopt;
  const WholeValues& whole = given.whole;
  // Too much for the parser: the note says so and holds the mail as it came.
  const bool whole_mail = given.header_bytes > kMaxParsedHeaderBytes;
  Ref<GMimeMessage> msg(whole_mail ? nullptr : parse(given.text));
  if (!whole_mail && !msg.p) return std::nullopt;
  ParsedMail out;

  SubjectParts subject = parse_subject(subject_of(given.own), now_ms());
  out.note_title = std::move(subject.title);
  out.tag_names = std::move(subject.tag_names);
  out.notebook_name = std::move(subject.notebook_name);
  out.reminder_at = subject.reminder_at;
  out.sender = sender_of(given.own);
  out.message_id = message_id_of(given.own);
  if (whole_mail) {
    MailAttachment file{"E-Mail.eml", "message/rfc822", std::string(raw), std::nullopt};
    out.body_html = "<p><em>Die Kopfzeilen dieser E-Mail sind zu umfangreich für eine Notiz. Die ganze E-Mail liegt "
                    "als Anhang „" + file.file_name + "“ bei.</em></p>";
    out.files.push_back(std::move(file));
    return out;
  }

  // Every inline text part in order: the HTML list when it holds HTML,
  // otherwise the text list with HTML parts as their text.
  const BodyLists lists = body_lists(msg.p, whole);
  const bool has_html = std::any_of(lists.html.begin(), lists.html.end(),
                                    [](GMimeObject* p) { return content_type_of(p) == "text/html"; });
  size_t elements_left = kMaxHtmlElements;
  std::vector<MailAttachment> whole_html;
  for (GMimeObject* part : has_html ? lists.html : lists.text) {
    const std::string type = content_type_of(part);
    if (type == "text/html") {
      std::string html = decoded_content(part);
      const html::ElementBudget budget = html::element_budget(html, elements_left);
      elements_left -= budget.elements;
      const std::string_view kept = std::string_view(html).substr(0, budget.end);
      out.body_html += has_html ? html_body(kept) : text_body(html_to_text(sanitize_html(kept)));
      if (budget.end < html.size()) {
        MailAttachment file;
        file.file_name = whole_html.empty() ? "E-Mail.html" : "E-Mail " + std::to_string(whole_html.size() + 1) + ".html";
        file.mime_type = "text/html";
        // The byte order mark makes a browser read it as UTF-8, whatever its meta element says.
        file.bytes = "\xEF\xBB\xBF" + std::move(html);
        out.body_html += "<p><em>Diese E-Mail ist zu umfangreich für eine Notiz, hier steht nur ihr Anfang. Die ganze "
                         "E-Mail liegt als Anhang „" + file.file_name + "“ bei.</em></p>";
        whole_html.push_back(std::move(file));
      }
    } else if (type == "text/plain") {
      out.body_html += text_body(decoded_content(part));
    }
  }

  for (GMimeObject* part : lists.attachments) {
    if (auto a = attachment_of(part, whole)) out.files.push_back(std::move(*a));
  }
  for (MailAttachment& file : whole_html) out.files.push_back(std::move(file));
  return out;
}

namespace {

// The message's own header fields; the body is not needed to name it.
OwnFields own_fields(std::string_view raw) {
  for (std::string_view end : {"\r\n\r\n", "\n\n"}) {
    if (const size_t at = raw.find(end); at != std::string_view::npos) {
      raw = raw.substr(0, at + end.size());
      break;
    }
  }
  return scan_message(raw).own;
}

}  // namespace

std::string mail_subject(std::string_view raw) { return subject_of(own_fields(raw)); }

std::optional<std::string> mail_sender(std::string_view raw) { return sender_of(own_fields(raw)); }

}  // namespace pelvarix
