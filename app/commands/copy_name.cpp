#include "app/commands/copy_name.h"

namespace pelvarix::commands {

std::string attachment_copy_name(std::string_view name) {
  std::string out(name);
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
