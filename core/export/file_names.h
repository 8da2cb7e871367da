// File names for exported notes and attachments, and the rewriting of a
// note's attachment references to the exported files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace pelvarix::exporting {

// The longest file name the file system takes, in bytes.
inline constexpr size_t kNameMaxBytes = 255;

// \ / : * ? " < > | and control characters become "_", invalid UTF-8 is
// replaced, white space is trimmed and trailing dots removed; an empty
// result is "Ohne Titel". The result is cut to `max_bytes` between two
// user-perceived characters (cut_utf8).
std::string safe_file_name(std::string_view text, size_t max_bytes = kNameMaxBytes);

// Like safe_file_name, but a cut keeps the extension (up to 16 bytes).
std::string safe_attachment_name(std::string_view name, size_t max_bytes);

// Cuts UTF-8 text to at most `max_bytes` between two user-perceived
// characters (grapheme_prefix): marks stay with their letter, joined emoji,
// flags and Indic conjuncts stay whole. When even the first such character
// is longer, at the end of a code point.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// Full Unicode lower case, for comparing names without regard to case.
std::string lower_name(std::string_view name);

// Names handed out once each, compared without regard to case: the name
// itself when free, else "{name} (2)", "{name} (3)", ..., each cut so that
// it stays within `max_bytes`.
class UniqueNames {
 public:
  std::string take(const std::string& base, size_t max_bytes);

 private:
  std::unordered_set<std::string> used_;
};

// Replaces src="att:ID" and href="att:ID" by the relative path of the
// attachment's exported file (percent-encoded where a character would end
// or alter a URL), or by an empty value when the map lacks the id.
std::string rewrite_att_refs(std::string_view html,
                             const std::unordered_map<std::string, std::string>& paths);

// A relative path as a URL: space, % " # ? < > \ ^ ` { | } [ ] ( ) & ' and
// control characters percent-encoded; everything else (non-ASCII included)
// as it is.
std::string path_url(std::string_view path);

}  // namespace pelvarix::exporting
