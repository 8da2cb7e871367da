// Commands on stacks, notebooks and tags.
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

using commands::Answer;

// Fixture whose helpers run the hierarchy commands and pull ids and entries out of their JSON
// answers.
class CommandHierarchy : public CommandFixture {
 protected:
  // Runs the command, expects success and returns the "id" member of the parsed answer.
  std::string make(const std::string& command, const std::string& args) { return str(parse(ok(command, args)), "id"); }
  std::string notebook(const std::string& name) { return make("create_notebook", R"({"name":)" + q(name) + "}"); }
  std::string tag(const std::string& name) { return make("create_tag", R"({"name":)" + q(name) + "}"); }
  // `extra` is spliced in after notebookId, so it must start with a comma, as in
  // R"(,"title":"gepinnt")".
  std::string note_in(const std::string& nb, const std::string& extra = "") {
    return make("create_note", R"({"note":{"notebookId":)" + q(nb) + extra + "}}");
  }
  // Returns a default Value, whose kind is Null, when no item has that id; the deletion checks
  // rely on this.
  json::Value find_by_id(const std::string& list_json, const std::string& id) {
    for (const auto& item : parse(list_json).items) {
      if (str(item, "id") == id) return item;
    }
    return {};
  }
};

// A stack's JSON has exactly five members, in the order listed. The name is trimmed and createdAt
// is an integer.
TEST_F(CommandHierarchy, StackLifecycleAndJsonForm) {
  const std::string created = ok("create_stack", R"({"name":"  Arbeit  "})");
  const json::Value s = parse(created);
  ASSERT_EQ(s.members.size(), 5u);
  const char* keys[] = {"id", "name", "createdAt", "updatedAt", "deleted"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.members[i].first, keys[i]);
  EXPECT_EQ(str(s, "name"), "Arbeit");
  EXPECT_EQ(s.find("createdAt")->kind, json::Value::Kind::Int);
  const std::string id = str(s, "id");

  // An empty name on create gives "Neuer Stapel", but a blank rename gives "Stapel".
  EXPECT_EQ(str(parse(ok("create_stack", R"({"name":""})")), "name"), "Neuer Stapel");
  EXPECT_EQ(ok("rename_stack", R"({"id":)" + q(id) + R"(,"name":"   "})"), "null");
  EXPECT_EQ(str(find_by_id(ok("list_stacks"), id), "name"), "Stapel");
  EXPECT_EQ(fail("rename_stack", R"({"id":"fehlt","name":"x"})"), "Nicht gefunden: stacks fehlt");

  // Deleting the stack clears the stackId of its notebook. Deleting an unknown id still answers
  // null, and the deleted stack leaves the list.
  const std::string nb = make("create_notebook", R"({"name":"B","stackId":)" + q(id) + "}");
  EXPECT_EQ(ok("delete_stack", R"({"id":)" + q(id) + "}"), "null");
  EXPECT_EQ(ok("delete_stack", R"({"id":"nie-gesehen"})"), "null");
  EXPECT_TRUE(find_by_id(ok("list_notebooks"), nb).find("stackId")->is_null());
  EXPECT_EQ(find_by_id(ok("list_stacks"), id).kind, json::Value::Kind::Null);
}

// "Alpha" sorts before "beta" even though it is upper case.
TEST_F(CommandHierarchy, ListsAreOrderedByNameWithoutAsciiCase) {
  for (const char* n : {"beta", "Alpha", "gamma"}) ok("create_stack", R"({"name":)" + q(n) + "}");
  std::vector<std::string> names;
  for (const auto& s : parse(ok("list_stacks")).items) names.push_back(str(s, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST_F(CommandHierarchy, CreateNotebookTakesTheSpaceOverTheStack) {
  const std::string stack = make("create_stack", R"({"name":"S"})");
  // When both are given, the space wins and stackId ends up null. An empty name gives "Neues
  // Notizbuch".
  const json::Value nb = parse(ok("create_notebook", R"({"name":"","stackId":)" + q(stack) + R"(,"spaceId":"raum"})"));
  ASSERT_EQ(nb.members.size(), 8u);
  EXPECT_EQ(str(nb, "name"), "Neues Notizbuch");
  EXPECT_TRUE(nb.find("stackId")->is_null());
  EXPECT_EQ(str(nb, "spaceId"), "raum");
  EXPECT_EQ(nb.find("isDefault")->kind, json::Value::Kind::Bool);
}

TEST_F(CommandHierarchy, RenameAndMoveNotebook) {
  const std::string nb = notebook("A");
  const std::string stack = make("create_stack", R"({"name":"S"})");
  // A blank rename gives "Notizbuch", not the create default.
  EXPECT_EQ(ok("rename_notebook", R"({"id":)" + q(nb) + R"(,"name":" "})"), "null");
  EXPECT_EQ(str(find_by_id(ok("list_notebooks"), nb), "name"), "Notizbuch");
  EXPECT_EQ(fail("rename_notebook", R"({"id":"x","name":"y"})"), "Nicht gefunden: notebooks x");

  // Both an explicit null stackId and a missing key take the notebook out of its stack. Each pass
  // first puts it back in.
  for (const std::string out_of_stack : {R"(,"stackId":null)", ""}) {
    ok("move_notebook_to_stack", R"({"id":)" + q(nb) + R"(,"stackId":)" + q(stack) + "}");
    EXPECT_EQ(str(find_by_id(ok("list_notebooks"), nb), "stackId"), stack);
    EXPECT_EQ(ok("move_notebook_to_stack", R"({"id":)" + q(nb) + out_of_stack + "}"), "null");
    EXPECT_TRUE(find_by_id(ok("list_notebooks"), nb).find("stackId")->is_null()) << out_of_stack;
  }
}

TEST_F(CommandHierarchy, DefaultNotebookAndDeletion) {
  const std::string only = notebook("Einzig");
  // The last live notebook cannot be deleted, and the refusal leaves it in place.
  EXPECT_EQ(fail("delete_notebook", R"({"id":)" + q(only) + "}"), "Das letzte Notizbuch kann nicht gelöscht werden.");
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks WHERE deleted = 0"), 1);

  const std::string b = notebook("b-Buch");
  const std::string a = notebook("A-Buch");
  EXPECT_EQ(ok("set_default_notebook", R"({"id":)" + q(only) + "}"), "null");
  const std::string pinned = note_in(only, R"(,"title":"gepinnt")");
  ok("update_note", R"({"id":)" + q(pinned) + R"(,"patch":{"pinned":true}})");

  // Deleting the default notebook makes "A-Buch" the default, not "b-Buch". Its notes move there,
  // are trashed and lose their pin.
  EXPECT_EQ(ok("delete_notebook", R"({"id":)" + q(only) + "}"), "null");
  const std::string list = ok("list_notebooks");
  EXPECT_EQ(find_by_id(list, a).find("isDefault")->b, true);
  EXPECT_EQ(find_by_id(list, b).find("isDefault")->b, false);
  const json::Value note = parse(ok("get_note", R"({"id":)" + q(pinned) + "}"));
  EXPECT_EQ(str(note, "notebookId"), a);
  EXPECT_EQ(note.find("trashedAt")->kind, json::Value::Kind::Int);
  EXPECT_FALSE(note.find("pinned")->b);
}

TEST_F(CommandHierarchy, TagsFindOrCreateRenameParentAndDelete) {
  // Spaces and both leading '#' are stripped, giving "Projekt". Creating "projekt" returns the
  // same id because find-or-create ignores case.
  const json::Value made = parse(ok("create_tag", R"({"name":"  ##Projekt "})"));
  ASSERT_EQ(made.members.size(), 6u);
  EXPECT_EQ(str(made, "name"), "Projekt");
  const std::string id = str(made, "id");
  EXPECT_EQ(tag("projekt"), id);
  EXPECT_EQ(fail("create_tag", R"({"name":" # "})"), "Tag-Name ist leer");

  EXPECT_EQ(fail("rename_tag", R"({"id":)" + q(id) + R"(,"name":"  "})"), "Tag-Name ist leer");
  // A leading "#" marks a tag and is no part of its name.
  EXPECT_EQ(ok("rename_tag", R"({"id":)" + q(id) + R"(,"name":"#neu"})"), "null");
  EXPECT_EQ(str(find_by_id(ok("list_tags"), id), "name"), "neu");
  EXPECT_EQ(tag("#NEU"), id);
  EXPECT_EQ(fail("rename_tag", R"({"id":"x","name":"y"})"), "Nicht gefunden: tags x");
  // The name of another live tag in another case is refused, as create_tag
  // finds that tag; the tag's own name in another case is taken.
  const std::string other = tag("Alpha");
  // Each variant, including a zero-width space sent as a JSON escape and "# alpha" with a space
  // after '#', is refused as the live tag "Alpha". The tag's name stays "neu".
  for (const char* name : {"alpha", "ALPHA", " Alpha\\u200b", "#Alpha", "# alpha"}) {
    EXPECT_EQ(fail("rename_tag", R"({"id":)" + q(id) + R"(,"name":")" + name + "\"}"),
              "Ein Tag mit diesem Namen gibt es schon")
        << name;
  }
  EXPECT_EQ(str(find_by_id(ok("list_tags"), id), "name"), "neu");
  // A tag may take its own name in another case.
  EXPECT_EQ(ok("rename_tag", R"({"id":)" + q(other) + R"(,"name":"alpha"})"), "null");
  EXPECT_EQ(ok("rename_tag", R"({"id":)" + q(id) + R"(,"name":"#NEU"})"), "null");
  // Once "Alpha" is deleted, its name is free for another tag.
  EXPECT_EQ(ok("delete_tag", R"({"id":)" + q(other) + "}"), "null");
  EXPECT_EQ(ok("rename_tag", R"({"id":)" + q(id) + R"(,"name":"Alpha"})"), "null");
  EXPECT_EQ(ok("rename_tag", R"({"id":)" + q(id) + R"(,"name":"#neu"})"), "null");

  const std::string child = tag("Kind");
  EXPECT_EQ(ok("set_tag_parent", R"({"id":)" + q(child) + R"(,"parentId":)" + q(id) + "}"), "null");
  EXPECT_EQ(str(find_by_id(ok("list_tags"), child), "parentId"), id);
  // Both a child as parent and the tag itself as parent are refused with the same message.
  EXPECT_EQ(fail("set_tag_parent", R"({"id":)" + q(id) + R"(,"parentId":)" + q(child) + "}"),
            "Ein Tag kann nicht unter sich selbst liegen.");
  EXPECT_EQ(fail("set_tag_parent", R"({"id":)" + q(id) + R"(,"parentId":)" + q(id) + "}"),
            "Ein Tag kann nicht unter sich selbst liegen.");
  // Leaving out parentId clears the parent.
  EXPECT_EQ(ok("set_tag_parent", R"({"id":)" + q(child) + "}"), "null");
  EXPECT_TRUE(find_by_id(ok("list_tags"), child).find("parentId")->is_null());
  ok("set_tag_parent", R"({"id":)" + q(child) + R"(,"parentId":)" + q(id) + "}");

  const std::string nb = notebook("N");
  const std::string note = note_in(nb, R"(,"tagIds":[)" + q(id) + "," + q(child) + "]");
  // Deleting a tag removes it from its notes' tagIds and clears the parentId of its children.
  EXPECT_EQ(ok("delete_tag", R"({"id":)" + q(id) + "}"), "null");
  const json::Value after = parse(ok("get_note", R"({"id":)" + q(note) + "}"));
  ASSERT_EQ(after.find("tagIds")->items.size(), 1u);
  EXPECT_EQ(after.find("tagIds")->items[0].s, child);
  EXPECT_TRUE(find_by_id(ok("list_tags"), child).find("parentId")->is_null());
}

TEST_F(CommandHierarchy, MissingIdChangesNothing) {
  const std::string nb = notebook("N");
  LogCapture log;
  // Without the required id the answer is the generic invalid-args text. The log names the key and
  // the reason, and the notebook keeps its name.
  EXPECT_EQ(call("rename_notebook", R"({"name":"Neu"})"), (Answer{false, std::string(commands::kInvalidArgsText)}));
  EXPECT_EQ(log.take(), std::vector<std::string>{"command `rename_notebook`: invalid args `id`: command "
                                                 "rename_notebook missing required key id"});
  EXPECT_EQ(str(find_by_id(ok("list_notebooks"), nb), "name"), "N");
}

}  // namespace
}  // namespace pelvarix::testing
