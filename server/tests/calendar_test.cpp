// The calendar address and the iCalendar feed, read back by Python's
// icalendar package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json/records.h"
#include "core/json/value.h"
#include "server/tests/client.h"
#include "server/tests/records.h"
#include "tests/shown_titles.h"

namespace pelvarix::server::testing {

namespace {

// Builds one note's JSON through the shared record serializer, so it has the shape the server
// stores. Creation time 1 and update time 5 are fixed, so notes differ only in id, notebook,
// title, content, reminder, done flag and trash time.
std::string note_with(const std::string& id, const std::string& notebook, const std::string& title,
                      const std::string& content, std::optional<int64_t> reminder, bool done = false,
                      std::optional<int64_t> trashed = std::nullopt) {
  Note n;
  n.id = id;
  n.notebook_id = notebook;
  n.title = title;
  n.content = content;
  n.reminder_at = reminder;
  n.reminder_done = done;
  n.trashed_at = trashed;
  n.created_at = 1;
  n.updated_at = 5;
  return json::to_json(n);
}

// The path of an absolute calendar address.
std::string path_of(const std::string& url) {
  const size_t host = url.find("://");
  return url.substr(url.find('/', host + 3));
}

// Runs the reader over the feed; one line per event: UID|kind|value|SUMMARY,
// kind being "date", "utc" or "floating".
std::string read_back(const std::string& ics, const std::filesystem::path& dir) {
  // Both files sit in the server's temporary directory and are overwritten on each call, so one
  // directory can serve several read-backs.
  const auto file = dir / "feed.ics";
  const auto script = dir / "read.py";
  std::ofstream(file, std::ios::binary) << ics;
  // DTSTART is decoded into one of three kinds: a date-time with a time zone is "utc", one without
  // is "floating", and a plain date is "date". The rows are sorted, so the expected text does not
  // depend on the order of events in the feed. A missing DTSTAMP fails the assert and exits
  // non-zero.
  std::ofstream(script) << R"(import sys, datetime, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
rows = []
for ev in cal.walk('VEVENT'):
    start = ev.decoded('DTSTART')
    if isinstance(start, datetime.datetime):
        kind = 'utc' if start.tzinfo is not None else 'floating'
        value = start.strftime('%Y-%m-%d %H:%M:%S')
    else:
        kind, value = 'date', start.isoformat()
    assert ev.decoded('DTSTAMP') is not None
    rows.append('|'.join([str(ev['UID']), kind, value, str(ev['SUMMARY'])]))
print('\n'.join(sorted(rows)))
)";
  // Stderr is merged into the captured output, so a Python traceback reaches the failure text
  // below.
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit, from the script's assert or a parse error, comes back as a marked string
  // holding the reader's output. The comparison then fails and shows why, instead of the test
  // stopping.
  const int rc = pclose(p);
  if (rc != 0) return "<reader failed: " + out + ">";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// With a public URL set, the calendar address is absolute under that host, and the event UIDs end
// in "@cal.example.org", as the expected rows assume.
Config public_config() {
  Config c = TestServer::test_config();
  c.public_url = "https://cal.example.org";
  return c;
}

// The address stays the same across reads and changes only on reset. After a reset the old path
// answers 404 and the new one 200. Each user has an address of their own, the reset route refuses
// GET with 405, and reading the address needs a token.
TEST(Calendar, AddressIsStableUntilReset) {
  TestServer server(public_config());
  Client c(server.port());
  const std::string token = server.register_user("cal@example.org");
  auto first = c.authed(token, "GET", "/api/calendar");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string url = json::parse(first.body)->find("url")->s;
  EXPECT_EQ(url.rfind("https://cal.example.org/cal/", 0), 0u) << url;
  EXPECT_EQ(json::parse(c.authed(token, "GET", "/api/calendar").body)->find("url")->s, url);
  auto feed = c.request("GET", path_of(url));
  EXPECT_EQ(feed.status, 200);
  EXPECT_EQ(feed.header("content-type"), "text/calendar; charset=utf-8");

  auto reset = c.authed(token, "POST", "/api/calendar/reset");
  ASSERT_EQ(reset.status, 200);
  const std::string fresh = json::parse(reset.body)->find("url")->s;
  EXPECT_NE(fresh, url);
  EXPECT_EQ(c.request("GET", path_of(url)).status, 404);
  EXPECT_EQ(c.request("GET", path_of(fresh)).status, 200);
  EXPECT_EQ(json::parse(c.authed(token, "GET", "/api/calendar").body)->find("url")->s, fresh);
  // Other users' addresses are their own.
  const std::string other = server.register_user("other@example.org");
  EXPECT_NE(json::parse(c.authed(other, "GET", "/api/calendar").body)->find("url")->s, fresh);
  EXPECT_EQ(c.request("GET", "/cal/unbekannt.ics").status, 404);
  EXPECT_EQ(c.authed(token, "GET", "/api/calendar/reset").status, 405);
  EXPECT_EQ(c.request("GET", "/api/calendar").status, 401);
}

TEST(Calendar, FeedHoldsRemindersAndOpenDueTasks) {
  TestServer server(public_config());
  Client c(server.port());
  const std::string alice = server.register_user("alice@example.org");
  const std::string bob = server.register_user("bob@example.org");
  auto made = c.authed(bob, "POST", "/api/spaces", R"({"name":"Team"})");
  const std::string space = json::parse(made.body)->find("id")->s;
  ASSERT_EQ(c.authed(bob, "POST", "/api/spaces/" + space + "/members", R"({"email":"alice@example.org"})").status, 201);

  // The title is longer than 75 octets and contains multi-byte umlauts, a comma, a semicolon and a
  // backslash. The feed must fold and escape it, and the reader must decode it back to exactly
  // this text.
  const std::string long_title =
      "Ein sehr langer Titel mit Umlauten äöü und Zeichen, die maskiert werden; auch \\ und noch mehr Text danach";
  // Only unchecked items with a valid due value become events. The checked item, "morgen", month
  // 13 and the item with no due value are all left out. The surviving items keep their list
  // positions in the UID, so the third item is "t2", not "t1".
  const std::string tasks =
      "<ul data-type=\"taskList\">"
      "<li data-type=\"taskItem\" data-checked=\"false\" data-due=\"2026-12-24\"><p>Geschenke</p></li>"
      "<li data-type=\"taskItem\" data-checked=\"true\" data-due=\"2026-12-25\"><p>erledigt</p></li>"
      "<li data-type=\"taskItem\" data-checked=\"false\" data-due=\"2026-12-31T18:30\"><p>Feier</p></li>"
      "<li data-type=\"taskItem\" data-checked=\"false\" data-due=\"morgen\"><p>ungültig</p></li>"
      "<li data-type=\"taskItem\" data-checked=\"false\" data-due=\"2026-13-01\"><p>kein Monat</p></li>"
      "<li data-type=\"taskItem\" data-checked=\"false\"><p>ohne Datum</p></li></ul>";
  // The reminder 1767225600000 ms is 2026-01-01 00:00:00 UTC. r2 is done and r3 is trashed
  // (trashed_at 9), so neither appears in the expected rows.
  std::string mine = with(changes("notebooks", notebook_json("nb1", 1)), "notes",
                          note_with("r1", "nb1", long_title, "<p>x</p>", 1767225600000) + "," +
                              note_with("r2", "nb1", "Erledigt", "<p>x</p>", 1767225600000, true) + "," +
                              note_with("r3", "nb1", "Papierkorb", "<p>x</p>", 1767225600000, false, 9) + "," +
                              note_with("t1", "nb1", "Aufgaben", tasks, std::nullopt));
  ASSERT_EQ(c.authed(alice, "POST", "/api/sync", sync_body(0, mine)).status, 200);
  // A note in a shared space counts too; Bob's own notes do not.
  std::string shared = with(changes("notebooks", notebook_json("snb", 1, "\"" + space + "\"") + "," +
                                                     notebook_json("bnb", 1)),
                            "notes",
                            note_with("s1", "snb", "Team-Termin", "<p>x</p>", 1767261599000) + "," +
                                note_with("b1", "bnb", "Bobs eigener", "<p>x</p>", 1767261599000));
  // s1's reminder is 35999000 ms after r1's, giving 09:59:59 UTC. It shows up in Alice's feed
  // through the shared space; b1 is in Bob's own notebook and does not.
  ASSERT_EQ(c.authed(bob, "POST", "/api/sync", sync_body(0, shared)).status, 200);

  const std::string url = json::parse(c.authed(alice, "GET", "/api/calendar").body)->find("url")->s;
  auto feed = c.request("GET", path_of(url));
  ASSERT_EQ(feed.status, 200);
  const std::string& ics = feed.body;
  // Lines end in CRLF and are folded at 75 octets.
  size_t start = 0;
  // Every line must end in CRLF and hold at most 75 octets before it. An unterminated last line
  // fails the assertion.
  while (start < ics.size()) {
    const size_t end = ics.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without CRLF";
    EXPECT_LE(end - start, 75u) << ics.substr(start, end - start);
    start = end + 2;
  }
  // The first LF in the feed must be the one right after the first CR.
  EXPECT_EQ(ics.find('\n'), ics.find("\r\n") + 1);

  const auto dir = server.dir();
  const std::string host = "cal.example.org";
  // The UIDs are the note id plus "-r" for a reminder or "-t" and the item's position for a task,
  // then "@" and the public host. The rows are listed in sorted order to match the reader.
  std::vector<std::string> want = {
      "r1-r@" + host + "|utc|2026-01-01 00:00:00|" + long_title,
      "s1-r@" + host + "|utc|2026-01-01 09:59:59|Team-Termin",
      "t1-t0@" + host + "|date|2026-12-24|Geschenke",
      "t1-t2@" + host + "|floating|2026-12-31 18:30:00|Feier",
  };
  std::string expected;
  for (const auto& w : want) expected += (expected.empty() ? "" : "\n") + w;
  EXPECT_EQ(read_back(ics, dir), expected) << ics;
}

// A reminder of a note whose title shows nothing is named "Ohne Titel", of
// any other by its title; so is a due task without text of its own.
TEST(Calendar, TitlesThatShowNothingAreNamedOhneTitel) {
  TestServer server(public_config());
  Client c(server.port());
  const std::string alice = server.register_user("alice@example.org");
  // At least ten cases are required, so the ids run past the zero-padded "n00" to "n09" range.
  const auto cases = pelvarix::testing::shown_title_cases();
  ASSERT_GE(cases.size(), 10u);
  const std::string task =
      "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\" data-due=\"2026-12-24\">"
      "<p></p></li></ul>";
  std::string notes;
  std::vector<std::string> want;
  const std::string host = "cal.example.org";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = (i < 10 ? "n0" : "n") + std::to_string(i);
    // Each note carries both a reminder and one due task with an empty paragraph, so each case
    // yields two events.
    notes += (i ? "," : "") + note_with(id, "nb1", cases[i].title, task, 1767225600000);
    // The task has no text of its own, so both of a note's events get the same summary: the title
    // when it shows, otherwise "Ohne Titel".
    const std::string shown = cases[i].shows ? cases[i].title : "Ohne Titel";
    want.push_back(id + "-r@" + host + "|utc|2026-01-01 00:00:00|" + shown);
    want.push_back(id + "-t0@" + host + "|date|2026-12-24|" + shown);
  }
  ASSERT_EQ(c.authed(alice, "POST", "/api/sync", sync_body(0, with(changes("notebooks", notebook_json("nb1", 1)),
                                                                       "notes", notes)))
                .status,
            200);
  const std::string url = json::parse(c.authed(alice, "GET", "/api/calendar").body)->find("url")->s;
  auto feed = c.request("GET", path_of(url));
  ASSERT_EQ(feed.status, 200);
  // The expected rows are built in case order but must be sorted to match the reader's sorted
  // output.
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const auto& w : want) expected += (expected.empty() ? "" : "\n") + w;
  const std::string got = read_back(feed.body, server.dir());
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace pelvarix::server::testing
