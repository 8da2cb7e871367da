/*
 * Checks the test-data generator: its word list, that what it writes depends only on the seed, and
 * that realistic stores contain the markup, skew, links and search terms tested below. fingerprint
 * turns a whole store into text with note ids swapped for creation positions, so stores in
 * different directories can be compared. fnv1a reduces text to one number that pins exact output.
 * DatagenTest opens a store in a temporary directory and runs generate on it with a chosen
 * vocabulary, seed and note count.
 */
#include "tools/datagen/datagen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/store/lists.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using datagen::Vocabulary;

// Everything about the notes of a store except their ids, in creation order;
// note links are written with the index of the linked note.
std::string fingerprint(Store& store) {
  // Ten columns per note, ordered by creation time with rowid breaking ties; the tag names are
  // sorted and comma-joined so tag order cannot differ between stores.
  auto stmt = store.conn().prepare(
      "SELECT n.id, n.title, n.content, n.created_at, n.updated_at, n.pinned, ifnull(n.trashed_at, -1), "
      "ifnull(n.reminder_at, -1), nb.name, (SELECT group_concat(name, ',') FROM (SELECT t.name FROM note_tags nt "
      "JOIN tags t ON t.id = nt.tag_id WHERE nt.note_id = n.id ORDER BY t.name)) "
      "FROM notes n JOIN notebooks nb ON nb.id = n.notebook_id ORDER BY n.created_at, n.rowid");
  EXPECT_TRUE(stmt.ok());
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, size_t> index;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    std::vector<std::string> cols;
    // Read as raw text so that any NULL, such as a note with no tags, becomes an empty field.
    for (int c = 0; c < 10; ++c) {
      const auto* text = sqlite3_column_text(stmt->raw(), c);
      cols.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    // Maps each note id to its position in creation order, for rewriting links below.
    index[cols[0]] = rows.size();
    rows.push_back(std::move(cols));
  }
  std::string out;
  constexpr size_t kIdLength = 36;
  for (auto& cols : rows) {
    std::string& content = cols[2];
    // Each "note:" followed by a known 36-character id becomes "note:#position", so the link to
    // the third note reads "note:#2" in every store; unknown ids stay as written.
    for (size_t at = content.find("note:"); at != std::string::npos; at = content.find("note:", at + 1)) {
      const auto it = index.find(content.substr(at + 5, kIdLength));
      if (it != index.end()) content.replace(at + 5, kIdLength, "#" + std::to_string(it->second));
    }
    // Column 0, the id itself, is skipped; fields end with the 0x1f unit separator and each note
    // ends with a newline, so a count of newlines counts notes.
    for (size_t c = 1; c < cols.size(); ++c) out += cols[c] + "\x1f";
    out += "\n";
  }
  return out;
}

// 64-bit FNV-1a with the standard offset basis and prime: each byte is XORed in, then the hash is
// multiplied.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(Vocabulary, SixtyThousandDistinctWordsWithCommonWordsFirst) {
  const Vocabulary& v = Vocabulary::realistic();
  ASSERT_EQ(v.size(), 60000u);
  EXPECT_EQ(v.word(0), "der");
  EXPECT_EQ(v.word(2), "und");
  std::unordered_set<std::string> folded;
  size_t longest = 0;
  for (size_t r = 0; r < v.size(); ++r) {
    folded.insert(datagen::fold_word(v.word(r)));
    longest = std::max(longest, v.word(r).size());
  }
  // Folding must keep all 60000 words apart, or two ranks would search as one token.
  EXPECT_EQ(folded.size(), v.size()) << "no two words are the same token";
  EXPECT_LE(longest, 16u);
}

TEST(Vocabulary, WordsDependOnlyOnTheSeed) {
  EXPECT_EQ(datagen::make_words(3000, 7), datagen::make_words(3000, 7));
  EXPECT_NE(datagen::make_words(3000, 7), datagen::make_words(3000, 8));
}

TEST(Vocabulary, DrawsFollowZipf) {
  const Vocabulary& v = Vocabulary::realistic();
  // Weight 1/rank: the first word is ten times as frequent as the tenth.
  EXPECT_NEAR(v.probability(0) / v.probability(9), 10.0, 1e-9);
  std::mt19937 rng(1);
  std::vector<int> hits(v.size());
  constexpr int kDraws = 400000;
  for (int i = 0; i < kDraws; ++i) ++hits[v.draw(rng)];
  // Each sampled rank must be hit within 10% of its own probability over 400000 draws.
  for (size_t rank : {0u, 1u, 9u, 99u}) {
    EXPECT_NEAR(hits[rank] / static_cast<double>(kDraws), v.probability(rank), v.probability(rank) * 0.1)
        << "rank " << rank;
  }
  // Half of all draws fall on a few hundred words; the tail is long.
  int head = 0;
  for (size_t r = 0; r < 300; ++r) head += hits[r];
  EXPECT_GT(head, kDraws / 2);
  // More than 20000 different words must come up at least once.
  EXPECT_GT(std::count_if(hits.begin(), hits.end(), [](int h) { return h > 0; }), 20000);
}

TEST(Vocabulary, FoldWordAsTheTokenizer) {
  // Folding lowercases and strips umlauts but leaves ß as it is.
  EXPECT_EQ(datagen::fold_word("Übergrößen"), "ubergroßen");
  EXPECT_EQ(datagen::fold_word("ÄöüZ"), "aouz");
}

TEST(Vocabulary, NamesOfTheVocabularies) {
  EXPECT_EQ(datagen::parse_vocab("small"), datagen::Vocab::Small);
  EXPECT_EQ(datagen::parse_vocab("realistic"), datagen::Vocab::Realistic);
  EXPECT_EQ(datagen::parse_vocab("gross"), std::nullopt);
  EXPECT_STREQ(datagen::vocab_name(datagen::Vocab::Realistic), "realistic");
}

class DatagenTest : public ::testing::Test {
 protected:
  // Fails the test but still returns when the store cannot be opened.
  Store open(const testing::TempDir& dir) {
    auto s = Store::open(dir.path());
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  // Returns an empty Generated on failure, so the caller keeps running and the later checks report
  // what is missing.
  datagen::Generated make(Store& store, datagen::Vocab vocab, uint32_t seed, int64_t notes) {
    datagen::Shape shape;
    shape.notes = notes;
    shape.seed = seed;
    shape.vocab = vocab;
    auto g = datagen::generate(store, shape);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().text());
    return g.ok() ? *g : datagen::Generated{};
  }
  // Temporary directory for the tests that need only one store.
  testing::TempDir a_;
};

TEST_F(DatagenTest, SameSeedSameNotes) {
  for (auto vocab : {datagen::Vocab::Small, datagen::Vocab::Realistic}) {
    testing::TempDir da, db, dc;
    Store a = open(da), b = open(db), c = open(dc);
    make(a, vocab, 5, 150);
    make(b, vocab, 5, 150);
    make(c, vocab, 6, 150);
    const std::string fa = fingerprint(a);
    // One fingerprint line per note, so 150 lines for 150 notes.
    EXPECT_EQ(std::count(fa.begin(), fa.end(), '\n'), 150);
    // (Compared as booleans: a failure would print whole stores.)
    EXPECT_TRUE(fa == fingerprint(b)) << datagen::vocab_name(vocab);
    EXPECT_FALSE(fa == fingerprint(c)) << datagen::vocab_name(vocab);
  }
}

// Pins the exact titles and contents of 50 notes from seed 42 with the small vocabulary through
// one hash of their joined text.
TEST_F(DatagenTest, SmallVocabularyGivesTheNotesOfEarlierReports) {
  Store s = open(a_);
  make(s, datagen::Vocab::Small, 42, 50);
  auto stmt = s.conn().prepare("SELECT title, content FROM notes ORDER BY created_at");
  ASSERT_TRUE(stmt.ok());
  std::string all;
  while (*stmt->step()) all += *stmt->text(0) + "\n" + *stmt->text(1) + "\n";
  EXPECT_EQ(fnv1a(all), 0x933411683c4416a0ULL);
}

TEST_F(DatagenTest, RealisticNotesLookLikeNotes) {
  Store s = open(a_);
  const auto g = make(s, datagen::Vocab::Realistic, 42, 1000);
  ASSERT_EQ(g.note_ids.size(), 1000u);
  ASSERT_EQ(g.notebook_ids.size(), 30u);
  ASSERT_EQ(g.tag_ids.size(), 200u);
  const auto q = [&](const std::string& sql) { return testing::query_int(s, sql); };
  EXPECT_GT(q("SELECT COUNT(*) FROM notes WHERE instr(content, '<h2>') > 0"), 100);
  EXPECT_GT(q("SELECT COUNT(*) FROM notes WHERE instr(content, '<ol>') > 0"), 50);
  EXPECT_NEAR(q("SELECT COUNT(*) FROM notes WHERE todo_open + todo_done > 0"), 150, 40);
  EXPECT_GT(q("SELECT COUNT(*) FROM notes WHERE length(content) < 400"), 15);
  EXPECT_GT(q("SELECT COUNT(*) FROM notes WHERE length(content) > 8000"), 10);
  EXPECT_GT(q("SELECT COUNT(*) FROM tags WHERE parent_id IS NOT NULL"), 10);
  // Notebooks and tags are used with a skew.
  EXPECT_GT(q("SELECT MAX(c) FROM (SELECT COUNT(*) c FROM notes GROUP BY notebook_id)"), 150);
  EXPECT_GT(q("SELECT MAX(c) FROM (SELECT COUNT(*) c FROM note_tags GROUP BY tag_id)"), 100);

  // Links in the form that backlinks finds; some notes are linked from many.
  auto linked = datagen::link_targets(s);
  ASSERT_TRUE(linked.ok());
  ASSERT_GT(linked->size(), 50u);
  // The first target must be linked from more than ten notes, and backlinks must find exactly that
  // many.
  EXPECT_GT(linked->front().second, 10);
  auto back = backlinks(s, linked->front().first);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(static_cast<int64_t>(back->size()), linked->front().second);

  auto words = datagen::pick_search_words(s);
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(words->rows, 1000);
  EXPECT_GT(words->terms, 20000);
  // The common word appears in about 900 of the 1000 notes, the one-percent word in about 10, the
  // rare word in at most 5.
  EXPECT_NEAR(words->common.docs, 900, 60);
  EXPECT_NEAR(words->one_percent.docs, 10, 4);
  EXPECT_LE(words->rare.docs, 5);
  // A prefix search for a chosen word finds its rows and at most a tenth more.
  const int64_t found =
      q("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH '\"" + words->one_percent.word + "\"*'");
  EXPECT_GE(found, words->one_percent.docs);
  // For a word in 10 notes, the prefix search may find 10 or 11 rows, not 12.
  EXPECT_LE(found * 10, words->one_percent.docs * 11);
}

}  // namespace
}  // namespace pelvarix
