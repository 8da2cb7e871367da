// Attachment and tag names and the import's part files: plain functions
// that need no store, so the server and the readers link them without it.
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/util/ids.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix {

std::string attachment_name(std::string_view name) {
  const std::string visible = name_without_invisible(name);
  const std::string_view trimmed = trim_ws(visible);
  return shows_something(trimmed) ? std::string(trimmed) : std::string(kAttachmentNameText);
}

std::string clean_tag_name(std::string_view name) {
  std::string visible = name_without_invisible(name);
  for (;;) {
    std::string_view t = trim_ws(visible);
    // The "#" of a keycap ("#" U+FE0F U+20E3) stays.
    const size_t before = t.size();
    while (!t.empty() && t.front() == '#' && !t.substr(1).starts_with("\uFE0F") &&
           !t.substr(1).starts_with("\u20E3")) {
      t.remove_prefix(1);
    }
    if (t.size() == before) {
      visible = std::string(t);
      break;
    }
    // Again from the start: what follows a "#" may be blanks, another "#"
    // or a character that showed nothing only beside the "#".
    visible = name_without_invisible(t);
  }
  return shows_something(visible) ? visible : std::string();
}

std::filesystem::path new_import_part_path(const std::filesystem::path& attachments_dir) {
  return attachments_dir / (".enex-" + new_id() + ".part");
}

bool is_import_part_name(std::string_view file_name) {
  return file_name.size() > 11 && file_name.starts_with(".enex-") && file_name.ends_with(".part");
}

}  // namespace pelvarix
