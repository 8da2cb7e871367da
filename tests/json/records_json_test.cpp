/*
 * Checks the JSON writers and readers of the stored record types. to_json writes each record with
 * a fixed key order, null for unset optionals and a comma-joined array for a vector, and the read_
 * functions turn a parsed Value back into a record or an error text. sample_note fills a Note with
 * quotes, no-break spaces, control characters, an ampersand and a negative time, so one round trip
 * covers the escaping. Reader tests pin defaults for missing keys, which missing key is reported
 * first and how duplicate and unknown keys are treated.
 */
#include <gtest/gtest.h>

#include "core/json/records.h"

namespace pelvarix {
namespace {

// Leaves reminder_done, trashed_at, share_token and deleted at their defaults, so the written
// false and null for those must also read back unchanged.
Note sample_note() {
  Note n;
  n.id = "6f1c7e0a-0000-4000-8000-000000000001";
  n.notebook_id = "nb";
  n.title = "Titel \"zitiert\"";
  n.content = "<p>a\u00a0b</p>";
  n.text = "a\u00a0b\n\tc";
  n.tag_ids = {"t1", "t2"};
  n.pinned = true;
  n.reminder_at = 1700000000000;
  n.source_url = "https://example.org/?a=1&b=2";
  n.created_at = 1;
  n.updated_at = -2;
  return n;
}

TEST(JsonRecords, WritersUseFixedKeysAndNulls) {
  Stack s{"s1", "Arbeit", 1, 2, false};
  EXPECT_EQ(json::to_json(s), R"({"id":"s1","name":"Arbeit","createdAt":1,"updatedAt":2,"deleted":false})");
  // A default Notebook writes null for stackId and spaceId, false flags and zero times.
  Notebook nb;
  nb.id = "n1";
  nb.name = "NB";
  EXPECT_EQ(json::to_json(nb),
            R"({"id":"n1","name":"NB","stackId":null,"isDefault":false,"spaceId":null,"createdAt":0,"updatedAt":0,"deleted":false})");
  Tag t{"t1", "x", std::string("p"), 3, 4, true};
  EXPECT_EQ(json::to_json(t), R"({"id":"t1","name":"x","parentId":"p","createdAt":3,"updatedAt":4,"deleted":true})");
  EXPECT_EQ(json::to_json(std::vector<Tag>{}), "[]");
  // A vector is written as its elements' JSON joined by commas without spaces.
  EXPECT_EQ(json::to_json(std::vector<Stack>{s, s}), "[" + json::to_json(s) + "," + json::to_json(s) + "]");

  // Quotes, newline and tab are escaped, while the no-break space and the & and / in the URL are
  // written as they are.
  EXPECT_EQ(json::to_json(sample_note()),
            "{\"id\":\"6f1c7e0a-0000-4000-8000-000000000001\",\"notebookId\":\"nb\",\"title\":\"Titel "
            "\\\"zitiert\\\"\",\"content\":\"<p>a\u00a0b</p>\",\"text\":\"a\u00a0b\\n\\tc\",\"tagIds\":[\"t1\",\"t2\"],"
            "\"pinned\":true,\"reminderAt\":1700000000000,\"reminderDone\":false,\"trashedAt\":null,"
            "\"sourceUrl\":\"https://example.org/?a=1&b=2\",\"shareToken\":null,\"createdAt\":1,\"updatedAt\":-2,"
            "\"deleted\":false}");
}

TEST(JsonRecords, InvalidUtf8IsReplaced) {
  Stack s{"s", "a\xff" "b\x01", 0, 0, false};
  EXPECT_EQ(json::to_json(s), "{\"id\":\"s\",\"name\":\"a\uFFFDb\\u0001\",\"createdAt\":0,\"updatedAt\":0,\"deleted\":false}");
}

TEST(JsonRecords, NoteRoundTrips) {
  Note n = sample_note();
  // Round trip: the written text parses, reads into an equal Note and writes again to the same
  // text.
  auto v = json::parse(json::to_json(n));
  ASSERT_TRUE(v.ok());
  auto back = json::read_note(*v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, n);
  EXPECT_EQ(json::to_json(*back), json::to_json(n));
}

TEST(JsonRecords, ReaderDefaultsAndUnknownKeys) {
  auto v = json::parse(R"({"id":"n","notebookId":"b","title":"t","content":"c","createdAt":5,"updatedAt":6,
                          "extra":{"deep":[1,2,{"x":null}]},"uploaded":true})");
  ASSERT_TRUE(v.ok());
  auto n = json::read_note(*v);
  ASSERT_TRUE(n.ok()) << n.error();
  // Missing text, tagIds, pinned, deleted and reminderAt take empty, false or none, and the extra
  // keys, even nested ones, are skipped.
  EXPECT_EQ(n->text, "");
  EXPECT_TRUE(n->tag_ids.empty());
  EXPECT_FALSE(n->pinned);
  EXPECT_FALSE(n->deleted);
  EXPECT_EQ(n->reminder_at, std::nullopt);
}

// A Stack needs id, name and both times; deleted may be missing but not null, and when id and name
// are both missing, id is the one reported.
TEST(JsonRecords, ReaderErrors) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"id":"s","name":"n","createdAt":1,"updatedAt":2,"deleted":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"s","name":"n","createdAt":1,"updatedAt":2,"deleted":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"s","name":"n","createdAt":1.5,"updatedAt":2})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"s","name":"n","createdAt":1e3,"updatedAt":2})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"s","name":"n","createdAt":9223372036854775808,"updatedAt":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"s","createdAt":1,"updatedAt":2})", "missing field `name`"},
      {R"({"createdAt":1,"updatedAt":2})", "missing field `id`"},
      {R"({"id":"s","id":"s","name":"n","createdAt":1,"updatedAt":2})", "duplicate field `id`"},
      {R"({"id":5,"name":"n","createdAt":1,"updatedAt":2})", "invalid type: integer `5`, expected a string"},
      {R"(["s"])", "invalid type: sequence, expected struct Stack"},
      {R"("s")", "invalid type: string \"s\", expected struct Stack"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    auto s = json::read_stack(*v);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
  // Unknown keys may repeat; known ones may not.
  auto v = json::parse(R"({"x":1,"x":2,"id":"s","name":"n","createdAt":1,"updatedAt":2})");
  EXPECT_TRUE(json::read_stack(*v).ok());

  // tagIds may be omitted but not null, and each element must be a string.
  auto note = json::parse(R"({"id":"n","notebookId":"b","title":"t","content":"c","createdAt":5,"updatedAt":6,"tagIds":null})");
  EXPECT_EQ(json::read_note(*note).error(), "invalid type: null, expected a sequence");
  auto note2 = json::parse(R"({"id":"n","notebookId":"b","title":"t","content":"c","createdAt":5,"updatedAt":6,"tagIds":["a",1]})");
  EXPECT_EQ(json::read_note(*note2).error(), "invalid type: integer `1`, expected a string");
  auto list = json::parse(R"([{"id":"t","name":"n","createdAt":1,"updatedAt":2},{"id":"u"}])");
  // read_list applies the given reader to each element and fails with the failing element's error,
  // here the second element's missing name.
  EXPECT_EQ(json::read_list(*list, &json::read_tag).error(), "missing field `name`");
}

TEST(JsonRecords, OtherRecordForms) {
  Attachment a;
  a.id = "a";
  a.note_id = "n";
  a.name = "x.pdf";
  a.mime = "application/pdf";
  a.size = 3;
  EXPECT_EQ(json::to_json(a),
            R"({"id":"a","noteId":"n","name":"x.pdf","mime":"application/pdf","size":3,"hash":"","recognition":null,"annotations":null,"createdAt":0,"updatedAt":0,"deleted":false})");
  Template t{"t", "Vorlage", "<p></p>", true, 1, 2, false};
  EXPECT_EQ(json::to_json(t),
            R"({"id":"t","name":"Vorlage","content":"<p></p>","builtin":true,"createdAt":1,"updatedAt":2,"deleted":false})");
  SavedSearch ss{"s", "Suche", "tag:x", 1, 2, true};
  EXPECT_EQ(json::to_json(ss), R"({"id":"s","name":"Suche","query":"tag:x","createdAt":1,"updatedAt":2,"deleted":true})");
  NoteVersion v{"v", "n", "T", "<p>c</p>", 9};
  EXPECT_EQ(json::to_json(v), R"({"id":"v","noteId":"n","title":"T","content":"<p>c</p>","savedAt":9})");
  ChangeSet cs;
  cs.saved_searches.push_back(ss);
  // A ChangeSet writes all seven lists in fixed order, empty ones as [].
  EXPECT_EQ(json::to_json(cs), std::string(R"({"stacks":[],"notebooks":[],"tags":[],"notes":[],"attachments":[],"templates":[],"savedSearches":[)") +
                                   json::to_json(ss) + "]}");
  // Reading the written set back restores the saved searches.
  auto back = json::read_change_set(*json::parse(json::to_json(cs)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->saved_searches, cs.saved_searches);
}

TEST(JsonRecords, OtherReaders) {
  auto a = json::read_attachment(*json::parse(
      R"({"id":"a","noteId":"n","name":"x","mime":"m","size":1,"createdAt":1,"updatedAt":2,"uploaded":true})"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->hash, "");
  EXPECT_EQ(a->recognition, std::nullopt);
  auto no_query = json::read_saved_search(*json::parse(R"({"id":"s","name":"n","createdAt":1,"updatedAt":2})"));
  EXPECT_EQ(no_query.error(), "missing field `query`");
  auto neither = json::read_saved_search(*json::parse(R"({"id":"s","createdAt":1,"updatedAt":2})"));
  // With both name and query missing, name is the one reported.
  EXPECT_EQ(neither.error(), "missing field `name`");
  auto t = json::read_template(*json::parse(R"({"id":"t","name":"n","content":"c","createdAt":1,"updatedAt":2})"));
  ASSERT_TRUE(t.ok());
  // builtin defaults to false when absent.
  EXPECT_FALSE(t->builtin);
  // A ChangeSet must be a JSON object.
  EXPECT_EQ(json::read_change_set(*json::parse("[]")).error(), "invalid type: sequence, expected struct ChangeSet");
}

}  // namespace
}  // namespace pelvarix
