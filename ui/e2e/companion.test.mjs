// The browser companion served by a real pelvarix-server on 127.0.0.1:
// notes made offline in the browser, sign-up and sync, and a desktop store
// (the dev host) synced to the same account, both ways.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanup, DIST, openOwnBrowser, startHost, textOf, waitUntil } from './harness.mjs';
import { startServer } from './sync-server.mjs';
import { answerPrompt, navItem, newNote, row, submitAccountForm, waitRowSet, waitRows, waitToast } from './ui-helpers.mjs';

// A 2 by 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP4z8DwHwyBNBgAAEnICfcD2WTxAAAAAElFTkSuQmCC',
  'base64',
);
const editorSel = '.editor-pane .ProseMirror';

async function companion(t) {
  const server = await startServer(t, { args: ['--static', DIST] });
  const browser = await openOwnBrowser(t, 'pelvarix-companion-');
  await browser.page.goto(server.base + '/');
  await browser.page.waitForSelector('.app');
  return { server, ...browser };
}

async function desktop(t) {
  const host = await startHost();
  cleanup(t, () => host.stop());
  return host;
}

async function signUp(page, server, email, password) {
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('button', { name: 'Konto erstellen', exact: true }).first().click();
  await submitAccountForm(dialog, server, email, password);
  await dialog.getByText('Ausstehende Änderungen: 0').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}

test('notes made offline in the companion reach a desktop store through the server, and back', async (t) => {
  const { server, page, errors } = await companion(t);
  await navItem(page, 'Alle Notizen').click();
  await waitRowSet(page, ['Willkommen bei Pelvarix']);

  // Offline work: two notes, a tag, an image, one note in the trash.
  await newNote(page, 'Einkauf', 'Milch und Brot');
  await page.getByRole('textbox', { name: 'Tag hinzufügen' }).click();
  await page.keyboard.type('Liste,');
  await waitUntil(async () => (await textOf(page, '.tag-editor .tag-chip')).join() === 'Liste', 'the tag chip');
  await page.locator(editorSel).click();
  await page.keyboard.press('Control+End');
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'bild.png', { type: 'image/png' }));
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    document.querySelector('.editor-pane .ProseMirror').dispatchEvent(event);
  }, [...PNG]);
  const img = page.locator(`${editorSel} img`).first();
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^blob:/);
  await waitUntil(() => img.evaluate((el) => el.complete && el.naturalWidth === 2), 'the image content');
  await page.evaluate(() => window.__pelvarixFlush?.());
  await newNote(page, 'Weg damit', 'alt');
  await row(page, 'Weg damit').click({ button: 'right' });
  await page.locator('.menu .menu-item', { hasText: 'In den Papierkorb' }).first().click();
  await waitRowSet(page, ['Einkauf', 'Willkommen bei Pelvarix']);

  // The list's own search: a word prefix and a tag term.
  await page.locator('#global-search').fill('milc');
  await waitRowSet(page, ['Einkauf']);
  await page.locator('#global-search').fill('tag:liste -brot');
  await waitRowSet(page, []);
  await page.locator('#global-search').press('Escape');
  await waitRowSet(page, ['Einkauf', 'Willkommen bei Pelvarix']);

  await signUp(page, server, 'anna@example.org', 'geheim123');

  // The desktop store signs in to the same account and shows the same data.
  const host = await desktop(t);
  await host.ipc('account_login', { server: server.base, email: 'anna@example.org', password: 'geheim123', register: false });
  await host.ipc('sync_now');
  const live = await host.ipc('list_notes', { query: {} });
  const titles = live.map((n) => n.title).sort();
  assert.deepEqual(titles, ['Einkauf', 'Willkommen bei Pelvarix']);
  const trash = await host.ipc('list_notes', { query: { trashed: true } });
  assert.deepEqual(trash.map((n) => n.title), ['Weg damit']);
  const einkauf = await host.ipc('get_note', { id: live.find((n) => n.title === 'Einkauf').id });
  assert.match(einkauf.text, /Milch und Brot/);
  const tags = await host.ipc('list_tags');
  assert.deepEqual(einkauf.tagIds.map((id) => tags.find((tg) => tg.id === id)?.name), ['Liste']);
  const atts = await host.ipc('list_attachments', { noteId: einkauf.id });
  assert.deepEqual(atts.map((a) => [a.name, a.mime, a.size]), [['bild.png', 'image/png', PNG.length]]);
  assert.match(einkauf.content, new RegExp(`data-attachment-id="${atts[0].id}"`));

  // Changes on the desktop come back to the companion.
  await host.ipc('update_note', { id: einkauf.id, patch: { title: 'Einkauf am Montag' } });
  const made = await host.ipc('create_note', { note: { title: 'Vom Rechner', content: '<p>Hallo Browser</p>' } });
  await host.ipc('add_tag_to_note', { id: made.id, tag: 'Rechner' });
  const res = await fetch(host.base + '/__ipc/add_attachment', {
    method: 'POST',
    headers: {
      'x-devhost-secret': host.secret,
      'content-type': 'application/octet-stream',
      'x-note-id': encodeURIComponent(made.id),
      'x-name': encodeURIComponent('vom rechner.png'),
      'x-mime': 'image%2Fpng',
    },
    body: PNG,
  });
  assert.equal(res.status, 200, await res.clone().text());
  const fromDesktop = await res.json();
  await host.ipc('update_note', {
    id: made.id,
    patch: { content: `<p>Hallo Browser</p><p><img src="att:${fromDesktop.id}" data-attachment-id="${fromDesktop.id}"></p>` },
  });
  await host.ipc('restore_note', { id: trash[0].id });
  await host.ipc('sync_now');
  await page.locator('.sync-btn').click();
  await waitRowSet(page, ['Einkauf am Montag', 'Vom Rechner', 'Weg damit', 'Willkommen bei Pelvarix']);
  await navItem(page, 'Rechner').waitFor();
  await row(page, 'Einkauf am Montag').click();
  await waitUntil(() => page.locator(`${editorSel} img`).first().evaluate((el) => el.complete && el.naturalWidth === 2), 'the image after the round');
  await row(page, 'Vom Rechner').click();
  await waitUntil(async () => (await textOf(page, '.tag-editor .tag-chip')).join() === 'Rechner', 'the desktop tag');
  await waitUntil(
    () => page.locator(`${editorSel} img[data-attachment-id="${fromDesktop.id}"]`).evaluate((el) => el.complete && el.naturalWidth === 2),
    'the image made on the desktop',
  );
  assert.deepEqual(errors, []);
});

test('after its first load the companion starts without the server and shows that it cannot sync', async (t) => {
  const { server, page, errors } = await companion(t);
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
  await waitUntil(() => page.evaluate(() => !!navigator.serviceWorker.controller), 'the worker in control');
  await navItem(page, 'Alle Notizen').click();
  await newNote(page, 'Bleibt', 'lokal gespeichert');
  await signUp(page, server, 'ben@example.org', 'geheim123');
  await newNote(page, 'Später', 'noch nicht hochgeladen');

  await server.stop();
  await page.reload();
  await page.waitForSelector('.app');
  await navItem(page, 'Alle Notizen').click();
  await waitRowSet(page, ['Bleibt', 'Später', 'Willkommen bei Pelvarix']);
  const button = page.locator('.sync-btn');
  await button.click();
  // Start-up and pending-change syncs fail too and pass through "syncing":
  // state and title are read together.
  const shown = () => button.evaluate((b) => [b.dataset.state, b.title]);
  let last;
  await waitUntil(async () => (last = await shown())[0] === 'error', 'the error state');
  assert.match(last[1], /^Der Server ist nicht erreichbar\. /);
  // Only the failed requests to the stopped server were logged.
  assert.deepEqual(errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(e)), []);
});

test('the companion imports chosen files and exports notes as downloads', async (t) => {
  const { page, errors } = await companion(t);
  await navItem(page, 'Alle Notizen').click();
  await waitRowSet(page, ['Willkommen bei Pelvarix']);

  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('tab', { name: 'Import & Export' }).click();
  const chooser = page.waitForEvent('filechooser');
  await dialog.getByRole('button', { name: 'Dateien importieren…' }).click();
  await (await chooser).setFiles([
    { name: 'Reise.md', mimeType: 'text/markdown', buffer: Buffer.from('# Reise\n\n- [ ] Pass\n- [x] Koffer\n') },
  ]);
  await waitRowSet(page, ['Reise', 'Willkommen bei Pelvarix']);

  // One note as Markdown, through its context menu.
  const md = page.waitForEvent('download');
  await row(page, 'Reise').click({ button: 'right' });
  await page.locator('.menu .menu-item', { hasText: 'Exportieren als Markdown' }).first().click();
  const mdFile = await md;
  assert.equal(mdFile.suggestedFilename(), 'Reise.md');
  const mdText = await (await mdFile.createReadStream()).toArray();
  assert.match(Buffer.concat(mdText).toString('utf8'), /Pass/);

  // Every note as one ENEX file.
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  await dialog.getByRole('tab', { name: 'Import & Export' }).click();
  const enex = page.waitForEvent('download');
  await dialog.locator('.settings-panel button', { hasText: 'ENEX' }).first().click();
  const enexFile = await enex;
  assert.equal(enexFile.suggestedFilename(), 'Pelvarix-Export.enex');
  const text = Buffer.concat(await (await enexFile.createReadStream()).toArray()).toString('utf8');
  assert.match(text, /<title>Reise<\/title>/);
  assert.match(text, /<title>Willkommen bei Pelvarix<\/title>/);
  assert.deepEqual(errors, []);
});

test('the companion list: notebook and tag views, pinned first, sort and search terms', async (t) => {
  const { page, errors } = await companion(t);
  await navItem(page, 'Alle Notizen').click();
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByRole('tab', { name: 'Import & Export' }).click();
  const chooser = page.waitForEvent('filechooser');
  await dialog.getByRole('button', { name: 'Dateien importieren…' }).click();
  await (await chooser).setFiles([
    { name: 'Birne.md', mimeType: 'text/markdown', buffer: Buffer.from('# Birne\n\nObst aus dem Garten\n') },
    { name: 'Apfel.md', mimeType: 'text/markdown', buffer: Buffer.from('# Apfel\n\n- [ ] pflücken\n') },
    { name: 'Zitrone.md', mimeType: 'text/markdown', buffer: Buffer.from('# Zitrone\n\nsauer, für Tee\n') },
  ]);
  await waitRowSet(page, ['Apfel', 'Birne', 'Zitrone', 'Willkommen bei Pelvarix']);

  await page.getByRole('button', { name: 'Sortieren' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Titel A–Z' }).click();
  await waitRows(page, ['Apfel', 'Birne', 'Willkommen bei Pelvarix', 'Zitrone']);
  await row(page, 'Zitrone').click({ button: 'right' });
  await page.locator('.menu .menu-item', { hasText: 'Anheften / Lösen' }).first().click();
  await waitRows(page, ['Zitrone', 'Apfel', 'Birne', 'Willkommen bei Pelvarix']);
  await page.getByRole('button', { name: 'Sortieren' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Titel Z–A' }).click();
  await waitRows(page, ['Zitrone', 'Willkommen bei Pelvarix', 'Birne', 'Apfel']);

  // A tag given to one note makes a tag view.
  await row(page, 'Birne').click();
  await page.getByRole('textbox', { name: 'Tag hinzufügen' }).click();
  await page.keyboard.type('Obst,');
  await navItem(page, 'Obst').click();
  await waitRows(page, ['Birne']);
  await navItem(page, 'Erstes Notizbuch').click();
  await waitRows(page, ['Zitrone', 'Willkommen bei Pelvarix', 'Birne', 'Apfel']);

  for (const [search, titles] of [
    ['todo:true', ['Willkommen bei Pelvarix', 'Apfel']],
    ['tag:obst', ['Birne']],
    ['"ür te"', ['Zitrone']],
    ['any: garten sauer', ['Zitrone', 'Birne']],
    ['-obst intitle:bir', []],
    ['intitle:bir', ['Birne']],
  ]) {
    await page.locator('#global-search').fill(search);
    await waitRows(page, titles, search);
  }
  assert.deepEqual(errors, []);
});

test('the companion shows the calendar link of its account', async (t) => {
  const { server, page, errors } = await companion(t);
  await signUp(page, server, 'cleo@example.org', 'geheim123');
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  const field = dialog.getByRole('textbox', { name: 'Kalender-Link' });
  await waitUntil(async () => (await field.count()) === 1 && (await field.inputValue()) !== 'Lade…', 'the link');
  const feed = await fetch(new URL(await field.inputValue(), server.base));
  assert.equal(feed.status, 200);
  assert.match(await feed.text(), /BEGIN:VCALENDAR/);
  assert.deepEqual(errors, []);
});

test('the companion shares a note and moves a notebook into a space on the real server', async (t) => {
  const { server, page, errors } = await companion(t);
  await navItem(page, 'Alle Notizen').click();
  await newNote(page, 'Öffentlich', 'Für alle lesbar');
  await signUp(page, server, 'dora@example.org', 'geheim123');

  await row(page, 'Öffentlich').click();
  await page.getByRole('button', { name: 'Teilen', exact: true }).click();
  const share = page.getByRole('dialog', { name: 'Notiz teilen' });
  await share.getByRole('button', { name: 'Öffentlichen Link erstellen' }).click();
  const link = share.locator('input.share-link');
  await link.waitFor();
  const url = await link.inputValue();
  assert.ok(url.startsWith(server.base + '/s/'), url);
  const shown = await fetch(url);
  assert.equal(shown.status, 200);
  assert.match(await shown.text(), /Für alle lesbar/);
  await share.getByRole('button', { name: 'Freigabe beenden' }).click();
  await waitUntil(async () => (await fetch(url)).status === 404, 'the withdrawn share');
  await share.getByRole('button', { name: 'Schließen' }).click();

  await page.getByRole('button', { name: 'Space anlegen' }).click();
  const prompt = page.getByRole('dialog', { name: 'Neuer Space' });
  await prompt.locator('input').fill('Team');
  await prompt.getByRole('button', { name: 'Anlegen' }).click();
  const spaceDialog = page.getByRole('dialog', { name: 'Space „Team“' });
  await spaceDialog.getByRole('button', { name: 'Fertig' }).click();
  await page.getByRole('button', { name: 'Notizbuch anlegen' }).click();
  const nbPrompt = page.getByRole('dialog');
  await nbPrompt.locator('input').fill('Gemeinsam');
  await nbPrompt.locator('.modal-footer .btn-primary').click();
  await navItem(page, 'Gemeinsam').click({ button: 'right' });
  await page.locator('.menu .menu-item', { hasText: 'In Space „Team“ verschieben' }).click();
  await page.getByRole('dialog', { name: 'In den Space verschieben?' }).getByRole('button', { name: 'Verschieben' }).click();
  await page.locator('.toast .toast-text', { hasText: 'Notizbuch verschoben' }).first().waitFor();

  const host = await desktop(t);
  await host.ipc('account_login', { server: server.base, email: 'dora@example.org', password: 'geheim123', register: false });
  await host.ipc('sync_now');
  const [space] = await host.ipc('server_request', { method: 'GET', path: '/api/spaces', body: null });
  assert.equal(space.name, 'Team');
  const moved = (await host.ipc('list_notebooks')).find((n) => n.name === 'Gemeinsam');
  assert.equal(moved.spaceId, space.id);
  assert.deepEqual(errors, []);
});

test('a companion served by a server on this machine proposes that server and names the address it could not reach', async (t) => {
  const { server, page } = await companion(t);
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Einstellungen' });
  await dialog.getByLabel('E-Mail').waitFor();
  await dialog.locator('details.settings-server summary').click();
  assert.equal(await dialog.getByLabel('Sync-Server').inputValue(), server.base);

  await server.stop();
  await dialog.getByLabel('E-Mail').fill('ben@example.org');
  await dialog.getByLabel(/^Passwort/).fill('geheim123');
  await dialog.locator('button[type="submit"]').click();
  await waitToast(page, `Server nicht erreichbar: bitte die Serveradresse prüfen (${server.base})`);
});

test('with the server stopped the companion keeps its spaces and their notebooks apart from its own', async (t) => {
  const { server, page } = await companion(t);
  await signUp(page, server, 'ben@example.org', 'geheim123');
  const login = await fetch(server.base + '/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'ben@example.org', password: 'geheim123' }),
  });
  const { token } = await login.json();
  const made = await fetch(server.base + '/api/spaces', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
    body: JSON.stringify({ name: 'Team' }),
  });
  assert.ok(made.ok, 'the space made');

  const space = page.locator('.sidebar .nav-space').filter({ has: page.locator('.space-item .nav-label', { hasText: /^Team$/ }) });
  await page.reload();
  await page.waitForSelector('.app');
  await space.waitFor();
  await space.getByRole('button', { name: 'Notizbuch', exact: true }).click();
  await answerPrompt(page, 'Teamheft');
  await space.locator('.nav-label', { hasText: /^Teamheft$/ }).waitFor();
  await page.locator('.sync-btn').click();
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'idle', 'a finished sync', 20_000);

  await server.stop();
  await page.reload();
  await page.waitForSelector('.app');
  await waitUntil(async () => (await page.locator('.sync-btn').getAttribute('data-state')) === 'error', 'the failed sync');
  await space.locator('.nav-label', { hasText: /^Teamheft$/ }).waitFor();
  // Every "Teamheft" entry of the side bar is the one inside the space.
  assert.equal(await page.locator('.sidebar .nav-label', { hasText: /^Teamheft$/ }).count(), 1);
});

test('sharing a note that another device deleted says it was deleted', async (t) => {
  const { server, page, errors } = await companion(t);
  await navItem(page, 'Alle Notizen').click();
  await newNote(page, 'Anderswo gelöscht', 'Nur noch hier');
  await signUp(page, server, 'emil@example.org', 'geheim123');
  await row(page, 'Anderswo gelöscht').click();
  await page.getByRole('button', { name: 'Teilen', exact: true }).click();
  const share = page.getByRole('dialog', { name: 'Notiz teilen' });

  // Another device deletes the note while the dialog is open.
  const login = await fetch(server.base + '/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'emil@example.org', password: 'geheim123' }),
  });
  const { token } = await login.json();
  const sync = async (body) => {
    const res = await fetch(server.base + '/api/sync', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200);
    return res.json();
  };
  const changes = (part) => ({ stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [], ...part });
  const pulled = await sync({ since: 0, changes: changes({}) });
  const note = pulled.changes.notes.find((n) => n.title === 'Anderswo gelöscht');
  assert.ok(note, 'the note on the server');
  const tomb = { ...note, title: '', content: '', text: '', deleted: true, updatedAt: note.updatedAt + 1 };
  await sync({ since: pulled.rev, changes: changes({ notes: [tomb] }) });

  await share.getByRole('button', { name: 'Öffentlichen Link erstellen' }).click();
  await page.getByText('Die Notiz wurde auf einem anderen Gerät gelöscht.', { exact: true }).first().waitFor();
  assert.equal(await share.locator('input.share-link').count(), 0);
  assert.deepEqual(errors, []);
});
