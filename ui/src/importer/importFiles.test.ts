import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Attachment, ImportProgress, NewNote, Note, NotePatch, Tag } from '../api/types';
import { importPercent } from '../frame/importProgress';
import { md5Hex, readBytes, wideEncoding } from './bytes';
import { fileStem, importFilesGeneric, PROGRESS_INTERVAL_MS } from './importFiles';

type Call =
  | ['createTag', string]
  | ['createNote', NewNote]
  | ['addAttachment', string, string, string, string] // note, name, type, md5
  | ['updateNote', string, NotePatch];

// An adapter that keeps what it is asked in order, like the program would:
// tags by name without regard to case, "#" trimmed, empty names refused.
function fakeApi(options: { failAttachment?: string } = {}) {
  const calls: Call[] = [];
  const notes = new Map<string, { title: string; content: string }>();
  let next = 0;
  const api = {
    async createTag(name: string): Promise<Tag> {
      calls.push(['createTag', name]);
      const clean = name.trim().replace(/^#+/, '').trim();
      if (!clean) throw 'Tag-Name ist leer';
      return { id: 't:' + clean.toLowerCase() } as Tag;
    },
    async createNote(note: NewNote): Promise<Note> {
      calls.push(['createNote', note]);
      const id = 'n' + ++next;
      notes.set(id, { title: note.title ?? '', content: note.content ?? '' });
      return { id } as Note;
    },
    async addAttachment(noteId: string, file: Blob, name: string): Promise<Attachment> {
      const bytes = await readBytes(file);
      calls.push(['addAttachment', noteId, name, file.type, md5Hex(bytes)]);
      if (name === options.failAttachment) throw 'Dateifehler: Platte voll';
      const mime = file.type || (name.endsWith('.png') ? 'image/png' : 'application/octet-stream');
      return { id: 'a' + ++next, name: name.trim() || 'Anhang', mime } as Attachment;
    },
    async updateNote(id: string, patch: NotePatch): Promise<Note> {
      calls.push(['updateNote', id, patch]);
      notes.get(id)!.content = patch.content ?? '';
      return { id } as Note;
    },
  };
  return { api, calls, notes };
}

const file = (name: string, text: string | Uint8Array, type = '') => new File([text as BlobPart], name, { type });

function enexFile(name: string, notes: string): File {
  return file(name, `<?xml version="1.0" encoding="UTF-8"?><en-export>${notes}</en-export>`);
}

describe('fileStem', () => {
  it.each([
    ['archive.tar.gz', 'archive.tar'],
    ['Notes.MD', 'Notes'],
    ['ohne', 'ohne'],
    ['.profile', ''],
    ['punkt.', 'punkt.'],
    ['a..b', 'a.'],
  ])('%s → %s', (name, stem) => {
    expect(fileStem(name)).toBe(stem);
  });
});

describe('importFilesGeneric', () => {
  it('picks the branch by extension, ignoring case, and by a text type', async () => {
    const { api, calls, notes } = fakeApi();
    const result = await importFilesGeneric(
      api,
      [
        file('Notes.MD', '# Einkauf\n- [x] Milch'),
        file('seite.HTM', '<html><head><title> Meine\n  Seite </title></head><body><p onclick="x()">Hallo</p><script>1</script></body></html>'),
        file('ohne-titel.html', '<p>nur Text</p>'),
        file('liste.txt', 'a\n\nb'),
        file('daten.csv', 'x;y\n1;2', 'text/csv'),
        file('archive.tar.gz', 'gz', 'application/gzip'),
        file('bild.png', new Uint8Array([137, 80, 78, 71]), 'image/png'),
        file('roh.markdown', 'Kein Titel\n## Zwei'),
      ],
      'nb1',
    );
    expect(result.errors).toEqual([]);
    expect(result.noteIds).toHaveLength(8);
    const made = result.noteIds.map((id) => notes.get(id));
    expect(made).toEqual([
      { title: 'Einkauf', content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Milch</p></li></ul>' },
      { title: 'Meine Seite', content: '<p>Hallo</p>' },
      { title: 'ohne-titel', content: '<p>nur Text</p>' },
      { title: 'liste', content: '<p>a</p><p>b</p>' },
      { title: 'daten', content: '<p>x;y<br>1;2</p>' },
      {
        title: 'archive.tar',
        content: `<p><a href="att:${'a7'}" data-attachment-id="a7" data-type="attachment">📎 archive.tar.gz</a></p>`,
      },
      { title: 'bild', content: '<p><img src="att:a9" data-attachment-id="a9" alt=""></p>' },
      { title: 'roh', content: '<p>Kein Titel</p><h2>Zwei</h2>' },
    ]);
    // Every note goes into the given notebook; an attachment keeps its type and full name.
    for (const c of calls) if (c[0] === 'createNote') expect(c[1].notebookId).toBe('nb1');
    expect(calls.filter((c) => c[0] === 'addAttachment').map((c) => c.slice(2, 4))).toEqual([
      ['archive.tar.gz', 'application/gzip'],
      ['bild.png', 'image/png'],
    ]);
  });

  it('keeps the stem and a heading for a Markdown file with Windows line ends', async () => {
    const { api, notes } = fakeApi();
    const { noteIds } = await importFilesGeneric(api, [file('einkauf.md', '\r\n# Einkauf\r\nMilch\r\n')], null);
    expect(notes.get(noteIds[0])).toEqual({ title: 'einkauf', content: '<h1>Einkauf</h1><p>Milch</p>' });
  });

  it('imports ENEX notes with tags, attributes, resources and their media', async () => {
    const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 255]);
    const pdf = new TextEncoder().encode('%PDF-1.4');
    const b64 = (b: Uint8Array) => btoa(String.fromCharCode(...b));
    const { api, calls, notes } = fakeApi();
    const text = `
      <note><title>Reise</title>
        <content><![CDATA[<?xml version="1.0"?><!DOCTYPE en-note SYSTEM "x"><en-note><div><en-todo checked="true"/>Pass</div><div><en-todo/>Visum</div><div><en-media type="image/png" hash="${md5Hex(png)}"/></div><en-media type="application/pdf" hash="${md5Hex(pdf)}"/><en-media hash="ffffffffffffffffffffffffffffffff"/></en-note>]]></content>
        <created>20200101T000000Z</created>
        <tag>Urlaub</tag><tag>#urlaub</tag>
        <note-attributes><source-url>https://example.org/</source-url><reminder-time>20261124T080000Z</reminder-time></note-attributes>
        <resource><data>${b64(png)}</data><mime>image/png</mime><resource-attributes><file-name>foto.png</file-name></resource-attributes></resource>
        <resource><data>${b64(pdf)}</data><mime>application/pdf</mime></resource>
        <resource><data>${b64(pdf)}</data><mime>application/pdf</mime></resource>
      </note>
      <note><content><![CDATA[<en-note>zwei</en-note>]]></content></note>`;
    const result = await importFilesGeneric(api, [enexFile('export.enex', text)], 'nb');
    expect(result).toEqual({ noteIds: ['n1', 'n5'], errors: [] });
    expect(calls.slice(0, 3)).toEqual([
      ['createTag', 'Urlaub'],
      ['createTag', '#urlaub'],
      [
        'createNote',
        {
          notebookId: 'nb',
          title: 'Reise',
          tagIds: ['t:urlaub', 't:urlaub'],
          sourceUrl: 'https://example.org/',
          reminderAt: Date.UTC(2026, 10, 24, 8),
        },
      ],
    ]);
    // Nameless resources are "Anhang" and their number; the later of two equal ones wins.
    expect(calls.filter((c) => c[0] === 'addAttachment').map((c) => c.slice(1, 5))).toEqual([
      ['n1', 'foto.png', 'image/png', md5Hex(png)],
      ['n1', 'Anhang 2', 'application/pdf', md5Hex(pdf)],
      ['n1', 'Anhang 3', 'application/pdf', md5Hex(pdf)],
    ]);
    expect(notes.get('n1')!.content).toBe(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>Pass</p></li><li data-type="taskItem" data-checked="false"><p>Visum</p></li></ul>' +
        '<div><img src="att:a2" data-attachment-id="a2" alt="foto.png"></div>' +
        '<p><a href="att:a4" data-attachment-id="a4" data-type="attachment" rel="noopener noreferrer">📎 Anhang 3</a></p>',
    );
    expect(calls[calls.length - 2]).toEqual(['createNote', { notebookId: 'nb', title: 'Ohne Titel', tagIds: [], sourceUrl: null, reminderAt: null }]);
    expect(notes.get('n5')).toEqual({ title: 'Ohne Titel', content: 'zwei' });
  });

  it('hands on attachment names without invisible characters', async () => {
    const { api, calls, notes } = fakeApi();
    // As an ENEX file writes them, and the names they are stored under.
    const names: [string, string][] = [
      ['Rechnung.pdf&#x200B;', 'Rechnung.pdf'],
      ['Rechnung.pdf&#x202E;', 'Rechnung.pdf'],
      ['Rechnung.pdf&#x200E;', 'Rechnung.pdf'],
      ['Rech&#xAD;nung.pdf', 'Rechnung.pdf'],
      ['Bild&#x2060;.png', 'Bild.png'],
      ['Bild&#xFE0F;.png', 'Bild.png'],
      ['&#x3164;Bild.png', 'Bild.png'],
      ['Liste&#9;.txt&#10;', 'Liste .txt'],
      ['&#x200B;&#x2060;', 'Anhang 9'],
    ];
    const resources = names
      .map(([written], i) => `<resource><data encoding="base64">${btoa('datei ' + i)}</data><mime>application/pdf</mime><resource-attributes><file-name>${written}</file-name></resource-attributes></resource>`)
      .join(''); // prettier-ignore
    const media = names.map((_, i) => `<en-media type="application/pdf" hash="${md5Hex(new TextEncoder().encode('datei ' + i))}"/>`).join('');
    await importFilesGeneric(
      api,
      [
        enexFile('namen.enex', `<note><title>Namen</title><content><![CDATA[<en-note>${media}</en-note>]]></content>${resources}</note>`),
        file('Rechnung.desktop\u0000.pdf', '[Desktop Entry]', 'application/pdf'),
      ],
      null,
    );
    expect(calls.filter((c) => c[0] === 'addAttachment').map((c) => c[2])).toEqual([
      ...names.map(([, stored]) => stored),
      'Rechnung.desktop.pdf',
    ]);
    expect(notes.get('n1')!.content).not.toMatch(/[\u200b\u202e\u200e\u00ad\u2060\ufe0f\u3164\t]/);
    expect([...notes.values()].pop()!.content).toContain('📎 Rechnung.desktop.pdf<');
  });

  it('reports each failing file and goes on with the next', async () => {
    const { api, notes } = fakeApi({ failAttachment: 'kaputt.bin' });
    const result = await importFilesGeneric(
      api,
      [
        file('a.txt', 'A'),
        enexFile('xml.enex', '<note><title>x</title>'),
        enexFile('base64.enex', '<note><title>1</title></note><note><title>2</title><resource><data>A$$A</data></resource></note><note><title>3</title></note>'),
        enexFile('tag.enex', '<note><title>eins</title></note><note><title>zwei</title></note><note><title>drei</title><tag>#</tag><tag>gut</tag></note><note><title>vier</title></note>'),
        enexFile('leer.enex', ''),
        file('kaputt.bin', 'x'),
        file('b.md', '# B\n'),
      ],
      null,
    );
    expect(result.errors).toEqual([
      'xml.enex: Die ENEX-Datei ist kein gültiges XML.',
      expect.stringMatching(/^base64\.enex: \S/),
      'tag.enex: Notiz 3 „drei“: Tag „#“ ausgelassen, sein Name ist leer',
      'leer.enex: Die Datei enthält keine Notizen',
      'kaputt.bin: Dateifehler: Platte voll',
    ]);
    // No note of the broken files; a tag without a name is left out and its note kept.
    const titles = result.noteIds.map((id) => notes.get(id)!.title);
    expect(titles).toEqual(['a', 'eins', 'zwei', 'drei', 'vier', 'B']);
    // The note of the failed attachment stays, without content and not listed.
    expect(Array.from(notes.values()).map((n) => n.title)).toEqual(['a', 'eins', 'zwei', 'drei', 'vier', 'kaputt', 'B']);
  });

  it('names a file in UTF-16 or UTF-32 instead of reading it', async () => {
    const text = '<?xml version="1.0"?><en-export><note><title>A</title></note></en-export>';
    const widen = (width: number, big: boolean, mark: number[]) => {
      const out = [...mark];
      for (const c of text) {
        const unit = new Array<number>(width).fill(0);
        unit[big ? width - 1 : 0] = c.charCodeAt(0);
        out.push(...unit);
      }
      return new Uint8Array(out);
    };
    const { api, notes } = fakeApi();
    const result = await importFilesGeneric(
      api,
      [
        file('le.enex', widen(2, false, [0xff, 0xfe])),
        file('be.enex', widen(2, true, [0xfe, 0xff])),
        file('ohne.enex', widen(2, false, [])),
        file('vier.enex', widen(4, false, [0xff, 0xfe, 0, 0])),
        file('vier-be.enex', widen(4, true, [])),
        file('gut.enex', new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode(text)])),
      ],
      null,
    );
    expect(result.errors).toEqual([
      'le.enex: Die Datei ist in UTF-16 kodiert; gelesen wird nur UTF-8',
      'be.enex: Die Datei ist in UTF-16 kodiert; gelesen wird nur UTF-8',
      'ohne.enex: Die Datei ist in UTF-16 kodiert; gelesen wird nur UTF-8',
      'vier.enex: Die Datei ist in UTF-32 kodiert; gelesen wird nur UTF-8',
      'vier-be.enex: Die Datei ist in UTF-32 kodiert; gelesen wird nur UTF-8',
    ]);
    expect([...notes.values()].map((n) => n.title)).toEqual(['A']);
  });

  it('names no encoding for zero bytes alone', async () => {
    const cases: [string, number[]][] = [
      ['zero then a letter', [0, 0x41, 0, 0x42]],
      ['a letter then zero', [0x41, 0, 0x42, 0]],
      ['font', [0, 1, 0, 0, 0, 0x0f, 0, 0x80]],
      ['bitmap words', [0x7f, 0, 0x12, 0]],
      ['UTF-16 text without a declaration', [0x3c, 0, 0x65, 0, 0x6e, 0]],
      ['video', [0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70]],
      ['shortcut', [0x4c, 0, 0, 0, 1, 0x14, 2, 0]],
      ['two bytes', [0, 0x78]],
    ];
    for (const [what, bytes] of cases) expect(wideEncoding(new Uint8Array(bytes)), what).toBeNull();
    const { api } = fakeApi();
    const result = await importFilesGeneric(api, [file('null.enex', new Uint8Array([0, 0x41, 0, 0x42]))], null);
    expect(result.errors).toEqual(['null.enex: Die ENEX-Datei ist kein gültiges XML.']);
  });

  it('leaves out a tag beyond 100 characters and one of invisible characters, naming an untitled note by its place', async () => {
    const { api, calls } = fakeApi();
    const longest = 'k'.repeat(100);
    const result = await importFilesGeneric(
      api,
      [enexFile('t.enex', `<note><title>Lang</title><tag>${'t'.repeat(1 << 20)}</tag><tag>${longest}</tag></note><note><tag>\u200b#</tag></note>`)],
      null,
    );
    expect(result.noteIds).toHaveLength(2);
    expect(result.errors).toEqual([
      `t.enex: Notiz 1 „Lang“: Tag „${'t'.repeat(100)}…“ ausgelassen, sein Name ist länger als 100 Zeichen`,
      't.enex: Notiz 2 der Datei: Tag „\u200b#“ ausgelassen, sein Name ist leer',
    ]);
    expect(calls.filter((c) => c[0] === 'createTag')).toEqual([['createTag', longest]]);
  });

  it('reads texts as UTF-8 without a byte order mark', async () => {
    const { api, notes } = fakeApi();
    const bom = new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode('Grüße\n\nÄ'), 0xff]);
    const { noteIds } = await importFilesGeneric(api, [file('gruss.txt', bom)], null);
    expect(notes.get(noteIds[0])!.content).toBe('<p>Grüße</p><p>Ä\ufffd</p>');
  });

  it('bounds the nesting of a dropped HTML page before parsing it', async () => {
    const { api, notes } = fakeApi();
    const page = '<title>Tief</title>' + '<div><span>'.repeat(5000) + 'unten' + '</span></div>'.repeat(5000);
    const { noteIds } = await importFilesGeneric(api, [file('tief.html', page)], null);
    const { title, content } = notes.get(noteIds[0])!;
    expect(title).toBe('Tief');
    expect(content.split('<div>').length - 1).toBeLessThanOrEqual(256);
    expect(content).toContain('unten');
  }, 30_000);

  describe('progress', () => {
    afterEach(() => vi.useRealTimers());

    it('tells of each file and, a few times a second, of the notes of an ENEX file', async () => {
      vi.useFakeTimers({ toFake: ['Date'] });
      const { api } = fakeApi();
      // Each note made moves the clock on by half the interval.
      const createNote = api.createNote.bind(api);
      api.createNote = async (note: NewNote) => {
        vi.setSystemTime(Date.now() + PROGRESS_INTERVAL_MS / 2);
        return createNote(note);
      };
      const notes = Array.from({ length: 7 }, (_, i) => `<note><title>N${i}</title><content>x</content></note>`).join('');
      const seen: ImportProgress[] = [];
      const enex = enexFile('a.enex', notes);
      const md = file('b.md', '# B');
      const result = await importFilesGeneric(api, [enex, md], null, (p) => seen.push(p));
      expect(result.noteIds).toHaveLength(8);
      // The whole import's share goes by bytes: the notes made of the ENEX
      // file count for that part of its size.
      const bytesTotal = enex.size + md.size;
      const part = (n: number) => Math.floor((enex.size * n) / 7);
      expect(seen).toEqual([
        { file: 1, files: 2, notes: 0, done: 0, total: 0, bytesDone: 0, bytesTotal },
        { file: 1, files: 2, notes: 2, done: 2, total: 7, bytesDone: part(2), bytesTotal },
        { file: 1, files: 2, notes: 4, done: 4, total: 7, bytesDone: part(4), bytesTotal },
        { file: 1, files: 2, notes: 6, done: 6, total: 7, bytesDone: part(6), bytesTotal },
        { file: 2, files: 2, notes: 7, done: 0, total: 0, bytesDone: enex.size, bytesTotal },
      ]);
      // The large file is nearly all of the import.
      expect(importPercent(seen.at(-1)!)).toBeGreaterThan(90);
    });
  });

  it('answers an empty result for no files', async () => {
    const { api, calls } = fakeApi();
    expect(await importFilesGeneric(api, [], null)).toEqual({ noteIds: [], errors: [] });
    expect(calls).toEqual([]);
  });
});
