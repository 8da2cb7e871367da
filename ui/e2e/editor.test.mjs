// The editor pane in Chromium against the dev host: autosave, switching
// notes, failed saves, attachments, note links, undo, the trash and tags.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { waitUntil } from './harness.mjs';
import { openNote as openNoteEditor, startWith } from './ui-helpers.mjs';

// A 2 by 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP4z8DwHwyBNBgAAEnICfcD2WTxAAAAAElFTkSuQmCC',
  'base64',
);

const editorSel = '.editor-pane .ProseMirror';

// Records every update_note request with the moment it left the page.
function recordSaves(page) {
  const saves = [];
  page.on('request', (req) => {
    if (req.url().includes('/__ipc/update_note')) saves.push({ at: Date.now(), ...JSON.parse(req.postData() ?? '{}') });
  });
  return saves;
}

// Opens a note through the deep link and waits until the editor shows it.
async function openNote(page, note) {
  await openNoteEditor(page, note);
  const text = note.content.replace(/<[^>]*>/g, '');
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === text, `the text of "${note.title}"`);
}

// The editor takes the focus back in the next frame after a dialog closes.
async function editorFocused(page) {
  await waitUntil(() => page.evaluate(() => document.activeElement?.classList.contains('ProseMirror') ?? false), 'the focus in the editor');
}

const stored = async (host, id) => (await host.ipc('get_note', { id })).content;

// Records, in the page, the patch of every update_note request when it is
// sent; read back with sentSaves.
async function recordSentSaves(page) {
  await page.evaluate(() => {
    const send = window.fetch;
    window.__sentSaves = [];
    window.fetch = (input, init) => {
      if (String(input).includes('/__ipc/update_note')) window.__sentSaves.push(JSON.parse(init.body));
      return send(input, init);
    };
  });
}
const sentSaves = (page) => page.evaluate(() => window.__sentSaves);

// From here on the page's timers run only when the test moves its clock.
async function stopClock(page) {
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
}

// Types `text` key by key, `gap` ms of the page's clock apart.
async function typeSlowly(page, text, gap) {
  for (const [i, key] of [...text].entries()) {
    if (i > 0) await page.clock.runFor(gap);
    await page.keyboard.type(key);
  }
}

// Puts the cursor at the end of the note text.
async function cursorToEnd(page) {
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
}

test('typing saves once, 600 ms after the last key, with the title of the same pause', async (t) => {
  const { host, page, notes, errors } = await startWith(t, [{ title: 'Eins', content: '<p>Start</p>' }]);
  await openNote(page, notes[0]);
  await cursorToEnd(page);
  await recordSentSaves(page);
  // The page's clock, not the machine's speed, sets the pauses between keys.
  await stopClock(page);
  await typeSlowly(page, ' weiter tippen', 120);
  assert.deepEqual(await sentSaves(page), [], 'nothing is sent while typing');
  await page.clock.runFor(599);
  assert.deepEqual(await sentSaves(page), [], 'nothing is sent before 600 ms');
  await page.clock.runFor(1);
  const saves = await sentSaves(page);
  assert.equal(saves.length, 1);
  assert.equal(saves[0].id, notes[0].id);
  assert.deepEqual(Object.keys(saves[0].patch), ['content']);
  assert.equal(saves[0].patch.content, '<p>Start weiter tippen</p>');
  await waitUntil(async () => (await stored(host, notes[0].id)) === '<p>Start weiter tippen</p>', 'the stored text');

  // Text and title changed in one pause travel together.
  await page.keyboard.type('!');
  await page.locator('#note-title').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' neu');
  await page.clock.runFor(599);
  assert.equal((await sentSaves(page)).length, 1);
  await page.clock.runFor(1);
  assert.deepEqual((await sentSaves(page)).slice(1), [
    {
      id: notes[0].id,
      patch: { title: 'Eins neu', content: '<p>Start weiter tippen!</p>' },
      base: { title: 'Eins', content: '<p>Start weiter tippen</p>', shown: { title: 'Eins neu', tagIds: [] } },
    },
  ]);
  await waitUntil(async () => (await host.ipc('get_note', { id: notes[0].id })).title === 'Eins neu', 'the stored title');
  assert.deepEqual(errors, []);
});

test('switching notes right after typing saves the change to the note that was left', async (t) => {
  const { host, page, notes } = await startWith(t, [
    { title: 'A', content: '<p>aaa</p>' },
    { title: 'B', content: '<p>bbb</p>' },
  ]);
  const saves = recordSaves(page);
  await openNote(page, notes[0]);
  await cursorToEnd(page);
  await page.keyboard.type('X');
  await openNote(page, notes[1]);
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === 'bbb', 'the second note');
  await waitUntil(async () => saves.length === 1, 'the save of the first note');
  assert.equal(saves[0].id, notes[0].id);
  // The request is out; its answer may still be on the way.
  await waitUntil(async () => (await stored(host, notes[0].id)) === '<p>aaaX</p>', 'the stored first note');
  assert.equal(await stored(host, notes[1].id), '<p>bbb</p>');

  // Keys typed while the next note is still loading belong to the note shown:
  // the first note's text is held back until the key is in.
  let release;
  const typed = new Promise((r) => (release = r));
  await page.route('**/__ipc/get_note', async (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    if (body.id === notes[0].id) await typed;
    await route.continue();
  });
  await cursorToEnd(page);
  await page.evaluate((id) => {
    location.hash = 'note=' + id;
  }, notes[0].id);
  await page.keyboard.type('Y');
  release();
  await page.waitForSelector(`.editor-content[data-note-id="${notes[0].id}"]`);
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === 'aaaX', 'the first note again');
  await waitUntil(async () => (await stored(host, notes[1].id)) === '<p>bbbY</p>', 'the keys saved to the second note');
  // Whatever the page still holds goes out now.
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(await stored(host, notes[0].id), '<p>aaaX</p>');
});

test('a failed save is sent again with the next save, and the page flushes on request', async (t) => {
  const { host, page, notes } = await startWith(t, [{ title: 'Fehler', content: '<p>x</p>' }]);
  const saves = recordSaves(page);
  let failNext = true;
  await page.route('**/__ipc/update_note', async (route) => {
    if (failNext) {
      failNext = false;
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Datenbankfehler: simuliert') });
    } else {
      await route.continue();
    }
  });
  await openNote(page, notes[0]);
  await cursorToEnd(page);
  await page.keyboard.type('1');
  await page.locator('.toast-error', { hasText: 'Datenbankfehler: simuliert' }).waitFor();
  assert.equal(await stored(host, notes[0].id), '<p>x</p>');

  // The failed change is not dropped: the flush of the window sends it.
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(await stored(host, notes[0].id), '<p>x1</p>');
  assert.equal(saves.length, 2);

  // A later change sends the whole document again.
  failNext = true;
  // The first message may still be shown, or already gone.
  await page.evaluate(() => document.querySelectorAll('.toast-error').forEach((el) => el.setAttribute('data-seen', '')));
  await page.keyboard.type('2');
  await page.locator('.toast-error:not([data-seen])', { hasText: 'Datenbankfehler: simuliert' }).waitFor();
  await page.keyboard.type('3');
  await waitUntil(async () => (await stored(host, notes[0].id)) === '<p>x123</p>', 'the retried save');

  // The flush waits for the answer of the save (the timer may have sent it first).
  const before = saves.length;
  await page.keyboard.type('4');
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(saves.length, before + 1);
  assert.equal(await stored(host, notes[0].id), '<p>x1234</p>');
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(saves.length, before + 1, 'nothing pending, nothing sent');
});

test('pasted and dropped images become attachments shown through the attachment address', async (t) => {
  const { host, page, notes, errors } = await startWith(t, [{ title: 'Bilder', content: '<p>eins</p><p>zwei</p>' }]);
  await openNote(page, notes[0]);
  await cursorToEnd(page);
  const png = [...PNG];

  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], '', { type: 'image/png' }));
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    document.querySelector('.editor-pane .ProseMirror').dispatchEvent(event);
  }, png);
  await waitUntil(async () => (await page.locator(`${editorSel} img`).count()) === 1, 'the pasted image');
  let atts = await host.ipc('list_attachments', { noteId: notes[0].id });
  assert.deepEqual(
    atts.map((a) => [a.name, a.mime]),
    [['Einfügung.png', 'image/png']],
  );
  const pasted = page.locator(`${editorSel} img`).first();
  assert.equal(await pasted.getAttribute('src'), `/att/${atts[0].id}`);
  assert.equal(await pasted.getAttribute('data-attachment-id'), atts[0].id);
  await waitUntil(() => pasted.evaluate((img) => img.complete && img.naturalWidth === 2), 'the image content');

  // Two files dropped on the first paragraph go in at that place.
  const box = await page.locator(`${editorSel} p`).first().boundingBox();
  await page.evaluate(
    ({ bytes, x, y }) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'a.png', { type: 'image/png' }));
      data.items.add(new File(['Hallo'], 'notiz.txt', { type: 'text/plain' }));
      const target = document.querySelector('.editor-pane .ProseMirror');
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, clientX: x, clientY: y, bubbles: true, cancelable: true }));
    },
    { bytes: png, x: box.x + box.width - 2, y: box.y + box.height / 2 },
  );
  await waitUntil(async () => (await page.locator(`${editorSel} a[data-type="attachment"]`).count()) === 1, 'the dropped files');
  atts = await host.ipc('list_attachments', { noteId: notes[0].id });
  assert.deepEqual(atts.map((a) => a.name).sort(), ['Einfügung.png', 'a.png', 'notiz.txt']);
  const dropped = atts.find((a) => a.name === 'a.png');
  const file = atts.find((a) => a.name === 'notiz.txt');
  assert.equal(await page.locator(`${editorSel} img[data-attachment-id="${dropped.id}"]`).getAttribute('src'), `/att/${dropped.id}`);
  assert.equal(await page.locator(`${editorSel} a[data-type="attachment"]`).textContent(), '📎 notiz.txt');
  // What is typed next goes after the file's link, not into its name.
  await page.keyboard.type(', weiter');
  await waitUntil(
    async () => (await page.locator(`${editorSel} p:has(a[data-type="attachment"])`).textContent()) === '📎 notiz.txt, weiter',
    'the typed text',
  );
  assert.equal(await page.locator(`${editorSel} a[data-type="attachment"]`).textContent(), '📎 notiz.txt');

  // Nothing of the drop reached the window: no note was imported.
  assert.equal((await host.ipc('list_notes', { query: {} })).length, 2);

  await page.evaluate(() => window.__pelvarixFlush());
  const content = await stored(host, notes[0].id);
  for (const a of atts) assert.ok(content.includes(`data-attachment-id="${a.id}"`), content);
  assert.ok(content.includes(`src="att:${dropped.id}"`), content);
  assert.ok(content.includes(`href="att:${file.id}"`), content);
  assert.ok(content.startsWith('<p>eins</p>'), content);
  assert.deepEqual(errors, []);
});

test('"[[" opens the note link picker; the link opens the note', async (t) => {
  const { host, page, notes } = await startWith(t, [
    { title: 'Quelle', content: '<p>Siehe</p>' },
    { title: 'Zielnotiz', content: '<p>Ich bin das Ziel</p>' },
  ]);
  await openNote(page, notes[0]);
  await cursorToEnd(page);

  // Cancelling leaves "[[" in the text.
  await page.keyboard.type(' [[');
  const picker = page.getByRole('dialog', { name: 'Link zu einer Notiz' });
  await picker.waitFor();
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
  await editorFocused(page);
  assert.equal(await page.locator(editorSel).textContent(), 'Siehe [[');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');

  await page.keyboard.type('[[');
  await picker.waitFor();
  // Until the answer for the whole text is in, the list may show an earlier one.
  const answered = page.waitForResponse(
    (res) => res.url().endsWith('/__ipc/list_notes') && (res.request().postData() ?? '').includes('"intitle:Ziel"'),
  );
  await page.keyboard.type('Ziel');
  await answered;
  const options = () => picker.getByRole('option').allTextContents();
  await waitUntil(async () => (await options()).length === 1, 'one option').catch(async (err) => {
    throw new Error(`${err.message}; the open note is not offered: ${JSON.stringify(await options())}`);
  });
  assert.match((await options())[0], /Zielnotiz/);
  await page.keyboard.press('Enter');
  await picker.waitFor({ state: 'detached' });
  await editorFocused(page);
  const link = page.locator(`${editorSel} a[href="note:${notes[1].id}"]`);
  assert.equal(await link.textContent(), 'Zielnotiz');
  assert.equal(await page.locator(editorSel).textContent(), 'Siehe Zielnotiz ');

  await page.evaluate(() => window.__pelvarixFlush());
  assert.ok((await stored(host, notes[0].id)).includes(`href="note:${notes[1].id}"`));

  await link.click();
  await page.waitForSelector(`.editor-content[data-note-id="${notes[1].id}"]`);
  assert.equal(await page.inputValue('#note-title'), 'Zielnotiz');
  assert.equal(await page.locator(editorSel).textContent(), 'Ich bin das Ziel');
  await page.locator('.backlinks .backlink', { hasText: 'Quelle' }).waitFor();
});

test('undo right after opening a note has nothing to undo', async (t) => {
  const { host, page, notes } = await startWith(t, [
    { title: 'Erste', content: '<p>erste</p>' },
    { title: 'Zweite', content: '<p>zweite</p>' },
  ]);
  const saves = recordSaves(page);
  await openNote(page, notes[0]);
  await cursorToEnd(page);
  await page.keyboard.type(' getippt');
  await openNote(page, notes[1]);
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === 'zweite', 'the second note');
  assert.equal(await page.getByRole('button', { name: 'Rückgängig (Strg+Z)' }).isDisabled(), true);
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  // Any change the keys made goes out now.
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(await page.locator(editorSel).textContent(), 'zweite');
  // Only the first note was saved: once, or twice when a slow machine let
  // the typing pause for longer than the save delay.
  assert.ok(saves.length >= 1);
  assert.deepEqual([...new Set(saves.map((s) => s.id))], [notes[0].id]);
  assert.equal(await stored(host, notes[1].id), '<p>zweite</p>');
  assert.equal(await stored(host, notes[0].id), '<p>erste getippt</p>');
});

test('a note in the trash is read-only until it is restored', async (t) => {
  const { host, page, notes } = await startWith(t, [{ title: 'Alt', content: '<p>weg damit</p>' }]);
  await host.ipc('trash_note', { id: notes[0].id });
  const saves = recordSaves(page);
  await openNote(page, notes[0]);
  await page.locator('.trash-banner', { hasText: 'Diese Notiz liegt im Papierkorb.' }).waitFor();
  assert.equal(await page.locator('.toolbar').count(), 0);
  assert.equal(await page.locator(editorSel).getAttribute('contenteditable'), 'false');
  assert.equal(await page.locator('#note-title').getAttribute('readonly'), '');
  assert.equal(await page.locator('.tag-input').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Weitere Aktionen' }).count(), 0);
  assert.equal(await page.getByRole('combobox', { name: 'Notizbuch' }).isDisabled(), true);
  await page.locator(editorSel).click();
  await page.keyboard.type('neu');
  await page.locator('#note-title').click();
  await page.keyboard.type('neu');
  // Any change the keys made goes out now.
  await page.evaluate(() => window.__pelvarixFlush());
  assert.equal(await page.locator(editorSel).textContent(), 'weg damit');
  assert.equal(saves.length, 0);

  await page.getByRole('button', { name: 'Wiederherstellen' }).click();
  await page.locator('.toolbar').waitFor();
  await waitUntil(async () => (await page.locator(editorSel).getAttribute('contenteditable')) === 'true', 'the editable text');
  assert.equal(await page.locator('.trash-banner').count(), 0);
  await cursorToEnd(page);
  await page.keyboard.type('!');
  await waitUntil(async () => (await stored(host, notes[0].id)) === '<p>weg damit!</p>', 'the save after restoring');
});

// The open note's tag field, its chips, and the names of the tags the
// program keeps for the note.
function tagEditor(page, host, noteId) {
  return {
    input: page.getByRole('textbox', { name: 'Tag hinzufügen' }),
    chips: () => page.locator('.tag-editor .tag-chip').allTextContents(),
    tagNames: async () => {
      const tags = await host.ipc('list_tags');
      const note = await host.ipc('get_note', { id: noteId });
      return note.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name);
    },
  };
}

test('tags are added and removed through the tag editor', async (t) => {
  const { host, page, notes } = await startWith(t, [{ title: 'Getaggt', content: '<p>t</p>' }]);
  await host.ipc('create_tag', { name: 'Reise' });
  await page.reload();
  await page.waitForSelector('.app');
  await openNote(page, notes[0]);
  const { input, chips, tagNames } = tagEditor(page, host, notes[0].id);

  await input.click();
  await page.keyboard.type('#Projekt,');
  await waitUntil(async () => JSON.stringify(await chips()) === '["Projekt"]', 'the new chip');
  assert.equal(await input.inputValue(), '');
  assert.deepEqual(await tagNames(), ['Projekt']);

  await page.keyboard.type('rei');
  await page.getByRole('button', { name: '#Reise' }).waitFor();
  await page.keyboard.press('Tab');
  await waitUntil(async () => JSON.stringify(await chips()) === '["Projekt","Reise"]', 'the suggested chip');
  assert.deepEqual(await tagNames(), ['Projekt', 'Reise']);

  await page.keyboard.press('Backspace');
  await waitUntil(async () => JSON.stringify(await chips()) === '["Projekt"]', 'the last chip removed');
  await page.getByRole('button', { name: 'Tag Projekt entfernen' }).click();
  await waitUntil(async () => JSON.stringify(await chips()) === '[]', 'no chips');
  assert.deepEqual(await tagNames(), []);
});

test('a keycap typed into the tag field keeps its number sign', async (t) => {
  const table = JSON.parse(await readFile(new URL('../../tests/fixtures/names.json', import.meta.url), 'utf8'));
  assert.ok(table.keycaps.names.length > 10);
  const { host, page, notes } = await startWith(t, [{ title: 'Tasten', content: '<p>k</p>' }]);
  await openNote(page, notes[0]);
  const { input, chips, tagNames } = tagEditor(page, host, notes[0].id);
  await input.click();
  for (const { what, name, clean } of table.keycaps.names) {
    await page.keyboard.type(name + ',');
    await waitUntil(async () => JSON.stringify(await chips()) === JSON.stringify([clean]), `the chip of ${what}`);
    assert.deepEqual(await tagNames(), [clean], what);
    assert.equal(await input.inputValue(), '', what);
    await page.keyboard.press('Backspace');
    await waitUntil(async () => (await chips()).length === 0, `no chip after ${what}`);
  }
});
