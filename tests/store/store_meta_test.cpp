/*
 * Checks the Store's meta key–value calls, including the difference between an absent key and an
 * empty value. It also checks the exact text of database errors and the rollback by atomically
 * when its body returns an error or throws. Further cases cover atomically inside an already open
 * transaction, the statement cache when the same SQL is prepared twice at once, and the typed
 * column reads, which refuse a value of the wrong type.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/store/store.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class StoreTest : public testing::StoreFixture {
 protected:
  int64_t count(const std::string& sql) { return scalar(sql); }
};

TEST_F(StoreTest, MetaGetSetDelete) {
  Store& s = *store_;
  EXPECT_EQ(*s.meta_get("sync_rev"), std::nullopt);  // absent, not empty
  ASSERT_TRUE(s.meta_set("sync_rev", "").ok());
  // An empty value is stored and read back as an empty string, which is different from an absent
  // key.
  EXPECT_EQ(*s.meta_get("sync_rev"), std::optional<std::string>(""));
  ASSERT_TRUE(s.meta_set("sync_rev", "17").ok());
  ASSERT_TRUE(s.meta_set("sync_rev", "18").ok());
  EXPECT_EQ(*s.meta_get("sync_rev"), std::optional<std::string>("18"));
  // Setting the same key twice updates the one row in place rather than adding a second row.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'sync_rev'"), 1);
  ASSERT_TRUE(s.meta_delete("sync_rev").ok());
  EXPECT_EQ(*s.meta_get("sync_rev"), std::nullopt);
  ASSERT_TRUE(s.meta_delete("sync_rev").ok());  // absent key: no failure
  // Keys and values are bound, never spliced into SQL.
  ASSERT_TRUE(s.meta_set("a'; DROP TABLE meta; --", "\u00e4\u00f6\u00fc'\"").ok());
  EXPECT_EQ(*s.meta_get("a'; DROP TABLE meta; --"), std::optional<std::string>("\u00e4\u00f6\u00fc'\""));
}

TEST_F(StoreTest, MetaValueThatIsNotTextIsADbError) {
  // A blob stored as a value makes meta_get fail instead of converting the blob.
  ASSERT_TRUE(store_->conn().exec("INSERT INTO meta VALUES ('seeded', X'01')").ok());
  auto v = store_->meta_get("seeded");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "Datenbankfehler: Invalid column type Blob at index: 0, name: value");
}

TEST_F(StoreTest, DbErrorCarriesSqliteMessage) {
  auto st = store_->conn().prepare("SELECT * FROM gibt_es_nicht");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Datenbankfehler: no such table: gibt_es_nicht");
}

TEST_F(StoreTest, AtomicallyKeepsAllOrNothing) {
  Store& s = *store_;
  auto ok = atomically(s, [&]() -> StoreStatus {
    PX_TRY(s.meta_set("a", "1"));
    return s.meta_set("b", "2");
  });
  ASSERT_TRUE(ok.ok());
  const char* ours = "SELECT count(*) FROM meta WHERE key IN ('a', 'b', 'c', 'd')";
  EXPECT_EQ(count(ours), 2);

  // When the body returns an error, the write of c and the delete of a are both undone. The count
  // stays at 2 and no transaction is left open.
  auto failed = atomically(s, [&]() -> StoreStatus {
    PX_TRY(s.meta_set("c", "3"));
    PX_TRY(s.meta_delete("a"));
    return Err{StoreError::invalid("abgebrochen")};
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "abgebrochen");
  EXPECT_EQ(count(ours), 2);
  EXPECT_EQ(*s.meta_get("c"), std::nullopt);
  EXPECT_FALSE(s.conn().in_transaction());

  // The exception passes out of atomically, but the write of d is still undone and the transaction
  // closed.
  EXPECT_THROW(atomically(s,
                          [&]() -> StoreStatus {
                            (void)s.meta_set("d", "4");
                            throw std::runtime_error("boom");
                          }),
               std::runtime_error);
  EXPECT_EQ(*s.meta_get("d"), std::nullopt);
  EXPECT_FALSE(s.conn().in_transaction());
}

// Inside an outer BEGIN, atomically does not commit. A failing call undoes only its own writes:
// "inner" and "dropped" are lost, while "outer" and "kept" last until the outer COMMIT.
TEST_F(StoreTest, AtomicallyNestsInsideOuterTransaction) {
  Store& s = *store_;
  ASSERT_TRUE(s.conn().exec("BEGIN").ok());
  ASSERT_TRUE(s.meta_set("outer", "1").ok());
  auto inner_fail = atomically(s, [&]() -> StoreResult<int> {
    PX_TRY(s.meta_set("inner", "x"));
    return Err{StoreError::db("kaputt")};
  });
  ASSERT_FALSE(inner_fail.ok());
  auto nested = atomically(s, [&]() -> StoreResult<int> {
    PX_TRY(s.meta_set("kept", "y"));
    auto deeper = atomically(s, [&]() -> StoreStatus {
      PX_TRY(s.meta_set("dropped", "z"));
      return Err{StoreError::db("tief")};
    });
    EXPECT_FALSE(deeper.ok());
    return 7;
  });
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*nested, 7);
  EXPECT_TRUE(s.conn().in_transaction());  // the outer transaction is still open
  ASSERT_TRUE(s.conn().exec("COMMIT").ok());
  EXPECT_EQ(*s.meta_get("outer"), std::optional<std::string>("1"));
  EXPECT_EQ(*s.meta_get("kept"), std::optional<std::string>("y"));
  EXPECT_EQ(*s.meta_get("inner"), std::nullopt);
  EXPECT_EQ(*s.meta_get("dropped"), std::nullopt);
}

TEST_F(StoreTest, StatementCacheHandlesNestedUse) {
  Store& s = *store_;
  ASSERT_TRUE(s.meta_set("x", "1").ok());
  ASSERT_TRUE(s.meta_set("y", "2").ok());
  const char* sql = "SELECT key FROM meta WHERE key IN ('x', 'y') ORDER BY key";
  // The second prepare of the same text, made while the first statement is still stepping, must
  // yield its own statement. Otherwise the inner loop would disturb the outer one's position, and
  // the outer loop would not see exactly two rows.
  auto outer = s.conn().prepare(sql);
  ASSERT_TRUE(outer.ok());
  int rows = 0;
  while (*outer->step()) {
    auto inner = s.conn().prepare(sql);  // same text while the first is in use
    ASSERT_TRUE(inner.ok());
    int inner_rows = 0;
    while (*inner->step()) ++inner_rows;
    EXPECT_EQ(inner_rows, 2);
    ++rows;
  }
  EXPECT_EQ(rows, 2);
}

TEST_F(StoreTest, StrictColumnReads) {
  // The reads are strict: NULL fails as text but gives nullopt from the opt_ reads. An integer is
  // not read as text, and text and a real are not read as integers. Index 9 is past the four
  // columns and fails.
  auto st = store_->conn().prepare("SELECT NULL, 5, 'txt', 1.5");
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->text(0).ok());
  EXPECT_EQ(*st->opt_text(0), std::nullopt);
  EXPECT_EQ(*st->opt_int64(0), std::nullopt);
  EXPECT_EQ(*st->int64(1), 5);
  EXPECT_FALSE(st->text(1).ok());
  EXPECT_EQ(*st->text(2), "txt");
  EXPECT_FALSE(st->int64(2).ok());
  EXPECT_FALSE(st->int64(3).ok());
  EXPECT_FALSE(st->text(9).ok());
}

}  // namespace
}  // namespace pelvarix
