// The calendar subscription: a secret address per user, made on first
// request and replaced on reset, serving reminders and open due tasks of
// every note the user can see as iCalendar.
#include <re2/re2.h>

#include <ctime>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/json/records.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/clock.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/features.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace {

// Answers {"url": …}, made from the public base, the secret and ".ics". calendar_feed strips that
// suffix again to find the secret.
Answer url_answer(const FeatureContext& ctx, const std::string& secret) {
  Answer a;
  json::ObjectWriter(a.body).field("url", ctx.base + "/cal/" + secret + ".ics");
  return a;
}

// TEXT value escaping.
std::string ical_text(std::string_view s) {
  // Backslash, semicolon and comma are prefixed with a backslash. A line feed becomes the two
  // characters backslash and n. Carriage returns and every other byte below 0x20 except tab are
  // dropped. Bytes from 0x80 up pass through, so UTF-8 stays intact.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') break;
        out.push_back(c);
    }
  }
  return out;
}

// Appends one content line, folded at 75 octets without splitting a UTF-8
// sequence, ended by CRLF.
void line(std::string& out, std::string_view text) {
  size_t limit = 75;
  // For example, 200 ASCII bytes are written as 75, then 74, then 51 bytes, the last two lines
  // each starting with the inserted blank.
  while (text.size() > limit) {
    // The cut moves back over UTF-8 continuation bytes (10xxxxxx). A two-byte character at bytes
    // 74 and 75 therefore moves whole to the next line, and this line ends at 74 bytes.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.append(text.substr(0, cut));
    out += "\r\n ";
    text.remove_prefix(cut);
    limit = 74;  // the leading blank counts
  }
  out.append(text);
  out += "\r\n";
}

std::string utc_stamp(int64_t ms) {
  // Rounds toward earlier seconds for times before 1970, where plain division would round toward
  // zero: -1500 ms gives -1 - 1 = -2 s, while -1000 ms stays -1 s.
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // Basic UTC form: four-digit year, month, day, "T", hours, minutes, seconds, then "Z".
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string host_of(const std::string& base) {
  std::string_view rest = base;
  if (const size_t p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(1, rest.find(']') - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return rest.empty() ? std::string("pelvarix") : std::string(rest);
}

// The due value as a DTSTART line: a day, or a floating local date and time.
std::optional<std::string> due_start(const std::string& due) {
  // FullMatch accepts only a date with an optional "T" hour and minute; seconds or a zone make the
  // value fail. A date alone becomes an all-day DATE. With a time it becomes a local time with no
  // zone, so "T09:30" is written "T093000".
  static const RE2 kDue(R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?)");
  std::string y, mo, d, h, mi;
  if (!RE2::FullMatch(due, kDue, &y, &mo, &d, &h, &mi)) return std::nullopt;
  const int month = std::stoi(mo);
  const int day = std::stoi(d);
  // Only the bounds are checked, not the length of the month, so a 31st passes in any month.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (h.empty()) return "DTSTART;VALUE=DATE:" + y + mo + d;
  if (std::stoi(h) > 23 || std::stoi(mi) > 59) return std::nullopt;
  return "DTSTART:" + y + mo + d + "T" + h + mi + "00";
}

// The item's own text: its content without nested lists, on one line.
std::string item_text(const html::Node& li) {
  // Serializing and reparsing gives a copy whose children can be changed. Removing the ul and ol
  // children keeps nested sub-items' text out of this item's summary.
  html::Node tmp = html::parse_fragment(html::serialize_children(li));
  std::vector<html::Node> kept;
  for (auto& c : tmp.children) {
    if (c.is_html("ul") || c.is_html("ol")) continue;
    kept.push_back(std::move(c));
  }
  tmp.children = std::move(kept);
  std::string text = html_to_text(html::serialize_children(tmp));
  // Line feeds become spaces because ical_text would otherwise write them as escaped line breaks
  // inside the summary.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return std::string(trim_ws(text));
}

// index counts every task item of the note in document order, ticked ones included. It therefore
// does not shift when an item is ticked. It forms the UID "<note id>-t<index>@<host>".
struct TaskItem {
  size_t index;
  std::string due;
  std::string text;
};

// Open task items with a due value, numbered among all task items.
void collect_tasks(const html::Node& node, size_t& index, std::vector<TaskItem>& out) {
  // Walks depth-first, numbering each task li before its nested items. Any data-checked value
  // other than "true" counts as open. Items without data-due are numbered but not collected.
  for (const auto& child : node.children) {
    if (!child.is_element()) continue;
    if (child.is_html("li")) {
      const std::string* type = child.attribute("data-type");
      if (type != nullptr && *type == "taskItem") {
        const size_t mine = index++;
        const std::string* checked = child.attribute("data-checked");
        const std::string* due = child.attribute("data-due");
        if ((checked == nullptr || *checked != "true") && due != nullptr) {
          out.push_back(TaskItem{mine, *due, item_text(child)});
        }
      }
    }
    // Recursing into every element, the task item itself included, numbers nested sub-task lists
    // after their parent.
    collect_tasks(child, index, out);
  }
}

// Only the UID, summary and description are escaped; the stamp and start lines arrive already
// formatted. DESCRIPTION is left out when empty, as it is for reminders.
void event(std::string& out, const std::string& uid, const std::string& stamp, const std::string& start,
           const std::string& summary, const std::string& description) {
  line(out, "BEGIN:VEVENT");
  line(out, "UID:" + ical_text(uid));
  line(out, "DTSTAMP:" + stamp);
  line(out, start);
  line(out, "SUMMARY:" + ical_text(summary));
  if (!description.empty()) line(out, "DESCRIPTION:" + ical_text(description));
  line(out, "END:VEVENT");
}

}  // namespace

Answer calendar_api(FeatureContext& ctx, const User& user, std::string_view method,
                    const std::vector<std::string>& segs) {
  // A GET with two segments returns the existing secret and falls through to create one only when
  // there is none. A POST to reset always creates a new secret, which makes the old address stop
  // working.
  if (segs.size() == 2) {
    if (method != "GET") return api_error(405, kMethodNotAllowed);
    auto secret = ctx.storage.calendar_secret(user.id);
    if (!secret.ok()) return internal_error(secret.error());
    if (*secret) return url_answer(ctx, **secret);
  } else if (segs.size() == 3 && segs[2] == "reset") {
    if (method != "POST") return api_error(405, kMethodNotAllowed);
  } else {
    return api_error(404, kNotFound);
  }
  // new_token gives only base64url characters, the same set calendar_feed accepts.
  const std::string secret = new_token();
  if (auto r = ctx.storage.set_calendar_secret(user.id, secret); !r.ok()) return internal_error(r.error());
  return url_answer(ctx, secret);
}

Answer calendar_feed(FeatureContext& ctx, const std::vector<std::string>& segs) {
  // Every failure before the lookup, and an unknown secret, give the same 404.
  Answer missing = api_error(404, kNotFound);
  if (segs.size() != 2) return missing;
  const std::string& file = segs[1];
  constexpr std::string_view kExt = ".ics";
  if (file.size() <= kExt.size() || file.compare(file.size() - kExt.size(), kExt.size(), kExt) != 0) return missing;
  const std::string secret = file.substr(0, file.size() - kExt.size());
  for (char c : secret) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return missing;
  }
  auto user = ctx.storage.calendar_user(secret);
  if (!user.ok()) return internal_error(user.error());
  if (!*user) return missing;
  // The feed shows the notes of every scope the owner can see at the time of the request.
  auto scopes = visible_scopes(ctx.storage, **user);
  if (!scopes.ok()) return internal_error(scopes.error());

  const std::string host = host_of(ctx.base);
  // All events of one response share a single DTSTAMP.
  const std::string stamp = utc_stamp(now_ms());
  std::string out;
  line(out, "BEGIN:VCALENDAR");
  line(out, "VERSION:2.0");
  line(out, "PRODID:-//Pelvarix//Pelvarix Server//DE");
  line(out, "CALSCALE:GREGORIAN");
  line(out, "METHOD:PUBLISH");
  line(out, "X-WR-CALNAME:Pelvarix");
  auto scanned = ctx.storage.scan(*scopes, Kind::Note, [&](const ScopedRow& row) -> StoreStatus {
    // Deleted rows, unparseable JSON, unreadable notes, and deleted or trashed notes are skipped
    // with an empty status, so one bad record does not fail the feed.
    if (row.deleted) return {};
    auto v = json::parse(row.json);
    if (!v.ok()) return {};
    auto note = json::read_note(*v);
    if (!note.ok() || note->deleted || note->trashed_at) return {};
    const std::string title = shown_title(note->title);
    if (note->reminder_at && !note->reminder_done) {
      event(out, note->id + "-r@" + host, stamp, "DTSTART:" + utc_stamp(*note->reminder_at), title, {});
    }
    // A plain substring test avoids parsing the HTML of notes that have no tasks.
    if (note->content.find("taskItem") != std::string::npos) {
      html::Node root = html::parse_fragment(note->content);
      size_t index = 0;
      std::vector<TaskItem> tasks;
      collect_tasks(root, index, tasks);
      for (const auto& t : tasks) {
        auto start = due_start(t.due);
        // Tasks whose due value is rejected by due_start get no event.
        if (!start) continue;
        event(out, note->id + "-t" + std::to_string(t.index) + "@" + host, stamp, *start,
              t.text.empty() ? title : t.text, title);
      }
    }
    return {};
  });
  // A scan error discards the partly built calendar.
  if (!scanned.ok()) return internal_error(scanned.error());
  line(out, "END:VCALENDAR");
  Answer a;
  a.content_type = "text/calendar; charset=utf-8";
  a.body = std::move(out);
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Because the address itself holds the secret, the answer is neither cached nor passed on as a
  // referrer.
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

}  // namespace pelvarix::server
