// ENEX between the page and the program: a file built by the page's writer
// imported with the program's import_files, and the program's export of that
// note read by the page's parser. Both writers make the same file of it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { DIST, start } from './harness.mjs';

const PNG_1X1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const md5 = (buf) => createHash('md5').update(buf).digest('hex');
const second = (ms) => Math.floor(ms / 1000) * 1000;

function importerUrl(host) {
  const name = readdirSync(join(DIST, 'assets')).find((f) => /^importGeneric-.*\.js$/.test(f));
  assert.ok(name, 'the importer chunk');
  return host.base + '/assets/' + name;
}

// The export date is the only part that differs between two writes.
const withoutDate = (text) => text.replace(/export-date="\d{8}T\d{6}Z"/, 'export-date=""');

test('a note goes from the page to the program and back through ENEX', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.app');
  const dir = mkdtempSync(join(tmpdir(), 'pelvarix-enex-trip-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const url = importerUrl(host);

  const png = Buffer.from(PNG_1X1, 'base64');
  const pdf = Buffer.from('%PDF-1.4 Plan ]]> \u0000\u00ff', 'latin1');
  const memo = Buffer.alloc(3001, 7);
  const files = [
    { id: 'i1', name: 'karte.png', mime: 'image/png', b64: png.toString('base64') },
    { id: 'f1', name: 'Plan & <Preis>.pdf', mime: 'application/pdf', b64: pdf.toString('base64') },
    { id: 's1', name: 'memo.m4a', mime: 'audio/mp4', b64: memo.toString('base64') },
  ];
  // The editor's form: a list right before its task markup, a due date, a
  // highlight, a voice memo.
  const note = {
    title: 'Reise <2027> & "mehr" \'s\u00a0x',
    content:
      '<h2>Reise</h2><p>Mit <strong>fett</strong> &amp; <mark>markiert</mark>&nbsp;x</p><ul><li><p>Liste</p></li></ul>' +
      '<ul data-type="taskList"><li data-checked="true" data-type="taskItem"><label contenteditable="false"><input type="checkbox" checked="checked"><span></span></label><div><p>Pass</p></div></li>' +
      '<li data-checked="false" data-type="taskItem" data-due="2027-01-15"><label contenteditable="false"><input type="checkbox"><span></span></label><div><p>Visum</p></div></li></ul>' +
      '<p><img src="att:i1" data-attachment-id="i1" alt="karte.png"></p>' +
      '<p><a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 Plan &amp; &lt;Preis&gt;.pdf</a></p>' +
      '<audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio>',
    createdAt: Date.UTC(2026, 0, 2, 3, 4, 5, 678),
    updatedAt: Date.UTC(2026, 5, 7, 8, 9, 10, 999),
    reminderAt: Date.UTC(2027, 0, 1, 9, 0, 0, 500),
    sourceUrl: 'https://example.org/reise?a=1&b=2',
    tags: ['Urlaub', "Haus & Hof's\u00a0Garten"],
  };

  // The page writes the file; the program imports it.
  const pageText = await page.evaluate(
    async ({ url, note, files }) => {
      const m = await import(url);
      const attachments = files.map((f) => {
        const data = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
        return { id: f.id, name: f.name, mime: f.mime, hash: m.md5Hex(data), data };
      });
      return m.buildEnex([{ ...note, attachments }]).text();
    },
    { url, note, files },
  );
  const pageFile = join(dir, 'Seite.enex');
  writeFileSync(pageFile, pageText);
  execFileSync('xmllint', ['--noout', '--nonet', pageFile]);
  const imported = await host.ipc('import_files', { paths: [pageFile], notebookId: null });
  assert.deepEqual(imported.errors, []);
  assert.equal(imported.noteIds.length, 1);
  const id = imported.noteIds[0];

  const stored = await host.ipc('get_note', { id });
  const tags = await host.ipc('list_tags');
  const atts = await host.ipc('list_attachments', { noteId: id });
  assert.equal(stored.title, note.title);
  assert.deepEqual(stored.tagIds.map((tid) => tags.find((tg) => tg.id === tid).name), note.tags);
  assert.equal(stored.createdAt, second(note.createdAt));
  assert.equal(stored.updatedAt, second(note.updatedAt));
  assert.equal(stored.reminderAt, second(note.reminderAt));
  assert.equal(stored.sourceUrl, note.sourceUrl);
  assert.deepEqual(
    atts.map((a) => [a.name, a.mime, a.hash]),
    [
      ['karte.png', 'image/png', md5(png)],
      ['Plan & <Preis>.pdf', 'application/pdf', md5(pdf)],
      ['memo.m4a', 'audio/mp4', md5(memo)],
    ],
  );
  const [img, doc, audio] = atts.map((a) => a.id);
  const link = (aid, name) =>
    `<a href="att:${aid}" data-attachment-id="${aid}" data-type="attachment" rel="noopener noreferrer">📎 ${name}</a>`;
  // Task boxes in the program's form, the due date gone (ENML has no place
  // for it), the highlight a coloured span, the memo a file link.
  const expected =
    '<h2>Reise</h2><p>Mit <strong>fett</strong> &amp; <span style="background-color:#ffe58f;">markiert</span>&nbsp;x</p><ul><li><p>Liste</p></li></ul>' +
    '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Pass</p></li><li data-type="taskItem" data-checked="false"><p>Visum</p></li></ul>' +
    `<p><img src="att:${img}" data-attachment-id="${img}" alt="karte.png"></p>` +
    `<p>${link(doc, 'Plan &amp; &lt;Preis&gt;.pdf')}</p><p>${link(audio, 'memo.m4a')}</p>`;
  assert.equal(stored.content, expected);

  // The program exports the note; the page reads the file back.
  const programFile = join(dir, 'Programm.enex');
  assert.equal(await host.ipc('export_notes', { ids: [id], format: 'enex', path: programFile }), 1);
  const programText = readFileSync(programFile, 'utf8');
  const back = await page.evaluate(
    async ({ url, text, stored, tagNames, atts, files }) => {
      const m = await import(url);
      const [parsed] = m.parseEnex(text);
      const map = new Map(parsed.resources.map((r, i) => [r.hash, { id: atts[i].id, name: r.fileName, mime: r.mime }]));
      // The page's writer, given the note as the program holds it.
      const attachments = atts.map((a, i) => {
        const data = Uint8Array.from(atob(files[i].b64), (c) => c.charCodeAt(0));
        return { id: a.id, name: a.name, mime: a.mime, hash: a.hash, data };
      });
      const again = await m
        .buildEnex([
          {
            title: stored.title,
            content: stored.content,
            createdAt: stored.createdAt,
            updatedAt: stored.updatedAt,
            reminderAt: stored.reminderAt,
            sourceUrl: stored.sourceUrl,
            tags: tagNames,
            attachments,
          },
        ])
        .text();
      return {
        title: parsed.title,
        tags: parsed.tags,
        sourceUrl: parsed.sourceUrl,
        reminder: parsed.reminder,
        resources: parsed.resources.map((r) => [r.fileName, r.mime, r.hash]),
        html: m.enmlToNoteHtml(parsed.enml, map),
        again,
      };
    },
    { url, text: programText, stored, tagNames: note.tags, atts, files },
  );
  assert.equal(back.title, note.title);
  assert.deepEqual(back.tags, note.tags);
  assert.equal(back.sourceUrl, note.sourceUrl);
  assert.equal(back.reminder, second(note.reminderAt));
  assert.deepEqual(back.resources, atts.map((a) => [a.name, a.mime, a.hash]));
  // The page's import of the program's file gives the body the program holds.
  assert.equal(back.html, expected);
  // Both writers make the same file of the same note.
  assert.equal(withoutDate(back.again), withoutDate(programText));
  assert.deepEqual(errors, []);
});
