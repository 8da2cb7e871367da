// ENML bodies of ENEX notes to note HTML.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace pelvarix::enex {

// A stored resource as the body rewriting refers to it, by the MD5 of its bytes.
struct MediaEntry {
  std::string id;
  std::string name;
  std::string mime;  // as the file gave it, possibly empty
};
using MediaIndex = std::unordered_map<std::string, MediaEntry>;

// ENML body to note HTML (before sanitising): declaration, DOCTYPE and
// en-note tags go, en-todo boxes become task items or box signs, en-media
// elements become attachment references or go.
std::string rewrite_enml(std::string_view content, const MediaIndex& media);

}  // namespace pelvarix::enex
