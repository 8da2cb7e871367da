// Keys and a drop right after Ctrl+N in a store of 10,000 generated notes,
// with the program slow to make the note: nothing lands in the note that was
// open, and what was typed ends up in the new note.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { DEVHOST, start, waitUntil } from './harness.mjs';
import { navItem, openNoteId } from './ui-helpers.mjs';

const NOTES = Number(process.env.PELVARIX_NEWNOTE_NOTES ?? 10000);
const DATAGEN = process.env.PELVARIX_DATAGEN ?? join(dirname(DEVHOST), '..', 'datagen', 'pelvarix-datagen');
const CREATE_DELAY_MS = 1500;
const editorSel = '.editor-pane .ProseMirror';

const run = promisify(execFile);

test(`keys typed right after Ctrl+N go to the new note (${NOTES} notes, slow create)`, async (t) => {
  if (!existsSync(DATAGEN)) {
    t.skip(`the data generator is not built (${DATAGEN})`);
    return;
  }
  const { host, page, errors } = await start(t, {}, { prepare: (dataDir) => run(DATAGEN, [dataDir, String(NOTES)]) });
  await page.goto(host.url);
  await page.locator('.app').waitFor();
  await navItem(page, 'Alle Notizen').click();
  await waitUntil(async () => (await openNoteId(page)) !== null, 'the first note open');
  const oldId = await openNoteId(page);
  await page.locator(`.editor-content[data-note-id="${oldId}"]`).waitFor();
  const before = await host.ipc('get_note', { id: oldId });
  const attachmentsBefore = (await host.ipc('list_attachments', { noteId: oldId })).length;
  const countBefore = (await host.ipc('counts')).all;

  // The program takes its time to make a note.
  await page.route('**/__ipc/create_note', async (route) => {
    await new Promise((r) => setTimeout(r, CREATE_DELAY_MS));
    await route.continue();
  });

  const cases = [
    { where: 'the title', focus: () => page.locator('#note-title').click(), keys: ['Schnell getippt'], title: 'Schnell getippt', text: '' },
    { where: 'the text', focus: () => page.locator(editorSel).click(), keys: ['Einkauf', 'Enter', 'Milch'], title: 'Einkauf', text: 'Milch' },
  ];
  for (const c of cases) {
    await page.evaluate((id) => (location.hash = '#note=' + id), oldId);
    await page.locator(`.editor-content[data-note-id="${oldId}"]`).waitFor();
    await waitUntil(async () => (await page.inputValue('#note-title')) === before.title, 'the old note shown');
    await c.focus();
    await page.keyboard.press('End');
    await page.keyboard.press('Control+n');
    // Typed at once, and a PDF dropped on the editor meanwhile.
    for (const k of c.keys) {
      if (k === 'Enter') await page.keyboard.press('Enter');
      else await page.keyboard.type(k);
    }
    await page.locator(editorSel).evaluate((el) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['%PDF-1.4\n'], 'Falsch.pdf', { type: 'application/pdf' }));
      const r = el.getBoundingClientRect();
      const at = { bubbles: true, cancelable: true, dataTransfer: dt, clientX: r.left + 10, clientY: r.top + 10 };
      el.dispatchEvent(new DragEvent('dragover', at));
      el.dispatchEvent(new DragEvent('drop', at));
    });
    await waitUntil(async () => {
      const id = await openNoteId(page);
      return id !== oldId && (await page.locator(`.editor-content[data-note-id="${id}"]`).count()) === 1;
    }, 'the new note open');
    const newId = await openNoteId(page);
    // The new note has the focus once it is open.
    await waitUntil(
      () => page.evaluate(() => document.activeElement?.closest('.editor-content')?.getAttribute('data-note-id') ?? null),
      'the focus in the new note',
    );
    await page.evaluate(() => window.__pelvarixFlush());

    const old = await host.ipc('get_note', { id: oldId });
    assert.equal(old.title, before.title, `the old title after typing in ${c.where}`);
    assert.equal(old.content, before.content, `the old text after typing in ${c.where}`);
    assert.equal((await host.ipc('list_attachments', { noteId: oldId })).length, attachmentsBefore, 'nothing dropped into the old note');
    assert.equal(await page.inputValue('#note-title'), c.title);
    const made = await host.ipc('get_note', { id: newId });
    assert.equal(made.title, c.title);
    assert.equal(made.text.trim(), c.text);
    assert.deepEqual(await host.ipc('list_attachments', { noteId: newId }), []);
  }
  assert.equal((await host.ipc('counts')).all, countBefore + cases.length);
  // Thumbnails of generated attachment rows without files answer 404.
  assert.deepEqual(errors.filter((e) => !/404/.test(e)), []);
});
