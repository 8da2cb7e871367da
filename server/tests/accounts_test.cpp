#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/json/value.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

std::string auth_body(const std::string& email, const std::string& password) {
  return "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}";
}

std::string field(const Response& r, const char* key) {
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object() || v->find(key) == nullptr || !v->find(key)->is_string()) return "<none>";
  return v->find(key)->s;
}

}  // namespace

TEST(ServerAccounts, RegisterTable) {
  TestServer s;
  Client c(s.port());
  ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body("taken@x.de", "geheim1234")).status, 200);
  struct Case {
    std::string body;
    int status;
    std::string text;  // error text, or the answered e-mail on success
  };
  // 250 letters plus "@x.de" make 255 bytes; this case expects the address to be refused.
  const std::string long_mail = std::string(250, 'a') + "@x.de";
  // In C++, "a\\\\b" is a\\b in the JSON and decodes to one backslash; "a\\tb" decodes to a tab. A
  // missing or non-string password, or a body that is not JSON, gets the generic bad-request text
  // rather than a field-specific one.
  const Case cases[] = {
      {auth_body("  Anna@Example.ORG ", "geheim1234"), 200, "anna@example.org"},
      {auth_body("umlaut@x.de", "ääääääää"), 200, "umlaut@x.de"},
      {auth_body("TAKEN@x.de", "geheim1234"), 409, "Für diese E-Mail-Adresse gibt es bereits ein Konto"},
      {auth_body("short@x.de", "1234567"), 400, "Das Passwort muss mindestens 8 Zeichen lang sein"},
      {auth_body("no-at", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a/b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a?b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a#b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a%b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a\\\\b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a\\tb@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a@b@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("@x.de", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body("a@", "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {auth_body(long_mail, "geheim1234"), 400, "Ungültige E-Mail-Adresse"},
      {"{\"email\":\"x@x.de\"}", 400, "Ungültige Anfrage"},
      {"{\"email\":\"x@x.de\",\"password\":5}", 400, "Ungültige Anfrage"},
      {"nicht json", 400, "Ungültige Anfrage"},
  };
  for (const auto& tc : cases) {
    auto r = c.request("POST", "/api/auth/register", tc.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, tc.status) << tc.body << " -> " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << tc.body;
    // On success the canonical address is compared (trimmed and lowercased in the first case);
    // otherwise the error text is.
    EXPECT_EQ(field(r, tc.status == 200 ? "email" : "error"), tc.text) << tc.body;
  }
}

TEST(ServerAccounts, LookAlikeAddressesAreRefused) {
  TestServer s;
  Client c(s.port());
  for (const char* taken : {"a@x.de", "ai@x.de", "müller@x.de", "straße@x.de"}) {
    ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body(taken, "geheim1234")).status, 200) << taken;
  }
  const std::string bad = "Ungültige E-Mail-Adresse";
  const std::string exists = "Für diese E-Mail-Adresse gibt es bereits ein Konto";
  struct Case {
    std::string email;  // as written in the JSON body
    int status;
    std::string text;  // error text, or the answered e-mail on success
  };
  const Case cases[] = {
      // Invisible formatting characters (Cf) and controls (Cc, C1 too).
      {"a\\u200b@x.de", 400, bad},
      {"a\\u200d@x.de", 400, bad},
      {"\\ufeffa@x.de", 400, bad},
      {"a\\u2060@x.de", 400, bad},
      {"a\\u00ad@x.de", 400, bad},
      {"a\\u202e@x.de", 400, bad},
      {"a@x\\u200e.de", 400, bad},
      {"a\\u0080@x.de", 400, bad},
      {"a\\u009f@x.de", 400, bad},
      {"a\\u007f@x.de", 400, bad},
      // Other characters invisible by default: variation selectors, the
      // combining grapheme joiner, the Hangul filler.
      {"a\\ufe0f@x.de", 400, bad},
      {"a\\u034f@x.de", 400, bad},
      {"a\\u3164@x.de", 400, bad},
      {"a@x\\ufe0e.de", 400, bad},
      // Scripts mixed in the local part or in one label of the domain.
      {"\\u0430i@x.de", 400, bad},
      {"a\\u0456@x.de", 400, bad},
      {"ai@\\u0445.de", 409, exists},
      {"ai@x.d\\u0435", 400, bad},
      {"ai@\\u0445x.de", 400, bad},
      {"\\u03b1i@x.de", 400, bad},
      {"\\ud55c\\u3042@x.de", 400, bad},
      // One script per part, or those that belong together.
      {"\\u0438\\u0432\\u0430\\u043d@x.de", 200, "\u0438\u0432\u0430\u043d@x.de"},
      {"ivan@\\u043f\\u0440\\u0438\\u043c\\u0435\\u0440.\\u0440\\u0444", 200,
       "ivan@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
      {"taro\\u5c71\\u7530\\u305f\\u308d\\u3046@x.jp", 200, "taro\u5c71\u7530\u305f\u308d\u3046@x.jp"},
      {"\\u6f22\\ud55c@x.de", 200, "\u6f22\ud55c@x.de"},
      // Case variants and compatibility forms of existing accounts.
      {"Aİ@x.de", 409, exists},
      {"aı@x.de", 409, exists},
      {"ａ@x.de", 409, exists},
      {"a@ｘ.de", 409, exists},
      {"MÜLLER@x.de", 409, exists},
      {"mu\\u0308ller@x.de", 409, exists},
      {"STRASSE@x.de", 409, exists},
      // New addresses, then their variants.
      {"zoë@x.de", 200, "zoë@x.de"},
      {"Zoë@x.de", 409, exists},
      {"ZOË@x.de", 409, exists},
      {"ÄRGER@x.de", 200, "ärger@x.de"},
      {"ärger@x.de", 409, exists},
  };
  for (const auto& tc : cases) {
    auto r = c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234"));
    EXPECT_EQ(r.status, tc.status) << tc.email << " -> " << r.body;
    EXPECT_EQ(field(r, tc.status == 200 ? "email" : "error"), tc.text) << tc.email;
  }
  // The accounts keep logging in by their own address.
  for (const char* email : {"a@x.de", "AI@x.de", "müller@x.de", "zoë@x.de", "Ärger@x.de"}) {
    EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body(email, "geheim1234")).status, 200) << email;
  }
}

TEST(ServerAccounts, AddressesThatLookLikeAnAccountsAreTaken) {
  TestServer s;
  Client c(s.port());
  // Four accounts whose look-alikes the cases below must find taken.
  for (const char* taken : {"ace@x.de", "alice@example.org", "pace@x.de", "mary@x.de"}) {
    ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body(taken, "geheim1234")).status, 200) << taken;
  }
  const std::string bad = "Ungültige E-Mail-Adresse";
  const std::string exists = "Für diese E-Mail-Adresse gibt es bereits ein Konto";
  struct Case {
    std::string email;  // as written in the JSON body
    int status;
    std::string text;  // error text, or the answered e-mail on success
  };
  const Case cases[] = {
      // Whole-script look-alikes: Cyrillic local part, domain label, both.
      {"\\u0430\\u0441\\u0435@x.de", 409, exists},
      {"ace@\\u0445.de", 409, exists},
      {"\\u0430\\u0441\\u0435@\\u0445.de", 409, exists},
      {"\\u0440\\u0430\\u0441\\u0435@x.de", 409, exists},
      // ACE labels are read as they decode; one that does not is refused.
      {"ace@xn--u1a.de", 409, exists},
      {"ace@XN--U1A.de", 409, exists},
      {"ace@xn--zz.de", 400, bad},
      {"ace@x.xn--a", 400, bad},
      // A trailing dot, an empty label.
      {"ace@x.de.", 400, bad},
      {"ace@x..de", 400, bad},
      {"ace@.x.de", 400, bad},
      // Latin look-alikes of Latin letters.
      {"\\u0251lice@example.org", 409, exists},
      {"a\\u01c0ice@example.org", 409, exists},
      {"rnary@x.de", 409, exists},
      {"ALICE@EXAMPLE.org", 409, exists},
      // A lone ideograph or kana among Latin letters.
      {"a\\u4e28ice@example.org", 400, bad},
      {"a\\u30ceice@example.org", 400, bad},
      {"a\\u4e28\\u4e28ice@example.org", 400, bad},
      {"\\u4e28ice@example.org", 400, bad},
      // New addresses; Latin beside a run of Han or Kana stays allowed.
      {"\\u5c71\\u7530taro@x.jp", 200, "\u5c71\u7530taro@x.jp"},
      {"bob@x.de", 200, "bob@x.de"},
      {"ace@xn--exmple-cua.de", 200, "ace@xn--exmple-cua.de"},
      {"ace@ex\\u00e4mple.de", 409, exists},
      {"b\\u043eb@x.de", 400, bad},
      {"\\u0432\\u043e\\u0432@x.de", 200, "\u0432\u043e\u0432@x.de"},
  };
  for (const auto& tc : cases) {
    auto r = c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234"));
    EXPECT_EQ(r.status, tc.status) << tc.email << " -> " << r.body;
    EXPECT_EQ(field(r, tc.status == 200 ? "email" : "error"), tc.text) << tc.email;
  }
  // Four accounts registered up front plus the four 200 cases make 8; each has exactly one
  // skeleton row, so no refused case left a row behind.
  EXPECT_EQ(s.query_row("SELECT count(*) FROM users"), std::vector<std::string>{"8"});
  EXPECT_EQ(s.query_row("SELECT count(*) FROM email_skeletons"), std::vector<std::string>{"8"});
  // The account registered under its ACE form logs in by that same form.
  for (const char* email : {"ace@x.de", "alice@example.org", "ace@xn--exmple-cua.de"}) {
    EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body(email, "geheim1234")).status, 200) << email;
  }
}

// Whole-script look-alikes of an account's address in any case are taken;
// different addresses in scripts without Latin look-alikes are not.
TEST(ServerAccounts, LookAlikesInAnyCaseAreTakenAndOtherScriptsAreNot) {
  TestServer s;
  Client c(s.port());
  // Thirteen accounts, all plain ASCII, whose look-alikes the cases below test.
  for (const char* taken : {"paypal@example.org", "apple@example.org", "opa@x.de", "ivo@x.de", "hugo@x.de",
                            "jakob@x.de", "sofie@x.de", "duncan@x.de", "marty@x.de", "zwo@x.de", "quai@x.de",
                            "caesar@x.de", "phoebe@x.de"}) {
    ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body(taken, "geheim1234")).status, 200) << taken;
  }
  const std::string exists = "Für diese E-Mail-Adresse gibt es bereits ein Konto";
  struct Case {
    std::string email;
    int status;
  };
  // Unlike the tests above, these addresses are literal UTF-8 rather than JSON escapes, and each
  // 200 case is expected back unchanged, so they must already be in the form registration answers.
  const Case cases[] = {
      // Cyrillic with the small palochka (U+04CF), a stroke as tall as "l".
      {"\u0440\u0430\u0443\u0440\u0430\u04cf@example.org", 409},
      {"\u0420\u0410\u0423\u0420\u0410\u04c0@example.org", 409},
      {"\u0420\u0430\u0423\u0440\u0410\u04cf@EXAMPLE.org", 409},
      {"\u0440\u0430\u0443\u0440\u0430\u04c0@example.ORG", 409},
      {"\u0430\u0440\u0440\u04cf\u0435@example.org", 409},
      {"\u0410\u0420\u0420\u04c0\u0415@example.org", 409},
      // Other Cyrillic and Greek look-alikes, in either case.
      {"\u043e\u0440\u0430@x.de", 409},
      {"\u041e\u0420\u0410@x.de", 409},
      {"\u03bf\u03c1\u03b1@x.de", 409},
      {"\u039f\u03a1\u0391@x.de", 409},
      {"\u03b9\u03bd\u03bf@x.de", 409},
      {"\u0399\u039d\u039f@x.de", 409},
      // Letters that look like the capitals of the address.
      {"\u13e2\u13aa\u13a9\u13e2\u13aa\u13de@example.org", 409},
      {"\uabb2\uab7a\uab79\uabb2\uab7a\uabae@example.org", 409},
      // Latin small capitals read as their letters, alone or among others,
      // in the local part and the domain.
      {"\u1d18aypal@example.org", 409},
      {"\u1d18\u1d00\u028f\u1d18\u1d00\u029f@example.org", 409},
      {"paypal@\u1d07xample.org", 409},
      {"\u1d00\u1d18\u1d18\u029f\u1d07@example.org", 409},
      {"\u026a\u1d20\u1d0f@x.de", 409},
      {"\u029cu\u0262o@x.de", 409},
      {"\u1d0a\u1d00\u1d0b\u1d0f\u0299@x.de", 409},
      {"\ua731o\ua730ie@x.de", 409},
      {"\u1d05\u1d1c\u0274\u1d04\u1d00\u0274@x.de", 409},
      {"\u1d0d\u1d00\u0280\u1d1b\u028f@x.de", 409},
      {"\u1d22\u1d21\u1d0f@x.de", 409},
      {"\ua7af\u1d1c\u1d00\u026a@x.de", 409},
      {"\u1d04\u1d01sar@x.de", 409},
      {"p\u029c\u0276be@x.de", 409},
      // Different addresses stay free: Latin, Cyrillic with a palochka,
      // Hebrew, Persian, Hindi, Chinese, Japanese, Korean.
      {"paypai@example.org", 200},
      {"\u0280\u1d0f\u0299\u026a\u0274@example.org", 200},
      {"\u043a\u04cf\u044d@example.org", 200},
      {"\u05d3\u05d5\u05d3@example.org", 200},
      {"\u05d3\u05e0\u05d4@example.org", 200},
      {"\u0645\u0631\u06cc\u0645@example.org", 200},
      {"\u0645\u0647\u0633\u0627@example.org", 200},
      {"\u0930\u093e\u092e@example.org", 200},
      {"\u0930\u092e\u093e@example.org", 200},
      {"\u738b\u4f1f@example.org", 200},
      {"\u738b\u73ae@example.org", 200},
      {"\u3055\u304f\u3089@example.org", 200},
      {"\u3055\u304f\u307e@example.org", 200},
      {"\ubbfc\uc218@example.org", 200},
      {"\ubbfc\uc8fc@example.org", 200},
  };
  for (const auto& tc : cases) {
    auto r = c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234"));
    EXPECT_EQ(r.status, tc.status) << tc.email << " -> " << r.body;
    // On success the server must echo the address exactly as sent; on 409 it must send the text
    // for an existing account.
    EXPECT_EQ(field(r, tc.status == 200 ? "email" : "error"), tc.status == 200 ? tc.email : exists) << tc.email;
  }
}

// Accounts whose skeletons are of earlier rules get today's at the start: a
// look-alike of an older account is taken, and what was taken stays taken.
TEST(ServerAccounts, SkeletonsOfEarlierRulesAreJoinedByTodays) {
  // Hashed once at the lowest cost so that accounts inserted by SQL can log in without slowing the
  // test.
  const std::string hash = hash_password("geheim1234", min_pwhash_cost()).value();
  struct Account {
    std::string email;
    std::string earlier;    // its skeleton as an earlier build stored it
    std::string look_alike;  // taken by today's rules only
  };
  const Account accounts[] = {
      // The palochka read as "i".
      {"\u0440\u0430\u0443\u0440\u0430\u04cf@example.org", email_skeleton("paypai@example.org"), "paypal@example.org"},
      // Latin small capitals read as themselves.
      {"\u1d18\u1d07\u1d1b\u1d07\u0280@x.de", "\u1d18\u1d07\u1d1b\u1d07\u0280@x.de", "peter@x.de"},
  };
  // Stores of the first rules (no note of them) and of the last ones.
  for (const char* stored_rules : {"", "2"}) {
    SCOPED_TRACE(std::string("rules ") + stored_rules);
    TestServer s;
    Client c(s.port());
    std::string sql = "DELETE FROM meta WHERE key = 'email_skeleton_rules'; ";
    if (*stored_rules) {
      sql += std::string("INSERT INTO meta(key, value) VALUES ('email_skeleton_rules', ") + stored_rules + "); ";
    }
    std::vector<std::vector<std::string>> skeletons;
    for (const auto& a : accounts) {
      const std::string key = email_key(a.email);
      // The key comes from the server's own email_key(), so login finds the inserted account
      // exactly as it finds one that registered.
      sql += "INSERT INTO users(email, email_key, pw_hash, created_at) VALUES ('" + a.email + "', '" + key + "', '" +
             hash + "', 1); ";
      sql += "INSERT INTO email_skeletons(skeleton, user_id) SELECT '" + a.earlier +
             "', id FROM users WHERE email_key = '" + key + "'; ";
      // After the reopening, each account should hold its earlier skeleton and today's one side by
      // side: two rows per account, sorted because the rows come back in no set order.
      skeletons.push_back({a.earlier});
      skeletons.push_back({email_skeleton(a.email)});
    }
    std::sort(skeletons.begin(), skeletons.end());
    ASSERT_TRUE(s.exec_sql(sql));
    // Checked right after the SQL and before the reopening, so the earlier skeleton alone is
    // enough to take the address.
    EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body("paypai@example.org", "geheim1234")).status, 409);
    // Opened twice to show that a second opening neither adds nor drops skeletons.
    for (int open = 0; open < 2; ++open) {
      ASSERT_NE(s.open_storage(), nullptr);
      auto held = s.query_rows("SELECT skeleton FROM email_skeletons");
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, skeletons);
    }
    for (const auto& a : accounts) {
      std::string upper = a.look_alike;
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      for (const std::string& email : {a.look_alike, upper}) {
        EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body(email, "geheim1234")).status, 409) << email;
      }
      EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body(a.email, "geheim1234")).status, 200) << a.email;
    }
    // The address taken only by the earlier skeleton stays taken after today's skeletons are
    // added.
    EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body("paypai@example.org", "geheim1234")).status, 409);
  }
}

TEST(ServerAccounts, OlderAccountsGetTheirSkeletonsOnceAndLookAlikesStayTaken) {
  TestServer s;
  Client c(s.port());
  // This account was made by today's server and already has its skeleton.
  ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body("anna@x.de", "geheim1234")).status, 200);
  // A database from before the skeletons, with look-alike accounts in it.
  const std::string hash = hash_password("geheim1234", min_pwhash_cost()).value();
  // The SQL drops the skeleton table and lowers the schema version to 6, so the next opening
  // migrates again.
  std::string sql = "DROP TABLE email_skeletons; ";
  sql += s.on_postgres() ? "UPDATE schema_version SET version = 6; " : "PRAGMA user_version = 6; ";
  for (const char* email : {"ace@x.de", "\u0430\u0441\u0435@x.de", "bob@x.de."}) {
    sql += std::string("INSERT INTO users(email, email_key, pw_hash, created_at) VALUES ('") + email + "', '" +
           email_key(email) + "', '" + hash + "', 1); ";
  }
  ASSERT_TRUE(s.exec_sql(sql));
  for (int open = 0; open < 2; ++open) {
    // Opened twice, the second time from the version before again: the
    // same skeletons.
    if (open == 1) {
      // The version is reset before the second opening, so the migration runs a second time over
      // the table it already filled.
      ASSERT_TRUE(s.exec_sql(s.on_postgres() ? "UPDATE schema_version SET version = 6"
                                             : "PRAGMA user_version = 6"));
    }
    ASSERT_NE(s.open_storage(), nullptr);
    EXPECT_EQ(s.query_rows("SELECT u.email, k.skeleton FROM email_skeletons k JOIN users u ON u.id = k.user_id "
                           "ORDER BY u.id"),
              (std::vector<std::vector<std::string>>{
                  {"anna@x.de", email_skeleton("anna@x.de")}, {"ace@x.de", "ace@x.de"}, {"bob@x.de.", "bob@x.de"}}));
  }
  struct Case {
    const char* email;
    int status;
  } cases[] = {{"ace@x.de", 409}, {"\\u0430ce@x.de", 400}, {"\\u0430\\u0441\\u0435@x.de", 409},
               {"bob@x.de", 409}, {"b\\u043e\\u0432@x.de", 400}, {"\\u0430nna@x.de", 400}, {"anna@x.de", 409}};
  for (const auto& tc : cases) {
    EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234")).status, tc.status)
        << tc.email;
  }
  // Every older account still logs in.
  for (const char* email : {"ace@x.de", "\u0430\u0441\u0435@x.de", "bob@x.de."}) {
    EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body(email, "geheim1234")).status, 200) << email;
  }
}

TEST(ServerAccounts, OlderAccountsGetTheirKeysAndKeepLoggingIn) {
  TestServer s;
  Client c(s.port());
  ASSERT_EQ(c.request("POST", "/api/auth/register", auth_body("anna@x.de", "geheim1234")).status, 200);
  // A database from before the keys, with look-alike accounts in it.
  const std::string hash = hash_password("geheim1234", min_pwhash_cost()).value();
  // The SQL removes the key column and its index and sets version 2, so the opening has to give
  // every user a key.
  std::string sql = "DROP INDEX users_email_key; ALTER TABLE users DROP COLUMN email_key; ";
  sql += s.on_postgres() ? "UPDATE schema_version SET version = 2; " : "PRAGMA user_version = 2; ";
  // Literal UTF-8: a zero-width space, a fullwidth "c" after a plain "c", a capital umlaut, a
  // mixed-script local part and a variation selector.
  for (const char* email : {"b\u200b@x.de", "c@x.de", "ｃ@x.de", "Öl@x.de", "d\u0430@x.de", "e\ufe0f@x.de"}) {
    sql += std::string("INSERT INTO users(email, pw_hash, created_at) VALUES ('") + email + "', '" + hash + "', 1); ";
  }
  ASSERT_TRUE(s.exec_sql(sql));
  ASSERT_NE(s.open_storage(), nullptr);
  auto key = [&](const std::string& email) {
    auto row = s.query_row("SELECT coalesce(email_key, '-') FROM users WHERE email = '" + email + "'");
    return row.empty() ? std::string("<none>") : row[0];
  };
  EXPECT_EQ(key("anna@x.de"), "anna@x.de");
  // The zero-width space stays in the key; the key is not cleaned the way registration cleans an
  // address.
  EXPECT_EQ(key("b\u200b@x.de"), "b\u200b@x.de");
  EXPECT_EQ(key("c@x.de"), "c@x.de");
  EXPECT_EQ(key("ｃ@x.de"), "-") << "the key belongs to the older account";
  EXPECT_EQ(key("Öl@x.de"), "öl@x.de");
  for (const char* email : {"b\u200b@x.de", "C@x.de", "ｃ@x.de", "Öl@x.de", "D\u0430@x.de", "e\ufe0f@x.de"}) {
    auto r = c.request("POST", "/api/auth/login", auth_body(email, "geheim1234"));
    EXPECT_EQ(r.status, 200) << email << " " << r.body;
  }
  struct Case {
    const char* email;
    int status;
  } cases[] = {{"Anna@x.de", 409}, {"ｃ@x.de", 409}, {"C@x.de", 409}, {"öL@x.de", 409}, {"b@x.de", 200}};
  for (const auto& tc : cases) {
    EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234")).status, tc.status)
        << tc.email;
  }
}

// An address in any case or composition logs into its account and finds
// it as a space's member, as registration takes it; a look-alike that
// registration refuses as taken finds none. Registration answers one form.
TEST(ServerAccounts, LoginAndMembersReadAnAddressAsRegistrationDoes) {
  TestServer s;
  Client c(s.port());
  const std::string exists = "Für diese E-Mail-Adresse gibt es bereits ein Konto";
  struct Made {
    const char* email;   // as written in the JSON body
    const char* stored;  // as answered
  } made[] = {{"m\\u00fcller@example.org", "müller@example.org"},
              {"ZOE\\u0308@x.de", "zoë@x.de"},
              {"stra\\u00dfe@x.de", "straße@x.de"},
              {"ai@x.de", "ai@x.de"},
              {"\\u0130lknur@x.de", "i\u0307lknur@x.de"}};
  for (const auto& m : made) {
    auto r = c.request("POST", "/api/auth/register", auth_body(m.email, "geheim1234"));
    ASSERT_EQ(r.status, 200) << m.email << " " << r.body;
    EXPECT_EQ(field(r, "email"), m.stored) << m.email;
  }
  struct Case {
    std::string email;    // as written in the JSON body
    std::string account;  // the account it logs into; empty: none (a look-alike)
  };
  // Each case is checked three ways: registration answers 409, login with the right password
  // reaches the named account (or 400 if none), and a wrong password answers 400.
  const Case cases[] = {
      {"M\\u00dcLLER@example.org", "müller@example.org"},
      {"mu\\u0308ller@example.org", "müller@example.org"},
      {"MU\\u0308LLER@EXAMPLE.ORG", "müller@example.org"},
      {"  M\\u00fcller@Example.org ", "müller@example.org"},
      {"zo\\u00eb@x.de", "zoë@x.de"},
      {"ZO\\u00cb@x.de", "zoë@x.de"},
      {"STRASSE@x.de", "straße@x.de"},
      {"STRA\\u1e9eE@x.de", "straße@x.de"},
      {"\\u0130LKNUR@x.de", "i\u0307lknur@x.de"},
      {"I\\u0307LKNUR@x.de", "i\u0307lknur@x.de"},
      // Taken by registration as look-alikes, but no account's address.
      {"m\\uff55\\u0308ller@example.org", ""},
      {"A\\u0130@x.de", ""},
      {"a\\u0131@x.de", ""},
      {"ilknur@x.de", ""},
  };
  // An unknown address and a wrong password get the same text, so the answer does not tell whether
  // an account exists.
  const std::string wrong = "E-Mail-Adresse oder Passwort ist falsch";
  for (const auto& tc : cases) {
    auto reg = c.request("POST", "/api/auth/register", auth_body(tc.email, "geheim1234"));
    EXPECT_EQ(reg.status, 409) << tc.email << " " << reg.body;
    EXPECT_EQ(field(reg, "error"), exists) << tc.email;
    auto r = c.request("POST", "/api/auth/login", auth_body(tc.email, "geheim1234"));
    EXPECT_EQ(r.status, tc.account.empty() ? 400 : 200) << tc.email << " " << r.body;
    EXPECT_EQ(field(r, tc.account.empty() ? "error" : "email"), tc.account.empty() ? wrong : tc.account) << tc.email;
    EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body(tc.email, "falsch1234")).status, 400) << tc.email;
  }
// A space's owner adds and removes the member by any of those forms.
  const std::string owner = s.register_user("owner@x.de");
  // The owner then adds each case's address as a member of this space.
  auto space = c.authed(owner, "POST", "/api/spaces", R"({"name":"Team"})");
  ASSERT_EQ(space.status, 201) << space.body;
  const std::string id = field(space, "id");
  for (const auto& tc : cases) {
    auto add = c.authed(owner, "POST", "/api/spaces/" + id + "/members", "{\"email\":\"" + tc.email + "\"}");
    if (tc.account.empty()) {
      // A look-alike that registration finds taken names no account to add, so the answer is 404.
      EXPECT_EQ(add.status, 404) << tc.email << " " << add.body;
      continue;
    }
    EXPECT_EQ(add.status, 201) << tc.email << " " << add.body;
    // The answer names the stored address, not the spelling that was sent.
    EXPECT_NE(add.body.find("\"email\":\"" + tc.account + "\",\"role\":\"member\""), std::string::npos) << add.body;
    // The JSON escapes are decoded by parsing the text as a JSON string and then trimmed, so the
    // path holds the same address the body held.
    auto v = json::parse("\"" + tc.email + "\"");
    ASSERT_TRUE(v.ok());
    std::string path;
    for (unsigned char ch : std::string(trim_ws(v->s))) {
      static const char hex[] = "0123456789ABCDEF";
      // Each byte of 0x80 or above is percent-encoded and ASCII is left as it is; e.g. "ü" (C3 BC)
      // becomes "%C3%BC".
      if (ch >= 0x80) {
        path += '%';
        path += hex[ch >> 4];
        path += hex[ch & 0x0F];
      } else {
        path += static_cast<char>(ch);
      }
    }
    // Removing the member again lets the next case's add start from a space holding only the
    // owner.
    EXPECT_EQ(c.authed(owner, "DELETE", "/api/spaces/" + id + "/members/" + path).status, 204) << tc.email;
  }
}

TEST(ServerAccounts, LoginAnswersTheCanonicalAddressAndFreshTokens) {
  TestServer s;
  Client c(s.port());
  auto reg = c.request("POST", "/api/auth/register", auth_body("Anna@X.de", "geheim1234"));
  ASSERT_EQ(reg.status, 200);
  // The token from registration, which must still work after the two logins below.
  const std::string t0 = field(reg, "token");
  auto a = c.request("POST", "/api/auth/login", auth_body(" ANNA@x.DE", "geheim1234"));
  auto b = c.request("POST", "/api/auth/login", auth_body("anna@x.de", "geheim1234"));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(field(a, "email"), "anna@x.de");
  EXPECT_EQ(field(b, "email"), "anna@x.de");
  // Each login issues a new token.
  EXPECT_NE(field(a, "token"), field(b, "token"));
  for (const auto& t : {t0, field(a, "token"), field(b, "token")}) {
    // 32 random bytes as base64url without padding.
    EXPECT_TRUE(RE2::FullMatch(t, "[A-Za-z0-9_-]{43}")) << t;
    // All three tokens work at once: a new login does not end an earlier token.
    EXPECT_EQ(c.authed(t, "POST", "/api/sync", sync_body(0, empty_changes())).status, 200);
  }
  // A wrong password, an unknown account and a malformed address share one text; only a body that
  // is not an object gets the bad-request text.
  for (const auto& body : {auth_body("anna@x.de", "falsch1234"), auth_body("bob@x.de", "geheim1234"),
                           auth_body("kaputt", "geheim1234"), std::string("[]")}) {
    auto r = c.request("POST", "/api/auth/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(field(r, "error"), body == "[]" ? "Ungültige Anfrage" : "E-Mail-Adresse oder Passwort ist falsch");
  }
}

TEST(ServerAccounts, PasswordsAndTokensAreStoredOnlyAsHashes) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de", "geheim1234");
  const auto row = s.query_row("SELECT (SELECT pw_hash FROM users), (SELECT sha256 FROM tokens)");
  ASSERT_EQ(row.size(), 2u);
  const std::string pw = row[0];
  const std::string th = row[1];
  // The stored hash has the argon2id prefix, and the password does not appear in it as plain text.
  EXPECT_EQ(pw.rfind("$argon2id$", 0), 0u) << pw;
  EXPECT_EQ(pw.find("geheim1234"), std::string::npos);
  // 64 characters, consistent with a SHA-256 digest written as hex; the raw token itself is not
  // stored.
  EXPECT_EQ(th.size(), 64u);
  EXPECT_NE(th, token);
}

TEST(ServerAccounts, RegistrationClosedAnswers403ButLoginWorks) {
  auto cfg = TestServer::test_config();
  cfg.registration_open = false;
  TestServer s(cfg);
  Client c(s.port());
  auto r = c.request("POST", "/api/auth/register", auth_body("anna@x.de", "geheim1234"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(field(r, "error"), "Die Registrierung ist auf diesem Server geschlossen");
  r = c.request("POST", "/api/auth/login", auth_body("anna@x.de", "geheim1234"));
  // Login is still served, but answers 400 because no account could be made.
  EXPECT_EQ(r.status, 400);
}

TEST(ServerAccounts, TooManyAttemptsAnswer429) {
  auto cfg = TestServer::test_config();
  cfg.auth_attempts_per_minute = 3;
  TestServer s(cfg);
  Client c(s.port());
  // The clock is fixed so the one-minute window does not move while the test runs.
  int64_t now = 1'000'000;
  ScopedClockOverride clock([&] { return now; });
  // Registration and the two failed logins use up the three attempts allowed per minute.
  EXPECT_EQ(c.request("POST", "/api/auth/register", auth_body("anna@x.de", "geheim1234")).status, 200);
  EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body("anna@x.de", "falsch1234")).status, 400);
  EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body("anna@x.de", "falsch1234")).status, 400);
  // The right password does not get past the limit either.
  auto r = c.request("POST", "/api/auth/login", auth_body("anna@x.de", "geheim1234"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(field(r, "error"), "Zu viele Versuche, bitte später erneut versuchen");
  EXPECT_EQ(r.header("retry-after"), "60");
  // Registration counts against the same limit as login.
  r = c.request("POST", "/api/auth/register", auth_body("bob@x.de", "geheim1234"));
  EXPECT_EQ(r.status, 429);
  // 61,000 ms later, past the 60 seconds of the Retry-After header, a login is accepted again.
  now += 61'000;
  EXPECT_EQ(c.request("POST", "/api/auth/login", auth_body("anna@x.de", "geheim1234")).status, 200);
}

TEST(ServerAccounts, Only401ForMissingInvalidOrExpiredTokens) {
  auto cfg = TestServer::test_config();
  // Ten days in milliseconds, the same unit as the clock override below.
  cfg.token_lifetime_ms = 10 * 24 * 3600 * 1000LL;
  TestServer s(cfg);
  int64_t now = 1'000'000'000;
  ScopedClockOverride clock([&] { return now; });
  const std::string token = s.register_user("anna@x.de");
  const std::string stale = s.register_user("bob@x.de");
  Client c(s.port());
  const std::string body = sync_body(0, empty_changes());
  // Each case is a header set that must fail: none, "Bearer" with no token or an empty one, a
  // different scheme, a token with an extra character, and a value with a space.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {{}},
      {{{"Authorization", "Bearer"}}},
      {{{"Authorization", "Bearer "}}},
      {{{"Authorization", "Basic " + token}}},
      {{{"Authorization", "Bearer " + token + "x"}}},
      {{{"Authorization", "Bearer " + token + "!"}}},
      {{{"Authorization", "Bearer abc def"}}},
  };
  for (const auto& tc : cases) {
    for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/api/sync"},
                                         {"GET", "/api/blobs/a1"},
                                         {"PUT", "/api/blobs/a1"}}) {
      // The GET request carries no body; the POST and PUT requests carry a valid sync body, so
      // only the header can cause the 401.
      auto r = c.request(method, target, method == "GET" ? "" : body, tc.headers);
      EXPECT_EQ(r.status, 401) << target << " " << (tc.headers.empty() ? "" : tc.headers[0].second);
      EXPECT_EQ(field(r, "error"), "Sitzung abgelaufen, bitte neu anmelden");
    }
  }
  // Use keeps a token alive; ten idle days end it.
  now += 9 * 24 * 3600 * 1000LL;
  EXPECT_EQ(c.authed(token, "POST", "/api/sync", body).status, 200);
  now += 9 * 24 * 3600 * 1000LL;
  EXPECT_EQ(c.authed(token, "POST", "/api/sync", body).status, 200);
  auto r = c.authed(stale, "POST", "/api/sync", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(field(r, "error"), "Sitzung abgelaufen, bitte neu anmelden");
  // A valid token without the right to an object gets 404, never 401.
  EXPECT_EQ(c.authed(token, "GET", "/api/blobs/a1").status, 404);
}

// Older accounts whose addresses differ only in case or composition, as a
// database of an earlier version holds them: each one's exact address names
// it alone; another spelling names all of them, so the password picks the
// account at login, and adding a member asks for the exact address.
TEST(ServerAccounts, OlderAccountsOfOneAddressAreFoundByTheirExactAddress) {
  struct Older {
    const char* email;  // as stored
    const char* password;
  } older[] = {{"m\u00dcller@example.org", "passwort-gross"},
               {"m\u00fcller@example.org", "passwort-nfc"},
               {"mu\u0308ller@example.org", "passwort-nfd"}};
  // Which of them holds the key: the first, as the keys were given to a
  // database from before them, or the last.
  for (const int holder : {0, 2}) {
    SCOPED_TRACE("key held by " + std::string(older[holder].email));
    TestServer s;
    Client c(s.port());
    const std::string owner = s.register_user("owner@x.de");
    std::string sql;
    if (holder == 0) {
      sql = "DROP INDEX users_email_key; ALTER TABLE users DROP COLUMN email_key; ";
      sql += s.on_postgres() ? "UPDATE schema_version SET version = 2; " : "PRAGMA user_version = 2; ";
    }
    for (int i = 0; i < 3; ++i) {
      const std::string email = older[i].email;
      const std::string hash = hash_password(older[i].password, min_pwhash_cost()).value();
      if (holder == 0) {
        sql += "INSERT INTO users(email, pw_hash, created_at) VALUES ('" + email + "', '" + hash + "', 1); ";
      } else {
        const std::string key = i == holder ? "'" + email_key(email) + "'" : "NULL";
        sql += "INSERT INTO users(email, email_key, pw_hash, created_at) VALUES ('" + email + "', " + key + ", '" +
               hash + "', 1); ";
      }
    }
    ASSERT_TRUE(s.exec_sql(sql));
    ASSERT_NE(s.open_storage(), nullptr);
    const auto users_before =
        s.query_rows("SELECT id, email, coalesce(email_key, '-'), pw_hash FROM users ORDER BY id");
    // The owner plus the three older accounts.
    ASSERT_EQ(users_before.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      // The shared key is the lowercase composed address whichever spelling holds it, so
      // email_key() gives the same key for all three.
      EXPECT_EQ(users_before[1 + i][2], i == holder ? "m\u00fcller@example.org" : "-") << older[i].email;
    }

    const std::string wrong = "E-Mail-Adresse oder Passwort ist falsch";
    struct Login {
      std::string email;  // as written in the JSON body
      int password;       // index into older; -1: a wrong one
      int account;        // index into older; -1: refused
    };
    const Login logins[] = {
        // The exact address: its own account alone.
        {"m\\u00dcller@example.org", 0, 0},
        {"m\\u00dcller@example.org", 1, -1},
        {"m\\u00fcller@example.org", 1, 1},
        {"m\\u00fcller@example.org", 0, -1},
        {"m\\u00fcller@example.org", 2, -1},
        {"mu\\u0308ller@example.org", 2, 2},
        {"mu\\u0308ller@example.org", 1, -1},
        {" m\\u00dcller@example.org  ", 0, 0},
        // Another spelling: the password picks the account.
        {"M\\u00dcLLER@example.org", 0, 0},
        {"M\\u00dcLLER@example.org", 1, 1},
        {"M\\u00dcLLER@example.org", 2, 2},
        {"M\\u00dcLLER@example.org", -1, -1},
        {"M\\u00fcller@Example.org", 1, 1},
        {"MU\\u0308LLER@EXAMPLE.ORG", 2, 2},
        {"m\\u00dcller@EXAMPLE.org", 0, 0},
        // A look-alike of the address names none of them.
        {"m\\uff55\\u0308ller@example.org", 0, -1},
    };
    for (const auto& tc : logins) {
      // -1 selects "falsch1234", which matches none of the three passwords.
      const std::string password = tc.password < 0 ? "falsch1234" : older[tc.password].password;
      auto r = c.request("POST", "/api/auth/login", auth_body(tc.email, password));
      const std::string what = tc.email + " / " + password;
      if (tc.account < 0) {
        EXPECT_EQ(r.status, 400) << what << " " << r.body;
        EXPECT_EQ(field(r, "error"), wrong) << what;
        continue;
      }
      ASSERT_EQ(r.status, 200) << what << " " << r.body;
      EXPECT_EQ(field(r, "email"), older[tc.account].email) << what;
      // The token is the account's own.
      auto spaces = c.authed(field(r, "token"), "GET", "/api/spaces");
      EXPECT_EQ(spaces.status, 200) << what;
    }

    auto space = c.authed(owner, "POST", "/api/spaces", R"({"name":"Team"})");
    ASSERT_EQ(space.status, 201) << space.body;
    const std::string id = field(space, "id");
    // Shown when an address other than the exact stored spelling matches several accounts.
    const std::string which =
        "Mehrere Konten passen zu dieser E-Mail-Adresse. Bitte die Adresse genau so eingeben, wie sie beim Konto "
        "hinterlegt ist (mit Gro\u00df- und Kleinschreibung)";
    struct Add {
      std::string email;  // as written in the JSON body
      int account;        // index into older; -1: none added (409)
    };
    const Add adds[] = {
        {"m\\u00dcller@example.org", 0},
        {"m\\u00fcller@example.org", 1},
        {"mu\\u0308ller@example.org", 2},
        {"  mu\\u0308ller@example.org ", 2},
        {"M\\u00dcLLER@example.org", -1},
        {"M\\u00fcller@example.org", -1},
        {"m\\u00dcller@EXAMPLE.org", -1},
    };
    // Answers the member addresses of the owner's only space; the result is empty unless the list
    // holds exactly one space.
    auto members = [&] {
      auto list = c.authed(owner, "GET", "/api/spaces");
      std::vector<std::string> out;
      auto v = json::parse(list.body);
      if (!v.ok() || !v->is_array() || v->items.size() != 1) return out;
      for (const auto& m : v->items[0].find("members")->items) out.push_back(m.find("email")->s);
      return out;
    };
    for (const auto& tc : adds) {
      auto add = c.authed(owner, "POST", "/api/spaces/" + id + "/members", "{\"email\":\"" + tc.email + "\"}");
      if (tc.account < 0) {
        EXPECT_EQ(add.status, 409) << tc.email << " " << add.body;
        EXPECT_EQ(field(add, "error"), which) << tc.email;
        EXPECT_EQ(members(), std::vector<std::string>{"owner@x.de"}) << tc.email;
        continue;
      }
      ASSERT_EQ(add.status, 201) << tc.email << " " << add.body;
      EXPECT_EQ(members(), (std::vector<std::string>{"owner@x.de", older[tc.account].email})) << tc.email;
      // Leaves again by its own token, so the next case starts alike.
      auto login = c.request("POST", "/api/auth/login",
                             auth_body(older[tc.account].email, older[tc.account].password));
      ASSERT_EQ(login.status, 200) << login.body;
      std::string path;
      // Each byte of 0x80 or above is percent-encoded, e.g. "Ü" (C3 9C) becomes "%C3%9C"; the
      // stored address has no surrounding spaces, so nothing is trimmed.
      for (unsigned char ch : std::string(older[tc.account].email)) {
        static const char hex[] = "0123456789ABCDEF";
        if (ch >= 0x80) {
          path += '%';
          path += hex[ch >> 4];
          path += hex[ch & 0x0F];
        } else {
          path += static_cast<char>(ch);
        }
      }
      EXPECT_EQ(c.authed(field(login, "token"), "DELETE", "/api/spaces/" + id + "/members/" + path).status, 204)
          << tc.email;
    }

    // Registration keeps its rule: every spelling is taken; nothing stored changed.
    for (const char* email : {"M\\u00dcLLER@example.org", "m\\u00dcller@example.org", "mu\\u0308ller@example.org"}) {
      auto r = c.request("POST", "/api/auth/register", auth_body(email, "geheim1234"));
      EXPECT_EQ(r.status, 409) << email << " " << r.body;
    }
    // The users table must match the snapshot taken after the opening: no login, member change or
    // refused registration altered an address, key or hash.
    EXPECT_EQ(s.query_rows("SELECT id, email, coalesce(email_key, '-'), pw_hash FROM users ORDER BY id"), users_before);
  }
}

}  // namespace pelvarix::server::testing
