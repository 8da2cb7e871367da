// The home view against the real program: the widgets ask for what they
// show, customising, and the scratch pad with edits made elsewhere.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil } from './harness.mjs';
import { navItem } from './ui-helpers.mjs';

const MIN = 60_000;
const pad = (n) => String(n).padStart(2, '0');
const isoDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const dayFromToday = (n) => {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return isoDay(d);
};

const widgetTitles = (page, id) => textOf(page, `.widget-${id} .widget-entry-title`);
const widgetIds = (page) => page.locator('.home-grid .widget').evaluateAll((els) => els.map((e) => e.dataset.widget));

async function waitFor(fn, want, what) {
  const wanted = JSON.stringify(want);
  let last;
  await waitUntil(async () => JSON.stringify((last = await fn())) === wanted, what).catch((err) => {
    throw new Error(`${err.message}; shown: ${JSON.stringify(last)}`);
  });
}

async function openHome(page, host) {
  await page.goto(host.url);
  await page.getByRole('region', { name: 'Startseite' }).waitFor();
}

test('recent notes and open reminders are not crowded out by pinned notes; customising', async (t) => {
  const { host, page, errors } = await start(t);
  const soon = Date.now() + 24 * 60 * MIN;
  for (let i = 1; i <= 10; i++) {
    const n = await host.ipc('create_note', { note: { title: `Angeheftet ${i}`, content: '<p>p</p>', reminderAt: soon + i * MIN } });
    await host.ipc('update_note', { id: n.id, patch: { pinned: true, reminderDone: true } });
  }
  for (const [i, title] of ['Termin 1', 'Termin 2'].entries()) {
    await host.ipc('create_note', { note: { title, content: '<p>t</p>', reminderAt: soon + (100 + i) * MIN } });
  }
  await host.ipc('create_note', {
    note: {
      title: 'Aufgaben',
      content:
        '<ul data-type="taskList">' +
        `<li data-type="taskItem" data-checked="false" data-due="${dayFromToday(-1)}"><p>Gestern fällig</p></li>` +
        `<li data-type="taskItem" data-checked="false" data-due="${dayFromToday(0)}" data-priority="high"><p>Heute fällig</p></li>` +
        `<li data-type="taskItem" data-checked="false" data-due="${dayFromToday(30)}"><p>Später</p></li>` +
        '<li data-type="taskItem" data-checked="true"><p>Erledigt</p></li>' +
        '<li data-type="taskItem" data-checked="false"><p>Ohne Datum</p></li></ul>',
    },
  });
  for (const title of ['Neu 1', 'Neu 2']) await host.ipc('create_note', { note: { title, content: '<p>n</p>' } });
  await openHome(page, host);

  await waitFor(
    () => widgetTitles(page, 'recent'),
    ['Neu 2', 'Neu 1', 'Aufgaben', 'Termin 2', 'Termin 1', 'Angeheftet 10', 'Angeheftet 9', 'Angeheftet 8'],
    'the recent notes',
  );
  await waitFor(() => widgetTitles(page, 'reminders'), ['Termin 1', 'Termin 2'], 'the open reminders');
  assert.equal((await widgetTitles(page, 'pinned')).length, 8);
  assert.deepEqual(await widgetTitles(page, 'tasks'), ['Gestern fällig', 'Heute fällig']);
  assert.equal(await page.locator('.widget-tasks [aria-label="Hohe Priorität"]').count(), 1);
  // Four open items here, and those of the welcome note.
  const open = (await host.ipc('list_task_notes')).reduce((n, tn) => n + tn.content.split('data-checked="false"').length - 1, 0);
  assert.ok(open >= 4);
  assert.match(await page.locator('.home-totals').innerText(), new RegExp(` · 16 Notizen · ${open} offene Aufgaben$`));
  assert.deepEqual(await widgetIds(page), ['scratch', 'recent', 'pinned', 'tasks', 'reminders', 'notebooks', 'tags']);

  // Hiding and showing a widget; the list survives a reload.
  await page.getByRole('button', { name: 'Anpassen' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Zuletzt bearbeitet' }).click();
  assert.deepEqual(await widgetIds(page), ['scratch', 'pinned', 'tasks', 'reminders', 'notebooks', 'tags']);
  await openHome(page, host);
  await page.locator('.widget-tags').waitFor();
  assert.deepEqual(await widgetIds(page), ['scratch', 'pinned', 'tasks', 'reminders', 'notebooks', 'tags']);
  await page.getByRole('button', { name: 'Anpassen' }).click();
  const entry = page.locator('.menu .menu-item', { hasText: 'Zuletzt bearbeitet' });
  assert.equal(await entry.locator('.menu-check').count(), 0);
  await entry.click();
  assert.deepEqual(await widgetIds(page), ['scratch', 'recent', 'pinned', 'tasks', 'reminders', 'notebooks', 'tags']);

  // An entry opens its note in the list of all notes.
  await page.locator('.widget-reminders .widget-entry', { hasText: 'Termin 2' }).click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Alle Notizen', 'all notes');
  await waitUntil(async () => (await page.locator('.editor-pane .note-title').inputValue()) === 'Termin 2', 'the note');
  assert.deepEqual(errors, []);
});

const scratchField = (page) => page.getByRole('textbox', { name: 'Notizblock' });

async function scratchNotes(host) {
  const found = await host.ipc('list_notes', { query: { search: 'intitle:Notizblock' } });
  const notes = [];
  for (const s of found) notes.push(await host.ipc('get_note', { id: s.id }));
  return notes.filter((n) => n.sourceUrl === 'tarvellon:notizblock' && n.trashedAt === null);
}

test('the scratch pad saves its own note, takes over edits made in the editor and elsewhere, and refuses richer content', async (t) => {
  const { host, page, errors } = await start(t);
  const saves = [];
  page.on('request', (req) => {
    if (req.url().includes('/__ipc/update_note') || req.url().includes('/__ipc/create_note')) saves.push(req.url());
  });
  await openHome(page, host);
  const field = scratchField(page);
  await waitUntil(async () => (await field.getAttribute('placeholder')) === 'Schnell etwas notieren…', 'the pad');

  await field.click();
  await page.keyboard.type('Erste Zeile', { delay: 30 });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('x < y & z', { delay: 30 });
  await waitUntil(async () => (await scratchNotes(host)).length === 1 && saves.length >= 2, 'the scratch note');
  const typed = '<p>Erste Zeile</p><p></p><p>x &lt; y &amp; z</p>';
  await waitUntil(async () => (await scratchNotes(host))[0]?.content === typed, 'the whole text saved');
  await page.waitForTimeout(900);
  let [note] = await scratchNotes(host);
  assert.equal(note.title, 'Notizblock');
  assert.equal(note.content, '<p>Erste Zeile</p><p></p><p>x &lt; y &amp; z</p>');
  assert.equal((await scratchNotes(host)).length, 1);

  // Typed into the note in the editor and back home before the editor
  // saved: the pad shows the editor's text.
  await navItem(page, 'Alle Notizen').click();
  await page.locator('.note-row', { hasText: 'Notizblock' }).first().click();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  await waitUntil(async () => (await page.locator('.editor-pane .ProseMirror').innerText()).includes('x < y'), 'the editor');
  await page.locator('.editor-pane .ProseMirror').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' aus dem Editor');
  await navItem(page, 'Startseite').click();
  await waitUntil(async () => (await field.inputValue()) === 'Erste Zeile\n\nx < y & z aus dem Editor', 'the editor text in the pad').catch(
    async (err) => {
      throw new Error(`${err.message}; pad: ${JSON.stringify(await field.inputValue())}`);
    },
  );
  // Typing on keeps both.
  await field.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('!');
  await waitUntil(
    async () => (await host.ipc('get_note', { id: note.id })).content === '<p>Erste Zeile</p><p></p><p>x &lt; y &amp; z aus dem Editor!</p>',
    'the pad save after the editor',
  );

  // Changed elsewhere (another device): taken over while nothing waits.
  await host.ipc('update_note', { id: note.id, patch: { content: '<p>Von woanders</p><p>zweite</p>' } });
  await host.emit('data-changed');
  await waitUntil(async () => (await field.inputValue()) === 'Von woanders\nzweite', 'the text from elsewhere');

  // Richer content: the pad says so and writes nothing.
  const rich = '<p>Titelzeile</p><ul><li><p>Liste</p></li></ul>';
  await host.ipc('update_note', { id: note.id, patch: { content: rich } });
  await host.emit('data-changed');
  await page.locator('.scratch-refused').waitFor();
  assert.match(await page.locator('.scratch-refused').innerText(), /nicht überschrieben/);
  assert.equal(await field.getAttribute('readonly'), '');
  const refusedText = await field.inputValue();
  await field.click();
  await page.keyboard.type('weg');
  // A save the keys had started would be sent by the flush and answered before it resolves.
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(await field.inputValue(), refusedText);
  assert.equal((await host.ipc('get_note', { id: note.id })).content, rich);

  // Plain again: the pad takes it and saves again.
  await host.ipc('update_note', { id: note.id, patch: { content: '<p>Wieder schlicht</p>' } });
  await host.emit('data-changed');
  await waitUntil(async () => (await field.inputValue()) === 'Wieder schlicht', 'the plain text');
  assert.equal(await page.locator('.scratch-refused').count(), 0);

  // Richer content that arrives while the pad waits to save: refused at the save.
  await field.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' dazu');
  await host.ipc('update_note', { id: note.id, patch: { content: rich } });
  await page.locator('.scratch-refused').waitFor();
  await page.waitForTimeout(300);
  assert.equal((await host.ipc('get_note', { id: note.id })).content, rich);
  assert.equal(await field.inputValue(), 'Wieder schlicht dazu');

  // A scratch note in the trash is not found; the next text makes a new one.
  await host.ipc('trash_note', { id: note.id });
  await navItem(page, 'Alle Notizen').click();
  await navItem(page, 'Startseite').click();
  await waitUntil(async () => (await field.getAttribute('placeholder')) === 'Schnell etwas notieren…', 'the pad again');
  assert.equal(await field.inputValue(), '');
  await field.click();
  await page.keyboard.type('Neu');
  await waitUntil(async () => (await scratchNotes(host)).length === 1, 'a new scratch note');
  [note] = await scratchNotes(host);
  await waitUntil(async () => (await host.ipc('get_note', { id: note.id })).content === '<p>Neu</p>', 'its text');
  assert.deepEqual(errors, []);
});

test('the scratch pad joins the flush before closing, and keeps a change from elsewhere it finds when it saves', async (t) => {
  const { host, page, errors } = await start(t);
  await host.ipc('create_note', {
    note: { title: 'Notizblock', content: '<p>Alt</p>', sourceUrl: 'tarvellon:notizblock' },
  });
  await openHome(page, host);
  const field = scratchField(page);
  await waitUntil(async () => (await field.inputValue()) === 'Alt', 'the pad');
  const [note] = await scratchNotes(host);

  // Typed and closed at once: the window's flush sends it and waits for it.
  await field.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' und rasch');
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal((await host.ipc('get_note', { id: note.id })).content, '<p>Alt und rasch</p>');

  // Changed elsewhere without an event while the pad waits to save: both stay.
  await page.keyboard.press('Enter');
  await page.keyboard.type('Hier');
  await host.ipc('update_note', { id: note.id, patch: { content: '<p>Alt und rasch</p><p>Dort</p>' } });
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal((await host.ipc('get_note', { id: note.id })).content, '<p>Alt und rasch</p><p>Dort</p><p>Hier</p>');
  await waitUntil(async () => (await field.inputValue()) === 'Alt und rasch\nDort\nHier', 'the merged text in the pad');
  await page.locator('.toast', { hasText: 'woanders geändert' }).waitFor();
  assert.deepEqual(errors, []);
});

// A change that lands after the pad read the note for its save and before
// the save is written stays in the note; the pad's text is kept as a
// conflict copy, the page says so, and the pad shows the note.
test('the scratch pad keeps a change that lands between its read and its save', async (t) => {
  const { host, page, errors } = await start(t);
  const note = await host.ipc('create_note', {
    note: { title: 'Notizblock', content: '<p>Alt</p>', sourceUrl: 'tarvellon:notizblock' },
  });
  await openHome(page, host);
  const field = scratchField(page);
  await waitUntil(async () => (await field.inputValue()) === 'Alt', 'the pad');

  const landed = '<p>Alt</p><p>Vom Telefon</p>';
  let raced = false;
  await page.route('**/__ipc/get_note', async (route) => {
    const response = await route.fetch();
    if (!raced && route.request().postDataJSON()?.id === note.id) {
      raced = true;
      await host.ipc('update_note', { id: note.id, patch: { content: landed } });
    }
    await route.fulfill({ response });
  });
  const answered = page.waitForResponse((r) => r.url().endsWith('/__ipc/update_note'));
  await field.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Hier');
  await answered;
  assert.ok(raced);
  assert.equal((await host.ipc('get_note', { id: note.id })).content, landed);
  await page.locator('.toast', { hasText: '„Notizblock“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „Notizblock (Konflikt vom ' }).waitFor();
  await waitUntil(async () => (await field.inputValue()) === 'Alt\nVom Telefon', 'the stored text in the pad');
  const copies = (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => n.title.includes('(Konflikt vom'));
  assert.equal(copies.length, 1);
  assert.match(copies[0].title, /^Notizblock \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
  assert.equal((await host.ipc('get_note', { id: copies[0].id })).content, '<p>Alt</p><p>Hier</p>');
  assert.deepEqual(errors, []);
});
