import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { start, textOf, valuesOf, waitUntil } from './harness.mjs';

// Fixture pages on 127.0.0.1 for the program to fetch.
async function pageServer(t) {
  const server = createServer((req, res) => {
    if (req.url === '/artikel') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(
        '<html><head><title>Ein Bericht</title></head><body><nav>Hauptmenü</nav><article><p>' +
          'Langer Text über das Clippen von Webseiten. '.repeat(8) +
          '</p><p><a href="/mehr">mehr</a></p></article><footer>Impressum</footer></body></html>',
      );
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('weg');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}`;
}

async function openClipDialog(page) {
  await page.locator('.new-note-more').click();
  await page.locator('.menu .menu-item', { hasText: 'Webseite clippen…' }).click();
  await page.waitForSelector('.modal:has-text("Webseite clippen")');
}

test('the clip dialog saves the article of a page as a note in the current notebook', async (t) => {
  const site = await pageServer(t);
  const { host, page, errors } = await start(t);
  const notebook = await host.ipc('create_notebook', { name: 'Recherche', stackId: null });
  await page.goto(host.url);
  await page.locator('.nav-item', { hasText: 'Recherche' }).click();
  await openClipDialog(page);

  const save = page.locator('.modal .btn-primary');
  assert.equal(await save.isDisabled(), true);
  await page.keyboard.type(`  ${site}/artikel`);
  assert.equal(await save.isDisabled(), false);
  assert.equal(await save.textContent(), ' Speichern');
  await save.click();

  await waitUntil(async () => (await textOf(page, '.toast-success .toast-text')).includes('Webseite gespeichert'), 'the toast');
  assert.equal(await page.locator('.modal').count(), 0);
  await waitUntil(async () => (await valuesOf(page, '.editor-pane .note-title'))[0] === 'Ein Bericht', 'the new note');
  const notes = await host.ipc('list_notes', { query: { notebookId: notebook.id } });
  assert.equal(notes.length, 1);
  const note = await host.ipc('get_note', { id: notes[0].id });
  assert.equal(note.sourceUrl, `${site}/artikel`);
  assert.ok(note.content.includes(`href="${site}/mehr"`), note.content);
  assert.ok(!note.content.includes('Hauptmenü'));
  assert.ok(note.content.includes(`Quelle: <a href="${site}/artikel"`));
  assert.deepEqual(errors, []);
});

test('the clip dialog shows the refusal and stays open with the address', async (t) => {
  const site = await pageServer(t);
  const { host, page } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await openClipDialog(page);
  const input = page.locator('.modal input');

  // Enter sends an address of another scheme; the program refuses it.
  await input.fill('ftp://example.org');
  await input.press('Enter');
  await waitUntil(
    async () => (await textOf(page, '.toast-error .toast-text')).includes('Bitte eine Adresse mit http:// oder https:// angeben'),
    'the refusal',
  );
  assert.equal(await input.inputValue(), 'ftp://example.org');

  // A page that answers 404.
  await page.locator('.modal .seg button', { hasText: 'Ganze Seite' }).click();
  await input.fill(`${site}/fehlt`);
  await page.locator('.modal .btn-primary').click();
  await waitUntil(
    async () => (await textOf(page, '.toast-error .toast-text')).includes('Die Seite wurde nicht gefunden (404). Bitte die Adresse prüfen.'),
    'the status text',
  );
  assert.equal(await page.locator('.modal').count(), 1);
  assert.equal(await page.locator('.modal .seg button.active').textContent(), 'Ganze Seite');
  const notes = await host.ipc('list_notes', { query: {} });
  assert.equal(notes.length, 1);
});
