// Deleting the tag, stack or saved search whose notes are shown: the list
// goes to all notes, finds them with a search, and stays there after a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, textOf, waitUntil } from './harness.mjs';
import { confirm, firstNotebook, menu, navItem, openView, waitRowSet } from './ui-helpers.mjs';

const TAG = 'Projekt פרויקט پروژه परियोजना 项目';
const TITLES = ['שלום', 'سلام', 'नमस्ते', 'こんにちは'];
// With the note the new store starts with.
const EVERY = [...TITLES, 'Willkommen bei Pelvarix'];

const listTitle = async (page) => (await textOf(page, '.list-title'))[0];

async function waitTitle(page, title) {
  await waitUntil(async () => (await listTitle(page)) === title, `the view ${title}`).catch(async (err) => {
    throw new Error(`${err.message}; shown: ${await listTitle(page)}`);
  });
}

const CASES = [
  { what: 'tag', label: TAG, title: '#' + TAG, entry: 'Tag löschen', confirms: true },
  { what: 'stack', label: 'Stapel 书架', title: 'Stapel 书架', entry: 'Stapel auflösen', confirms: true },
  { what: 'saved search', label: 'Gesucht 検索', title: 'Gesucht 検索', entry: 'Löschen', confirms: false },
];

for (const c of CASES) {
  test(`deleting the ${c.what} being viewed shows all notes, also after a reload`, async (t) => {
    const { host, page, errors } = await start(t);
    const tag = await host.ipc('create_tag', { name: TAG });
    const notebookId = await firstNotebook(host);
    for (const title of TITLES) {
      await host.ipc('create_note', { note: { title, content: `<p>${title}</p>`, notebookId, tagIds: [tag.id] } });
    }
    const stack = await host.ipc('create_stack', { name: 'Stapel 书架' });
    await host.ipc('move_notebook_to_stack', { id: notebookId, stackId: stack.id });
    await host.ipc('create_saved_search', { name: 'Gesucht 検索', query: TITLES[3] });
    await page.goto(host.url);
    await page.waitForSelector('.app');

    await openView(page, c.label, c.title);
    await menu(page, navItem(page, c.label), c.entry);
    if (c.confirms) await confirm(page);
    await navItem(page, c.label).waitFor({ state: 'detached' });
    await waitTitle(page, 'Alle Notizen');
    await waitRowSet(page, EVERY, 'every note');

    // A search there finds the notes.
    const search = page.getByPlaceholder('Suchen…  (Strg+K)');
    await search.click();
    await page.keyboard.type(TITLES[0], { delay: 20 });
    await waitRowSet(page, [TITLES[0]], 'the note found');
    assert.equal(await page.locator('.empty', { hasText: 'Keine Treffer' }).count(), 0);

    await page.reload();
    await page.waitForSelector('.app');
    await waitTitle(page, 'Alle Notizen');
    await waitRowSet(page, EVERY, 'every note after the reload');
    assert.deepEqual(errors, []);
  });
}
