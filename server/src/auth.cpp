#include "server/src/auth.h"

#include <sodium.h>

#include <algorithm>

#include "core/util/unicode.h"

namespace pelvarix::server {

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
  return out;
}

std::optional<std::string> strict_email(std::string_view raw) {
  auto email = canonical_email(raw);
  if (!email) return std::nullopt;
  size_t pos = 0;
  while (pos < email->size()) {
    char32_t c = 0;
    if (!utf8_next(*email, pos, c) || is_invisible(c)) return std::nullopt;
  }
  // The local part and each label of the domain in one script.
  const std::string_view text = *email;
  const size_t at = text.find('@');
  if (mixes_scripts(text.substr(0, at))) return std::nullopt;
  for (size_t from = at + 1; from <= text.size();) {
    const size_t dot = std::min(text.find('.', from), text.size());
    if (mixes_scripts(text.substr(from, dot - from))) return std::nullopt;
    from = dot + 1;
  }
  return email;
}

std::string email_key(std::string_view email) { return fold_key(email); }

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

}  // namespace pelvarix::server
