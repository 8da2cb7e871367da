// The one rule for a note's plain text and its list snippet: the shared table
// of tests/fixtures/note_text.json, which the page's tests read too.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/html/html.h"
#include "core/search/search.h"
#include "core/store/notes.h"
#include "core/store/summary.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

nlohmann::json text_table() {
  return nlohmann::json::parse(read_file(shared_fixture("note_text.json")), nullptr, false);
}

class SharedNoteText : public StoreFixture {};

TEST_F(SharedNoteText, TextAndSnippetFollowOneRule) {
  const nlohmann::json table = text_table();
  ASSERT_TRUE(table.is_object() && table["cases"].is_array());
  ASSERT_GT(table["cases"].size(), 15u);
  std::map<std::string, std::string> snippets;  // note id -> the table's snippet
  for (const auto& c : table["cases"]) {
    const std::string what = c["what"].get<std::string>();
    const std::string html = c["html"].get<std::string>();
    const std::string text = c["text"].get<std::string>();
    const std::string snippet = c["snippet"].get<std::string>();
    EXPECT_EQ(html_to_text(sanitize_html(html)), text) << what;
    EXPECT_EQ(make_snippet(text), snippet) << what;
    NewNote draft;
    draft.title = what;
    draft.content = html;
    auto note = create_note(store(), draft);
    ASSERT_TRUE(note.ok()) << what;
    EXPECT_EQ(note->text, text) << what;
    snippets[note->id] = snippet;
  }
  // The rows of the note list.
  auto rows = search_notes(store(), NoteQuery{});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), snippets.size());
  for (const auto& row : *rows) EXPECT_EQ(row.snippet, snippets[row.id]) << row.title;
}

}  // namespace
}  // namespace pelvarix::testing
