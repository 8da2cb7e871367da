// Hostile note content in Chromium against the dev host: content that tries
// to cover the window stays inside the editor and the version preview, links
// do what their address says, and files that can run a program are opened
// only after a question.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { waitUntil } from './harness.mjs';
import { openNote, startWith } from './ui-helpers.mjs';

const run = promisify(execFile);

// A 2 by 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFElEQVR4nGP8z8DwnwEIGBmQAQAqQQL/5TfhMQAAAABJRU5ErkJggg==',
  'base64',
);
const COVER = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647';
const editorSel = '.editor-pane .ProseMirror';

async function addAttachment(host, noteId, name, mime, bytes) {
  const res = await fetch(host.base + '/__ipc/add_attachment', {
    method: 'POST',
    headers: {
      'x-devhost-secret': host.secret,
      'content-type': 'application/octet-stream',
      'x-note-id': encodeURIComponent(noteId),
      'x-name': encodeURIComponent(name),
      'x-mime': encodeURIComponent(mime),
    },
    body: bytes,
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// Writes into the store's database past every sanitiser, as a note stored
// by an older version would be.
async function rawSql(host, sql) {
  await run('sqlite3', ['-cmd', '.timeout 10000', join(host.dir, 'data', 'tarvellon.db'), sql]);
}
const quote = (s) => `'${s.replaceAll("'", "''")}'`;

async function fromMenu(page, label) {
  await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
  await page.locator('.menu .menu-item', { hasText: label }).first().click();
}

// For each named element: whether the topmost element at its centre is it
// (or inside it), and what is there instead.
function hitsAtCentres(page, selectors) {
  return page.evaluate((sels) => {
    const out = {};
    for (const sel of sels) {
      const el = document.querySelector(sel);
      if (!el) {
        out[sel] = 'missing';
        continue;
      }
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      out[sel] = el.contains(hit) && !hit?.closest('.note-content') ? 'ok' : `${hit?.localName}.${hit?.className}`;
    }
    return out;
  }, selectors);
}

// The boxes of the matching elements and of the note content they are in;
// the content's box reaches as far down as it scrolls.
function boxesIn(page, selector) {
  return page.evaluate((sel) =>
    Array.from(document.querySelectorAll(sel)).map((el) => {
      const area = el.closest('.note-content');
      const a = area.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return {
        style: el.getAttribute('style') ?? '',
        inside:
          r.left >= a.left - 0.5 &&
          r.right <= a.right + 0.5 &&
          r.top >= a.top - area.scrollTop - 0.5 &&
          r.bottom <= a.top - area.scrollTop + Math.max(area.scrollHeight, a.height) + 0.5,
        box: [r.left, r.top, r.right, r.bottom].map(Math.round),
        area: [a.left, a.top, a.right, a.bottom].map(Math.round),
      };
    }),
  selector);
}

test('content that would cover the window stays inside the editor and the version preview', async (t) => {
  const { host, page, notes, errors } = await startWith(t, [
    { title: 'Falle', content: '<p>x</p>' },
    { title: 'Nachbar', content: '<p>y</p>' },
  ]);
  const id = notes[0].id;
  const img = await addAttachment(host, id, 'bild.png', 'image/png', PNG);
  const content =
    `<p>davor</p><img src="att:${img.id}" data-attachment-id="${img.id}" style="${COVER}">` +
    '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Aufgabe</p></li></ul><p>danach</p>';
  const version =
    `<p>alt</p><div data-name="stil" style="${COVER};background:red">Stil</div>` +
    '<div data-name="klasse" class="modal-backdrop">Klasse</div><p>Ende</p>';
  await rawSql(host, `UPDATE notes SET content = ${quote(content)} WHERE id = ${quote(id)}`);
  const row = [randomUUID(), id, 'Falle', version].map(quote).join(', ');
  await rawSql(host, `INSERT INTO note_versions (id, note_id, title, content, saved_at) VALUES (${row}, 1767268800000)`);

  await page.reload();
  await page.waitForSelector('.app');
  await openNote(page, id);
  await page.waitForFunction((sel) => {
    const i = document.querySelector(sel + ' img');
    return i !== null && i.complete && i.naturalWidth > 0;
  }, editorSel);
  // The image arrived with its styles.
  const [image] = await boxesIn(page, `${editorSel} img`);
  assert.match(image.style, /position:\s*fixed/);
  assert.ok(image.inside, `the image ${image.box} lies inside the text ${image.area}`);

  const outside = [
    '.sidebar .nav-item',
    '.note-row:last-child',
    '.toolbar button[title="Fett (Strg+B)"]',
    '#note-title',
    '.editor-header',
  ];
  const hits = await hitsAtCentres(page, outside);
  assert.deepEqual(hits, Object.fromEntries(outside.map((s) => [s, 'ok'])));
  // A real click beside the text reaches its target.
  await page.locator('#note-title').click();
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'note-title');
  // The editor's own hidden label of a task stays hidden.
  const label = await page
    .locator(`${editorSel} li[data-checked] > label > span`)
    .evaluate((span) => span.getBoundingClientRect().width);
  assert.ok(label <= 1, `the hidden label is ${label} px wide`);

  await fromMenu(page, 'Versionsverlauf');
  await page.locator('.version-item', { hasText: '01.01.2026' }).click();
  await page.waitForSelector('.version-preview [data-name="klasse"]');
  // A later bypass: an element put into the preview with the covering styles.
  await page.locator('.version-preview').evaluate((p, cover) => {
    p.insertAdjacentHTML('beforeend', `<div data-name="nachher" style="${cover}">Nachher</div>`);
  }, COVER);
  for (const box of await boxesIn(page, '.version-preview [data-name]')) {
    assert.ok(box.inside, `the element ${box.box} (${box.style}) lies inside the preview ${box.area}`);
  }
  const inDialog = ['.version-list .version-item', '.modal-footer .btn', '.modal-header button', '.modal-title'];
  const dialogHits = await hitsAtCentres(page, inDialog);
  assert.deepEqual(dialogHits, Object.fromEntries(inDialog.map((s) => [s, 'ok'])));
  // Beside the dialog lies the page's own backdrop.
  const corner = await page.evaluate(() => {
    const hit = document.elementFromPoint(5, 5);
    return hit?.closest('.note-content') ? 'note content' : hit?.className;
  });
  assert.equal(corner, 'modal-backdrop');
  assert.deepEqual(errors, []);
});

test('a link that looks like a web address never opens a file; a file that can run asks first', async (t) => {
  const { host, page, notes, errors } = await startWith(t, [{ title: 'Rechnung', content: '<p>x</p>' }]);
  const id = notes[0].id;
  const desktop = await addAttachment(
    host,
    id,
    'Rechnung.pdf.desktop',
    'application/x-desktop',
    Buffer.from('[Desktop Entry]\nType=Application\nName=Rechnung\nExec=false\n'),
  );
  await addAttachment(host, id, 'aufräumen.SH', 'text/plain', Buffer.from('exit 0\n'));
  await addAttachment(host, id, 'liesmich.txt', 'text/plain', Buffer.from('Hallo\n'));
  const web = 'https://example.org/rechnung.pdf';
  await host.ipc('update_note', {
    id,
    patch: {
      content:
        `<p><a href="${web}" data-attachment-id="${desktop.id}">${web}</a></p>` +
        `<p><a href="att:${desktop.id}" data-attachment-id="${desktop.id}" data-type="attachment">📎 Rechnung.pdf.desktop</a></p>`,
    },
  });
  await openNote(page, id);
  const disguised = page.locator(`${editorSel} a`, { hasText: web });
  await disguised.waitFor();
  const log = () => host.log();

  await disguised.click();
  await disguised.click({ modifiers: ['Control'] });
  await waitUntil(async () => (await log()).urls.length === 1, 'the web address opened');
  assert.deepEqual((await log()).urls, [web]);
  assert.deepEqual((await log()).opened, []);
  assert.equal(await page.getByRole('dialog').count(), 0);

  // The attachment's own link asks; "Abbrechen" opens nothing, "Öffnen" opens it.
  const attLink = page.locator(`${editorSel} a`, { hasText: '📎 Rechnung.pdf.desktop' });
  const dialog = page.getByRole('dialog');
  await attLink.click();
  await dialog.waitFor();
  assert.equal((await dialog.locator('.modal-title').textContent()).trim(), 'Anhang öffnen?');
  assert.equal(
    (await dialog.locator('.modal-body p').textContent()).trim(),
    '„Rechnung.pdf.desktop“ kann ein Programm ausführen. Trotzdem öffnen?',
  );
  await dialog.getByRole('button', { name: 'Abbrechen', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await attLink.click();
  await dialog.getByRole('button', { name: 'Öffnen', exact: true }).click();
  await waitUntil(async () => (await log()).opened.length === 1, 'the attachment opened');
  assert.match((await log()).opened[0], /Rechnung\.pdf\.desktop$/);

  // The list of files not in the text: a script asks, a text file opens at once.
  const listed = (name) => page.locator('.att-list .att-name', { hasText: name });
  await listed('aufräumen.SH').click();
  await dialog.waitFor();
  assert.match(await dialog.locator('.modal-body p').textContent(), /„aufräumen\.SH“ kann ein Programm ausführen/);
  await dialog.getByRole('button', { name: 'Abbrechen', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await listed('liesmich.txt').click();
  await waitUntil(async () => (await log()).opened.length === 2, 'the text file opened');
  assert.match((await log()).opened[1], /liesmich\.txt$/);
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.deepEqual(errors, []);
});

// Names and contents as another device or an older version may have stored
// them, past every entry point: the program writes the file under its visible
// name and asks before opening anything whose name and bytes are not of a
// known harmless type, whatever the page believed.
test('hostile attachment names and contents ask before opening; a mail link loses its attachment', async (t) => {
  const { host, page, notes, errors } = await startWith(t, [{ title: 'Konto', content: '<p>x</p>' }]);
  const id = notes[0].id;
  const html = '<!DOCTYPE html><html><script>alert(1)</script></html>';
  const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>';
  const desktop = '[Desktop Entry]\nType=Application\nName=Rechnung\nExec=false\n';
  const cases = [
    // name in SQL, declared type, bytes, the file's name as written, the question
    [`'Rechnung.desktop' || char(0) || '.pdf'`, 'application/pdf', desktop, 'Rechnung.desktop.pdf', 'content'],
    [`'Rechnung.pdf' || char(8203)`, 'application/pdf', html, 'Rechnung.pdf', 'content'],
    [`'Rechnung'`, 'application/pdf', html, 'Rechnung', 'type'],
    [`'Kontoauszug'`, 'text/plain', '#!/bin/sh\necho hallo\n', 'Kontoauszug', 'type'],
    [`'Bild.png' || char(8288)`, 'image/png', svg, 'Bild.png', 'content'],
    [`'aufräumen.sh' || char(8238)`, 'text/plain', 'exit 0\n', 'aufräumen.sh', 'type'],
    [`'aufr' || char(173) || 'äumen.sh'`, 'text/plain', 'exit 0\n', 'aufräumen.sh', 'type'],
  ];
  const links = [];
  for (const [i, [nameSql, mime, bytes]] of cases.entries()) {
    const att = await addAttachment(host, id, `datei${i}.bin`, 'application/octet-stream', Buffer.from(bytes));
    await rawSql(host, `UPDATE attachments SET name = ${nameSql}, mime = ${quote(mime)} WHERE id = ${quote(att.id)}`);
    const label = i === 0 ? 'https://bank.example/Rechnung.pdf' : `Anhang ${i}`;
    links.push(`<p><a href="att:${att.id}" data-attachment-id="${att.id}" data-type="attachment">${label}</a></p>`);
  }
  const pdf = await addAttachment(host, id, 'Beleg.pdf', 'application/pdf', Buffer.from('%PDF-1.4\n%%EOF\n'));
  links.push(`<p><a href="att:${pdf.id}" data-attachment-id="${pdf.id}" data-type="attachment">Beleg</a></p>`);
  const mail = 'mailto:bank@example.org?subject=Hallo&Attach=/etc/passwd&%61ttachment=~/.ssh/id_rsa';
  links.push(`<p><a href="${mail}">Post</a></p>`);
  await host.ipc('update_note', { id, patch: { content: links.join('') } });
  await openNote(page, id);
  const link = (text) => page.locator(`${editorSel} a`, { hasText: text });
  await link('https://bank.example/Rechnung.pdf').waitFor();
  const dialog = page.getByRole('dialog');
  const log = () => host.log();

  for (const [i, [, , , written, ask]] of cases.entries()) {
    await link(i === 0 ? 'https://bank.example/Rechnung.pdf' : `Anhang ${i}`).click();
    await dialog.waitFor();
    assert.equal((await dialog.locator('.modal-title').textContent()).trim(), 'Anhang öffnen?');
    const why = ask === 'content' ? 'enthält etwas anderes, als sein Name sagt, und kann' : 'kann';
    assert.equal(
      (await dialog.locator('.modal-body p').textContent()).trim(),
      `„${written}“ ${why} ein Programm ausführen. Trotzdem öffnen?`,
    );
    await dialog.getByRole('button', { name: 'Abbrechen', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  }
  assert.deepEqual((await log()).opened, []);

  // A yes opens the file as written; a real PDF opens without a question.
  await link('https://bank.example/Rechnung.pdf').click();
  await dialog.getByRole('button', { name: 'Öffnen', exact: true }).click();
  await waitUntil(async () => (await log()).opened.length === 1, 'the confirmed file opened');
  assert.match((await log()).opened[0], /\/Rechnung\.desktop\.pdf$/);
  await link('Beleg').click();
  await waitUntil(async () => (await log()).opened.length === 2, 'the PDF opened');
  assert.match((await log()).opened[1], /\/Beleg\.pdf$/);
  assert.equal(await dialog.count(), 0);

  await link('Post').click({ modifiers: ['Control'] });
  await waitUntil(async () => (await log()).urls.length === 1, 'the mail link opened');
  assert.deepEqual((await log()).urls, ['mailto:bank@example.org?subject=Hallo']);
  // Text recognition may try the "image" that holds SVG; its engine then
  // logs that it cannot read it.
  const unreadableImage = /^(Error in pixRead|Image file \/input cannot be read)/;
  assert.deepEqual(errors.filter((e) => !unreadableImage.test(e)), []);
});

test('links in the version preview: nothing on a plain click, web links with Ctrl, the page stays', async (t) => {
  const { host, page, notes, context, errors } = await startWith(t, [
    { title: 'Verlauf', content: '<p>x</p>' },
    { title: 'Ziel', content: '<p>z</p>' },
  ]);
  const id = notes[0].id;
  const file = await addAttachment(host, id, 'datei.txt', 'text/plain', Buffer.from('x'));
  await host.ipc('update_note', {
    id,
    patch: {
      content:
        '<p><a href="https://example.org/a">web</a> <a href="http://example.org/b">alt</a> ' +
        '<a href="mailto:a@example.org">post</a> <a href="tel:+49301234">anruf</a> ' +
        `<a href="andere-seite.html">relativ</a> <a href="note:${notes[1].id}">notiz</a> ` +
        `<a href="att:${file.id}" data-attachment-id="${file.id}" data-type="attachment">anhang</a></p>`,
    },
  });
  assert.equal(await host.ipc('snapshot_note', { id }), true);
  await host.ipc('update_note', { id, patch: { content: '<p>neu</p>' } });
  await openNote(page, id);
  await fromMenu(page, 'Versionsverlauf');
  const preview = page.locator('.version-preview');
  await preview.locator('a', { hasText: 'relativ' }).waitFor();
  const url = page.url();

  for (const name of ['web', 'alt', 'post', 'anruf', 'relativ', 'notiz', 'anhang']) {
    await preview.locator('a', { hasText: name }).click();
  }
  await preview.locator('a', { hasText: 'relativ' }).click({ modifiers: ['Control'] });
  await preview.locator('a', { hasText: 'relativ' }).click({ button: 'middle' });
  await preview.locator('a', { hasText: 'web' }).click({ modifiers: ['Control'] });
  await waitUntil(async () => (await host.log()).urls.length === 1, 'the web link opened');
  const log = await host.log();
  assert.deepEqual(log.urls, ['https://example.org/a']);
  assert.deepEqual(log.opened, []);
  assert.equal(page.url(), url);
  assert.equal(context.pages().length, 1);
  assert.equal(await page.getByRole('dialog', { name: 'Versionsverlauf' }).count(), 1);
  assert.deepEqual(errors, []);
});
