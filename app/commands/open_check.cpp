/*
 * Decides whether a file may go to the system opener without asking. The last extension of the
 * name selects an entry in a fixed table of harmless types, and that entry's content test must
 * accept the bytes. Each signature test goes through at, which first checks that the bytes reach
 * far enough, so short or empty input fails instead of reading past the end. The plain-text test
 * checks encoding and control characters over the whole buffer, but looks only at the first 4 KiB
 * for content that could make it read as something else.
 */
#include "app/commands/open_check.h"

#include <array>
#include <string>

#include "core/util/unicode.h"

namespace pelvarix::commands {
namespace {

// True only when magic lies wholly inside b from offset on; e.g. a 10-byte buffer cannot match
// "WEBP" at offset 8, since 8 + 4 > 10.
bool at(std::string_view b, size_t offset, std::string_view magic) {
  return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
}

bool pdf(std::string_view b) { return at(b, 0, "%PDF-"); }
bool png(std::string_view b) { return at(b, 0, "\x89PNG\r\n\x1A\n"); }
bool jpeg(std::string_view b) { return at(b, 0, "\xFF\xD8\xFF"); }
bool gif(std::string_view b) { return at(b, 0, "GIF87a") || at(b, 0, "GIF89a"); }
// WebP and WAV share the RIFF start and differ only in the form type at offset 8.
bool webp(std::string_view b) { return at(b, 0, "RIFF") && at(b, 8, "WEBP"); }
bool wav(std::string_view b) { return at(b, 0, "RIFF") && at(b, 8, "WAVE"); }
// These files have no fixed first bytes; the box type follows a 4-byte size, so only offset 4 is
// checked.
bool mp4(std::string_view b) { return at(b, 4, "ftyp"); }
bool ogg(std::string_view b) { return at(b, 0, "OggS"); }
bool webm(std::string_view b) { return at(b, 0, "\x1A\x45\xDF\xA3"); }
bool flac(std::string_view b) { return at(b, 0, "fLaC"); }
bool mp3(std::string_view b) {
  // A tag, or the sync bits of a frame header.
  if (at(b, 0, "ID3")) return true;
  // Byte 0 must be 0xFF and the top three bits of byte 1 must be set; e.g. 0xFF 0xFB passes, while
  // 0xFF 0x1B fails because 0x1B & 0xE0 is 0.
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Text that no opener reads as a program, a page or a desktop entry.
bool plain_text(std::string_view b) {
  if (!is_valid_utf8(b)) return false;
  size_t pos = 0;
  char32_t c = 0;
  while (pos < b.size()) {
    utf8_next(b, pos, c);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  // The opener's content check reads the first 4 KiB.
  std::string_view head = b.substr(0, 4096);
  // A leading UTF-8 byte order mark is skipped, so it cannot hide a "#!" start behind it.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  size_t start = 0;
  while (start < head.size() && ascii_space(head[start])) ++start;
  if (head.substr(start).starts_with("#!")) return false;
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    const char next = head[i + 1];
    if (head[i] == '<' && (ascii_letter(next) || next == '!' || next == '?' || next == '/')) return false;
  }
  size_t line = 0;
  while (line < head.size()) {
    size_t end = head.find_first_of("\r\n", line);
    if (end == std::string_view::npos) end = head.size();
    std::string_view l = head.substr(line, end - line);
    while (!l.empty() && ascii_space(l.front())) l.remove_prefix(1);
    while (!l.empty() && ascii_space(l.back())) l.remove_suffix(1);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') return false;
    line = end + 1;
  }
  return true;
}

struct Harmless {
  std::string_view extension;
  bool (*content)(std::string_view);
};

constexpr std::array<Harmless, 16> kHarmless = {{
    {"pdf", pdf},  {"png", png},  {"jpg", jpeg}, {"jpeg", jpeg}, {"gif", gif},  {"webp", webp},
    {"txt", plain_text},          {"mp3", mp3},  {"m4a", mp4},   {"mp4", mp4},  {"ogg", ogg},
    {"oga", ogg},  {"opus", ogg}, {"wav", wav},  {"webm", webm}, {"flac", flac},
}};

std::string last_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

}  // namespace

// A name without a dot gives an empty extension, which matches no entry and yields UnknownType;
// "a.TXT" becomes "txt" and is judged by plain_text.
OpenCheck check_file_to_open(std::string_view file_name, std::string_view bytes) {
  const std::string ext = last_extension(file_name);
  for (const Harmless& h : kHarmless) {
    if (h.extension == ext) return h.content(bytes) ? OpenCheck::Harmless : OpenCheck::Mismatch;
  }
  return OpenCheck::UnknownType;
}

std::string_view open_check_reason(OpenCheck check) {
  return check == OpenCheck::Mismatch ? "content" : "type";
}

}  // namespace pelvarix::commands
