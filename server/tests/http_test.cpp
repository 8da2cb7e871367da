/*
 * Drives the server's HTTP layer through a TestServer and a Client: attachment bytes going up and
 * down, with their error cases, body limits per route, CORS preflight and headers, JSON error
 * bodies, static files with and without the page policy, and what the request log leaves out.
 * Error replies are read through error_of. Tests that serve a static folder build it with
 * OwnFolder, whose destructor deletes it when the test ends. Several tests run a table of cases
 * through one client and print the method and target when a case fails.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/json/value.h"
#include "core/util/page_policy.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

std::string error_of(const Response& r) {
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object() || v->find("error") == nullptr) return "<none>";
  return v->find("error")->s;
}

// A folder of the test's own under the temporary folder (each test runs on
// both engines at once), removed with the object.
class OwnFolder {
 public:
  // mkdtemp replaces XXXXXX in place in a writable buffer. On failure path_ stays empty, which the
  // tests check before going on.
  explicit OwnFolder(const std::string& prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << name;
      return;
    }
    path_ = name;
  }
  ~OwnFolder() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // With copying deleted, only one object ever removes the folder.
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(ServerFiles, PutAndGetOfAttachmentBytes) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  const std::string bob = s.register_user("bob@x.de");
  Client c(s.port());
  ASSERT_EQ(c.authed(anna, "POST", "/api/sync", sync_body(0, changes("attachments", attachment_json("a1", 2) + "," +
                                                                                        attachment_json("a2", 2))))
                .status,
            200);
  // The explicit length keeps the leading NUL byte, which a plain C-string constructor would stop
  // at.
  std::string bytes("\x00\x01\xff binär\r\n", 12);
  bytes += std::string(200000, 'z');
  // Any content type, or none.
  auto put = c.request("PUT", "/api/blobs/a1", bytes, {{"Authorization", "Bearer " + anna}, {"Content-Type", "image/png"}});
  EXPECT_EQ(put.status, 204);
  EXPECT_TRUE(put.body.empty());
  auto got = c.authed(anna, "GET", "/api/blobs/a1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  // The reply is always sent as octet-stream with nosniff, whatever Content-Type the upload named.
  EXPECT_EQ(got.header("content-type"), "application/octet-stream");
  EXPECT_EQ(got.header("x-content-type-options"), "nosniff");

  struct Case {
    std::string token, method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      // The row exists but the file does not: 404, never an empty 2xx.
      {anna, "GET", "/api/blobs/a2", 404, "Datei nicht gefunden"},
      {anna, "GET", "/api/blobs/zz", 404, "Datei nicht gefunden"},
      {bob, "GET", "/api/blobs/a1", 404, "Datei nicht gefunden"},
      {anna, "PUT", "/api/blobs/zz", 404, "Anhang nicht gefunden"},
      {bob, "PUT", "/api/blobs/a1", 404, "Anhang nicht gefunden"},
      {anna, "PUT", "/api/blobs/a.1", 400, "Ungültige ID"},
      {anna, "GET", "/api/blobs/a%2F1", 404, "Nicht gefunden"},
      {anna, "GET", "/api/blobs/" + std::string(65, 'a'), 400, "Ungültige ID"},
      {anna, "GET", "/api/blobs/a%zz", 400, "Ungültige Adresse"},
      {anna, "DELETE", "/api/blobs/a1", 405, "Methode nicht erlaubt"},
  };
  for (const auto& tc : cases) {
    // PUT cases send the single byte "x"; the others send no body.
    auto r = c.authed(tc.token, tc.method, tc.target, tc.method == "PUT" ? "x" : "");
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(error_of(r), tc.error) << tc.method << " " << tc.target;
  }
  // Bob's upload did not touch Anna's file.
  EXPECT_EQ(c.authed(anna, "GET", "/api/blobs/a1").body, bytes);
  // An uploaded id is percent-decoded like every path segment.
  EXPECT_EQ(c.authed(anna, "PUT", "/api/blobs/%61%32", "two").status, 204);
  EXPECT_EQ(c.authed(anna, "GET", "/api/blobs/a2").body, "two");
  EXPECT_EQ(c.connects(), 1);
}

TEST(ServerLimits, BodiesOverTheRouteLimitAnswer413) {
  auto cfg = TestServer::test_config();
  cfg.file_body_limit = 1000;
  cfg.sync_body_limit = 2000;
  cfg.json_body_limit = 300;
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  ASSERT_EQ(c.authed(token, "POST", "/api/sync", sync_body(0, changes("attachments", attachment_json("a1", 2)))).status,
            200);
  // A body of exactly the limit is accepted; one more byte gives 413.
  EXPECT_EQ(c.authed(token, "PUT", "/api/blobs/a1", std::string(1000, 'x')).status, 204);
  auto r = c.authed(token, "PUT", "/api/blobs/a1", std::string(1001, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(error_of(r), "Die Datei ist zu groß");
  std::string notes;
  // Ten notes put the sync body over its limit of 2000 bytes.
  for (int i = 0; i < 10; ++i) notes += (i ? "," : "") + note_json("n" + std::to_string(i), 1);
  r = c.authed(token, "POST", "/api/sync", sync_body(0, changes("notes", notes)));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(error_of(r), "Zu viele Änderungen auf einmal");
  // A 400-byte email puts the login body over the JSON limit of 300.
  r = c.request("POST", "/api/auth/login", "{\"email\":\"" + std::string(400, 'a') + "\",\"password\":\"x\"}");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(error_of(r), "Die Anfrage ist zu groß");
  // Nothing of the refused bodies was stored, and the server goes on.
  EXPECT_EQ(c.authed(token, "GET", "/api/blobs/a1").body, std::string(1000, 'x'));
  r = c.authed(token, "POST", "/api/sync", sync_body(0, empty_changes()));
  EXPECT_EQ(r.status, 200);
  // The first "notes": in the reply is an empty list, so none of the refused notes was stored.
  EXPECT_EQ(r.body.find("\"notes\":[]"), r.body.find("\"notes\":"));
}

TEST(ServerHttp, CorsPreflightAndHeaders) {
  TestServer s;
  Client c(s.port());
  // Preflight is answered 204 on every path, an unknown route included.
  for (const std::string target : {"/api/sync", "/api/blobs/a1", "/api/auth/login", "/api/anything"}) {
    auto r = c.request("OPTIONS", target, "",
                       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Authorization, Content-Type");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // No credentials header is sent next to the wildcard origin.
    EXPECT_EQ(r.header("access-control-allow-credentials"), "");
  }
  // Ordinary answers, failures included, carry the origin header too.
  auto r = c.request("POST", "/api/sync", sync_body(0, empty_changes()), {{"Origin", "https://app.example"}});
  // Without a token, sync answers 401, and that reply still carries the origin header.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");

  auto cfg = TestServer::test_config();
  // With an origin list, an allowed origin is echoed back with Vary: Origin, and any other gets no
  // allow-origin header.
  cfg.cors_origins = {"https://app.example"};
  TestServer limited(cfg);
  Client l(limited.port());
  r = l.request("OPTIONS", "/api/sync", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(r.header("vary"), "Origin");
  r = l.request("OPTIONS", "/api/sync", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
}

TEST(ServerHttp, EveryFailureCarriesAGermanError) {
  TestServer s;
  Client c(s.port());
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  // Unknown paths, wrong methods and, with no static folder set, page paths all get JSON errors.
  const Case cases[] = {
      {"GET", "/api/nothing", 404, "Nicht gefunden"},
      {"GET", "/api/sync", 405, "Methode nicht erlaubt"},
      {"GET", "/api/auth/login", 405, "Methode nicht erlaubt"},
      {"POST", "/api/health", 405, "Methode nicht erlaubt"},
      {"GET", "/index.html", 404, "Nicht gefunden"},
  };
  for (const auto& tc : cases) {
    auto r = c.request(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << tc.target;
    EXPECT_EQ(error_of(r), tc.error) << tc.target;
  }
  EXPECT_EQ(c.connects(), 1);
}

TEST(ServerHttp, ServesTheStaticFolderWithoutLeavingIt) {
  auto cfg = TestServer::test_config();
  const OwnFolder folder("pelvarix-server-static-test");
  ASSERT_FALSE(folder.path().empty());
  const auto& dir = folder.path();
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>app</p>";
  std::ofstream(dir / "assets" / "app.js") << "x=1";
  cfg.static_dir = dir.string();
  TestServer s(cfg);
  Client c(s.port());
  auto r = c.request("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>app</p>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  r = c.request("GET", "/assets/app.js");
  EXPECT_EQ(r.body, "x=1");
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  // An unknown path outside assets falls back to index.html.
  EXPECT_EQ(c.request("GET", "/notes/123").body, "<p>app</p>");
  // A missing asset gets 404 instead of the fallback page.
  EXPECT_EQ(c.request("GET", "/assets/missing.js").status, 404);
  // Leaving the folder, whether written plainly or percent-encoded, gives 404.
  EXPECT_EQ(c.request("GET", "/../server.db").status, 404);
  EXPECT_EQ(c.request("GET", "/assets/%2e%2e/%2e%2e/etc/passwd").status, 404);
}

TEST(ServerHttp, CompanionPagesCarryThePagePolicy) {
  auto cfg = TestServer::test_config();
  const OwnFolder folder("pelvarix-server-policy-test");
  ASSERT_FALSE(folder.path().empty());
  const auto& dir = folder.path();
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>app</p>";
  std::ofstream(dir / "other.html") << "<p>other</p>";
  std::ofstream(dir / "assets" / "app.js") << "x=1";
  cfg.static_dir = dir.string();
  TestServer s(cfg);
  Client c(s.port());
  const std::string policy(kContentSecurityPolicy);
  struct Case {
    const char* method;
    const char* target;
    bool policy;
  };
  // HTML pages, the fallback path and HEAD carry the policy; the script does not. Every reply
  // carries nosniff.
  const Case cases[] = {
      {"GET", "/", true},          {"GET", "/index.html", true},     {"GET", "/notes/123", true},
      {"GET", "/other.html", true}, {"HEAD", "/", true},              {"GET", "/assets/app.js", false},
  };
  for (const auto& tc : cases) {
    auto r = c.request(tc.method, tc.target);
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(r.header("content-security-policy"), tc.policy ? policy : "") << tc.method << " " << tc.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << tc.target;
  }
}

}  // namespace pelvarix::server::testing

namespace pelvarix::server::testing {

TEST(ServerHttp, TheRequestLogHoldsNoSecrets) {
  auto cfg = TestServer::test_config();
  cfg.log_requests = true;
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de", "sehrgeheim99");
  ::testing::internal::CaptureStderr();
  {
    Client c(s.port());
    // The token rides in the query, and the log line expected below ends at the path.
    c.request("GET", "/api/health?token=" + token);
    c.authed(token, "POST", "/api/sync", sync_body(0, changes("notes", note_json("n1", 1, "Tagebuch"))));
    c.request("POST", "/api/auth/login", "{\"email\":\"anna@x.de\",\"password\":\"sehrgeheim99\"}");
    c.request("POST", "/api/auth/login", "{\"email\":\"anna@x.de\",\"password\":\"falschfalsch\"}");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("GET /api/health 200"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /api/sync 200"), std::string::npos) << log;
  // Neither the token, the passwords, the note text, the query key nor the auth scheme may appear
  // in the log.
  for (const std::string& secret : {token, std::string("sehrgeheim99"), std::string("falschfalsch"),
                                   std::string("Tagebuch"), std::string("token="), std::string("Bearer")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace pelvarix::server::testing
