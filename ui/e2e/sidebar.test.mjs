// The sidebar against the dev host: notebooks, stacks, the tag tree,
// sections and the collapsed form.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { start, textOf, waitUntil } from './harness.mjs';
import {
  answerPrompt,
  confirm,
  countOf,
  menu,
  navItem,
  navLabels,
  openView,
  waitCount,
  waitRowSet,
  waitToast,
} from './ui-helpers.mjs';

const FIXED = ['Startseite', 'Alle Notizen', 'Aufgaben', 'Angeheftet', 'Erinnerungen', 'Geteilt', 'Vorlagen'];

async function waitLabels(page, labels, what) {
  const want = JSON.stringify([...FIXED, ...labels, 'Papierkorb']);
  await waitUntil(async () => JSON.stringify(await navLabels(page)) === want, what).catch(async (err) => {
    throw new Error(`${err.message}; shown: ${JSON.stringify(await navLabels(page))}`);
  });
}

const indentOf = (page, label) => navItem(page, label).evaluate((e) => e.style.paddingLeft);

test('creating, renaming and deleting a notebook and a stack', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await waitLabels(page, ['Erstes Notizbuch'], 'the seeded notebook');

  // A new notebook opens at once.
  await page.getByRole('button', { name: 'Notizbuch anlegen' }).click();
  assert.equal(await page.getByRole('dialog').locator('input').getAttribute('placeholder'), 'z. B. Projekte');
  await answerPrompt(page, 'Reisen');
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Reisen', 'the new notebook view');
  await waitLabels(page, ['Erstes Notizbuch', 'Reisen'], 'the new notebook');
  assert.equal(await navItem(page, 'Reisen').getAttribute('class'), 'nav-item active');
  await page.locator('.empty', { hasText: 'Hier ist noch nichts.' }).waitFor();

  // "Neue Notiz hier" makes the note in that notebook.
  await menu(page, navItem(page, 'Reisen'), 'Neue Notiz hier');
  await waitCount(page, 'Reisen', '1');

  await menu(page, navItem(page, 'Reisen'), 'Umbenennen');
  assert.equal(await page.getByRole('dialog').locator('input').inputValue(), 'Reisen');
  await answerPrompt(page, 'Urlaub');
  await waitLabels(page, ['Erstes Notizbuch', 'Urlaub'], 'the renamed notebook');
  assert.equal((await textOf(page, '.list-title'))[0], 'Urlaub');

  // The default notebook.
  await menu(page, navItem(page, 'Urlaub'), 'Als Standard festlegen');
  await waitToast(page, '„Urlaub“ ist jetzt Standard');
  await navItem(page, 'Urlaub').click({ button: 'right' });
  assert.deepEqual(await textOf(page, '.menu .menu-item:has(.menu-check) .menu-label'), ['Als Standard festlegen']);
  await page.keyboard.press('Escape');

  // A stack, with a notebook moved into it.
  await page.locator('.nav-plain', { hasText: 'Stapel anlegen' }).click();
  assert.equal(await page.getByRole('dialog').locator('input').getAttribute('placeholder'), 'z. B. Arbeit');
  await answerPrompt(page, 'Arbeit');
  await waitLabels(page, ['Arbeit', 'Erstes Notizbuch', 'Urlaub'], 'the new stack');
  await menu(page, navItem(page, 'Urlaub'), 'In Stapel „Arbeit“');
  await waitLabels(page, ['Arbeit', 'Urlaub', 'Erstes Notizbuch'], 'the notebook in the stack');
  assert.equal(await indentOf(page, 'Urlaub'), '28px');
  await waitCount(page, 'Arbeit', '1');
  await openView(page, 'Arbeit');
  await waitRowSet(page, ['Ohne Titel']);

  // A second stack made for a notebook takes it along.
  await menu(page, navItem(page, 'Erstes Notizbuch'), 'Neuer Stapel mit diesem Notizbuch');
  await answerPrompt(page, 'Privat');
  await waitLabels(page, ['Arbeit', 'Urlaub', 'Privat', 'Erstes Notizbuch'], 'the second stack');
  await waitCount(page, 'Privat', '1');

  await menu(page, navItem(page, 'Privat'), 'Umbenennen');
  await answerPrompt(page, 'Zuhause');
  await waitLabels(page, ['Arbeit', 'Urlaub', 'Zuhause', 'Erstes Notizbuch'], 'the renamed stack');

  // Dissolving a stack keeps its notebooks.
  await menu(page, navItem(page, 'Zuhause'), 'Stapel auflösen');
  assert.deepEqual(await confirm(page), {
    title: 'Stapel auflösen?',
    message: 'Die Notizbücher in „Zuhause“ bleiben erhalten.',
  });
  await waitLabels(page, ['Arbeit', 'Urlaub', 'Erstes Notizbuch'], 'the dissolved stack');
  await menu(page, navItem(page, 'Urlaub'), 'Aus Stapel entfernen');
  await waitLabels(page, ['Arbeit', 'Erstes Notizbuch', 'Urlaub'], 'the notebook out of the stack');
  assert.equal(await countOf(page, 'Arbeit'), null);

  // Deleting a notebook asks with its note count and switches to all notes.
  await openView(page, 'Urlaub');
  await menu(page, navItem(page, 'Urlaub'), 'Löschen');
  assert.deepEqual(await confirm(page), {
    title: 'Notizbuch löschen?',
    message: '„Urlaub“ wird gelöscht. Die 1 Notiz darin landet im Papierkorb.',
  });
  await waitToast(page, 'Notizbuch gelöscht');
  await waitLabels(page, ['Arbeit', 'Erstes Notizbuch'], 'the deleted notebook');
  assert.equal((await textOf(page, '.list-title'))[0], 'Alle Notizen');
  await waitCount(page, 'Papierkorb', '1');

  // The last notebook cannot go.
  await menu(page, navItem(page, 'Erstes Notizbuch'), 'Löschen');
  await confirm(page);
  await waitToast(page, 'Das letzte Notizbuch kann nicht gelöscht werden.');

  // The notebook export writes its notes to the chosen file.
  const exportFile = join(host.dir, 'notebook.enex');
  await host.answerDialogs([exportFile]);
  await menu(page, navItem(page, 'Erstes Notizbuch'), 'Alle Notizen exportieren (ENEX)');
  await waitToast(page, 'exportiert');
  const enex = await readFile(exportFile, 'utf8');
  assert.ok(enex.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n'));
  assert.ok(enex.endsWith('</en-export>\n'));
  assert.match(enex, /<note><title>Willkommen bei Pelvarix<\/title>/);
  assert.deepEqual(errors, []);
});

test('the tag tree with nesting', async (t) => {
  const { host, page, errors } = await start(t);
  const note = (title) => host.ipc('create_note', { note: { title, content: '' } });
  const [n1, n2] = [await note('Angebot'), await note('Protokoll')];
  await page.goto(host.url);
  await page.locator('.nav-empty', { hasText: 'Noch keine Tags' }).waitFor();

  await page.getByRole('button', { name: 'Tag anlegen' }).click();
  await answerPrompt(page, 'arbeit');
  await menu(page, navItem(page, 'arbeit'), 'Unter-Tag anlegen');
  assert.equal((await textOf(page, '.modal .field span'))[0], 'unter „arbeit“');
  await answerPrompt(page, 'kunden');
  await menu(page, navItem(page, 'kunden'), 'Unter-Tag anlegen');
  await answerPrompt(page, 'angebote');
  await page.getByRole('button', { name: 'Tag anlegen' }).click();
  await answerPrompt(page, 'privat');
  await waitLabels(page, ['Erstes Notizbuch', 'arbeit', 'kunden', 'angebote', 'privat'], 'the tree');
  assert.deepEqual(
    [await indentOf(page, 'arbeit'), await indentOf(page, 'kunden'), await indentOf(page, 'angebote'), await indentOf(page, 'privat')],
    ['12px', '28px', '44px', '12px'],
  );

  // A parent counts its own notes; its view lists the whole subtree.
  await host.ipc('add_tag_to_note', { id: n1.id, tag: 'angebote' });
  await host.ipc('add_tag_to_note', { id: n2.id, tag: 'arbeit' });
  await page.reload();
  await waitCount(page, 'arbeit', '1');
  await waitCount(page, 'angebote', '1');
  assert.equal(await countOf(page, 'kunden'), null);
  await openView(page, 'arbeit', '#arbeit');
  await waitRowSet(page, ['Angebot', 'Protokoll']);

  // "Unter-Tag anlegen" with an existing name moves that tag.
  await menu(page, navItem(page, 'privat'), 'Unter-Tag anlegen');
  await answerPrompt(page, 'Angebote');
  await waitLabels(page, ['Erstes Notizbuch', 'arbeit', 'kunden', 'privat', 'angebote'], 'the moved tag');
  assert.equal(await indentOf(page, 'angebote'), '28px');

  // Moving below another tag, and back to the top.
  await navItem(page, 'kunden').click({ button: 'right' });
  const moves = await textOf(page, '.menu .menu-item .menu-label');
  assert.ok(moves.includes('Auf oberste Ebene'));
  assert.deepEqual(
    moves.filter((l) => l.startsWith('Verschieben unter')),
    ['Verschieben unter „angebote“', 'Verschieben unter „privat“'],
  );
  await page.locator('.menu .menu-item', { hasText: 'Verschieben unter „privat“' }).click();
  await waitLabels(page, ['Erstes Notizbuch', 'arbeit', 'privat', 'angebote', 'kunden'], 'kunden below privat');
  await menu(page, navItem(page, 'privat'), 'Verschieben unter „kunden“');
  await waitToast(page, 'Ein Tag kann nicht unter sich selbst liegen.');
  await menu(page, navItem(page, 'kunden'), 'Auf oberste Ebene');
  await waitLabels(page, ['Erstes Notizbuch', 'arbeit', 'kunden', 'privat', 'angebote'], 'kunden at the top');

  await menu(page, navItem(page, 'privat'), 'Umbenennen');
  await answerPrompt(page, 'zuhause');
  await waitLabels(page, ['Erstes Notizbuch', 'arbeit', 'kunden', 'zuhause', 'angebote'], 'the renamed tag');

  await menu(page, navItem(page, 'arbeit'), 'Tag löschen');
  assert.deepEqual(await confirm(page), {
    title: 'Tag löschen?',
    message: '„arbeit“ wird von allen Notizen entfernt. Die Notizen bleiben erhalten.',
  });
  await waitToast(page, 'Tag gelöscht');
  await waitLabels(page, ['Erstes Notizbuch', 'kunden', 'zuhause', 'angebote'], 'the deleted tag');
  assert.deepEqual((await host.ipc('get_note', { id: n2.id })).tagIds, []);
  assert.deepEqual(errors, []);
});

test('sections stay closed and the sidebar collapses', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await navItem(page, 'Erstes Notizbuch').waitFor();
  const toggle = page.locator('.nav-section-toggle', { hasText: 'NOTIZBÜCHER' });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await toggle.click();
  assert.equal(await navItem(page, 'Erstes Notizbuch').count(), 0);
  await page.reload();
  await page.locator('.nav-section-toggle', { hasText: 'TAGS' }).waitFor();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await navItem(page, 'Erstes Notizbuch').count(), 0);
  await toggle.click();
  await navItem(page, 'Erstes Notizbuch').waitFor();

  await page.getByRole('button', { name: 'Seitenleiste ausblenden' }).click();
  await page.locator('.sidebar.collapsed').waitFor();
  assert.equal(await page.locator('.sidebar.collapsed').evaluate((e) => e.getBoundingClientRect().width), 56);
  assert.equal(await page.locator('#global-search').count(), 0);
  await page.getByRole('button', { name: 'Papierkorb' }).click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Papierkorb', 'the trash');
  await page.reload();
  await page.locator('.sidebar.collapsed').waitFor();
  // Ctrl+K opens the sidebar and focuses the search field.
  await page.keyboard.press('Control+k');
  await waitUntil(async () => page.evaluate(() => document.activeElement?.id === 'global-search'), 'the search field');
  assert.equal(await page.locator('.sidebar.collapsed').count(), 0);
  assert.deepEqual(errors, []);
});
