// Text typed into a note while another device of the account deletes it for
// good: the desk's round keeps what was saved so far as a copy, and the
// editor's saves still on their way into the note go on in that copy. One
// stretch of typing ends in one copy, with every key, the note's title and
// tags, named once.
#include <functional>
#include <thread>

#include "core/json/write.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class TypedAcrossPurge : public SyncWorld {
 protected:
  void one_stretch_one_copy();
  void one_copy_when_out_of_sight();
};

class TypedAcrossPurgeTwoServers : public TypedAcrossPurge {
 protected:
  TypedAcrossPurgeTwoServers() { two_processes_ = true; }
};

std::string json_text(const std::string& s) {
  std::string out;
  json::ObjectWriter(out).field("v", s);
  return out.substr(5, out.size() - 6);
}

// A text as an SQL literal.
std::string sql(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An editor's save of the content, over the content it last stored, with
// the title and tags the note is shown with.
std::string editor_save(const std::string& id, const std::string& content, const std::string& base,
                        const std::string& title, const std::string& tag) {
  return R"({"id":)" + json_text(id) + R"(,"patch":{"content":)" + json_text(content) + R"(},"base":{"content":)" +
         json_text(base) + R"(,"shown":{"title":)" + json_text(title) + R"(,"tagIds":[)" + json_text(tag) + "]}}}";
}

void TypedAcrossPurge::one_stretch_one_copy() {
  struct Case {
    const char* title;
    // What is typed before the round pulls the purge, and after it.
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"Reise", " und Zelt", " und Kocher"},
      {"מסע", " שלום", " עולם"},
      {"سفر", " سلام", " دنیا"},
      {"यात्रा", " नमस्ते", " दुनिया"},
      {"旅行", " 東京", " 대한민국"},
  };
  Desk& here = new_desk();
  Desk& there = new_desk();
  login(here, "anna@example.org", true);
  login(there, "anna@example.org", false);
  for (const auto& tc : cases) {
    const std::string title = tc.title;
    std::string note, tag;
    ASSERT_TRUE(here.with_store([&](Store& s) -> StoreStatus {
      PX_ASSIGN(Tag t, create_tag(s, "Unterwegs " + title));
      tag = t.id;
      NewNote draft;
      draft.title = title;
      draft.content = "<p>Anfang</p>";
      draft.tag_ids = {tag};
      PX_ASSIGN(Note made, create_note(s, draft));
      note = made.id;
      return {};
    }).ok());
    round(here);
    round(there);

    // The first save goes into the note; the other device purges it; the
    // round here pulls that and keeps the saved text as a copy.
    const std::string first = std::string("<p>Anfang") + tc.before + "</p>";
    auto saved = call(here, "update_note", editor_save(note, first, "<p>Anfang</p>", title, tag));
    ASSERT_TRUE(saved.ok) << saved.body;
    ASSERT_TRUE(call(there, "delete_note_forever", R"({"id":)" + json_text(note) + "}").ok);
    round(there);
    here.shell->events.clear();
    round(here);
    ASSERT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE id = " + sql(note) + " AND deleted = 0"), 0);

    // The next save, typed on across the purge, goes into that copy.
    const std::string all = std::string("<p>Anfang") + tc.before + tc.after + "</p>";
    auto next = call(here, "update_note", editor_save(note, all, first, title, tag));
    ASSERT_TRUE(next.ok) << next.body;
    auto answer = json::parse(next.body);
    ASSERT_TRUE(answer.ok()) << next.body;
    const json::Value* copy = answer->find("conflictCopy");
    ASSERT_TRUE(copy != nullptr && copy->is_object()) << next.body;
    const std::string copy_id = copy->find("id")->s;
    EXPECT_EQ(copy->find("noteTitle")->s, title);
    ASSERT_TRUE(copy->find("byRound") != nullptr) << next.body;
    EXPECT_TRUE(copy->find("byRound")->b);

    // One copy, with every key, titled after the note, with its tag.
    const std::string made = "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND title LIKE " +
                             sql(title + " (Konflikt vom %");
    EXPECT_EQ(here.scalar(made), 1) << title;
    EXPECT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND id <> " + sql(copy_id) +
                          " AND (content LIKE " + sql(std::string("%") + tc.before + "%") + " OR title = " + sql(title) + ")"),
              0)
        << title;
    auto kept = here.with_store([&](Store& s) { return get_note(s, copy_id); });
    ASSERT_TRUE(kept.ok() && *kept) << title;
    EXPECT_EQ((*kept)->content, all);
    EXPECT_EQ((*kept)->title, copy->find("title")->s);
    EXPECT_EQ((*kept)->title.rfind(title + " (Konflikt vom ", 0), 0u) << (*kept)->title;
    EXPECT_EQ((*kept)->tag_ids, std::vector<std::string>{tag});

    // The round named that copy, once; the other device gets it as it is.
    std::vector<std::string> told;
    for (const auto& [event, payload] : here.shell->events) {
      if (event == "sync-conflicts") told.push_back(payload);
    }
    ASSERT_EQ(told.size(), 1u) << title;
    auto named = json::parse(told[0]);
    ASSERT_TRUE(named.ok() && named->items.size() == 1) << told[0];
    EXPECT_EQ(named->items[0].find("id")->s, copy_id);
    round(here);
    round(there);
    EXPECT_EQ(there.scalar(made), 1) << title;
    EXPECT_EQ(there.text("SELECT content FROM notes WHERE id = " + sql(copy_id)), all);
  }
}

TEST_F(TypedAcrossPurge, OneStretchOneCopy) { one_stretch_one_copy(); }
TEST_F(TypedAcrossPurgeTwoServers, OneStretchOneCopy) { one_stretch_one_copy(); }

// The same across the note going out of sight: its space's owner takes the
// notebook out of the space, or takes the member out. The server keeps the
// member's pushed text under a new id; that note is the one copy.
void TypedAcrossPurge::one_copy_when_out_of_sight() {
  struct Case {
    const char* label;
    const char* title;
    const char* before;
    const char* after;
    // Takes the note out of the member's sight, on the owner's desk.
    std::function<void(TypedAcrossPurge&, Desk& owner, const std::string& notebook, const std::string& space,
                       const std::string& member)>
        vanish;
  };
  const Case cases[] = {
      {"the notebook taken out of the space", "Packliste", " und Zelt", " und Kocher",
       [](TypedAcrossPurge& w, Desk& owner, const std::string& notebook, const std::string&, const std::string&) {
         auto a = w.call(owner, "move_notebook_to_space", R"({"id":)" + json_text(notebook) + R"(,"spaceId":null})");
         EXPECT_TRUE(a.ok) << a.body;
       }},
      {"the member taken out of the space", "רשימה 清单", " سلام", " नमस्ते",
       [](TypedAcrossPurge& w, Desk& owner, const std::string&, const std::string& space, const std::string& member) {
         auto a = w.call(owner, "server_request",
                         R"({"method":"DELETE","path":"/api/spaces/)" + space + "/members/" + member + R"(%40example.org"})");
         EXPECT_TRUE(a.ok) << a.body;
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    Desk& owner = new_desk();
    Desk& here = new_desk();
    const std::string suffix = std::to_string(++n);
    login(owner, "olga" + suffix + "@example.org", true);
    const std::string member = "anna" + suffix;
    login(here, member + "@example.org", true);
    auto made_space = call(owner, "server_request", R"({"method":"POST","path":"/api/spaces","body":{"name":"Team"}})");
    ASSERT_TRUE(made_space.ok) << made_space.body;
    const std::string space = json::parse(made_space.body)->find("id")->s;
    ASSERT_TRUE(call(owner, "server_request",
                     R"({"method":"POST","path":"/api/spaces/)" + space +
                         R"(/members","body":{"email":")" + member + R"(@example.org"}})")
                    .ok);
    std::string notebook, note;
    ASSERT_TRUE(owner.with_store([&](Store& s) -> StoreStatus {
      PX_ASSIGN(auto nb, create_notebook(s, "Gemeinsam", std::nullopt, std::nullopt));
      notebook = nb.id;
      NewNote draft;
      draft.title = tc.title;
      draft.content = "<p>Anfang</p>";
      draft.notebook_id = notebook;
      PX_ASSIGN(Note made, create_note(s, draft));
      note = made.id;
      return {};
    }).ok());
    round(owner);
    auto moved = call(owner, "move_notebook_to_space", R"({"id":)" + json_text(notebook) + R"(,"spaceId":)" + json_text(space) + "}");
    ASSERT_TRUE(moved.ok) << moved.body;
    round(here);
    ASSERT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND id = " + sql(note)), 1) << tc.label;
    // The member tags the note with a tag of her own and types into it.
    auto tagged = call(here, "add_tag_to_note",
                       R"({"id":)" + json_text(note) + ",\"tag\":" + json_text("Unterwegs " + suffix) + "}");
    ASSERT_TRUE(tagged.ok) << tagged.body;
    const std::string tag = json::parse(tagged.body)->find("tagIds")->items.at(0).s;
    round(here);
    const std::string title = tc.title;
    const std::string first = std::string("<p>Anfang") + tc.before + "</p>";
    ASSERT_TRUE(call(here, "update_note", editor_save(note, first, "<p>Anfang</p>", title, tag)).ok);

    tc.vanish(*this, owner, notebook, space, member);
    round(owner);
    here.shell->events.clear();
    round(here);
    ASSERT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND id = " + sql(note)), 0) << tc.label;

    const std::string all = std::string("<p>Anfang") + tc.before + tc.after + "</p>";
    auto next = call(here, "update_note", editor_save(note, all, first, title, tag));
    ASSERT_TRUE(next.ok) << next.body;
    auto answer = json::parse(next.body);
    ASSERT_TRUE(answer.ok() && answer->find("conflictCopy") != nullptr && answer->find("conflictCopy")->is_object())
        << next.body;
    const std::string copy_id = answer->find("conflictCopy")->find("id")->s;
    EXPECT_NE(answer->find("conflictCopy")->find("byRound"), nullptr) << next.body;

    // No note with the note's own title holds part of the text; one copy
    // holds all of it, with the tag.
    EXPECT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND (title = " + sql(title) +
                          " OR content LIKE " + sql(std::string("%") + tc.before + "%") + ") AND id <> " +
                          sql(copy_id)),
              0)
        << tc.label;
    auto kept = here.with_store([&](Store& s) { return get_note(s, copy_id); });
    ASSERT_TRUE(kept.ok() && *kept) << tc.label;
    EXPECT_EQ((*kept)->content, all) << tc.label;
    EXPECT_EQ((*kept)->title.rfind(title + " (Konflikt vom ", 0), 0u) << (*kept)->title;
    EXPECT_EQ((*kept)->tag_ids, std::vector<std::string>{tag}) << tc.label;
    std::vector<std::string> told;
    for (const auto& [event, payload] : here.shell->events) {
      if (event == "sync-conflicts") told.push_back(payload);
    }
    ASSERT_EQ(told.size(), 1u) << tc.label;
    auto named = json::parse(told[0]);
    ASSERT_TRUE(named.ok() && named->items.size() == 1) << told[0];
    EXPECT_EQ(named->items[0].find("id")->s, copy_id) << told[0];
    EXPECT_EQ(named->items[0].find("noteTitle")->s, title) << told[0];
    // Further rounds keep it so.
    round(here);
    round(here);
    EXPECT_EQ(here.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content LIKE " +
                          sql(std::string("%") + tc.before + "%")),
              1)
        << tc.label;
    EXPECT_EQ(here.text("SELECT content FROM notes WHERE id = " + sql(copy_id)), all);
  }
}

TEST_F(TypedAcrossPurge, OneCopyWhenOutOfSight) { one_copy_when_out_of_sight(); }
TEST_F(TypedAcrossPurgeTwoServers, OneCopyWhenOutOfSight) { one_copy_when_out_of_sight(); }

// A save into a purged note whose answer never came back goes out again:
// it finds the copy the first one made, and no second one is made.
TEST_F(TypedAcrossPurge, ASaveSentAgainFindsItsCopy) {
  Desk& d = new_desk();
  std::string note, tag;
  ASSERT_TRUE(d.with_store([&](Store& s) -> StoreStatus {
    PX_ASSIGN(Tag t, create_tag(s, "東京"));
    tag = t.id;
    NewNote draft;
    draft.title = "נסיעה";
    draft.content = "<p>Anfang</p>";
    draft.tag_ids = {tag};
    PX_ASSIGN(Note made, create_note(s, draft));
    note = made.id;
    return {};
  }).ok());
  ASSERT_TRUE(call(d, "delete_note_forever", R"({"id":)" + json_text(note) + "}").ok);
  const std::string save = editor_save(note, "<p>Anfang सफ़र</p>", "<p>Anfang</p>", "נסיעה", tag);
  std::vector<std::string> copies;
  for (int i = 0; i < 2; ++i) {
    auto a = call(d, "update_note", save);
    ASSERT_TRUE(a.ok) << a.body;
    auto v = json::parse(a.body);
    ASSERT_TRUE(v.ok() && v->find("conflictCopy") != nullptr && v->find("conflictCopy")->is_object()) << a.body;
    copies.push_back(v->find("conflictCopy")->find("id")->s);
    EXPECT_EQ(v->find("conflictCopy")->find("byRound"), nullptr) << a.body;
    EXPECT_EQ(v->find("conflictCopy")->find("noteTitle")->s, "נסיעה");
  }
  EXPECT_EQ(copies[0], copies[1]);
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND content = '<p>Anfang सफ़र</p>'"), 1);
  EXPECT_EQ(d.text("SELECT title FROM notes WHERE id = " + sql(copies[0])).rfind("נסיעה (Konflikt vom ", 0), 0u);
  EXPECT_EQ(d.text("SELECT tag_ids FROM notes WHERE id = " + sql(copies[0])), "[\"" + tag + "\"]");
}

}  // namespace
}  // namespace pelvarix::testing
