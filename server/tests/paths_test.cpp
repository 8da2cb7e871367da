// Paths from hostile clients: the static folder is never left, and ids or
// tokens taken from the path never reach another record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/json/value.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

namespace fs = std::filesystem;

// A folder of its own below the temporary folder, removed at the end.
struct TempTree {
  fs::path dir = fs::temp_directory_path() / ("pelvarix-paths-" + std::to_string(std::random_device{}()));
  TempTree() { fs::create_directories(dir); }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
};

}  // namespace

TEST(ServerPaths, TheStaticFolderIsNeverLeft) {
  TempTree t;
  t.write("secret.txt", "SECRET");
  t.write("secret", "SECRET");
  t.write("static/index.html", "<p>app</p>");
  t.write("static/assets/app.js", "x=1");
  t.write("static/a+b.txt", "plus");
  fs::create_directories(t.dir / "static" / "sub");
  fs::create_symlink("../secret.txt", t.dir / "static" / "link.txt");
  fs::create_directory_symlink("..", t.dir / "static" / "out");
  // The configured folder is itself a link: it is resolved too.
  fs::create_directory_symlink("static", t.dir / "site");
  auto cfg = TestServer::test_config();
  cfg.static_dir = (t.dir / "site").string();
  TestServer s(cfg);
  Client c(s.port());

  struct Case {
    const char* target;
    int status;  // 200: the index page
  };
  const Case cases[] = {
      {"/..%2fsecret.txt", 404},
      {"/..%2Fsecret.txt", 404},
      {"/..%2f..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd", 404},
      {"/%2e%2e%2fsecret.txt", 404},
      {"/%2E%2e%2Fsecret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/../secret.txt", 404},
      {"/./../secret.txt", 404},
      {"/sub%2f..%2f..%2fsecret.txt", 404},
      {"/sub/..%2f..%2fsecret.txt", 404},
      {"/assets/..%2f..%2fsecret.txt", 404},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 404},
      {"/%2fetc%2fpasswd", 404},
      {"/%2Fproc%2Fself%2Fcmdline", 404},
      {"/..%5csecret.txt", 404},
      {"/%2e%2e%5Csecret.txt", 404},
      {"/..%5c..%5c..%5cetc%5cpasswd", 404},
      {"/..%00/secret.txt", 404},
      {"/secret.txt%00.html", 404},
      {"/%00", 404},
      {"/..%00", 404},
      {"/...%2fsecret.txt", 404},
      // One decoding only: these are names with a literal "%2e%2e".
      {"/%252e%252e%252fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"/%252e%252e/secret", 200},
      {"/%252E%252E%252Fsecret", 200},
      // Names that only look like dots.
      {"/.../secret.txt", 404},
      {"/..%20/secret.txt", 404},
      {"/.%20./secret.txt", 404},
      {"/...", 404},
      // Links inside the folder that lead out of it.
      {"/link.txt", 404},
      {"/out/secret.txt", 404},
      {"/out/secret", 200},
      // Resolved, the path is inside again.
      {"/out/static/index.html", 200},
      {"//etc/passwd", 200},
  };
  for (const auto& tc : cases) {
    auto r = c.request("GET", tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << tc.target;
    if (tc.status == 200) {
      EXPECT_EQ(r.body, "<p>app</p>") << tc.target;
    }
  }

  // What the folder holds is served as before; ordinary escapes still decode
  // and "+" stays "+".
  struct Good {
    const char* target;
    const char* body;
  };
  const Good good[] = {
      {"/", "<p>app</p>"},           {"/index.html", "<p>app</p>"}, {"/assets/app.js", "x=1"},
      {"/%61ssets/app%2ejs", "x=1"}, {"/a+b.txt", "plus"},          {"/a%2bb.txt", "plus"},
      {"/notes/123", "<p>app</p>"},  {"/sub", "<p>app</p>"},
  };
  for (const auto& g : good) {
    auto r = c.request("GET", g.target);
    EXPECT_EQ(r.status, 200) << g.target;
    EXPECT_EQ(r.body, g.body) << g.target;
  }
}

TEST(ServerPaths, IdsAndTokensFromThePathStayInTheirRecord) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  const std::string bob = s.register_user("bob@x.de");
  s.register_user("carl@x.de");
  Client c(s.port());
  std::string cs = changes("notes", note_json("n1", 1));
  cs.replace(cs.find("\"attachments\":[]"), 16, "\"attachments\":[" + attachment_json("a1", 1) + "]");
  cs.replace(cs.find("\"notebooks\":[]"), 14, "\"notebooks\":[" + notebook_json("nb1", 1) + "]");
  ASSERT_EQ(c.authed(anna, "POST", "/api/sync", sync_body(0, cs)).status, 200);
  ASSERT_EQ(c.authed(anna, "PUT", "/api/blobs/a1", "bytes").status, 204);
  const std::string share = json::parse(c.authed(anna, "POST", "/api/shares", R"({"noteId":"n1"})").body)->find("token")->s;
  const std::string cal = json::parse(c.authed(anna, "GET", "/api/calendar").body)->find("url")->s;
  const std::string secret = cal.substr(cal.rfind('/') + 1, cal.size() - cal.rfind('/') - 5);
  const std::string space = json::parse(c.authed(anna, "POST", "/api/spaces", R"({"name":"Team"})").body)->find("id")->s;
  ASSERT_EQ(c.authed(anna, "POST", "/api/spaces/" + space + "/members", R"({"email":"bob@x.de"})").status, 201);

  struct Route {
    const char* method;
    std::string before, after;  // the target around the changed part
    std::string real;           // the id or token the target is built on
    std::string body;
  };
  const Route routes[] = {
      {"GET", "/api/blobs/", "", "a1", ""},
      {"PUT", "/api/blobs/", "", "a1", "evil"},
      {"DELETE", "/api/shares/", "", share, ""},
      {"PATCH", "/api/spaces/", "", space, R"({"name":"Böse"})"},
      {"DELETE", "/api/spaces/", "", space, ""},
      {"POST", "/api/spaces/", "/members", space, R"({"email":"carl@x.de"})"},
      {"DELETE", "/api/spaces/" + space + "/members/", "", "bob%40x.de", ""},
      {"GET", "/s/", "", share, ""},
      {"GET", "/s/" + share + "/a/", "", "a1", ""},
      {"GET", "/cal/", ".ics", secret, ""},
  };
  const std::vector<std::string> forms = {
      "..%2f{}",   "{}%2f..",      "%2e%2e%2f{}",   "x%2F..%2F{}", "{}%2F",   "%2f{}",  "..%5c{}",
      "{}%5c",     "{}%5C..",      "{}%00",         "%00{}",        "..",      "%2e%2e", "%2E%2E",
      "x/../{}",   "x/%2e%2e/{}",  "{}/%2e%2e",     ".",            "%2e",
      // Bytes that are not UTF-8: overlong forms of "/" and ".", stray and
      // cut-off sequences, surrogates, code points past U+10FFFF.
      "%c0%af",    "{}%c0%af",     "%c0%ae%c0%ae",  "%ff",          "{}%ff",   "%fe{}",  "{}%80",
      "{}%c3",     "%ed%a0%80{}",  "{}%f4%90%80%80", "%e0%80%af",
  };
  for (const auto& route : routes) {
    for (const auto& form : forms) {
      std::string part = form;
      const size_t at = part.find("{}");
      if (at != std::string::npos) part.replace(at, 2, route.real);
      const std::string target = route.before + part + route.after;
      auto r = c.authed(anna, route.method, target, route.body);
      EXPECT_GE(r.status, 400) << route.method << " " << target;
      EXPECT_LT(r.status, 500) << route.method << " " << target;
    }
  }

  // Nothing was touched.
  EXPECT_EQ(c.authed(anna, "GET", "/api/blobs/a1").body, "bytes");
  EXPECT_EQ(c.request("GET", "/s/" + share).status, 200);
  EXPECT_EQ(c.request("GET", "/s/" + share + "/a/a1").body, "bytes");
  EXPECT_EQ(c.request("GET", "/cal/" + secret + ".ics").status, 200);
  auto spaces = c.authed(bob, "GET", "/api/spaces");
  EXPECT_NE(spaces.body.find("\"name\":\"Team\""), std::string::npos) << spaces.body;
  EXPECT_EQ(spaces.body.find("carl@x.de"), std::string::npos) << spaces.body;
  // An e-mail address in the path still decodes.
  EXPECT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + space + "/members/bob%40x.de").status, 204);
}

}  // namespace pelvarix::server::testing
