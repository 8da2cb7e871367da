/*
 * Checks page_answer, which serves asset bytes with a content type and attaches the
 * Content-Security-Policy header only to HTML. It also checks that the program's policy constant
 * and the context from build_app_context both equal the expected policy text. Most cases run
 * against the four-entry kTable. The last test runs against the embedded assets, so every real
 * script and style is checked too. header() lets each case assert both the presence and the
 * absence of a header.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "app/platform/app_context.h"
#include "app/platform/assets.h"

namespace pelvarix::platform {
namespace {

// The policy exactly as the page must receive it.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' att: http://att.localhost https: data: blob:; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost att: http://att.localhost https: wss: ws: "
    "blob: data:; media-src 'self' att: http://att.localhost blob: data:; worker-src 'self' blob:; script-src "
    "'self' 'wasm-unsafe-eval' blob:; object-src 'none'; frame-src 'none'";

// Holds /index.html, so unknown paths have a start page to fall back to.
const std::array<Asset, 4> kTable{{
    {"/index.html", "<!doctype html><html></html>"},
    {"/assets/index-abc.js", "js"},
    {"/assets/index-abc.css", "css"},
    {"/ocr/eng.traineddata.gz", "gz"},
}};

// Exact, case-sensitive name match that returns the first hit. Returns nullopt when the header is
// missing, so a test can compare against an expected absence.
std::optional<std::string> header(const PageAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(PageAnswer, PolicyIsTheProgramsOwn) {
  // Both the constant and the built context must match the literal, so a change to the policy has
  // to be made in all three places.
  EXPECT_EQ(kContentSecurityPolicy, kPolicy);
  EXPECT_EQ(build_app_context(embedded_assets(), embedded_icon_png()).csp, kPolicy);
}

TEST(PageAnswer, HtmlPagesCarryThePolicy) {
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    bool policy;
    const char* body;
  } cases[] = {
      {"GET", "/", "text/html; charset=utf-8", true, "<!doctype html><html></html>"},
      {"GET", "/index.html", "text/html; charset=utf-8", true, "<!doctype html><html></html>"},
      {"HEAD", "/", "text/html; charset=utf-8", true, "<!doctype html><html></html>"},
      // Unknown paths fall back to the start page, with its policy.
      {"GET", "/notes/123", "text/html; charset=utf-8", true, "<!doctype html><html></html>"},
      {"GET", "/%69ndex.html", "text/html; charset=utf-8", true, "<!doctype html><html></html>"},
      {"GET", "/assets/index-abc.js", "text/javascript; charset=utf-8", false, "js"},
      {"GET", "/assets/index-abc.css", "text/css; charset=utf-8", false, "css"},
      {"GET", "/ocr/eng.traineddata.gz", "application/octet-stream", false, "gz"},
  };
  for (const auto& c : cases) {
    // Each answer is 200 with a Content-Type. HTML also carries the policy, giving 2 headers
    // against 1 for other types. A HEAD request still gets the body here.
    const PageAnswer a = page_answer(kTable, kPolicy, c.method, c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(header(a, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(a, "Content-Security-Policy"), c.policy ? std::optional<std::string>(kPolicy) : std::nullopt)
        << c.path;
    EXPECT_EQ(a.headers.size(), c.policy ? 2u : 1u) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
}

TEST(PageAnswer, RefusesOtherMethodsAndMissingFiles) {
  // The method check is case-sensitive: "get" and the empty method get 405 and no headers at all.
  for (const char* method : {"POST", "PUT", "DELETE", "get", ""}) {
    const PageAnswer a = page_answer(kTable, kPolicy, method, "/");
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_TRUE(a.headers.empty()) << method;
  }
  const std::array<Asset, 1> no_index{{{"/a.js", "x"}}};
  // Without /index.html in the table there is no start page to fall back to, so an unknown path
  // gives 404.
  const PageAnswer missing = page_answer(no_index, kPolicy, "GET", "/b.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.headers.empty());
  // A path that does not decode is looked up as it is.
  const std::array<Asset, 1> odd{{{"/a%zz.js", "odd"}}};
  // "%zz" is not a valid escape, so the raw path is used for the lookup and matches the asset of
  // that exact name.
  EXPECT_EQ(page_answer(odd, kPolicy, "GET", "/a%zz.js").body, "odd");
}

TEST(PageAnswer, TheEmbeddedStartPageCarriesThePolicy) {
  const AppContext c = build_app_context(embedded_assets(), embedded_icon_png());
  const PageAnswer a = page_answer(c.assets, c.csp, "GET", "/");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(header(a, "Content-Security-Policy"), std::optional<std::string>(kPolicy));
  EXPECT_NE(a.body.find("<html"), std::string_view::npos);
  // No script or style of the page is sent with a policy of its own.
  for (const auto& asset : c.assets) {
    const PageAnswer each = page_answer(c.assets, c.csp, "GET", asset.path);
    // The policy header must be present exactly when the asset's content type counts as HTML.
    EXPECT_EQ(header(each, "Content-Security-Policy").has_value(), is_html(content_type_for(asset.path)))
        << asset.path;
  }
}

}  // namespace
}  // namespace pelvarix::platform
