/*
 * Tests how stored attachments are served by id. att_id_from_path takes the id from a request
 * path, header_safe_mime filters the stored MIME type for the Content-Type header, and att_answer
 * looks the id up through AppState and returns status, headers and body. The AttAnswer fixture
 * opens a store, creates one note, moves the store into an AppState, and adds attachments to that
 * note while holding the state's lock.
 */
#include "app/platform/att.h"

#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix::platform {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// All leading slashes are stripped, and the id ends at the first '?' or '#', whichever comes
// first. The rest is kept as is, including percent escapes, inner slashes and spaces; "", "/" and
// "/?x" give "".
TEST(AttPath, IdFromPath) {
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"/abc", "abc"},      {"//abc", "abc"},    {"///abc", "abc"},       {"abc", "abc"},  {"/abc?x=1", "abc"},
      {"/abc#frag", "abc"}, {"/abc?x#y", "abc"}, {"/abc#y?x", "abc"},     {"", ""},        {"/", ""},
      {"/?x", ""},          {"/a%20b", "a%20b"}, {"/ABC-def", "ABC-def"}, {"/a/b", "a/b"}, {"/ abc ", " abc "},
  };
  for (const auto& c : cases) EXPECT_EQ(att_id_from_path(c.path), c.id) << c.path;
}

// A value with only printable ASCII, including spaces, '/', ';' and '=', is returned unchanged,
// and empty stays empty. A tab, DEL, any non-ASCII byte or CR/LF turns the whole value into
// application/octet-stream, so the header line cannot be split.
TEST(AttMime, HeaderSafe) {
  EXPECT_EQ(header_safe_mime("image/png"), "image/png");
  EXPECT_EQ(header_safe_mime(""), "");
  EXPECT_EQ(header_safe_mime("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_safe_mime("text/plain\tx"), "application/octet-stream");
  EXPECT_EQ(header_safe_mime("text/\x7f"), "application/octet-stream");
  EXPECT_EQ(header_safe_mime("bild/ä"), "application/octet-stream");
  EXPECT_EQ(header_safe_mime("a\r\nX-Injected: 1"), "application/octet-stream");
}

class AttAnswer : public ::testing::Test {
 protected:
  // The note is created on the bare store before AppState takes the store by move; note_id_ keeps
  // its id for add.
  void SetUp() override {
    auto s = Store::open(tmp_.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    NewNote n;
    n.title = "Anhänge";
    auto note = create_note(s.value(), n);
    ASSERT_TRUE(note.ok());
    note_id_ = note->id;
    state_ = std::make_unique<state::AppState>(std::move(s).value());
  }
  // The guard from lock() is held for the add, so the store is not used outside the state's lock.
  Attachment add(const std::string& name, const std::string& mime, const std::string& bytes) {
    auto g = state_->lock();
    auto a = add_attachment(g.store(), note_id_, name, mime, bytes);
    EXPECT_TRUE(a.ok());
    return a.value();
  }
  testing::TempDir tmp_;
  std::string note_id_;
  std::unique_ptr<state::AppState> state_;
};

// Every accepted path form reaches the same attachment. The binary body, including its NUL byte,
// comes back intact, and the headers must match this exact list in this exact order.
TEST_F(AttAnswer, FoundAnswersBytesWithHeadersInOrder) {
  const Attachment a = add("bild.png", "image/png", std::string("\x89PNG\0\x01", 6));
  for (const std::string& path : {"/" + a.id, "//" + a.id, "/" + a.id + "?v=2", "/" + a.id + "#x", a.id}) {
    const HttpAnswer r = att_answer(*state_, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string("\x89PNG\0\x01", 6)) << path;
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "image/png"},
                                  {"Cache-Control", "max-age=31536000, immutable"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Content-Security-Policy", "default-src 'none'; sandbox"},
                                  {"Access-Control-Allow-Origin", "pelvarix://localhost"}}))
        << path;
  }
}

// An upper-cased id, a path that tries to climb out of the directory, and the id with one extra
// character all give 404 with no headers and an empty body, so ids match only exactly.
TEST_F(AttAnswer, UnknownEmptyAndCaseChangedIdsAre404) {
  const Attachment a = add("a.txt", "text/plain", "x");
  std::string upper = a.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& path : {std::string("/"), std::string(""), std::string("/nope"), "/" + upper,
                                  std::string("/../tarvellon.db"), "/" + a.id + "x"}) {
    const HttpAnswer r = att_answer(*state_, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty()) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

// A row flagged as deleted is still served as long as its blob file exists.
TEST_F(AttAnswer, TombstoneWithFileIsServed) {
  const Attachment a = add("alt.txt", "text/plain", "noch da");
  {
    auto g = state_->lock();
    ASSERT_TRUE(g.store().conn().exec("UPDATE attachments SET deleted = 1").ok());
  }
  const HttpAnswer r = att_answer(*state_, "/" + a.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "noch da");
}

// The row remains but its blob file is removed, which alone is enough for a 404.
TEST_F(AttAnswer, MissingFileIs404) {
  const Attachment a = add("weg.txt", "text/plain", "bald weg");
  {
    auto g = state_->lock();
    std::filesystem::remove(blob_path(g.store(), a.id).value());
  }
  const HttpAnswer r = att_answer(*state_, "/" + a.id);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
}

// Content-Type is the first header. An empty stored mime is sent as an empty value, and a control
// byte turns the value into application/octet-stream. Surrounding spaces are valid header bytes
// and are kept untrimmed.
TEST_F(AttAnswer, MimeAsStoredOrBytesWhenAHeaderCannotCarryIt) {
  const Attachment empty = add("leer", "x/y", "1");
  {
    auto g = state_->lock();
    // The empty mime is written with SQL directly, bypassing add_attachment.
    ASSERT_TRUE(g.store().conn().exec("UPDATE attachments SET mime = '' WHERE id = '" + empty.id + "'").ok());
  }
  EXPECT_EQ(att_answer(*state_, "/" + empty.id).headers.front(),
            (std::pair<std::string, std::string>{"Content-Type", ""}));
  const Attachment odd = add("odd", "text/plain\x01", "2");
  EXPECT_EQ(att_answer(*state_, "/" + odd.id).headers.front().second, "application/octet-stream");
  const Attachment spaced = add("spaced", " text/plain ", "3");
  EXPECT_EQ(att_answer(*state_, "/" + spaced.id).headers.front().second, " text/plain ");
}

}  // namespace
}  // namespace pelvarix::platform
