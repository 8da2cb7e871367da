#include "tools/datagen/datagen.h"

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/ids.h"

namespace pelvarix::datagen {
namespace {

const char* const kWords[] = {
    "Besprechung", "Projekt", "Plan", "Woche", "Aufgabe", "Kunde", "Angebot", "Rechnung", "Termin", "Ziel",
    "Entscheidung", "Bericht", "Team", "Budget", "Zeitplan", "Meilenstein", "Risiko", "Idee", "Notiz", "Liste",
    "und", "oder", "mit", "für", "über", "nach", "vor", "bei", "aus", "von", "der", "die", "das", "ein", "eine",
    "wir", "sie", "ich", "du", "haben", "sind", "werden", "müssen", "können", "sollten", "heute", "morgen",
    "gestern", "schnell", "gründlich", "wichtig", "dringend", "später", "gemeinsam", "Überblick", "Änderung",
    "Prüfung", "Lösung", "Größe", "Straße", "Häuser", "Bäume", "Frühling", "Sommer", "Herbst", "Winter",
    "Garten", "Küche", "Rezept", "Zutaten", "Mehl", "Zucker", "Butter", "Eier", "Milch", "Apfel", "Birne",
    "Reise", "Bahn", "Hotel", "Flug", "Koffer", "Karte", "Museum", "Stadt", "Berlin", "München", "Hamburg",
    "Vertrag", "Kündigung", "Versicherung", "Steuer", "Erklärung", "Beleg", "Quittung", "Konto", "Überweisung",
    "Software", "Server", "Datenbank", "Fehler", "Version", "Freigabe", "Test", "Dokumentation", "Schnittstelle",
    "Kollegen", "Abteilung", "Leitung", "Protokoll", "Agenda", "Teilnehmer", "Ergebnis", "Nächste", "Schritte",
};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

}  // namespace

std::string TextMaker::sentence() {
  std::uniform_int_distribution<int> len(5, 14);
  std::uniform_int_distribution<size_t> word(0, kWordCount - 1);
  std::string s;
  const int n = len(rng_);
  for (int i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s += kWords[word(rng_)];
  }
  s += ".";
  return s;
}

std::string TextMaker::note_html(size_t bytes, bool with_tasks) {
  std::string html;
  std::uniform_int_distribution<int> pct(0, 99);
  while (html.size() < bytes) {
    const int kind = pct(rng_);
    if (kind < 10) {
      html += "<h2>" + sentence() + "</h2>";
    } else if (kind < 20) {
      html += "<ul><li><p>" + sentence() + "</p></li><li><p>" + sentence() + "</p></li></ul>";
    } else {
      html += "<p>" + sentence() + " " + sentence() + " <strong>" + sentence() + "</strong></p>";
    }
  }
  if (with_tasks) {
    html += "<ul data-type=\"taskList\">";
    for (int i = 0; i < 3; ++i) {
      html += std::string("<li data-type=\"taskItem\" data-checked=\"") + (pct(rng_) < 40 ? "true" : "false") +
              "\"><p>" + sentence() + "</p></li>";
    }
    html += "</ul>";
  }
  return html;
}

StoreResult<Generated> generate(Store& store, const Shape& shape) {
  Generated g;
  TextMaker text(shape.seed);
  auto& rng = text.rng();
  std::uniform_int_distribution<int> pct(0, 99);

  PX_TRY(store.conn().exec("BEGIN"));
  auto fail = [&](StoreError e) -> StoreResult<Generated> {
    (void)store.conn().exec("ROLLBACK");
    return Err{std::move(e)};
  };
  for (int i = 0; i < shape.stacks; ++i) {
    auto s = create_stack(store, "Stapel " + std::to_string(i + 1));
    if (!s.ok()) return fail(s.error());
    g.stack_ids.push_back(s->id);
  }
  for (int i = 0; i < shape.notebooks; ++i) {
    std::optional<std::string> stack;
    if (i < shape.notebooks * 2 / 3 && !g.stack_ids.empty()) stack = g.stack_ids[i % g.stack_ids.size()];
    auto nb = create_notebook(store, "Notizbuch " + std::to_string(i + 1), stack, std::nullopt);
    if (!nb.ok()) return fail(nb.error());
    g.notebook_ids.push_back(nb->id);
  }
  if (!g.notebook_ids.empty()) {
    auto d = set_default_notebook(store, g.notebook_ids.front());
    if (!d.ok()) return fail(d.error());
  }
  for (int i = 0; i < shape.tags; ++i) {
    auto t = create_tag(store, std::string(kWords[i % kWordCount]) + "-" + std::to_string(i));
    if (!t.ok()) return fail(t.error());
    g.tag_ids.push_back(t->id);
  }
  std::uniform_int_distribution<size_t> size(500, 5000);
  std::uniform_int_distribution<int> ntags(0, 5);
  std::uniform_int_distribution<size_t> pick_tag(0, g.tag_ids.size() - 1);
  std::uniform_int_distribution<size_t> pick_nb(0, g.notebook_ids.size() - 1);
  const int64_t base = 1700000000000;
  for (int64_t i = 0; i < shape.notes; ++i) {
    NewNote n;
    n.title = text.sentence();
    n.title.pop_back();
    n.content = text.note_html(size(rng), pct(rng) < 10);
    n.notebook_id = g.notebook_ids[pick_nb(rng)];
    const int k = ntags(rng);
    for (int t = 0; t < k; ++t) n.tag_ids.push_back(g.tag_ids[pick_tag(rng)]);
    n.created_at = base + i * 60000;
    n.updated_at = *n.created_at + (pct(rng) * 3600000LL);
    if (pct(rng) < 2) n.reminder_at = base + (i + 1000) * 60000;
    auto note = create_note(store, n);
    if (!note.ok()) return fail(note.error());
    g.note_ids.push_back(note->id);
    if (pct(rng) < 5) {
      auto st = store.conn().prepare("UPDATE notes SET pinned = 1 WHERE id = ?1");
      if (!st.ok()) return fail(st.error());
      st->bind(1, note->id);
      auto r = st->run();
      if (!r.ok()) return fail(r.error());
    }
    if (pct(rng) < 5) {
      auto st = store.conn().prepare("UPDATE notes SET trashed_at = updated_at WHERE id = ?1");
      if (!st.ok()) return fail(st.error());
      st->bind(1, note->id);
      auto r = st->run();
      if (!r.ok()) return fail(r.error());
    }
    if (pct(rng) < 10) {
      auto st = store.conn().prepare(
          "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, 'application/pdf', 12345, '', ?4, ?4)");
      if (!st.ok()) return fail(st.error());
      st->bind(1, new_id()).bind(2, note->id).bind(3, "Scan-" + std::to_string(i) + ".pdf").bind(4, *n.created_at);
      auto r = st->run();
      if (!r.ok()) return fail(r.error());
    }
    if (i % 2000 == 1999) {
      PX_TRY(store.conn().exec("COMMIT"));
      PX_TRY(store.conn().exec("BEGIN"));
    }
  }
  PX_TRY(store.conn().exec("COMMIT"));
  return g;
}

StoreResult<Generated> describe(Store& store) {
  Generated g;
  struct Source {
    const char* sql;
    std::vector<std::string>* out;
  } sources[] = {
      {"SELECT id FROM stacks WHERE deleted = 0 ORDER BY created_at, rowid", &g.stack_ids},
      {"SELECT id FROM notebooks WHERE deleted = 0 ORDER BY created_at, rowid", &g.notebook_ids},
      {"SELECT id FROM tags WHERE deleted = 0 ORDER BY created_at, rowid", &g.tag_ids},
      {"SELECT id FROM notes WHERE deleted = 0 ORDER BY created_at", &g.note_ids},
  };
  for (auto& src : sources) {
    PX_ASSIGN(auto stmt, store.conn().prepare(src.sql));
    for (;;) {
      PX_ASSIGN(bool row, stmt.step());
      if (!row) break;
      PX_ASSIGN(std::string id, stmt.text(0));
      src.out->push_back(std::move(id));
    }
  }
  return g;
}

}  // namespace pelvarix::datagen
