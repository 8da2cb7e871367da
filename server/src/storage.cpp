#include "server/src/storage.h"

namespace pelvarix::server {

const char* kind_key(Kind k) {
  switch (k) {
    case Kind::Stack: return "stacks";
    case Kind::Notebook: return "notebooks";
    case Kind::Tag: return "tags";
    case Kind::Note: return "notes";
    case Kind::Attachment: return "attachments";
    case Kind::Template: return "templates";
    case Kind::SavedSearch: return "savedSearches";
  }
  return "";
}

}  // namespace pelvarix::server
