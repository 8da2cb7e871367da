import { describe, expect, it } from 'vitest';
import { md5Hex, readText } from './bytes';
import {
  buildEnex,
  ENEX_XML_ERROR,
  enmlMarkup,
  enmlToNoteHtml,
  type ExportNote,
  formatEnexTime,
  noteHtmlToEnml,
  parseEnex,
  parseEnexTime,
  type StoredResource,
} from './enex';

const bytes = (s: string) => new TextEncoder().encode(s);
const b64 = (s: string) => btoa(s);

function enex(notes: string): string {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE en-export SYSTEM "x.dtd">\n<en-export>${notes}</en-export>`;
}

// Whether the text is well-formed XML.
function wellFormed(xml: string): boolean {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  return doc.getElementsByTagName('parsererror').length === 0;
}

describe('ENEX times', () => {
  const cases: [string, number | null][] = [
    ['20261123T175100Z', Date.UTC(2026, 10, 23, 17, 51, 0)],
    ['  20261123T175100Z\n', Date.UTC(2026, 10, 23, 17, 51, 0)],
    ['19700101T000000Z', 0],
    ['00010101T000000Z', -62135596800000],
    ['20240229T120000Z', Date.UTC(2024, 1, 29, 12)],
    ['20230229T120000Z', null], // no such day
    ['20261323T175100Z', null],
    ['20261100T175100Z', null],
    ['20261123T245100Z', null],
    ['20261123T176000Z', null],
    ['20261123T175160Z', null],
    ['20261123T175100', null],
    ['20261123t175100z', null],
    ['2026-11-23T17:51:00Z', null],
    ['20261123T175100.5Z', null],
    ['２０２６1123T175100Z', null], // non-ASCII digits
    ['', null],
    ['Montag', null],
  ];
  it.each(cases)('reads %j', (text, ms) => {
    expect(parseEnexTime(text)).toBe(ms);
  });

  it('writes UTC without milliseconds and reads back', () => {
    expect(formatEnexTime(Date.UTC(2026, 10, 23, 17, 51, 0, 999))).toBe('20261123T175100Z');
    expect(formatEnexTime(0)).toBe('19700101T000000Z');
    expect(formatEnexTime(-1)).toBe('19691231T235959Z');
    for (const ms of [Date.UTC(1999, 0, 1, 1, 2, 3), Date.UTC(2038, 0, 19, 3, 14, 8)]) {
      expect(parseEnexTime(formatEnexTime(ms))).toBe(ms);
    }
    expect(formatEnexTime(NaN)).toBeNull();
    expect(formatEnexTime(8.64e15)).toBeNull(); // year 275760
  });
});

describe('parseEnex', () => {
  it('reads every note with its members and resources', () => {
    const png = '\u0089PNG\r\n\u001a\n\u0000\u00ff';
    const text = enex(`
      <note><title>  Einkauf </title><content><![CDATA[<en-note><div>Milch</div></en-note>]]></content>
        <tag> Haus </tag><tag>  </tag><tag>Essen</tag>
        <note-attributes><source-url> https://example.org/a?b=1&amp;c=2 </source-url>
          <reminder-time>20261124T080000Z</reminder-time></note-attributes>
        <resource><data encoding="base64">
${b64(png).slice(0, 4)}
  ${b64(png).slice(4)}
        </data><mime> image/png </mime><resource-attributes><file-name> bild.png </file-name></resource-attributes></resource>
        <resource><data encoding="base64"></data></resource>
      </note>
      <note><content>&lt;en-note&gt;x&lt;/en-note&gt;</content>
        <note-attributes><source-url>  </source-url><reminder-time>morgen</reminder-time></note-attributes></note>
      <note/>`);
    const notes = parseEnex(text);
    expect(notes).toHaveLength(3);
    const [a, b, c] = notes;
    expect(a.title).toBe('Einkauf');
    expect(a.enml).toBe('<en-note><div>Milch</div></en-note>');
    expect(a.tags).toEqual(['Haus', 'Essen']);
    expect(a.sourceUrl).toBe('https://example.org/a?b=1&c=2');
    expect(a.reminder).toBe(Date.UTC(2026, 10, 24, 8));
    expect(a.resources).toHaveLength(2);
    expect(Array.from(a.resources[0].data)).toEqual(Array.from(png, (ch) => ch.charCodeAt(0)));
    expect(a.resources[0]).toMatchObject({ mime: 'image/png', fileName: 'bild.png' });
    expect(a.resources[0].hash).toMatch(/^[0-9a-f]{32}$/);
    expect(a.resources[1]).toEqual({
      data: new Uint8Array(0),
      mime: 'application/octet-stream',
      fileName: '',
      hash: 'd41d8cd98f00b204e9800998ecf8427e',
    });
    expect(b).toEqual({ title: '', enml: '<en-note>x</en-note>', tags: [], sourceUrl: null, reminder: null, resources: [] });
    expect(c).toEqual({ title: '', enml: '', tags: [], sourceUrl: null, reminder: null, resources: [] });
  });

  it('answers no notes for XML without note elements', () => {
    expect(parseEnex('<en-export/>')).toEqual([]);
  });

  it.each([
    ['empty', ''],
    ['not XML', 'Hallo Welt'],
    ['unclosed', enex('<note><title>x</title>')],
    ['HTML entity', enex('<note><title>a&nbsp;b</title></note>')],
    ['two roots', '<a/><b/>'],
  ])('fails on broken XML (%s)', (_what, text) => {
    expect(() => parseEnex(text)).toThrow(ENEX_XML_ERROR);
  });

  it('fails the whole file on invalid Base64 in any resource', () => {
    const text = enex(
      '<note><title>1</title></note>' +
        '<note><title>2</title><resource><data>AAAA$$</data></resource></note>' +
        '<note><title>3</title></note>',
    );
    expect(() => parseEnex(text)).toThrow();
    for (const data of ['A', 'AAAAA', 'AA=A', '====']) {
      expect(() => parseEnex(enex(`<note><resource><data>${data}</data></resource></note>`))).toThrow();
    }
  });

  it('hashes the decoded bytes with MD5', () => {
    expect(md5Hex(bytes(''))).toBe('d41d8cd98f00b204e9800998ecf8427e');
    expect(md5Hex(bytes('The quick brown fox jumps over the lazy dog'))).toBe('9e107d9d372bb6826bd81d3542a419d6');
    const [note] = parseEnex(enex(`<note><resource><data>${b64('abc')}</data></resource></note>`));
    expect(note.resources[0].hash).toBe('900150983cd24fb0d6963f7d28e17f72');
  });
});

const IMG: StoredResource = { id: 'a1', name: 'Bild "1".png', mime: 'image/png' };
const PDF: StoredResource = { id: 'a2', name: 'Plan & Preis.pdf', mime: 'application/pdf' };
const MAP = new Map<string, StoredResource>([
  ['0123456789abcdef0123456789abcdef', IMG],
  ['fedcba9876543210fedcba9876543210', PDF],
]);

describe('enmlToNoteHtml', () => {
  const cases: [string, string, string][] = [
    [
      'declaration, doctype and en-note go',
      '<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE en-note SYSTEM "http://x/enml2.dtd"><en-note style="a"><div>Hallo</div></en-note>',
      '<div>Hallo</div>',
    ],
    [
      'a checked en-todo line is a ticked task item',
      '<en-note><div><en-todo checked="true"/>Milch</div></en-note>',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Milch</p></li></ul>',
    ],
    [
      'two lines in a row are one list',
      '<div><en-todo checked="false"/>a</div>\n<div> <en-todo></en-todo><b>b</b></div>',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>a</p></li><li data-type="taskItem" data-checked="false"><p><b>b</b></p></li></ul>',
    ],
    [
      'a list before the lines stays apart; text between makes two lists',
      '<ul><li>a</li></ul> <div><en-todo/>t</div>x<div><en-todo/>u</div>',
      '<ul><li>a</li></ul> <ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>t</p></li></ul>x<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>u</p></li></ul>',
    ],
    [
      'only checked="true" exactly ticks',
      '<DIV><EN-TODO checked="TRUE"/>a</DIV><div><en-todo checked="true" />b</div>',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>a</p></li><li data-type="taskItem" data-checked="true"><p>b</p></li></ul>',
    ],
    [
      'an en-todo elsewhere is a box sign',
      '<p>a <en-todo checked="true"/> b <en-todo/> c <en-todo checked="false"></en-todo></p>',
      '<p>a ☑  b ☐  c ☐ </p>',
    ],
    [
      'an image resource',
      '<div><en-media type="image/png" hash="0123456789ABCDEF0123456789ABCDEF"/></div>',
      '<div><img src="att:a1" data-attachment-id="a1" alt="Bild &quot;1&quot;.png"></div>',
    ],
    [
      'another resource is a file link in a paragraph',
      '<en-media hash="fedcba9876543210fedcba9876543210" type="application/pdf"></en-media>',
      '<p><a href="att:a2" data-attachment-id="a2" data-type="attachment" rel="noopener noreferrer">📎 Plan &amp; Preis.pdf</a></p>',
    ],
    [
      'a file alone in a paragraph takes its place; an image stays in it',
      '<p style="text-align: center"> <en-media hash="fedcba9876543210fedcba9876543210" type="application/pdf"/>\n</p><p><en-media hash="0123456789abcdef0123456789abcdef"/></p><p><en-media hash="00"/></p>',
      '<p style="text-align: center"><a href="att:a2" data-attachment-id="a2" data-type="attachment" rel="noopener noreferrer">📎 Plan &amp; Preis.pdf</a></p><p><img src="att:a1" data-attachment-id="a1" alt="Bild &quot;1&quot;.png"></p><p></p>',
    ],
    [
      'media without a known hash or without one go',
      '<p>a<en-media hash="00000000000000000000000000000000"/>b<en-media type="image/png"/>c<en-media data-hash="0123456789abcdef0123456789abcdef"/></p>',
      '<p>abc</p>',
    ],
    [
      'the result is sanitised',
      '<en-note><div onclick="x()">a<script>alert(1)</script><a href="javascript:x">b</a><font color="red">c</font></div></en-note>',
      '<div>a<a rel="noopener noreferrer">b</a>c</div>',
    ],
    ['an unclosed todo line stays a box sign', '<div><en-todo/>offen', '<div>☐ offen</div>'],
  ];
  it.each(cases)('%s', (_what, enml, html) => {
    expect(enmlToNoteHtml(enml, MAP)).toBe(html);
  });

  it('stays linear on hostile text', () => {
    const n = 200_000;
    const hostile = [
      '<?xml '.repeat(n),
      '<!DOCTYPE '.repeat(n),
      '<div><en-todo/>'.repeat(n),
      '<en-todo '.repeat(n),
      '<en-media hash="'.repeat(n),
      '<en-note'.repeat(n) + ' '.repeat(n),
      '<div>' + ' '.repeat(n) + '<en-todo' + ' '.repeat(n),
    ];
    // The rewriting before the sanitiser; each text takes milliseconds when
    // linear, minutes when a pattern scans to the end from every tag.
    const started = performance.now();
    for (const text of hostile) enmlMarkup(text, MAP);
    expect(performance.now() - started).toBeLessThan(10_000);
  }, 30_000);

  it('bounds the nesting before the sanitiser parses it', () => {
    const html = enmlToNoteHtml('<en-note>' + '<div><en-todo/>'.repeat(5000) + 'tief</en-note>', MAP);
    expect(html.split('<div>').length - 1).toBeLessThanOrEqual(512);
    expect(html.endsWith('☐ tief' + '</div>'.repeat(html.split('<div>').length - 1))).toBe(true);
  }, 30_000);
});

const ATTS = new Map([
  ['i1', { mime: 'image/png', hash: 'aaaa' }],
  ['s1', { mime: 'audio/mp4', hash: 'bbbb' }],
  ['f1', { mime: 'application/pdf', hash: 'cccc' }],
]);

describe('noteHtmlToEnml', () => {
  const cases: [string, string, string][] = [
    [
      'task list items become en-todo lines',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Milch</p></li><li data-checked="false" data-type="taskItem"><p> Brot </p></li></ul>',
      '<div><en-todo checked="true"/>Milch</div><div><en-todo checked="false"/>Brot</div>',
    ],
    [
      'the editor\'s check box markup goes',
      '<ul data-type="taskList"><li data-checked="true" data-type="taskItem" data-due="2026-03-01" data-priority="high"><label><input type="checkbox" checked="checked"><span></span></label><div><p>Zahnarzt <strong>10 Uhr</strong></p></div></li></ul>',
      '<div><en-todo checked="true"/>Zahnarzt <strong>10 Uhr</strong></div>',
    ],
    [
      'paragraphs of one item are parted by a line break',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><label><input type="checkbox"><span></span></label><div><p>a</p><p>b</p></div></li></ul>',
      '<div><en-todo checked="false"/>a<br/>b</div>',
    ],
    [
      'nested task lists follow their item',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>a</p><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>a1</p></li></ul></li><li data-type="taskItem" data-checked="false"><p>b</p></li></ul>',
      '<div><en-todo checked="false"/>a</div><div><en-todo checked="true"/>a1</div><div><en-todo checked="false"/>b</div>',
    ],
    [
      'attachments become en-media; unknown images go, a link to one keeps its text',
      '<p><img src="att:i1" data-attachment-id="i1" alt="x"></p><audio src="att:s1" data-attachment-id="s1" controls="true" preload="metadata"></audio><p><a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 Plan.pdf</a></p><p><img src="att:zz" data-attachment-id="zz"><a href="att:zz" data-attachment-id="zz">📎 weg</a></p>',
      '<p><en-media type="image/png" hash="aaaa"/></p><en-media type="audio/mp4" hash="bbbb"/><p><en-media type="application/pdf" hash="cccc"/></p><p>📎 weg</p>',
    ],
    [
      'highlights become spans',
      '<p>ein <mark>wichtiges</mark> Wort</p>',
      '<p>ein <span style="background-color:#ffe58f;">wichtiges</span> Wort</p>',
    ],
    [
      'program attributes go, allowed ones stay',
      '<p class="x" data-type="y" style="text-align: center">a</p><table style="min-width: 50px"><colgroup><col style="min-width: 25px"></colgroup><tbody><tr><td colwidth="100" colspan="1" rowspan="1"><p>c</p></td></tr></tbody></table>',
      '<p style="text-align: center">a</p><table style="min-width: 50px"><colgroup><col style="min-width: 25px"/></colgroup><tbody><tr><td colspan="1" rowspan="1"><p>c</p></td></tr></tbody></table>',
    ],
    [
      'void elements are closed, no-break spaces are numeric',
      '<p>a&nbsp;b<br>c</p><hr><img src="https://example.org/x.png" alt="x">',
      '<p>a&#160;b<br/>c</p><hr/><img src="https://example.org/x.png" alt="x"/>',
    ],
    [
      'links keep their address and rel; note links too',
      '<p><a href="https://example.org/?a=1&amp;b=2" rel="noopener noreferrer" data-note-id="n">x</a> <a href="note:n2">y</a> <a href="javascript:alert(1)">z</a></p>',
      '<p><a href="https://example.org/?a=1&amp;b=2" rel="noopener noreferrer">x</a> <a href="note:n2">y</a> <a>z</a></p>',
    ],
    [
      'elements outside ENML are unwrapped or dropped',
      '<section><p>a</p></section><label>b</label><input type="checkbox" checked><input type="text"><script>x</script><style>p{}</style><video>v</video><svg><text>s</text></svg>',
      '<p>a</p>b<en-todo checked="true"/>',
    ],
    [
      'text is escaped for XML',
      '<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 ]]&gt; "q" \'a\'</p>',
      '<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 ]]&gt; "q" \'a\'</p>',
    ],
    ['characters XML forbids are replaced', '<p>a\u0001b\u000bc</p>', '<p>a\ufffdb\ufffdc</p>'],
  ];
  it.each(cases)('%s', (_what, html, enml) => {
    expect(noteHtmlToEnml(html, ATTS)).toBe(enml);
  });

  it('writes well-formed ENML for hostile HTML', () => {
    const hostile = [
      '<div>'.repeat(5000) + 'tief',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true">'.repeat(2000) + 'x',
      '<p a<b="1" c:d="2" xmlns="x" 1x="y">z</p>',
      '<p title="&quot;<>&amp;\u00a0">t</p>',
      '<table><tr><td><form><input name="childNodes"><input name="firstChild"></form>x</td></tr></table>',
      '<math><mi>x</mi></math><p>\ud800 lone</p>',
      '<a href="x"><a href="y">nested</a></a>',
      '<pre>\n\n  code </pre>',
    ];
    for (const html of hostile) {
      const enml = noteHtmlToEnml(html, ATTS);
      expect(wellFormed(`<en-note>${enml}</en-note>`), enml.slice(0, 200)).toBe(true);
    }
  }, 30_000);
});

async function blobText(blob: Blob): Promise<string> {
  return readText(blob);
}

const NOW = Date.UTC(2026, 11, 13, 20, 0, 0);

function exportNote(overrides: Partial<ExportNote> = {}): ExportNote {
  return {
    title: 'Notiz',
    content: '<p>Hallo</p>',
    createdAt: Date.UTC(2026, 0, 2, 3, 4, 5, 678),
    updatedAt: Date.UTC(2026, 0, 3, 4, 5, 6),
    tags: [],
    attachments: [],
    ...overrides,
  };
}

describe('buildEnex', () => {
  it('writes the export file as the format lays it out', async () => {
    const data = bytes('PDF-Inhalt');
    const blob = buildEnex(
      [
        exportNote({
          title: 'A & <B> "C"',
          content: '<p>x <a href="att:f1" data-attachment-id="f1" data-type="attachment">📎 p</a></p>',
          tags: ['Haus', 'a<b'],
          sourceUrl: 'https://example.org/?a=1&b=2',
          reminderAt: Date.UTC(2026, 0, 5, 9),
          attachments: [{ id: 'f1', name: 'p&q.pdf', mime: 'application/pdf', hash: md5Hex(data), data }],
        }),
        exportNote({ title: 'Zwei', reminderAt: 0, sourceUrl: '' }),
      ],
      NOW,
    );
    expect(blob).toBeInstanceOf(Blob);
    const text = await blobText(blob);
    expect(text).toBe(
      '<?xml version="1.0" encoding="UTF-8"?>\n' +
        '<!DOCTYPE en-export SYSTEM "http://xml.evernote.com/pub/evernote-export4.dtd">\n' +
        '<en-export export-date="20261213T200000Z" application="Pelvarix" version="1.0">\n' +
        '<note><title>A &amp; &lt;B&gt; &quot;C&quot;</title>' +
        '<content><![CDATA[<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd"><en-note><p>x <en-media type="application/pdf" hash="' +
        md5Hex(data) +
        '"/></p></en-note>]]></content>' +
        '<created>20260102T030405Z</created><updated>20260103T040506Z</updated>' +
        '<tag>Haus</tag><tag>a&lt;b</tag>' +
        '<note-attributes><source-url>https://example.org/?a=1&amp;b=2</source-url><reminder-time>20260105T090000Z</reminder-time></note-attributes>' +
        `<resource><data encoding="base64">${btoa('PDF-Inhalt')}</data><mime>application/pdf</mime><resource-attributes><file-name>p&amp;q.pdf</file-name></resource-attributes></resource>` +
        '</note>\n' +
        '<note><title>Zwei</title><content><![CDATA[<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd"><en-note><p>Hallo</p></en-note>]]></content>' +
        '<created>20260102T030405Z</created><updated>20260103T040506Z</updated><note-attributes></note-attributes></note>\n' +
        '</en-export>\n',
    );
    expect(wellFormed(text)).toBe(true);
  });

  it('splits the CDATA section around "]]>" and drops images of other attachments', async () => {
    const text = await blobText(
      buildEnex([exportNote({ content: '<pre><code>a]]>b</code></pre><p><img src="att:x" data-attachment-id="x"></p>' })], NOW),
    );
    expect(wellFormed(text)).toBe(true);
    const [note] = parseEnex(text);
    expect(note.enml).toContain('<pre><code>a]]&gt;b</code></pre><p></p>');
    expect(note.enml).not.toContain('en-media');
  });

  it('round-trips through parseEnex: texts, times, tags and attachment bytes', async () => {
    // Sizes around the Base64 piece boundary (98,304 bytes).
    const sizes = [0, 1, 2, 3, 98_303, 98_304, 98_305, 300_001];
    const attachments = sizes.map((size, i) => {
      const data = new Uint8Array(size);
      for (let j = 0; j < size; j++) data[j] = (j * 31 + i) & 0xff;
      return { id: 'a' + i, name: `datei${i}.bin`, mime: 'application/octet-stream', hash: md5Hex(data), data };
    });
    const content = attachments.map((a) => `<p><a href="att:${a.id}" data-attachment-id="${a.id}">📎</a></p>`).join('');
    const note = exportNote({ title: 'Groß ✓', content, tags: ['eins', 'zwei'], attachments, reminderAt: Date.UTC(2027, 5, 1) });
    const text = await blobText(buildEnex([note], NOW));
    expect(wellFormed(text)).toBe(true);
    const [back] = parseEnex(text);
    expect(back.title).toBe('Groß ✓');
    expect(back.tags).toEqual(['eins', 'zwei']);
    expect(back.reminder).toBe(Date.UTC(2027, 5, 1));
    expect(back.resources.map((r) => r.hash)).toEqual(attachments.map((a) => a.hash));
    expect(back.resources.map((r) => r.data.length)).toEqual(sizes);
    expect(back.resources[7].data).toEqual(attachments[7].data);
    const map = new Map(back.resources.map((r, i) => [r.hash, { id: 'n' + i, name: r.fileName, mime: r.mime }]));
    const html = enmlToNoteHtml(back.enml, map);
    expect(html.match(/data-attachment-id="n\d"/g)).toHaveLength(sizes.length);
  }, 30_000);

  it('does not fail on odd notes', async () => {
    const text = await blobText(
      buildEnex(
        [
          exportNote({ title: 'a\u0000b', content: '', createdAt: NaN, updatedAt: 1e20, tags: ['\u0007'] }),
          exportNote({ content: '<div>'.repeat(5000) + '</p></li></ul>]]>' }),
        ],
        NOW,
      ),
    );
    expect(wellFormed(text)).toBe(true);
    expect(parseEnex(text).map((n) => n.title)).toEqual(['a\ufffdb', 'Notiz']);
  }, 30_000);
});
