#include "core/enex/reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/util/escapes.h"
#include "core/util/ids.h"
#include "core/util/number_text.h"
#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace fs = std::filesystem;

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string xml_error_text(uint64_t pos, const std::string& detail) {
  return "XML-Fehler an Position " + format_number(static_cast<int64_t>(pos)) + ": " + detail;
}

namespace {

// The MD5 of zero bytes: the hash of a resource whose data is empty.
constexpr const char* kMd5OfNothing = "d41d8cd98f00b204e9800998ecf8427e";

constexpr size_t kFlushBytes = 1 << 20;

std::string hex(const unsigned char* digest, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0xF]);
  }
  return out;
}

// The text a reference stands for: the five XML entities, numeric
// references to characters XML allows, and "&nbsp;" as a space as older
// exports write it. Anything else stays as written.
std::string decode_reference(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (const auto& [from, to] : kNamed) {
    if (name == from) return std::string(to);
  }
  const std::string whole = "&" + std::string(name) + ";";
  if (const auto ref = numeric_reference(whole, ReferenceRules::Xml); ref && ref->length == whole.size()) {
    std::string out;
    utf8_append(out, ref->code);
    return out;
  }
  return whole;
}

bool http_url(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

// The decoding of the open resource's data text.
struct EnexReader::Data {
  Base64Decoder decoder;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  std::string pending;  // decoded bytes not yet written (all of them in memory mode)
  int fd = -1;
  bool live = false;  // text of a data element arrived since the last tag

  ~Data() {
    EVP_MD_CTX_free(md5);
    close_file();
  }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

EnexReader::EnexReader(TextSource& source, std::optional<fs::path> spill_dir, size_t text_limit)
    : source_(source),
      xml_(source),
      spill_dir_(std::move(spill_dir)),
      text_limit_(text_limit),
      data_(std::make_unique<Data>()) {}

EnexReader::~EnexReader() = default;

StoreStatus EnexReader::open_resource() {
  data_->close_file();
  data_->live = false;
  data_->pending.clear();
  resource_.emplace();
  return {};
}

void EnexReader::on_start(std::string_view name, uint64_t pos) {
  if (name == "note") {
    note_.emplace();
    note_->number = ++notes_seen_;
    note_->position = pos;
    note_depth_ = xml_.open().size() - 1;
  } else if (name == "resource") {
    (void)open_resource();
  }
}

StoreStatus EnexReader::on_text(std::string_view text) {
  if (collecting_) {
    if (text_.size() + text.size() > text_limit_) {
      if (note_) note_->too_large = true;
      collecting_ = false;
      text_.clear();
    } else {
      text_.append(text);
    }
  }
  if (!resource_ || xml_.open().empty() || xml_.open().back() != "data") return {};
  Data& d = *data_;
  if (!d.live) {
    d.live = true;
    d.decoder.reset();
    d.pending.clear();
    EVP_DigestInit_ex(d.md5, EVP_md5(), nullptr);
    if (spill_dir_) {
      if (resource_->file.empty()) {
        resource_->file = TempFile(new_import_part_path(*spill_dir_));
        d.close_file();
      }
      if (d.fd < 0) {
        d.fd = ::open(resource_->file.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (d.fd < 0) return Err{StoreError::io(errno)};
      } else if (::ftruncate(d.fd, 0) != 0 || ::lseek(d.fd, 0, SEEK_SET) != 0) {
        return Err{StoreError::io(errno)};
      }
    }
  }
  if (d.decoder.failed()) return {};
  d.decoder.feed(text, d.pending);
  if (spill_dir_ && d.pending.size() >= kFlushBytes && !d.decoder.failed()) {
    EVP_DigestUpdate(d.md5, d.pending.data(), d.pending.size());
    size_t done = 0;
    while (done < d.pending.size()) {
      const ssize_t n = ::write(d.fd, d.pending.data() + done, d.pending.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{StoreError::io(errno)};
      }
      done += static_cast<size_t>(n);
    }
    resource_->size += static_cast<int64_t>(d.pending.size());
    d.pending.clear();
  }
  return {};
}

StoreStatus EnexReader::on_end(std::string_view name) {
  const std::vector<std::string>& path = xml_.open();
  const std::string_view parent = path.empty() ? std::string_view() : std::string_view(path.back());
  const std::string text = std::move(text_);
  text_.clear();
  if (resource_) {
    if (name == "resource") {
      // Start writing the bytes out now; the import waits for them later.
      if (data_->fd >= 0) ::sync_file_range(data_->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      data_->close_file();
      if (note_) note_->resources.push_back(std::move(*resource_));
      resource_.reset();
    } else if (name == "data") {
      Data& d = *data_;
      const bool had_text = d.live;
      d.live = false;
      EnexResource& r = *resource_;
      if (!had_text || !d.decoder.finish()) {
        // No text or not valid Base64: empty data.
        r.unreadable = had_text;
        d.pending.clear();
        r.data.clear();
        r.size = 0;
        r.md5 = kMd5OfNothing;
        if (d.fd >= 0 && ::ftruncate(d.fd, 0) != 0) return Err{StoreError::io(errno)};
      } else {
        r.unreadable = false;
        EVP_DigestUpdate(d.md5, d.pending.data(), d.pending.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(d.md5, digest, &len);
        r.md5 = hex(digest, len);
        if (spill_dir_) {
          size_t done = 0;
          while (done < d.pending.size()) {
            const ssize_t n = ::write(d.fd, d.pending.data() + done, d.pending.size() - done);
            if (n < 0) {
              if (errno == EINTR) continue;
              return Err{StoreError::io(errno)};
            }
            done += static_cast<size_t>(n);
          }
          r.size += static_cast<int64_t>(d.pending.size());
          d.pending.clear();
        } else {
          r.data = std::move(d.pending);
          r.size = static_cast<int64_t>(r.data.size());
          d.pending.clear();
        }
      }
    } else if (name == "mime") {
      resource_->mime = std::string(trim_ws(text));
    } else if (name == "file-name") {
      resource_->file_name = std::string(trim_ws(text));
    }
    return {};
  }
  if (!note_) return {};
  EnexNote& n = *note_;
  if (name == "note") {
    done_ = std::move(n);
    note_.reset();
  } else if (name == "title") {
    if (parent == "note") n.title = std::string(trim_ws(text));
  } else if (name == "content") {
    n.content = text;
  } else if (name == "created") {
    n.created = parse_enex_date(text);
  } else if (name == "updated") {
    n.updated = parse_enex_date(text);
  } else if (name == "reminder-time") {
    n.reminder = parse_enex_date(text);
  } else if (name == "source-url") {
    // Only the note's own attributes name its source, and only web pages.
    if (parent == "note-attributes") {
      const std::string_view url = trim_ws(text);
      if (url.empty() || !http_url(url)) {
        n.source_url.reset();
      } else {
        n.source_url = std::string(url);
      }
    }
  } else if (name == "tag") {
    const std::string_view tag = trim_ws(text);
    if (!tag.empty()) n.tags.emplace_back(tag);
  }
  return {};
}

EnexReadError EnexReader::fail(const XmlError& e) {
  EnexReadError out;
  out.error = e.io ? *e.io : StoreError::import(xml_error_text(e.pos, e.detail));
  if (note_) {
    out.in_note = true;
    out.note_title = note_->title;
    out.note_number = note_->number;
  }
  return out;
}

Result<std::optional<EnexNote>, EnexReadError> EnexReader::next() {
  static const auto wanted = [](std::string_view top, bool resource, bool note) {
    if (resource) return top == "mime" || top == "file-name";
    if (!note) return false;
    return top == "title" || top == "content" || top == "created" || top == "updated" ||
           top == "reminder-time" || top == "source-url" || top == "tag";
  };
  for (;;) {
    auto token = xml_.next();
    if (!token.ok()) return Err{fail(token.error())};
    const XmlToken& t = token.value();
    StoreStatus handled;
    switch (t.kind) {
      case XmlKind::EndOfInput:
        if (note_) cut_note_ = CutNote{note_->number, note_->title};
        note_.reset();
        resource_.reset();
        data_->close_file();
        return std::optional<EnexNote>{};
      case XmlKind::Start:
        if (root_.empty()) root_ = std::string(t.value);
        data_->live = false;
        on_start(t.value, t.pos);
        text_.clear();
        break;
      case XmlKind::End:
        handled = on_end(t.value);
        data_->live = false;
        break;
      case XmlKind::Text:
      case XmlKind::CData:
        handled = on_text(t.value);
        break;
      case XmlKind::Ref: {
        handled = on_text(decode_reference(t.value));
        break;
      }
      case XmlKind::Empty:
        break;
    }
    if (!handled.ok()) {
      EnexReadError e;
      e.error = std::move(handled).error();
      return Err{std::move(e)};
    }
    if (t.kind == XmlKind::Start || t.kind == XmlKind::End) {
      const auto& path = xml_.open();
      collecting_ = !path.empty() && wanted(path.back(), resource_.has_value(), note_.has_value());
    }
    if (done_) {
      std::optional<EnexNote> out = std::move(done_);
      done_.reset();
      return out;
    }
  }
}

Result<bool, EnexReadError> EnexReader::skip_note() {
  const size_t depth = note_depth_;
  note_.reset();
  resource_.reset();
  data_->close_file();
  data_->live = false;
  text_.clear();
  collecting_ = false;
  auto recovered = xml_.recover_after("note", depth);
  if (!recovered.ok()) return Err{fail(recovered.error())};
  return recovered.value();
}

StoreResult<std::vector<EnexNote>> read_enex(std::string_view text) {
  StringSource source(text);
  EnexReader reader(source);
  std::vector<EnexNote> notes;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) return Err{std::move(next).error().error};
    if (!next.value()) return notes;
    notes.push_back(std::move(*next.value()));
  }
}

}  // namespace pelvarix::enex
