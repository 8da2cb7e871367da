// One parsed message stored as a note, and the checks that fail before any
// message is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/background/background_loop.h"
#include "app/mail/import.h"
#include "core/html/html.h"
#include "core/mail/message.h"
#include "core/mail/settings.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/mail_records.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/os_error.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

class MailNote : public StoreFixture {
 protected:
  // Stores the message and answers the new note (the only one made).
  Note stored(const ParsedMail& m, const std::optional<std::string>& fallback = std::nullopt) {
    // Counts notes before and after, so exactly one note must be made. The row with the highest
    // rowid is then taken as that note.
    const int64_t before = scalar("SELECT COUNT(*) FROM notes");
    auto r = mail::store_mail_note(store(), m, fallback);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), before + 1);
    const std::string id = scalar_text("SELECT id FROM notes ORDER BY rowid DESC LIMIT 1");
    return **get_note(store(), id);
  }
  // A title and a body only. With no sender and no files the stored content stays the body itself,
  // as TagsTitleAndReminder checks.
  static ParsedMail message(std::string body = "<p>Text</p>") {
    ParsedMail m;
    m.note_title = "Titel";
    m.body_html = std::move(body);
    return m;
  }
};

TEST_F(MailNote, NotebookByNameInAnyCaseElseTheFallbackElseTheDefault) {
  const std::string arbeit = create_notebook(store(), "Arbeit", std::nullopt, std::nullopt)->id;
  const std::string uebersicht = create_notebook(store(), "Übersicht", std::nullopt, std::nullopt)->id;
  const std::string fallback = create_notebook(store(), "Post", std::nullopt, std::nullopt)->id;
  const std::string standard = default_notebook(store())->id;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> fallback;
    std::string expected;
  };
  // A name matches a notebook regardless of case, Ü and ü included. Without a match the fallback
  // is used, and the fallback is a notebook id. An unknown id such as weg leads to the default
  // notebook, as does having no fallback at all.
  const Case cases[] = {
      {"arbeit", std::nullopt, arbeit},   {"ARBEIT", fallback, arbeit},
      {"übersicht", std::nullopt, uebersicht}, {"Fehlt", fallback, fallback},
      {"Fehlt", std::nullopt, standard},  {std::nullopt, fallback, fallback},
      {std::nullopt, "weg", standard},
  };
  for (const Case& c : cases) {
    ParsedMail m = message();
    m.notebook_name = c.name;
    // Labels a failing case with its name, or with - when there is none.
    EXPECT_EQ(stored(m, c.fallback).notebook_id, c.expected) << c.name.value_or("-");
  }
}

TEST_F(MailNote, TagsTitleAndReminder) {
  (void)create_tag(store(), "Kunde");
  ParsedMail m = message();
  m.tag_names = {"kunde", "neu"};
  m.reminder_at = 1'800'000'000'000;
  const Note n = stored(m);
  EXPECT_EQ(n.title, "Titel");
  // The reminder is copied unchanged.
  EXPECT_EQ(n.reminder_at, m.reminder_at);
  ASSERT_EQ(n.tag_ids.size(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags WHERE deleted = 0"), 2);
  EXPECT_EQ(n.content, "<p>Text</p>");
}

TEST_F(MailNote, ARefusedTagLeavesNoNote) {
  ParsedMail m = message();
  // The text below refuses # as an empty name, although ok comes first and is valid.
  m.tag_names = {"ok", "#"};
  const int64_t notes = scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0");
  auto r = mail::store_mail_note(store(), m, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Tag-Name ist leer");
  // The count of live notes is unchanged, so a refused tag leaves no note at all.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0"), notes);
}

TEST_F(MailNote, AttachmentsInPlaceOrAppended) {
  // cid:logo in an img src is replaced by the stored attachment; the bare cid:text in the text
  // stays as it is.
  ParsedMail m = message("<p>Logo <img src=\"cid:logo\"> und cid:text</p>");
  // The sender goes first, escaped, as an emphasized line.
  m.sender = "a<b>@example.org";
  m.files = {
      MailAttachment{"Bild.png", "image/png", "PNG", "logo"},
      MailAttachment{"notiz.txt", "text/plain", "hallo", "text"},
      MailAttachment{"a\"b.png", "image/png", "PNG2", std::nullopt},
      MailAttachment{"Bericht <1>.pdf", "application/pdf", "%PDF", ""},
      MailAttachment{"Groß.JPG", "IMAGE/JPEG", "JPG", std::nullopt},
  };
  const Note n = stored(m);
  const auto atts = *list_attachments(store(), n.id);
  ASSERT_EQ(atts.size(), 5u);
  const auto id = [&](size_t i) { return atts[i].id; };
  // After the body come the two files without a content id, in the order of the files. The
  // image/png file becomes an image with its escaped name as alt. The IMAGE/JPEG file becomes a 📎
  // link, not an image.
  EXPECT_EQ(n.content,
            "<p><em>Per E-Mail von a&lt;b&gt;@example.org</em></p>"
            "<p>Logo <img src=\"att:" + id(0) + "\" data-attachment-id=\"" + id(0) + "\"> und cid:text</p>"
            "<img src=\"att:" + id(2) + "\" data-attachment-id=\"" + id(2) + "\" alt=\"a&quot;b.png\">"
            "<p><a href=\"att:" + id(4) + "\" data-attachment-id=\"" + id(4) +
            "\" data-type=\"attachment\" rel=\"noopener noreferrer\">📎 Groß.JPG</a></p>");
  // The text's "cid:" is followed by the empty content id of the PDF, so it is
  // neither put in place nor appended; like the text file, it is kept.
  EXPECT_EQ(atts[1].name, "notiz.txt");
  EXPECT_EQ(atts[3].name, "Bericht <1>.pdf");
}

TEST_F(MailNote, AttachmentNamesLoseInvisibleCharacters) {
  ParsedMail m = message();
  m.files = {
      MailAttachment{std::string("Rechnung.desktop\0.pdf", 21), "application/pdf", "[Desktop Entry]", std::nullopt},
      MailAttachment{"Rechnung.pdf\u200b", "application/pdf", "a", std::nullopt},
      MailAttachment{"Rech\u00adnung.p\u202edf\u200e", "application/pdf", "b", std::nullopt},
      MailAttachment{"Bild\ufe0f.png\u2060", "image/png", "c", std::nullopt},
      MailAttachment{"\u3164\t\n", "application/pdf", "d", std::nullopt},
  };
  const Note n = stored(m);
  std::vector<std::string> names;
  const auto atts = *list_attachments(store(), n.id);
  for (const auto& a : atts) names.push_back(a.name);
  // Two files may end up with the same name; both keep Rechnung.pdf.
  EXPECT_EQ(names, (std::vector<std::string>{"Rechnung.desktop.pdf", "Rechnung.pdf", "Rechnung.pdf", "Bild.png",
                                             "Anhang"}));
  // The links and image texts show the names as stored.
  EXPECT_NE(n.content.find("📎 Rechnung.desktop.pdf<"), std::string::npos) << n.content;
  EXPECT_NE(n.content.find("alt=\"Bild.png\""), std::string::npos) << n.content;
  EXPECT_NE(n.content.find("📎 Anhang<"), std::string::npos) << n.content;
  // None of the removed characters may remain anywhere in the content, links and alt texts
  // included.
  for (const char* invisible : {"\u200b", "\u00ad", "\u202e", "\u200e", "\ufe0f", "\u2060", "\u3164", "\t"}) {
    EXPECT_EQ(n.content.find(invisible), std::string::npos) << n.content;
  }
}

// A message from a@example.org with the subject in encoded words of a few
// characters each, folded, and a plain-text body.
std::string mail_with_subject(std::string_view subject, std::string_view body) {
  std::string header;
  for (size_t pos = 0; pos < subject.size();) {
    // code_point_prefix gives the byte length of the first six code points, so a character is
    // never split across two encoded words.
    const size_t len = code_point_prefix(subject.substr(pos), 6);
    // The first word follows Subject: directly; each further one starts a folded line with CRLF
    // and a space.
    header += header.empty() ? "=?UTF-8?Q?" : "\r\n =?UTF-8?Q?";
    for (const char ch : subject.substr(pos, len)) {
      const auto b = static_cast<unsigned char>(ch);
      // Letters and digits stay literal and other bytes become =XX; for example, a b becomes
      // =?UTF-8?Q?a=20b?=.
      if (std::isalnum(b)) {
        header += ch;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "=%02X", b);
        header += hex;
      }
    }
    header += "?=";
    pos += len;
  }
  return "From: a@example.org\r\nSubject: " + header + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         std::string(body) + "\r\n";
}

// The names of a note's tags, in its order.
std::vector<std::string> tag_names_of(Store& store, const Note& n) {
  std::vector<std::string> names;
  // Looks each id up in turn, so the names keep the note's tag order.
  for (const std::string& id : n.tag_ids) names.push_back(query_text(store, "SELECT name FROM tags WHERE id = '" + id + "'"));
  return names;
}

// A subject longer than a title may be: the title holds its first thousand
// characters, the content starts with the rest, and the mail follows.
TEST_F(MailNote, TheEndOfALongSubjectStartsTheContent) {
  // Right-to-left and CJK scripts, plus < and &, which check how the part moved into the content
  // is escaped.
  const std::string piece =
      "שלום سلام नमस्ते "
      "你好世界 こんにちは 한국어 <Grüße&> ";
  std::string subject = "Ein langer Betreff in vier Schriften: ";
  while (code_point_count(subject) < 1500) subject += piece;
  subject.resize(code_point_prefix(subject, 1500));
  subject = std::string(trim_ws(subject));
  // cut is the byte offset where the title must end.
  const size_t cut = code_point_prefix(subject, kMaxTitleChars);
  // There is no space on either side of the cut, so neither part can lose one to trimming, and
  // title plus rest give back the exact subject.
  ASSERT_NE(subject[cut - 1], ' ');
  ASSERT_NE(subject[cut], ' ');
  ASSERT_GT(code_point_count(subject), 1490u);

  const auto parsed = mail_to_note_html(mail_with_subject(subject, "Der Text der Mail."));
  ASSERT_TRUE(parsed);
  // The parser keeps the whole subject; only storing the note splits it.
  ASSERT_EQ(parsed->note_title, subject);
  const Note n = stored(*parsed);
  EXPECT_EQ(n.title, subject.substr(0, cut));
  // The rest of the subject, escaped, is the first paragraph, before the sender line and the body.
  EXPECT_EQ(n.content, "<p>" + escape_html(subject.substr(cut)) +
                           "</p><p><em>Per E-Mail von a@example.org</em></p><p>Der Text der Mail.</p>");
  EXPECT_TRUE(n.text.starts_with(subject.substr(cut))) << n.text.substr(0, 200);
  EXPECT_NE(n.text.find("Der Text der Mail."), std::string::npos);
  // The note as stored, read back.
  EXPECT_EQ(scalar_text("SELECT title FROM notes WHERE id = '" + n.id + "'") +
                html_to_text(scalar_text("SELECT content FROM notes WHERE id = '" + n.id + "'")).substr(0, subject.size() - cut),
            subject);
}

// A keycap in a subject is a word of the title; a "#" before one makes a
// tag of it, which keeps its own "#": the shared table's subjects, from the
// raw message to the stored note.
TEST_F(MailNote, AKeycapInTheSubjectKeepsItsNumberSign) {
  std::ifstream in(shared_fixture("names.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off yields a discarded value on bad JSON. That value fails is_object,
  // so the assertion fails instead of an exception being thrown.
  const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["keycaps"]["subjects"].is_array());
  // More than ten cases, so a truncated or emptied table cannot pass.
  ASSERT_GT(table["keycaps"]["subjects"].size(), 10u);
  for (const auto& c : table["keycaps"]["subjects"]) {
    const std::string subject = c["subject"].get<std::string>();
    const std::string title = c["title"].get<std::string>();
    const auto tags = c["tags"].get<std::vector<std::string>>();
    SCOPED_TRACE(c["what"].get<std::string>());
    // First the subject alone, then the same subject through an encoded message and the store,
    // which must agree with it.
    const SubjectParts parts = parse_subject(subject, now_ms());
    EXPECT_EQ(parts.title, title);
    EXPECT_EQ(parts.tag_names, tags);
    const auto parsed = mail_to_note_html(mail_with_subject(subject, "Text"));
    ASSERT_TRUE(parsed);
    const Note n = stored(*parsed);
    EXPECT_EQ(n.title, title);
    EXPECT_EQ(tag_names_of(store(), n), tags);
  }
}

TEST_F(MailNote, AFailedAttachmentLeavesNoNoteNoRowAndNoFile) {
  ParsedMail m = message();
  m.note_title = "Voll";
  m.files = {MailAttachment{"a.txt", "text/plain", "eins", std::nullopt},
             MailAttachment{"b.txt", "text/plain", "zwei", std::nullopt}};
  int writes = 0;
  // The second blob write fails with ENOSPC; all other writes go through to the real write.
  ScopedBlobWriteOverride full([&](int fd, const void* data, size_t size) -> ssize_t {
    if (++writes == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  });
  // MailOrigin holds account, folder, UIDVALIDITY and UID, as the row query in
  // TheRecordDecidesWhetherAMessageIsNew spells out.
  auto r = mail::import_mail_note(store(), MailOrigin{"ich@host", "INBOX", 1, 1}, m, mail_content_hash("Voll"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Dateifehler: " + os_error_text(ENOSPC));
  // The failure must undo everything: no note, no attachment row and no mail record.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE title = 'Voll'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_messages"), 0);
  // Only directories may remain under attachments, so a file written before the failure must be
  // gone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "attachments")) {
    EXPECT_TRUE(e.is_directory()) << e.path();
  }
}

TEST_F(MailNote, TheRecordDecidesWhetherAMessageIsNew) {
  // Two invoices under one Message-ID, a copy of the first, a third one, and
  // a message without Message-ID; each with the hash of its own bytes.
  const auto invoice = [&](const char* title) {
    ParsedMail m = message();
    m.note_title = title;
    m.message_id = "rechnung@shop.example";
    return m;
  };
  const ParsedMail maerz = invoice("Rechnung März"), april = invoice("Rechnung April"), mai = invoice("Rechnung Mai");
  ParsedMail without_id = message();
  without_id.note_title = "Ohne Kennung";
  const std::string h_maerz = mail_content_hash("Subject: Rechnung März\r\n\r\nx\r\n"),
                    h_april = mail_content_hash("Subject: Rechnung April\r\n\r\nx\r\n"),
                    h_mai = mail_content_hash("Subject: Rechnung Mai\r\n\r\nx\r\n"),
                    h_without = mail_content_hash("Subject: Ohne Kennung\r\n\r\nx\r\n"),
                    h_without_other = mail_content_hash("Subject: Ohne Kennung\r\n\r\ny\r\n");
  const MailOrigin first{"ich@host", "INBOX", 10, 1};
  // The first invoice goes under UIDVALIDITY 10, UID 1; the message without Message-ID goes under
  // UID 2.
  ASSERT_TRUE(*mail::import_mail_note(store(), first, maerz, h_maerz, std::nullopt));
  ASSERT_TRUE(*mail::import_mail_note(store(), MailOrigin{"ich@host", "INBOX", 10, 2}, without_id, h_without,
                                      std::nullopt));
  struct Case {
    const char* what;
    MailOrigin origin;
    const ParsedMail* mail;
    const std::string* hash;
    bool made;
  };
  // In these cases the UID decides within one UIDVALIDITY: a known UID makes nothing, whatever the
  // message, and a new UID makes a note even with the same Message-ID or bytes. Under a new
  // UIDVALIDITY an earlier record is matched by Message-ID and hash, or by hash alone when there
  // is no Message-ID. Each earlier record matches once: UIDs 5 and 7 use up the two März records
  // under 10, so UID 8 is new.
  const Case cases[] = {
      {"the same UID again", first, &maerz, &h_maerz, false},
      {"the same UID, the Message-ID gone", first, &without_id, &h_without, false},
      {"the same UIDVALIDITY, another UID, the same Message-ID, other bytes", {"ich@host", "INBOX", 10, 3}, &april,
       &h_april, true},
      {"the same UIDVALIDITY, another UID, the same bytes", {"ich@host", "INBOX", 10, 4}, &maerz, &h_maerz, true},
      {"a new UIDVALIDITY, the same Message-ID and bytes", {"ich@host", "INBOX", 11, 5}, &maerz, &h_maerz, false},
      {"a new UIDVALIDITY, the other invoice", {"ich@host", "INBOX", 11, 6}, &april, &h_april, false},
      {"a new UIDVALIDITY, the copy", {"ich@host", "INBOX", 11, 7}, &maerz, &h_maerz, false},
      {"a new UIDVALIDITY, a third copy", {"ich@host", "INBOX", 11, 8}, &maerz, &h_maerz, true},
      {"a new UIDVALIDITY, the same Message-ID, other bytes", {"ich@host", "INBOX", 11, 9}, &mai, &h_mai, true},
      {"a new UIDVALIDITY without Message-ID, the same bytes", {"ich@host", "INBOX", 11, 2}, &without_id, &h_without,
       false},
      {"a new UIDVALIDITY without Message-ID, other bytes", {"ich@host", "INBOX", 11, 10}, &without_id,
       &h_without_other, true},
      {"another folder", {"ich@host", "Archiv", 10, 1}, &maerz, &h_maerz, true},
      {"another account", {"du@host", "INBOX", 10, 1}, &maerz, &h_maerz, true},
  };
  for (const Case& c : cases) {
    const int64_t notes = scalar("SELECT COUNT(*) FROM notes");
    auto made = mail::import_mail_note(store(), c.origin, *c.mail, *c.hash, std::nullopt);
    ASSERT_TRUE(made.ok()) << c.what;
    EXPECT_EQ(*made, c.made) << c.what;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), notes + (c.made ? 1 : 0)) << c.what;
    // Known from now on under this origin; a row it made holds the hash of its bytes.
    const std::string row = "FROM mail_messages WHERE account = '" + c.origin.account + "' AND folder = '" +
                            c.origin.folder + "' AND uid_validity = " + std::to_string(c.origin.uid_validity) +
                            " AND uid = " + std::to_string(c.origin.uid);
    // Every case leaves exactly one record under its origin, whether it made a note or not.
    EXPECT_EQ(scalar("SELECT COUNT(*) " + row), 1) << c.what;
    if (c.made) {
      EXPECT_EQ(scalar_text("SELECT content_hash " + row), *c.hash) << c.what;
    }
  }
  // Seven invoice notes: UIDs 1, 3 and 4 under 10, UIDs 8 and 9 under 11, the other folder and the
  // other account.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE title LIKE 'Rechnung %'"), 7);
  // The seven records under 11 point at seven different notes. The matched ones point at the notes
  // of UIDs 1, 3, 4 and 2 under 10, the new ones at their own notes.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT note_id) FROM mail_messages WHERE uid_validity = 11"), 7);
  // UID 5 was recorded only under 11. Of the five UIDs asked for, 1 to 4 come back, in ascending
  // order though asked for in descending order.
  EXPECT_EQ(*recorded_mail_uids(store(), "ich@host", "INBOX", 10, {5, 4, 3, 2, 1}),
            (std::vector<uint32_t>{1, 2, 3, 4}));
  // The content hash is SHA-256 in lowercase hex; this is the standard test value for abc.
  EXPECT_EQ(mail_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Rows recorded before the content hash get it when their message is seen
// again: by its UID, or under a new UIDVALIDITY by its Message-ID.
TEST(MailImport, RowsWithoutContentHashGetItWhenTheirMessageIsSeenAgain) {
  TempDir tmp;
  // The old table has no content hash, so Store::open must add the column, leaving NULL in both
  // rows.
  ASSERT_TRUE(write_old_store(
      tmp.path(), std::string(old_schema::kMailMessages) +
                      "INSERT INTO mail_messages VALUES ('ich@host', 'INBOX', 10, 1, 'alt@pelvarix.test', 'n-alt', 5);"
                      "INSERT INTO mail_messages VALUES ('ich@host', 'INBOX', 10, 2, 'zwei@pelvarix.test', 'n-zwei', 6);"));
  auto opened = Store::open(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Store& st = *opened;
  EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM mail_messages WHERE content_hash IS NULL"), 2);
  EXPECT_EQ(*recorded_mail_uids(st, "ich@host", "INBOX", 10, {2, 1}), (std::vector<uint32_t>{1, 2}));
  const auto mail = [](const char* id) {
    ParsedMail m;
    m.note_title = "Alt";
    m.body_html = "<p>x</p>";
    m.message_id = id;
    return m;
  };
  const std::string alt = mail_content_hash("alt"), zwei = mail_content_hash("zwei");
  const auto hash_of = [&](const char* note) {
    return query_text(st, std::string("SELECT content_hash FROM mail_messages WHERE uid_validity = 10 AND note_id = '") +
                              note + "'");
  };
  // Under its UID.
  EXPECT_FALSE(*mail::import_mail_note(st, MailOrigin{"ich@host", "INBOX", 10, 1}, mail("alt@pelvarix.test"), alt,
                                       std::nullopt));
  EXPECT_EQ(hash_of("n-alt"), alt);
  // Under a new UIDVALIDITY: by its Message-ID, then by its hash.
  EXPECT_FALSE(*mail::import_mail_note(st, MailOrigin{"ich@host", "INBOX", 11, 5}, mail("zwei@pelvarix.test"), zwei,
                                       std::nullopt));
  EXPECT_EQ(hash_of("n-zwei"), zwei);
  // Now that n-alt has a hash, the copy under 11 is matched through it.
  EXPECT_FALSE(*mail::import_mail_note(st, MailOrigin{"ich@host", "INBOX", 11, 6}, mail("alt@pelvarix.test"), alt,
                                       std::nullopt));
  EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM notes WHERE title = 'Alt'"), 0);
  EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM mail_messages WHERE content_hash IS NULL"), 0);
  // Once it has a hash, its Message-ID on other bytes is another message.
  EXPECT_TRUE(*mail::import_mail_note(st, MailOrigin{"ich@host", "INBOX", 12, 3}, mail("zwei@pelvarix.test"),
                                      mail_content_hash("zwei, berichtigt"), std::nullopt));
  EXPECT_EQ(query_int(st, "SELECT COUNT(*) FROM notes WHERE title = 'Alt'"), 1);
}

TEST(MailImport, NotImportedText) {
  EXPECT_EQ(mail::not_imported_text({{"A", ""}}), "E-Mail nicht als Notiz übernommen: „A“");
  // The text is singular for one mail and plural, with the count, for more.
  EXPECT_EQ(mail::not_imported_text({{"A", ""}, {"B", ""}}), "2 E-Mails nicht als Notizen übernommen: „A“, „B“");
  // At most five names are listed: 7 mails show five and und 2 weitere.
  EXPECT_EQ(mail::not_imported_text({{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"6", ""}, {"7", ""}}),
            "7 E-Mails nicht als Notizen übernommen: „1“, „2“, „3“, „4“, „5“ und 2 weitere");
  // A non-empty reason follows its name in parentheses; an empty one adds nothing.
  EXPECT_EQ(mail::not_imported_text({{"Rechnung", "zu groß: 67,9 MB"}, {"B", ""}}),
            "2 E-Mails nicht als Notizen übernommen: „Rechnung“ (zu groß: 67,9 MB), „B“");
  // The encoded subject is decoded for the report.
  EXPECT_EQ(mail::mail_name_for_report("Subject: =?UTF-8?Q?M=C3=A4rz?=\r\nFrom: A <a@example.org>\r\n\r\n"), "März");
  // Without a subject, the bare address from the angle brackets names the sender; without From,
  // only (ohne Betreff) remains.
  EXPECT_EQ(mail::mail_name_for_report("From: A <a@example.org>\r\n\r\n"), "(ohne Betreff) von a@example.org");
  EXPECT_EQ(mail::mail_name_for_report("X: y\r\n\r\n"), "(ohne Betreff)");
}

TEST(MailImport, AFailedCheckIsRecordedAndReported) {
  TempDir tmp;
  auto s = Store::open(tmp.path() / "data");
  ASSERT_TRUE(s.ok());
  state::AppState state(std::move(s).value());
  MailSettings m;
  // A host of only spaces counts as not given, which yields the request for server, user and
  // password.
  m.host = "  ";
  m.last_error = "alt";
  m.last_check_at = 1234;
  ASSERT_TRUE(state.with_store([&](Store& st) { return store_mail_settings(st, m); }).ok());

  // The background loop's check: the failure text, recorded in the settings.
  background::ImapMailCheck check;
  // The default-constructed check reads the settings from the store and records its outcome there.
  auto r = check.import_mail(state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bitte Server, Benutzer und Passwort angeben");
  const MailSettings after = state.with_store([](Store& st) { return load_mail_settings(st); });
  EXPECT_EQ(after.last_error, "Bitte Server, Benutzer und Passwort angeben");
  // The last fetch that went through stays the last one.
  EXPECT_EQ(after.last_check_at, 1234);
  EXPECT_EQ(after.host, "  ");
}

}  // namespace
}  // namespace pelvarix::testing
