// The tag editor reads the note's tags, a pull lands, then it saves its edit
// with the list it read as the base: the tags another desk added meanwhile
// stay, on both desks, beside what the edit added or took off.
#include <algorithm>

#include "core/json/write.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class TagSaveBase : public SyncWorld {};

std::vector<std::string> tags_of(const std::string& note_json) {
  std::vector<std::string> out;
  auto v = json::parse(note_json);
  EXPECT_TRUE(v.ok()) << note_json;
  if (!v.ok()) return out;
  const json::Value* root = v->find("note") != nullptr ? v->find("note") : &*v;
  const json::Value* tags = root->find("tagIds");
  if (tags == nullptr) return out;
  for (const auto& t : tags->items) out.push_back(t.s);
  std::sort(out.begin(), out.end());
  return out;
}

std::string list_json(const std::vector<std::string>& list) {
  std::string out;
  json::write_string_array(out, list);
  return out;
}

TEST_F(TagSaveBase, APullBetweenTheReadAndTheSaveKeepsTheTagsItBrought) {
  struct Case {
    const char* label;
    // The edit adds a tag of its own; otherwise it takes one off.
    bool adds;
  };
  const Case cases[] = {{"a tag added here", true}, {"a tag taken off here", false}};
  int n = 0;
  for (const auto& tc : cases) {
    Desk& there = new_desk();
    Desk& here = new_desk();
    const std::string email = "etiketten" + std::to_string(++n) + "@example.org";
    login(there, email, true);
    login(here, email, false);
    std::string note, kept, gone;
    ASSERT_TRUE(there.with_store([&](Store& s) -> StoreStatus {
      PX_ASSIGN(Tag a, create_tag(s, "bleibt"));
      PX_ASSIGN(Tag b, create_tag(s, "weg"));
      kept = a.id;
      gone = b.id;
      NewNote draft;
      draft.title = "Einkauf";
      draft.tag_ids = {kept, gone};
      PX_ASSIGN(auto made, create_note(s, draft));
      note = made.id;
      return {};
    }).ok());
    round(there);
    round(here);

    // The tag editor reads the note.
    auto read = call(here, "get_note", R"({"id":")" + note + "\"}");
    ASSERT_TRUE(read.ok) << read.body;
    const std::vector<std::string> shown = tags_of(read.body);
    ASSERT_EQ(shown.size(), 2u);

    // Meanwhile the other desk adds 60 tags, and a pull brings them here.
    std::vector<std::string> added_there;
    ASSERT_TRUE(there.with_store([&](Store& s) -> StoreStatus {
      NotePatch p;
      p.tag_ids = std::vector<std::string>{kept, gone};
      for (int i = 0; i < 60; ++i) {
        PX_ASSIGN(Tag t, create_tag(s, "fern" + std::to_string(i)));
        added_there.push_back(t.id);
        p.tag_ids->push_back(t.id);
      }
      PX_ASSIGN(auto changed, update_note(s, note, p));
      (void)changed;
      return {};
    }).ok());
    round(there);
    auto pulled = call(here, "sync_now");
    ASSERT_TRUE(pulled.ok) << pulled.body;

    // The edit of the list read, saved with that list as its base.
    std::vector<std::string> wanted;
    std::vector<std::string> expected = added_there;
    std::string own;
    if (tc.adds) {
      ASSERT_TRUE(here.with_store([&](Store& s) -> StoreStatus {
        PX_ASSIGN(Tag t, create_tag(s, "neu"));
        own = t.id;
        return {};
      }).ok());
      wanted = shown;
      wanted.push_back(own);
      expected.insert(expected.end(), {kept, gone, own});
    } else {
      wanted = {kept};
      expected.push_back(kept);
    }
    std::sort(expected.begin(), expected.end());
    auto saved = call(here, "update_note",
                      R"({"id":")" + note + R"(","patch":{"tagIds":)" + list_json(wanted) + R"(},"base":{"tagIds":)" +
                          list_json(shown) + "}}");
    ASSERT_TRUE(saved.ok) << saved.body;
    EXPECT_EQ(tags_of(saved.body), expected) << tc.label;

    // Both desks end with every tag.
    round(here);
    round(there);
    for (Desk* d : {&here, &there}) {
      auto got = call(*d, "get_note", R"({"id":")" + note + "\"}");
      ASSERT_TRUE(got.ok) << got.body;
      EXPECT_EQ(tags_of(got.body), expected) << tc.label;
    }
  }
}

}  // namespace
}  // namespace pelvarix::testing
