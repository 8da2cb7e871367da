/*
 * Tests the reader that streams a sync request body and the helpers that turn one pushed record
 * into its stored form. read_in_pieces feeds a body through SyncRequestReader in slices of a
 * chosen size and collects what the element callback receives, so the same expectations hold
 * however the bytes arrive. Other tests drive the reader directly to see how a failing callback or
 * an oversize element ends the reading. The rest check valid_id, read_pushed with and without
 * baseRev, and tag_name_as_stored against a shared table of names and cut lengths.
 */
#include "server/src/sync_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/value.h"
#include "server/tests/pushed_record.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

// One entry per element handed to the callback, in order of arrival; the kind is the index of the
// list's Kind, or -1 when the callback is given no kind.
struct Seen {
  std::vector<std::pair<int, std::string>> items;  // kind (-1 unknown), raw text
};

// Feeds body in slices of piece bytes, the last one shorter when the size does not divide evenly.
// The first failing feed ends the reading with its error, and only a body fed whole reaches
// finish(), which yields the head with since, limit and merge.
Result<SyncRequestHead, std::string> read_in_pieces(const std::string& body, size_t piece, Seen& seen) {
  SyncRequestReader reader([&](std::optional<Kind> k, ElementText& raw) -> Result<void, std::string> {
    seen.items.emplace_back(k ? static_cast<int>(*k) : -1, raw.joined());
    return {};
  });
  for (size_t i = 0; i < body.size(); i += piece) {
    auto r = reader.feed(std::string_view(body).substr(i, piece));
    if (!r.ok()) return Err{std::move(r).error()};
  }
  return reader.finish();
}

}  // namespace

TEST(SyncRequestReader, CutsOutEveryElementWhateverThePieceSize) {
  // Brackets, quotes and escapes inside a string, blanks around elements and elements that are not
  // objects check that only structural brackets count and that each element is handed on trimmed
  // but otherwise untouched.
  const std::string body = "{ \"since\" : 42 , \"changes\" : {\"stacks\":[],\"x-new\":[{\"a\":[1]}],"
                           "\"notes\": [ {\"t\":\"]}\\\"[{\"}, \"str]\" , 17 ,true,null, [1,{\"b\":2}] ],"
                           "\"savedSearches\":[{}]}}";
  // Notes are kind 3 and savedSearches kind 6; the empty stacks list and the unknown x-new list
  // add no entries.
  const std::vector<std::pair<int, std::string>> want = {
      {3, "{\"t\":\"]}\\\"[{\"}"}, {3, "\"str]\""}, {3, "17"}, {3, "true"},
      {3, "null"},        {3, "[1,{\"b\":2}]"},       {6, "{}"}};
  // Sizes 1, 2, 3 and 7 put slice borders inside keys, escapes and numbers; the last size feeds
  // the whole body at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, body.size()}) {
    Seen seen;
    auto since = read_in_pieces(body, piece, seen);
    ASSERT_TRUE(since.ok()) << piece << ": " << since.error();
    EXPECT_EQ(since->since, 42);
    EXPECT_FALSE(since->limit);
    EXPECT_EQ(seen.items, want) << piece;
  }
}

TEST(SyncRequestReader, KeysWithEscapesAreDecoded) {
  Seen seen;
  // The list keys are matched after their escapes are decoded, and slices of one byte split every
  // escape across feeds.
  auto since = read_in_pieces("{\"since\":1,\"chang\\u0065s\":{\"no\\u0074es\":[{\"id\":1}]}}", 1, seen);
  ASSERT_TRUE(since.ok()) << since.error();
  ASSERT_EQ(seen.items.size(), 1u);
  EXPECT_EQ(seen.items[0].first, 3);
}

TEST(SyncRequestReader, RefusesBrokenBodies) {
  // Each body breaks one rule: incomplete or trailing text, a broken element, a since that is not
  // a plain non-negative integer within int64, a duplicate key, changes or a list of the wrong
  // type, a top-level array, or nesting 200 levels deep.
  const std::string cases[] = {
      "",
      "{",
      "{\"since\":1,\"changes\":{}}}",
      "{\"since\":1,\"changes\":{}} {}",
      "{\"since\":1,\"changes\":{\"notes\":[{]}}",
      "{\"since\":1,\"changes\":{\"notes\":[\"abc]}}",
      "{\"since\":1e3,\"changes\":{}}",
      "{\"since\":-1.0,\"changes\":{}}",
      "{\"since\":99999999999999999999,\"changes\":{}}",
      "{\"since\":1,\"changes\":{\"notes\":[],\"notes\":[]}}",
      "{\"since\":1,\"changes\":{\"notes\":{}}}",
      "{\"since\":1,\"changes\":null}",
      "{\"since\":1,\"since\":2,\"changes\":{}}",
      "[{\"since\":1,\"changes\":{}}]",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& body : cases) {
    Seen seen;
    auto r = read_in_pieces(body, 3, seen);
    EXPECT_FALSE(r.ok()) << body;
    if (!r.ok()) {
      // rfind at position 0 only matches at the start, so this checks that the error begins with
      // the reader's prefix.
      EXPECT_EQ(r.error().rfind("Ungültige Synchronisationsanfrage: ", 0), 0u) << r.error();
    }
  }
}

TEST(SyncRequestReader, AnElementErrorStopsTheReading) {
  int calls = 0;
  SyncRequestReader reader([&](std::optional<Kind>, ElementText&) -> Result<void, std::string> {
    ++calls;
    return Err{std::string("Ungültiger Datensatz")};
  });
  // All three elements arrive in one feed, yet the callback runs once: its error stops the reading
  // at the first element, and the reader then refuses any further feed and finish.
  auto r = reader.feed(sync_body(0, changes("notes", "{},{},{}")));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reader.feed("x").ok());
  EXPECT_FALSE(reader.finish().ok());
}

TEST(SyncRequestReader, AnElementOverTheLimitStopsTheReading) {
  struct Case {
    std::string element;
    bool fits;
  } cases[] = {
      {"\"" + std::string(98, 'x') + "\"", true},
      {"\"" + std::string(99, 'x') + "\"", false},
      {"{\"a\":\"" + std::string(92, 'x') + "\"}", true},
      {"{\"a\":\"" + std::string(93, 'x') + "\"}", false},
      {"1" + std::string(99, '0'), true},
      {"1" + std::string(100, '0'), false},
  };
  for (const auto& tc : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      std::vector<size_t> seen;
      SyncRequestReader reader(
          [&](std::optional<Kind>, ElementText& raw) -> Result<void, std::string> {
            seen.push_back(raw.size());
            return {};
          },
          100);
      const std::string body = sync_body(0, changes("notes", "{}," + tc.element + ",{}"));
      Result<void, std::string> r;
      // Slices are fed only until one fails, so in the oversize cases the rest of the body is
      // never fed.
      for (size_t i = 0; i < body.size() && r.ok(); i += piece) r = reader.feed(std::string_view(body).substr(i, piece));
      EXPECT_EQ(r.ok(), tc.fits) << tc.element.size() << " in pieces of " << piece;
      EXPECT_EQ(reader.record_too_large(), !tc.fits);
      if (tc.fits) {
        EXPECT_TRUE(reader.finish().ok());
        // The neighbouring {} elements are 2 bytes each, so the callback saw all three elements in
        // order.
        EXPECT_EQ(seen, (std::vector<size_t>{2, tc.element.size(), 2}));
      } else {
        EXPECT_EQ(r.error(), "Die Notiz ist zu groß");
        // The oversize element never reaches the callback, only the {} before it did.
        EXPECT_EQ(seen, std::vector<size_t>{2});
        EXPECT_FALSE(reader.feed("]}}").ok());
      }
    }
  }
}

TEST(PushedRecord, IdsAreCheckedAgainstTheServersPattern) {
  EXPECT_TRUE(valid_id("0b4e7a0e-5c3f-4c1e-9a57-3b1f2a9d6c11"));
  EXPECT_TRUE(valid_id(std::string(64, 'Z')));
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "a.b", "a_b", "ä", "a\n", "..", std::string(65, 'a')}) {
    EXPECT_FALSE(valid_id(bad)) << bad;
  }
  // Each canonical record reads back unchanged, so the canonical form is a fixed point of
  // read_pushed.
  for (int k = 0; k < 7; ++k) {
    auto r = read_pushed(static_cast<Kind>(k), kCanonical[k]);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->json, kCanonical[k]);
  }
}

TEST(PushedRecord, TheBaseRevisionIsReadButNeverPartOfTheRecord) {
  for (int k = 0; k < 7; ++k) {
    const std::string canonical = kCanonical[k];
    auto none = read_pushed(static_cast<Kind>(k), canonical);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->base_rev.has_value());
    // Anywhere among the keys, not only last.
    for (const std::string& raw : {canonical.substr(0, canonical.size() - 1) + ",\"baseRev\":17}",
                                   "{\"baseRev\":17," + canonical.substr(1)}) {
      auto r = read_pushed(static_cast<Kind>(k), raw);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->base_rev, std::optional<int64_t>(17));
      EXPECT_EQ(r->json, canonical);
    }
  }
}

TEST(SyncRequestReader, MergeIsABoolean) {
  Seen seen;
  const std::string changes_json = empty_changes();
  auto plain = read_in_pieces("{\"since\":0,\"changes\":" + changes_json + "}", 7, seen);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->merge);
  // merge is accepted before changes as well as after it.
  auto merge = read_in_pieces("{\"since\":0,\"merge\":true,\"changes\":" + changes_json + "}", 7, seen);
  ASSERT_TRUE(merge.ok());
  EXPECT_TRUE(merge->merge);
  for (const char* bad : {"1", "\"true\"", "null"}) {
    auto r = read_in_pieces("{\"since\":0,\"changes\":" + changes_json + ",\"merge\":" + bad + "}", 7, seen);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto twice = read_in_pieces("{\"since\":0,\"merge\":true,\"merge\":true,\"changes\":" + changes_json + "}", 7, seen);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Ungültige Synchronisationsanfrage: duplicate field `merge`");
}

// A pushed tag's name is stored by the apps' name rule: the rows of their
// shared table.
TEST(TagNameAsStored, FollowsTheAppsNameRule) {
  // The table is found from this source file's own directory, so the result does not depend on the
  // working directory; binary mode leaves its bytes as stored.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../tests/fixtures/names.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  ASSERT_TRUE(table.ok() && table->find("cases") != nullptr && table->find("tagCases") != nullptr);
  size_t rows = 0;
  ASSERT_TRUE(table->find("keycaps") != nullptr && table->find("keycaps")->find("names") != nullptr);
  for (const json::Value* list : {table->find("cases"), table->find("tagCases"), table->find("keycaps")->find("names")}) {
    for (const auto& c : list->items) {
      const std::string name = c.find("name")->s, clean = c.find("clean")->s;
      EXPECT_EQ(tag_name_as_stored(name), clean) << c.find("what")->s;
      ++rows;
    }
  }
  // The row count keeps a missing or emptied list from passing with no checks at all.
  EXPECT_GT(rows, 50u);
}

// A name over the length is cut between two user-perceived characters, as
// the apps cut it.
TEST(TagNameAsStored, ALongNameIsCutBetweenCharacters) {
  // A cluster that would cross the 100 limit is dropped whole rather than split: 97 a plus the
  // three-code-point conjunct fill it exactly and stay, while 99 a plus the same conjunct, or an e
  // with two marks, lose the whole cluster.
  const std::string a99(99, 'a'), a98(98, 'a');
  const struct {
    std::string name, stored;
  } cases[] = {
      {a99 + "\U0001F1E9\U0001F1EA", a99},                          // a flag is a pair
      {a98 + "\U0001F468\u200D\U0001F469\u200D\U0001F467", a98},  // a family
      {a99 + "\u0915\u094D\u0937", a99},                           // a conjunct
      {std::string(97, 'a') + "\u0915\u094D\u0937", std::string(97, 'a') + "\u0915\u094D\u0937"},
      {a99 + "e\u0301\u0302", a99},                                // marks stay with their letter
      {std::string(100, 'a') + "b", std::string(100, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_name_as_stored(c.name), c.stored) << c.name;
}

}  // namespace pelvarix::server::testing
