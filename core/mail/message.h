// One raw mail message turned into the pieces of a note: title and markers
// from the subject, note HTML from the body, the sender and the attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix {

struct MailAttachment {
  std::string file_name;  // never empty
  std::string mime_type;
  std::string bytes;      // decoded content, never empty
  std::optional<std::string> content_id;  // without angle brackets, may be empty
  bool operator==(const MailAttachment&) const = default;
};

struct ParsedMail {
  std::optional<int64_t> reminder_at;  // ms since the epoch
  std::string note_title;              // never empty
  std::string body_html;
  std::vector<std::string> tag_names;
  std::vector<MailAttachment> files;
  std::optional<std::string> notebook_name;
  std::optional<std::string> sender;   // the address part of From
  std::optional<std::string> message_id;  // without angle brackets
};

// The parts of a note, or none when the message cannot be parsed. "Today"
// for the reminder markers is the local date at now_ms().
std::optional<ParsedMail> mail_to_note_html(std::string_view raw);

// Why mail_to_note_html() read nothing from the message, for the report.
std::string mail_unreadable_reason(std::string_view raw);

// One plain-text paragraph as note HTML: trimmed, escaped, line breaks as <br>.
std::string mail_text_to_html(std::string_view text);

// The subject's markers and title, for a subject already decoded and
// trimmed; `today_ms` is any instant of the local day taken as today. The
// markers are the words at its end; a "#" word whose name would show nothing
// is no marker but a word of the title.
struct SubjectParts {
  std::string title;
  std::vector<std::string> tag_names;  // as tags are named: clean and not too long
  std::optional<std::string> notebook_name;
  std::optional<int64_t> reminder_at;
};
SubjectParts parse_subject(std::string_view subject, int64_t today_ms);

// Full Unicode lower-case mapping of UTF-8 text.
std::string unicode_lower(std::string_view utf8);

// The decoded subject of a message, best effort (empty when it has none or
// cannot be parsed); for naming a message that could not become a note.
std::string mail_subject(std::string_view raw);
// The address part of its From, best effort, for the same purpose.
std::optional<std::string> mail_sender(std::string_view raw);

}  // namespace pelvarix
