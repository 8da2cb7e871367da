/*
 * Tests the embedded-asset helpers: how find_asset resolves request paths with fallbacks, how
 * content_type_for maps extensions to MIME types, is_html, and the app context built from the
 * embedded tables. The lookup tests use a small local table, so their results depend only on
 * find_asset's rules. The last two tests check the real embedded assets and icon.
 */
#include "app/platform/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/platform/app_context.h"

namespace pelvarix::platform {
namespace {

// Five entries, including "/index.html", so that fallbacks to the index can be seen; the data
// strings are arbitrary.
const std::array<Asset, 5> kTable{{
    {"/index.html", "<!doctype html>"},
    {"/assets/index-abc.js", "js"},
    {"/docs.html", "docs"},
    {"/guide/index.html", "guide"},
    {"/ocr/eng.traineddata.gz", "gz"},
}};

std::string lookup(std::string_view path) {
  const Asset* a = find_asset(kTable, path);
  return a == nullptr ? std::string("<none>") : std::string(a->path);
}

// "/docs" finds "/docs.html", and "/guide" and "/guide/" both find "/guide/index.html". Every
// other miss, including "" and unknown or differently cased paths under /assets, falls back to
// "/index.html", because this table has one.
TEST(AssetsLookup, FallbackOrder) {
  struct Case {
    const char* path;
    const char* found;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/notes/123", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/ASSETS/index-abc.js", "/index.html"},  // keys match exactly
      {"/ocr/eng.traineddata.gz", "/ocr/eng.traineddata.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.path), c.found) << c.path;
}

// Without "/index.html" in the table a miss gives nullptr, and a hit returns a pointer into the
// given table itself.
TEST(AssetsLookup, NothingWithoutAnIndex) {
  const std::array<Asset, 1> table{{{"/a.js", "x"}}};
  EXPECT_EQ(find_asset(table, "/a.js"), &table[0]);
  EXPECT_EQ(find_asset(table, "/b.js"), nullptr);
}

// Extensions match regardless of case ("/x.HTM"). .gz, .traineddata, .bcmap and paths without an
// extension all give application/octet-stream. "/dir.d/noext" shows that a dot in a directory name
// is not taken as the extension.
TEST(AssetsContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/x.HTM", "text/html"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-abc.css", "text/css"},
      {"/ocr/tesseract-core-simd-lstm.wasm", "application/wasm"},
      {"/ocr/eng.traineddata.gz", "application/octet-stream"},
      {"/ocr/deu.traineddata", "application/octet-stream"},
      {"/favicon.ico", "image/x-icon"},
      {"/logo.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/a.json", "application/json"},
      {"/fonts/x.woff2", "font/woff2"},
      {"/cmaps/78-EUC-H.bcmap", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  EXPECT_TRUE(is_html("text/html"));
  EXPECT_FALSE(is_html("text/javascript"));
}

// In the real table "/" resolves to "/index.html", whose data contains "<html", and every path
// starts with '/'. The icon must be longer than 8 bytes and begin with the 8-byte PNG signature.
TEST(AssetsEmbedded, TableHoldsTheStartPageAndIcon) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  const Asset* index = find_asset(assets, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  for (const auto& a : assets) EXPECT_EQ(a.path.front(), '/') << a.path;
  const auto icon = embedded_icon_png();
  ASSERT_GT(icon.size(), 8u);
  EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

// The identity strings are fixed. The policy is checked by its exact length and its first and last
// directives, so any edit to the policy text changes the expected size. The context carries
// exactly as many assets as it was given.
TEST(AssetsContext, IdentityAndPolicy) {
  const AppContext c = build_app_context(embedded_assets(), embedded_icon_png());
  EXPECT_EQ(c.name, "Pelvarix");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "de.pelvarix.Pelvarix");
  EXPECT_EQ(c.csp.size(), 375u);
  EXPECT_EQ(c.csp.substr(0, 20), "default-src 'self'; ");
  EXPECT_EQ(c.csp.substr(c.csp.size() - 16), "frame-src 'none'");
  EXPECT_EQ(c.assets.size(), embedded_assets().size());
}

}  // namespace
}  // namespace pelvarix::platform
