#include "core/enex/xml_pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace {

constexpr size_t kPiece = 1 << 20;
// Tags longer than this are refused, so one tag cannot fill the memory.
constexpr size_t kMaxTag = 1 << 20;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name.
bool name_end(char c) { return space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

bool name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int utf8_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
    // A maximal invalid subpart never holds an ASCII byte, so runs of
    // non-ASCII bytes decode on their own.
    if (j > i) out += utf8_lossy(bytes.substr(i, j - i));
    i = j;
  }
}

std::optional<std::string_view> wide_encoding(std::string_view head) {
  auto at = [&](size_t i) -> int { return i < head.size() ? static_cast<unsigned char>(head[i]) : -1; };
  if ((at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) ||
      (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF)) {
    return "UTF-32";
  }
  if ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) == 0xFE && at(1) == 0xFF)) return "UTF-16";
  // Without a mark, only the patterns XML gives its first characters: "<"
  // in UTF-32, "<?" of the declaration in UTF-16. Other zero bytes are no
  // sign of either.
  if ((at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == '<') ||
      (at(0) == '<' && at(1) == 0 && at(2) == 0 && at(3) == 0)) {
    return "UTF-32";
  }
  if ((at(0) == 0 && at(1) == '<' && at(2) == 0 && at(3) == '?') ||
      (at(0) == '<' && at(1) == 0 && at(2) == '?' && at(3) == 0)) {
    return "UTF-16";
  }
  return std::nullopt;
}

std::string wide_encoding_text(std::string_view encoding) {
  return "Die Datei ist in " + std::string(encoding) + " kodiert; gelesen wird nur UTF-8";
}

namespace {

StoreStatus refuse_wide(std::string_view head) {
  if (auto wide = wide_encoding(head)) return Err{StoreError::import(wide_encoding_text(*wide))};
  return {};
}

}  // namespace

StoreResult<bool> StringSource::read(std::string& out) {
  if (at_ >= text_.size()) return false;
  if (at_ == 0) PX_TRY(refuse_wide(text_.substr(0, 4)));
  size_t end = std::min(text_.size(), at_ + kPiece);
  // Whole characters only: never end a piece on a continuation byte.
  while (end < text_.size() && end > at_ && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) --end;
  if (end == at_) end = std::min(text_.size(), at_ + kPiece);
  out.append(text_.substr(at_, end - at_));
  at_ = end;
  return true;
}

StoreResult<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{StoreError::io(errno)};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Err{StoreError::io(e)};
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Err{StoreError::io(EISDIR)};
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

StoreResult<bool> FileSource::read(std::string& out) {
  for (;;) {
    chunk_.resize(kPiece);
    ssize_t n;
    do {
      n = ::read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Err{StoreError::io(errno)};
    if (n == 0) {
      if (carry_.empty()) return false;
      append_utf8_lossy(out, carry_);
      carry_.clear();
      return true;
    }
    chunk_.resize(static_cast<size_t>(n));
    if (consumed_ == 0) PX_TRY(refuse_wide(chunk_));
    consumed_ += static_cast<uint64_t>(n);
    std::string bytes = std::move(carry_);
    carry_.clear();
    bytes += chunk_;
    // Keep back a character whose bytes are not all here yet.
    size_t cut = bytes.size();
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if (c >= 0xC0) {
        if (static_cast<size_t>(utf8_length(c)) > back) cut = bytes.size() - back;
        break;
      }
      if (c < 0x80) break;
    }
    carry_ = bytes.substr(cut);
    if (cut == 0) continue;
    append_utf8_lossy(out, std::string_view(bytes).substr(0, cut));
    return true;
  }
}

StoreStatus XmlPull::fill() {
  if (p_ > 0 && (p_ >= buf_.size() / 2 || p_ >= kPiece)) {
    buf_.erase(0, p_);
    base_ += p_;
    p_ = 0;
  }
  PX_ASSIGN(bool more, source_.read(buf_));
  if (!more) eof_ = true;
  return {};
}

Result<bool, XmlError> XmlPull::avail(size_t i) {
  while (p_ + i >= buf_.size()) {
    if (eof_) return false;
    auto filled = fill();
    if (!filled.ok()) return Err{XmlError{offset(), "", std::move(filled).error()}};
  }
  return true;
}

Result<bool, XmlError> XmlPull::has_prefix(std::string_view prefix) {
  PX_ASSIGN(bool ok, avail(prefix.size() - 1));
  if (!ok) return false;
  return std::string_view(buf_).substr(p_, prefix.size()) == prefix;
}

Result<XmlToken, XmlError> XmlPull::next() {
  if (!started_) {
    started_ = true;
    PX_ASSIGN(bool bom, has_prefix("\xEF\xBB\xBF"));
    if (bom) p_ += 3;
  }
  for (;;) {
    if (in_cdata_) {
      const size_t end = buf_.find("]]>", p_);
      if (end != std::string::npos) {
        XmlToken t{XmlKind::CData, std::string_view(buf_).substr(p_, end - p_), base_ + p_};
        p_ = end + 3;
        in_cdata_ = false;
        if (t.value.empty()) continue;
        return t;
      }
      if (buf_.size() - p_ > 2) {
        XmlToken t{XmlKind::CData, std::string_view(buf_).substr(p_, buf_.size() - 2 - p_), base_ + p_};
        p_ = buf_.size() - 2;
        return t;
      }
      if (eof_) return Err{error(cdata_start_, "CDATA-Abschnitt nicht geschlossen")};
      auto filled = fill();
      if (!filled.ok()) return Err{XmlError{offset(), "", std::move(filled).error()}};
      continue;
    }
    PX_ASSIGN(bool any, avail(0));
    if (!any) return XmlToken{XmlKind::EndOfInput, {}, offset()};
    const char c = buf_[p_];
    if (c == '<') {
      PX_ASSIGN(XmlToken t, markup());
      if (t.kind == XmlKind::EndOfInput) continue;  // passed-over markup
      return t;
    }
    if (c == '&') return reference();
    size_t end = buf_.find_first_of("<&", p_);
    if (end == std::string::npos) end = buf_.size();
    XmlToken t{XmlKind::Text, std::string_view(buf_).substr(p_, end - p_), base_ + p_};
    p_ = end;
    return t;
  }
}

Result<XmlToken, XmlError> XmlPull::reference() {
  const uint64_t start = offset();
  const char* bad = "'&' ohne gültige Referenz bis ';'";
  size_t i = 1;
  PX_ASSIGN(bool more, avail(i));
  if (!more) return Err{error(start, bad)};
  if (buf_[p_ + i] == '#') {
    ++i;
    PX_ASSIGN(more, avail(i));
    bool hex = false;
    if (more && buf_[p_ + i] == 'x') {
      hex = true;
      ++i;
    }
    const size_t first = i;
    for (;;) {
      PX_ASSIGN(more, avail(i));
      if (!more) break;
      const char d = buf_[p_ + i];
      if (!(hex ? hex_digit(d) : (d >= '0' && d <= '9')) || i > 64) break;
      ++i;
    }
    if (i == first) return Err{error(start, bad)};
  } else {
    if (!name_start(buf_[p_ + i])) return Err{error(start, bad)};
    for (;;) {
      ++i;
      PX_ASSIGN(more, avail(i));
      if (!more || !name_char(buf_[p_ + i]) || i > 256) break;
    }
  }
  PX_ASSIGN(more, avail(i));
  if (!more || buf_[p_ + i] != ';') return Err{error(start, bad)};
  XmlToken t{XmlKind::Ref, std::string_view(buf_).substr(p_ + 1, i - 1), start};
  p_ += i + 1;
  return t;
}

Result<void, XmlError> XmlPull::skip_past(std::string_view terminator, uint64_t start, const char* what) {
  for (;;) {
    const size_t at = buf_.find(terminator, p_);
    if (at != std::string::npos) {
      p_ = at + terminator.size();
      return {};
    }
    if (eof_) return Err{error(start, what)};
    // Keep only what could begin the terminator.
    if (buf_.size() - p_ >= terminator.size()) p_ = buf_.size() - (terminator.size() - 1);
    auto filled = fill();
    if (!filled.ok()) return Err{XmlError{offset(), "", std::move(filled).error()}};
  }
}

Result<void, XmlError> XmlPull::skip_doctype(uint64_t start) {
  char quote = 0;
  int depth = 0;
  for (;;) {
    PX_ASSIGN(bool more, avail(0));
    if (!more) return Err{error(start, "DOCTYPE nicht geschlossen")};
    const char c = buf_[p_++];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return {};
    }
  }
}

Result<XmlToken, XmlError> XmlPull::markup() {
  const uint64_t start = offset();
  PX_ASSIGN(bool more, avail(1));
  if (!more) return Err{error(start, "'<' am Ende der Eingabe")};
  const char c = buf_[p_ + 1];
  if (c == '/') return end_tag();
  if (c == '?') {
    p_ += 2;
    PX_TRY(skip_past("?>", start, "Verarbeitungsanweisung nicht geschlossen"));
    return XmlToken{};
  }
  if (c == '!') {
    PX_ASSIGN(bool comment, has_prefix("<!--"));
    if (comment) {
      p_ += 4;
      PX_TRY(skip_past("-->", start, "Kommentar nicht geschlossen"));
      return XmlToken{};
    }
    PX_ASSIGN(bool cdata, has_prefix("<![CDATA["));
    if (cdata) {
      p_ += 9;
      in_cdata_ = true;
      cdata_start_ = start;
      return XmlToken{};
    }
    PX_ASSIGN(bool doctype, has_prefix("<!DOCTYPE"));
    if (doctype) {
      p_ += 9;
      PX_TRY(skip_doctype(start));
      return XmlToken{};
    }
    return Err{error(start, "ungültiges Markup nach '<!'")};
  }
  return start_tag();
}

Result<XmlToken, XmlError> XmlPull::start_tag() {
  const uint64_t start = offset();
  const char* unclosed = "Start-Tag nicht geschlossen";
  size_t i = 1;
  if (!name_start(buf_[p_ + i])) return Err{error(start, "ungültiger Elementname")};
  for (;;) {
    ++i;
    if (i > kMaxTag) return Err{error(start, "Start-Tag zu lang")};
    PX_ASSIGN(bool more, avail(i));
    if (!more) return Err{error(start, unclosed)};
    if (name_end(buf_[p_ + i])) break;
  }
  const size_t name_len = i - 1;
  bool empty = false;
  for (;;) {
    if (i > kMaxTag) return Err{error(start, "Start-Tag zu lang")};
    PX_ASSIGN(bool more, avail(i));
    if (!more) return Err{error(start, unclosed)};
    const char c = buf_[p_ + i];
    if (space(c)) {
      ++i;
      continue;
    }
    if (c == '>') break;
    if (c == '/') {
      PX_ASSIGN(more, avail(i + 1));
      if (!more) return Err{error(start, unclosed)};
      if (buf_[p_ + i + 1] != '>') return Err{error(base_ + p_ + i, "'/' ohne '>' im Start-Tag")};
      empty = true;
      ++i;
      break;
    }
    // An attribute: name = "value" or 'value'.
    if (!name_start(c)) return Err{error(base_ + p_ + i, "ungültiges Attribut")};
    while (true) {
      ++i;
      if (i > kMaxTag) return Err{error(start, "Start-Tag zu lang")};
      PX_ASSIGN(more, avail(i));
      if (!more) return Err{error(start, unclosed)};
      if (name_end(buf_[p_ + i])) break;
    }
    for (;;) {
      PX_ASSIGN(more, avail(i));
      if (!more) return Err{error(start, unclosed)};
      if (!space(buf_[p_ + i])) break;
      ++i;
    }
    if (buf_[p_ + i] != '=') return Err{error(base_ + p_ + i, "Attribut ohne Wert")};
    ++i;
    for (;;) {
      PX_ASSIGN(more, avail(i));
      if (!more) return Err{error(start, unclosed)};
      if (!space(buf_[p_ + i])) break;
      ++i;
    }
    const char quote = buf_[p_ + i];
    if (quote != '"' && quote != '\'') return Err{error(base_ + p_ + i, "Attributwert ohne Anführungszeichen")};
    for (;;) {
      ++i;
      if (i > kMaxTag) return Err{error(start, "Start-Tag zu lang")};
      PX_ASSIGN(more, avail(i));
      if (!more) return Err{error(start, unclosed)};
      const char v = buf_[p_ + i];
      if (v == quote) break;
      if (v == '<') return Err{error(base_ + p_ + i, "'<' im Attributwert")};
    }
    ++i;
  }
  std::string_view name = std::string_view(buf_).substr(p_ + 1, name_len);
  p_ += i + 1;
  if (empty) return XmlToken{XmlKind::Empty, name, start};
  open_.emplace_back(name);
  return XmlToken{XmlKind::Start, open_.back(), start};
}

Result<XmlToken, XmlError> XmlPull::end_tag() {
  const uint64_t start = offset();
  const char* unclosed = "End-Tag nicht geschlossen";
  size_t i = 2;
  for (;;) {
    if (i > kMaxTag) return Err{error(start, "End-Tag zu lang")};
    PX_ASSIGN(bool more, avail(i));
    if (!more) return Err{error(start, unclosed)};
    if (name_end(buf_[p_ + i])) break;
    ++i;
  }
  const size_t name_len = i - 2;
  for (;;) {
    if (i > kMaxTag) return Err{error(start, "End-Tag zu lang")};
    PX_ASSIGN(bool more, avail(i));
    if (!more) return Err{error(start, unclosed)};
    if (!space(buf_[p_ + i])) break;
    ++i;
  }
  if (buf_[p_ + i] != '>' || name_len == 0) return Err{error(start, "ungültiges End-Tag")};
  const std::string_view name = std::string_view(buf_).substr(p_ + 2, name_len);
  if (open_.empty()) return Err{error(start, "End-Tag </" + std::string(name) + "> ohne offenes Element")};
  if (open_.back() != name) {
    return Err{error(start, "End-Tag </" + std::string(name) + "> passt nicht zu <" + open_.back() + ">")};
  }
  closed_ = std::move(open_.back());
  open_.pop_back();
  p_ += i + 1;
  return XmlToken{XmlKind::End, closed_, start};
}

Result<bool, XmlError> XmlPull::recover_after(std::string_view name, size_t depth) {
  in_cdata_ = false;
  const std::string probe = "</" + std::string(name);
  for (;;) {
    const size_t at = buf_.find(probe, p_);
    if (at == std::string::npos) {
      if (eof_) {
        p_ = buf_.size();
        return false;
      }
      if (buf_.size() - p_ >= probe.size()) p_ = buf_.size() - (probe.size() - 1);
      auto filled = fill();
      if (!filled.ok()) return Err{XmlError{offset(), "", std::move(filled).error()}};
      continue;
    }
    p_ = at;
    size_t i = probe.size();
    bool matched = false;
    for (;;) {
      PX_ASSIGN(bool more, avail(i));
      if (!more) break;
      const char c = buf_[p_ + i];
      if (c == '>') {
        matched = true;
        break;
      }
      if (!space(c)) break;
      ++i;
    }
    if (matched) {
      p_ += i + 1;
      if (open_.size() > depth) open_.resize(depth);
      return true;
    }
    p_ += 1;
  }
}

}  // namespace pelvarix::enex
