#include "app/commands/copy_name.h"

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
  return out;
}

}  // namespace pelvarix::commands
