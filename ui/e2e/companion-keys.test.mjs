// Keys typed one by one into the companion (served by a real pelvarix-server)
// while its sync replies come slowly and the machine is busy: another device
// of the account changes the open note, or the owner of a space takes this
// account out of the space the note lies in. Every key the editor showed is
// kept in the browser database (the note, a conflict copy or a version of
// the note), in the order it was typed, and the text the editor ends with is
// the stored text of the note it shows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { DIST, openOwnBrowser, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { navItem, row, shownNote, submitAccountForm } from './ui-helpers.mjs';

const PASSWORD = 'geheim123';
const editorSel = '.editor-pane .ProseMirror';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
// Each sync reply is held back this long, in ms (from, to).
const SLOW_MS = [250, 700];
// Busy loops beside the test.
const LOOPS = Number(process.env.PELVARIX_E2E_LOAD ?? 3);
const PACES = [50, 150, 300];

// Keeps the machine busy until the test ends; a loop also ends once this
// process is gone.
function busyMachine(t) {
  const loops = [];
  const loop = `while kill -0 ${process.pid} 2>/dev/null; do :; done`;
  for (let i = 0; i < LOOPS; i++) loops.push(spawn('sh', ['-c', loop], { stdio: 'ignore' }));
  t.after(() => {
    for (const loop of loops) loop.kill('SIGKILL');
  });
}

// Another device: the server's sync API called directly.
async function device(base, email, register) {
  const call = async (method, path, token, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json', ...(token ? { authorization: 'Bearer ' + token } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const { token } = await call('POST', register ? '/api/auth/register' : '/api/auth/login', null, { email, password: PASSWORD });
  let since = 0;
  const records = new Map();
  const sync = async (changes = {}) => {
    const answer = await call('POST', '/api/sync', token, { since, changes: { ...EMPTY, ...changes }, merge: true });
    for (const [kind, list] of Object.entries(changes)) {
      for (const r of list) {
        const rev = answer.accepted?.[kind]?.[r.id];
        if (typeof rev !== 'number') continue;
        const rec = { ...r, rev };
        delete rec.baseRev;
        records.set(kind + '/' + r.id, rec);
      }
    }
    // A refused push answers the server's version of the record.
    for (const set of [answer.changes, answer.stale ?? {}]) {
      for (const [kind, list] of Object.entries(set)) for (const r of list) records.set(kind + '/' + r.id, r);
    }
    since = answer.rev;
    return answer;
  };
  return { call: (method, path, body) => call(method, path, token, body), sync, record: (kind, id) => records.get(kind + '/' + id) };
}

// A record as pushed over the one this device holds.
function pushed(held, changes) {
  const rec = { ...held, ...changes, updatedAt: Date.now(), baseRev: held.rev ?? 0 };
  delete rec.rev;
  return rec;
}

// The companion page, served through a loopback route that holds every
// sync reply a while, signed up as `email`.
async function companion(t, server, email) {
  const { page, errors } = await openOwnBrowser(t, 'pelvarix-keys-');
  await page.route('**/api/sync', async (route) => {
    const response = await route.fetch().catch(() => null);
    if (!response) return route.abort('connectionreset').catch(() => undefined);
    const [lo, hi] = SLOW_MS;
    await new Promise((r) => setTimeout(r, lo + Math.random() * (hi - lo)));
    await route.fulfill({ response }).catch(() => undefined);
  });
  await page.goto(server.base + '/');
  await page.waitForSelector('.app');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, server, email, PASSWORD);
  await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await navItem(page, 'Alle Notizen').click();
  return { page, errors };
}

const syncButton = (page) => page.locator('.sidebar .sync-btn');

// Starts a round of the page (the button, or the round running already).
async function pageSync(page) {
  await waitUntil(async () => !(await syncButton(page).getAttribute('data-state')).startsWith('sync'), 'the round before');
  await syncButton(page).click();
  await waitUntil(async () => !(await syncButton(page).getAttribute('data-state')).startsWith('sync'), 'the round');
}

// The notes (not deleted) and versions the browser database holds.
function stored(page) {
  return page.evaluate(async () => {
    const db = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tarvellon');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const all = (store) =>
      new Promise((resolve) => {
        const req = db.transaction(store).objectStore(store).getAll();
        req.onsuccess = () => resolve(req.result);
      });
    const notes = (await all('notes')).filter((n) => !n.deleted);
    const versions = await all('versions');
    db.close();
    return { notes, versions };
  });
}

const plain = (html) =>
  html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&');

// Words in several scripts, each one made unique by its number.
const WORDS = ['hier', 'שלום', 'سلام', 'नमस्ते', '你好', 'und', 'こんにちは', 'weiter'];
const wordAt = (i) => WORDS[i % WORDS.length] + String(Math.floor(i / WORDS.length));

// Types words key by key into the focused editor, one key every `pace` ms
// and a pause after every second word: two words, then on while `during()`
// runs, then two words more. Answers the words typed.
async function typeAcross(page, pace, during) {
  const words = [];
  const typeWord = async () => {
    const word = wordAt(words.length);
    words.push(word);
    for (const key of [...(' ' + word)]) {
      await page.keyboard.type(key);
      await new Promise((r) => setTimeout(r, pace));
    }
    // A pause after every second word lets the autosave go out meanwhile.
    if (words.length % 2 === 0) await new Promise((r) => setTimeout(r, 650 + Math.random() * 300));
  };
  for (let i = 0; i < 2; i++) await typeWord();
  let done = false;
  let failed = null;
  const running = Promise.resolve()
    .then(during)
    .then(
      () => (done = true),
      (err) => (failed = err),
    );
  while (!done) {
    if (failed) throw failed;
    if (words.length > 400) throw new Error('the change never came: ' + words.join(' '));
    await typeWord();
  }
  if (failed) throw failed;
  await running;
  for (let i = 0; i < 2; i++) await typeWord();
  return words;
}

// Every word typed is stored whole in the note, a copy or a version, the
// words of the shown note in the order typed, and the editor shows the
// stored text of its note.
async function assertKept(page, words) {
  await page.evaluate(() => window.__pelvarixFlush?.());
  await pageSync(page);
  await page.evaluate(() => window.__pelvarixFlush?.());
  const shown = await shownNote(page);
  const editor = (await textOf(page, editorSel)).join('\n');
  const { notes, versions } = await stored(page);
  const note = notes.find((n) => n.id === shown.id);
  assert.ok(note, `the shown note ${shown.id} is stored`);
  assert.equal(editor.replace(/\s+/g, ''), note.text.replace(/\s+/g, ''), 'the editor shows the stored text');
  const texts = [...notes.map((n) => ` ${n.text} `), ...versions.map((v) => ` ${plain(v.content)} `)];
  const missing = words.filter((w) => !texts.some((s) => s.replace(/\s+/g, ' ').includes(` ${w} `)));
  assert.deepEqual(missing, [], `typed: ${words.join(' ')}\nstored:\n${texts.join('\n')}`);
  const at = words.map((w) => ` ${note.text.replace(/\s+/g, ' ')} `.indexOf(` ${w} `)).filter((i) => i >= 0);
  assert.deepEqual(at, [...at].sort((a, b) => a - b), 'the words of the note in the order typed');
}

// Opens the note and puts the caret at the end of its text.
async function openAtEnd(page, title) {
  await row(page, title).click();
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
}

for (const pace of PACES) {
  test(`keys at ${pace} ms while another device changes the open note, sync replies slow`, async (t) => {
    const server = await startServer(t, { args: ['--static', DIST] });
    busyMachine(t);
    const email = `anna${pace}@example.org`;
    const { page, errors } = await companion(t, server, email);
    const other = await device(server.base, email, false);
    const t0 = Date.now();
    const at = { createdAt: t0, updatedAt: t0, deleted: false, baseRev: 0 };
    const nb = { id: `kb${pace}`, name: 'Unterwegs', stackId: null, isDefault: false, spaceId: null, ...at };
    const start = '<p>Anfang שלום سلام नमस्ते 你好</p><p>Text</p>';
    const note = { id: `kn${pace}`, notebookId: nb.id, title: 'Zugleich', content: start, text: '', tagIds: [],
      pinned: false, reminderAt: null, reminderDone: false, trashedAt: null, sourceUrl: null, shareToken: null, ...at }; // prettier-ignore
    await other.sync({ notebooks: [nb], notes: [note] });
    await waitUntil(async () => {
      await pageSync(page);
      return (await stored(page)).notes.some((n) => n.id === note.id);
    }, 'the note in the page');
    await openAtEnd(page, 'Zugleich');

    const words = await typeAcross(page, pace, async () => {
      for (let i = 1; i <= 3; i++) {
        // Pushed over the newest text until the server takes it.
        await waitUntil(async () => {
          await other.sync();
          const held = other.record('notes', note.id);
          const content = held.content.replace(/^<p>[^<]*<\/p>/, `<p>Dort ${i} שלום سلام नमस्ते 你好</p>`);
          const answer = await other.sync({ notes: [pushed(held, { content })] });
          return !(answer.stale?.notes?.length > 0);
        }, `the change ${i} on the server`);
        // The page's round has taken the change in. The live channel starts
        // it; one that came while a round ran waits for the next, which the
        // page starts when it is back online (the focus stays in the editor).
        let asked = Date.now();
        await waitUntil(async () => {
          const { notes, versions } = await stored(page);
          const texts = [...notes.map((n) => n.content), ...versions.map((v) => v.content)];
          if (texts.some((c) => c.includes(`Dort ${i} `))) return true;
          if (Date.now() - asked > 4000) {
            asked = Date.now();
            await page.evaluate(() => window.dispatchEvent(new Event('online')));
          }
          return false;
        }, `the change ${i} in the page`);
      }
    });
    await assertKept(page, words);
    assert.deepEqual(errors, []);
  });

  test(`keys at ${pace} ms while this account is taken out of the note's space, sync replies slow`, async (t) => {
    const server = await startServer(t, { args: ['--static', DIST] });
    busyMachine(t);
    const email = `anna${pace}@example.org`;
    const owner = await device(server.base, `olga${pace}@example.org`, true);
    const { page, errors } = await companion(t, server, email);
    const space = await owner.call('POST', '/api/spaces', { name: 'Team' });
    await owner.call('POST', `/api/spaces/${space.id}/members`, { email });
    const t0 = Date.now();
    const at = { createdAt: t0, updatedAt: t0, deleted: false, baseRev: 0 };
    const nb = { id: `kb${pace}`, name: 'Gemeinsam', stackId: null, isDefault: false, spaceId: space.id, ...at };
    const note = { id: `ks${pace}`, notebookId: nb.id, title: 'Unterwegs', content: '<p>alt שלום سلام नमस्ते 你好</p>',
      text: '', tagIds: [], pinned: false, reminderAt: null, reminderDone: false, trashedAt: null, sourceUrl: null,
      shareToken: null, ...at }; // prettier-ignore
    await owner.sync({ notebooks: [nb], notes: [note] });
    await waitUntil(async () => {
      await pageSync(page);
      return (await stored(page)).notes.some((n) => n.id === note.id);
    }, 'the space note in the page');
    await openAtEnd(page, 'Unterwegs');

    const words = await typeAcross(page, pace, async () => {
      await owner.call('DELETE', `/api/spaces/${space.id}/members/${encodeURIComponent(email)}`);
      await waitUntil(async () => !(await stored(page)).notes.some((n) => n.id === note.id), 'the note gone from the page');
      await waitUntil(async () => (await shownNote(page)).id !== note.id, 'the pane on the copy');
    });
    assert.notEqual((await shownNote(page)).id, note.id);
    await assertKept(page, words);
    assert.deepEqual(errors, []);
  });
}
