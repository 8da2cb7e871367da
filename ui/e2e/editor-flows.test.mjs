// The editor pane in Chromium where real focus, keys and drops matter: the
// way from the title into the text, a slow save around a note switch, tags
// changed in quick succession, list actions right after typing, and files
// dropped on the editor after the drag crossed the list.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { start, waitUntil } from './harness.mjs';
import { menu, openNote, row, startWith, waitToast } from './ui-helpers.mjs';

const editorSel = '.editor-pane .ProseMirror';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP4z8DwHwyBNBgAAEnICfcD2WTxAAAAAElFTkSuQmCC';

// Opens a note through the deep link and waits until the pane shows it.
const editorText = (page) => page.locator(editorSel).textContent();
const stored = async (host, id) => (await host.ipc('get_note', { id })).content;

async function waitStored(host, id, content) {
  await waitUntil(async () => (await stored(host, id)) === content, `the stored ${content}`).catch(async (err) => {
    throw new Error(`${err.message}; stored: ${await stored(host, id)}`);
  });
}

test('Enter and Down in the title put the very next key into the text, before an element at the start too', async (t) => {
  const { host, page, notes } = await startWith(t, [
    { title: 'Text', content: '<p>Anfang</p>' },
    { title: 'Linie', content: '<hr><p>danach</p>' },
    { title: 'Bild', content: '<img src="att:fehlt" data-attachment-id="fehlt"><p>danach</p>' },
  ]);
  // Frames come late, as on a busy machine.
  await page.evaluate(() => {
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => setTimeout(() => frame(cb), 400);
  });
  const cases = [
    { note: notes[0], key: 'Enter', typed: 'x', want: '<p>xAnfang</p>' },
    { note: notes[0], key: 'ArrowDown', typed: 'y', want: '<p>yxAnfang</p>' },
    { note: notes[1], key: 'Enter', typed: 'Neu', want: '<p>Neu</p><hr><p>danach</p>' },
    { note: notes[2], key: 'ArrowDown', typed: 'Vor', start: '<p>Vor</p><img', end: '<p>danach</p>' },
  ];
  for (const c of cases) {
    await openNote(page, c.note);
    await page.locator('#note-title').click();
    await page.keyboard.press('End');
    await page.keyboard.press(c.key);
    await page.keyboard.type(c.typed);
    assert.equal(await page.inputValue('#note-title'), c.note.title, `${c.key} in "${c.note.title}"`);
    await page.evaluate(() => window.__pelvarixFlush());
    const content = await stored(host, c.note.id);
    if (c.want) assert.equal(content, c.want);
    else assert.ok(content.startsWith(c.start) && content.endsWith(c.end), content);
  }
  assert.equal(await page.locator(`${editorSel} img`).count(), 1);
});

test('coming back to a note while its save is still under way shows and keeps the saved text', async (t) => {
  const { host, page, notes } = await startWith(t, [
    { title: 'A', content: '<p>aaa</p>' },
    { title: 'B', content: '<p>bbb</p>' },
  ]);
  await page.route('**/__ipc/update_note', async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  });
  await openNote(page, notes[0]);
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' neu');
  await openNote(page, notes[1]);
  await waitUntil(async () => (await editorText(page)) === 'bbb', 'the second note');
  await openNote(page, notes[0]);
  await waitUntil(async () => (await editorText(page)) === 'aaa neu', 'the saved text of the first note');
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('!');
  await waitStored(host, notes[0].id, '<p>aaa neu!</p>');
  assert.equal(await stored(host, notes[1].id), '<p>bbb</p>');
});

test('a typed tag and a chip removed right after both take effect', async (t) => {
  const { host, page } = await start(t);
  const alt = await host.ipc('create_tag', { name: 'Alt' });
  const note = await host.ipc('create_note', { note: { title: 'Tags', content: '<p>t</p>', tagIds: [alt.id] } });
  await page.goto(host.url);
  await page.waitForSelector('.app');
  await openNote(page, note);
  const tagNames = async () => {
    const tags = await host.ipc('list_tags');
    const n = await host.ipc('get_note', { id: note.id });
    return n.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name);
  };
  let previous = 'Alt';
  for (const name of ['Eins', 'Zwei', 'Drei']) {
    await page.locator(`.tag-chip`, { hasText: previous }).waitFor();
    await page.getByRole('textbox', { name: 'Tag hinzufügen' }).click();
    await page.keyboard.type(name);
    // Pressing the chip's button leaves the input, which adds the typed tag.
    await page.getByRole('button', { name: `Tag ${previous} entfernen` }).click();
    await waitUntil(async () => JSON.stringify(await tagNames()) === JSON.stringify([name]), `only the tag ${name}`).catch(
      async (err) => {
        throw new Error(`${err.message}; stored: ${JSON.stringify(await tagNames())}`);
      },
    );
    previous = name;
  }
});

test('duplicating and exporting from the list right after typing include the last words', async (t) => {
  const { host, page, notes } = await startWith(t, [{ title: 'Quelle', content: '<p>Anfang</p>' }]);
  const requests = [];
  page.on('request', (req) => {
    const m = /\/__ipc\/([a-z_]+)/.exec(req.url());
    if (m && ['update_note', 'duplicate_note', 'export_notes'].includes(m[1])) requests.push(m[1]);
  });
  await openNote(page, notes[0]);
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' und Schluss');
  await menu(page, row(page, 'Quelle'), 'Duplizieren');
  await waitToast(page, 'Notiz dupliziert');
  const copy = (await host.ipc('list_notes', { query: {} })).find((n) => n.title === 'Quelle (Kopie)');
  assert.equal(await stored(host, copy.id), '<p>Anfang und Schluss</p>');
  // A slow machine may save part of the typing on its own first; the last
  // save goes before the copy is made.
  assert.equal(requests.at(-1), 'duplicate_note');
  assert.ok(requests.length >= 2 && requests.slice(0, -1).every((r) => r === 'update_note'), requests.join(', '));
  const beforeExport = requests.length;

  await page.waitForSelector(`.editor-content[data-note-id="${copy.id}"]`);
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('!');
  await host.answerDialogs([join(host.dir, 'flush-export.enex')]);
  await menu(page, row(page, 'Quelle (Kopie)'), 'Exportieren als ENEX');
  await waitUntil(async () => requests.includes('export_notes'), 'the export');
  assert.equal(requests.at(-1), 'export_notes');
  const saves = requests.slice(beforeExport, -1);
  assert.ok(saves.length >= 1 && saves.every((r) => r === 'update_note'), requests.join(', '));
  assert.equal(await stored(host, copy.id), '<p>Anfang und Schluss!</p>');
  await waitUntil(async () => (await readFile(join(host.dir, 'flush-export.enex'), 'utf8').catch(() => '')).includes('</en-export>'), 'the export file');
  assert.match(await readFile(join(host.dir, 'flush-export.enex'), 'utf8'), /Anfang und Schluss!/);
});

test('files dropped on the editor after the drag crossed the list are attached, not imported', async (t) => {
  const { host, page, notes } = await startWith(t, [{ title: 'Ziel', content: '<p>Text</p>' }]);
  await openNote(page, notes[0]);
  const overlay = page.locator('.drop-overlay');

  // Drag events at a point go to whatever the window shows there, as in a real drag.
  const dragAt = (type, x, y, related) =>
    page.evaluate(
      ({ type, x, y, png, related }) => {
        const data = new DataTransfer();
        const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
        data.items.add(new File([bytes], 'bild.png', { type: 'image/png' }));
        const target = document.elementFromPoint(x, y);
        const init = { dataTransfer: data, clientX: x, clientY: y, bubbles: true, cancelable: true };
        if (related === null) init.relatedTarget = null;
        target.dispatchEvent(new DragEvent(type, init));
        return target.className;
      },
      { type, x, y, png: PNG, related },
    );
  const centre = async (selector) => {
    const box = await page.locator(selector).first().boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };

  const [lx, ly] = await centre('.list-pane');
  await dragAt('dragover', lx, ly);
  await overlay.waitFor();
  // Leaving the window hides the overlay.
  await dragAt('dragleave', lx, ly, null);
  await overlay.waitFor({ state: 'detached' });

  await dragAt('dragover', lx, ly);
  await overlay.waitFor();
  const [ex, ey] = await centre(`${editorSel} p`);
  const over = await dragAt('dragover', ex, ey);
  assert.doesNotMatch(String(over), /drop-overlay/);
  await overlay.waitFor({ state: 'detached' });
  await dragAt('drop', ex, ey);
  await waitUntil(async () => (await page.locator(`${editorSel} img`).count()) === 1, 'the attached image');
  const atts = await host.ipc('list_attachments', { noteId: notes[0].id });
  assert.deepEqual(
    atts.map((a) => a.name),
    ['bild.png'],
  );
  assert.equal((await host.ipc('list_notes', { query: {} })).length, 2, 'no note was imported');
});
