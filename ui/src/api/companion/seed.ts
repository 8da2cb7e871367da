// First-run content of the companion: the built-in templates and the welcome note.

export const BUILTIN_TEMPLATES: ReadonlyArray<{ name: string; content: string }> = [
  {
    name: "Besprechungsnotiz",
    content:
      "<h2>Besprechung</h2><p><strong>Datum:</strong> </p><p><strong>Teilnehmer:</strong> </p><h3>Agenda</h3><ol><li><p></p></li></ol><h3>Notizen</h3><p></p><h3>Aufgaben</h3><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h3>Entscheidungen</h3><ul><li><p></p></li></ul>",
  },
  {
    name: "To-do-Liste",
    content:
      "<h2>Heute</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h2>Diese Woche</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h2>Irgendwann</h2><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul>",
  },
  {
    name: "Projektplan",
    content:
      "<h2>Projektübersicht</h2><p><strong>Ziel:</strong> </p><p><strong>Deadline:</strong> </p><h3>Meilensteine</h3><table><tbody><tr><th><p>Meilenstein</p></th><th><p>Verantwortlich</p></th><th><p>Fällig</p></th><th><p>Status</p></th></tr><tr><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr><tr><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr></tbody></table><h3>Risiken</h3><ul><li><p></p></li></ul><h3>Nächste Schritte</h3><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul>",
  },
  {
    name: "Tagebuch",
    content:
      "<h2>Tagebuch</h2><h3>Wofür ich heute dankbar bin</h3><ol><li><p></p></li></ol><h3>Was heute passiert ist</h3><p></p><h3>Was ich morgen besser mache</h3><p></p>",
  },
  {
    name: "Wochenplanung",
    content:
      "<h2>Woche</h2><h3>Top 3 Ziele</h3><ol><li><p></p></li><li><p></p></li><li><p></p></li></ol><table><tbody><tr><th><p>Mo</p></th><th><p>Di</p></th><th><p>Mi</p></th><th><p>Do</p></th><th><p>Fr</p></th></tr><tr><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td><td><p></p></td></tr></tbody></table><h3>Rückblick</h3><p></p>",
  },
  {
    name: "Rezept",
    content:
      "<h2>Rezept</h2><p><strong>Portionen:</strong>  · <strong>Zeit:</strong> </p><h3>Zutaten</h3><ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p></p></li></ul><h3>Zubereitung</h3><ol><li><p></p></li></ol>",
  },
];

export const WELCOME_TITLE = 'Willkommen bei Pelvarix';

export const WELCOME_CONTENT = [
  "<h2>Schön, dass du da bist!</h2>",
  "<p>Pelvarix speichert alles lokal auf deinem Gerät und funktioniert komplett offline. Unter <strong>Einstellungen → Konto &amp; Sync</strong> kannst du dich anmelden, um deine Notizen mit der Companion-App zu synchronisieren.</p>",
  "<h3>Erste Schritte</h3>",
  "<ul data-type=\"taskList\">",
  "<li data-type=\"taskItem\" data-checked=\"true\"><p>Pelvarix öffnen</p></li>",
  "<li data-type=\"taskItem\" data-checked=\"false\"><p>Ein Notizbuch anlegen und in einen Stapel ziehen</p></li>",
  "<li data-type=\"taskItem\" data-checked=\"false\"><p>Eine Notiz mit Tags versehen</p></li>",
  "<li data-type=\"taskItem\" data-checked=\"false\"><p>Eine Erinnerung setzen</p></li>",
  "<li data-type=\"taskItem\" data-checked=\"false\"><p>Ein Bild per Drag &amp; Drop einfügen</p></li>",
  "</ul>",
  "<h3>Tastenkürzel</h3>",
  "<ul>",
  "<li><p><code>Strg+N</code> neue Notiz, <code>Strg+K</code> Suche, <code>Strg+Shift+C</code> Checkliste</p></li>",
  "<li><p>Suche mit Filtern: <code>tag:arbeit notebook:\"Projekte\" todo:true created:week</code></p></li>",
  "</ul>",
].join('\n');
