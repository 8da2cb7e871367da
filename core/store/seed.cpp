/*
 * Fills a store on its first open: the built-in templates are inserted with one reused statement,
 * then a welcome note is created in the notebook that default_notebook() answers, and the "seeded"
 * meta key is written last. All of it runs in one atomically() transaction, so a failure at any
 * step rolls back every row and leaves the key absent for the next attempt.
 */
#include "core/store/seed.h"

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

namespace pelvarix {

// Each entry is a template name and an HTML body whose empty paragraphs are the places to fill in;
// task lists use the same data-type and data-checked attributes as the welcome note's list.
const BuiltinTemplate kBuiltinTemplates[6] = {
    {"Besprechungsnotiz",
     "<h2>Besprechung</h2><p><strong>Datum:</strong> </p><p><strong>Teilnehmer:</strong> </p><h3>Agenda</h3>"
     "<ol><li><p></p></li></ol><h3>Notizen</h3><p></p><h3>Aufgaben</h3><ul data-type=\"taskList\"><li "
     "data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h3>Entscheidungen</h3><ul><li><p></p>"
     "</li></ul>"},
    {"To-do-Liste",
     "<h2>Heute</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li>"
     "</ul><h2>Diese Woche</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\">"
     "<p></p></li></ul><h2>Irgendwann</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" "
     "data-checked=\"false\"><p></p></li></ul>"},
    {"Projektplan",
     "<h2>Projektübersicht</h2><p><strong>Ziel:</strong> </p><p><strong>Deadline:</strong> </p><h3>Meilensteine"
     "</h3><table><tbody><tr><th><p>Meilenstein</p></th><th><p>Verantwortlich</p></th><th><p>Fällig</p></th>"
     "<th><p>Status</p></th></tr><tr><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr><tr>"
     "<td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr></tbody></table><h3>Risiken</h3><ul>"
     "<li><p></p></li></ul><h3>Nächste Schritte</h3><ul data-type=\"taskList\"><li data-type=\"taskItem\" "
     "data-checked=\"false\"><p></p></li></ul>"},
    {"Tagebuch",
     "<h2>Tagebuch</h2><h3>Wofür ich heute dankbar bin</h3><ol><li><p></p></li></ol><h3>Was heute passiert ist"
     "</h3><p></p><h3>Was ich morgen besser mache</h3><p></p>"},
    {"Wochenplanung",
     "<h2>Woche</h2><h3>Top 3 Ziele</h3><ol><li><p></p></li><li><p></p></li><li><p></p></li></ol><table><tbody>"
     "<tr><th><p>Mo</p></th><th><p>Di</p></th><th><p>Mi</p></th><th><p>Do</p></th><th><p>Fr</p></th></tr><tr>"
     "<td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr></tbody></table>"
     "<h3>Rückblick</h3><p></p>"},
    {"Rezept",
     "<h2>Rezept</h2><p><strong>Portionen:</strong>  · <strong>Zeit:</strong> </p><h3>Zutaten</h3><ul "
     "data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h3>Zubereitung"
     "</h3><ol><li><p></p></li></ol>"},
};

const char* const kWelcomeTitle = "Willkommen bei Pelvarix";

// HTML like the template bodies: ampersands are written as &amp; entities, and the first task item
// starts checked while the others do not.
const char* const kWelcomeContent =
    "<h2>Schön, dass du da bist!</h2>\n"
    "<p>Pelvarix speichert alles lokal auf deinem Rechner und funktioniert komplett offline. Unter "
    "<strong>Einstellungen → Konto &amp; Sync</strong> kannst du dich anmelden, um deine Notizen mit der Companion-App zu "
    "synchronisieren.</p>\n"
    "<h3>Erste Schritte</h3>\n"
    "<ul data-type=\"taskList\">\n"
    "<li data-type=\"taskItem\" data-checked=\"true\"><p>Pelvarix öffnen</p></li>\n"
    "<li data-type=\"taskItem\" data-checked=\"false\"><p>Ein Notizbuch anlegen und in einen Stapel ziehen</p></li>\n"
    "<li data-type=\"taskItem\" data-checked=\"false\"><p>Eine Notiz mit Tags versehen</p></li>\n"
    "<li data-type=\"taskItem\" data-checked=\"false\"><p>Eine Erinnerung setzen</p></li>\n"
    "<li data-type=\"taskItem\" data-checked=\"false\"><p>Ein Bild per Drag &amp; Drop einfügen</p></li>\n"
    "</ul>\n"
    "<h3>Tastenkürzel</h3>\n"
    "<ul>\n"
    "<li><p><code>Strg+N</code> neue Notiz, <code>Strg+K</code> Suche, <code>Strg+Shift+C</code> Checkliste</p></li>\n"
    "<li><p>Suche mit Filtern: <code>tag:arbeit notebook:\"Projekte\" todo:true created:week</code></p></li>\n"
    "</ul>";

StoreStatus seed_if_needed(Store& store) {
  // Only presence matters: any stored value, even an empty one, counts as seeded, and the function
  // then answers success without writing anything.
  PX_ASSIGN(auto seeded, store.meta_get("seeded"));
  if (seeded) return {};
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(Notebook nb, default_notebook(store));
    // Prepared once, before the loop. builtin is fixed to 1 and dirty to 0, and ?4 fills both
    // created_at and updated_at, so each template's two timestamps are equal.
    PX_ASSIGN(auto ins, store.conn().prepare(
                            "INSERT INTO templates(id, name, content, builtin, created_at, updated_at, dirty) "
                            "VALUES (?1, ?2, ?3, 1, ?4, ?4, 0)"));
    for (const auto& t : kBuiltinTemplates) {
      // Clears the previous template's bindings and any remembered bind error before the next row
      // is bound.
      ins.reset();
      // Each template gets a new id and its own now_ms() reading, so rows inserted in the same
      // loop may still differ in time.
      ins.bind(1, new_id()).bind(2, t.name).bind(3, t.content).bind(4, now_ms());
      PX_TRY(ins.run());
    }
    NewNote welcome;
    welcome.title = kWelcomeTitle;
    welcome.content = kWelcomeContent;
    welcome.notebook_id = nb.id;
    PX_TRY(create_note(store, welcome));
    // Its status is the transaction's result: if writing the key fails, the templates and the
    // welcome note are rolled back with it.
    return store.meta_set("seeded", "1");
  });
}

}  // namespace pelvarix
