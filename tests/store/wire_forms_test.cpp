/*
 * Checks that two ways of writing each synced record as JSON agree: the SQL expression from
 * wire_forms, which SQLite evaluates over a table, and json::to_json applied to the records the
 * store reads back. Rows with quotes, backslashes, non-ASCII text, control characters, absent
 * values and deleted flags go in through the writers for pulled records. Everything is then marked
 * dirty, and the records are read back with collect_dirty and list_templates. For each form, every
 * row's SQL JSON is parsed and compared with the parsed C++ JSON, so key order and spacing do not
 * matter. The forms must cover exactly the seven tables listed at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json/records.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/sync_records.h"
#include "core/store/sync_state.h"
#include "core/store/templates.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class WireFormsTest : public testing::StoreFixture {};

// Texts the two writers must escape alike.
const std::string kQuotes = "\"Zitat\" mit \\ und 'Apostroph'";
// Umlauts, a check mark, an emoji beyond the basic plane, and U+2028, which JSON allows either raw
// or escaped.
const std::string kUnicode = "Grüße ✓ 😀 \u2028 Ende";
// Tab, newline, carriage return and the bytes 0x01 and 0x1f, all of which JSON must escape.
const std::string kControls = "Tab\tZeile\nWagen\r\x01\x1f";

// The SQL wire form of every row (evaluated by SQLite on the store) equals
// the record the store reads written by the C++ writer, key for key.
TEST_F(WireFormsTest, SqlFormsMatchTheWriters) {
  // Larger than 2^32, so the time only survives as a 64-bit integer.
  const int64_t t = 1765000000123;
  const std::vector<Stack> stacks = {{"s1", kQuotes, t, t + 1, false}, {"s2", "", 0, 0, true}};
  const std::vector<Notebook> notebooks = {
      {"b1", kUnicode, std::nullopt, true, std::nullopt, t, t, false},
      {"b2", kControls, std::string("s1"), false, std::string("space-\"1\""), 1, 2, true},
  };
  const std::vector<Tag> tags = {{"t1", kQuotes, std::nullopt, t, t, false},
                                 {"t2", kUnicode, std::string("t1"), t, t + 5, true}};
  const std::vector<Note> notes = {
      {"n1", "b1", kQuotes, "<p>" + kUnicode + "</p>", kUnicode, {}, false, std::nullopt, false, std::nullopt,
       std::nullopt, std::nullopt, t, t, false},
      {"n2", "b2", kUnicode, "<p>a &amp; \"b\"</p>", kControls, {"t1", "t2", "t\"3"}, true, t + 60000, true, t,
       std::string("https://example.org/?q=\"x\"&a=ü"), std::string("tok\\en"), t, t + 9, false},
      {"n3", "b1", "", "", "", {}, false, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, 3, 4, true},
  };
  // a2 carries strings that hold JSON text, which both writers must treat the same way.
  const std::vector<Attachment> attachments = {
      {"a1", "n1", kQuotes, "text/plain", 0, "", std::nullopt, std::nullopt, t, t, false},
      {"a2", "n2", kUnicode, "image/png", 123456789, "0123456789abcdef0123456789abcdef",
       std::string(R"({"words":["ü","\""]})"), std::string("[]"), t, t, true},
  };
  const std::vector<Template> templates = {{"p1", kQuotes, "<p>" + kUnicode + "</p>", false, t, t, false},
                                           {"p2", kControls, "", true, 0, 1, false},
                                           {"p3", "", "", false, 5, 6, true}};
  const std::vector<SavedSearch> searches = {{"q1", kUnicode, "tag:\"a b\" -x", t, t, false},
                                             {"q2", "", "", 1, 1, true}};
  for (const auto& r : stacks) ASSERT_TRUE(write_pulled_stack(store(), r).ok());
  for (const auto& r : notebooks) ASSERT_TRUE(write_pulled_notebook(store(), r).ok());
  for (const auto& r : tags) ASSERT_TRUE(write_pulled_tag(store(), r).ok());
  for (const auto& r : notes) ASSERT_TRUE(write_note_row(store(), r, true).ok());
  for (const auto& r : attachments) ASSERT_TRUE(write_pulled_attachment(store(), r).ok());
  for (const auto& r : templates) ASSERT_TRUE(write_pulled_template(store(), r).ok());
  for (const auto& r : searches) ASSERT_TRUE(write_pulled_saved_search(store(), r).ok());

  // The records as the store reads them, written by the C++ writers.
  ASSERT_TRUE(mark_all_dirty(store()).ok());
  // Sets dirty on notes and attachments directly as well, so collect_dirty returns their rows.
  exec("UPDATE notes SET dirty = 1; UPDATE attachments SET dirty = 1");
  auto dirty = collect_dirty(store());
  ASSERT_TRUE(dirty.ok());
  auto all_templates = list_templates(store());
  ASSERT_TRUE(all_templates.ok());
  // Table name to id to the JSON text from the C++ writer.
  std::map<std::string, std::map<std::string, std::string>> written;
  auto keep = [&](const char* table, const auto& records) {
    for (const auto& r : records) written[table][r.id] = json::to_json(r);
  };
  keep("stacks", dirty->stacks);
  keep("notebooks", dirty->notebooks);
  keep("tags", dirty->tags);
  keep("notes", dirty->notes);
  keep("attachments", dirty->attachments);
  // Built-in templates never go out: the list reads them.
  keep("templates", dirty->templates);
  // Entries are keyed by id, so a template in both lists is stored once, and the check below needs
  // p1 to p3 present.
  keep("templates", *all_templates);
  keep("saved_searches", dirty->saved_searches);
  for (const auto& id : {"p1", "p2", "p3"}) ASSERT_EQ(written["templates"].count(id), 1u) << id;

  std::set<std::string> tables;
  // Each form gives a table and a JSON expression over the row alias "r".
  for (const auto& form : wire_forms("r")) {
    SCOPED_TRACE(form.table);
    tables.insert(form.table);
    auto st = store().conn().prepare(std::string("SELECT r.id, ") + form.json + " FROM " + form.table + " AS r");
    ASSERT_TRUE(st.ok()) << st.error().text();
    std::set<std::string> seen;
    for (;;) {
      auto row = st->step();
      ASSERT_TRUE(row.ok());
      // step yields false once the rows run out.
      if (!*row) break;
      const std::string id = *st->text(0);
      const std::string sql_form = *st->text(1);
      seen.insert(id);
      const auto it = written[form.table].find(id);
      ASSERT_NE(it, written[form.table].end()) << id;
      EXPECT_EQ(nlohmann::json::parse(sql_form), nlohmann::json::parse(it->second))
          << id << "\nSQL: " << sql_form << "\nC++: " << it->second;
    }
    // Every record the C++ side wrote must also appear as a row, and each table has at least two,
    // so both kinds of row are covered.
    EXPECT_EQ(seen.size(), written[form.table].size());
    EXPECT_GE(seen.size(), 2u);
  }
  EXPECT_EQ(tables, (std::set<std::string>{"stacks", "notebooks", "tags", "notes", "attachments", "templates",
                                            "saved_searches"}));
}

}  // namespace
}  // namespace pelvarix
