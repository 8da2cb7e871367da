// The note list against the dev host: selection, bulk actions, dragging
// notes onto the sidebar, saved searches, counts and empty states.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, textOf, waitUntil } from './harness.mjs';
import {
  answerPrompt,
  confirm,
  menu,
  navItem,
  openNoteId,
  openView,
  row,
  rowTitles,
  waitCount,
  waitRowSet,
  waitRows,
  waitToast,
} from './ui-helpers.mjs';

const WELCOME = 'Willkommen bei Pelvarix';

// Notes made one after the other, so "Zuletzt geändert" lists the last first.
async function makeNotes(host, titles, extra = {}) {
  const made = [];
  for (const title of titles) {
    made.push(await host.ipc('create_note', { note: { title, content: `<p>Text von ${title}</p>`, ...extra } }));
    await new Promise((r) => setTimeout(r, 5));
  }
  return made;
}

test('selecting several notes and trashing them, with undo', async (t) => {
  const { host, page, errors } = await start(t);
  const [, , , vier] = await makeNotes(host, ['Eins', 'Zwei', 'Drei', 'Vier']);
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await waitRows(page, ['Vier', 'Drei', 'Zwei', 'Eins', WELCOME]);
  await waitCount(page, 'Alle Notizen', '5');
  assert.equal((await textOf(page, '.list-head .count'))[0], '5 Notizen');

  // Ctrl-click adds to the selection; the open note stays.
  await row(page, 'Vier').click();
  await row(page, 'Drei').click({ modifiers: ['Control'] });
  await row(page, 'Eins').click({ modifiers: ['Control'] });
  assert.deepEqual(await textOf(page, '.note-row.selected .note-row-title'), ['Vier', 'Drei', 'Eins']);
  assert.match((await textOf(page, '.bulk-bar'))[0], /^3 ausgewählt/);
  assert.equal(await openNoteId(page), vier.id);

  // Delete trashes the three; "Rückgängig" brings them back.
  await page.keyboard.press('Delete');
  await waitToast(page, '3 Notizen im Papierkorb');
  await waitRows(page, ['Zwei', WELCOME]);
  await waitCount(page, 'Papierkorb', '3');
  await waitCount(page, 'Alle Notizen', '2');
  await page.locator('.toast-action', { hasText: 'Rückgängig' }).click();
  await waitRowSet(page, ['Vier', 'Drei', 'Zwei', 'Eins', WELCOME]);
  await waitCount(page, 'Papierkorb', null);
  await waitCount(page, 'Alle Notizen', '5');

  // Shift-click selects the range from the anchor in list order.
  await page.getByRole('button', { name: 'Sortieren' }).click();
  await page.locator('.menu .menu-item', { hasText: 'Titel Z–A' }).click();
  await waitRows(page, ['Zwei', WELCOME, 'Vier', 'Eins', 'Drei']);
  await row(page, 'Drei').click();
  await row(page, 'Vier').click({ modifiers: ['Shift'] });
  assert.deepEqual(await textOf(page, '.note-row.selected .note-row-title'), ['Vier', 'Eins', 'Drei']);
  const drei = (await host.ipc('list_notes', { query: {} })).find((n) => n.title === 'Drei');
  assert.equal(await openNoteId(page), drei.id);
  await row(page, 'Eins').click({ modifiers: ['Control'] });
  await row(page, 'Zwei').click({ modifiers: ['Control'] });
  assert.deepEqual(await textOf(page, '.note-row.selected .note-row-title'), ['Zwei', 'Vier', 'Drei']);

  // The bulk menu trashes the selection; the open note was among them and closes.
  await page.locator('.bulk-bar button', { hasText: 'Aktionen' }).click();
  await page.locator('.menu .menu-item', { hasText: 'In den Papierkorb' }).click();
  await waitToast(page, '3 Notizen im Papierkorb');
  await waitCount(page, 'Papierkorb', '3');
  await waitRows(page, [WELCOME, 'Eins']);
  // The open note was trashed and closed; the frame opens the view's first note.
  await waitUntil(async () => (await openNoteId(page)) !== drei.id, 'the trashed note closed');

  // In the trash: restore one through its menu, delete one for good.
  await openView(page, 'Papierkorb');
  await waitRowSet(page, ['Drei', 'Vier', 'Zwei']);
  await menu(page, row(page, 'Zwei'), 'Wiederherstellen');
  await waitToast(page, 'Wiederhergestellt');
  await waitCount(page, 'Papierkorb', '2');
  await menu(page, row(page, 'Drei'), 'Endgültig löschen');
  assert.deepEqual(await confirm(page), {
    title: 'Endgültig löschen?',
    message: '1 Notiz wird unwiderruflich gelöscht.',
  });
  await waitCount(page, 'Papierkorb', '1');
  await waitRows(page, ['Vier']);
  await waitCount(page, 'Alle Notizen', '3');
  assert.deepEqual(errors, []);
});

test('dragging notes onto a notebook, a tag and the trash', async (t) => {
  const { host, page, errors } = await start(t);
  const target = await host.ipc('create_notebook', { name: 'Ziel', stackId: null, spaceId: null });
  await host.ipc('create_tag', { name: 'wichtig' });
  const [a, b, c] = await makeNotes(host, ['A', 'B', 'C']);
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await waitRows(page, ['C', 'B', 'A', WELCOME]);

  // Two selected notes dragged by one of them: both move.
  await row(page, 'A').click();
  await row(page, 'B').click({ modifiers: ['Control'] });
  await row(page, 'B').dragTo(navItem(page, 'Ziel'));
  await waitToast(page, '2 Notizen verschoben');
  await waitCount(page, 'Ziel', '2');
  const inTarget = await host.ipc('list_notes', { query: { notebookId: target.id } });
  assert.deepEqual(inTarget.map((n) => n.id).sort(), [a.id, b.id].sort());

  // An unselected row drags itself alone.
  await row(page, 'C').dragTo(navItem(page, 'wichtig'));
  await waitToast(page, 'Tag „wichtig“ hinzugefügt');
  await waitCount(page, 'wichtig', '1');
  assert.equal((await host.ipc('get_note', { id: c.id })).tagIds.length, 1);
  // The counts and the list reload separately; the chip shows with the list.
  await waitUntil(
    async () => /^#wichtig$/.test((await textOf(page, `.note-row[data-note-id="${c.id}"] .chip`))[0] ?? ''),
    'the tag on the row',
  );

  await row(page, 'C').dragTo(navItem(page, 'Papierkorb'));
  await waitToast(page, 'In den Papierkorb verschoben');
  await waitCount(page, 'Papierkorb', '1');
  await waitRows(page, ['B', 'A', WELCOME]);

  // A drag from the trash onto a notebook moves the note and leaves it in the trash.
  await openView(page, 'Papierkorb');
  await waitRows(page, ['C']);
  await row(page, 'C').dragTo(navItem(page, 'Ziel'));
  await waitToast(page, 'Notiz verschoben');
  const moved = await host.ipc('get_note', { id: c.id });
  assert.equal(moved.notebookId, target.id);
  assert.notEqual(moved.trashedAt, null);
  await waitCount(page, 'Ziel', '2');

  // Fixed views and malformed payloads take nothing.
  const before = await host.ipc('counts');
  await page.evaluate(() => {
    const target = [...document.querySelectorAll('.nav-item')].find((e) => e.textContent.includes('Ziel'));
    const dt = new DataTransfer();
    dt.setData('application/x-tarvellon-notes', 'kein JSON');
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForTimeout(300);
  assert.deepEqual(await host.ipc('counts'), before);
  assert.equal(await page.locator('.nav-item.drop-over').count(), 0);
  assert.deepEqual(errors, []);
});

test('pinning, tagging and moving through the menu, with the counts', async (t) => {
  const { host, page, errors } = await start(t);
  await host.ipc('create_notebook', { name: 'Archiv', stackId: null, spaceId: null });
  await makeNotes(host, ['Rot', 'Grün']);
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await waitRows(page, ['Grün', 'Rot', WELCOME]);

  await menu(page, row(page, 'Rot'), 'Anheften / Lösen');
  await waitCount(page, 'Angeheftet', '1');
  // The counts and the list reload separately; the pin shows with the list.
  await row(page, 'Rot').locator('.pin').waitFor();
  assert.equal(await row(page, 'Rot').locator('.pin').count(), 1);

  await menu(page, row(page, 'Grün'), 'Tag hinzufügen…');
  assert.equal((await page.locator('.modal .field span').first().textContent()).trim(), 'zu 1 Notiz');
  await answerPrompt(page, 'farbe');
  await waitToast(page, 'Tag hinzugefügt');
  await waitCount(page, 'farbe', '1');

  await menu(page, row(page, 'Grün'), 'Verschieben nach „Archiv“');
  await waitToast(page, 'Verschoben');
  await waitCount(page, 'Archiv', '1');
  await waitCount(page, 'Erstes Notizbuch', '2');

  await menu(page, row(page, 'Rot'), 'Duplizieren');
  await waitToast(page, 'Notiz dupliziert');
  await waitCount(page, 'Alle Notizen', '4');
  await page.locator('.note-row.selected').first().waitFor();
  assert.equal(await page.locator('.note-row.selected').count(), 1);

  // The export writes the chosen file and reports the count.
  const exportFile = join(host.dir, 'export.enex');
  await host.answerDialogs([exportFile]);
  await menu(page, row(page, 'Grün'), 'Exportieren als ENEX');
  await waitToast(page, '1 Notiz exportiert');
  const enex = await readFile(exportFile, 'utf8');
  assert.equal(enex.match(/<note>/g).length, 1);
  assert.match(enex, /<note><title>Grün<\/title>/);

  // The sort menu, with a tick on the current sort.
  await page.getByRole('button', { name: 'Sortieren' }).click();
  await page.locator('.menu .menu-item').first().waitFor();
  assert.deepEqual(await textOf(page, '.menu .menu-item .menu-check'), ['✓']);
  await page.locator('.menu .menu-item', { hasText: 'Titel A–Z' }).click();
  // Pinned notes come first.
  await waitRows(page, ['Rot', 'Grün', 'Rot (Kopie)', WELCOME]);
  assert.equal(await page.evaluate(() => localStorage.getItem('tarvellon.sort')), '"titleAsc"');

  // Compact rows show neither snippets nor tags.
  await page.getByRole('button', { name: 'Kompakte Liste' }).click();
  await page.locator('.note-row.compact').first().waitFor();
  assert.equal(await page.locator('.note-row-snippet').count(), 0);
  assert.equal(await page.locator('.note-row-tags').count(), 0);
  assert.deepEqual(errors, []);
});

test('a saved search view', async (t) => {
  const { host, page, errors } = await start(t);
  await makeNotes(host, ['Kolibri Alpha', 'Einkauf', 'Kolibri Beta']);
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');

  await page.locator('#global-search').fill('Kolibri');
  await waitRowSet(page, ['Kolibri Beta', 'Kolibri Alpha']);
  assert.equal(
    (await textOf(page, '.search-hint'))[0],
    'Suche: Kolibri · Filter wie tag: notebook: todo:true created:week',
  );
  await page.getByRole('button', { name: 'Suche speichern' }).click();
  assert.equal(await page.getByRole('dialog').locator('input').inputValue(), 'Kolibri');
  await answerPrompt(page, 'Projekte');
  await waitToast(page, 'Suche gespeichert');
  await navItem(page, 'Projekte').waitFor();

  // Escape in the field empties the search.
  await page.locator('#global-search').press('Escape');
  await waitRows(page, ['Kolibri Beta', 'Einkauf', 'Kolibri Alpha', WELCOME]);

  await openView(page, 'Projekte');
  await waitRowSet(page, ['Kolibri Beta', 'Kolibri Alpha']);
  assert.equal(await navItem(page, 'Projekte').getAttribute('class'), 'nav-item active');
  // A typed search narrows the saved query further.
  await page.locator('#global-search').fill('Beta');
  await waitRows(page, ['Kolibri Beta']);
  await page.locator('#global-search').fill('Gamma');
  await page.locator('.empty', { hasText: 'Keine Treffer für „Gamma“.' }).waitFor();

  await menu(page, navItem(page, 'Projekte'), 'Löschen');
  await waitUntil(async () => (await navItem(page, 'Projekte').count()) === 0, 'the deleted saved search');
  assert.equal(await page.locator('.nav-section-toggle', { hasText: 'GESPEICHERTE SUCHEN' }).count(), 0);
  assert.deepEqual(errors, []);
});

test('the empty states', async (t) => {
  const { host, page, errors } = await start(t);
  await host.ipc('create_tag', { name: 'leer' });
  await page.goto(host.url);

  await openView(page, 'Papierkorb');
  await page.locator('.empty', { hasText: 'Der Papierkorb ist leer.' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Leeren' }).count(), 0);

  await openView(page, 'Erinnerungen');
  await page.locator('.empty', { hasText: 'Hier ist noch nichts.' }).waitFor();
  assert.equal(await page.locator('.empty button').count(), 0);

  await openView(page, 'leer', '#leer');
  await page.locator('.empty', { hasText: 'Hier ist noch nichts.' }).waitFor();
  assert.deepEqual(await textOf(page, '.empty button'), ['Neue Notiz', 'Alle Notizen anzeigen']);
  // A new note made here carries the tag.
  await page.locator('.empty button', { hasText: 'Neue Notiz' }).click();
  await waitRows(page, ['Ohne Titel']);
  await waitCount(page, 'leer', '1');
  assert.equal(await page.locator('.note-row .chip').textContent(), '#leer');
  assert.equal(await page.locator('.note-row-snippet em').textContent(), 'Leere Notiz');

  await openView(page, 'Alle Notizen');
  await page.locator('#global-search').fill('xyzzy');
  await page.locator('.empty', { hasText: 'Keine Treffer für „xyzzy“.' }).waitFor();
  assert.equal((await textOf(page, '.list-head .count'))[0], '0 Notizen');

  // The templates view.
  await openView(page, 'Vorlagen');
  assert.equal((await textOf(page, '.list-head .count'))[0], `${await page.locator('.template-row').count()} Vorlagen`);
  assert.match((await textOf(page, '.list-scroll .hint'))[0], /Als Vorlage speichern/);
  await page.getByRole('button', { name: 'Fertig' }).click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Alle Notizen', 'all notes');

  // Emptying the trash names the number of trashed notes.
  const notes = await host.ipc('list_notes', { query: {} });
  for (const n of notes) await host.ipc('trash_note', { id: n.id });
  await page.reload();
  await openView(page, 'Papierkorb');
  await waitUntil(async () => (await rowTitles(page)).length === notes.length, 'the trashed notes');
  await page.getByRole('button', { name: 'Leeren' }).click();
  assert.deepEqual(await confirm(page), {
    title: 'Papierkorb leeren?',
    message: `${notes.length} Notizen werden endgültig gelöscht.`,
  });
  await waitToast(page, 'Papierkorb geleert');
  await page.locator('.empty', { hasText: 'Der Papierkorb ist leer.' }).waitFor();
  await waitCount(page, 'Papierkorb', null);
  await waitCount(page, 'Alle Notizen', null);
  assert.deepEqual(errors, []);
});

// The list asks for its first rows before the rest: whatever the timing, it
// ends up whole and in the store's order, and the arrows go past the first rows.
test('a search with more rows than the first part, then the arrows', async (t) => {
  const { host, page, errors } = await start(t);
  const total = 75;
  for (let i = 0; i < total; i++) {
    await host.ipc('create_note', { note: { title: `Kolibri ${i}`, content: `<p>Kolibri Nummer ${i}</p>` } });
  }
  const want = (await host.ipc('list_notes', { query: { search: 'Kolibri', sort: 'updatedDesc' } })).map((n) => n.id);
  assert.equal(want.length, total);
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await page.locator('#global-search').fill('Kolibri');
  await waitUntil(async () => (await textOf(page, '.list-head .count'))[0] === `${total} Notizen`, 'the count of all rows');
  const shown = await page.evaluate(() => [...document.querySelectorAll('.note-row')].map((r) => r.dataset.noteId));
  assert.deepEqual(shown, want.slice(0, shown.length));

  await page.locator(`.note-row[data-note-id="${want[0]}"]`).click();
  await waitUntil(async () => (await openNoteId(page)) === want[0], 'the first note open');
  for (let i = 1; i <= 62; i++) await page.keyboard.press('ArrowDown');
  await waitUntil(async () => (await openNoteId(page)) === want[62], 'the 63rd note open');
  assert.deepEqual(errors, []);
});

test('conflict copies of one note keep their dates apart in the list', async (t) => {
  const { host, page, errors } = await start(t);
  const long = 'Quartalsplanung Vertrieb Nord mit allen offenen Punkten, Terminen und Zuständigkeiten';
  const dates = ['14.12.2026, 18:03', '15.12.2026, 09:41', '15.12.2026, 09:42'];
  const titles = [long, ...dates.map((d) => `${long} (Konflikt vom ${d})`), 'Kurz (Konflikt vom 01.02.2026, 07:05)'];
  const made = await makeNotes(host, titles);
  await host.ipc('update_note', { id: made[3].id, patch: { pinned: true } });
  await page.goto(host.url);
  await openView(page, 'Alle Notizen');
  await waitRowSet(page, [...titles, WELCOME]);
  // A note open beside the list, as the list is at its narrowest then
  // (in a wide window).
  await row(page, 'Kurz (Konflikt vom 01.02.2026, 07:05)').click();
  await mkdir(SCREENSHOT_DIR, { recursive: true });

  const shown = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.note-row .conflict-title')].map((title) => {
        const box = (el) => el.getBoundingClientRect();
        const date = title.querySelector('.conflict-title-date');
        const text = title.querySelector('.conflict-title-text');
        const t = box(title);
        const d = box(date);
        return {
          date: date.textContent,
          // Whole and inside the title's box.
          dateWhole: date.scrollWidth <= date.clientWidth && d.left >= t.left - 0.5 && d.right <= t.right + 0.5 && d.width > 0,
          textCut: text.scrollWidth > text.clientWidth,
          rowInside: t.right <= box(title.closest('.note-row')).right,
        };
      }),
    );
  for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    await page.setViewportSize(size);
    for (const mode of ['cards', 'compact']) {
      await page.evaluate((m) => localStorage.setItem('tarvellon.listMode', JSON.stringify(m)), mode);
      await page.reload();
      // A narrow window opens the note in the list's place; back to the
      // list, the list takes the width.
      await page.locator('.editor-content:visible').waitFor();
      const back = page.getByRole('button', { name: 'Zurück zur Liste' });
      if (await back.isVisible()) await back.click();
      await waitRowSet(page, [...titles, WELCOME]);
      const what = `${mode} at ${size.width}×${size.height}`;
      const rows = await shown();
      await page.screenshot({ path: join(SCREENSHOT_DIR, `conflict-titles-${mode}-${size.width}x${size.height}.png`) });
      assert.deepEqual(
        rows.map((r) => r.date).sort(),
        ['01.02.2026, 07:05)', ...dates.map((d) => d + ')')].sort(),
        what,
      );
      for (const r of rows) {
        assert.ok(r.dateWhole && r.rowInside, `${what}: ${JSON.stringify(r)}`);
        // The long title gives way; the short one is whole.
        assert.equal(r.textCut, r.date !== '01.02.2026, 07:05)', `${what}: ${JSON.stringify(r)}`);
      }
    }
  }
  assert.deepEqual(errors, []);
});

test('the trash view shows only notes in the trash, read-only; trashing offers an undo', async (t) => {
  const { host, page, errors } = await start(t);
  const [offen, alt] = await makeNotes(host, ['Offen', 'Alt']);
  await host.ipc('update_note', { id: offen.id, patch: { pinned: true } });
  await host.ipc('trash_note', { id: alt.id });
  await page.goto(host.url);
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const editable = () => page.locator('.editor-pane .ProseMirror[contenteditable="true"]:visible').count();
  const emptyTrash = page.locator('.editor-pane .editor-empty', { hasText: 'Wähle eine Notiz im Papierkorb.' });

  for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    const what = `${size.width}×${size.height}`;
    await page.setViewportSize(size);
    // The trash shown, with none of its notes open: a wide window says so
    // beside the list, a narrow one shows the list alone.
    const noneOpen = () =>
      size.width > 1000 ? emptyTrash.waitFor() : page.locator('.editor-pane').waitFor({ state: 'hidden' });
    await openView(page, 'Alle Notizen');
    await row(page, 'Offen').click();
    await waitUntil(async () => (await editable()) === 1, `the open note at ${what}`);

    // The open note stays behind when the trash is shown.
    await openView(page, 'Papierkorb');
    await waitRows(page, ['Alt']);
    await noneOpen();
    assert.equal(await editable(), 0, what);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `trash-view-${size.width}x${size.height}.png`) });

    // A note in the trash is read-only; restored, it leaves the trash view.
    await row(page, 'Alt').click();
    await page.locator('.trash-banner', { hasText: 'Diese Notiz liegt im Papierkorb.' }).waitFor();
    assert.equal(await page.locator('.editor-pane .ProseMirror').getAttribute('contenteditable'), 'false', what);
    assert.equal(await page.locator('#note-title').getAttribute('readonly'), '', what);
    await page.getByRole('button', { name: 'Wiederherstellen' }).click();
    await waitToast(page, 'Wiederhergestellt');
    await emptyTrash.waitFor();
    assert.equal(await editable(), 0, what);

    // Trashed from the list's menu and from the note's menu, each comes back with its pin.
    await openView(page, 'Alle Notizen');
    await waitRowSet(page, ['Offen', 'Alt', WELCOME]);
    const ways = [
      { name: 'the list menu', trash: () => menu(page, row(page, 'Offen'), 'In den Papierkorb') },
      {
        name: 'the note menu',
        trash: async () => {
          await row(page, 'Offen').click();
          await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
          await page.locator('.menu .menu-item', { hasText: 'In den Papierkorb' }).click();
        },
      },
    ];
    for (const way of ways) {
      await way.trash();
      await waitToast(page, 'Notiz im Papierkorb');
      await waitRowSet(page, ['Alt', WELCOME], `${way.name} at ${what}`);
      await page.locator('.toast', { hasText: 'Notiz im Papierkorb' }).last().locator('.toast-action', { hasText: 'Rückgängig' }).click();
      await waitRowSet(page, ['Offen', 'Alt', WELCOME], `${way.name} at ${what}`);
      const back = await host.ipc('get_note', { id: offen.id });
      assert.deepEqual([back.trashedAt, back.pinned], [null, true], `${way.name} at ${what}`);
    }
    await host.ipc('trash_note', { id: alt.id });
  }
  assert.deepEqual(errors, []);
});
