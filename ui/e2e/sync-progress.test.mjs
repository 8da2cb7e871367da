// The sync round's progress in the sidebar: "sync-progress" events through
// the dev host's event stream, and a real round of the program against a
// real pelvarix-server that the page follows while it runs.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { cleanup, start, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';

const EMAIL = 'fortschritt@example.org';
const PASSWORD = 'geheim123';
const label = (page) => page.locator('.sidebar .sync-btn .sync-label').textContent();

const progress = (p) => ({ phase: 'records', sent: 0, received: 0, receivedTotal: null, file: 0, files: 0, done: false, ...p });

test('the sidebar shows the progress events of a round and its state once done', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.sidebar .sync-btn');
  const cases = [
    [progress({ received: 1200 }), 'Synchronisiere… 1.200 Einträge empfangen'],
    [progress({ received: 1200, receivedTotal: 100000 }), 'Synchronisiere… 1.200 von 100.000 Einträgen empfangen'],
    [progress({ phase: 'files', received: 5, file: 3, files: 12 }), 'Synchronisiere… Dateien 3 von 12'],
  ];
  const idle = await label(page);
  for (const [payload, text] of cases) {
    await host.emit('sync-progress', payload);
    await waitUntil(async () => (await label(page)) === text, text);
  }
  await host.emit('sync-progress', progress({ phase: 'files', file: 12, files: 12, done: true }));
  await waitUntil(async () => (await label(page)) === idle, 'the label before the round');
  assert.deepEqual(errors, []);
});

test('a long progress label is shown whole in the sidebar', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.sidebar .sync-btn');
  const cases = [
    [progress({ sent: 2000, received: 20000, receivedTotal: 100000 }), 'Synchronisiere… 2.000 Einträge gesendet, 20.000 von 100.000 Einträgen empfangen'],
    [progress({ phase: 'files', file: 1200, files: 12000 }), 'Synchronisiere… Dateien 1.200 von 12.000'],
  ];
  for (const width of [1280, 900]) {
    await page.setViewportSize({ width, height: 800 });
    for (const [payload, text] of cases) {
      await host.emit('sync-progress', payload);
      await waitUntil(async () => (await label(page)) === text, text);
      const box = await page.evaluate(() => {
        const r = (el) => {
          const b = el.getBoundingClientRect();
          return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
        };
        const el = document.querySelector('.sidebar .sync-btn .sync-label');
        return {
          cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
          label: r(el),
          sidebar: r(document.querySelector('.sidebar')),
          settings: r(document.querySelector('.sidebar-bottom [aria-label="Einstellungen"]')),
        };
      });
      const detail = `${width} px, ${text}: ${JSON.stringify(box)}`;
      assert.ok(!box.cut, detail);
      assert.ok(box.label.left >= box.sidebar.left && box.label.right <= box.sidebar.right, detail);
      assert.ok(box.label.bottom <= box.sidebar.bottom, detail);
      assert.ok(box.label.right <= box.settings.left, `beside the settings button: ${detail}`);
    }
  }
  await host.emit('sync-progress', progress({ phase: 'files', file: 1, files: 1, done: true }));
  assert.deepEqual(errors, []);
});

test("a real round's progress reaches the page while it runs", async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  const other = await startHost();
  cleanup(t, () => other.stop());
  await other.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: true });
  for (let i = 0; i < 300; i++) await other.ipc('create_note', { note: { title: `Notiz ${i}`, content: '<p>x</p>' } });
  await other.ipc('sync_now');

  await page.goto(host.url);
  await page.waitForSelector('.sidebar .sync-btn');
  // Every label the button shows, in order.
  await page.evaluate(() => {
    const seen = [];
    window.__syncLabels = seen;
    const button = document.querySelector('.sidebar .sync-btn');
    new MutationObserver(() => {
      const text = button.querySelector('.sync-label')?.textContent ?? '';
      if (seen[seen.length - 1] !== text) seen.push(text);
    }).observe(button, { subtree: true, childList: true, characterData: true });
  });
  // The program's login runs its first round itself; the page did not start it.
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: false });
  await waitUntil(async () => (await host.ipc('list_notes', { query: { limit: 1000 } })).length >= 300, 'the pulled notes');
  await waitUntil(
    async () => (await page.evaluate(() => window.__syncLabels)).some((s) => s.startsWith('Synchronisiere…')),
    'a progress label',
  );
  await waitUntil(async () => !(await label(page)).startsWith('Synchronisiere…'), 'the end of the round');
  t.diagnostic(`labels: ${JSON.stringify(await page.evaluate(() => window.__syncLabels))}`);
  assert.deepEqual(errors, []);
});

const totals = async (page) => (await textOf(page, '.home-totals'))[0] ?? '';
// The note count in the home page's totals line ("Montag, 14. Dezember · 3 Notizen · …").
const homeCount = async (page) => (await totals(page)).split(' · ')[1] ?? '';

test('the home page says that the notes are being loaded during a first pull', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  // The store's count, once it is read.
  const before = await waitUntil(async () => {
    const count = await homeCount(page);
    return /^[\d.]+ Notiz(en)?$/.test(count) ? count : null;
  }, 'the note count');
  const cases = [
    [progress({ firstPull: true }), 'Notizen werden geladen …'],
    [progress({ firstPull: true, received: 1200 }), 'Notizen werden geladen … 1.200 Einträge'],
    [progress({ firstPull: true, received: 1200, receivedTotal: 20000 }), 'Notizen werden geladen … 1.200 von 20.000 Einträgen'],
    [progress({ firstPull: false, received: 1200 }), before],
  ];
  for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    await page.setViewportSize(size);
    for (const [payload, text] of cases) {
      await host.emit('sync-progress', payload);
      await waitUntil(async () => (await homeCount(page)) === text, `${text} at ${size.width}×${size.height}`);
      // No count of tasks while they are still coming in.
      assert.equal(/offene Aufgabe/.test(await totals(page)), !payload.firstPull, await totals(page));
      const box = await page.evaluate(() => {
        const el = document.querySelector('.home-totals');
        const b = el.getBoundingClientRect();
        return { cut: el.scrollWidth > el.clientWidth, left: b.left, right: b.right, width: window.innerWidth };
      });
      assert.ok(!box.cut && box.left >= 0 && box.right <= box.width, `${text} at ${size.width}×${size.height}: ${JSON.stringify(box)}`);
    }
  }
  // After the round the count comes back, also when nothing changed.
  await host.emit('sync-progress', progress({ firstPull: true, received: 5 }));
  await waitUntil(async () => (await homeCount(page)) === 'Notizen werden geladen … 5 Einträge', 'the pull');
  await host.emit('sync-progress', progress({ firstPull: true, received: 5, receivedTotal: 5, done: true }));
  await waitUntil(async () => (await homeCount(page)) === before, 'the count after the pull');
  assert.deepEqual(errors, []);
});

// Every count and empty text of the recent notes that the home page shows,
// in order, from the start of each page load on (reloads included).
async function recordHome(page) {
  const seen = [];
  await page.exposeFunction('__homeText', (text) => {
    if (seen[seen.length - 1] !== text) seen.push(text);
  });
  await page.addInitScript(() => {
    let last = null;
    const note = () => {
      const totals = document.querySelector('.home-totals');
      if (!totals) return;
      const count = (totals.textContent ?? '').split(' · ')[1] ?? '';
      const text = `${count} | ${document.querySelector('.widget-recent .widget-empty')?.textContent ?? ''}`;
      if (text === last) return;
      last = text;
      window.__homeText(text);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return seen;
}

test("a real first pull shows its progress on the home page, never an empty store", async (t) => {
  const server = await startServer(t);
  const { host, page, errors } = await start(t);
  const other = await startHost();
  cleanup(t, () => other.stop());
  const NOTES = 2500;
  await other.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: true });
  const file = join(other.dir, 'viele.enex');
  const notes = Array.from({ length: NOTES }, (_, i) => `<note><title>Notiz ${i}</title><content><![CDATA[<en-note><div>Text ${i}</div></en-note>]]></content></note>`);
  await writeFile(file, `<?xml version="1.0" encoding="UTF-8"?>\n<en-export>${notes.join('\n')}</en-export>\n`);
  const imported = await other.ipc('import_files', { paths: [file], notebookId: (await other.ipc('create_notebook', { name: 'Archiv' })).id });
  assert.equal(imported.noteIds.length, NOTES);
  await other.ipc('sync_now');
  const all = (await other.ipc('counts')).all;

  const seen = await recordHome(page);
  await page.goto(host.url);
  // Signed out, the first start's note.
  await waitUntil(() => seen.at(-1) === '1 Notiz | ', 'the welcome note');
  seen.push('(Anmeldung)');
  await host.ipc('account_login', { server: server.base, email: EMAIL, password: PASSWORD, register: false });
  const want = `${all.toLocaleString('de-DE')} Notizen`;
  // A page loaded while the pull runs knows it from its start.
  const pulling = await waitUntil(
    () => seen.find((s) => s.startsWith('Notizen werden geladen … ') && / Einträge? \|/.test(s)) ?? (seen.at(-1)?.startsWith(want) ? 'done' : null),
    'the pull or its end',
  );
  if (pulling !== 'done') {
    seen.push('(neu geladen)');
    await page.reload();
  }
  await waitUntil(async () => (await homeCount(page)) === want, want);
  await waitUntil(() => seen.at(-1)?.startsWith(want), `${want} recorded`);
  t.diagnostic(`home: ${JSON.stringify(seen)}`);
  const during = seen.slice(seen.indexOf('(Anmeldung)') + 1);
  assert.ok(during.some((s) => s.startsWith('Notizen werden geladen …')), JSON.stringify(seen));
  assert.ok(!seen.some((s) => /^0 Notizen|Noch keine Notizen\./.test(s)), JSON.stringify(seen));
  assert.deepEqual(errors, []);
});
