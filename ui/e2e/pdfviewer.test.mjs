// The PDF viewer in Chromium: marks drawn with the mouse and their stored
// form, zoom, the choices on closing, malformed stored marks, and the marked
// copy drawn back with pdftoppm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { start, textOf, waitUntil } from './harness.mjs';
import { waitToast } from './ui-helpers.mjs';
import { attach, blankPdf } from './ocr-helpers.mjs';

const run = promisify(execFile);
const W = 600;
const H = 800;

// A note with a blank two-page PDF (600 × 800 points), open in the editor.
async function noteWithPdf(t, items = null, name = 'Vertrag.PDF', pages = 2) {
  const ctx = await start(t);
  const { host, page } = ctx;
  const note = await host.ipc('create_note', { note: { title: 'Mit PDF', content: '<p>Siehe Anhang</p>' } });
  await page.goto(host.url);
  await page.locator('#global-search').waitFor();
  const att = await attach(page, note.id, await blankPdf(pages, { width: W, height: H }), name, 'application/pdf');
  // The PDF is not recognised in these tests.
  await host.ipc('set_attachment_recognition', { id: att.id, text: '' });
  if (items) await host.ipc('set_attachment_annotations', { id: att.id, json: JSON.stringify({ version: 1, items }) });
  await page.evaluate((id) => (location.hash = '#note=' + id), note.id);
  return { ...ctx, note, att };
}

async function openViewer(page) {
  await page.getByRole('button', { name: 'Ansehen & markieren' }).click();
  const viewer = page.locator('.pdf-viewer');
  await viewer.locator('.pdf-page[data-page="1"]').waitFor();
  return viewer;
}

// The page's point in PDF user space under a position in the window, as the
// renderer's viewport converts it (rotation 0, scale s).
async function pdfPointAt(page, n, clientX, clientY, s) {
  const box = await page.evaluate((n) => {
    const svg = document.querySelector(`.pdf-page[data-page="${n}"] svg`);
    const r = svg.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, vw: Number(svg.getAttribute('width')), vh: Number(svg.getAttribute('height')) };
  }, n);
  const x = ((clientX - box.left) * box.vw) / box.width;
  const y = ((clientY - box.top) * box.vh) / box.height;
  // The viewport's transform for rotation 0 of the view box [0, 0, W, H],
  // computed in the renderer's order of operations.
  const [cx, cy] = [W / 2, H / 2];
  const m = [1 * s, 0 * s, 0 * s, -1 * s, Math.abs(cx) * s + 0 - 1 * s * cx - 0 * s * cy, Math.abs(cy) * s + 0 - 0 * s * cx - -1 * s * cy];
  const d = m[0] * m[3] - m[1] * m[2];
  return [(x * m[3] - y * m[2] + m[2] * m[5] - m[4] * m[3]) / d, (-x * m[1] + y * m[0] + m[4] * m[1] - m[5] * m[0]) / d];
}

async function pageOrigin(page, n) {
  return page.evaluate((n) => {
    const r = document.querySelector(`.pdf-page[data-page="${n}"] svg`).getBoundingClientRect();
    return { x: Math.ceil(r.left), y: Math.ceil(r.top) };
  }, n);
}

async function drag(page, points) {
  await page.mouse.move(...points[0]);
  await page.mouse.down();
  for (const p of points.slice(1)) await page.mouse.move(...p);
  await page.mouse.up();
}

async function storedAnnotations(host, noteId, attId) {
  const list = await host.ipc('list_attachments', { noteId });
  return list.find((a) => a.id === attId).annotations;
}

test('marks drawn with the mouse are stored in their exact form', async (t) => {
  const { host, page, note, att, errors } = await noteWithPdf(t);
  const viewer = await openViewer(page);
  assert.equal(await viewer.getAttribute('aria-label'), 'Vertrag.PDF');
  assert.equal(await viewer.getByRole('button', { name: 'Speichern' }).isDisabled(), true);
  const o = await pageOrigin(page, 1);

  // Highlight (the default tool); then a drag of two points across does nothing.
  const hl = [[o.x + 100, o.y + 120], [o.x + 140, o.y + 150], [o.x + 260, o.y + 190]];
  await drag(page, hl);
  await drag(page, [[o.x + 300, o.y + 300], [o.x + 302, o.y + 400]]);
  // Ink in the fourth colour.
  await viewer.getByRole('button', { name: 'Freihand zeichnen' }).click();
  await viewer.getByRole('button', { name: 'Farbe Blau' }).click();
  const ink = [[o.x + 100, o.y + 400], [o.x + 130, o.y + 420], [o.x + 170, o.y + 415], [o.x + 200, o.y + 460]];
  await drag(page, ink);
  // A click without movement draws no ink.
  await drag(page, [[o.x + 50, o.y + 50]]);
  // A pinned note.
  await viewer.getByRole('button', { name: 'Notiz anheften' }).click();
  await page.mouse.click(o.x + 400, o.y + 500);
  const prompt = page.getByRole('dialog', { name: 'Notiz anheften' });
  await prompt.locator('input').fill('  Grüße λ  ');
  await prompt.getByRole('button', { name: 'Anheften' }).click();
  await waitUntil(async () => (await viewer.locator('.pdf-page[data-page="1"] .pdf-mark').count()) === 3, 'three marks');

  await viewer.getByRole('button', { name: 'Speichern' }).click();
  await waitToast(page, 'Markierungen gespeichert');
  const stored = await storedAnnotations(host, note.id, att.id);
  const parsed = JSON.parse(stored);
  const ids = parsed.items.map((m) => m.id);
  for (const id of ids) assert.match(id, /^[0-9a-z]{1,8}$/);
  const s = 1.3;
  const expected = {
    version: 1,
    items: [
      { id: ids[0], type: 'highlight', page: 1, a: await pdfPointAt(page, 1, ...hl[0], s), b: await pdfPointAt(page, 1, ...hl[2], s), color: '#ffd400' },
      {
        id: ids[1],
        type: 'ink',
        page: 1,
        points: await Promise.all(ink.map((p) => pdfPointAt(page, 1, ...p, s))),
        color: '#4aa8ff',
        width: 2,
      },
      { id: ids[2], type: 'note', page: 1, at: await pdfPointAt(page, 1, o.x + 400, o.y + 500, s), text: 'Grüße λ', color: '#fff1a8' },
    ],
  };
  assert.equal(stored, JSON.stringify(expected));
  // The corners in points: (100 / 1.3, 800 − 120 / 1.3) and so on.
  assert.ok(Math.abs(parsed.items[0].a[0] - 100 / 1.3) < 1 && Math.abs(parsed.items[0].a[1] - (800 - 120 / 1.3)) < 1);
  assert.equal(await viewer.getByRole('button', { name: 'Speichern' }).isDisabled(), true);

  // Erasing the ink by a click on it.
  await viewer.getByRole('button', { name: 'Markierung entfernen (anklicken)' }).click();
  await page.mouse.click(...ink[1]);
  await waitUntil(async () => (await viewer.locator('.pdf-mark').count()) === 2, 'the ink erased');
  await page.keyboard.press('Control+s');
  await waitUntil(async () => JSON.parse(await storedAnnotations(host, note.id, att.id)).items.length === 2, 'saved with Ctrl+S');
  assert.deepEqual(errors, []);
});

test('zoom changes the scale in steps and draws the marks at it', async (t) => {
  const mark = { id: 'z1', type: 'highlight', page: 1, a: [100, 700], b: [200, 600], color: '#5ad15a' };
  const { page, errors } = await noteWithPdf(t, [mark]);
  const viewer = await openViewer(page);
  const widths = async () => {
    const box = await viewer.locator('.pdf-page[data-page="1"]').boundingBox();
    const rect = await viewer.locator('[data-mark="z1"]').boundingBox();
    return { zoom: (await textOf(page, '.pdf-zoom'))[0], page: Math.round(box.width), mark: Math.round(rect.width) };
  };
  assert.deepEqual(await widths(), { zoom: '100 %', page: 780, mark: 130 });
  await viewer.getByRole('button', { name: 'Vergrößern' }).click();
  await waitUntil(async () => (await widths()).page === 900, 'the page at 1.5');
  assert.deepEqual(await widths(), { zoom: '115 %', page: 900, mark: 150 });
  for (let i = 0; i < 3; i++) await viewer.getByRole('button', { name: 'Verkleinern' }).click();
  await waitUntil(async () => (await widths()).page === 540, 'the page at 0.9');
  assert.deepEqual(await widths(), { zoom: '69 %', page: 540, mark: 90 });
  // Both pages are drawn.
  await waitUntil(
    () => page.evaluate(() => [...document.querySelectorAll('.pdf-page-canvas')].every((c) => c.width > 0 && c.width !== 300)),
    'the pages drawn',
  );
  assert.deepEqual(errors, []);
});

test('closing with unsaved marks: cancel by Escape, backdrop or button, discard, save, and a failed save', async (t) => {
  const { host, page, note, att, errors } = await noteWithPdf(t);
  let viewer = await openViewer(page);
  const o = await pageOrigin(page, 1);
  await drag(page, [[o.x + 50, o.y + 50], [o.x + 150, o.y + 150]]);
  await waitUntil(async () => (await viewer.locator('.pdf-mark').count()) === 1, 'the drawn mark');
  const ask = page.getByRole('dialog', { name: 'Markierungen speichern?' });

  // Escape asks; Escape in the question cancels it and the viewer stays.
  await page.keyboard.press('Escape');
  await ask.waitFor();
  assert.equal((await textOf(page, '.modal-body p'))[0], 'Du hast Änderungen, die noch nicht gespeichert sind.');
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  assert.equal(await viewer.isVisible(), true);
  // The close button asks; a press on the backdrop cancels.
  await viewer.getByRole('button', { name: 'Schließen (Esc)' }).click();
  await ask.waitFor();
  await page.mouse.click(5, 790);
  await ask.waitFor({ state: 'detached' });
  // "Abbrechen" cancels too.
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Abbrechen' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await viewer.isVisible(), true);
  // "Verwerfen" closes without saving.
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Verwerfen' }).click();
  await viewer.waitFor({ state: 'detached' });
  assert.equal(await storedAnnotations(host, note.id, att.id), null);

  // A failed save keeps the viewer open with its marks.
  viewer = await openViewer(page);
  await drag(page, [[o.x + 60, o.y + 60], [o.x + 160, o.y + 160]]);
  await page.route('**/__ipc/set_attachment_annotations', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Datenbank ist gesperrt') }),
  );
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Speichern' }).click();
  await waitToast(page, 'Datenbank ist gesperrt');
  await ask.waitFor({ state: 'detached' });
  assert.equal(await viewer.isVisible(), true);
  assert.equal(await viewer.locator('.pdf-mark').count(), 1);
  assert.equal(await storedAnnotations(host, note.id, att.id), null);

  // Saving on closing stores the marks and closes.
  await page.unroute('**/__ipc/set_attachment_annotations');
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Speichern' }).click();
  await viewer.waitFor({ state: 'detached' });
  assert.equal(JSON.parse(await storedAnnotations(host, note.id, att.id)).items.length, 1);
  // Without changes the viewer closes at once.
  viewer = await openViewer(page);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
});

// The colour of the pixel at (x, y) in points of a page drawn at 72 dpi.
function pixel(ppm, x, y) {
  const text = ppm.subarray(0, 64).toString('latin1');
  const [, w, h, max] = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(text);
  const header = text.match(/^P6\s+\d+\s+\d+\s+\d+\s/)[0].length;
  assert.equal(Number(max), 255);
  const row = Number(h) - 1 - Math.floor(y);
  const at = header + (row * Number(w) + Math.floor(x)) * 3;
  return [ppm[at], ppm[at + 1], ppm[at + 2]];
}

test('malformed stored marks are skipped; the marked copy shows the highlight', async (t) => {
  const items = [
    { id: 'ok1', type: 'highlight', page: 1, a: [100, 700], b: [300, 600], color: '#ffd400' },
    { id: 'bad1', type: 'highlight', page: 1, a: 'x', b: [1, 2], color: '#ffd400' },
    { id: 'bad2', type: 'ink', page: 1, points: null, color: '#ff6fae', width: 2 },
    { id: 'bad3', type: 'kreis', page: 1, at: [5, 5], color: '#ff6fae' },
    { id: 'bad4', type: 'note', page: 1, at: [5, 5], text: 'x', color: 'gelb' },
    { id: 'far', type: 'highlight', page: 9, a: [1, 1], b: [50, 50], color: '#ffd400' },
    { id: 'nopage', type: 'highlight', page: '1', a: [1, 1], b: [50, 50], color: '#ffd400' },
  ];
  const { host, page, note, att, errors } = await noteWithPdf(t, items);
  const viewer = await openViewer(page);
  await waitUntil(async () => (await viewer.locator('.pdf-mark').count()) === 1, 'the one good mark');
  assert.deepEqual(await viewer.locator('.pdf-mark').evaluateAll((els) => els.map((e) => e.getAttribute('data-mark'))), ['ok1']);

  // A new mark is saved with the malformed ones kept (the one without a
  // numeric page is dropped on reading).
  await viewer.locator('.pdf-page[data-page="2"]').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  const o2 = await pageOrigin(page, 2);
  await drag(page, [[o2.x + 30, o2.y + 30], [o2.x + 90, o2.y + 90]]);
  await viewer.getByRole('button', { name: 'Markierte Kopie' }).click();
  await waitToast(page, '„Vertrag (markiert).pdf“ wurde der Notiz angehängt');
  const saved = JSON.parse(await storedAnnotations(host, note.id, att.id)).items;
  assert.deepEqual(saved.map((m) => m.id).slice(0, 6), ['ok1', 'bad1', 'bad2', 'bad3', 'bad4', 'far']);
  assert.equal(saved.length, 7);
  assert.equal(saved[6].page, 2);

  const copy = (await host.ipc('list_attachments', { noteId: note.id })).find((a) => a.name === 'Vertrag (markiert).pdf');
  assert.ok(copy, 'the copy is a new attachment');
  assert.equal(copy.mime, 'application/pdf');
  assert.equal(copy.recognition, null, 'the copy waits for recognition');
  const file = join(host.dir, 'copy.pdf');
  await writeFile(file, await readFile(join(host.dir, 'data', 'attachments', copy.id)));
  await run('pdftoppm', ['-r', '72', '-f', '1', '-l', '1', file, join(host.dir, 'p1')]);
  const ppm = await readFile(join(host.dir, 'p1-1.ppm'));
  // #ffd400 at 0.35 over white inside the rectangle, white outside it.
  const inside = pixel(ppm, 200, 650);
  assert.ok(Math.abs(inside[0] - 255) <= 3 && Math.abs(inside[1] - 240) <= 4 && Math.abs(inside[2] - 166) <= 4, String(inside));
  assert.deepEqual(pixel(ppm, 400, 650), [255, 255, 255]);
  assert.deepEqual(pixel(ppm, 200, 500), [255, 255, 255]);
  assert.deepEqual(errors, []);
});

test('a note in the trash opens its PDF read-only; pages after the 300th are not shown', async (t) => {
  const mark = { id: 'r1', type: 'note', page: 1, at: [100, 700], text: 'Nur lesen', color: '#fff1a8' };
  const { host, page, note, att, errors } = await noteWithPdf(t, [mark], 'lang.pdf', 350);
  await host.ipc('trash_note', { id: note.id });
  await host.emit('data-changed');
  await page.locator('.trash-banner').waitFor();
  const saves = [];
  page.on('request', (req) => req.url().includes('/__ipc/set_attachment_annotations') && saves.push(req.url()));
  const viewer = await openViewer(page);
  await waitUntil(async () => (await viewer.locator('.pdf-page').count()) === 300, '300 pages');
  assert.deepEqual(await viewer.getByRole('toolbar', { name: 'Werkzeuge' }).getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), [
    'Blättern',
    'Verkleinern',
    'Vergrößern',
  ]);
  assert.equal(await viewer.getByRole('button', { name: 'Speichern' }).count(), 0);
  assert.equal(await viewer.getByRole('button', { name: 'Markierte Kopie' }).count(), 0);
  // The note box is shown but not edited; Ctrl+S saves nothing; Escape closes at once.
  await viewer.locator('[data-mark="r1"]').dblclick();
  assert.equal(await page.getByRole('dialog', { name: 'Notiz bearbeiten' }).count(), 0);
  await page.keyboard.press('Control+s');
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  assert.equal((await host.ipc('list_attachments', { noteId: note.id }))[0].annotations, JSON.stringify({ version: 1, items: [mark] }));
  assert.deepEqual(saves, []);
  assert.deepEqual(errors, []);
});

test('a double click on a pinned note edits it with every tool but the eraser', async (t) => {
  const mark = { id: 'n1', type: 'note', page: 1, at: [100, 700], text: 'Erst', color: '#fff1a8' };
  const { page, errors } = await noteWithPdf(t, [mark]);
  const viewer = await openViewer(page);
  const box = viewer.locator('[data-mark="n1"]');
  await box.waitFor();
  const texts = [
    ['Blättern', 'שלום עולם'],
    ['Markieren (Rechteck ziehen)', 'سلام دنیا'],
    ['Freihand zeichnen', 'नमस्ते दुनिया'],
    ['Notiz anheften', 'こんにちは 世界'],
  ];
  for (const [tool, text] of texts) {
    await viewer.getByRole('button', { name: tool, exact: true }).click();
    await box.dblclick();
    const edit = page.getByRole('dialog', { name: 'Notiz bearbeiten' });
    await edit.waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Notiz anheften' }).count(), 0, tool);
    const field = edit.locator('input');
    await field.press('Control+a');
    await field.press('Backspace');
    await field.pressSequentially(text, { delay: 10 });
    await edit.getByRole('button', { name: 'Übernehmen' }).click();
    await edit.waitFor({ state: 'detached' });
    // The note took the text; nothing else was added.
    await waitUntil(async () => (await box.locator('title').textContent()) === text, `the text from ${tool}`);
    assert.equal(await viewer.locator('.pdf-mark').count(), 1, tool);
  }
  // The eraser takes the note away and edits nothing.
  await viewer.getByRole('button', { name: 'Markierung entfernen (anklicken)', exact: true }).click();
  await box.dblclick();
  await box.waitFor({ state: 'detached' });
  await page.waitForTimeout(300);
  assert.equal(await page.getByRole('dialog', { name: 'Notiz bearbeiten' }).count(), 0);
  assert.equal(await viewer.locator('.pdf-mark').count(), 0);
  assert.deepEqual(errors, []);
});

test('the viewer keeps the keys and the focus; the marked copy goes to the note that owns the PDF', async (t) => {
  const { host, page, note, att, errors } = await noteWithPdf(t);
  const other = await host.ipc('create_note', { note: { title: 'Andere', content: '<p>x</p>' } });
  await host.emit('data-changed');
  await page.locator('.note-row', { hasText: 'Andere' }).waitFor();
  const selected = () => page.evaluate(() => JSON.parse(localStorage.getItem('tarvellon.selected') ?? 'null'));
  const inViewer = () => page.evaluate(() => document.querySelector('.pdf-viewer')?.contains(document.activeElement) === true);
  const noteCount = async () => (await host.ipc('list_notes', { query: {} })).length;
  assert.equal(await selected(), note.id);
  const before = await noteCount();

  const viewer = await openViewer(page);
  assert.equal(await inViewer(), true, 'the focus moves into the viewer');
  // Keys meant for the list and the window do nothing behind the viewer.
  for (const k of ['ArrowDown', 'ArrowUp', 'ArrowDown', 'Delete', 'Control+n', 'Control+k', 'Control+Shift+f']) {
    await page.keyboard.press(k);
  }
  // Tab and Shift+Tab go round inside the viewer.
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inViewer(), true, `Tab ${i + 1} stays inside`);
  }
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Shift+Tab');
    assert.equal(await inViewer(), true, `Shift+Tab ${i + 1} stays inside`);
  }
  await page.keyboard.press('Delete');
  await page.waitForTimeout(500);
  assert.equal(await selected(), note.id);
  assert.equal((await host.ipc('get_note', { id: note.id })).trashedAt, null, 'the note is not trashed');
  assert.equal(await noteCount(), before, 'no new note');
  assert.equal(await page.locator('.app.focus-mode').count(), 0);
  assert.equal(await viewer.isVisible(), true);

  // The selection changes behind the viewer (a reminder, a link): the copy
  // still goes to the note of the PDF. The arrow keys above scrolled the
  // pages smoothly: the page is put in place before its position is read.
  await viewer.locator('.pdf-page[data-page="1"]').evaluate((el) => el.scrollIntoView({ block: 'start' }));
  const o = await pageOrigin(page, 1);
  await drag(page, [[o.x + 50, o.y + 50], [o.x + 150, o.y + 150]]);
  await waitUntil(async () => (await viewer.locator('.pdf-mark').count()) === 1, 'the drawn mark');
  await page.evaluate((id) => (location.hash = '#note=' + id), other.id);
  await waitUntil(async () => (await selected()) === other.id, 'the other note selected');
  await viewer.getByRole('button', { name: 'Markierte Kopie' }).click();
  await waitToast(page, '„Vertrag (markiert).pdf“ wurde der Notiz angehängt');
  const names = async (id) => (await host.ipc('list_attachments', { noteId: id })).map((a) => a.name).sort();
  assert.deepEqual(await names(note.id), ['Vertrag (markiert).pdf', 'Vertrag.PDF']);
  assert.deepEqual(await names(other.id), []);
  assert.equal(JSON.parse(await storedAnnotations(host, note.id, att.id)).items.length, 1);

  // Escape closes it; the keys work again.
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  await page.keyboard.press('Control+n');
  await waitUntil(async () => (await noteCount()) === before + 1, 'Ctrl+N after closing');
  assert.deepEqual(errors, []);
});
