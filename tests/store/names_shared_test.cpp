// The one rule for tag and attachment names: the shared table of
// tests/fixtures/names.json, which the page's tests read too.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "core/store/attachments.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

// Reads the shared table whole. parse runs without exceptions, so a missing or malformed file
// yields a discarded value, and the is_object/is_array assertions fail instead of throwing.
nlohmann::json name_table() {
  std::ifstream in(shared_fixture("names.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// Gives each test a fresh store through StoreFixture and adds nothing of its own.
class SharedNames : public StoreFixture {};

TEST_F(SharedNames, TagsAndAttachmentsFollowOneRule) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table.is_object() && table["cases"].is_array());
  ASSERT_GT(table["cases"].size(), 30u);
  // Each case holds a raw name, the clean name every path must produce (empty when nothing
  // remains) and a label for failure messages.
  for (const auto& c : table["cases"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string clean = c["clean"].get<std::string>();
    const std::string what = c["what"].get<std::string>();
    // A stored name is left as it is when it comes again.
    EXPECT_EQ(name_without_invisible(clean), clean) << what;
    // An attachment whose name cleans to nothing falls back to Anhang, while a tag of that name is
    // refused below.
    EXPECT_EQ(attachment_name(name), clean.empty() ? "Anhang" : clean) << what;
    EXPECT_EQ(clean_tag_name(name), clean) << what;
    auto tag = create_tag(store(), name);
    if (clean.empty()) {
      ASSERT_FALSE(tag.ok()) << what;
      EXPECT_EQ(tag.error().text(), "Tag-Name ist leer") << what;
      continue;
    }
    ASSERT_TRUE(tag.ok()) << what << ": " << tag.error().text();
    EXPECT_EQ(tag->name, clean) << what;
    // Renaming the tag to its own raw name must succeed and store the clean form, read straight
    // from the tags table.
    ASSERT_TRUE(rename_tag(store(), tag->id, name).ok()) << what;
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + tag->id + "'"), clean) << what;
  }
}

// A leading "#" marks a tag and is no part of its name: a tag made or
// renamed with one takes the name without it; an attachment keeps it.
TEST_F(SharedNames, ALeadingNumberSignIsNoPartOfATagName) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table["tagCases"].is_array());
  ASSERT_GT(table["tagCases"].size(), 5u);
  // One tag is renamed in every case. When a rename fails for an empty clean name, the tag keeps
  // the previous case's name.
  auto other = create_tag(store(), "Anderer");
  ASSERT_TRUE(other.ok());
  for (const auto& c : table["tagCases"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string clean = c["clean"].get<std::string>();
    const std::string what = c["what"].get<std::string>();
    EXPECT_EQ(clean_tag_name(name), clean) << what;
    EXPECT_EQ(clean_tag_name(clean), clean) << what;
    // attachment_name keeps the '#', so its result for each raw name here must still contain one.
    EXPECT_NE(attachment_name(name).find('#'), std::string::npos) << what;
    const StoreStatus renamed = rename_tag(store(), other->id, name);
    if (clean.empty()) {
      ASSERT_FALSE(renamed.ok()) << what;
      EXPECT_EQ(renamed.error().text(), "Tag-Name ist leer") << what;
      EXPECT_EQ(create_tag(store(), name).error().text(), "Tag-Name ist leer") << what;
      continue;
    }
    ASSERT_TRUE(renamed.ok()) << what << ": " << renamed.error().text();
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + other->id + "'"), clean) << what;
    // Creating a tag with the raw name finds the tag just renamed to the same clean name and
    // returns its id rather than adding a row.
    auto made = create_tag(store(), name);
    ASSERT_TRUE(made.ok()) << what;
    EXPECT_EQ(made->id, other->id) << what;
  }
}

// A keycap keeps its "#" in a tag's name, however it is made: made,
// renamed, and stored before when an older store opens.
TEST_F(SharedNames, AKeycapKeepsItsNumberSign) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table["keycaps"]["names"].is_array());
  ASSERT_GT(table["keycaps"]["names"].size(), 10u);
  auto other = create_tag(store(), "Anderer");
  ASSERT_TRUE(other.ok());
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> stored;  // id, name as stored before
  for (const auto& c : table["keycaps"]["names"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string clean = c["clean"].get<std::string>();
    SCOPED_TRACE(c["what"].get<std::string>());
    EXPECT_EQ(clean_tag_name(name), clean);
    EXPECT_EQ(clean_tag_name(clean), clean);
    EXPECT_EQ(name_without_invisible(clean), clean);
    ASSERT_TRUE(rename_tag(store(), other->id, name).ok());
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + other->id + "'"), clean);
    auto made = create_tag(store(), name);
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(made->id, other->id);
    // Renaming back to Anderer frees the keycap name, so the next case's create_tag cannot match
    // this one.
    ASSERT_TRUE(rename_tag(store(), other->id, "Anderer").ok());
    // Duplicate clean names collapse in the set, so each one is stored once below.
    seen.insert(clean);
  }
  for (const std::string& clean : seen) {
    // Rows are inserted directly, bypassing create_tag's cleaning. They get ids t-0, t-1, … and
    // distinct created_at values 1000, 1001, …, as a store written earlier would hold them.
    const std::string id = "t-" + std::to_string(stored.size());
    auto ins = store().conn().prepare("INSERT INTO tags(id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    ASSERT_TRUE(ins.ok());
    ins->bind(1, id).bind(2, clean).bind(3, static_cast<int64_t>(1000 + stored.size()));
    ASSERT_TRUE(ins->run().ok());
    stored.emplace_back(id, clean);
  }
  // Cleaning stored names at open must leave each keycap name unchanged and its row live.
  ASSERT_TRUE(clean_stored_tag_names(store()).ok());
  for (const auto& [id, name] : stored) {
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + id + "' AND deleted = 0"), name) << id;
  }
}

// Names that look the same are one tag; names a joiner tells apart are two.
TEST_F(SharedNames, NamesThatLookTheSameAreOneTag) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table["sameTag"].is_array() && table["differentTags"].is_array());
  std::set<std::string> ids;
  // Both lists run through one loop, and the key decides whether each pair must share an id.
  for (const char* key : {"sameTag", "differentTags"}) {
    const bool same = std::string(key) == "sameTag";
    for (const auto& pair : table[key]) {
      const std::string a = pair[0].get<std::string>(), b = pair[1].get<std::string>();
      auto first = create_tag(store(), a);
      auto second = create_tag(store(), b);
      ASSERT_TRUE(first.ok() && second.ok()) << a;
      EXPECT_EQ(first->id == second->id, same) << key << ": " << a << " / " << b;
      ids.insert(first->id);
      ids.insert(second->id);
    }
  }
  // The row count equals the number of distinct ids seen, so neither kind of pair left an extra
  // tag behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM tags"), static_cast<int64_t>(ids.size()));
}

// Tags of one clean name join the one stored first, at open and after a
// pull alike, whatever order they come in.
TEST(SharedTagJoins, KeepTheTagStoredFirst) {
  const nlohmann::json table = name_table();
  ASSERT_TRUE(table["tagJoins"].is_array());
  ASSERT_GT(table["tagJoins"].size(), 5u);
  for (const auto& c : table["tagJoins"]) {
    const std::string what = c["what"].get<std::string>();
    SCOPED_TRACE(what);
    // Each case gets its own store in a temporary directory, so joins in one case cannot touch the
    // next.
    TempDir tmp;
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    // One note per tag.
    std::map<std::string, std::string> note_of;
    for (const auto& t : c["tags"]) {
      const std::string id = t["id"].get<std::string>();
      auto ins = store->conn().prepare(
          "INSERT INTO tags(id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
      ASSERT_TRUE(ins.ok());
      // The raw insert takes the case's createdAt, which decides which tag of a clean name counts
      // as stored first.
      ins->bind(1, id).bind(2, t["name"].get<std::string>()).bind(3, t["createdAt"].get<int64_t>());
      ASSERT_TRUE(ins->run().ok());
      NewNote n;
      n.title = "Notiz " + id;
      n.tag_ids = {id};
      auto note = create_note(*store, n);
      ASSERT_TRUE(note.ok());
      note_of[id] = note->id;
    }
    // A case without pulled ids takes the open path, and one with them names the tags a pull
    // brought in.
    if (c["pulled"].is_null()) {
      ASSERT_TRUE(clean_stored_tag_names(*store).ok());
    } else {
      ASSERT_TRUE(clean_pulled_tag_names(*store, c["pulled"].get<std::vector<std::string>>()).ok());
      // The pull path holds its writes. Batches of kHeldBatch are written until write_held_batch
      // reports none left, so the checks below see the finished join.
      for (bool more = true; more;) {
        auto batch = write_held_batch(*store, kHeldBatch);
        ASSERT_TRUE(batch.ok()) << batch.error().text();
        more = *batch;
      }
    }
    std::map<std::string, std::string> live;
    for (const auto& t : c["tags"]) {
      const std::string id = t["id"].get<std::string>();
      // Only rows with deleted = 0 count as kept.
      if (query_int(*store, "SELECT deleted FROM tags WHERE id = '" + id + "'") == 0) {
        live[id] = query_text(*store, "SELECT name FROM tags WHERE id = '" + id + "'");
      }
    }
    using Names = std::map<std::string, std::string>;
    EXPECT_EQ(live, c["kept"].get<Names>());
    const auto joined = c["joined"].get<Names>();
    for (const auto& [tag, note] : note_of) {
      // A tag absent from joined stays its own. A joined tag must have moved its note onto the tag
      // it joined, leaving exactly that one id.
      const std::string into = joined.count(tag) ? joined.at(tag) : tag;
      EXPECT_EQ(get_note(*store, note).value()->tag_ids, std::vector<std::string>{into}) << tag;
    }
  }
}

// The page's table of joining types and viramas (it has no ICU) against the
// program's, for every code point.
TEST(SharedJoiningTypes, ThePageTableIsTheProgramOne) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../ui/src/api/joiningTypes.json",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object());
  // Each list as one flag per code point.
  auto flags = [&](const char* key) {
    std::vector<bool> on(0x110000, false);
    std::istringstream items(table[key].get<std::string>());
    std::string item;
    while (items >> item) {
      const size_t dash = item.find('-');
      const unsigned long lo = std::stoul(item.substr(0, dash), nullptr, 16);
      const unsigned long hi = dash == std::string::npos ? lo : std::stoul(item.substr(dash + 1), nullptr, 16);
      for (unsigned long c = lo; c <= hi && c < on.size(); ++c) on[c] = true;
    }
    return on;
  };
  const auto dual = flags("dual"), left = flags("left"), right = flags("right"), opaque = flags("opaqueMarks"),
             transparent = flags("transparentOthers"), virama = flags("virama");
  int wrong = 0;
  // Surrogates are skipped, and the scan stops after ten mismatches.
  for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int8_t t = u_charType(static_cast<UChar32>(c));
    // Marks come from ICU's general category (non-spacing, enclosing and format characters) and
    // turn transparent unless listed as opaque, while transparentOthers adds the rest.
    const bool mark = t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_FORMAT_CHAR;
    char page = 'U';
    // Later lists override earlier ones, so a code point in both dual and right reads as R, and T
    // overrides all of them.
    if (dual[c]) page = 'D';
    if (left[c]) page = 'L';
    if (right[c]) page = 'R';
    if ((mark && !opaque[c]) || transparent[c]) page = 'T';
    // The program's C type is compared as U, since the page's derivation never yields C.
    const char own = joining_type(c) == 'C' ? 'U' : joining_type(c);
    if (page != own || virama[c] != is_virama(c)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << ": page " << page << " virama " << virama[c]
                    << ", program " << own << " virama " << is_virama(c);
      ++wrong;
    }
  }
}

// The page's table of Extended_Pictographic against the program's, for
// every code point.
TEST(SharedPictographic, ThePageTableIsTheProgramOne) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../ui/src/api/pictographic.json",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["ranges"].is_string());
  std::vector<bool> page(0x110000, false);
  std::istringstream items(table["ranges"].get<std::string>());
  std::string item;
  while (items >> item) {
    const size_t dash = item.find('-');
    const unsigned long lo = std::stoul(item.substr(0, dash), nullptr, 16);
    const unsigned long hi = dash == std::string::npos ? lo : std::stoul(item.substr(dash + 1), nullptr, 16);
    for (unsigned long c = lo; c <= hi && c < page.size(); ++c) page[c] = true;
  }
  int wrong = 0;
  // Unlike the joining-type scan, no code point is skipped here.
  for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
    if (page[c] != is_pictographic(c)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << ": page " << page[c] << ", program "
                    << is_pictographic(c);
      ++wrong;
    }
  }
  // Checks the parsed page table directly at one fixed code point, apart from is_pictographic.
  EXPECT_TRUE(page[0x1F600]);
}

// The page's table of variation sequences against the program's, for every
// code point and selector range.
TEST(SharedVariationSequences, ThePageTableIsTheProgramOne) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../ui/src/api/variationSequences.json",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object());
  // The selectors of each key ("FE00", "FE0E-FE0F") with their characters:
  // ranges as the distance from the end of the one before, '+' and how many
  // more, in base 36.
  struct Selectors {
    // Holds the inclusive selector range from the key and one flag per code point for the bases
    // listed under it.
    char32_t first, last;
    std::vector<bool> bases;
  };
  std::vector<Selectors> page;
  for (const auto& [key, list] : table.items()) {
    // The about entry holds no ranges and is skipped.
    if (key == "about") continue;
    const size_t dash = key.find('-');
    Selectors s{static_cast<char32_t>(std::stoul(key.substr(0, dash), nullptr, 16)), 0,
                std::vector<bool>(0x110000, false)};
    s.last = dash == std::string::npos ? s.first : static_cast<char32_t>(std::stoul(key.substr(dash + 1), nullptr, 16));
    std::istringstream items(list.get<std::string>());
    std::string item;
    // end carries the last code point of the previous item, so the first item is absolute and each
    // later one an offset. For example, "a+2 5" marks 10..12 and then 17.
    unsigned long end = 0;
    while (items >> item) {
      const size_t plus = item.find('+');
      const unsigned long lo = end + std::stoul(item.substr(0, plus), nullptr, 36);
      end = lo + (plus == std::string::npos ? 0 : std::stoul(item.substr(plus + 1), nullptr, 36));
      for (unsigned long c = lo; c <= end && c < s.bases.size(); ++c) s.bases[c] = true;
    }
    page.push_back(std::move(s));
  }
  // The table must have exactly five selector keys.
  ASSERT_EQ(page.size(), 5u);
  std::vector<char32_t> selectors;
  for (char32_t v = 0xFE00; v <= 0xFE0F; ++v) selectors.push_back(v);
  // Adds the two ends of one selector range and two further code points. A code point that no key
  // covers expects false for every base.
  selectors.insert(selectors.end(), {0xE0100, 0xE01EF, 0x180B, 0x200D});
  int wrong = 0;
  for (const char32_t v : selectors) {
    const Selectors* s = nullptr;
    for (const auto& t : page) {
      // The last key whose range contains v is the one used.
      if (v >= t.first && v <= t.last) s = &t;
    }
    // wrong is shared across selectors, so after ten mismatches the remaining scans do nothing.
    for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
      const bool on_page = s != nullptr && s->bases[c];
      if (on_page != has_variation_sequence(c, v)) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " U+" << static_cast<uint32_t>(v)
                      << ": page " << on_page << ", program " << !on_page;
        ++wrong;
      }
    }
  }
  // Fixed pairs check the program's answers directly, apart from the page table.
  EXPECT_TRUE(has_variation_sequence(0x2764, 0xFE0F));
  EXPECT_TRUE(has_variation_sequence(0x8FBB, 0xE0100));
  EXPECT_FALSE(has_variation_sequence(0x1F600, 0xFE0F));
}

}  // namespace
}  // namespace pelvarix::testing
