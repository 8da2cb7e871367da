// The task view against the real program: groups, ticking at once, flags
// and due dates, a note changed underneath and an editor save still waiting.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem } from './ui-helpers.mjs';

const pad = (n) => String(n).padStart(2, '0');
const dayFromToday = (n) => {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

const item = (text, { checked = false, due = null, prio = false } = {}) =>
  `<li data-type="taskItem" data-checked="${checked}"${due ? ` data-due="${due}"` : ''}${prio ? ' data-priority="high"' : ''}><p>${text}</p></li>`;
const list = (...items) => `<ul data-type="taskList">${items.join('')}</ul>`;

// The groups shown, each with the texts of its rows.
const shownGroups = (page) =>
  page.locator('.tasks-pane .task-group').evaluateAll((groups) =>
    groups.map((g) => [g.dataset.group, ...Array.from(g.querySelectorAll('.task-text')).map((e) => e.textContent)]),
  );

async function waitGroups(page, want, what) {
  const wanted = JSON.stringify(want);
  let last;
  await waitUntil(async () => JSON.stringify((last = await shownGroups(page))) === wanted, what).catch((err) => {
    throw new Error(`${err.message}; shown: ${JSON.stringify(last)}`);
  });
}

const row = (page, text) => page.locator('.task-row', { has: page.locator('.task-text', { hasText: new RegExp(`^${text}$`) }) });
const stored = async (host, id) => (await host.ipc('get_note', { id })).content;

// The task items of stored note HTML as [text, checked], whatever markup the editor adds.
const itemsOf = (html) =>
  [...html.matchAll(/<li([^>]*)>(.*?)<\/li>/g)].map(([, attrs, inner]) => [
    inner.replace(/<[^>]*>/g, ''),
    /data-checked="true"/.test(attrs),
  ]);
const storedItems = async (host, id) => itemsOf(await stored(host, id));

async function openTasks(host, page, notes) {
  const made = [];
  for (const n of notes) made.push(await host.ipc('create_note', { note: n }));
  // Only these notes' tasks: the welcome note goes to the trash.
  for (const s of await host.ipc('list_notes', { query: {} })) {
    if (!made.some((m) => m.id === s.id)) await host.ipc('trash_note', { id: s.id });
  }
  await page.goto(host.url);
  await navItem(page, 'Aufgaben').click();
  await page.locator('.tasks-pane').waitFor();
  return made;
}

test('ticking moves an item at once, flags and due dates are written into the note', async (t) => {
  const { host, page, errors } = await start(t);
  const nb = await host.ipc('create_notebook', { name: 'Haushalt', stackId: null, spaceId: null });
  const [note, other] = await openTasks(host, page, [
    {
      title: 'Einkauf',
      content: list(item('Milch', { due: dayFromToday(0) }), item('Brot', { due: dayFromToday(-1) }), item('Käse'), item('Butter', { checked: true })),
    },
    { notebookId: nb.id, title: 'Putzen', content: list(item('Fenster', { due: dayFromToday(0) + 'T10:00' })) },
  ]);
  await waitGroups(page, [['overdue', 'Brot'], ['today', 'Fenster', 'Milch'], ['none', 'Käse'], ['done']], 'the groups');
  assert.equal(await page.locator('.tasks-head .count').innerText(), '4 offen');
  assert.equal(await page.locator('.task-group-done .task-group-head').textContent(), 'Erledigt (1) ▸');
  assert.match(await row(page, 'Fenster').locator('.task-meta').innerText(), /Heute 10:00 · Putzen · Haushalt$/);

  // Ticked: in "Erledigt" at once, then stored.
  await row(page, 'Milch').getByRole('checkbox', { name: 'Erledigt' }).click();
  assert.deepEqual(await shownGroups(page), [['overdue', 'Brot'], ['today', 'Fenster'], ['none', 'Käse'], ['done']]);
  assert.equal(await page.locator('.task-group-done .task-group-head').textContent(), 'Erledigt (2) ▸');
  await waitUntil(async () => (await stored(host, note.id)).includes('data-checked="true" data-due="' + dayFromToday(0)), 'the tick');
  await page.locator('.task-group-done .task-group-head').click();
  await waitGroups(page, [['overdue', 'Brot'], ['today', 'Fenster'], ['none', 'Käse'], ['done', 'Milch', 'Butter']], 'the done group');
  await row(page, 'Milch').getByRole('checkbox', { name: 'Als offen markieren' }).click();
  await waitGroups(page, [['overdue', 'Brot'], ['today', 'Fenster', 'Milch'], ['none', 'Käse'], ['done', 'Butter']], 'Milch back');

  // Flag and due date.
  await row(page, 'Käse').getByRole('button', { name: 'Hohe Priorität' }).click();
  await waitUntil(async () => (await stored(host, note.id)).includes('data-priority="high"><p>Käse'), 'the flag');
  await row(page, 'Käse').getByRole('button', { name: 'Fälligkeit' }).click();
  const dialog = page.getByRole('dialog', { name: 'Fälligkeit der Aufgabe' });
  await dialog.getByRole('button', { name: 'Morgen' }).click();
  assert.equal(await dialog.getByLabel('Datum').inputValue(), dayFromToday(1));
  await dialog.getByRole('button', { name: 'Übernehmen' }).click();
  await waitGroups(page, [['overdue', 'Brot'], ['today', 'Fenster', 'Milch'], ['tomorrow', 'Käse'], ['done', 'Butter']], 'Käse tomorrow');
  await row(page, 'Käse').getByRole('button', { name: 'Fälligkeit' }).click();
  await dialog.getByRole('button', { name: 'Entfernen' }).click();
  await waitGroups(page, [['overdue', 'Brot'], ['today', 'Fenster', 'Milch'], ['none', 'Käse'], ['done', 'Butter']], 'Käse without a date');
  await waitUntil(async () => !(await stored(host, note.id)).includes(`data-due="${dayFromToday(1)}"`), 'the due removed');

  // The notebook filter.
  await page.getByLabel('Notizbuch filtern').selectOption({ label: 'Haushalt' });
  await waitGroups(page, [['today', 'Fenster']], 'the filtered groups');
  assert.equal(await page.locator('.tasks-head .count').innerText(), '1 offen');
  assert.match(await row(page, 'Fenster').locator('.task-meta').innerText(), /Putzen$/);
  assert.ok((await stored(host, other.id)).includes('data-checked="false"'));
  assert.deepEqual(errors, []);
});

test('a tick after the note changed underneath changes no other item; a waiting editor save goes first', async (t) => {
  const { host, page, errors } = await start(t);
  const [note] = await openTasks(host, page, [{ title: 'Liste', content: list(item('Eins'), item('Zwei')) }]);
  await waitGroups(page, [['none', 'Eins', 'Zwei']], 'the items');

  // Another item arrives in front of them without the page knowing.
  await host.ipc('update_note', { id: note.id, patch: { content: list(item('Neu'), item('Eins'), item('Zwei')) } });
  await row(page, 'Zwei').getByRole('checkbox', { name: 'Erledigt' }).click();
  await waitGroups(page, [['none', 'Neu', 'Eins', 'Zwei']], 'the reloaded items');
  assert.equal(await stored(host, note.id), list(item('Neu'), item('Eins'), item('Zwei')));
  // Ticked again, the right one changes.
  await row(page, 'Zwei').getByRole('checkbox', { name: 'Erledigt' }).click();
  await waitUntil(
    async () => JSON.stringify(await storedItems(host, note.id)) === JSON.stringify([['Neu', false], ['Eins', false], ['Zwei', true]]),
    'the tick of Zwei',
  );

  // Typed into the note in the editor, then ticked before the editor saved.
  await row(page, 'Eins').locator('.task-main').click();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  await waitUntil(async () => (await page.locator('.editor-pane .ProseMirror').innerText()).includes('Neu'), 'the editor');
  await page.locator('.editor-pane .ProseMirror li', { hasText: 'Eins' }).locator('p').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' und zwei');
  await row(page, 'Neu').getByRole('checkbox', { name: 'Erledigt' }).click();
  const want = JSON.stringify([['Neu', true], ['Eins und zwei', false], ['Zwei', true]]);
  await waitUntil(async () => JSON.stringify(await storedItems(host, note.id)) === want, 'the typed text and the tick').catch(
    async (err) => {
      throw new Error(`${err.message}; stored: ${await stored(host, note.id)}`);
    },
  );
  await waitGroups(page, [['none', 'Eins und zwei'], ['done']], 'the groups after both');
  assert.equal(await textOf(page, '.task-row.selected .task-text').then((t) => t.length), 1);

  // A change typed into the very item being ticked: reloaded, not applied.
  await page.locator('.editor-pane .ProseMirror li', { hasText: 'Eins und zwei' }).locator('p').click();
  await page.keyboard.press('End');
  await page.keyboard.type('!');
  await row(page, 'Eins und zwei').getByRole('checkbox', { name: 'Erledigt' }).click();
  await waitGroups(page, [['none', 'Eins und zwei!'], ['done']], 'the item with its new text');
  // The list ticks at once; the program's answer comes after.
  const ticked = JSON.stringify([['Neu', true], ['Eins und zwei!', false], ['Zwei', true]]);
  await waitUntil(async () => JSON.stringify(await storedItems(host, note.id)) === ticked, 'the stored items').catch(async (err) => {
    throw new Error(`${err.message}; stored: ${JSON.stringify(await storedItems(host, note.id))}`);
  });
  await page.waitForTimeout(700);
  assert.deepEqual(await storedItems(host, note.id), [['Neu', true], ['Eins und zwei!', false], ['Zwei', true]]);
  assert.deepEqual(errors, []);
});

// Another device's change pulled after the tick read the note and before it
// wrote it: the note keeps the pulled text, the ticked one becomes a
// conflict copy beside it, and the page says so.
test('a tick while a pull lands keeps the pulled text and the tick as a conflict copy', async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  const account = { server: server.base, email: 'tick@example.org', password: 'geheim123' };
  await host.ipc('account_login', { ...account, register: true });
  const other = await startHost();
  cleanup(t, () => other.stop());
  await other.ipc('account_login', { ...account, register: false });
  const [note] = await openTasks(host, page, [{ title: 'Liste', content: list(item('Eins'), item('Zwei')) }]);
  await host.ipc('sync_now');
  await other.ipc('sync_now');
  await waitGroups(page, [['none', 'Eins', 'Zwei']], 'the items');

  const pulled = list(item('Eins'), item('Zwei'), item('Drei vom Telefon'));
  let raced = false;
  await page.route('**/__ipc/get_note', async (route) => {
    const response = await route.fetch();
    if (!raced && route.request().postDataJSON()?.id === note.id) {
      raced = true;
      await other.ipc('update_note', { id: note.id, patch: { content: pulled } });
      await other.ipc('sync_now');
      await host.ipc('sync_now');
    }
    await route.fulfill({ response });
  });
  const updates = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__ipc/update_note')) updates.push(r.postDataJSON());
  });
  const answered = page.waitForResponse((r) => r.url().endsWith('/__ipc/update_note'));
  await row(page, 'Eins').getByRole('checkbox', { name: 'Erledigt' }).click();
  await answered;
  assert.ok(raced);
  assert.equal(await stored(host, note.id), pulled);
  await page.locator('.toast', { hasText: '„Liste“ wurde inzwischen an anderer Stelle geändert oder gelöscht. Dein Text steht in „Liste (Konflikt vom ' }).waitFor();
  assert.equal(updates.length, 1);
  assert.deepEqual(updates[0].base, { content: list(item('Eins'), item('Zwei')) });
  const copies = (await host.ipc('list_notes', { query: { limit: 100 } })).filter((n) => n.id !== note.id);
  assert.equal(copies.length, 1);
  assert.match(copies[0].title, /^Liste \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
  assert.deepEqual(await storedItems(host, copies[0].id), [['Eins', true], ['Zwei', false]]);
  // The list shows the note as stored, and the copy's items.
  await waitGroups(page, [['none', 'Eins', 'Zwei', 'Drei vom Telefon', 'Zwei'], ['done']], 'the reloaded items');
  // Both reach the other device.
  await host.ipc('sync_now');
  await other.ipc('sync_now');
  assert.equal(await stored(other, note.id), pulled);
  assert.deepEqual(await storedItems(other, copies[0].id), [['Eins', true], ['Zwei', false]]);
  assert.deepEqual(errors, []);
});
