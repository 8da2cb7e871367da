#include "server/src/auth.h"

#include <sodium.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <vector>

#include "core/util/unicode.h"
#include "server/src/account_store.h"

namespace pelvarix::server {

std::string email_identity(std::string_view email) { return folded_nfc(trim_ws(email)); }

std::optional<std::string> canonical_email(std::string_view raw) {
  std::string_view t = trim_ws(raw);
  if (t.empty() || t.size() > 254) return std::nullopt;
  std::string out;
  out.reserve(t.size());
  size_t at = std::string_view::npos;
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') {
      return std::nullopt;
    }
    if (c >= 0x80) {
      // Refuse Unicode white space and C1 controls inside the address.
      const std::string_view rest = t.substr(i);
      const std::string_view trimmed = trim_ws_start(rest);
      if (trimmed.size() != rest.size()) return std::nullopt;
      if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) < 0xa0) return std::nullopt;
    }
    if (c == '@') {
      if (at != std::string_view::npos) return std::nullopt;
      at = i;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    ++i;
  }
  if (at == std::string_view::npos || at == 0 || at + 1 == out.size()) return std::nullopt;
  return lower_nfc(out);
}

namespace {

// ICU's objects, opened once; both are only read afterwards, from any thread.
struct Icu {
  USpoofChecker* spoof = nullptr;
  UIDNA* idna = nullptr;
  UCaseMap* fold = nullptr;
  Icu() {
    UErrorCode e = U_ZERO_ERROR;
    spoof = uspoof_open(&e);
    if (U_FAILURE(e)) spoof = nullptr;
    e = U_ZERO_ERROR;
    idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &e);
    if (U_FAILURE(e)) idna = nullptr;
    e = U_ZERO_ERROR;
    fold = ucasemap_open("", U_FOLD_CASE_DEFAULT, &e);
    if (U_FAILURE(e)) fold = nullptr;
  }
  ~Icu() {
    if (spoof != nullptr) uspoof_close(spoof);
    if (idna != nullptr) uidna_close(idna);
    if (fold != nullptr) ucasemap_close(fold);
  }
  Icu(const Icu&) = delete;
  Icu& operator=(const Icu&) = delete;
};

const Icu& icu() {
  static const Icu instance;
  return instance;
}

bool is_punycode(std::string_view label) {
  return label.size() > 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// A domain label as it is read: an ACE label ("xn--...") in Unicode;
// nothing when it does not decode.
std::optional<std::string> readable_label(std::string_view label) {
  if (!is_punycode(label)) return std::string(label);
  if (icu().idna == nullptr) return std::nullopt;
  char out[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode e = U_ZERO_ERROR;
  const int32_t n = uidna_labelToUnicodeUTF8(icu().idna, label.data(), static_cast<int32_t>(label.size()), out,
                                             sizeof out, &info, &e);
  if (U_FAILURE(e) || info.errors != 0 || n <= 0) return std::nullopt;
  return std::string(out, static_cast<size_t>(n));
}

// The labels of a domain as they are read; nothing when one is empty (a
// trailing dot too) or an ACE label does not decode.
std::optional<std::vector<std::string>> readable_labels(std::string_view domain) {
  std::vector<std::string> labels;
  for (size_t from = 0; from <= domain.size();) {
    const size_t dot = std::min(domain.find('.', from), domain.size());
    if (dot == from) return std::nullopt;
    auto label = readable_label(domain.substr(from, dot - from));
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
    from = dot + 1;
  }
  return labels;
}

// Latin letters and Han, Kana, Bopomofo or Hangul may share a part of an
// address only side by side, each once, the East Asian ones at least two:
// a lone ideograph or kana among Latin letters ("a丨ice", "aノice") reads
// as a Latin letter, and Unicode's confusable data gives it no Latin form.
bool east_asian_among_latin(std::string_view part) {
  enum Run { kNone, kLatin, kEast };
  Run last = kNone;
  int changes = 0;
  int east = 0;
  bool latin = false;
  size_t pos = 0;
  while (pos < part.size()) {
    char32_t c = 0;
    if (!utf8_next(part, pos, c)) return true;
    UErrorCode e = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &e);
    Run run = kNone;
    if (script == USCRIPT_LATIN) {
      run = kLatin;
      latin = true;
    } else if (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
               script == USCRIPT_BOPOMOFO || script == USCRIPT_HANGUL) {
      run = kEast;
      ++east;
    }
    if (run == kNone) continue;
    if (last != kNone && run != last) ++changes;
    last = run;
  }
  return latin && east > 0 && (changes > 1 || east < 2);
}

// Whether one part of an address (the local part, a label) is written as
// an address may be: one script, or scripts that belong together.
bool one_script(std::string_view part) { return !mixes_scripts(part) && !east_asian_among_latin(part); }

// Letters that Unicode's confusable data reads as another Latin letter than
// the one they look like in an address, or as none: the small palochka is a
// stroke as tall as "l" (its capital reads as "l"), not a dotless "i"; the
// Latin small capitals (and the Greek small capital rho, which looks like
// "ᴘ") are their letters, most of which the data reads as themselves.
struct ReadAs {
  char32_t letter;
  const char* latin;
};
constexpr ReadAs kReadAs[] = {
    {U'\u04cf', "l"},
    // Phonetic Extensions.
    {U'\u1d00', "a"},
    {U'\u1d01', "ae"},
    {U'\u1d04', "c"},
    {U'\u1d05', "d"},
    {U'\u1d07', "e"},
    {U'\u1d0a', "j"},
    {U'\u1d0b', "k"},
    {U'\u1d0d', "m"},
    {U'\u1d0f', "o"},
    {U'\u1d18', "p"},
    {U'\u1d1b', "t"},
    {U'\u1d1c', "u"},
    {U'\u1d20', "v"},
    {U'\u1d21', "w"},
    {U'\u1d22', "z"},
    {U'\u1d29', "p"},
    // IPA Extensions.
    {U'\u0262', "g"},
    {U'\u026a', "i"},
    {U'\u0274', "n"},
    {U'\u0276', "oe"},
    {U'\u0280', "r"},
    {U'\u028f', "y"},
    {U'\u0299', "b"},
    {U'\u029c', "h"},
    {U'\u029f', "l"},
    // Latin Extended-D.
    {U'\ua730', "f"},
    {U'\ua731', "s"},
    {U'\ua7af', "q"},
};

// The text with those letters as they look; bytes that are not UTF-8 stay.
std::string read_as_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t from = pos;
    char32_t c = 0;
    if (!utf8_next(text, pos, c)) {
      out.push_back(text[pos++]);
      continue;
    }
    const auto* row =
        std::find_if(std::begin(kReadAs), std::end(kReadAs), [&](const ReadAs& r) { return r.letter == c; });
    if (row != std::end(kReadAs)) {
      out += row->latin;
    } else {
      out.append(text.substr(from, pos - from));
    }
  }
  return out;
}

// Full case folding of UTF-8 text without a change of its normal form;
// the text as it is when ICU cannot fold it.
std::string folded(const std::string& text) {
  if (icu().fold == nullptr) return text;
  std::string out(text.size() + 16, '\0');
  for (;;) {
    UErrorCode e = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8FoldCase(icu().fold, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                            static_cast<int32_t>(text.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR && static_cast<size_t>(n) > out.size()) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(e)) return text;
    out.resize(static_cast<size_t>(n));
    return out;
  }
}

}  // namespace

std::optional<std::string> strict_email(std::string_view raw) {
  auto email = canonical_email(raw);
  if (!email) return std::nullopt;
  size_t pos = 0;
  while (pos < email->size()) {
    char32_t c = 0;
    if (!utf8_next(*email, pos, c) || is_invisible(c)) return std::nullopt;
  }
  // The local part and each label of the domain (ACE labels as they read)
  // in one script; no empty label, no trailing dot.
  const std::string_view text = *email;
  const size_t at = text.find('@');
  if (!one_script(text.substr(0, at))) return std::nullopt;
  auto labels = readable_labels(text.substr(at + 1));
  if (!labels) return std::nullopt;
  for (const auto& label : *labels) {
    if (!one_script(label)) return std::nullopt;
  }
  return email;
}

std::string email_key(std::string_view email) { return fold_key(email); }

std::string email_skeleton(std::string_view email) {
  std::string text = email_key(email);
  // The domain as it is read: ACE labels in Unicode, without a trailing dot.
  const size_t at = text.rfind('@');
  if (at != std::string::npos) {
    std::string_view domain = std::string_view(text).substr(at + 1);
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    std::string read;
    for (size_t from = 0; from <= domain.size();) {
      const size_t dot = std::min(domain.find('.', from), domain.size());
      const std::string_view label = domain.substr(from, dot - from);
      auto decoded = readable_label(label);
      read += decoded ? email_key(*decoded) : std::string(label);
      if (dot < domain.size()) read += '.';
      from = dot + 1;
    }
    text = text.substr(0, at + 1) + read;
  }
  text = read_as_latin(text);
  if (icu().spoof == nullptr) return text;
  std::string out(text.size() * 4 + 16, '\0');
  for (;;) {
    UErrorCode e = U_ZERO_ERROR;
    const int32_t n = uspoof_getSkeletonUTF8(icu().spoof, 0, text.data(), static_cast<int32_t>(text.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR && static_cast<size_t>(n) > out.size()) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(e)) return text;
    out.resize(static_cast<size_t>(n));
    // An address is one in any case, so a letter that looks like a capital
    // ("Ꮲ" reads as "P") is a look-alike of the small one as well.
    return folded(out);
  }
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

PwhashCost default_pwhash_cost() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PwhashCost min_pwhash_cost() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

std::optional<std::string> hash_password(std::string_view password, PwhashCost cost) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out);
}

std::string token_hash(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

bool RateLimiter::allow(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  if (now - last_sweep_ > window_) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      if (it->second.empty() || now - it->second.back() >= window_) {
        it = hits_.erase(it);
      } else {
        ++it;
      }
    }
    last_sweep_ = now;
  }
  auto& q = hits_[key];
  while (!q.empty() && now - q.front() >= window_) q.pop_front();
  if (static_cast<int>(q.size()) >= max_) return false;
  q.push_back(now);
  return true;
}

StoreResult<std::vector<User>> accounts_named(AccountStore& accounts, std::string_view typed) {
  const auto email = canonical_email(typed);
  if (!email) return std::vector<User>();
  // The exact address first: it names its own account alone.
  PX_ASSIGN(auto exact, accounts.find_user_exact(std::string(trim_ws(typed))));
  if (exact) return std::vector<User>{std::move(*exact)};
  const bool utf8 = is_valid_utf8(*email);
  PX_ASSIGN(auto found, accounts.find_users_by_key(utf8 ? email_key(*email) : *email));
  // Of the accounts of the key only those this address names as login
  // reads it, whatever else the key folds (compatibility forms).
  std::vector<User> named;
  for (auto& u : found) {
    const bool same = ascii_iequal(u.email, *email) ||
                      (utf8 && is_valid_utf8(u.email) && email_identity(u.email) == email_identity(*email));
    if (same) named.push_back(std::move(u));
  }
  return named;
}

}  // namespace pelvarix::server
