/*
 * Decodes bytes into UTF-8 text by the charset a label names, following the browser encoding
 * rules. kEntries maps each encoding to the iconv converter and decoding kind it uses, plus the
 * blank-separated labels that select it. charset_for_label and mail_charset_for_label turn a label
 * into an entry. decode_charset lets a byte order mark override that entry, then dispatches on its
 * kind: UTF-8 repair, a per-thread byte table for single-byte sets, the local ISO-2022-JP state
 * machine, or a streaming iconv conversion. decode_page picks a page's label from the transport or
 * its own meta element, else falls back to decode_unlabelled.
 */
#include "core/util/charsets.h"

#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <map>

#include "core/util/unicode.h"

namespace pelvarix {
namespace {

using Kind = Charset::Kind;

constexpr CharsetByte kKoi8U[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
constexpr CharsetByte kMacintosh[] = {{0xC6, 0x2206}, {0xF0, 0xF8FF}};
constexpr CharsetByte kMacCyrillic[] = {{0xFF, 0x20AC}};
constexpr CharsetByte kWindows1255[] = {{0xCA, 0x05BA}};
constexpr CharsetByte kGb18030[] = {{0x80, 0x20AC}};
constexpr CharsetByte kShiftJis[] = {{0x80, 0x80}};

// One encoding and the labels that select it; charset_for_label returns the first entry whose
// labels match, so a label listed in two entries resolves to the earlier one.
struct Entry {
  Charset charset;
  // The labels that name it, separated by blanks.
  std::string_view labels;
};

// Entries with an empty converter are decoded without iconv; the name field is what charset_named
// matches, and entries sharing a converter, such as GBK and gb18030, keep their own names.
const Entry kEntries[] = {
    {{"UTF-8", "", Kind::Utf8, {}},
     "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {{"IBM866", "IBM866", Kind::SingleByte, {}},
     "866 cp866 csibm866 ibm866"},
    {{"ISO-8859-2", "ISO-8859-2", Kind::SingleByte, {}},
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {{"ISO-8859-3", "ISO-8859-3", Kind::SingleByte, {}},
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {{"ISO-8859-4", "ISO-8859-4", Kind::SingleByte, {}},
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {{"ISO-8859-5", "ISO-8859-5", Kind::SingleByte, {}},
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {{"ISO-8859-6", "ISO-8859-6", Kind::SingleByte, {}},
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {{"ISO-8859-7", "ISO-8859-7", Kind::SingleByte, {}},
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {{"ISO-8859-8", "ISO-8859-8", Kind::SingleByte, {}},
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {{"ISO-8859-8-I", "ISO-8859-8", Kind::SingleByte, {}},
     "csiso88598i iso-8859-8-i logical"},
    {{"ISO-8859-10", "ISO-8859-10", Kind::SingleByte, {}},
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {{"ISO-8859-13", "ISO-8859-13", Kind::SingleByte, {}},
     "iso-8859-13 iso8859-13 iso885913"},
    {{"ISO-8859-14", "ISO-8859-14", Kind::SingleByte, {}},
     "iso-8859-14 iso8859-14 iso885914"},
    {{"ISO-8859-15", "ISO-8859-15", Kind::SingleByte, {}},
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {{"ISO-8859-16", "ISO-8859-16", Kind::SingleByte, {}},
     "iso-8859-16"},
    {{"KOI8-R", "KOI8-R", Kind::SingleByte, {}},
     "cskoi8r koi koi8 koi8-r koi8_r"},
    {{"KOI8-U", "KOI8-U", Kind::SingleByte, kKoi8U},
     "koi8-ru koi8-u"},
    {{"macintosh", "MACINTOSH", Kind::SingleByte, kMacintosh},
     "csmacintosh mac macintosh x-mac-roman"},
    {{"windows-874", "CP874", Kind::SingleByte, {}},
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {{"windows-1250", "CP1250", Kind::SingleByte, {}},
     "cp1250 windows-1250 x-cp1250"},
    {{"windows-1251", "CP1251", Kind::SingleByte, {}},
     "cp1251 windows-1251 x-cp1251"},
    {{"windows-1252", "CP1252", Kind::SingleByte, {}},
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {{"windows-1253", "CP1253", Kind::SingleByte, {}},
     "cp1253 windows-1253 x-cp1253"},
    {{"windows-1254", "CP1254", Kind::SingleByte, {}},
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {{"windows-1255", "CP1255", Kind::SingleByte, kWindows1255},
     "cp1255 windows-1255 x-cp1255"},
    {{"windows-1256", "CP1256", Kind::SingleByte, {}},
     "cp1256 windows-1256 x-cp1256"},
    {{"windows-1257", "CP1257", Kind::SingleByte, {}},
     "cp1257 windows-1257 x-cp1257"},
    {{"windows-1258", "CP1258", Kind::SingleByte, {}},
     "cp1258 windows-1258 x-cp1258"},
    {{"x-mac-cyrillic", "MAC-CYRILLIC", Kind::SingleByte, kMacCyrillic},
     "x-mac-cyrillic x-mac-ukrainian"},
    // GBK decodes as GB18030.
    {{"GBK", "GB18030", Kind::MultiByte, kGb18030},
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {{"gb18030", "GB18030", Kind::MultiByte, kGb18030},
     "gb18030"},
    {{"Big5", "BIG5-HKSCS", Kind::MultiByte, {}},
     "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {{"EUC-JP", "EUC-JP-MS", Kind::MultiByte, {}},
     "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    // Decoded here; its JIS X 0208 cells through the Shift_JIS converter.
    {{"ISO-2022-JP", "CP932", Kind::Iso2022Jp, {}},
     "csiso2022jp iso-2022-jp"},
    {{"Shift_JIS", "CP932", Kind::MultiByte, kShiftJis},
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {{"EUC-KR", "CP949", Kind::MultiByte, {}},
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
     "windows-949"},
    // Sets whose escapes can hide markup: their text is one U+FFFD.
    {{"replacement", "", Kind::Replacement, {}},
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {{"UTF-16BE", "UTF-16BE", Kind::Utf16, {}},
     "unicodefffe utf-16be"},
    {{"UTF-16LE", "UTF-16LE", Kind::Utf16, {}},
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {{"x-user-defined", "", Kind::UserDefined, {}},
     "x-user-defined"},
};

// The five ASCII white-space bytes that are trimmed from a label before it is compared.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Looks an entry up by its exact standard name rather than by a label; a name not in the table
// yields the first entry, UTF-8.
const Charset& charset_named(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.charset.name == name) return e.charset;
  }
  return kEntries[0].charset;
}

// The code point the charset's correction list gives a byte, used for bytes iconv refuses in
// convert().
std::optional<char32_t> correction(const Charset& charset, unsigned char byte) {
  for (const CharsetByte& c : charset.corrections) {
    if (c.byte == byte) return c.code_point;
  }
  return std::nullopt;
}

// Owns an iconv descriptor from the charset's converter to UTF-8; iconv_open reports failure as
// (iconv_t)-1, which ok() tests and the destructor skips, and copying is deleted so the descriptor
// is closed once.
struct Iconv {
  iconv_t cd;
  explicit Iconv(const Charset& charset) : cd(iconv_open("UTF-8", std::string(charset.converter).c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// A byte the converter refuses becomes its correction or U+FFFD, and the
// conversion goes on after it (after the code unit for UTF-16).
std::string convert(std::string_view bytes, const Charset& charset) {
  Iconv conv(charset);
  // When iconv has no such converter the bytes are repaired as UTF-8 instead of failing.
  if (!conv.ok()) return utf8_lossy(bytes);
  // UTF-16 skips a whole two-byte code unit on an error so the rest stays aligned; other sets skip
  // one byte.
  const size_t unit = charset.kind == Kind::Utf16 ? 2 : 1;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[16 * 1024];
  char* in = const_cast<char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    char* o = buffer;
    size_t room = sizeof buffer;
    // iconv advances in and left past what it consumed and o past what it wrote, so the output is
    // appended before the result is examined.
    const size_t r = iconv(conv.cd, &in, &left, &o, &room);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    // E2BIG only means the 16 KiB buffer filled; the loop empties it and converts on from where in
    // stopped.
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end.
    const std::optional<char32_t> fixed = correction(charset, static_cast<unsigned char>(*in));
    utf8_append(out, fixed.value_or(0xFFFD));
    // Skips at most what is left, so a lone trailing byte of UTF-16 input still ends the loop.
    const size_t skip = left < unit ? left : unit;
    in += skip;
    left -= skip;
    // Resets the converter's shift state so a refused byte does not leave it mid-sequence for what
    // follows.
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  size_t room = sizeof buffer;
  // A flush with no input writes whatever the converter still holds, such as a held-back character
  // or a return to its initial state.
  iconv(conv.cd, nullptr, nullptr, &o, &room);
  out.append(buffer, static_cast<size_t>(o - buffer));
  return out;
}

// The code point of one byte of a single-byte set, or nothing when the
// converter refuses it. The byte goes in with a blank after it and the
// converter is flushed: glibc's CP1255 and CP1258 hold a letter back until
// they see whether a combining mark follows.
std::optional<char32_t> single_byte(const Iconv& conv, unsigned char b) {
  char in_bytes[2] = {static_cast<char>(b), ' '};
  char* in = in_bytes;
  size_t left = sizeof in_bytes;
  char buffer[16];
  char* o = buffer;
  size_t room = sizeof buffer;
  // The byte counts only when both the conversion and the flush succeed.
  const bool ok = iconv(conv.cd, &in, &left, &o, &room) != static_cast<size_t>(-1) &&
                  iconv(conv.cd, nullptr, nullptr, &o, &room) != static_cast<size_t>(-1);
  // Reset so the next byte starts from the converter's initial state.
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  if (!ok) return std::nullopt;
  const std::string_view got(buffer, static_cast<size_t>(o - buffer));
  size_t pos = 0;
  char32_t c = 0;
  // The output must be exactly one code point followed by the blank; anything else counts as
  // refused.
  if (!utf8_next(got, pos, c) || got.substr(pos) != " ") return std::nullopt;
  return c;
}

using ByteTable = std::array<char32_t, 256>;

// Builds the 256-entry decode table; bytes below 0x80 map to themselves.
ByteTable single_byte_table(const Charset& charset) {
  ByteTable table{};
  for (size_t b = 0; b < 0x80; ++b) table[b] = static_cast<char32_t>(b);
  const Iconv conv(charset);
  for (size_t b = 0x80; b < 0x100; ++b) {
    // When the converter cannot be opened every high byte takes the default below, e.g. 0x85
    // becomes U+0085 and 0xA5 becomes U+FFFD.
    const std::optional<char32_t> c = conv.ok() ? single_byte(conv, static_cast<unsigned char>(b)) : std::nullopt;
    // A byte below 0xA0 that the set leaves unassigned is the C1 control of
    // the same number, as browsers read it.
    table[b] = c.value_or(b < 0xA0 ? static_cast<char32_t>(b) : 0xFFFD);
  }
  // Corrections are applied last so they override both the converter and the defaults.
  for (const CharsetByte& c : charset.corrections) table[c.byte] = c.code_point;
  return table;
}

// A single-byte set through a table of its 256 bytes, made once per set and
// thread: a header may hold many short texts in alternating sets.
std::string decode_single_byte(std::string_view bytes, const Charset& charset) {
  // Keyed by name, a NUL and converter, so a table belongs to that pair rather than to the name
  // alone; the map is per thread, so it needs no lock.
  thread_local std::map<std::string, ByteTable> tables;
  std::string key(charset.name);
  key.append(1, '\0').append(charset.converter);
  auto it = tables.find(key);
  if (it == tables.end()) it = tables.emplace(std::move(key), single_byte_table(charset)).first;
  const ByteTable& table = it->second;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // ASCII bytes are copied without a table lookup.
    if (b < 0x80) out.push_back(ch);
    else utf8_append(out, table[b]);
  }
  return out;
}

// A JIS X 0208 cell (row and cell bytes 0x21-0x7E), looked up as its
// Shift_JIS bytes: Windows-31J holds the table browsers use, NEC's row 13
// and the IBM kanji of rows 89-92 included.
std::optional<char32_t> jis0208(const Iconv& conv, unsigned char row, unsigned char cell) {
  // Row and cell become Shift_JIS bytes. Example: row 0x21, cell 0x21 gives first (0x22>>1)+0x70 =
  // 0x81 and, the row being odd, second 0x21+0x1F = 0x40; row 0x22 gives 0x81 and 0x21+0x7E =
  // 0x9F. Rows above 0x5E add 0xB0, and an odd row's cell from 0x60 adds 0x20 so the second byte
  // skips 0x7F.
  const int first = ((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0);
  const int second = (row & 1) != 0 ? cell + (cell >= 0x60 ? 0x20 : 0x1F) : cell + 0x7E;
  char in_bytes[2] = {static_cast<char>(first), static_cast<char>(second)};
  char* in = in_bytes;
  size_t left = sizeof in_bytes;
  char buffer[8];
  char* o = buffer;
  size_t room = sizeof buffer;
  // Both bytes must be consumed; a partial conversion counts as a miss.
  const bool ok = conv.ok() && iconv(conv.cd, &in, &left, &o, &room) != static_cast<size_t>(-1) && left == 0;
  if (conv.ok()) iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  if (!ok) return std::nullopt;
  const std::string_view got(buffer, static_cast<size_t>(o - buffer));
  size_t pos = 0;
  char32_t c = 0;
  // Accepted only when the pair yields exactly one code point.
  if (!utf8_next(got, pos, c) || pos != got.size()) return std::nullopt;
  return c;
}

// ISO-2022-JP as browsers read it: ASCII, JIS X 0201 Roman and half-width
// katakana (ESC ( I), and JIS X 0208. Shift-out and shift-in are errors, and
// so is a second escape with no character since the one before.
std::string decode_iso_2022_jp(std::string_view bytes, const Charset& charset) {
  // Lead and Trail are the two bytes of a JIS X 0208 character; EscapeStart has seen ESC, and
  // Escape has also seen its second byte, which is kept in lead.
  enum class State { Ascii, Roman, Katakana, Lead, Trail, EscapeStart, Escape };
  const Iconv conv(charset);
  State state = State::Ascii;
  // The state to return to after a bad escape; only a complete escape sequence changes it.
  State output_state = State::Ascii;
  unsigned char lead = 0;
  // True when the last thing seen was a complete escape, so a second escape directly after it is
  // reported as an error.
  bool after_escape = false;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const auto error = [&out] { utf8_append(out, 0xFFFD); };
  size_t i = 0;
  for (;;) {
    // At the end each state gets one more turn without a byte.
    const bool end = i == bytes.size();
    // At the end b is 0, but each state checks end before relying on it.
    const auto b = end ? static_cast<unsigned char>(0) : static_cast<unsigned char>(bytes[i++]);
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::Lead:
        // Ending in one of these states is clean; a pending escape or trail byte is reported by
        // its own state.
        if (end) return out;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        after_escape = false;
        if (state == State::Lead) {
          if (b >= 0x21 && b <= 0x7E) {
            lead = b;
            state = State::Trail;
          } else {
            error();
          }
        } else if (state == State::Katakana) {
          // Example: 0x21 becomes U+FF61 and 0x5F becomes U+FF9F.
          if (b >= 0x21 && b <= 0x5F) utf8_append(out, 0xFF61 - 0x21 + b);
          else error();
        } else if (b >= 0x80 || b == 0x0E || b == 0x0F) {
          error();
        } else if (state == State::Roman && b == 0x5C) {
          utf8_append(out, 0x00A5);
        } else if (state == State::Roman && b == 0x7E) {
          utf8_append(out, 0x203E);
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
      case State::Trail:
        // An ESC in place of a trail byte ends the character with an error and begins the escape.
        if (b == 0x1B && !end) {
          state = State::EscapeStart;
          error();
          break;
        }
        // Whatever the trail byte turns out to be, the next byte is read as a lead again.
        state = State::Lead;
        if (const std::optional<char32_t> c =
                !end && b >= 0x21 && b <= 0x7E ? jis0208(conv, lead, b) : std::nullopt) {
          utf8_append(out, *c);
        } else {
          error();
        }
        break;
      case State::EscapeStart:
        // 0x24 and 0x28 are the only second bytes the escapes recognized below can have.
        if (!end && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::Escape;
          break;
        }
        // The byte after ESC is read again; the ESC itself produces one U+FFFD.
        if (!end) --i;  // read again in the state before the escape
        after_escape = false;
        state = output_state;
        error();
        break;
      case State::Escape: {
        const unsigned char first = lead;
        lead = 0;
        std::optional<State> next;
        if (!end && first == 0x28 && b == 0x42) next = State::Ascii;
        else if (!end && first == 0x28 && b == 0x4A) next = State::Roman;
        else if (!end && first == 0x28 && b == 0x49) next = State::Katakana;
        else if (!end && first == 0x24 && (b == 0x40 || b == 0x42)) next = State::Lead;
        if (next) {
          state = output_state = *next;
          // Two escapes with nothing between them give one U+FFFD, and the later escape still
          // takes effect.
          if (after_escape) error();
          after_escape = true;
          break;
        }
        // Both bytes after the escape are read again.
        i -= end ? 1 : 2;
        // At the end b was never consumed, so the step back above is one byte instead of two to
        // land on the byte after ESC.
        after_escape = false;
        state = output_state;
        error();
        break;
      }
    }
  }
}

}  // namespace

// Trims ASCII white space, then compares with each blank-separated label in table order. Example:
// "  UTF8 " trims to "UTF8" and matches "utf8" in the first entry.
std::optional<Charset> charset_for_label(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  for (const Entry& e : kEntries) {
    std::string_view rest = e.labels;
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      if (ascii_iequal(label, rest.substr(0, blank))) return e.charset;
      // Drops the label just compared with its blank; the last label has no blank, so rest
      // empties.
      rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    }
  }
  return std::nullopt;
}

std::optional<Charset> mail_charset_for_label(std::string_view label) {
  // Labels mail carries that the standard does not know, and the label of
  // the set they name.
  static constexpr std::string_view kMailLabels[][2] = {{"eucgb2312_cn", "gb2312"}, {"big5_tw", "big5"}};
  // Standard labels win; only a label charset_for_label does not know is checked against the mail
  // aliases.
  if (std::optional<Charset> known = charset_for_label(label)) return known;
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  // The label is trimmed again above because charset_for_label trimmed only its own copy.
  for (const auto& [alias, standard] : kMailLabels) {
    // The alias resolves through its standard label, so "big5_tw" gets the same entry as "big5".
    if (ascii_iequal(label, alias)) return charset_for_label(standard);
  }
  return std::nullopt;
}

std::string decode_charset(std::string_view bytes, const Charset& charset) {
  const Charset* cs = &charset;
  // A byte order mark overrides the given charset and is removed before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    cs = &charset_named("UTF-8");
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    cs = &charset_named("UTF-16BE");
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    cs = &charset_named("UTF-16LE");
    bytes.remove_prefix(2);
  }
  switch (cs->kind) {
    case Kind::Utf8:
      return utf8_lossy(bytes);
    case Kind::Replacement:
      // Example: non-empty input in a replacement set decodes to the three UTF-8 bytes of U+FFFD,
      // however long it is.
      return bytes.empty() ? std::string() : std::string("\uFFFD");
    case Kind::UserDefined: {
      std::string out;
      for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // High bytes map into a private-use run: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        if (b < 0x80) out.push_back(ch);
        else utf8_append(out, 0xF780 + b - 0x80);
      }
      return out;
    }
    case Kind::SingleByte:
      return decode_single_byte(bytes, *cs);
    case Kind::Iso2022Jp:
      return decode_iso_2022_jp(bytes, *cs);
    case Kind::Utf16:
    case Kind::MultiByte:
      return convert(bytes, *cs);
  }
  // Reached only for a kind value outside the enumerators.
  return utf8_lossy(bytes);
}

std::string decode_unlabelled(std::string_view bytes) {
  // Valid UTF-8 is read as UTF-8 and anything else as windows-1252; decode_charset still lets a
  // byte order mark decide first.
  return decode_charset(bytes, charset_named(is_valid_utf8(bytes) ? "UTF-8" : "windows-1252"));
}

namespace {

// The bytes searched for a page's meta charset.
constexpr size_t kMetaScanBytes = 64 * 1024;

// Lowers ASCII letters only, whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

// Only the first "charset" in the lowered text is examined. Example: "text/html; Charset =
// \"UTF-8\"" skips the blanks, the '=' and the quote and returns "utf-8", stopping at the closing
// quote.
std::string charset_parameter(std::string_view text) {
  const std::string low = ascii_lower(text);
  const size_t at = low.find("charset");
  if (at == std::string::npos) return {};
  size_t i = at + 7;
  while (i < low.size() && (low[i] == ' ' || low[i] == '\t')) ++i;
  // Without '=' after the blanks there is no parameter, even if "charset" appears again later.
  if (i >= low.size() || low[i] != '=') return {};
  ++i;
  while (i < low.size() && (low[i] == ' ' || low[i] == '\t' || low[i] == '"' || low[i] == '\'')) ++i;
  size_t end = i;
  // The value ends at the first byte outside letters, digits and "-_.:", which leaves out a
  // closing quote or a following ';'.
  while (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '-' ||
                              low[end] == '_' || low[end] == '.' || low[end] == ':')) {
    ++end;
  }
  return low.substr(i, end - i);
}

std::string page_meta_charset(std::string_view html) {
  // Lowered once so tags and labels match in any case; only the first kMetaScanBytes are searched.
  const std::string head = ascii_lower(html.substr(0, kMetaScanBytes));
  for (size_t at = 0; (at = head.find('<', at)) != std::string::npos;) {
    // Comments are skipped whole, so a meta element inside one is ignored; an unclosed comment
    // ends the search.
    if (head.compare(at, 4, "<!--") == 0) {
      const size_t end = head.find("-->", at + 4);
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    if (head.compare(at, 5, "<meta") == 0) {
      // An unclosed meta tag runs to the end of the scanned text.
      const size_t end = head.find('>', at);
      const std::string label =
          charset_parameter(std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at));
      // A meta element without a charset value does not stop the search.
      if (!label.empty()) return label;
    }
    ++at;
  }
  return {};
}

std::string decode_page(std::string_view bytes, std::string_view label) {
  // The transport's label, else the page's own; a label nobody knows counts as none.
  std::optional<Charset> charset = charset_for_label(label);
  if (!charset) {
    // A meta label nobody knows also gives no charset, which leads to decode_unlabelled.
    charset = charset_for_label(page_meta_charset(bytes));
    // A page that names UTF-16 in its own bytes is not UTF-16.
    if (charset && charset->kind == Charset::Kind::Utf16) charset = charset_named("UTF-8");
    if (charset && charset->kind == Charset::Kind::UserDefined) charset = charset_named("windows-1252");
  }
  return charset ? decode_charset(bytes, *charset) : decode_unlabelled(bytes);
}

}  // namespace pelvarix
