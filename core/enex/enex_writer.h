// Writing notes as an ENEX document, one note at a time, to a byte sink.
// Attachment files are read and Base64-encoded in chunks, so neither the
// document nor a whole attachment is ever held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/enex/format.h"
#include "core/store/records.h"
#include "core/store/store.h"
#include "core/util/result.h"

namespace pelvarix::enex {

inline constexpr const char* kExportDtd = "http://xml.evernote.com/pub/evernote-export4.dtd";
inline constexpr const char* kEnmlDtd = "http://xml.evernote.com/pub/enml2.dtd";

// Where the document goes. A sink that failed stays failed.
class Sink {
 public:
  virtual ~Sink() = default;
  // False when the bytes could not be written; failure() says why.
  virtual bool write(std::string_view bytes) = 0;
  virtual const std::string& failure() const = 0;
};

// Collects the document in memory (tests and small documents).
class StringSink : public Sink {
 public:
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  const std::string& failure() const override { return none_; }
  std::string text;

 private:
  std::string none_;
};

// Text for a field of the note (title, tag, address, MIME type, file name):
// invalid UTF-8 replaced, characters that XML 1.0 does not allow removed,
// & < > " escaped, everything else as it is.
std::string xml_text(std::string_view text);

// The body of an en-note element made from note HTML. Task items (both
// attribute orders, with or without the editor's label and checkbox) become
// a div starting with an en-todo; images, links and audio elements that
// name an attachment (by data-attachment-id or an "att:" address) become
// en-media, or vanish when the attachment has no row; highlight marks
// become spans with a background colour; elements
// that ENML does not know are unwrapped. The result is well-formed XML.
// Never fails.
std::string html_to_enml(Store& store, std::string_view note_html);

// The en-media element for an attachment id, or "" when no row has it or
// the attachment was removed.
std::string en_media_tag(Store& store, const std::string& attachment_id);

// Writes one document: begin(), write_note() per note, finish(). The first
// failure ends the document; its text is the store error's display text or
// the sink's failure.
class EnexWriter {
 public:
  using Status = Result<void, std::string>;

  EnexWriter(Store& store, Sink& out) : store_(store), out_(out) {}

  // The declaration, DOCTYPE and en-export start tag; reads the tag names.
  Status begin(int64_t export_ms);
  Status write_note(const Note& note);
  // The en-export end tag.
  Status finish();

 private:
  Status put(std::string_view bytes);
  // Appends the resource of one attachment file; a file that cannot be
  // opened is left out.
  Status write_resource(const Attachment& a);

  Store& store_;
  Sink& out_;
  std::unordered_map<std::string, std::string> tag_names_;
};

}  // namespace pelvarix::enex
