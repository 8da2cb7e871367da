// Attachment names and the import's part files: plain functions that
// need no store, so the server and the readers link them without it.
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

std::filesystem::path new_import_part_path(const std::filesystem::path& attachments_dir) {
  return attachments_dir / (".enex-" + new_id() + ".part");
}

bool is_import_part_name(std::string_view file_name) {
  return file_name.size() > 11 && file_name.starts_with(".enex-") && file_name.ends_with(".part");
}

}  // namespace pelvarix
