/*
 * Tests the attachment store against a real store in a temporary folder. Covered: adding a file
 * together with its row and its full-text entry, removal as a tombstone, recognition text and
 * failure marks, refusal of ids that could change a file path, clean-up after failed writes, files
 * staged until after a commit, the clean-up done when the store opens, and removal of invisible
 * characters from names. Each test starts from a StoreFixture that holds one note, and body()
 * reads that note's full-text row. Tests that check work done at open close the store with
 * store_.reset() and call Store::open on the same folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/os_error.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

// Each test starts with one note whose content indexes as "abc\n", so every body() expectation
// begins with that prefix.
class AttachmentsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    NewNote n;
    n.title = "Mit Anhang";
    n.content = "<p>abc</p>";
    // The note's id is the owner that most attachments below are added to.
    note_ = *create_note(store(), n);
  }
  // Reads the single full-text row of the note: its text, a newline, then each attachment as name,
  // space and recognition text, joined by a space; for example an unread "leer.png" followed by
  // "scan.pdf" with text "Betrag 42" gives "leer.png  scan.pdf Betrag 42".
  std::string body() {
    return scalar_text("SELECT body FROM notes_fts WHERE note_id = '" + note_.id + "'");
  }
  Note note_;
};

// The type comes from the last dot-suffix, compared without regard to case. A name without a dot
// counts whole as its suffix, so "pdf" maps to application/pdf. A trailing dot, surrounding spaces
// or an unmapped last suffix such as ".gz" all give application/octet-stream.
TEST_F(AttachmentsTest, MimeFromName) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"Scan.PNG", "image/png"},        {"foto.jpeg", "image/jpeg"},   {"archiv.tar.gz", "application/octet-stream"},
      {"pdf", "application/pdf"},       {"ende.", "application/octet-stream"},
      {"  Bericht.pdf  ", "application/octet-stream"},                {"", "application/octet-stream"},
      {"a.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"lied.mp3", "audio/mpeg"},       {"seite.HTM", "text/html"},
  };
  // Streaming the name labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(mime_from_name(c.name), c.mime) << c.name;
}

TEST_F(AttachmentsTest, AddStoresFileRowAndSearchText) {
  // A fixed clock makes created_at predictable.
  ScopedClockOverride clock([] { return int64_t{4242}; });
  // An empty type argument asks the store to derive the type from the name.
  auto a = add_attachment(store(), note_.id, "  Bericht.pdf  ", "", "hallo");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->name, "Bericht.pdf");
  EXPECT_EQ(a->mime, "application/octet-stream");  // the extension is taken before trimming
  EXPECT_EQ(a->size, 5);
  // The digest of the five bytes is compared as a fixed literal.
  EXPECT_EQ(a->hash, "598d4c200461b81522a3328565c25f7c");
  EXPECT_EQ(a->created_at, 4242);
  EXPECT_EQ(*read_blob(store(), a->id), "hallo");
  // get_attachment wraps the row a second time, hence ->value(); the row read back equals the one
  // returned by add.
  EXPECT_EQ(get_attachment(store(), a->id)->value(), a.value());
  // The name is indexed right away with an empty recognition, which leaves the trailing space.
  EXPECT_EQ(body(), "abc\nBericht.pdf ");
  // A new row is marked for sync and is not yet uploaded.
  EXPECT_EQ(scalar("SELECT dirty FROM attachments"), 1);
  EXPECT_EQ(scalar("SELECT uploaded FROM attachments"), 0);

  // A name of only whitespace falls back to the default name, and a declared type is kept exactly
  // as given, surrounding spaces included.
  auto empty = add_attachment(store(), note_.id, " ", " text/plain ", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->name, "Anhang");
  EXPECT_EQ(empty->mime, " text/plain ");
  // Empty content still gets a digest and a readable empty file.
  EXPECT_EQ(empty->hash, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*read_blob(store(), empty->id), "");

  // A note id without a note: stored all the same.
  auto loose = add_attachment(store(), "keine-notiz", "x.txt", "", "x");
  ASSERT_TRUE(loose.ok());
  // The loose row is listed under its own id and not under note_, which keeps its two files.
  EXPECT_EQ(list_attachments(store(), "keine-notiz")->size(), 1u);
  EXPECT_EQ(list_attachments(store(), note_.id)->size(), 2u);
}

// Removal keeps the row as a tombstone, deletes the file and rebuilds the note's full-text row.
TEST_F(AttachmentsTest, RemoveMakesTombstoneDeletesFileAndReindexes) {
  auto a = *add_attachment(store(), note_.id, "Rechnung.pdf", "", "pdf-bytes");
  // Recognized text is indexed after the attachment's name.
  ASSERT_TRUE(set_attachment_recognition(store(), a.id, "Betrag 42").ok());
  EXPECT_EQ(body(), "abc\nRechnung.pdf Betrag 42");
  ASSERT_TRUE(remove_attachment(store(), a.id).ok());
  auto after = get_attachment(store(), a.id)->value();
  EXPECT_TRUE(after.deleted);
  EXPECT_FALSE(blob_exists(store(), a.id));
  EXPECT_TRUE(list_attachments(store(), note_.id)->empty());
  EXPECT_EQ(body(), "abc\n");  // the removed file is no longer found
  // Removing an id that has no row succeeds and does nothing.
  EXPECT_TRUE(remove_attachment(store(), "0000-unbekannt").ok());
  auto missing = read_blob(store(), a.id);
  ASSERT_FALSE(missing.ok());
  // A missing file reports the operating system's ENOENT text behind a fixed prefix.
  EXPECT_EQ(missing.error().text(), "Dateifehler: " + os_error_text(ENOENT));
}

TEST_F(AttachmentsTest, RecognitionRaisesUpdatedAt) {
  // The clock is frozen at 100, yet updated_at below becomes 101: storing recognition moves
  // updated_at past its previous value even when the clock has not advanced.
  ScopedClockOverride clock([] { return int64_t{100}; });
  auto a = *add_attachment(store(), note_.id, "bild.png", "", "png");
  ASSERT_TRUE(set_attachment_recognition(store(), a.id, "").ok());
  auto r = get_attachment(store(), a.id)->value();
  // An empty recognition is stored as an empty string, which stays distinct from nullopt (not yet
  // read).
  EXPECT_EQ(r.recognition, std::optional<std::string>(""));
  EXPECT_EQ(r.updated_at, 101);
  // An unknown id succeeds without creating a row.
  EXPECT_TRUE(set_attachment_recognition(store(), "unbekannt", "x").ok());
  ASSERT_TRUE(set_attachment_annotations(store(), a.id, "{\"a\":1}").ok());
  EXPECT_EQ(get_attachment(store(), a.id)->value().annotations, std::optional<std::string>("{\"a\":1}"));
}

// Collects the ids of pending files. A failed query is reported through EXPECT and yields an empty
// list, so callers can go on comparing.
std::vector<std::string> pending_ids(Store& store) {
  std::vector<std::string> ids;
  auto pending = attachments_pending_recognition(store);
  EXPECT_TRUE(pending.ok());
  if (!pending.ok()) return ids;
  for (const auto& a : *pending) ids.push_back(a.id);
  return ids;
}

// A failure mark ends the retries of a broken file but leaves recognition unset, so a broken file
// stays distinguishable from a file read with no text.
TEST_F(AttachmentsTest, FailureMarkKeepsAFileOutOfThePendingListAndApartFromReadFiles) {
  ScopedClockOverride clock([] { return int64_t{100}; });
  // The reason a mark keeps, "-" for none.
  auto mark = [&](const std::string& id) {
    // COALESCE turns a missing mark into "-", so "no mark" can be compared as text.
    return scalar_text("SELECT COALESCE(recognition_failure, '-') FROM attachments WHERE id = '" + id + "'");
  };
  auto broken = *add_attachment(store(), note_.id, "scan.pdf", "", "%PDF-kaputt");
  auto empty = *add_attachment(store(), note_.id, "leer.png", "", "png");
  // Clearing dirty lets the checks below show that setting a mark leaves the row clean.
  exec("UPDATE attachments SET dirty = 0");
  // Both files are unread and not marked, so both are pending.
  ASSERT_EQ(pending_ids(store()).size(), 2u);

  ASSERT_TRUE(set_attachment_recognition_failure(store(), broken.id, "Seite 1: Ungültiger Inhalt").ok());
  ASSERT_TRUE(set_attachment_recognition(store(), empty.id, "").ok());
  EXPECT_TRUE(pending_ids(store()).empty());
  // Unread and read without text stay apart; the mark is local only.
  auto b = get_attachment(store(), broken.id)->value();
  EXPECT_EQ(b.recognition, std::nullopt);
  // The mark leaves updated_at at the clock value, unlike stored recognition text.
  EXPECT_EQ(b.updated_at, 100);
  EXPECT_EQ(scalar("SELECT dirty FROM attachments WHERE id = '" + broken.id + "'"), 0);
  EXPECT_EQ(mark(broken.id), "Seite 1: Ungültiger Inhalt");
  EXPECT_EQ(get_attachment(store(), empty.id)->value().recognition, std::optional<std::string>(""));
  EXPECT_EQ(mark(empty.id), "-");
  // An unknown id is no failure and makes no row.
  EXPECT_TRUE(set_attachment_recognition_failure(store(), "0000-unbekannt", "x").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments WHERE id = '0000-unbekannt'"), 0);

  // A file already read keeps its text and gets no mark.
  ASSERT_TRUE(set_attachment_recognition_failure(store(), empty.id, "zu spät").ok());
  EXPECT_EQ(mark(empty.id), "-");
  EXPECT_EQ(get_attachment(store(), empty.id)->value().recognition, std::optional<std::string>(""));

  // A row written anew (as a pulled change writes it) is tried again.
  exec("INSERT OR REPLACE INTO attachments(id, note_id, name, mime, size, hash, recognition, annotations, "
       "uploaded, created_at, updated_at, deleted, dirty) SELECT id, note_id, name, mime, size, hash, recognition, "
       "annotations, uploaded, created_at, updated_at + 1, deleted, 0 FROM attachments WHERE id = '" +
       broken.id + "'");
  // The other file stays out because it already has recognition text, even if that text is empty.
  EXPECT_EQ(pending_ids(store()), std::vector<std::string>{broken.id});

  // Text stored later ends the mark.
  ASSERT_TRUE(set_attachment_recognition_failure(store(), broken.id, "wieder").ok());
  ASSERT_TRUE(set_attachment_recognition(store(), broken.id, "Betrag 42").ok());
  EXPECT_EQ(mark(broken.id), "-");
  // Each file is indexed as its name, a space and its recognized text, and the entries are joined
  // by a space.
  EXPECT_EQ(body(), "abc\nleer.png  scan.pdf Betrag 42");
}

// Ids are rejected before any file path or row is touched.
TEST_F(AttachmentsTest, IdsThatWouldChangeTheFileNameAreRefused) {
  auto a = *add_attachment(store(), note_.id, "x.txt", "", "x");
  EXPECT_TRUE(valid_attachment_id(a.id));
  // Each entry breaks a different rule: empty, parent-folder path, trailing slash, a space, 65
  // characters long, a non-ASCII letter, a dot.
  const std::string bad[] = {"", "../tarvellon.db", a.id + "/", "a b", std::string(65, 'a'), "\u00e4", "a.b"};
  for (const auto& id : bad) {
    EXPECT_FALSE(valid_attachment_id(id)) << id;
    EXPECT_FALSE(blob_exists(store(), id));
    // Wrapping the statuses in an array runs all four calls for every bad id before any of them is
    // checked.
    struct Call {
      StoreStatus r;
    } calls[] = {{remove_attachment(store(), id)}, {set_attachment_recognition(store(), id, "t")},
                 {set_attachment_recognition_failure(store(), id, "t")},
                 {set_attachment_annotations(store(), id, "{}")}};
    for (const auto& c : calls) {
      ASSERT_FALSE(c.r.ok());
      EXPECT_EQ(c.r.error().text(), "Ungültige Anhang-ID");
    }
    EXPECT_FALSE(read_blob(store(), id).ok());
    EXPECT_FALSE(get_attachment(store(), id).ok());
  }
  // Neither the valid file nor the database file next to the attachments folder was touched by the
  // path-like ids.
  EXPECT_TRUE(blob_exists(store(), a.id));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "tarvellon.db"));
}

// A write that fails partway must leave neither a partial file nor a row nor any index text.
TEST_F(AttachmentsTest, FailedWriteLeavesNoFileAndNoRow) {
  const std::string bytes(200000, 'x');
  struct Case {
    const char* what;
    size_t accepted;  // bytes written before the disk is full
  } cases[] = {{"full at once", 0}, {"full part-way", 65536}};
  for (const auto& c : cases) {
    size_t written = 0;
    // Stands in for the blob write. The first call passes at most the accepted number of bytes to
    // the real write, and every call after that fails with ENOSPC. With 65536 accepted and 200000
    // bytes to write, the first call writes 65536 and the second call fails, so a partial file
    // exists when the error is returned.
    ScopedBlobWriteOverride full([&](int fd, const void* data, size_t size) -> ssize_t {
      if (written >= c.accepted) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, std::min(size, c.accepted - written));
      if (n > 0) written += static_cast<size_t>(n);
      return n;
    });
    auto a = add_attachment(store(), note_.id, "gross.bin", "", bytes);
    ASSERT_FALSE(a.ok()) << c.what;
    EXPECT_EQ(a.error().text(), "Dateifehler: " + os_error_text(ENOSPC)) << c.what;
    // The partial file or temporary file is gone.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "attachments")) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0) << c.what;
    EXPECT_EQ(body(), "abc\n") << c.what;
  }
  // The override ended with its loop iteration, so this write goes to the real disk.
  auto a = add_attachment(store(), note_.id, "gross.bin", "", bytes);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*read_blob(store(), a->id), bytes);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "attachments")) {
    files.push_back(e.path().filename().string());
  }
  // The folder then holds exactly one file, named by the id, with no temporary file left over.
  EXPECT_EQ(files, std::vector<std::string>{a->id});
}

TEST_F(AttachmentsTest, FailedRowWriteRemovesTheFile) {
  // The trigger makes the row insert fail after the file is already on disk.
  exec("CREATE TRIGGER boom BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'voll'); END");
  auto a = add_attachment(store(), note_.id, "x.txt", "", "x");
  ASSERT_FALSE(a.ok());
  // The database message is passed through behind a fixed prefix.
  EXPECT_EQ(a.error().text(), "Datenbankfehler: voll");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "attachments"));
}

TEST_F(AttachmentsTest, StagedFilesMoveIntoPlaceAfterTheCommit) {
  const auto staged = [&](const std::string& id) { return std::filesystem::exists(staged_blobs_dir(store()) / id); };
  // Committed: in place only after place(); the clean-up leaves a writer's
  // files alone while it stages.
  StagedBlobs files(store());
  std::string id;
  // Settling inside the transaction checks that the clean-up leaves a file alone while its row is
  // still uncommitted.
  auto done = atomically(store(), [&]() -> StoreStatus {
    PX_ASSIGN(Attachment a, files.add(note_.id, "brief.pdf", "application/pdf", "%PDF"));
    id = a.id;
    settle_staged_blobs(store());
    return {};
  });
  ASSERT_TRUE(done.ok());
  // After the commit the file is still staged and not yet in place.
  EXPECT_TRUE(staged(id));
  EXPECT_FALSE(blob_exists(store(), id));
  ASSERT_TRUE(files.place().ok());
  EXPECT_FALSE(staged(id));
  EXPECT_EQ(*read_blob(store(), id), "%PDF");
  // The size in the row is the byte count of "%PDF".
  EXPECT_EQ(scalar("SELECT size FROM attachments WHERE id = '" + id + "'"), 4);

  // Rolled back: neither row nor file.
  StagedBlobs dropped(store());
  std::string gone;
  auto failed = atomically(store(), [&]() -> StoreStatus {
    PX_ASSIGN(Attachment a, dropped.add(note_.id, "weg.txt", "", "x"));
    gone = a.id;
    // Returning an error rolls the transaction back, so the row is never committed.
    return Err{StoreError::invalid("nein")};
  });
  ASSERT_FALSE(failed.ok());
  // discard() deletes the staged file after a rollback, and the staged folder is left empty.
  dropped.discard();
  EXPECT_FALSE(staged(gone));
  EXPECT_FALSE(blob_exists(store(), gone));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments WHERE id = '" + gone + "'"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(staged_blobs_dir(store())));
}

// Opening the store moves a staged file into place only when a live row names it and no file is
// already in place. Every other staged file is deleted, and so is a subfolder.
TEST_F(AttachmentsTest, StagedFilesOfAKilledWriterAreSettledWhenTheStoreOpens) {
  enum class Row { None, Live, Deleted };
  struct Case {
    const char* name;  // the staged file
    Row row;
    bool in_place;     // a file of that name already in place
    bool placed;       // expected: the staged bytes in place
  };
  const Case cases[] = {
      {"committed-before-the-kill", Row::Live, false, true},
      {"placed-already", Row::Live, true, false},
      {"never-committed", Row::None, false, false},
      {"removed-since", Row::Deleted, false, false},
      {".kein.anhang", Row::None, false, false},
  };
  const std::filesystem::path dir = staged_blobs_dir(store());
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    if (c.row != Row::None) {
      // Rows are written directly so that no file lands in place; the deleted column follows the
      // case.
      exec(std::string("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, deleted) "
                       "VALUES ('") + c.name + "', '" + note_.id + "', 'a', 'text/plain', 6, 1, 1, " +
           (c.row == Row::Deleted ? "1" : "0") + ")");
    }
    if (c.in_place) testing::write_file(tmp_ / "attachments" / c.name, "im Ziel");
    testing::write_file(dir / c.name, "staged");
  }
  // A subfolder in the staged folder must also be cleared by the open.
  std::filesystem::create_directories(dir / "ordner");
  // Closing the store before reopening makes the open run the settlement.
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok());
  store_.emplace(std::move(reopened).value());
  for (const Case& c : cases) {
    const std::filesystem::path target = tmp_ / "attachments" / c.name;
    if (c.placed) EXPECT_EQ(testing::read_file(target), "staged") << c.name;
    else if (c.in_place) EXPECT_EQ(testing::read_file(target), "im Ziel") << c.name;
    else EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
  }
  // Nothing stays staged, whatever the case was.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// Only a local row that is not uploaded and not deleted is pending upload. The uploaded row, the
// row written clean with dirty 0 and no file, and the tombstone are all left out.
TEST_F(AttachmentsTest, UploadAndDownloadLists) {
  auto here = *add_attachment(store(), note_.id, "a.txt", "", "a");
  auto uploaded = *add_attachment(store(), note_.id, "b.txt", "", "b");
  exec("UPDATE attachments SET uploaded = 1 WHERE id = '" + uploaded.id + "'");
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, dirty) VALUES "
       "('vom-server', '" + note_.id + "', 'c.txt', 'text/plain', 1, 1, 1, 0)");
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, deleted) VALUES "
       "('weg', '" + note_.id + "', 'd.txt', 'text/plain', 1, 1, 1, 1)");
  EXPECT_EQ(*pending_uploads(store()), std::vector<std::string>{here.id});
  // What the sync round downloads: the live attachments whose file is missing.
  std::vector<std::string> missing;
  // Tombstones are not visited, so only the live row without a file is collected.
  ASSERT_TRUE(each_live_attachment(store(), [&](LiveAttachmentFile&& a) -> StoreStatus {
                if (!blob_exists(store(), a.id)) missing.push_back(a.id);
                return {};
              }).ok());
  EXPECT_EQ(missing, std::vector<std::string>{"vom-server"});
}

// What earlier processes left in the folder: files of live attachments
// stay, also in the trash; files that no row names and files of tombstones
// go at the next open; temporary files of writes that may still be under
// way stay.
TEST_F(AttachmentsTest, OpenRemovesOnlyFilesThatNoLiveRowNames) {
  // Each case gets a file, and at open only the files marked kept may survive.
  const auto dir = tmp_ / "attachments";
  auto live = *add_attachment(store(), note_.id, "a.txt", "", "a");
  NewNote draft;
  draft.title = "Im Papierkorb";
  auto trashed = *create_note(store(), draft);
  auto in_trash = *add_attachment(store(), trashed.id, "b.txt", "", "b");
  ASSERT_TRUE(trash_note(store(), trashed.id).ok());
  // A version still names a removed attachment whose file is still there.
  auto removed = *add_attachment(store(), note_.id, "c.txt", "", "c");
  NotePatch patch;
  patch.content = "<p><a href=\"att:" + removed.id + "\">c</a></p>";
  ASSERT_TRUE(update_note(store(), note_.id, patch).ok());
  // The snapshot keeps a version whose content names the attachment about to be removed.
  ASSERT_TRUE(snapshot_note(store(), note_.id, 0).ok());
  ASSERT_TRUE(remove_attachment(store(), removed.id).ok());
  // The file of the tombstone is written back, so the open has to remove it even though a version
  // still names it.
  testing::write_file(dir / removed.id, "c");
  // A live row with no file must not make the open fail.
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at) VALUES "
       "('ohne-datei', '" + note_.id + "', 'd.txt', 'text/plain', 1, 1, 1)");
  exec("INSERT INTO attachments(id, note_id, name, mime, size, created_at, updated_at, deleted, dirty) VALUES "
       "('vom-server-weg', '" + note_.id + "', 'e.txt', 'text/plain', 1, 1, 1, 1, 0)");

  struct Case {
    const char* what;
    std::string name;
    bool kept;
  } cases[] = {
      {"a live attachment", live.id, true},
      {"an attachment of a note in the trash", in_trash.id, true},
      {"a tombstone a version names", removed.id, false},
      {"a tombstone received from the server", "vom-server-weg", false},
      {"left by a killed import", "0b0c1e6d-verwaist", false},
      {"left by a killed write", "verwaist", false},
      {"a temporary file of a write", "." + live.id + ".tmp", true},
      {"a temporary file of an import that no process runs", ".enex-abc.part", false},
      {"a download under way", "abc.download", true},
  };
  for (const auto& c : cases) {
    // Files already written by the store keep their contents; the live file is read back as "a"
    // below.
    if (!std::filesystem::exists(dir / c.name)) testing::write_file(dir / c.name, "x");
  }
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.what;
  EXPECT_EQ(*read_blob(store(), live.id), "a");
  // A second pass right after the open finds nothing to remove.
  EXPECT_EQ(*remove_unnamed_blobs(store()), 0u);
}

// Another connection clears unnamed files while an attachment is being
// added: the new file only takes its name inside the transaction that adds
// its row, so it is never taken.
TEST_F(AttachmentsTest, TheClearingNeverTakesAFileWhoseRowIsBeingWritten) {
  // The second connection holds a savepoint, so the writer's row insert has to wait for it.
  auto other = Store::open(tmp_.path());
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto held = other->begin_savepoint();
  ASSERT_TRUE(held.ok());
  // The optional stays empty until the writer thread has finished.
  std::optional<StoreResult<Attachment>> added;
  std::thread writer([&] { added = add_attachment(store(), note_.id, "neu.txt", "", "inhalt"); });
  // The writer has its file on disk and waits for the write lock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::filesystem::is_empty(tmp_ / "attachments") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The clearing runs while the file exists but its row is not yet committed, and it must not
  // count that file.
  auto cleared = remove_unnamed_blobs(*other);
  // Releasing the savepoint lets the writer commit, so join() can return.
  ASSERT_TRUE(other->release_savepoint(*held).ok());
  writer.join();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, 0u);
  ASSERT_TRUE(added && added->ok()) << (added ? added->error().text() : "");
  auto bytes = read_blob(store(), (*added)->id);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, "inhalt");
}

// Names that show one type and are another, each with the name it is stored
// under; the type comes from the shown extension when none is declared.
struct HostileName {
  std::string given;
  std::string stored;
  std::string mime;
};
// The first name is built with an explicit length so its embedded NUL survives. Tab and newline
// are turned into a space or dropped, and a name made only of invisible characters falls back to
// the default name.
const HostileName kHostileNames[] = {
    {std::string("Rechnung.desktop\0.pdf", 21), "Rechnung.desktop.pdf", "application/pdf"},
    {"Rechnung.pdf\u200b", "Rechnung.pdf", "application/pdf"},
    {"Rechnung.pdf\u202e", "Rechnung.pdf", "application/pdf"},
    {"Rechnung\u202efdp.html", "Rechnungfdp.html", "text/html"},
    {"Rechnung.pdf\u200e", "Rechnung.pdf", "application/pdf"},
    {"Rech\u00adnung.p\u00addf", "Rechnung.pdf", "application/pdf"},
    {"Bild.png\u2060", "Bild.png", "image/png"},
    {"Bild\ufe0f.png", "Bild.png", "image/png"},
    {"\u3164Bild.png", "Bild.png", "image/png"},
    {"Liste\t.txt\n", "Liste .txt", "text/plain"},
    {"\u200b \u3164\u2060", "Anhang", "application/octet-stream"},
};

// Names are cleaned on each of the three entry paths: a direct add, a staged add and a pulled
// record.
TEST_F(AttachmentsTest, InvisibleCharactersLeaveEveryStoredName) {
  for (const auto& tc : kHostileNames) {
    auto added = add_attachment(store(), note_.id, tc.given, "", "x");
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_EQ(added->name, tc.stored) << tc.given;
    EXPECT_EQ(added->mime, tc.mime) << tc.given;
    EXPECT_EQ(get_attachment(store(), added->id)->value().name, tc.stored) << tc.given;

    StagedBlobs staged(store());
    // The type is declared here, so only the name is checked on this path.
    auto mailed = staged.add(note_.id, tc.given, "application/pdf", "x");
    ASSERT_TRUE(mailed.ok()) << mailed.error().text();
    ASSERT_TRUE(staged.place().ok());
    EXPECT_EQ(get_attachment(store(), mailed->id)->value().name, tc.stored) << tc.given;

    Attachment pulled = *added;
    // A distinct id keeps the pulled record from replacing the added one.
    pulled.id = added->id + "-p";
    pulled.name = tc.given;
    ASSERT_TRUE(write_pulled_attachment(store(), pulled).ok());
    EXPECT_EQ(get_attachment(store(), pulled.id)->value().name, tc.stored) << tc.given;
  }
  // The full-text row holds the names as stored.
  EXPECT_NE(body().find("\nRechnung.desktop.pdf  Rechnung.desktop.pdf  Rechnung.desktop.pdf  Rechnung.pdf "),
            std::string::npos)
      << body();
}

TEST_F(AttachmentsTest, NamesStoredBeforeCleaningAreCleanedOnceAtOpen) {
  // An earlier version wrote the names as given.
  exec("DELETE FROM meta WHERE key = 'attachment_names_clean'");
  int n = 0;
  {
    // A raw insert stores the names exactly as given, without cleaning.
    auto insert = store().conn().prepare(
        "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at, deleted, dirty) "
        "VALUES (?1, ?2, ?3, 'application/pdf', 1, 'h', 1, ?4, ?5, ?6)");
    ASSERT_TRUE(insert.ok());
    for (const auto& tc : kHostileNames) {
      insert->reset();
      // updated_at and dirty vary per row so the test can show they survive the pass. Rows with n
      // % 3 == 2 are tombstones.
      insert->bind(1, "alt" + std::to_string(n)).bind(2, note_.id).bind(3, tc.given).bind(4, 100 + n)
          .bind(5, n % 3 == 2).bind(6, n % 2);
      ASSERT_TRUE(insert->run().ok());
      ++n;
    }
  }
  // Indexes the raw names, so that the body checked after the open shows the open rebuilt it.
  ASSERT_TRUE(reindex_note(store(), note_).ok());
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());

  n = 0;
  for (const auto& tc : kHostileNames) {
    const std::string where = " FROM attachments WHERE id = 'alt" + std::to_string(n) + "'";
    // Tombstones get their names cleaned too.
    EXPECT_EQ(scalar_text("SELECT name" + where), tc.stored) << tc.given;
    // Nothing else of the record changes, its sync state neither.
    EXPECT_EQ(scalar("SELECT updated_at" + where), 100 + n);
    EXPECT_EQ(scalar("SELECT dirty" + where), n % 2);
    ++n;
  }
  // Tombstones n = 2, 5 and 8 are missing from the body, and the remaining names appear in their
  // cleaned form.
  EXPECT_EQ(body(), "abc\nRechnung.desktop.pdf  Rechnung.pdf  Rechnungfdp.html  Rechnung.pdf  Bild.png  Bild.png  "
                    "Liste .txt  Anhang ");
  EXPECT_EQ(scalar_text("SELECT value FROM meta WHERE key = 'attachment_names_clean'"), "1");

  // Later opens do not read the table again.
  exec(std::string("UPDATE attachments SET name = 'x\u200b' WHERE id = 'alt0'"));
  store_.reset();
  auto again = Store::open(tmp_.path());
  ASSERT_TRUE(again.ok());
  store_.emplace(std::move(again).value());
  EXPECT_EQ(scalar_text("SELECT name FROM attachments WHERE id = 'alt0'"), "x\u200b");
}

}  // namespace
}  // namespace pelvarix
