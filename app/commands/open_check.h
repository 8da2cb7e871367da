// Whether a file copied out of the store may be handed to the system's
// opener without asking first.
#pragma once

#include <string_view>

namespace pelvarix::commands {

enum class OpenCheck {
  Harmless,     // a harmless document or media type, and the bytes are of it
  UnknownType,  // the name does not end in one of the harmless types
  Mismatch,     // it does, but the bytes are something else
};

// The name's last extension (ASCII case ignored; nothing after a trailing
// dot) names the type; the bytes must agree with it, as the system's opener
// may go by the content. Harmless: PDF, PNG, JPEG, GIF, WebP, plain text
// (UTF-8 without controls, no "#!" start, no markup, no section header
// such as "[Desktop Entry]"), MP3, MP4/M4A, Ogg/Opus, WAV, WebM and FLAC.
OpenCheck check_file_to_open(std::string_view file_name, std::string_view bytes);

// "type" or "content" for the answer of a file that asks first.
std::string_view open_check_reason(OpenCheck check);

}  // namespace pelvarix::commands
