// Account helpers: canonical e-mail, password hashes, tokens, rate limits.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelvarix::server {

// Trims Unicode white space, lower-cases letters (in NFC); answers nothing
// when the address is not acceptable (no "@" with text on both sides, over
// 254 bytes, white space, control characters or one of / ? # % \ inside).
std::optional<std::string> canonical_email(std::string_view raw);
// canonical_email(), refusing also text that is not valid UTF-8, invisible
// characters anywhere (control, format and other default-ignorable ones),
// a local part or domain label mixing scripts (look-alikes of another
// address; an ACE label "xn--..." as it decodes, refused when it does not),
// and an empty domain label or a trailing dot: for addresses that name a
// new account.
std::optional<std::string> strict_email(std::string_view raw);
// The form under which two addresses are taken as one at registration:
// equal up to Unicode case and compatibility forms.
std::string email_key(std::string_view email);
// The form under which an address names an account at login and in a
// space's member list: full case folding and NFC, so that any case and any
// composition of the address find it (a compatibility form, which
// registration refuses as taken, finds none).
std::string email_identity(std::string_view email);
// The form under which two addresses look alike: Unicode's confusable
// skeleton (UTS #39) of the email key, with ACE labels of the domain
// decoded and a trailing dot dropped. No two accounts of this server share
// one, except older ones that did before it was kept. Letters Unicode's
// data reads as another Latin letter than they show, or as none (the Latin
// small capitals), are read as they show, and the skeleton is case folded
// (a look-alike of the capitals counts).
std::string email_skeleton(std::string_view email);
// The version of email_skeleton()'s rules: a store whose skeletons are of
// an earlier one adds today's for every account (the earlier stay taken).
inline constexpr int64_t kEmailSkeletonRules = 3;
// The key in a store's meta table of the rules its skeletons are of.
inline constexpr const char* kSkeletonRulesKey = "email_skeleton_rules";

// Number of code points of UTF-8 text (invalid bytes count one each).
size_t utf8_length(std::string_view s);

struct PwhashCost {
  unsigned long long ops;
  size_t mem;
};
// libsodium's interactive Argon2id cost.
PwhashCost default_pwhash_cost();
// The cheapest cost libsodium accepts (tests).
PwhashCost min_pwhash_cost();

// Argon2id hash string, or nothing when hashing failed (out of memory).
std::optional<std::string> hash_password(std::string_view password, PwhashCost cost);
bool verify_password(const std::string& hash, std::string_view password);

// 32 random bytes as base64url without padding: only [A-Za-z0-9_-].
std::string new_token();
// Lower-case hex SHA-256 of the token: the only form that is stored.
std::string token_hash(std::string_view token);

// A fixed window of attempts per key (client address or e-mail).
class RateLimiter {
 public:
  RateLimiter(int max_attempts, int64_t window_ms) : max_(max_attempts), window_(window_ms) {}
  // Counts an attempt; false when the key is over its limit.
  bool allow(const std::string& key, int64_t now);

 private:
  std::mutex mu_;
  int max_;
  int64_t window_;
  std::unordered_map<std::string, std::deque<int64_t>> hits_;
  int64_t last_sweep_ = 0;
};

}  // namespace pelvarix::server
