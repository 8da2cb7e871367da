// The App root against the real program: reminders, deep links, the first
// note, new notes, dropped files and the page's content-security policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, valuesOf, waitUntil } from './harness.mjs';
import { firstNotebook, navItem, openNoteId, openView, row, waitRows, waitToast } from './ui-helpers.mjs';

const POLICY =
  "default-src 'self'; img-src 'self' att: http://att.localhost https: data: blob:; style-src 'self' " +
  "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost att: http://att.localhost https: wss: ws: " +
  "blob: data:; media-src 'self' att: http://att.localhost blob: data:; worker-src 'self' blob:; script-src " +
  "'self' 'wasm-unsafe-eval' blob:; object-src 'none'; frame-src 'none'";

const openTitle = async (page) => (await valuesOf(page, '.editor-pane .note-title'))[0];

async function waitOpen(page, title) {
  await waitUntil(async () => (await openTitle(page)) === title, `the open note ${title}`).catch(async (err) => {
    throw new Error(`${err.message}; open: ${await openTitle(page)}`);
  });
}

async function waitEvents(host) {
  await waitUntil(async () => (await host.log()).sseClients >= 1, 'the event stream');
}

const toastTexts = (page) => textOf(page, '.toast .toast-text');

test('a due reminder shows its toast, and "Öffnen" opens the note', async (t) => {
  const { host, page, errors } = await start(t);
  const past = Date.now() - 60_000;
  const due = await host.ipc('create_note', { note: { title: 'Zahnarzt', content: '<p>Um 10 Uhr</p>', reminderAt: past } });
  await host.ipc('create_note', { note: { title: '', content: '<p>ohne</p>', reminderAt: past } });
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await row(page, 'Willkommen bei Pelvarix').click();
  await waitOpen(page, 'Willkommen bei Pelvarix');
  await waitEvents(host);

  // The same announcement that the background loop makes.
  const announced = await host.ipc('reminder_check');
  assert.equal(announced.length, 2);
  await waitToast(page, '⏰ Erinnerung: Zahnarzt');
  await waitToast(page, '⏰ Erinnerung: Ohne Titel');
  assert.deepEqual(
    (await host.log()).notifications.map((n) => [n.title, n.body]).sort(),
    [['⏰ Erinnerung', 'ohne'], ['⏰ Zahnarzt', 'Um 10 Uhr']],
  );
  const toast = page.locator('.toast', { hasText: 'Zahnarzt' });
  assert.equal(await toast.getAttribute('class'), 'toast toast-info');
  await toast.locator('.toast-action', { hasText: 'Öffnen' }).click();
  await waitOpen(page, 'Zahnarzt');
  assert.equal(await openNoteId(page), due.id);
  assert.equal(await page.locator('.toast', { hasText: 'Zahnarzt' }).count(), 0);
  // An info toast goes after 4 s.
  await waitUntil(async () => (await toastTexts(page)).length === 0, 'the toasts to go', 6_000);
  assert.deepEqual(errors, []);
});

test('a deep link to an unknown note opens nothing and reports nothing', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await page.goto(`${host.base}/#note=gibt-es-nicht_1`);
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Alle Notizen', 'all notes');
  assert.equal(new URL(page.url()).hash, '');
  await waitRows(page, ['Willkommen bei Pelvarix']);
  await page.waitForTimeout(500);
  // The selection names the unknown id; the first note does not replace it.
  assert.equal(await openNoteId(page), 'gibt-es-nicht_1');
  assert.equal(await page.locator('.editor-pane .note-title').count(), 0);
  assert.equal(await page.locator('.note-row.selected').count(), 0);
  assert.deepEqual(await toastTexts(page), []);
  assert.deepEqual(errors, []);
});

test('the first note of the view, by the chosen sort, opens by itself', async (t) => {
  const { host, page, errors } = await start(t);
  const nb = await host.ipc('create_notebook', { name: 'Reisen', stackId: null, spaceId: null });
  for (const title of ['Mittel', 'Anfang', 'Zuletzt']) {
    await host.ipc('create_note', { note: { notebookId: nb.id, title, content: '' } });
  }
  await page.goto(host.url);
  await page.evaluate(() => localStorage.setItem('tarvellon.sort', JSON.stringify('titleAsc')));
  await page.reload();
  await navItem(page, 'Reisen').click();
  await waitOpen(page, 'Anfang');
  await waitUntil(async () => (await textOf(page, '.note-row.selected .note-row-title'))[0] === 'Anfang', 'the row');

  // Another view keeps the open note.
  await openView(page, 'Alle Notizen');
  await page.waitForTimeout(300);
  assert.equal(await openTitle(page), 'Anfang');
  assert.deepEqual(errors, []);
});

test('a new note from the button or Ctrl+N lands in the notebook, is selected and takes the focus', async (t) => {
  const { host, page, errors } = await start(t);
  const nb = await host.ipc('create_notebook', { name: 'Projekte', stackId: null, spaceId: null });
  await host.ipc('create_note', { note: { notebookId: nb.id, title: 'Plan', content: '<p>Schritte</p>' } });
  await page.goto(host.url);
  await navItem(page, 'Projekte').click();
  await waitOpen(page, 'Plan');

  await page.locator('.sidebar .new-note-main').click();
  await waitUntil(async () => (await openNoteId(page)) !== null && (await openTitle(page)) === '', 'the new note');
  const first = await openNoteId(page);
  assert.equal((await host.ipc('get_note', { id: first })).notebookId, nb.id);
  await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'note-title'), 'the focused title');
  await waitUntil(async () => (await textOf(page, '.note-row.selected .note-row-title'))[0] === 'Ohne Titel', 'the row');
  assert.equal((await textOf(page, '.list-title'))[0], 'Projekte');

  // Ctrl+N from inside the note text of another note.
  await row(page, 'Plan').click();
  await waitOpen(page, 'Plan');
  await page.locator('.editor-pane .ProseMirror').click();
  await page.keyboard.press('Control+n');
  await waitUntil(async () => ![null, first].includes(await openNoteId(page)), 'the second new note');
  const second = await openNoteId(page);
  assert.equal((await host.ipc('get_note', { id: second })).notebookId, nb.id);
  await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'note-title'), 'the focused title');
  const notes = await host.ipc('list_notes', { query: { notebookId: nb.id } });
  assert.equal(notes.length, 3);
  assert.deepEqual(errors, []);
});

// The page importer arrives later; this one makes a note per file through
// the adapter and fails files that end in ".kaputt".
const IMPORTER = `
export async function importFilesGeneric(api, files, notebookId) {
  const noteIds = [];
  const errors = [];
  for (const f of files) {
    if (f.name.endsWith('.kaputt')) {
      errors.push(f.name + ': Importfehler: unlesbar');
      continue;
    }
    const note = await api.createNote({ notebookId, title: f.name, content: '<p>' + (await f.text()) + '</p>', tagIds: [] });
    noteIds.push(note.id);
  }
  return { noteIds, errors };
}
`;

async function dropFiles(page, selector, files) {
  await page.evaluate(
    ({ selector, files }) => {
      const dt = new DataTransfer();
      for (const [name, text] of files) dt.items.add(new File([text], name, { type: 'text/plain' }));
      const target = document.querySelector(selector);
      const init = { dataTransfer: dt, bubbles: true, cancelable: true };
      target.dispatchEvent(new DragEvent('dragenter', init));
      target.dispatchEvent(new DragEvent('dragover', init));
      target.dispatchEvent(new DragEvent('drop', init));
    },
    { selector, files },
  );
}

test('files dropped outside the editor are imported into the current notebook', async (t) => {
  const { host, page, errors } = await start(t);
  await page.route('**/assets/importGeneric-*.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: IMPORTER }),
  );
  const nb = await host.ipc('create_notebook', { name: 'Eingang', stackId: null, spaceId: null });
  await page.goto(host.url);
  await navItem(page, 'Eingang').click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Eingang', 'the notebook');

  await dropFiles(page, '.list-pane', [
    ['erste.txt', 'Eins'],
    ['defekt.kaputt', 'x'],
    ['zweite.txt', 'Zwei'],
    ['auch.kaputt', 'y'],
  ]);
  await waitToast(page, '2 Notizen importiert');
  await waitToast(page, 'defekt.kaputt');
  assert.deepEqual(await toastTexts(page), [
    '2 Notizen importiert',
    'defekt.kaputt: Importfehler: unlesbar\nauch.kaputt: Importfehler: unlesbar',
  ]);
  // One error toast, drawn with its line break.
  assert.equal(await page.locator('.toast.toast-error').count(), 1);
  assert.match(await page.locator('.toast.toast-error .toast-text').innerText(), /unlesbar\nauch\.kaputt/);
  // The overlay went with the drop, the first new note is open.
  assert.equal(await page.locator('.drop-overlay').count(), 0);
  await waitOpen(page, 'erste.txt');
  const notes = await host.ipc('list_notes', { query: { notebookId: nb.id, sort: 'titleAsc' } });
  assert.deepEqual(notes.map((n) => n.title), ['erste.txt', 'zweite.txt']);
  await waitRows(page, ['zweite.txt', 'erste.txt'], 'the imported notes');

  // On the editor the files are the editor's business: no note is imported.
  await dropFiles(page, '.editor-pane .ProseMirror', [['dritte.txt', 'Drei']]);
  await page.waitForTimeout(500);
  assert.equal((await host.ipc('list_notes', { query: {} })).filter((n) => n.title === 'dritte.txt').length, 0);
  assert.deepEqual(errors, []);
});

test('the page is served with the program\'s content-security policy, and it holds', async (t) => {
  const { host, page, errors } = await start(t);
  const response = await page.goto(host.url);
  assert.equal(response.headers()['content-security-policy'], POLICY);
  await page.waitForSelector('.app');
  const blocked = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true';
        document.head.appendChild(s);
      }),
  );
  assert.match(blocked, /^script-src/);
  assert.equal(await page.evaluate(() => window.__inline), undefined);
  // The browser reports the refused script and nothing else.
  await waitUntil(() => errors.length > 0, 'the report');
  assert.equal(errors.length, 1, errors.join('\n'));
  assert.match(errors[0], /Content Security Policy/);
  errors.length = 0;

  // The page itself runs under the policy without a violation.
  await page.reload();
  await page.waitForSelector('.home-pane');
  await openView(page, 'Alle Notizen');
  await waitOpen(page, 'Willkommen bei Pelvarix');
  assert.deepEqual(errors, []);
});
