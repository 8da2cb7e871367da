#include "app/commands/copy_name.h"

#include "core/export/file_names.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::commands {

std::string attachment_copy_name(std::string_view name) {
  // Invisible characters go first: a NUL would end the name on disk, and
  // direction marks or zero-width ones would hide its real ending.
  std::string out = without_invisible(name);
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  // "" "." and ".." name the folder itself, not a file in it.
  if (out.empty() || out == "." || out == "..") return kAttachmentNameText;
  if (out.size() <= kCopyNameMaxBytes) return out;
  const size_t dot = out.rfind('.');
  if (dot == std::string::npos || dot == 0 || out.size() - dot > kCopyNameExtensionBytes) {
    return std::string(exporting::cut_utf8(out, kCopyNameMaxBytes));
  }
  const std::string ext = out.substr(dot);
  return std::string(exporting::cut_utf8(std::string_view(out).substr(0, dot), kCopyNameMaxBytes - ext.size())) + ext;
}

}  // namespace pelvarix::commands
