// Tag names as the store makes them: the cleaning of a new name, the
// longest name, and the cut of a name that is longer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvarix {

// The longest tag name, in characters (code points): longer names are
// refused with kTagNameTooLongText. A hundred characters hold any name that
// the sidebar and a note's tag row can still show, and keep the tag column
// of the full-text table and a tag's sync record small.
inline constexpr size_t kMaxTagNameChars = 100;
inline constexpr const char* kTagNameTooLongText = "Der Tag-Name ist zu lang (h\u00F6chstens 100 Zeichen)";

// The one rule of tag names, for every name a tag takes (made, renamed,
// imported, pulled, stored by an earlier version): characters that show
// nothing removed (name_without_invisible: a control character would be
// lost on the way through an ENEX file and make a second tag when it comes
// back), trimmed, leading "#" removed (not the one of a keycap: "#" marks a
// tag where a name is typed or read, so a name kept with it would come back
// from an ENEX file as another tag), trimmed again; "" when nothing shows.
// A clean name comes out unchanged.
std::string clean_tag_name(std::string_view name);

// True when the text starts with the "#" of a keycap: a "#" followed by
// U+FE0F (emoji style), U+FE0E (text style) or U+20E3 (the keycap mark).
// Such a "#" is part of the character shown and marks no tag.
bool keycap_number_sign(std::string_view text);

// A clean tag name cut to at most `max_chars` characters: from its first
// character that shows (so that a name of blanks at its start still shows
// something), ended between two user-perceived characters, blanks at its end
// removed. The cleaning of stored names cuts a name that is too long so.
std::string cut_tag_name_start(std::string_view clean, size_t max_chars = kMaxTagNameChars);

}  // namespace pelvarix
