// ENEX through the commands: a generated store written with export_notes
// and read back with import_files into an empty store keeps titles, tags,
// tasks, times (to the second), reminders, source URLs, attachment files
// (same bytes, same MD5) and bodies.
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/ids.h"
#include "tests/commands/command_fixture.h"
#include "tests/export/tools.h"
#include "tools/datagen/datagen.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

int64_t whole_second(int64_t ms) { return ms - ((ms % 1000) + 1000) % 1000; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

struct Task {
  std::string text;
  bool checked = false;
  std::optional<std::string> due;
  bool operator==(const Task&) const = default;
};

std::string text_of(const html::Node& n) {
  if (n.type == html::NodeType::Text) return n.data;
  std::string out;
  for (const auto& c : n.children) out += text_of(c);
  return out;
}

void collect_tasks(const html::Node& n, std::vector<Task>& out) {
  const std::string* type = n.attribute("data-type");
  if (n.is_html("li") && type && *type == "taskItem") {
    const std::string* checked = n.attribute("data-checked");
    const std::string* due = n.attribute("data-due");
    std::string text = text_of(n);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back({text, checked && *checked == "true", due ? std::optional<std::string>(*due) : std::nullopt});
  }
  for (const auto& c : n.children) collect_tasks(c, out);
}

std::vector<Task> tasks_of(const std::string& html) {
  std::vector<Task> out;
  collect_tasks(html::parse_fragment(html), out);
  return out;
}

// A note as the round trip should keep it; attachment ids in the body are
// replaced by the attachment's name.
struct Snapshot {
  std::string title;
  std::vector<std::string> tags;  // names, in the note's order
  int64_t created = 0, updated = 0;
  std::optional<int64_t> reminder;
  std::optional<std::string> source_url;
  struct File {
    std::string name, mime, hash, bytes;
    bool operator==(const File&) const = default;
  };
  std::vector<File> files;
  std::string body;
  std::vector<Task> tasks;
};

// `body` replaces the note's own body when given.
Snapshot snapshot(Store& s, const std::string& id, const std::optional<std::string>& body = std::nullopt) {
  Snapshot out;
  const Note n = get_note(s, id).value().value();
  out.title = n.title;
  std::map<std::string, std::string> tag_names;
  auto tags = list_tags(s);
  EXPECT_TRUE(tags.ok());
  if (tags.ok()) {
    for (const auto& t : *tags) tag_names[t.id] = t.name;
  }
  for (const auto& t : n.tag_ids) out.tags.push_back(tag_names.at(t));
  out.created = n.created_at;
  out.updated = n.updated_at;
  out.reminder = n.reminder_at;
  out.source_url = n.source_url;
  out.body = body.value_or(n.content);
  auto atts = list_attachments(s, id);
  EXPECT_TRUE(atts.ok());
  if (!atts.ok()) return out;
  for (const auto& a : *atts) {
    replace_all(out.body, a.id, "{" + a.name + "}");
    if (!blob_exists(s, a.id)) continue;  // a row without a file is not exported
    out.files.push_back({a.name, a.mime, a.hash, read_blob(s, a.id).value()});
  }
  out.tasks = tasks_of(n.content);
  return out;
}

class EnexRoundTrip : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto s = Store::open(tmp_.path() / "target");
    ASSERT_TRUE(s.ok()) << s.error().text();
    target_ = std::make_unique<state::AppState>(std::move(s).value());
  }

  // Sends a command to the target store and waits for its answer.
  commands::Answer call_target(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    auto request = commands::Request::json(name, args, {});
    auto done = std::make_shared<std::atomic<bool>>(false);
    request.responder = commands::Responder([promise, done](commands::Answer a) {
      if (!done->exchange(true)) promise->set_value(std::move(a));
    });
    commands::dispatch(commands::Context{shell_.get(), target_.get()}, std::move(request));
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // Attachment files of every kind, referenced from the body as the editor
  // does (images, file links, a voice memo) or left loose. `want` gets the
  // body that the import makes of them.
  void add_files(Store& s, const std::string& note, size_t i, std::mt19937& rng, std::string& body, std::string& want) {
    std::uniform_int_distribution<int> byte(0, 255);
    const auto random_bytes = [&](size_t n, std::string head) {
      while (head.size() < n) head.push_back(static_cast<char>(byte(rng)));
      return head;
    };
    const size_t kinds = 1 + i % 4;
    for (size_t k = 0; k < kinds; ++k) {
      const size_t kind = (i / 7 + k) % 6;
      std::string name, mime, bytes;
      switch (kind) {
        case 0:
          name = "Foto " + std::to_string(i) + ".png";
          mime = "image/png";
          bytes = random_bytes(100 + i * 13 % 40000, "\x89PNG\r\n\x1a\n");
          break;
        case 1:
          name = "Bericht-" + std::to_string(i) + ".pdf";
          mime = "application/pdf";
          bytes = random_bytes(2000 + i % 3, "%PDF-1.4\n");
          break;
        case 2:
          name = "Daten \u00fc & <" + std::to_string(i) + ">.bin";
          mime = "application/octet-stream";
          for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
          bytes += random_bytes(256 + i % 3, "");  // every Base64 tail
          break;
        case 3:
          name = "leer.txt";
          mime = "text/plain";
          break;
        case 4:
          name = "Memo " + std::to_string(i) + ".m4a";
          mime = "audio/mp4";
          bytes = random_bytes(3000, std::string("\0\0\0 ftypM4A ", 12));
          break;
        default:
          name = "Skizze.jpg";
          mime = "image/jpeg";
          bytes = random_bytes(500, "\xff\xd8\xff\xe0");
          break;
      }
      // The row and the file as add_attachment makes them, without its
      // flushes to disk, which would make up most of the test's time.
      const std::string id = new_id();
      write_file(blob_path(s, id).value(), bytes);
      auto row = s.conn().prepare(
          "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
      ASSERT_TRUE(row.ok());
      row->bind(1, id).bind(2, note).bind(3, name).bind(4, mime).bind(5, static_cast<int64_t>(bytes.size()));
      row->bind(6, md5_hex(bytes)).bind(7, static_cast<int64_t>(1700000000000 + i * 1000 + k));
      ASSERT_TRUE(row->run().ok());
      if ((i + k) % 5 == 4) continue;  // loose: listed beside the note, not in its text
      const std::string img =
          "<img src=\"att:" + id + "\" data-attachment-id=\"" + id + "\" alt=\"" + escape_html(name) + "\">";
      const std::string link = "<a href=\"att:" + id + "\" data-attachment-id=\"" + id +
                               "\" data-type=\"attachment\" " + "rel=\"noopener noreferrer\">\U0001F4CE " +
                               escape_html(name) + "</a>";
      if (mime.starts_with("image/")) {
        const std::string html = k % 2 ? img : "<p>" + img + "</p>";
        body += html;
        want += html;
      } else if (mime.starts_with("audio/")) {
        // ENML has no audio element: the memo comes back as a file link.
        body += "<audio src=\"att:" + id + "\" data-attachment-id=\"" + id + "\" controls=\"true\"></audio>";
        want += "<p>" + link + "</p>";
      } else {
        body += "<p>" + link + "</p>";
        want += "<p>" + link + "</p>";
      }
    }
  }

  // A generated store with the things a generated store lacks: attachment
  // files, source URLs, due dates, the editor's task markup, highlights,
  // times with milliseconds, and a few notes with hard titles, tags and
  // bodies. Answers the note ids and the body that each should have after
  // the round trip (attachment ids still in it).
  std::vector<std::pair<std::string, std::string>> make_store(int64_t notes) {
    std::vector<std::pair<std::string, std::string>> out;
    with_store([&](Store& s) {
      datagen::Shape shape;
      shape.notes = notes;
      shape.notebooks = 6;
      shape.stacks = 2;
      shape.tags = 60;
      shape.vocab = datagen::Vocab::Realistic;
      auto g = datagen::generate(s, shape);
      EXPECT_TRUE(g.ok()) << g.error().text();
      if (!g.ok()) return 0;
      std::mt19937 rng(7);
      auto done = atomically(s, [&]() -> StoreStatus {
        for (size_t i = 0; i < g->note_ids.size(); ++i) {
          const std::string& id = g->note_ids[i];
          const Note n = get_note(s, id).value().value();
          NotePatch p;
          std::string body = n.content, want = n.content;
          // Task lists that follow one another are one run of en-todo lines
          // in ENML and come back as one list.
          static const RE2 adjacent(
              "(<li data-type=\"taskItem\" data-checked=\"(?:true|false)\"><p>[^<]*</p></li>)</ul><ul "
              "data-type=\"taskList\">");
          RE2::GlobalReplace(&want, adjacent, "\\1");
          if (i % 3 == 0)
            p.source_url = Clearable<std::string>::set("https://example.org/n/" + std::to_string(i) + "?a=1&b=2");
          if (i % 7 == 0) add_files(s, id, i, rng, body, want);
          if (i % 2 == 0) {
            // A due date on the first open task; ENML has no place for it.
            const size_t at = body.find("data-checked=\"false\">");
            if (at != std::string::npos) body.insert(at + 20, " data-due=\"2027-01-15\"");
          }
          if (i % 11 == 0) {
            // The editor's task markup: the program's form comes back.
            body +=
                "<p>Liste</p><ul data-type=\"taskList\"><li data-checked=\"true\" data-type=\"taskItem\"><label "
                "contenteditable=\"false\"><input type=\"checkbox\" checked=\"checked\"><span></span></label><div><p>"
                "Erledigt</p></div></li><li data-checked=\"false\" data-type=\"taskItem\" data-due=\"2027-02-01\" "
                "data-priority=\"high\"><label contenteditable=\"false\"><input type=\"checkbox\"><span></span></label>"
                "<div><p>Offen</p></div></li></ul>";
            want +=
                "<p>Liste</p><ul data-type=\"taskList\"><li data-type=\"taskItem\" "
                "data-checked=\"true\"><p>Erledigt</p>"
                "</li><li data-type=\"taskItem\" data-checked=\"false\"><p>Offen</p></li></ul>";
          }
          if (i % 13 == 0) {
            body += "<p>Wichtig: <mark>markiert</mark> &amp; x&nbsp;y</p>";
            want += "<p>Wichtig: <span style=\"background-color:#ffe58f;\">markiert</span> &amp; x&nbsp;y</p>";
          }
          p.content = body;
          PX_TRY(update_note(s, id, p));
          // Milliseconds that the file drops.
          PX_TRY(s.conn().exec(
              "UPDATE notes SET created_at = " + std::to_string(n.created_at + static_cast<int64_t>(i * 37 % 1000)) +
              ", updated_at = " + std::to_string(n.updated_at + static_cast<int64_t>(i * 91 % 1000)) + " WHERE id = '" +
              id + "'"));
          out.emplace_back(id, want);
        }

        const auto tag = [&](const std::string& name) { return create_tag(s, name).value().id; };
        NewNote hard;
        hard.title = "Zeichen <&> \"zitiert\" 'einfach' ]]> \u00e4\u00f6\u00fc\u00df\u00a0\U0001F600";
        hard.tag_ids = {tag("Haus & Hof"), tag("<spitz>"), tag("\u00dcbersicht\u00a0\"2026\"")};
        hard.content =
            "<h1>Kopf</h1><p>a ]]&gt; b</p><pre><code class=\"language-cpp\">if (a &lt; b &amp;&amp; c) {}"
            "</code></pre><p>x&nbsp;y <strong>fett</strong> <em>kursiv</em> <s>weg</s> <u>unter</u></p>"
            "<blockquote><p>Zitat</p></blockquote><ol><li><p>eins</p></li><li><p>zwei</p></li></ol>"
            "<table><tbody><tr><th colspan=\"2\"><p>A</p></th></tr><tr><td><p>1</p></td><td><p>2</p></td></tr>"
            "</tbody></table><hr><p><a href=\"https://example.org/?q=1&amp;r=2\" rel=\"noopener noreferrer\">"
            "Link</a></p>";
        hard.source_url = "https://example.org/a?b=1&c=<2>";
        hard.reminder_at = 1893456000123;  // 2030-01-01, with milliseconds
        hard.created_at = -1500;           // before 1970: rounded down
        hard.updated_at = -1;
        PX_ASSIGN(Note h, create_note(s, hard));
        // ENML allows no class: the code block's language stays behind.
        std::string hard_want = hard.content;
        replace_all(hard_want, " class=\"language-cpp\"", "");
        out.emplace_back(h.id, hard_want);
        NewNote empty;
        empty.title = "Leer";
        empty.created_at = 0;
        empty.updated_at = 999;
        PX_ASSIGN(Note e, create_note(s, empty));
        out.emplace_back(e.id, "");
        return {};
      });
      EXPECT_TRUE(done.ok()) << done.error().text();
      return 0;
    });
    return out;
  }

  std::unique_ptr<state::AppState> target_;
};

TEST_F(EnexRoundTrip, GeneratedStoreSurvivesExportAndImport) {
  // PELVARIX_ROUND_TRIP_NOTES sets a larger store (bench/enex_round_trip.sh).
  int64_t notes = 300;
  if (const char* env = std::getenv("PELVARIX_ROUND_TRIP_NOTES")) notes = std::atoll(env);
  const auto t0 = std::chrono::steady_clock::now();
  const auto made = make_store(notes);
  ASSERT_EQ(made.size(), static_cast<size_t>(notes + 2));
  const auto t1 = std::chrono::steady_clock::now();

  const fs::path file = tmp_.path() / "Export.enex";
  std::string list;
  for (const auto& [id, want] : made) list += (list.empty() ? "" : ",") + q(id);
  ASSERT_EQ(ok("export_notes", "{\"ids\":[" + list + "],\"format\":\"enex\",\"path\":" + q(file.string()) + "}"),
            std::to_string(made.size()));
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(xml_problems(file), "");

  const auto answer = call_target("import_files", "{\"paths\":[" + q(file.string()) + "],\"notebookId\":null}");
  ASSERT_TRUE(answer.ok) << answer.body;
  const auto t3 = std::chrono::steady_clock::now();
  const json::Value v = parse(answer.body);
  EXPECT_TRUE(v.find("errors")->items.empty()) << answer.body;
  const auto& imported = v.find("noteIds")->items;
  ASSERT_EQ(imported.size(), made.size());

  const auto ms = [](auto a, auto b) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
  };
  std::printf("%zu notes, %.1f MB: store %lld ms, export %lld ms, import %lld ms\n", made.size(),
              static_cast<double>(fs::file_size(file)) / 1e6, ms(t0, t1), ms(t1, t2), ms(t2, t3));

  size_t files = 0, tasks = 0, dues = 0, reminders = 0, urls = 0, failing = 0;
  for (size_t i = 0; i < made.size(); ++i) {
    const Snapshot a = with_store([&](Store& s) { return snapshot(s, made[i].first); });
    const Snapshot want = with_store([&](Store& s) { return snapshot(s, made[i].first, made[i].second); });
    const Snapshot b = target_->with_store([&](Store& s) { return snapshot(s, imported[i].s); });
    std::vector<Task> want_tasks = a.tasks;
    for (auto& t : want_tasks) t.due.reset();  // ENML has no place for a task's due date
    const bool same = b.title == a.title && b.tags == a.tags && b.created == whole_second(a.created) &&
                      b.updated == whole_second(a.updated) &&
                      b.reminder == (a.reminder ? std::optional<int64_t>(whole_second(*a.reminder)) : std::nullopt) &&
                      b.source_url == a.source_url && b.files == a.files && b.tasks == want_tasks &&
                      b.body == want.body;
    if (!same && ++failing <= 3) {
      // The first few differing notes in detail.
      SCOPED_TRACE("note " + std::to_string(i) + " \u201E" + a.title + "\u201C");
      EXPECT_EQ(b.title, a.title);
      EXPECT_EQ(b.tags, a.tags);
      EXPECT_EQ(b.created, whole_second(a.created));
      EXPECT_EQ(b.updated, whole_second(a.updated));
      EXPECT_EQ(b.reminder, a.reminder ? std::optional<int64_t>(whole_second(*a.reminder)) : std::nullopt);
      EXPECT_EQ(b.source_url, a.source_url);
      EXPECT_EQ(b.files.size(), a.files.size());
      EXPECT_TRUE(b.files == a.files);
      EXPECT_TRUE(b.tasks == want_tasks);
      size_t at = 0;
      while (at < b.body.size() && at < want.body.size() && b.body[at] == want.body[at]) ++at;
      const size_t from = at > 80 ? at - 80 : 0;
      EXPECT_EQ(b.body.substr(from, 300), want.body.substr(from, 300)) << "bodies differ at " << at;
    }
    for (const auto& f : b.files) EXPECT_EQ(md5_hex(f.bytes), f.hash);
    files += a.files.size();
    tasks += a.tasks.size();
    for (const auto& t : a.tasks) dues += t.due.has_value();
    reminders += a.reminder.has_value();
    urls += a.source_url.has_value();
  }
  EXPECT_EQ(failing, 0u) << "notes that changed";
  // The generated store holds every kind that is compared.
  EXPECT_GT(files, made.size() / 10);
  EXPECT_GT(tasks, made.size() / 4);
  EXPECT_GT(dues, made.size() / 20);
  EXPECT_GT(reminders, 3u);
  EXPECT_GT(urls, made.size() / 4);
}

}  // namespace
}  // namespace pelvarix::testing
