#include "app/commands/copy_name.h"

#include <algorithm>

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
  // A shortened name ends with the extension the name ends with, or with
  // none: cut elsewhere, a dot would make a new one (".desktop" out of
  // ".desktop____…"). Nor does it start with a dot.
  const size_t dot = out.rfind('.');
  std::string cut;
  if (dot != std::string::npos && dot > 0 && out.size() - dot <= kCopyNameExtensionBytes) {
    const std::string_view ext = std::string_view(out).substr(dot);
    cut = std::string(exporting::cut_utf8(std::string_view(out).substr(0, dot), kCopyNameMaxBytes - ext.size()));
    cut += ext;
  } else {
    cut = std::string(exporting::cut_utf8(out, kCopyNameMaxBytes));
    std::replace(cut.begin(), cut.end(), '.', '_');
  }
  if (cut.front() == '.') cut.front() = '_';
  return cut;
}

}  // namespace pelvarix::commands
