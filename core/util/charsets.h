// Character sets as web browsers read them: every label of the Encoding
// Standard names one encoding, and the legacy sets decode with the
// supersets browsers use (gb2312 as GB18030, Shift_JIS as Windows-31J,
// EUC-KR as Windows-949, Big5 as Big5-HKSCS, Latin-1 as Windows-1252).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelvarix {

struct CharsetByte {
  unsigned char byte;
  char32_t code_point;
};

struct Charset {
  enum class Kind { Utf8, Utf16, SingleByte, MultiByte, Iso2022Jp, Replacement, UserDefined };
  // The encoding's name in the standard ("GBK", "Shift_JIS", "windows-1252", ...).
  std::string_view name;
  // The iconv converter that decodes it; empty when it is decoded here.
  std::string_view converter;
  Kind kind;
  // Bytes the standard maps otherwise than the converter does.
  std::span<const CharsetByte> corrections;
};

// The encoding a label names: ASCII case does not matter and white space
// around it is ignored. Nothing for a label the standard does not know.
std::optional<Charset> charset_for_label(std::string_view label);

// The encoding a label in mail names: charset_for_label's, and the codec
// names that Python's email package wrote as labels for GB2312 and Big5
// ("eucgb2312_cn", "big5_tw"), read as those labels.
std::optional<Charset> mail_charset_for_label(std::string_view label);

// The bytes as UTF-8 text. A byte order mark wins over the charset and is
// dropped; a byte that does not decode becomes U+FFFD.
std::string decode_charset(std::string_view bytes, const Charset& charset);

// Bytes without a label, or with one nobody knows: UTF-8 when they are valid
// UTF-8, else Windows-1252. A byte order mark wins here too.
std::string decode_unlabelled(std::string_view bytes);

// The value of "charset=" in a Content-Type value or a meta element's text,
// lower case and unquoted; empty when there is none.
std::string charset_parameter(std::string_view text);

// The label a page names for itself in the first meta element with a
// charset, comments left out. Browsers prescan the first 1,024 bytes and
// read the page again when the parser meets a later one in its head; the
// first 64 KiB are looked at here.
std::string page_meta_charset(std::string_view html);

// HTML bytes as UTF-8: in the set `label` names (the transport's, as a
// Content-Type header or a MIME part gives it) when anybody knows it, else in
// the one its own meta element names (UTF-16 read as UTF-8, x-user-defined
// as Windows-1252, as browsers do), else as decode_unlabelled().
std::string decode_page(std::string_view bytes, std::string_view label);

}  // namespace pelvarix
