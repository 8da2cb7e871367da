// The shared table of tests/fixtures/enml.json: stored note HTML and the
// ENML body that the program's ENEX writer makes of it. The page's writer
// (ui/src/importer/enex.ts) reads the same table and must give the same.
//
// PELVARIX_UPDATE_FIXTURES=1 writes the program's results into the table
// instead of comparing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/enex/enex_writer.h"
#include "core/html/html.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(EnmlShared, WriterGivesWhatTheTableSays) {
  std::ifstream in(testing::shared_fixture("enml.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Json table = Json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object()) << "cannot read " << testing::shared_fixture("enml.json");
  ASSERT_TRUE(table["attachments"].is_array());
  ASSERT_TRUE(table["cases"].is_array());
  ASSERT_GT(table["cases"].size(), 15u);

  TempDir dir;
  auto store = Store::open(dir.path() / "data");
  ASSERT_TRUE(store.ok()) << store.error().text();
  NewNote d;
  d.title = "Halter";
  auto note = create_note(*store, d);
  ASSERT_TRUE(note.ok());
  for (const auto& a : table["attachments"]) {
    auto st = store->conn().prepare(
        "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
        "VALUES (?1, ?2, ?1, ?3, 0, ?4, 0, 0)");
    ASSERT_TRUE(st.ok());
    st->bind(1, a["id"].get<std::string>())
        .bind(2, note->id)
        .bind(3, a["mime"].get<std::string>())
        .bind(4, a["hash"].get<std::string>());
    ASSERT_TRUE(st->run().ok());
  }

  for (auto& c : table["cases"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string html = c["html"].get<std::string>();
    // The writers read note HTML as the store keeps it.
    EXPECT_EQ(sanitize_html(html), html) << "not in stored form: " << name;
    const std::string enml = enex::html_to_enml(*store, html);
    if (testing::updating_fixtures()) {
      c["enml"] = enml;
    } else {
      EXPECT_EQ(enml, c["enml"].get<std::string>()) << name;
    }
  }

  if (testing::updating_fixtures()) {
    std::ofstream out(testing::shared_fixture("enml.json"), std::ios::binary | std::ios::trunc);
    out << table.dump(2, ' ', false, Json::error_handler_t::strict) << "\n";
    ASSERT_TRUE(out.good()) << "cannot write " << testing::shared_fixture("enml.json");
  }
}

}  // namespace
}  // namespace pelvarix::testing
