// Fuzz target for the ENEX reader and the ENML rewriting. The input,
// decoded as UTF-8 like an imported file, is read once whole and once in
// tiny pieces; both readings must agree (the same notes or the same
// failure). Every note body is rewritten and sanitised, and decoded
// resources must match their MD5.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/enex/enml.h"
#include "core/enex/format.h"
#include "core/enex/reader.h"
#include "core/enex/xml_pull.h"
#include "core/html/html.h"
#include "core/util/unicode.h"

namespace {

using namespace pelvarix;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "enex_fuzz: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// Hands out the text a few characters at a time; like the program's own
// sources it refuses a UTF-16 or UTF-32 start first.
class PieceSource : public enex::TextSource {
 public:
  PieceSource(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  StoreResult<bool> read(std::string& out) override {
    if (at_ >= text_.size()) return false;
    if (at_ == 0) {
      if (auto wide = enex::wide_encoding(text_.substr(0, 4))) {
        return Err{StoreError::import(enex::wide_encoding_text(*wide))};
      }
    }
    size_t end = std::min(text_.size(), at_ + piece_);
    while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
    out.append(text_.substr(at_, end - at_));
    at_ = end;
    return true;
  }
  uint64_t consumed() const override { return at_; }
  uint64_t total() const override { return text_.size(); }

 private:
  std::string_view text_;
  size_t piece_;
  size_t at_ = 0;
};

std::string summary(const enex::EnexNote& n) {
  std::string s = n.title + "\x01" + n.content + "\x01" + n.source_url.value_or("-") + "\x01" +
                  std::to_string(n.created.value_or(-1)) + std::to_string(n.updated.value_or(-1)) +
                  std::to_string(n.reminder.value_or(-1));
  for (const auto& t : n.tags) s += "\x02" + t;
  for (const auto& r : n.resources) s += "\x03" + r.data + "\x04" + r.mime + "\x04" + r.file_name + "\x04" + r.md5;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = utf8_lossy(raw);
  auto whole = enex::read_enex(text);

  const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  PieceSource source(text, piece);
  enex::EnexReader reader(source);
  std::vector<std::string> pieces;
  bool failed = false;
  std::string error;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      failed = true;
      error = next.error().error.text();
      break;
    }
    if (!next.value()) break;
    pieces.push_back(summary(*next.value()));
  }
  if (whole.ok() == failed) fail("whole and piecewise reading disagree on failure", raw);
  if (failed) {
    if (whole.error().text() != error) fail("different failure texts", raw);
    return 0;
  }
  if (whole->size() != pieces.size()) fail("different note counts", raw);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& note = (*whole)[i];
    if (summary(note) != pieces[i]) fail("different notes", raw);
    for (const auto& r : note.resources) {
      if (static_cast<int64_t>(r.data.size()) != r.size) fail("resource size", raw);
    }
    enex::MediaIndex media;
    for (const auto& r : note.resources) media[r.md5] = enex::MediaEntry{"id-1", r.file_name, r.mime};
    const std::string body = sanitize_html(enex::rewrite_enml(note.content, media));
    if (sanitize_html(body) != body) fail("sanitised body changes when sanitised again", raw);
  }
  (void)enex::parse_enex_date(text);
  auto decoded = enex::base64_decode(text);
  if (decoded && enex::base64_decode(enex::base64_encode(*decoded)) != decoded) fail("base64 round trip", raw);
  return 0;
}
