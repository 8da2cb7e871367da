// Mail messages to note parts: the subject's markers, the body choice, the
// sender and the attachments.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/mail/header_text.h"
#include "core/mail/message.h"
#include "core/util/unicode.h"
#include "core/util/clock.h"
#include "tests/search/scoped_tz.h"

namespace pelvarix::testing {
namespace {

using Ms = std::optional<int64_t>;

// A wall-clock time read as UTC, in ms.
int64_t utc(int y, int mo, int d, int h, int mi = 0) {
  // Zero-initializing sets the seconds and every field not assigned below to 0. timegm reads the
  // fields as UTC and ignores the time zone that ScopedTz sets, so utc(…, 10) is 10:00 UTC, 12:00
  // in Berlin summer time.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // timegm gives seconds; the value is widened to int64_t before the multiplication to
  // milliseconds.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// Monday 2026-06-15 12:00 in Berlin (CEST, UTC+2).
const int64_t kNow = utc(2026, 6, 15, 10);

// "\n" as "\r\n".
std::string crlf(std::string_view s) {
  // Turns every LF into CRLF, including one already preceded by a CR, so "\r\n" would become
  // "\r\r\n"; the inputs here use bare "\n".
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// Concatenates n copies of s; n = 0 gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One row of the subject table: the raw subject, the expected title, the tags in order, the
// notebook and the reminder in ms since the epoch (nullopt for none).
struct SubjectCase {
  std::string subject;
  std::string title;
  std::vector<std::string> tags;
  std::optional<std::string> notebook;
  Ms reminder;
};

// Markers are read from the end of the subject only; a word that is no marker ends them, so "#123"
// at the front or "#" followed by " 42" stays in the title.
TEST(MailSubject, MarkersAtTheEndSetTagsNotebookAndReminder) {
  ScopedTz tz("Europe/Berlin");
  // 09:00 local time in Berlin summer time is 07:00 UTC; the December and February dates below
  // expect 08:00 UTC because winter time is UTC+1.
  const int64_t today9 = utc(2026, 6, 15, 7);
  const int64_t tomorrow9 = utc(2026, 6, 16, 7);
  // Among the rules shown: a title left empty becomes "E-Mail"; a bare "!", an unknown word or an
  // impossible date such as the 31st of February gives today at 09:00, while a past date is kept;
  // the last "!" and the last "@" win; "_" in a notebook becomes a space; "#" inside a tag stays;
  // leading extra "#" and invisible U+2060 are dropped; runs of blanks, including no-break and
  // ideographic spaces, collapse to one.
  const SubjectCase cases[] = {
      {"Angebot Müller @Arbeit #kunde !morgen", "Angebot Müller", {"kunde"}, "Arbeit", tomorrow9},
      {"#123 Fehler im Export", "#123 Fehler im Export", {}, std::nullopt, std::nullopt},
      {"Rechnung # 42", "Rechnung # 42", {}, std::nullopt, std::nullopt},
      {"Rechnung #", "Rechnung #", {}, std::nullopt, std::nullopt},
      {"#a @b !", "E-Mail", {"a"}, "b", today9},
      {"", "E-Mail", {}, std::nullopt, std::nullopt},
      {"Runs  of\t blanks\u00a0und\u3000mehr", "Runs of blanks und mehr", {}, std::nullopt, std::nullopt},
      {"x !", "x", {}, std::nullopt, today9},
      {"x !heute", "x", {}, std::nullopt, today9},
      {"x !TODAY", "x", {}, std::nullopt, today9},
      {"x !tomorrow", "x", {}, std::nullopt, tomorrow9},
      {"x !Übermorgen", "x", {}, std::nullopt, utc(2026, 6, 17, 7)},
      {"x !24.12.2026", "x", {}, std::nullopt, utc(2026, 12, 24, 8)},
      {"x !2026-12-24", "x", {}, std::nullopt, utc(2026, 12, 24, 8)},
      {"x !2026/12/24", "x", {}, std::nullopt, utc(2026, 12, 24, 8)},
      {"x !1.2.2027", "x", {}, std::nullopt, utc(2027, 2, 1, 8)},
      {"x !31.02.2026", "x", {}, std::nullopt, today9},
      {"x !dringend", "x", {}, std::nullopt, today9},
      {"x !2020-01-01", "x", {}, std::nullopt, utc(2020, 1, 1, 8)},
      {"x !2020-01-01 !morgen", "x", {}, std::nullopt, tomorrow9},
      {"x @Eins @Zwei", "x", {}, "Zwei", std::nullopt},
      {"x @Mein_Projekt", "x", {}, "Mein Projekt", std::nullopt},
      {"x #Groß #a#b", "x", {"Groß", "a#b"}, std::nullopt, std::nullopt},
      {"x ###kunde #\u2060Projekt", "x", {"kunde", "Projekt"}, std::nullopt, std::nullopt},
      {"@früh mitte #spät", "@früh mitte", {"spät"}, std::nullopt, std::nullopt},
      // A "#" word whose name shows nothing names no tag: it stays in the
      // title as typed, and the markers are the words after it.
      {"Abrechnung Juli ##", "Abrechnung Juli ##", {}, std::nullopt, std::nullopt},
      {"Abrechnung Juli #\u200B", "Abrechnung Juli #\u200B", {}, std::nullopt, std::nullopt},
      {"x #Groß #a#b ##", "x #Groß #a#b ##", {}, std::nullopt, std::nullopt},
      {"x #\u200B\u2800 #kunde @Arbeit", "x #\u200B\u2800", {"kunde"}, "Arbeit", std::nullopt},
      {"##", "##", {}, std::nullopt, std::nullopt},
      // A longer name is cut to 100 characters between two characters.
      {"Bericht #" + std::string(99, 'a') + "q\u0301" + std::string(20, 'b'), "Bericht", {std::string(99, 'a')},
       std::nullopt, std::nullopt},
      {"Bericht #" + repeat("Ä", 130) + " #kurz", "Bericht", {repeat("Ä", 100), "kurz"}, std::nullopt,
       std::nullopt},
  };
  // Each EXPECT streams the subject, so a failure names its row. In the length rows, 99 "a" and
  // "q" fill 100 code points but U+0301 belongs to the q, so the cut falls before the q; 130 "Ä"
  // keep 100, which counts characters, not UTF-8 bytes.
  for (const SubjectCase& c : cases) {
    const SubjectParts p = parse_subject(c.subject, kNow);
    EXPECT_EQ(p.title, c.title) << c.subject;
    EXPECT_EQ(p.tag_names, c.tags) << c.subject;
    EXPECT_EQ(p.notebook_name, c.notebook) << c.subject;
    EXPECT_EQ(p.reminder_at, c.reminder) << c.subject;
  }
}

// The POSIX zone string writes UTC+1 as "-1"; the rules switch to summer time on the last Sunday
// in March at 09:00 and back on the last Sunday in October at 10:00.
TEST(MailSubject, NineOClockInAClockChangeGivesNoReminder) {
  // Summer time starts at 09:00 on 2026-03-29 and ends at 10:00 on
  // 2026-10-25, so 09:00 is missing on the first day and twice on the second.
  ScopedTz tz("XST-1XDT,M3.5.0/9,M10.5.0/10");
  // The day before the spring switch is still UTC+1, so 09:00 is 08:00 UTC; the day after is
  // UTC+2, so 07:00 UTC. On the two switch days the reminder is dropped, and after the autumn
  // switch it is 08:00 UTC again.
  EXPECT_EQ(parse_subject("a !2026-03-28", kNow).reminder_at, Ms(utc(2026, 3, 28, 8)));
  EXPECT_EQ(parse_subject("a !2026-03-29", kNow).reminder_at, std::nullopt);
  EXPECT_EQ(parse_subject("a !2026-03-30", kNow).reminder_at, Ms(utc(2026, 3, 30, 7)));
  EXPECT_EQ(parse_subject("a !2026-10-25", kNow).reminder_at, std::nullopt);
  EXPECT_EQ(parse_subject("a !2026-10-26", kNow).reminder_at, Ms(utc(2026, 10, 26, 8)));
  // "Today" is the local date: 23:30 UTC on 2026-06-15 is already the 16th.
  EXPECT_EQ(parse_subject("a !", utc(2026, 6, 15, 23, 30)).reminder_at, Ms(utc(2026, 6, 16, 7)));
}

// One row of the message table: a trace name, the raw message, and the expected title, body HTML,
// sender address (nullopt when none is read) and attachments in order.
struct MessageCase {
  const char* name;
  std::string raw;
  std::string title;
  std::string body;
  std::optional<std::string> sender;
  std::vector<MailAttachment> files;
};

// cid defaults to nullopt, which differs from an empty string: a Content-ID of "<>" is expected as
// "", not as none.
MailAttachment file(std::string name, std::string mime, std::string bytes, std::optional<std::string> cid = {}) {
  return MailAttachment{std::move(name), std::move(mime), std::move(bytes), std::move(cid)};
}

// Shared header lines for many rows; the expected sender is always the bare address, without the
// display name.
const std::string kHead = "From: Max Muster <max@example.org>\nTo: notes@example.org\nSubject: Test\nMIME-Version: 1.0\n";

// Builds the table of messages that TableOfMessages converts and compares field by field.
std::vector<MessageCase> message_cases() {
  std::vector<MessageCase> v;
  // One line break gives <br>, and any run of blank lines gives a single paragraph break; the
  // trailing newline adds no empty paragraph.
  v.push_back({"plain text paragraphs", crlf(kHead + "Content-Type: text/plain; charset=utf-8\n\nHallo\nWelt\n\n\nGruß\n"),
               "Test", "<p>Hallo<br>Welt</p><p>Gruß</p>", "max@example.org", {}});
  // A plain body of blank and whitespace-only lines gives an empty body, not "<p></p>".
  v.push_back({"blank lines only", crlf(kHead + "Content-Type: text/plain\n\n \n\n\t\n\n"), "Test", "",
               "max@example.org", {}});
  // Double quotes are escaped as &quot; next to < and &.
  v.push_back({"escaped text", crlf(kHead + "Content-Type: text/plain\n\na < b & \"c\"\n"), "Test",
               "<p>a &lt; b &amp; &quot;c&quot;</p>", "max@example.org", {}});
  // The Subject is a Q encoded word in ISO-8859-1, where "_" stands for a space; the body is
  // quoted-printable in the same set.
  v.push_back({"latin-1 quoted-printable",
               crlf("From: a@example.org\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\n"
                    "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                    "Sch=F6ne Gr=FC=DFe\n"),
               "Grüße aus Köln", "<p>Schöne Grüße</p>", "a@example.org", {}});
  // The blank between the two encoded words is dropped, and the second word begins with an encoded
  // space, giving one space; the markers after them leave the title. Without a From line the
  // sender is nullopt.
  v.push_back({"encoded-word subject in two parts",
               crlf("Subject: =?UTF-8?B?w5xiZXJzaWNodA==?= =?UTF-8?Q?_M=C3=A4rz?= @Büro #wichtig\n"
                    "Content-Type: text/plain\n\nx\n"),
               "Übersicht März", "<p>x</p>", std::nullopt, {}});
  // With two Subject lines the later one is used.
  v.push_back({"last of two subjects", crlf("Subject: erster\nSubject: zweiter\n\nx\n"), "zweiter", "<p>x</p>",
               std::nullopt, {}});
  // Sanitizing drops the onclick handler, the script element and the remote image's src, keeping
  // the img element itself and the cid image. Attributes are written with double quotes, the link
  // gets rel="noopener noreferrer", and the HTML body keeps its trailing newline. The sender is
  // read past a quoted name with a comma.
  v.push_back({"html with a cid image and a remote one",
               crlf("From: \"Muster, Max\" <max@example.org>\nSubject: Bild\nContent-Type: text/html\n\n"
                    "<p onclick=\"x()\">Hi <img src='cid:logo' alt=a><img src=\"https://track.example/p.gif\">"
                    "<script>bad()</script><a href=\"https://example.org\">Link</a></p>\n"),
               "Bild",
               "<p>Hi <img src=\"cid:logo\" alt=\"a\"><img><a href=\"https://example.org\" rel=\"noopener noreferrer\">"
               "Link</a></p>\n",
               "max@example.org", {}});
  // Style declarations with url() and the positioning ones (position, inset, z-index) are removed
  // while width stays, and the HTML parser inserts tbody into the table.
  v.push_back({"html with tracker backgrounds and an image over the whole window",
               crlf("From: max@example.org\nSubject: Angebot\nContent-Type: text/html\n\n"
                    "<table style=\"background:url(https://track.example/b.gif);width:100%\"><tr>"
                    "<td style=\"background-image:url('https://track.example/c.gif')\">Nur heute</td></tr></table>"
                    "<img src=\"cid:logo\" style=\"position:fixed;inset:0;z-index:9999;width:100vw\">\n"),
               "Angebot",
               "<table style=\"width:100%\"><tbody><tr><td>Nur heute</td></tr></tbody></table>"
               "<img src=\"cid:logo\" style=\"width:100vw\">\n",
               "max@example.org", {}});
  // multipart/alternative takes the HTML branch, so "nur Text" is absent. The related image
  // becomes an attachment named from its type ("Bild.png") with its Content-ID stripped of
  // brackets. The RFC 2231 name is percent-decoded in UTF-8, and the continued name joins
  // filename*0* with an unencoded filename*1.
  v.push_back(
      {"nested multiparts",
       crlf(kHead +
            "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
            "--m\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
            "--a\nContent-Type: text/plain\n\nnur Text\n"
            "--a\nContent-Type: multipart/related; boundary=\"r\"\n\n"
            "--r\nContent-Type: text/html\n\n<p>Logo: <img src=\"cid:logo@x\"></p>\n"
            "--r\nContent-Type: image/png\nContent-Transfer-Encoding: base64\nContent-ID: <logo@x>\n\niVBORw0=\n"
            "--r--\n"
            "--a--\n"
            "--m\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
            " filename*=UTF-8''Pr%C3%BCfung%20%E2%82%AC.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n"
            "--m\nContent-Type: text/plain; name=\"notiz.txt\"\nContent-Disposition: attachment;\n"
            " filename*0*=UTF-8''Sehr%20lang; filename*1=\"er Name.txt\"\n\nText im Anhang\n"
            "--m--\n"),
       "Test", "<p>Logo: <img src=\"cid:logo@x\"></p>", "max@example.org",
       {file("Bild.png", "image/png", "\x89PNG\r", "logo@x"),
        file("Prüfung €.pdf", "application/pdf", "%PDF-"),
        file("Sehr langer Name.txt", "text/plain", "Text im Anhang")}});
  // From a group only its first member's address is used. All outer angle brackets of "<<part1>>"
  // go, while "<>" gives an empty id. A part without a type becomes application/octet-stream named
  // "Anhang", the empty zip part yields no attachment, and octet-stream with a name is an
  // attachment without a disposition.
  v.push_back({"names, content ids and empty parts",
               crlf("From: Team: a@example.org, b@example.org;\nSubject: Teile\n"
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain\n\nText\n"
                    "--m\nContent-Type: image/jpeg\nContent-ID: <<part1>>\nContent-Transfer-Encoding: base64\n\n/9j/\n"
                    "--m\nContent-Type: application/pdf\nContent-ID: <>\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n"
                    "--m\nContent-Disposition: attachment\n\nohne Typ\n"
                    "--m\nContent-Type: application/zip; name=\"leer.zip\"\nContent-Disposition: attachment\n\n"
                    "--m\nContent-Type: application/octet-stream; name=\"per-typ.bin\"\n\nabc\n"
                    "--m--\n"),
               "Teile", "<p>Text</p>", "a@example.org",
               {file("Bild.jpeg", "image/jpeg", "\xff\xd8\xff", "part1"), file("Anhang", "application/pdf", "%PDF-", ""),
                file("Anhang", "application/octet-stream", "ohne Typ"),
                file("per-typ.bin", "application/octet-stream", "abc")}});
  // An attached message is stored as bytes with its own CRLFs; the line end before the closing
  // delimiter is not part of it, and its inner Subject and From are not used for the note.
  v.push_back({"attached message",
               crlf("Subject: Weiter\nContent-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain\n\nsiehe unten\n"
                    "--m\nContent-Type: message/rfc822\n\nSubject: innen\nFrom: c@example.org\n\nInnerer Text\n"
                    "--m--\n"),
               "Weiter", "<p>siehe unten</p>", std::nullopt,
               {file("Anhang", "message/rfc822", "Subject: innen\r\nFrom: c@example.org\r\n\r\nInnerer Text")}});
  // An alternative that holds only HTML uses that HTML without its trailing newline.
  v.push_back({"alternative with html only", crlf("Subject: H\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
                                                  "--a\nContent-Type: text/html\n\n<b>fett</b>\n--a--\n"),
               "H", "<b>fett</b>", std::nullopt, {}});
  // Every inline text part is used in order: plain parts become paragraphs and the HTML part is
  // inserted as it stands, while the unnamed inline image becomes the attachment "Bild.png".
  v.push_back({"every inline text part in order",
               crlf(kHead +
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain\n\nerster Teil\n"
                    "--m\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0=\n"
                    "--m\nContent-Type: text/plain; charset=utf-8\n\nzweiter Teil\n"
                    "--m\nContent-Type: text/html\n\n<p>dritter <b>Teil</b></p>\n"
                    "--m\nContent-Type: text/plain\n\nvierter Teil\n"
                    "--m--\n"),
               "Test", "<p>erster Teil</p><p>zweiter Teil</p><p>dritter <b>Teil</b></p><p>vierter Teil</p>",
               "max@example.org", {file("Bild.png", "image/png", "\x89PNG\r")}});
  v.push_back({"several plain parts without html",
               crlf(kHead +
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain\n\neins\n"
                    "--m\nContent-Type: text/plain\n\nzwei\n"
                    "--m--\n"),
               "Test", "<p>eins</p><p>zwei</p>", "max@example.org", {}});
  // A Content-Type of just "text" is read as text/plain.
  v.push_back({"text without a subtype is plain text",
               crlf(kHead + "Content-Type: text\n\nnur Text\n"), "Test", "<p>nur Text</p>", "max@example.org", {}});
  v.push_back({"text without a subtype inside a multipart",
               crlf(kHead +
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text; charset=utf-8\n\nTeil ohne Untertyp\n"
                    "--m--\n"),
               "Test", "<p>Teil ohne Untertyp</p>", "max@example.org", {}});
  // Bytes that are not valid UTF-8 are read as Windows-1252, and a byte that set leaves undefined
  // keeps its own code point, as the last expected character shows.
  v.push_back({"8-bit text without a charset that is not UTF-8",
               crlf(kHead + "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\nGr\xFC\xDF"
                            "e \x80 \x84so\x93 \x81\n"),
               "Test", "<p>Grüße € „so“ \u0081</p>", "max@example.org", {}});
  // 8-bit text that is valid UTF-8 is kept as UTF-8.
  v.push_back({"8-bit UTF-8 without a charset", crlf(kHead + "Content-Type: text/plain\n\nGrüße\n"), "Test",
               "<p>Grüße</p>", "max@example.org", {}});
  // An unknown charset label falls back the same way as a missing one.
  v.push_back({"8-bit text with a charset nobody knows",
               crlf(kHead + "Content-Type: text/plain; charset=unknown-8bit\n\nGr\xFC\xDF" "e \x80\n"), "Test",
               "<p>Grüße €</p>", "max@example.org", {}});
  v.push_back({"windows-1255 text",
               crlf(kHead + "Content-Type: text/plain; charset=windows-1255\n\n\xF9\xEC\xE5\xED\n"), "Test",
               "<p>שלום</p>", "max@example.org", {}});
  // Legacy East Asian sets read as the supersets browsers use.
  v.push_back({"legacy sets in encoded words of the subject",
               crlf("Subject: =?gb2312?B?1uzpRrv5?= =?Shift_JIS?Q?=87=40?= =?ks_c_5601-1987*ko?B?jGM=?=\n"
                    " =?big5?B?ne4=?= =?iso-8859-1?Q?=80?=\nContent-Type: text/plain\n\nx\n"),
               "朱镕基①똠㗎€", "<p>x</p>", std::nullopt, {}});
  // Python's email package labelled GB2312 and Big5 with its codec names.
  v.push_back({"codec names of Python as labels",
               crlf("Subject: =?eucgb2312_cn?B?1uzpRrv5?= =?BIG5_TW?B?ne4=?=\n"
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain; charset=eucgb2312_cn\nContent-Transfer-Encoding: base64\n\n"
                    "1uzpRrv5\n"
                    "--m\nContent-Type: text/plain; charset=big5_tw\nContent-Transfer-Encoding: 8bit\n\n\x9D\xEE\n"
                    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename*=big5_tw''%9D%EE.pdf"
                    "\n\nx\n"
                    "--m--\n"),
               "朱镕基㗎", "<p>朱镕基</p><p>㗎</p>", std::nullopt, {file("\u35CE.pdf", "application/pdf", "x")}});
  // A quoted charset label is read like a bare one.
  v.push_back({"gb2312 text in base64",
               crlf(kHead + "Content-Type: text/plain; charset=\"GB2312\"\nContent-Transfer-Encoding: base64\n\n"
                            "1uzpRrv5\n"),
               "Test", "<p>朱镕基</p>", "max@example.org", {}});
  // A quoted-printable HTML part in shift_jis is decoded and keeps its trailing newline.
  v.push_back({"shift_jis html in quoted-printable",
               crlf(kHead + "Content-Type: text/html; charset=shift_jis\nContent-Transfer-Encoding: quoted-printable\n\n"
                            "<p>=87=40</p>\n"),
               "Test", "<p>①</p>\n", "max@example.org", {}});
  v.push_back({"euc-kr 8-bit text",
               crlf(kHead + "Content-Type: text/plain; charset=euc-kr\nContent-Transfer-Encoding: 8bit\n\n\x8C\x63\n"),
               "Test", "<p>똠</p>", "max@example.org", {}});
  v.push_back({"big5 part of a multipart",
               crlf(kHead + "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                            "--m\nContent-Type: text/plain; charset=big5\nContent-Transfer-Encoding: 8bit\n\n\x9D\xEE\n"
                            "--m--\n"),
               "Test", "<p>㗎</p>", "max@example.org", {}});
  // Attachment names in legacy sets read as the bodies read them, in
  // RFC 2231 values (whole or continued, with or without a language) and in
  // encoded words.
  v.push_back({"legacy sets in attachment names",
               crlf(kHead +
                    "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
                    "--m\nContent-Type: text/plain\n\nText\n"
                    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
                    " filename*=shift_jis''%87%40%87%41%87%42.pdf\n\nx\n"
                    "--m\nContent-Type: application/pdf\n"
                    "Content-Disposition: attachment; filename*=EUC-KR'ko'%8C%63.pdf\n\nx\n"
                    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
                    " filename*0*=big5''%9D%EE; filename*1=\".pdf\"\n\nx\n"
                    "--m\nContent-Type: text/plain; name*=iso-8859-1''%80%20%E4.txt\n"
                    "Content-Disposition: attachment\n\nx\n"
                    "--m\nContent-Type: application/pdf; name=\"=?shift_jis?B?h0CHQYdCLnBkZg==?=\"\n"
                    "Content-Disposition: attachment\n\nx\n"
                    "--m\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
                    " filename=\"=?ks_c_5601-1987?B?jGMucGRm?=\"\n\nx\n"
                    "--m\nContent-Type: application/pdf\n"
                    "Content-Disposition: attachment; filename=\"=?big5?Q?=9D=EE?= b.pdf\"\n\nx\n"
                    "--m\nContent-Type: application/pdf\n"
                    "Content-Disposition: attachment; filename=\"a*=sjis'b.pdf\"\n\nx\n"
                    "--m--\n"),
               "Test", "<p>Text</p>", "max@example.org",
               {file("\u2460\u2461\u2462.pdf", "application/pdf", "x"), file("\uB620.pdf", "application/pdf", "x"),
                file("\u35CE.pdf", "application/pdf", "x"), file("\u20AC \u00E4.txt", "text/plain", "x"),
                file("\u2460\u2461\u2462.pdf", "application/pdf", "x"), file("\uB620.pdf", "application/pdf", "x"),
                file("\u35CE b.pdf", "application/pdf", "x"), file("a*=sjis'b.pdf", "application/pdf", "x")}});
  // Long names as senders split them: encoded words that are each decodable
  // alone (Python's email package, compat32 and its own parameters), RFC 2231
  // continuations, and names in sets read as the bodies read them.
  v.push_back(
      {"long attachment names in several encoded words or continuations",
       crlf(kHead +
            "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
            "--m\nContent-Type: text/plain\n\nText\n"
            "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; "
            "filename=\"=?utf-8?b?0J/RgNC+0YLQvtC60L7QuyDRgdC+0LLQtdGJ0LDQvdC40Y8g0L/QviDQsdGO0LQ=?=\n"
            " =?utf-8?b?0LbQtdGC0YMg0L3QsCDRgdC70LXQtNGD0Y7RidC40Lkg0LrQstCw0YDRgtCw0Lsu?=\n"
            " =?utf-8?b?cGRm?=\"\n\nJVBERi0=\n"
            "--m\nContent-Type: application/pdf;"
            " name=\"=?utf-8?b?7ZqM7J2Y66GdIOuwjyDsl4XrrLQg6rOE7ZqN7JeQIOuMgO2VnCDsnpDshLjtlZwg?=\n"
            " =?utf-8?b?7JWI64K0LnBkZg==?=\"\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n"
            "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment;\n"
            " filename*0*=utf-8''%D0%9F%D1%80%D0%BE%D1%82%D0%BE%D0%BA%D0%BE%D0%BB%20%D1%81;\n"
            " filename*1*=%D0%BE%D0%B2%D0%B5%D1%89%D0%B0%D0%BD%D0%B8%D1%8F%20%D0%BF%D0%BE;\n"
            " filename*2*=%20%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82%D1%83%20%D0%BD%D0%B0%20;\n"
            " filename*3*=%D1%81%D0%BB%D0%B5%D0%B4%D1%83%D1%8E%D1%89%D0%B8%D0%B9%20%D0%BA;\n"
            " filename*4*=%D0%B2%D0%B0%D1%80%D1%82%D0%B0%D0%BB.pdf\n\nJVBERi0=\n"
            "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment;\n"
            " filename*0*=utf-8''%EF%BD%B1%EF%BD%B2%EF%BD%B3%EF%BD%B4%EF%BD%B5%20%E4%BC%9A;\n"
            " filename*1*=%E8%AD%B0%E8%B3%87%E6%96%99.pdf\n\nJVBERi0=\n"
            "--m\nContent-Type: application/pdf\n"
            "Content-Disposition: attachment; filename*=iso-2022-jp'ja'%1B%28I1%5D90D%1B%28B.pdf\n\nx\n"
            "--m\nContent-Type: application/pdf; name=\"=?iso-2022-jp?B?GyhJMV05MEQbKEIucGRm?=\"\n"
            "Content-Disposition: attachment\n\nx\n"
            "--m\nContent-Type: application/pdf\n"
            "Content-Disposition: attachment; filename*=unknown-8bit''%80%20%84Preis%93.pdf\n\nx\n"
            "--m\nContent-Type: application/pdf\n"
            "Content-Disposition: attachment; filename=\"\x80 \x84Preis\x93 \x96 Gr\xFC\xDF" "e.pdf\"\n\nx\n"
            "--m\nContent-Type: application/pdf\n"
            "Content-Disposition: attachment; filename=\"=?utf-8?B?w6Q=?= =?utf-8?B?w7Y=?=.pdf\"\n\nx\n"
            "--m--\n"),
       "Test", "<p>Text</p>", "max@example.org",
       {file("Протокол совещания по бюджету на следующий квартал.pdf", "application/pdf", "%PDF-"),
        file("회의록 및 업무 계획에 대한 자세한 안내.pdf", "application/pdf", "%PDF-"),
        file("Протокол совещания по бюджету на следующий квартал.pdf", "application/pdf", "%PDF-"),
        file("ｱｲｳｴｵ 会議資料.pdf", "application/pdf", "%PDF-"), file("ｱﾝｹｰﾄ.pdf", "application/pdf", "x"),
        file("ｱﾝｹｰﾄ.pdf", "application/pdf", "x"), file("€ „Preis“.pdf", "application/pdf", "x"),
        file("€ „Preis“ – Grüße.pdf", "application/pdf", "x"), file("äö.pdf", "application/pdf", "x")}});
  // Sets browsers refuse are still read in mail: its text is escaped.
  v.push_back({"iso-2022-kr text keeps its words",
               crlf(kHead + "Content-Type: text/plain; charset=iso-2022-kr\n\n\x1B$)C\x0E\x36\x4C\x0F <b>\n"),
               "Test", "<p>\uB62C &lt;b&gt;</p>", "max@example.org", {}});
  // Only an unknown header field and no body: the title falls back to "E-Mail", the body is empty
  // and there is no sender.
  v.push_back({"no headers worth the name", crlf("X-Leer: 1\n\n"), "E-Mail", "", std::nullopt, {}});
  // A line that is no header line ends the headers and starts the body.
  v.push_back({"no blank line after the headers",
               crlf("From: a@example.org\nSubject: Ohne Leerzeile\nerste und einzige Zeile: hier\n"), "Ohne Leerzeile",
               "<p>erste und einzige Zeile: hier</p>", "a@example.org", {}});
  // The first line has no colon, so the whole text is body; the spaces before "1. Eins" are
  // trimmed from its paragraph.
  v.push_back({"no header lines at all", crlf("Beiträge der Liste\n\n   1. Eins\n\nhallo\n"), "E-Mail",
               "<p>Beiträge der Liste</p><p>1. Eins</p><p>hallo</p>", std::nullopt, {}});
  // Each digest part is kept whole as an application/octet-stream "Anhang". The first part's first
  // line is no header line, so it starts that part's body; the second part opens with a blank
  // line, so all its lines are body. Without a text part the note body is empty.
  v.push_back({"a digest part without header lines",
               crlf(kHead +
                    "Content-Type: multipart/digest; boundary=\"d\"\n\n"
                    "--d\nBeiträge der Liste\n\nhallo\n"
                    "--d\n\nFrom: b@example.org\nSubject: Zweiter\n\nzwei\n"
                    "--d--\n"),
               "Test", "", "max@example.org",
               {file("Anhang", "application/octet-stream", crlf("Beiträge der Liste\n\nhallo")),
                file("Anhang", "application/octet-stream", crlf("From: b@example.org\nSubject: Zweiter\n\nzwei"))}});
  // Returned by value, so each test run builds the table afresh.
  return v;
}

// The time zone and the clock are pinned so that anything the conversion derives from the current
// time, such as a reminder, is the same in every run.
TEST(MailMessage, TableOfMessages) {
  ScopedTz tz("Europe/Berlin");
  ScopedClockOverride clock([] { return kNow; });
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.name);
    const auto parsed = mail_to_note_html(c.raw);
    // ASSERT stops this row before parsed is dereferenced on failure.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->note_title, c.title);
    EXPECT_EQ(parsed->body_html, c.body);
    EXPECT_EQ(parsed->sender, c.sender);
    // The sizes must match before the loop indexes both vectors.
    ASSERT_EQ(parsed->files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(parsed->files[i].file_name, c.files[i].file_name) << i;
      EXPECT_EQ(parsed->files[i].mime_type, c.files[i].mime_type) << i;
      EXPECT_EQ(parsed->files[i].bytes, c.files[i].bytes) << i;
      EXPECT_EQ(parsed->files[i].content_id, c.files[i].content_id) << i;
    }
  }
}

// The id is stored without angle brackets; rows show folding, a trailing comment, a bare id, the
// last field winning, and blank or "<>" values giving none.
TEST(MailMessage, MessageIdWithoutBrackets) {
  struct Case {
    const char* header;  // the Message-ID lines, or none
    std::optional<std::string> id;
  };
  // 1000 characters plus the domain make an id that the parser must drop rather than keep.
  const std::string long_id(1000, 'x');
  const Case cases[] = {
      {"", std::nullopt},
      {"Message-ID: <abc.1@example.org>\n", "abc.1@example.org"},
      {"Message-Id:\n  <folded@example.org> (Kommentar)\n", "folded@example.org"},
      {"Message-ID: ohne-klammern@example.org\n", "ohne-klammern@example.org"},
      {"Message-ID: <erste@example.org>\nMessage-ID: <letzte@example.org>\n", "letzte@example.org"},
      {"Message-ID:   \n", std::nullopt},
      {"Message-ID: <>\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row gets the same Subject and body after its Message-ID lines, so only the id differs.
    const auto parsed = mail_to_note_html(crlf(std::string(c.header) + "Subject: x\n\nText\n"));
    ASSERT_TRUE(parsed.has_value()) << c.header;
    EXPECT_EQ(parsed->message_id, c.id) << c.header;
  }
  // The over-long id gives nullopt while the message still converts.
  const auto too_long = mail_to_note_html(crlf("Message-ID: <" + long_id + "@example.org>\n\nText\n"));
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->message_id, std::nullopt);
}

// Header fields far longer than any line: the subject and the parameters
// are read whole, the structure stays, and a line that is no header line
// after such a field still starts the body.
TEST(MailMessage, LongHeaderFieldsAreReadWhole) {
  // The clock is pinned for the subject's marker handling.
  ScopedClockOverride clock([] { return kNow; });
  // The subject is at least 6000 bytes of plain words and encoded words; the expected title is
  // computed with the same header decoder, so this checks that nothing is cut, not how the words
  // decode.
  std::string words;
  while (words.size() < 6000) words += "Wort =?UTF-8?Q?W=C3=B6rter?= ";
  const std::string title = std::string(trim_ws(decode_header_text(words)));
  std::string long_name, encoded_name;
  // 400 repetitions: each "Grüße-" is 16 bytes percent-encoded, 6400 bytes in all.
  for (int i = 0; i < 400; ++i) {
    long_name += "Gr\u00fc\u00dfe-";
    encoded_name += "Gr%C3%BC%C3%9Fe-";
  }
  std::string continued;
  // Chunks of 480 bytes, 30 encoded names each, so no %XX escape is split; 6400 bytes give 14
  // continuations, and only the first carries the utf-8'' prefix.
  for (size_t i = 0; i * 480 < encoded_name.size(); ++i) {
    continued += ";\n filename*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") + encoded_name.substr(i * 480, 480);
  }
  // A To field of about 100,000 bytes, far longer than any line the parser might buffer.
  std::string addresses;
  while (addresses.size() < 100'000) addresses += "a, ";
  // "#kunde" follows the trailing blank of the words, so it is the subject's last word and becomes
  // a tag; a 5000-byte parameter follows the boundary.
  const std::string raw = crlf("From: a@example.org\nTo: " + addresses + "b@example.org\nSubject: " + words +
                               "#kunde\nContent-Type: multipart/mixed; boundary=\"m\"; x-lang=\"" +
                               std::string(5000, 'x') + "\"\n\n"
                               "--m\nContent-Type: text/plain\n\nText\n"
                               "--m\nContent-Type: application/pdf\nContent-Disposition: attachment" + continued +
                               "\n\n%PDF\n--m--\n");
  const auto parsed = mail_to_note_html(raw);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->note_title, title);
  EXPECT_EQ(parsed->tag_names, std::vector<std::string>{"kunde"});
  EXPECT_EQ(parsed->body_html, "<p>Text</p>");
  EXPECT_EQ(parsed->sender, "a@example.org");
  ASSERT_EQ(parsed->files.size(), 1u);
  EXPECT_EQ(parsed->files[0].file_name, long_name);
  // mail_subject returns the decoded subject with its markers, unlike note_title.
  EXPECT_EQ(mail_subject(raw), title + " #kunde");

  // A line without a colon right after the long subject still ends the headers and becomes the
  // first paragraph.
  const auto repaired = mail_to_note_html(crlf("Subject: " + words + "\nkeine Kopfzeile\n\nText\n"));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->note_title, title);
  EXPECT_EQ(repaired->body_html, "<p>keine Kopfzeile</p><p>Text</p>");
}

// Names of people in several scripts, for address lists and names.
const std::string kNames[] = {"דנה כהן", "مریم احمدی", "अनीता शर्मा", "山田 太郎", "김민준", "Jörg Müller"};

// An address list of `count` people, folded one per line.
std::string address_list(size_t count) {
  // Each address gets a quoted name with its index, and every further one starts on a folded line,
  // so the value spans count lines; the names cycle through all six scripts.
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    list += (i ? ",\n " : "") + std::string("\"") + kNames[i % std::size(kNames)] + " " + std::to_string(i) + "\" <person" +
            std::to_string(i) + "@example.org>";
  }
  return list;
}

// A message held by a part is stored byte for byte as it came, whatever the
// length and number of its header fields.
TEST(MailMessage, HeldMessagesAreStoredAsTheyCame) {
  // The b= value is 38 × 80 = 3040 characters on one folded line.
  const std::string signature = "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel; h=from:to:subject;\n b=" +
                                repeat("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/", 80) + "\n";
  // 60 references, each on its own folded line.
  std::string references = "References:";
  for (int i = 0; i < 60; ++i) references += " <thread." + std::to_string(i) + ".1234567890@mail.example.org>\n";
  // Key data of 200 × 22 = 4400 characters.
  const std::string autocrypt =
      "Autocrypt: addr=a@example.org; keydata=\n " + repeat("mQINBGN0ZXN0a2V5ZGF0YQ", 200) + "\n";
  const std::string to = "To: " + address_list(80) + "\n";
  const std::string inner_body = "Content-Type: text/plain; charset=utf-8\n\nשלום, سلام, नमस्ते, こんにちは\n";
  // inner is the held message, type is the holding part's Content-Type value and extra holds more
  // header fields of that part.
  struct Case {
    const char* name;
    std::string inner;  // the held message, with "\n" line ends
    std::string type;   // the holding part's Content-Type value
    std::string extra;  // more fields of the holding part
  };
  // Rows vary the size, count and kind of the held message's header fields, including a base64
  // transfer encoding that the stored bytes must not be decoded by.
  const Case cases[] = {
      {"a forward of a mail to 80 people",
       "From: a@example.org\n" + to + "Subject: Rundschreiben\nMessage-ID: <r@example.org>\n" + inner_body,
       "message/rfc822", ""},
      {"signatures, references and keys over 2 KB",
       signature + "ARC-Seal: i=1; cv=none; b=" + repeat("Zm9vYmFy", 400) + "\n" + references + autocrypt +
           "From: \"" + repeat(kNames[1] + " ", 100) + "\" <b@example.org>\nSubject: =?utf-8?B?" +
           repeat("5pel5pys6Kqe", 300) + "?=\n" + inner_body,
       "message/rfc822", "Content-Description: Weitergeleitet\n"},
      {"thousands of short fields", repeat("X-Spur: 1\n", 3000) + "Subject: kurz\n\nText\n", "message/rfc822", ""},
      {"a transfer encoding that says otherwise", "Subject: roh\n" + to + "\nText\n", "message/rfc822",
       "Content-Transfer-Encoding: base64\n"},
      {"a forward inside a forward",
       "Subject: außen\nContent-Type: multipart/mixed; boundary=\"in\"\n" + to + "\n--in\nContent-Type: text/plain\n\n"
       "Siehe unten\n--in\nContent-Type: message/rfc822\n\n" + signature + "Subject: innen\n\nganz innen\n--in--\n",
       "message/rfc822", ""},
      {"a news article", references + "Newsgroups: de.test\nSubject: Artikel\n\nText\n", "message/news", ""},
      {"a held message with a long name",
       to + "Subject: Name\n\nText\n", "message/rfc822; x-info=\"" + std::string(3000, 'i') + "\"; name=\"Weiterleitung " +
       kNames[0] + ".eml\"", ""},
  };
  // Every row runs with LF and with CRLF line ends; the stored bytes must keep the input's own
  // ends, so nothing is normalized.
  for (const bool lf : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lf ? ", LF" : ", CRLF"));
      const auto ends = [&](const std::string& t) { return lf ? t : crlf(t); };
      // The holding part's extra fields come before its attachment disposition, and its body is
      // the held message followed by one more line end.
      const std::string raw = ends(kHead + "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\nContent-Type: "
                                   "text/plain\n\nSiehe Anhang\n--m\nContent-Type: " + c.type + "\n" + c.extra +
                                   "Content-Disposition: attachment\n\n" + c.inner + "\n--m--\n");
      const auto parsed = mail_to_note_html(raw);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->body_html, "<p>Siehe Anhang</p>");
      ASSERT_EQ(parsed->files.size(), 1u);
      // The stored type is the Content-Type value before its first ';', so its parameters are
      // dropped.
      EXPECT_EQ(parsed->files[0].mime_type, c.type.substr(0, c.type.find(';')));
      // The held message's own final newline stays; the one added before "--m--" belongs to the
      // delimiter. On a mismatch the byte counts are printed.
      EXPECT_EQ(parsed->files[0].bytes, ends(c.inner)) << parsed->files[0].bytes.size() << " of " << ends(c.inner).size();
      // The name comes from a name= parameter when the type has one, else it is "Anhang".
      EXPECT_EQ(parsed->files[0].file_name,
                c.type.find("name=") != std::string::npos ? "Weiterleitung " + kNames[0] + ".eml" : "Anhang");
    }
  }
}

// The parameters the program uses are read from the whole field, however
// long the parameters before them.
TEST(MailMessage, ParametersAfterLongParametersAreRead) {
  // A parameter of more than 3000 bytes placed before the one the parser needs.
  const std::string filler = "x-info=\"" + std::string(3000, 'a') + "\"; ";
  // 200 encoded words inside a quoted parameter placed before the one that counts.
  const std::string encoded_filler = "x-name=\"" + repeat("=?utf-8?Q?=D7=A9?= ", 200) + "\"; ";
  // ISO-8859-1 bytes for the 8-bit body, whose expected reading is given below.
  const std::string latin = "Gr\xF6\xDF" "e";
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
    std::vector<std::string> files;
  };
  // Builds a multipart whose boundary must be found in params; its delimiter is "grenze", and it
  // holds a text part and one PDF named "Rechnung.pdf".
  const auto mixed = [&](const std::string& params) {
    return crlf(kHead + "Content-Type: multipart/mixed; " + params + "\n\n--grenze\nContent-Type: text/plain; "
                "charset=utf-8\n\nSichtbarer Text\n--grenze\nContent-Type: application/pdf\nContent-Disposition: "
                "attachment; filename=\"Rechnung.pdf\"\n\n%PDF\n--grenze--\n");
  };
  // The continued boundary joins "gre" and "nze". The last row cuts the closing delimiter from the
  // mixed message and appends a second PDF whose name follows the filler.
  const Case cases[] = {
      {"a boundary after 3 KB", mixed(filler + "boundary=\"grenze\""), "<p>Sichtbarer Text</p>", {"Rechnung.pdf"}},
      {"a boundary after encoded words", mixed(encoded_filler + "boundary=grenze"), "<p>Sichtbarer Text</p>",
       {"Rechnung.pdf"}},
      {"a continued boundary after 3 KB", mixed(filler + "boundary*0=\"gre\"; boundary*1=\"nze\""),
       "<p>Sichtbarer Text</p>", {"Rechnung.pdf"}},
      {"a charset after 3 KB",
       crlf(kHead + "Content-Type: text/plain; " + filler + "charset=iso-8859-1\n\n") + latin + "\r\n",
       "<p>Größe</p>", {}},
      {"a charset of a part after 3 KB",
       crlf(kHead + "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/html; " + filler +
            "charset=windows-1255\n\n<p>\xF9\xEC\xE5\xED</p>\n--a--\n"),
       "<p>שלום</p>", {}},
      {"a name after 3 KB",
       mixed("boundary=grenze").substr(0, mixed("boundary=grenze").find("--grenze--")) +
           crlf("--grenze\nContent-Type: application/pdf; " + filler + "name=\"" + kNames[3] + ".pdf\"\n\n%PDF\n--grenze--\n"),
       "<p>Sichtbarer Text</p>", {"Rechnung.pdf", kNames[3] + ".pdf"}},
  };
  // Only the body and the attachment names are compared, in order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = mail_to_note_html(c.raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->body_html, c.body);
    std::vector<std::string> names;
    for (const MailAttachment& f : parsed->files) names.push_back(f.file_name);
    EXPECT_EQ(names, c.files);
  }
}

// The sender is read from the whole From field.
TEST(MailMessage, LongSendersAreReadWhole) {
  // from is the From value; sender is the expected address, or nullopt when none is read.
  struct Case {
    const char* name;
    std::string from;  // the From value
    std::optional<std::string> sender;
  };
  // From a list the first entry wins, even "a" without a domain. An angle bracket that never
  // closes gives no sender at the start, but after a name its address is still taken. An address
  // of 3000 characters gives way to the next one.
  const Case cases[] = {
      {"a long name", "\"" + repeat(kNames[0] + " ", 300) + "\" <dana@example.org>", "dana@example.org"},
      {"a long name in encoded words", repeat("=?utf-8?B?5bGx55Sw?= ", 200) + "<taro@example.org>", "taro@example.org"},
      {"a long comment", "anita@example.org (" + repeat(kNames[2] + " ", 300) + ")", "anita@example.org"},
      {"many senders", address_list(80), "person0@example.org"},
      {"empty names first", repeat("a, ", 2000) + "b@example.org", "a"},
      {"a long group", "Team: " + address_list(60) + ";", "person0@example.org"},
      {"a long name, a comma inside quotes", "\"" + repeat("Müller, ", 400) + "\" <m@example.org>", "m@example.org"},
      {"a short one as before", "\"Muster, Max\" <max@example.org>", "max@example.org"},
      {"an angle bracket that never closes", "<" + repeat("a, ", 2000) + "b@example.org", std::nullopt},
      {"a long name, then an angle bracket that never closes", repeat(kNames[5] + " ", 300) + "<j@example.org",
       "j@example.org"},
      {"an address longer than any", std::string(3000, 'x') + "@example.org, c@example.org", "c@example.org"},
  };
  // The conversion and mail_sender must agree on every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = crlf("From: " + c.from + "\nSubject: Absender\n\nText\n");
    const auto parsed = mail_to_note_html(raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(mail_sender(raw), c.sender);
  }
}

// A mail whose header fields the parser needs are too much for it becomes a
// note that says so, with the mail as it came; subject and sender still
// name it.
TEST(MailMessage, HeadersTooLargeForTheParserComeAsTheWholeMail) {
  // Builds a multipart with one text part and parts PDF attachments, each with a name of 300
  // repetitions of one script's name, so the header size grows with parts.
  const auto mail = [](size_t parts) {
    std::string raw = crlf("From: " + kNames[4] + " <minjun@example.org>\nSubject: Viele Anh\u00e4nge " + kNames[3] +
                           " #kunde\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nText\n");
    for (size_t i = 0; i < parts; ++i) {
      raw += crlf("--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"" +
                  repeat(kNames[i % std::size(kNames)], 300) + std::to_string(i) + ".pdf\"\n\n%PDF\n");
    }
    return raw + "--m--\r\n";
  };
  // 100 attachments are still readable; 600 are more header data than the parser takes.
  const std::string small = mail(100), large = mail(600);
  const auto readable = mail_to_note_html(small);
  ASSERT_TRUE(readable.has_value());
  EXPECT_EQ(readable->body_html, "<p>Text</p>");
  EXPECT_EQ(readable->files.size(), 100u);
  const auto whole = mail_to_note_html(large);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->note_title, "Viele Anh\u00e4nge " + kNames[3]);
  EXPECT_EQ(whole->tag_names, std::vector<std::string>{"kunde"});
  EXPECT_EQ(whole->sender, "minjun@example.org");
  // The fallback note says that the whole mail is attached, while its title, tags and sender still
  // come from the headers.
  EXPECT_EQ(whole->body_html,
            "<p><em>Die Kopfzeilen dieser E-Mail sind zu umfangreich für eine Notiz. Die ganze E-Mail liegt als "
            "Anhang „E-Mail.eml“ bei.</em></p>");
  ASSERT_EQ(whole->files.size(), 1u);
  EXPECT_EQ(whole->files[0].file_name, "E-Mail.eml");
  EXPECT_EQ(whole->files[0].mime_type, "message/rfc822");
  // The attachment is the raw mail byte for byte.
  EXPECT_EQ(whole->files[0].bytes, large);
}

// The peak resident size that a conversion in a child process adds, in KB,
// with the message's size in KB and whether it gave a note.
struct ChildPeak {
  // message_kb and grown_kb are in KB; readable is 1 for the expected note, 0 for any other result
  // and stays -1 if nothing came back from the child.
  long message_kb = 0, grown_kb = 0, readable = -1;
};
// Runs make and the conversion in a forked child, so that ru_maxrss is that child's peak; the
// result goes back through a pipe as raw bytes, which works because both sides are the same
// program.
template <class Make>
ChildPeak peak_of_conversion(Make make) {
  int fds[2];
  // A failed pipe or fork returns defaults, whose readable of -1 fails the caller's check.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ChildPeak peak;
    {
      // The message is built inside the child, so its own bytes count in the growth too; leaving
      // the scope lowers no peak.
      const std::string raw = make();
      peak.message_kb = static_cast<long>(raw.size() / 1024);
      const auto parsed = mail_to_note_html(raw);
      // readable is 1 only if the sender and body came out as in a normal small mail.
      peak.readable = parsed && parsed->sender == "a@example.org" && parsed->body_html == "<p>Text</p>" ? 1 : 0;
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    peak.grown_kb = after.ru_maxrss - before.ru_maxrss;
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildPeak peak;
  // A short read resets the result to the defaults.
  if (::read(fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

// Header fields cost about what a body of their size costs, however many.
TEST(MailMessage, ManyHeaderFieldsTakeASmallMultipleOfTheirSize) {
  struct Case {
    const char* name;
    std::string field;
    size_t count;
  };
  // The inputs are about 4020 KB (2000 × 2059 bytes), 4296 KB (400,000 × 11 bytes) and 4150 KB
  // (250,000 × 17 bytes), all above the 3 MB floor below.
  const Case cases[] = {
      {"To fields of 2 KB", "To: " + repeat("a, ", 680) + "b@example.org\r\n", 2'000},
      {"short fields", "X-Kurz: 1\r\n", 400'000},
      {"short fields of names the parser reads", "Content-ID: <1>\r\n", 250'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildPeak peak = peak_of_conversion([&] {
      std::string raw = "From: a@example.org\r\nSubject: Felder\r\n";
      // Reserving once keeps the string's growth from adding spare capacity to the measured peak.
      raw.reserve(c.field.size() * c.count + 100);
      for (size_t i = 0; i < c.count; ++i) raw += c.field;
      return raw + "Content-Type: text/plain\r\n\r\nText\r\n";
    });
    EXPECT_EQ(peak.readable, 1);
    EXPECT_GT(peak.message_kb, 3 * 1024);
    // The peak may grow by less than six times the message's size.
    EXPECT_LT(peak.grown_kb, 6 * peak.message_kb) << "message " << peak.message_kb << " KB, peak grew by "
                                                  << peak.grown_kb << " KB";
  }
}

// An encoded-word subject with trailing markers fills the note's title, notebook, tags and a
// reminder for the next day at 09:00 Berlin summer time, 07:00 UTC.
TEST(MailMessage, SubjectMarkersReachTheParts) {
  ScopedTz tz("Europe/Berlin");
  ScopedClockOverride clock([] { return kNow; });
  const auto parsed =
      mail_to_note_html(crlf("Subject: =?UTF-8?Q?Angebot_M=C3=BCller?= @Arbeit #kunde !morgen\n\nText\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->note_title, "Angebot Müller");
  EXPECT_EQ(parsed->notebook_name, "Arbeit");
  EXPECT_EQ(parsed->tag_names, std::vector<std::string>{"kunde"});
  EXPECT_EQ(parsed->reminder_at, Ms(utc(2026, 6, 16, 7)));
  // mail_subject keeps markers as typed, here the unknown "!x".
  EXPECT_EQ(mail_subject(crlf("Subject: =?UTF-8?Q?Angebot_M=C3=BCller?= !x\n\nText\n")), "Angebot Müller !x");
}

// Subjects as senders write them: long ones split into encoded words that are
// each decodable alone (Python's email package, with its SMTP policy and with
// email.header.Header), the blank between two encoded words dropped and the one
// before plain text kept, each word's set read as the bodies read it, 8-bit
// text as UTF-8 when valid, else as Windows-1252.
TEST(MailMessage, SubjectsInEncodedWordsOfRealSenders) {
  // header is the Subject value as sent, with "\n" before each folded line; subject is the
  // expected decoded text.
  struct Case {
    const char* name;
    std::string header;  // the Subject line as sent
    std::string subject;
  };
  // Rows show that bytes of a character split across two words are joined before decoding, that
  // malformed words stay as typed, and that an unknown label and raw 8-bit text fall back as
  // bodies do.
  const Case cases[] = {
      {"padded words", "=?utf-8?B?w6Q=?= =?utf-8?B?w7Y=?=", "äö"},
      {"russian, smtp policy",
       "=?utf-8?b?0J/RgNC+0YLQvtC60L7QuyDRgdC+0LLQtdGJ0LDQvdC40Y8g0L/QviA=?=\n"
       " =?utf-8?b?0LHRjtC00LbQtdGC0YMg0L3QsCDRgdC70LXQtNGD0Y7RidC40Lkg0LrQstCw0YA=?=\n"
       " =?utf-8?b?0YLQsNC7INC4INC/0LvQsNC9INGA0LDQsdC+0YIgI9GA0LDQsdC+0YLQsA==?=",
       "Протокол совещания по бюджету на следующий квартал и план работ #работа"},
      {"russian, header",
       "=?utf-8?b?0J/RgNC+0YLQvtC60L7QuyDRgdC+0LLQtdGJ0LDQvdC40Y8g0L/QviDQsdGO0LQ=?=\n"
       " =?utf-8?b?0LbQtdGC0YMg0L3QsCDRgdC70LXQtNGD0Y7RidC40Lkg0LrQstCw0YDRgtCw0Lsg?=\n"
       " =?utf-8?b?0Lgg0L/Qu9Cw0L0g0YDQsNCx0L7RgiAj0YDQsNCx0L7RgtCw?=",
       "Протокол совещания по бюджету на следующий квартал и план работ #работа"},
      {"hebrew, smtp policy",
       "=?utf-8?b?16HXmdeb15XXnSDXlNek15LXmdep15Qg15HXoNeV16nXkCDXlNeq16c=?=\n"
       " =?utf-8?b?16bXmdeRINec16jXkdei15XXnyDXlNeR15Ag15XXqteV15vXoNeZ16og15TXoteR?=\n"
       " =?utf-8?b?15XXk9eU?= @Notizbuch",
       "סיכום הפגישה בנושא התקציב לרבעון הבא ותוכנית העבודה @Notizbuch"},
      {"hebrew, header",
       "=?utf-8?b?16HXmdeb15XXnSDXlNek15LXmdep15Qg15HXoNeV16nXkCDXlNeq16fXpteZ15Eg?=\n"
       " =?utf-8?b?15zXqNeR16LXldefINeU15HXkCDXldeq15XXm9eg15nXqiDXlNei15HXldeT15Qg?=\n"
       " =?utf-8?b?QE5vdGl6YnVjaA==?=",
       "סיכום הפגישה בנושא התקציב לרבעון הבא ותוכנית העבודה @Notizbuch"},
      {"greek, smtp policy",
       "=?utf-8?b?zqDPgc6xzrrPhM65zrrOrCDPhM63z4Igz4PPhc69zqzOvc+EzrfPg863?=\n"
       " =?utf-8?b?z4IgzrPOuc6xIM+Ezr/OvSDPgM+Bzr/Pi8+Azr/Ou86/zrPOuc+DzrzPjCDPhM6/?=\n"
       " =?utf-8?b?z4UgzrXPgM+MzrzOtc69zr/PhSDPhM+BzrnOvM6uzr3Ov8+FICPOtc+BzrPOsc+D?=\n"
       " =?utf-8?q?=CE=AF=CE=B1?=",
       "Πρακτικά της συνάντησης για τον προϋπολογισμό του επόμενου τριμήνου #εργασία"},
      {"greek, header",
       "=?utf-8?b?zqDPgc6xzrrPhM65zrrOrCDPhM63z4Igz4PPhc69zqzOvc+EzrfPg863z4IgzrM=?=\n"
       " =?utf-8?b?zrnOsSDPhM6/zr0gz4DPgc6/z4vPgM6/zrvOv86zzrnPg868z4wgz4TOv8+FIM61?=\n"
       " =?utf-8?b?z4DPjM68zrXOvc6/z4Ugz4TPgc65zrzOrs69zr/PhSAjzrXPgc6zzrHPg86vzrE=?=",
       "Πρακτικά της συνάντησης για τον προϋπολογισμό του επόμενου τριμήνου #εργασία"},
      {"korean, smtp policy",
       "=?utf-8?b?64uk7J2MIOu2hOq4sCDsmIjsgrAg7ZqM7J2Y66GdIOuwjyDsl4XrrLQg?=\n"
       " =?utf-8?b?6rOE7ZqN7JeQIOuMgO2VnCDsnpDshLjtlZwg7JWI64K0?= !Erinnerung",
       "다음 분기 예산 회의록 및 업무 계획에 대한 자세한 안내 !Erinnerung"},
      {"korean, header",
       "=?utf-8?b?64uk7J2MIOu2hOq4sCDsmIjsgrAg7ZqM7J2Y66GdIOuwjyDsl4XrrLQg6rOE7ZqN?=\n"
       " =?utf-8?b?7JeQIOuMgO2VnCDsnpDshLjtlZwg7JWI64K0ICFFcmlubmVydW5n?=",
       "다음 분기 예산 회의록 및 업무 계획에 대한 자세한 안내 !Erinnerung"},
      {"german, smtp policy",
       "=?utf-8?b?w4RuZGVydW5nZW4gZsO8ciBkaWUgw5xiZXJnYWJlIGRlciBHcsO2w59l?=\n"
       " =?utf-8?q?npr=C3=BCfung_im_M=C3=A4rz_und_=C3=84hnliches_=23B=C3=BCro?=",
       "Änderungen für die Übergabe der Größenprüfung im März und Ähnliches #Büro"},
      {"german, header",
       "=?utf-8?b?w4RuZGVydW5nZW4gZsO8ciBkaWUgw5xiZXJnYWJlIGRlciBHcsO2w59lbnByw7xm?=\n"
       " =?utf-8?b?dW5nIGltIE3DpHJ6IHVuZCDDhGhubGljaGVzICNCw7xybw==?=",
       "Änderungen für die Übergabe der Größenprüfung im März und Ähnliches #Büro"},
      {"persian, smtp policy",
       "=?utf-8?b?2LXZiNix2KrYrNmE2LPZhyDYrNmE2LPZhyDYqNmI2K/YrNmHINiz2Ycg?=\n"
       " =?utf-8?b?2YXYp9mH2Ycg2KLbjNmG2K/ZhyDZiCDYqNix2YbYp9mF2Ycg2qnYp9ix24wgI9qp?=\n"
       " =?utf-8?q?=D8=A7=D8=B1?=",
       "صورتجلسه جلسه بودجه سه ماهه آینده و برنامه کاری #کار"},
      {"hindi, header",
       "=?utf-8?b?4KSF4KSX4KSy4KWAIOCkpOCkv+CkruCkvuCkueClgCDgpJXgpYcg4KSs4KSc4KSf?=\n"
       " =?utf-8?b?IOCkrOCliOCkoOCklSDgpJXgpL4g4KSV4KS+4KSw4KWN4KSv4KS14KWD4KSk4KWN?=\n"
       " =?utf-8?b?4KSkIOCklOCksCDgpJXgpL7gpLDgpY3gpK8g4KSv4KWL4KSc4KSo4KS+ICPgpJU=?=\n"
       " =?utf-8?b?4KS+4KSu?=",
       "अगली तिमाही के बजट बैठक का कार्यवृत्त और कार्य योजना #काम"},
      {"chinese, smtp policy",
       "=?utf-8?b?5LiL5Liq5a2j5bqm6aKE566X5Lya6K6u57qq6KaB5Lul5Y+K5bel5L2c?=\n"
       " =?utf-8?b?6K6h5YiS55qE6K+m57uG6K+05piO5ZKM5a6J5o6SICPlt6XkvZw=?=",
       "下个季度预算会议纪要以及工作计划的详细说明和安排 #工作"},
      {"japanese, header",
       "=?iso-2022-jp?b?GyRCTWg9NSROTT07OzJxNUQkTjVEO3ZPPyRIOm42SDdXMmgkSyREJCQbKEI=?=\n"
       " =?iso-2022-jp?b?GyRCJEY+XCQ3JC8kNDBGRmIkNyReJDkbKEI=?=",
       "来週の予算会議の議事録と作業計画について詳しくご案内します"},
      {"half-width katakana in iso-2022-jp", "=?iso-2022-jp?B?GyhJNkA2RRsoQiAbJEI3b0w+GyhC?= #Umfrage",
       "ｶﾀｶﾅ 件名 #Umfrage"},
      {"a character split between two words", "=?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?=", "Grüße"},
      {"blanks before and after plain text kept", "=?utf-8?Q?a?=  b\t=?utf-8?Q?c?= =?utf-8?Q?_d?=", "a  b\tc d"},
      {"a language after the set", "=?utf-8*de?Q?M=C3=A4rz?= =?UTF-8*de-DE?B?w6Q=?=", "Märzä"},
      {"malformed words stay as typed",
       "=?utf-8?Q?gut?= =?utf-8?X?abc?= =?utf-8?B?w6Q*?= =?utf 8?Q?a?= =?utf-8?Q?ende",
       "gut =?utf-8?X?abc?= =?utf-8?B?w6Q*?= =?utf 8?Q?a?= =?utf-8?Q?ende"},
      {"blanks inside words as some senders write them", "=?iso-8859-1?Q?Gr=FC=DFe aus K=F6ln?= =?utf-8?B?w6TD tg==?=",
       "Grüße aus Kölnäö"},
      {"8-bit windows-1252", "Preis \x80 \x84" "Angebot\x93 \x96 Gr\xFC\xDF" "e #B\xFCro",
       "Preis € „Angebot“ – Grüße #Büro"},
      {"8-bit UTF-8", "Grüße € #Büro", "Grüße € #Büro"},
      {"a label nobody knows", "=?unknown-8bit?Q?=80_=84Angebot=93_=96?= =?x-nirgends?B?R3L832U=?=",
       "€ „Angebot“ –Grüße"},
  };
  // Each row is a whole message with its own Subject line and a short plain body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail_subject(crlf("Subject: " + c.header + "\nContent-Type: text/plain\n\nx\n")), c.subject);
  }
  // Many words, in one set and in alternating ones.
  std::string padded, alternating, a_umlauts, both;
  // 20000 folded words of one set, and 20000 pairs of words in two alternating sets, check that
  // long runs of words decode whole.
  for (int i = 0; i < 20000; ++i) {
    padded += "=?utf-8?B?w6Q=?=\r\n ";
    a_umlauts += "ä";
    alternating += "=?koi8-u?Q?=E4?= =?macintosh?Q?=8A?= ";
    both += "Дä";
  }
  EXPECT_EQ(mail_subject("Subject: " + padded + "\r\n\r\nx\r\n"), a_umlauts);
  EXPECT_EQ(mail_subject("Subject: " + alternating + "\r\n\r\nx\r\n"), both);
}

// Every byte of the single-byte sets comes out of a subject's encoded word as
// it comes out of a body in the same set.
TEST(MailMessage, EncodedWordsReadTheirSetAsTheBodyDoes) {
  // For each single-byte set, a Q word encodes every byte from 0x80 to 0xFF between two "a", and
  // an 8-bit body holds the same bytes.
  for (const char* label : {"koi8-u", "macintosh", "x-mac-cyrillic", "windows-1255", "windows-1252", "iso-8859-8"}) {
    SCOPED_TRACE(label);
    std::string q = "=?" + std::string(label) + "?Q?a";
    std::string bytes = "a";
    for (int b = 0x80; b <= 0xFF; ++b) {
      // Q encoding writes each byte as "=" and two uppercase hex digits.
      static const char kHex[] = "0123456789ABCDEF";
      q += std::string("=") + kHex[b >> 4] + kHex[b & 15];
      bytes.push_back(static_cast<char>(b));
    }
    q += "a?=";
    bytes += "a";
    // None of these bytes is <, >, & or ", which are ASCII, so the body's HTML needs no escaping,
    // and it must equal the subject inside <p>.
    const std::string raw = "Subject: " + q + "\r\nContent-Type: text/plain; charset=" + label +
                            "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + bytes + "\r\n";
    const auto parsed = mail_to_note_html(raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ("<p>" + mail_subject(raw) + "</p>", parsed->body_html);
  }
}

// Parts count by the delimiter lines of the boundaries that the message's
// Content-Type lines declare; the word "boundary" alone counts for nothing.
TEST(MailMessage, MessagesWithTooManyPartsAreNotParsed) {
  using Declare = std::string (*)(const std::string&);
  // Three ways to name the same boundary: bare, quoted with the parameter in capitals, and as an
  // RFC 2231 continuation split after its first character.
  const Declare plain = [](const std::string& b) { return "boundary=" + b; };
  const Declare quoted = [](const std::string& b) { return "BOUNDARY=\"" + b + "\""; };
  const Declare continued = [](const std::string& b) {
    return "boundary*0=\"" + b.substr(0, 1) + "\"; boundary*1=" + b.substr(1);
  };
  // Each delimiter opens a part that declares the next multipart, so parts counts the nesting;
  // with same set, every level uses "b".
  const auto nested = [](int parts, Declare declare, bool same) {
    const auto name = [&](int i) { return same ? std::string("b") : "b" + std::to_string(i); };
    std::string raw = "Subject: Tief\r\nContent-Type: multipart/mixed; " + declare(name(0)) + "\r\n\r\n";
    for (int i = 0; i < parts; ++i) {
      raw += "--" + name(i) + "\r\nContent-Type: multipart/mixed; " + declare(name(i + 1)) + "\r\n\r\n";
    }
    return raw;
  };
  // The boundary "x y" holds a space, and every delimiter line ends in spaces and a tab after it;
  // 1000 such parts still read, 1001 do not.
  const auto flat = [](int parts) {
    std::string raw = "Subject: Flach\r\nContent-Type: multipart/mixed;\r\n boundary=\"x y\"\r\n\r\n";
    for (int i = 0; i < parts; ++i) raw += "--x y \t\r\nContent-Type: text/plain\r\n\r\nTeil\r\n";
    return raw + "--x y--\r\n";
  };
  // A text/plain message whose body has the word "boundary", lines like "--w" and even a
  // Content-Type line; none counts, since no header declares w.
  std::string words = "Subject: Grenzen\r\nContent-Type: text/plain\r\n\r\n";
  for (int i = 0; i < 1001; ++i) {
    words += "The boundary, Boundary=w and BOUNDARY: --w\r\n--w\r\n-- \r\n--\r\n"
             "Content-Type: text/plain; boundary=w\r\n";
  }
  struct Case {
    const char* name;
    std::string raw;
    bool readable;
  };
  const Case cases[] = {
      {"1000 nested parts", nested(1000, plain, false), true},
      {"1001 nested parts", nested(1001, quoted, false), false},
      {"1001 nested parts under one boundary", nested(1001, plain, true), false},
      {"1001 nested parts with continued boundaries", nested(1001, continued, false), false},
      {"1000 parts in one multipart", flat(1000), true},
      {"1001 parts in one multipart", flat(1001), false},
      {"the word 1001 times and lines that delimit nothing", words, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail_to_note_html(c.raw).has_value(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(mail_unreadable_reason(c.raw), "nicht lesbar: zu viele MIME-Teile");
    }
    // "Subject: " is 9 characters, so the expected subject is the value on the first line;
    // mail_subject reads it even when the message is not readable.
    EXPECT_EQ(mail_subject(c.raw), c.raw.substr(9, c.raw.find('\r') - 9));
  }
}

// An HTML part without a charset anybody knows is read in the set its own
// meta element names, also after its first 1,024 bytes; a MIME charset wins.
TEST(MailMessage, HtmlWithoutACharsetReadsItsMeta) {
  // label is the set the meta element names, word_bytes the word's bytes in it and word the
  // expected UTF-8 text.
  struct Page {
    std::string label, word_bytes, word;
  };
  const Page pages[] = {
      {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
  };
  // The meta element follows a style element padded with before_meta spaces; 1100 puts it past the
  // first 1024 bytes.
  const auto message = [](const std::string& mime_label, const std::string& meta_label, const std::string& word,
                          size_t before_meta) {
    return "Subject: Seite\r\nContent-Type: text/html" + mime_label +
           "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<html><head><style>p{}" +
           std::string(before_meta, ' ') + "</style><meta http-equiv=\"Content-Type\" content=\"text/html; charset=" +
           meta_label + "\"></head><body><p>" + word + "</p></body></html>\r\n";
  };
  // 4 pages × 2 offsets × 2 MIME labels (none, or one no set has) make 16 runs.
  for (const Page& p : pages) {
    for (const size_t before : {size_t{0}, size_t{1100}}) {
      for (const std::string mime : {"", "; charset=no-such-set"}) {
        SCOPED_TRACE(p.label + " after " + std::to_string(before) + mime);
        const auto parsed = mail_to_note_html(message(mime, p.label, p.word_bytes, before));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->body_html, "<p>" + p.word + "</p>\n");
      }
    }
  }
  // The part's own charset wins over the page's.
  const auto parsed = mail_to_note_html(message("; charset=windows-1251", "shift_jis", "\xCF\xF0\xE8\xE2\xE5\xF2", 0));
  // The MIME charset wins: the bytes are read as windows-1251 although the meta names shift_jis.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->body_html, "<p>Привет</p>\n");
  // Plain text reads no markup.
  const auto text = mail_to_note_html("Subject: T\r\nContent-Type: text/plain\r\n\r\n<meta charset=\"gbk\">\xD6\xD0\r\n");
  ASSERT_TRUE(text.has_value());
  // In plain text the meta element is escaped text and not obeyed; the two bytes are read by the
  // usual fallback.
  EXPECT_EQ(text->body_html, "<p>&lt;meta charset=&quot;gbk&quot;&gt;ÖÐ</p>");
}

// Only the parts the parser opens count: what a part's body declares and
// delimits inside it is bytes, unless the part is a message it reads.
TEST(MailMessage, PartsInsideAnAttachmentsBodyDoNotCount) {
  // One stored message of a mailbox file: a multipart of three parts.
  const auto stored = [](int i) {
    // One stored mbox message: a "From " line, then a three-part multipart whose delimiters all
    // lie inside the attachment's body.
    const std::string b = "inner" + std::to_string(i);
    return "From sender@example.org Mon Mar  2 10:00:00 2026\r\nSubject: Nr. " + std::to_string(i) +
           "\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
           "\r\nContent-Type: text/plain\r\n\r\nText\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\nMehr\r\n--" + b +
           "\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--" + b + "--\r\n\r\n";
  };
  // A message with one text part and one attachment of this type and body.
  const auto with_attachment = [](const std::string& type, const std::string& body) {
    // body goes right before "--outer--", so it must end in a line end for that delimiter to start
    // a line.
    return "Subject: Anhang\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: text/plain\r\n\r\nSiehe Anhang.\r\n"
           "--outer\r\nContent-Type: " + type + "\r\nContent-Disposition: attachment; filename=\"a\"\r\n\r\n" + body +
           "--outer--\r\n";
  };
  std::string mbox;
  // 400 messages hold 1600 delimiter lines, above the limit of 1000 parts, yet they are attachment
  // bytes and do not count.
  for (int i = 0; i < 400; ++i) mbox += stored(i);
  std::string declared;
  // 1500 declarations, each followed by a line that would delimit it.
  for (int i = 0; i < 1500; ++i) {
    declared += "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\r\n\r\n--d" + std::to_string(i) +
                "\r\n--d0\r\n";
  }
  // A message the parser reads inside a part: its parts are opened.
  std::string inner = "Subject: Innen\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n";
  // 1001 parts in a message/rfc822 part, which the parser opens, so they count.
  for (int i = 0; i < 1001; ++i) inner += "--i\r\nContent-Type: text/plain\r\n\r\nTeil\r\n";
  inner += "--i--\r\n";
  struct Case {
    const char* name;
    std::string raw;
    bool readable;
  };
  const Case cases[] = {
      {"a mailbox file of 400 multipart messages", with_attachment("application/mbox", mbox), true},
      {"1,500 declarations and part lines in a text attachment", with_attachment("text/plain", declared), true},
      {"the same as a message's only body", "Subject: Text\r\nContent-Type: text/plain\r\n\r\n" + declared, true},
      {"after the end of the multipart", with_attachment("text/plain", "x\r\n") + declared, true},
      {"a held message of 1001 parts", with_attachment("message/rfc822", inner), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ParsedMail> parsed = mail_to_note_html(c.raw);
    ASSERT_EQ(parsed.has_value(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(mail_unreadable_reason(c.raw), "nicht lesbar: zu viele MIME-Teile");
      continue;
    }
    // For a readable message the reason is the bare "nicht lesbar", without the part count.
    EXPECT_EQ(mail_unreadable_reason(c.raw), "nicht lesbar");
  }
  // The mailbox file stays whole as the note's attachment.
  const std::optional<ParsedMail> parsed = mail_to_note_html(cases[0].raw);
  ASSERT_TRUE(parsed && parsed->files.size() == 1);
  EXPECT_EQ(parsed->files[0].mime_type, "application/mbox");
  // The stored bytes lack the mbox's final CRLF, which belongs to the following delimiter.
  EXPECT_EQ(parsed->files[0].bytes, mbox.substr(0, mbox.size() - 2));
}

// Plain text as note HTML: paragraphs at blank lines, line breaks as <br>,
// the text escaped; the same output for every shape of text.
TEST(MailMessage, TextToHtml) {
  // Called directly, the text is trimmed at both ends, and the blank line gives two <br> in one
  // paragraph, while the table below, read through a message, splits paragraphs there; empty text
  // gives "<p></p>".
  EXPECT_EQ(mail_text_to_html("  a\nb<c>  \n"), "<p>a<br>b&lt;c&gt;</p>");
  EXPECT_EQ(mail_text_to_html(""), "<p></p>");
  EXPECT_EQ(mail_text_to_html("\n\nx\n\ny\n"), "<p>x<br><br>y</p>");

  // A single line of 100,000 characters must come out whole.
  std::string long_line(100'000, 'x');
  std::string many_lines, many_lines_html = "<p>";
  // 5000 CRLF lines become one paragraph with one <br> between lines, with &, < and > escaped on
  // each.
  for (int i = 0; i < 5000; ++i) {
    many_lines += "Zeile " + std::to_string(i) + " & <mehr>\r\n";
    many_lines_html += (i ? "<br>" : "") + std::string("Zeile ") + std::to_string(i) + " &amp; &lt;mehr&gt;";
  }
  many_lines_html += "</p>";
  struct Case {
    const char* name;
    std::string text;  // the body of a text/plain message
    std::string html;
  };
  // A lone CR stays a character, and "\r\r\n" gives "\r<br>". Only a paragraph's outer blanks are
  // trimmed, including no-break and ideographic spaces, so the tab and the leading spaces inside
  // stay. A line of only blanks separates paragraphs.
  const Case cases[] = {
      {"quotes", "> zitiert\n>> doppelt zitiert\nAntwort\n",
       "<p>&gt; zitiert<br>&gt;&gt; doppelt zitiert<br>Antwort</p>"},
      {"links", "Siehe https://example.org/a?b=1&c=2#x und <https://x.example/p>\n",
       "<p>Siehe https://example.org/a?b=1&amp;c=2#x und &lt;https://x.example/p&gt;</p>"},
      {"markup characters", "a < b && c > \"d\" 'e' &amp; <script>x()</script>\n",
       "<p>a &lt; b &amp;&amp; c &gt; &quot;d&quot; 'e' &amp;amp; &lt;script&gt;x()&lt;/script&gt;</p>"},
      {"CRLF paragraphs", "eins\r\nzwei\r\n\r\ndrei\r\n\r\n\r\n\r\nvier\r\n",
       "<p>eins<br>zwei</p><p>drei</p><p>vier</p>"},
      {"LF paragraphs and blank ones", "eins\n\n\nzwei\n \n\t\n\ndrei", "<p>eins</p><p>zwei</p><p>drei</p>"},
      {"bare CR kept", "a\rb\r\r\nc\r\n\r\r\nd\n", "<p>a\rb\r<br>c<br>\r<br>d</p>"},
      {"space around lines", "  \u00A0 Hallo \t\n  Welt  \n\n\u3000Gr\u00FC\u00DFe\u3000\n",
       "<p>Hallo \t<br>  Welt</p><p>Gr\u00FC\u00DFe</p>"},
      {"emoji and umlauts", "\u00C4rger? Nein \U0001F600\n", "<p>\u00C4rger? Nein \U0001F600</p>"},
      {"a long line", long_line + "\r\n", "<p>" + long_line + "</p>"},
      {"many lines", many_lines, many_lines_html},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is the body of a UTF-8, 8-bit text/plain message.
    const auto parsed = mail_to_note_html(
        "Subject: Text\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->body_html, c.html);
  }
}


// ---- HTML with very many elements ----

// An HTML mail of `rows` table rows of mostly empty cells, a table nested
// in every tenth, between a first and a last paragraph.
std::string table_mail(size_t rows, std::string* html_out = nullptr) {
  // The meta names iso-8859-1 while the MIME charset is utf-8, which wins; &auml; is an entity and
  // comes out as ä either way.
  std::string html = "<html><head><meta charset=\"iso-8859-1\"></head><body><p>Anfang &auml;</p><table>";
  for (size_t i = 0; i < rows; ++i) {
    html += "<tr><td></td><td></td><td>";
    // Row 0 and every tenth row hold a nested table, so a row adds 6 start tags and a nested one
    // adds 5 more once tbody is inserted, 6.5 per row on average.
    html += i % 10 == 0 ? "<table><tr><td></td><td>x</td></tr></table>" : "z";
    html += "</td><td></td><td></td></tr>\r\n";
  }
  html += "</table><p>Ende</p></body></html>\r\n";
  // Hands the caller the HTML so that it can compare the attachment bytes.
  if (html_out) *html_out = html;
  return "From: a@example.org\r\nSubject: Tabellen\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html;
}

// Counts '<' followed by an ASCII letter, that is start tags only; end tags, comments and doctypes
// begin with '/' or '!'.
size_t start_tags(std::string_view html) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    const char c = html[i + 1];
    if (html[i] == '<' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ++n;
  }
  return n;
}

// Compares the HTML with its element budget and the cut of an HTML part that exceeds it.
TEST(MailMessage, HtmlWithTooManyElementsKeepsItsBeginningAndComesWhole) {
  const std::string notice =
      "<p><em>Diese E-Mail ist zu umfangreich für eine Notiz, hier steht nur ihr Anfang. Die ganze E-Mail liegt "
      "als Anhang „E-Mail.html“ bei.</em></p>";
  struct Case {
    size_t rows;
    bool cut;
  };
  // 100 and 2000 rows fit (about 13,000 start tags at most); 15,000 rows, about 97,500, are cut.
  for (const Case c : {Case{100, false}, Case{2'000, false}, Case{15'000, true}}) {
    SCOPED_TRACE(c.rows);
    std::string html;
    const auto parsed = mail_to_note_html(table_mail(c.rows, &html));
    ASSERT_TRUE(parsed.has_value());
    const std::string& body = parsed->body_html;
    // The note starts with row 0, which holds the nested table, with tbody inserted by the parser.
    EXPECT_TRUE(body.starts_with("<p>Anfang ä</p><table><tbody><tr><td></td><td></td><td><table><tbody><tr>"))
        << body.substr(0, 200);
    EXPECT_EQ(body.find("Ende") != std::string::npos, !c.cut);
    EXPECT_EQ(body.find("zu umfangreich") != std::string::npos, c.cut);
    if (!c.cut) {
      EXPECT_TRUE(parsed->files.empty());
      continue;
    }
    // The note holds whole rows up to the budget, then the notice; the
    // attachment holds the whole HTML, read as UTF-8.
    EXPECT_TRUE(body.ends_with("</table>" + notice)) << body.substr(body.size() - 300);
    // The kept start tags must fall between 45,000 and 55,000.
    EXPECT_LT(start_tags(body), 55'000u);
    EXPECT_GT(start_tags(body), 45'000u);
    ASSERT_EQ(parsed->files.size(), 1u);
    EXPECT_EQ(parsed->files[0].file_name, "E-Mail.html");
    EXPECT_EQ(parsed->files[0].mime_type, "text/html");
    // The attachment is the original HTML behind a UTF-8 byte order mark, which in HTML outranks
    // the meta's iso-8859-1.
    EXPECT_EQ(parsed->files[0].bytes, "\xEF\xBB\xBF" + html);
  }
}

// Measures the peak in a forked child for a message of 120,000 rows, far over the element budget.
TEST(MailMessage, HtmlWithTooManyElementsTakesASmallMultipleOfItsSize) {
  // In a child process, so that its peak resident size is this conversion's.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // Message size in KB, growth of the peak in KB, and the number of attachments, -1 if the
    // conversion failed.
    long sizes[3] = {0, 0, -1};
    {
      // At about 61 bytes per row on average, 120,000 rows are near 7170 KB, above the 6 MB floor
      // below.
      const std::string raw = table_mail(120'000);
      sizes[0] = static_cast<long>(raw.size() / 1024);
      const auto parsed = mail_to_note_html(raw);
      if (parsed) sizes[2] = static_cast<long>(parsed->files.size());
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    sizes[1] = after.ru_maxrss - before.ru_maxrss;
    (void)!::write(fds[1], sizes, sizeof sizes);
    ::_exit(0);
  }
  ::close(fds[1]);
  long sizes[3] = {0, 0, -1};
  const bool read_all = ::read(fds[0], sizes, sizeof sizes) == static_cast<ssize_t>(sizeof sizes);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must exit normally with 0, and all three values must arrive, before they are
  // checked.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(read_all);
  const long message_kb = sizes[0], grown_kb = sizes[1];
  // One attachment shows that the HTML was cut and came whole as "E-Mail.html".
  EXPECT_EQ(sizes[2], 1);
  EXPECT_GT(message_kb, 6 * 1024);
  // Before the budget this was about 40 times the message.
  EXPECT_LT(grown_kb, 10 * message_kb) << "message " << message_kb << " KB, peak grew by " << grown_kb << " KB";
}

}  // namespace
}  // namespace pelvarix::testing
