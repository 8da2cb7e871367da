import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil, valuesOf } from './harness.mjs';

test('a note created through the page is there after a reload', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await page.keyboard.press('Control+n');
  // A new note switches from the home view to all notes and opens it.
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Alle Notizen', 'all notes');
  await waitUntil(async () => (await textOf(page, '.note-row-title')).length === 2, 'two notes');
  assert.ok((await textOf(page, '.note-row.selected .note-row-title')).includes('Ohne Titel'));
  const notes = await host.ipc('list_notes', { query: {} });
  assert.equal(notes.length, 2);

  await page.reload();
  await waitUntil(async () => (await textOf(page, '.note-row-title')).length === 2, 'two notes after the reload');
  assert.deepEqual((await textOf(page, '.note-row-title')).sort(), ['Ohne Titel', 'Willkommen bei Pelvarix']);
  assert.deepEqual(errors, []);
});

test('a "data-changed" event reloads the lists', async (t) => {
  const { host, page } = await start(t);
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await textOf(page, '.note-row-title')).length === 1, 'the seeded note');
  await waitUntil(async () => (await host.log()).sseClients >= 1, 'the event stream');

  await host.ipc('create_note', { note: { title: 'Von außen', content: '<p>Post</p>' } });
  await page.waitForTimeout(300);
  assert.deepEqual(await textOf(page, '.note-row-title'), ['Willkommen bei Pelvarix']);

  await host.emit('data-changed');
  await waitUntil(async () => (await textOf(page, '.note-row-title')).includes('Von außen'), 'the reloaded list');
  // The counts reload on their own, beside the list.
  const count = page.locator('.nav-item', { hasText: 'Alle Notizen' }).locator('.nav-count');
  await waitUntil(async () => (await count.textContent()) === '2', 'the reloaded count');
});

test('the deep link "#note=<id>" opens that note', async (t) => {
  const { host, page } = await start(t);
  const note = await host.ipc('create_note', { note: { title: 'Verlinkte Notiz', content: '<p>Ziel</p>' } });
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await page.goto(`${host.base}/?x=1#note=${note.id}`);
  await waitUntil(async () => (await valuesOf(page, '.editor-pane .note-title'))[0] === 'Verlinkte Notiz', 'the linked note');
  // The home view gave way to all notes, and the fragment is gone.
  assert.equal((await textOf(page, '.list-title'))[0], 'Alle Notizen');
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(new URL(page.url()).search, '?x=1');

  // A later change of the fragment opens another note.
  const other = await host.ipc('create_note', { note: { title: 'Zweite', content: '' } });
  await page.evaluate((id) => {
    location.hash = 'note=' + id;
  }, other.id);
  await waitUntil(async () => (await valuesOf(page, '.editor-pane .note-title'))[0] === 'Zweite', 'the second note');
});
