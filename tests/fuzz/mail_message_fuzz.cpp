// Fuzz target for the message to note conversion. Aborts when a result
// breaks what the mail import relies on: a title, names and contents that
// are never empty, valid UTF-8 in every text, and HTML without script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mail/message.h"
#include "core/util/unicode.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "mail_message_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_text(const char* what, std::string_view s) {
  if (!pelvarix::is_valid_utf8(s)) fail(what, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)pelvarix::mail_subject(raw);
  const auto parsed = pelvarix::mail_to_note_html(raw);
  if (!parsed) return 0;
  if (parsed->note_title.empty()) fail("empty title", raw);
  check_text("title", parsed->note_title);
  check_text("body", parsed->body_html);
  if (parsed->body_html.find("<script") != std::string::npos) fail("script in the body", parsed->body_html);
  for (const auto& tag : parsed->tag_names) check_text("tag", tag);
  if (parsed->notebook_name) check_text("notebook", *parsed->notebook_name);
  if (parsed->sender) check_text("sender", *parsed->sender);
  for (const auto& f : parsed->files) {
    if (f.file_name.empty()) fail("empty file name", raw);
    if (f.bytes.empty()) fail("empty attachment", raw);
    check_text("file name", f.file_name);
    check_text("mime type", f.mime_type);
    if (f.content_id) check_text("content id", *f.content_id);
  }
  return 0;
}
