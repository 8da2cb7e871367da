// Small helpers for the sidebar and note-list tests.
import { start, textOf, waitUntil, WAIT_MS } from './harness.mjs';

// The sidebar entry whose label is exactly `label`.
export const navItem = (page, label) =>
  page.locator('.sidebar .nav-item').filter({ has: page.locator('.nav-label', { hasText: new RegExp(`^${escape(label)}$`) }) });

export const row = (page, title) =>
  page.locator('.note-row').filter({ has: page.locator('.note-row-title', { hasText: new RegExp(`^${escape(title)}$`) }) });

function escape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export async function countOf(page, label) {
  const c = navItem(page, label).locator('.nav-count');
  return (await c.count()) === 0 ? null : (await c.textContent()).trim();
}

export const rowTitles = (page) => textOf(page, '.note-row .note-row-title');
export const navLabels = (page) => textOf(page, '.sidebar .nav-item .nav-label');

export async function waitRows(page, titles, what = 'the rows') {
  const want = JSON.stringify(titles);
  await waitUntil(async () => JSON.stringify(await rowTitles(page)) === want, `${what} ${want}`).catch(async (err) => {
    throw new Error(`${err.message}; shown: ${JSON.stringify(await rowTitles(page))}`);
  });
}

// The same titles in any order.
export async function waitRowSet(page, titles, what = 'the rows') {
  const want = JSON.stringify([...titles].sort());
  await waitUntil(async () => JSON.stringify((await rowTitles(page)).sort()) === want, `${what} ${want}`).catch(
    async (err) => {
      throw new Error(`${err.message}; shown: ${JSON.stringify(await rowTitles(page))}`);
    },
  );
}

export async function waitCount(page, label, value) {
  await waitUntil(async () => (await countOf(page, label)) === value, `count ${value} at ${label}`).catch(async (err) => {
    throw new Error(`${err.message}; shown: ${await countOf(page, label)}`);
  });
}

export async function waitToast(page, text) {
  await page.locator('.toast .toast-text', { hasText: text }).first().waitFor({ timeout: WAIT_MS });
}

// Opens the context menu of `target` and presses the entry `label`.
export async function menu(page, target, label) {
  await target.click({ button: 'right' });
  await page.locator('.menu .menu-item', { hasText: label }).first().click();
}

// Answers the open prompt with `text`.
export async function answerPrompt(page, text) {
  const dialog = page.getByRole('dialog');
  await dialog.locator('input').fill(text);
  await dialog.locator('.modal-footer .btn-primary').click();
  await dialog.waitFor({ state: 'detached' });
}

// Confirms the open confirmation; returns its title and message.
export async function confirm(page) {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const title = (await dialog.locator('.modal-title').textContent()).trim();
  const message = (await dialog.locator('.modal-body p').textContent()).trim();
  await dialog.locator('.modal-footer button').last().click();
  await dialog.waitFor({ state: 'detached' });
  return { title, message };
}

export async function openView(page, label, title = label) {
  await navItem(page, label).click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === title, `the view ${title}`);
}

// The seeded store has one notebook; returns its id.
export async function firstNotebook(host) {
  const notebooks = await host.ipc('list_notebooks');
  return notebooks[0].id;
}

// The id of the open note, as the page stores it.
// Opens a note (or the note of this id) by its address and waits for its
// editor.
export async function openNote(page, noteOrId) {
  const id = typeof noteOrId === 'string' ? noteOrId : noteOrId.id;
  await page.evaluate((noteId) => {
    location.hash = 'note=' + noteId;
  }, id);
  await page.waitForSelector(`.editor-content[data-note-id="${id}"]`);
}

export const openNoteId = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('tarvellon.selected') ?? 'null'));

// A note made with Ctrl+N, with a title and a text saved at once; waits for
// its row and answers its id.
export async function newNote(page, title, text) {
  await page.keyboard.press('Control+n');
  await waitUntil(async () => (await textOf(page, '.note-row.selected .note-row-title')).includes('Ohne Titel'), 'the new note');
  await page.locator('#note-title').fill(title);
  await page.locator('.editor-pane .ProseMirror').click();
  await page.keyboard.type(text);
  await page.evaluate(() => window.__pelvarixFlush?.());
  await row(page, title).waitFor();
  return openNoteId(page);
}

// Starts the app with the given notes created first; `notes` holds their records.
export async function startWith(t, notes) {
  const ctx = await start(t);
  const made = [];
  for (const n of notes) made.push(await ctx.host.ipc('create_note', { note: n }));
  await ctx.page.goto(ctx.host.url);
  await ctx.page.waitForSelector('.app');
  return { ...ctx, notes: made };
}

// Fills the settings dialog's account form with the server address opened
// and sends it; returns once the dialog says "Angemeldet".
export async function submitAccountForm(dialog, server, email, password) {
  await dialog.getByLabel('E-Mail').fill(email);
  await dialog.getByLabel(/^Passwort/).fill(password);
  if (!(await dialog.locator('details.settings-server').evaluate((d) => d.open))) {
    await dialog.locator('details.settings-server summary').click();
  }
  await dialog.getByLabel('Sync-Server').fill(server.base);
  await dialog.locator('button[type="submit"]').click();
  await dialog.getByRole('heading', { name: 'Angemeldet' }).waitFor();
}

// The words typed across a change of the open note, key by key: no blank at
// either end, none twice.
const WORDS = ['eins', 'zwei', 'drei', 'vier', 'fuenf', 'sechs', 'sieben', 'acht', 'neun', 'zehn'];
const wordAt = (i) => WORDS[i % WORDS.length] + (i >= WORDS.length ? String(Math.floor(i / WORDS.length)) : '');

// Types words into the focused editor, one key every `pace` ms: `lead`
// words, then on while `during()` runs, until it has finished and `moved()`
// holds (then `onMoved()` runs once), then `after` words more. Answers what
// was typed, each word after a blank; fails when `during()` does, or after
// `most` words.
export async function typeAcross(page, { pace, lead = 2, during, moved, onMoved = async () => {}, after = 2, most = 200 }) {
  let typed = '';
  let word = 0;
  const typeWord = async () => {
    for (const key of ' ' + wordAt(word++)) {
      await page.keyboard.type(key);
      typed += key;
      await new Promise((r) => setTimeout(r, pace));
    }
  };
  while (word < lead) await typeWord();
  let done = false;
  let failed = null;
  const running = Promise.resolve()
    .then(during)
    .then(
      () => (done = true),
      (err) => (failed = err),
    );
  while (!done || !(await moved())) {
    if (failed) throw failed;
    if (word >= most) throw new Error(`typed ${word} words and the note did not move: ${typed}`);
    await typeWord();
  }
  await running;
  await onMoved();
  for (let i = 0; i < after; i++) await typeWord();
  return typed;
}

// The note the editor shows, and whether the focus is in its text.
export const shownNote = (page) =>
  page.evaluate(() => ({
    id: document.querySelector('.editor-content')?.getAttribute('data-note-id') ?? null,
    focused: document.activeElement?.closest('.editor-pane .ProseMirror') != null,
  }));

// Every notice the page shows from now on, kept in window.__notices.
export async function recordNotices(page) {
  await page.evaluate(() => {
    const seen = [];
    window.__notices = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof HTMLElement && n.matches('.toast')) seen.push(n.querySelector('.toast-text')?.textContent ?? '');
        }
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
}
