// The page importer in Chromium: its converters on the browser's own XML
// and HTML parsers (with hostile sizes), and files dropped on the page
// becoming notes in the real store.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { DIST, start, textOf, valuesOf, waitUntil } from './harness.mjs';
import { navItem, row, waitToast } from './ui-helpers.mjs';

const PNG_1X1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const md5 = (buf) => createHash('md5').update(buf).digest('hex');

function importerUrl(host) {
  const name = readdirSync(join(DIST, 'assets')).find((f) => /^importGeneric-.*\.js$/.test(f));
  assert.ok(name, 'the importer chunk');
  return host.base + '/assets/' + name;
}

test('the converters on the browser\'s parsers, with hostile input', async (t) => {
  const { host, page, errors } = await start(t);
  await page.goto(host.url);
  await page.waitForSelector('.app');
  const r = await page.evaluate(async (url) => {
    const m = await import(url);
    const wellFormed = (xml) =>
      new DOMParser().parseFromString(xml, 'application/xml').getElementsByTagName('parsererror').length === 0;
    const timed = (fn) => {
      const t0 = performance.now();
      const value = fn();
      return { value, ms: Math.round(performance.now() - t0) };
    };
    const map = new Map([['0123456789abcdef0123456789abcdef', { id: 'a1', name: 'foto.png', mime: 'image/png' }]]);
    const out = {};

    out.enml = [
      m.enmlToNoteHtml('<?xml version="1.0"?><!DOCTYPE en-note SYSTEM "x"><en-note><div><en-todo checked="true"/>Milch</div><div><en-todo/>Brot</div></en-note>', map),
      m.enmlToNoteHtml('<div><en-media type="image/png" hash="0123456789ABCDEF0123456789ABCDEF"/></div><en-media hash="00"/>', map),
    ];
    out.toEnml = m.noteHtmlToEnml(
      '<ul data-type="taskList"><li data-checked="true" data-type="taskItem"><label contenteditable="false"><input type="checkbox" checked="checked" aria-label="Aufgabe erledigt: a"><span></span></label><div><p>a <mark>b</mark></p></div></li></ul>' +
        '<audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio><p>x&nbsp;y<br></p>',
      new Map([['s1', { mime: 'audio/mp4', hash: 'ab' }]]),
    );
    out.md = m.markdownToNoteHtml('# Kopf\n- [x] **fett**\n1. eins\n```\n<b>\n');
    out.inline = m.markdownInline('[a](https://x.de?a=1&b=2) `c` *d*');
    out.text = m.textToNoteHtml('a\n\nb\nc');
    out.toMd = m.noteHtmlToMarkdown('<h2>H</h2><ul><li><p>a</p><ul><li><p>b</p></li></ul></li></ul><table><tr><th>1</th><th>2</th><th>3</th></tr></table>', 'T');
    out.times = [m.parseEnexTime('20261123T175100Z'), m.parseEnexTime('20261131T175100Z'), m.formatEnexTime(Date.UTC(2026, 10, 23, 17, 51, 0, 500))];
    try {
      m.parseEnex('<en-export><note><resource><data>AA$A</data></resource></note></en-export>');
    } catch (err) {
      out.base64Error = err.message;
    }
    try {
      m.parseEnex('<en-export><note>');
    } catch (err) {
      out.xmlError = err.message;
    }

    // Hostile sizes; nesting is bounded before the browser's parser sees it. Each case runs at a
    // tenth of its size and at full size: time that grows much faster than the size means a
    // quadratic path, whatever the machine's load.
    // A busy machine can slow one run and not the other, so a case that
    // looks too slow is measured again, up to three times.
    const growth = (run, n) => {
      let small = Infinity;
      let big = Infinity;
      let value;
      for (let round = 0; round < 3 && !(big < 30 * Math.max(small, 100)); round++) {
        small = Math.min(small, timed(() => run(n / 10)).ms, timed(() => run(n / 10)).ms);
        const r = timed(() => run(n));
        big = Math.min(big, r.ms);
        value = r.value;
      }
      return { small, big, value };
    };
    const n = 200_000;
    const deepEnml = growth((k) => m.noteHtmlToEnml('<div><span>'.repeat(k) + 'tief', new Map()), n);
    const deepMarkdown = growth((k) => m.noteHtmlToMarkdown('<blockquote><div><ul><li>'.repeat(k / 4) + 'tief', 'T'), n);
    const hugeMarkdown = growth((k) => m.markdownToNoteHtml('- [ ] Zeile **fett** [x](https://x.de)\n'.repeat(k)), 100_000);
    const strip = ({ small, big }) => ({ small, big });
    out.hostile = {
      todoLines: strip(growth((k) => m.enmlToNoteHtml('<div><en-todo/>'.repeat(k), map).length, n)),
      openTags: strip(growth((k) => m.enmlToNoteHtml('<en-todo '.repeat(k) + '<en-media hash="'.repeat(k) + '<?xml '.repeat(k), map).length, n)),
      deepEnml: { ...strip(deepEnml), ok: wellFormed('<en-note>' + deepEnml.value + '</en-note>'), text: deepEnml.value.includes('tief') },
      deepMarkdown: { ...strip(deepMarkdown), text: deepMarkdown.value.includes('tief') },
      hugeMarkdown: { ...strip(hugeMarkdown), items: hugeMarkdown.value.split('data-type="taskItem"').length - 1 },
      brackets: strip(growth((k) => m.markdownToNoteHtml('['.repeat(k) + '](http://' + 'a'.repeat(k)).length, 1_000_000)),
      hugeText: strip(growth((k) => m.textToNoteHtml('Zeile\n'.repeat(k)).length, 1_000_000)),
    };

    // An export of the editor's markup, for xmllint.
    const png = new Uint8Array([137, 80, 78, 71]);
    const audio = new Uint8Array([0, 0, 0, 32]);
    out.smallExport = await m
      .buildEnex([
        {
          title: 'Alles <drin> & "mehr"',
          content:
            '<h1>Kopf</h1><ul data-type="taskList"><li data-checked="true" data-type="taskItem" data-due="2026-12-24"><label contenteditable="false"><input type="checkbox" checked="checked"><span></span></label><div><p>Geschenke <mark>kaufen</mark></p></div></li></ul>' +
            '<p><img src="att:i1" data-attachment-id="i1" alt="bild.png" style="width: 50%"></p><audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio>' +
            '<table style="min-width: 50px"><colgroup><col style="min-width: 25px"></colgroup><tbody><tr><th colspan="1" rowspan="1" colwidth="120"><p>A</p></th></tr></tbody></table>' +
            '<pre><code class="language-js">if (a ]]> b) {}</code></pre><p>x&nbsp;y\u0001 <a href="note:n1" data-note-id="n1">Link</a><br></p>',
          createdAt: 0,
          updatedAt: 0,
          reminderAt: Date.UTC(2026, 11, 24, 18),
          sourceUrl: 'https://example.org/?a=1&b=2',
          tags: ['Haus & Hof'],
          attachments: [
            { id: 'i1', name: 'bild.png', mime: 'image/png', hash: m.md5Hex(png), data: png },
            { id: 's1', name: 'memo.m4a', mime: 'audio/mp4', hash: m.md5Hex(audio), data: audio },
          ],
        },
      ])
      .text();

    // A large export is built from pieces and reads back byte for byte.
    const attachments = [];
    for (let i = 0; i < 8; i++) {
      const data = new Uint8Array(8 * 1024 * 1024 + i);
      for (let j = 0; j < data.length; j += 997) data[j] = (j + i) & 0xff;
      attachments.push({ id: 'b' + i, name: `teil${i}.bin`, mime: 'application/octet-stream', hash: m.md5Hex(data), data });
    }
    const content = attachments.map((a) => `<p><a href="att:${a.id}" data-attachment-id="${a.id}">📎</a></p>`).join('') + '<pre>]]></pre>';
    const note = { title: 'Groß', content, createdAt: 0, updatedAt: 1000, reminderAt: null, tags: ['x'], attachments };
    const t0 = performance.now();
    const blob = m.buildEnex([note, { ...note, title: 'Leer', attachments: [] }]);
    const buildMs = Math.round(performance.now() - t0);
    const text = await blob.text();
    const back = m.parseEnex(text);
    out.bigExport = {
      isBlob: blob instanceof Blob,
      size: blob.size,
      buildMs,
      wellFormed: wellFormed(text),
      titles: back.map((b) => b.title),
      hashesEqual: back[0].resources.map((r) => r.hash).join() === attachments.map((a) => a.hash).join(),
      media: (back[0].enml.match(/<en-media /g) ?? []).length,
      media2: (back[1].enml.match(/<en-media /g) ?? []).length,
    };
    return out;
  }, importerUrl(host));

  assert.deepEqual(r.enml, [
    '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Milch</p></li><li data-type="taskItem" data-checked="false"><p>Brot</p></li></ul>',
    '<div><img src="att:a1" data-attachment-id="a1" alt="foto.png"></div>',
  ]);
  assert.equal(
    r.toEnml,
    '<div><en-todo checked="true"/>a <span style="background-color:#ffe58f;">b</span></div><en-media type="audio/mp4" hash="ab"/><p>x&#160;y<br/></p>',
  );
  assert.equal(
    r.md,
    '<h1>Kopf</h1><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p><strong>fett</strong></p></li></ul><ol><li><p>eins</p></li></ol><pre><code>&lt;b&gt;\n\n</code></pre>',
  );
  assert.equal(r.inline, '<a href="https://x.de?a=1&amp;b=2">a</a> <code>c</code> <em>d</em>');
  assert.equal(r.text, '<p>a</p><p>b<br>c</p>');
  assert.equal(r.toMd, '# T\n\n## H\n\n- a\n  - b\n\n| 1 | 2 | 3 |\n| --- | --- | --- |\n');
  assert.deepEqual(r.times, [Date.UTC(2026, 10, 23, 17, 51), null, '20261123T175100Z']);
  assert.match(r.base64Error, /atob/);
  assert.equal(r.xmlError, 'Die ENEX-Datei ist kein gültiges XML.');

  const h = r.hostile;
  for (const [what, { small, big }] of Object.entries(h)) {
    // Ten times the input may take ten times as long; a quadratic path takes a hundred. Below
    // 100 ms the smaller run says little, and a quadratic path at these sizes takes far longer.
    assert.ok(big < 30 * Math.max(small, 100), `${what}: ${small} ms at a tenth, ${big} ms at full size`);
  }
  assert.equal(h.deepEnml.ok, true);
  assert.equal(h.deepEnml.text, true);
  assert.equal(h.deepMarkdown.text, true);
  assert.equal(h.hugeMarkdown.items, 100_000);

  // The export and each note's ENML are well-formed for xmllint.
  const dir = mkdtempSync(join(tmpdir(), 'pelvarix-enex-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const enexPath = join(dir, 'export.enex');
  writeFileSync(enexPath, r.smallExport);
  execFileSync('xmllint', ['--noout', '--nonet', enexPath]);
  const enml = /<!\[CDATA\[([\s\S]*)\]\]><\/content>/.exec(r.smallExport)[1].split(']]]]><![CDATA[>').join(']]>');
  writeFileSync(join(dir, 'note.enml'), enml.replace(/<!DOCTYPE[^>]*>/, ''));
  execFileSync('xmllint', ['--noout', '--nonet', join(dir, 'note.enml')]);
  assert.match(enml, /<en-note><h1>Kopf<\/h1><div><en-todo checked="true"\/>Geschenke <span style="background-color:#ffe58f;">kaufen<\/span><\/div>/);
  assert.match(enml, /<en-media type="audio\/mp4" hash="[0-9a-f]{32}"\/>/);
  assert.doesNotMatch(enml, /<(audio|mark|label|input)\b|data-|class=|colwidth/);

  const big = r.bigExport;
  assert.equal(big.isBlob, true);
  assert.ok(big.size > 8 * 8 * 1024 * 1024 * 1.33, `size ${big.size}`);
  assert.equal(big.wellFormed, true);
  assert.deepEqual(big.titles, ['Groß', 'Leer']);
  assert.equal(big.hashesEqual, true);
  assert.equal(big.media, 8);
  assert.equal(big.media2, 0);
  assert.deepEqual(errors, []);
});

// Drops files ([name, type, base64 bytes]) on the element.
async function dropFiles(page, selector, files) {
  await page.evaluate(
    ({ selector, files }) => {
      const dt = new DataTransfer();
      for (const [name, type, b64] of files) {
        const bin = atob(b64);
        const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], name, { type }));
      }
      const target = document.querySelector(selector);
      const init = { dataTransfer: dt, bubbles: true, cancelable: true };
      target.dispatchEvent(new DragEvent('dragenter', init));
      target.dispatchEvent(new DragEvent('dragover', init));
      target.dispatchEvent(new DragEvent('drop', init));
    },
    { selector, files },
  );
}

const b64 = (s) => Buffer.from(s).toString('base64');
const openTitle = async (page) => (await valuesOf(page, '.editor-pane .note-title'))[0];

test('dropped .enex, .md, .html, .txt and image files become notes; a broken file reports its error', async (t) => {
  const { host, page, errors } = await start(t);
  const nb = await host.ipc('create_notebook', { name: 'Import', stackId: null, spaceId: null });
  await page.goto(host.url);
  await navItem(page, 'Import').click();
  await waitUntil(async () => (await textOf(page, '.list-title'))[0] === 'Import', 'the notebook');

  const png = Buffer.from(PNG_1X1, 'base64');
  const pdf = Buffer.from('%PDF-1.4 Plan');
  const enex = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-export SYSTEM "export.dtd">
<en-export export-date="20261201T100000Z">
<note><title>Reiseplan</title><content><![CDATA[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-note SYSTEM "enml2.dtd">
<en-note><div>Vor der Reise:</div><div><en-todo checked="true"/>Pass</div><div><en-todo checked="false"/>Visum</div>
<div><en-media type="image/png" hash="${md5(png)}"/></div><en-media type="application/pdf" hash="${md5(pdf)}"/></en-note>]]></content>
<created>20200101T000000Z</created><updated>20200102T000000Z</updated>
<tag>Urlaub</tag><tag>Planung</tag>
<note-attributes><source-url>https://example.org/reise</source-url><reminder-time>20270101T090000Z</reminder-time></note-attributes>
<resource><data encoding="base64">
${PNG_1X1.slice(0, 40)}
${PNG_1X1.slice(40)}
</data><mime>image/png</mime><resource-attributes><file-name>karte.png</file-name></resource-attributes></resource>
<resource><data encoding="base64">${pdf.toString('base64')}</data><mime>application/pdf</mime></resource>
</note>
<note><title></title><content><![CDATA[<en-note><p>Zweite Notiz</p></en-note>]]></content></note>
</en-export>`;

  await dropFiles(page, '.list-pane', [
    ['export.enex', '', b64(enex)],
    ['notiz.MD', '', b64('# Markdown-Titel\n- [ ] offen\n**fett** und [Link](https://example.org)')],
    ['seite.html', 'text/html', b64('<html><head><title>HTML  Seite</title></head><body><h2>Kopf</h2><p onclick="alert(1)">Text<script>alert(2)</script></p><img src="javascript:x"></body></html>')],
    ['kaputt.enex', '', b64('<en-export><note><title>halb')],
    ['notizen.txt', 'text/plain', b64('Zeile eins\nZeile zwei\n\nAbsatz')],
    ['daten.csv', 'text/csv', b64('a;b')],
    ['bild.png', 'image/png', PNG_1X1],
  ]);

  await waitToast(page, '7 Notizen importiert');
  await waitToast(page, 'kaputt.enex');
  assert.deepEqual(await textOf(page, '.toast.toast-error .toast-text'), ['kaputt.enex: Die ENEX-Datei ist kein gültiges XML.']);

  const notes = await host.ipc('list_notes', { query: { notebookId: nb.id, sort: 'createdAsc' } });
  assert.deepEqual(
    notes.map((n) => n.title),
    ['Reiseplan', 'Ohne Titel', 'Markdown-Titel', 'HTML Seite', 'notizen', 'daten', 'bild'],
  );
  const get = async (title) => host.ipc('get_note', { id: notes.find((n) => n.title === title).id });

  // The ENEX note: tags, attributes, tasks, and its media pointing at its attachments.
  const trip = await get('Reiseplan');
  const tags = await host.ipc('list_tags');
  assert.deepEqual(trip.tagIds.map((id) => tags.find((tg) => tg.id === id).name).sort(), ['Planung', 'Urlaub']);
  assert.equal(trip.sourceUrl, 'https://example.org/reise');
  assert.equal(trip.reminderAt, Date.UTC(2027, 0, 1, 9));
  assert.ok(trip.createdAt > Date.UTC(2026, 0, 1), 'import time, not the file time');
  const atts = await host.ipc('list_attachments', { noteId: trip.id });
  const img = atts.find((a) => a.name === 'karte.png');
  const file = atts.find((a) => a.name === 'Anhang 2');
  assert.ok(img && file, JSON.stringify(atts));
  assert.equal(img.hash, md5(png));
  assert.equal(file.hash, md5(pdf));
  assert.equal(file.mime, 'application/pdf');
  assert.match(trip.content, /<li data-type="taskItem" data-checked="true"><p>Pass<\/p><\/li><li data-type="taskItem" data-checked="false"><p>Visum<\/p><\/li>/);
  assert.ok(trip.content.includes(`<img src="att:${img.id}" data-attachment-id="${img.id}" alt="karte.png">`), trip.content);
  assert.ok(trip.content.includes(`<a href="att:${file.id}" data-attachment-id="${file.id}" data-type="attachment" rel="noopener noreferrer">📎 Anhang 2</a>`), trip.content);
  assert.equal((await get('Ohne Titel')).content, '<p>Zweite Notiz</p>');

  const md = await get('Markdown-Titel');
  assert.equal(
    md.content,
    '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>offen</p></li></ul><p><strong>fett</strong> und <a href="https://example.org" rel="noopener noreferrer">Link</a></p>',
  );
  assert.equal((await get('HTML Seite')).content, '<h2>Kopf</h2><p>Text</p><img>');
  assert.equal((await get('notizen')).content, '<p>Zeile eins<br>Zeile zwei</p><p>Absatz</p>');
  assert.equal((await get('daten')).content, '<p>a;b</p>');
  const pic = await get('bild');
  const [picAtt] = await host.ipc('list_attachments', { noteId: pic.id });
  assert.equal(picAtt.mime, 'image/png');
  assert.equal(pic.content, `<p><img src="att:${picAtt.id}" data-attachment-id="${picAtt.id}" alt=""></p>`);

  // The first new note is open; the imported image shows in the editor.
  await waitUntil(async () => (await openTitle(page)) === 'Reiseplan', 'the first imported note');
  await row(page, 'bild').click();
  await waitUntil(async () => (await openTitle(page)) === 'bild', 'the image note');
  await waitUntil(
    () => page.evaluate(() => document.querySelector('.editor-pane .ProseMirror img')?.naturalWidth === 1),
    'the loaded image',
  );
  // Parsing the dropped page's onclick (in an inert document) is reported
  // by Chromium as a blocked inline handler; nothing else may be logged.
  assert.deepEqual(
    errors.filter((e) => !/^Executing inline event handler violates the following Content Security Policy/.test(e)),
    [],
  );
});
