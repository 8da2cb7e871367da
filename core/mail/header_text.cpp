#include "core/mail/header_text.h"

#include <iconv.h>

#include <cstdint>
#include <map>

#include "core/util/charsets.h"
#include "core/util/escapes.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

bool linear_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool only_linear_space(std::string_view s) {
  for (const char c : s) {
    if (!linear_space(c)) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The set a label names, read as the bodies read it: the sets browsers know
// by their tables, the others (and those browsers refuse) by the system's
// converter of that name when it has one, else as text without a label.
class WordSet {
 public:
  explicit WordSet(std::string_view label) {
    known_ = label.empty() ? std::nullopt : mail_charset_for_label(label);
    if (known_ && known_->kind != Charset::Kind::Replacement) return;
    known_.reset();
    if (label.empty() || label.find('/') != std::string_view::npos) return;
    std::string name(label);
    const iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    iconv_close(cd);
    converter_ = std::move(name);
  }

  std::string decode(std::string_view bytes) const {
    if (known_) return decode_charset(bytes, *known_);
    if (!converter_.empty()) return decode_charset(bytes, Charset{"", converter_, Charset::Kind::MultiByte, {}});
    return decode_unlabelled(bytes);
  }

  // Whether the bytes of adjacent words in this set decode as one text, so
  // that a character a sender split between two words stays whole. Sets
  // with escapes or byte order marks decode word by word.
  bool joins(const WordSet& next) const {
    const auto stateless = [](const std::optional<Charset>& c) {
      return c && (c->kind == Charset::Kind::Utf8 || c->kind == Charset::Kind::SingleByte ||
                   c->kind == Charset::Kind::MultiByte);
    };
    return stateless(known_) && stateless(next.known_) && known_->name == next.known_->name;
  }

 private:
  std::optional<Charset> known_;
  std::string converter_;
};

// Bytes in the set the label names.
std::string decode_in(std::string_view bytes, std::string_view label) { return WordSet(label).decode(bytes); }

// Base64 with or without padding; a pad ends a quantum, as where two
// encoded texts were run together, and blanks are skipped. Nothing for a
// character outside the alphabet.
std::optional<std::string> base64_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      bits = 0;
      count = 0;
      continue;
    } else if (linear_space(c)) {
      continue;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

// Q encoding: "_" is a blank, "=" and two hex digits a byte; an "=" without
// them stays.
std::string q_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct EncodedWord {
  size_t end;              // just after its "?="
  std::string_view label;  // without a language
  std::string bytes;
};

// The next "?" from `from` on, or npos when the text ends first or, where
// blanks are not allowed, a blank comes first.
size_t question_mark(std::string_view s, size_t from, bool blanks) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '?') return i;
    if (!blanks && linear_space(s[i])) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// The encoded word =?label?B|Q?text?= that starts at `at`, if it is one.
// Each part ends at the next "?", so the scans from all the "=?" of a text
// read each character a few times at most.
std::optional<EncodedWord> encoded_word_at(std::string_view s, size_t at) {
  const size_t label_end = question_mark(s, at + 2, false);
  if (label_end == std::string_view::npos || label_end == at + 2 || label_end + 2 >= s.size()) return std::nullopt;
  const char encoding = ascii_lower(s[label_end + 1]);
  if ((encoding != 'b' && encoding != 'q') || s[label_end + 2] != '?') return std::nullopt;
  // Some senders leave blanks in the text; readers take them.
  const size_t text_end = question_mark(s, label_end + 3, true);
  if (text_end == std::string_view::npos || text_end + 1 >= s.size() || s[text_end + 1] != '=') return std::nullopt;
  std::string_view label = s.substr(at + 2, label_end - at - 2);
  // RFC 2231 lets a language follow the set after "*".
  label = label.substr(0, label.find('*'));
  const std::string_view text = s.substr(label_end + 3, text_end - label_end - 3);
  EncodedWord word{text_end + 2, label, {}};
  if (encoding == 'q') {
    word.bytes = q_bytes(text);
  } else if (std::optional<std::string> bytes = base64_bytes(text)) {
    word.bytes = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return word;
}

}  // namespace

std::string decode_header_text(std::string_view value) {
  // Encoded words are ASCII, so the 8-bit text around them can be read first.
  const std::string text = is_valid_utf8(value) ? std::string(value) : decode_unlabelled(value);
  const std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  // Bytes of the last encoded words that decode together.
  std::string run;
  const WordSet* run_set = nullptr;
  // Each label is looked up once.
  std::map<std::string, WordSet> sets;
  const auto flush = [&] {
    if (!run_set) return;
    out += run_set->decode(run);
    run.clear();
    run_set = nullptr;
  };
  size_t pos = 0;           // what is not yet in `out`
  bool after_word = false;  // whether an encoded word ends at `pos`
  for (size_t at = s.find("=?"); at != std::string_view::npos; at = s.find("=?", at + 2)) {
    std::optional<EncodedWord> word = encoded_word_at(s, at);
    if (!word) continue;
    const std::string_view between = s.substr(pos, at - pos);
    if (!after_word || !only_linear_space(between)) {
      flush();
      out += between;
    }
    std::string key(word->label);
    for (char& c : key) c = ascii_lower(c);
    auto known = sets.find(key);
    if (known == sets.end()) known = sets.emplace(std::move(key), WordSet(word->label)).first;
    const WordSet& set = known->second;
    if (!run_set || !run_set->joins(set)) {
      flush();
      run_set = &set;
    }
    run += word->bytes;
    pos = word->end;
    at = pos - 2;
    after_word = true;
  }
  flush();
  out += s.substr(pos);
  return utf8_lossy(out);
}

std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  struct Section {
    std::string value;
    bool extended;
  };
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::map<unsigned, Section> sections;
  // Each "attribute=value" between semicolons outside quotes.
  size_t i = 0;
  while (i < value.size()) {
    const size_t start = i;
    std::string unquoted;
    bool quoted = false;
    bool was_quoted = false;
    size_t eq = std::string_view::npos;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quoted) {
        if (c == '\\' && i + 1 < value.size()) unquoted.push_back(value[++i]);
        else if (c == '"') quoted = false;
        else unquoted.push_back(c);
        continue;
      }
      if (c == ';') break;
      if (eq == std::string_view::npos) {
        if (c == '=') eq = i;
        continue;
      }
      if (c == '"' && !was_quoted) {
        quoted = was_quoted = true;
        unquoted.clear();
      } else if (!was_quoted) {
        unquoted.push_back(c);
      }
    }
    ++i;  // past the ";"
    if (eq == std::string_view::npos) continue;
    std::string attr(trim_ws(value.substr(start, eq - start)));
    for (char& c : attr) c = ascii_lower(c);
    std::string v = was_quoted ? unquoted : std::string(trim_ws(unquoted));
    const std::string_view a = attr;
    if (a.size() < name.size() || a.substr(0, name.size()) != name) continue;
    std::string_view rest = a.substr(name.size());
    if (rest.empty()) {
      if (!plain) plain = std::move(v);
    } else if (rest == "*") {
      if (!extended) extended = std::move(v);
    } else if (rest[0] == '*') {
      rest.remove_prefix(1);
      const bool ext = rest.ends_with('*');
      if (ext) rest.remove_suffix(1);
      // More sections than this are not looked for.
      if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
      if (rest.size() > 1 && rest[0] == '0') continue;
      sections.try_emplace(static_cast<unsigned>(std::stoul(std::string(rest))), Section{std::move(v), ext});
    }
  }
  // charset'language'text; the language is not needed.
  const auto split_label = [](std::string_view v, std::string_view& label) {
    const size_t first = v.find('\'');
    const size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    if (second == std::string_view::npos) return v;
    label = v.substr(0, first);
    return v.substr(second + 1);
  };
  if (extended) {
    std::string_view label;
    const std::string_view text = split_label(*extended, label);
    return utf8_lossy(decode_in(percent_decode_lenient(text), label));
  }
  if (sections.count(0)) {
    std::string bytes;
    std::string_view label;
    const bool labelled = sections[0].extended;
    unsigned n = 0;
    for (auto it = sections.begin(); it != sections.end() && it->first == n; ++it, ++n) {
      std::string_view v = it->second.value;
      if (n == 0 && labelled) v = split_label(v, label);
      bytes += it->second.extended ? percent_decode_lenient(v) : std::string(v);
    }
    return labelled ? utf8_lossy(decode_in(bytes, label)) : decode_header_text(bytes);
  }
  if (plain) return decode_header_text(*plain);
  return std::nullopt;
}

}  // namespace pelvarix
