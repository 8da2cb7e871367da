import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import { SAVE_CONFLICT_TEXT, SaveConflict, type NotePatch, type SaveBase } from '../types';
import { DB_BLOCKED_TEXT, DB_BLOCKING_TEXT, DB_VERSION, openCompanionDb } from './db';
import { createWebApi, exportFileName, externalAllowed, OPENED_URL_MS, type WebApi } from './web';
import { htmlToText } from '../../note/noteHtml';
import { WELCOME_CONTENT } from './seed';
import { conflictTitle } from './sync/merge';
import { SHOWN_TITLES } from '../../testing/titleTables';

let counter = 0;
let clock = 1_700_000_000_000;
const opened: WebApi[] = [];

async function makeApi(name = `t${++counter}`): Promise<WebApi> {
  const api = await createWebApi(name, { timers: false, now: () => clock, location: { protocol: 'http:', hostname: 'localhost', origin: 'http://localhost' } });
  opened.push(api);
  await api.ready;
  return api;
}

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

const tick = (ms = 1000) => {
  clock += ms;
};

describe('first run', () => {
  it('seeds one notebook, six clean templates and the welcome note, once', async () => {
    const name = `seed${++counter}`;
    const api = await makeApi(name);
    const notebooks = await api.listNotebooks();
    expect(notebooks.map((n) => [n.name, n.isDefault, n.spaceId])).toEqual([['Erstes Notizbuch', true, null]]);
    const templates = await api.listTemplates();
    expect(templates.map((t) => t.name)).toEqual([
      'Besprechungsnotiz', 'Projektplan', 'Rezept', 'Tagebuch', 'To-do-Liste', 'Wochenplanung',
    ]); // prettier-ignore
    expect(templates.every((t) => t.builtin)).toBe(true);
    expect(new Set(templates.map((t) => t.createdAt)).size).toBe(1);
    const dirtyTemplates = await api.db.getAllFromIndex('templates', 'dirty', 1);
    expect(dirtyTemplates).toEqual([]);
    const notes = await api.listNotes({});
    expect(notes.map((n) => n.title)).toEqual(['Willkommen bei Pelvarix']);
    const welcome = await api.getNote(notes[0].id);
    expect(welcome?.content).toBe(WELCOME_CONTENT);
    expect(welcome?.content).toContain('auf deinem Gerät');
    // It names the settings tab as the tab reads.
    expect(htmlToText(welcome?.content)).toContain('Unter Einstellungen → Konto & Sync kannst du dich anmelden');
    expect(welcome?.notebookId).toBe(notebooks[0].id);
    expect(welcome).not.toHaveProperty('dirty');
    expect(notes[0]).toMatchObject({ todoOpen: 4, todoDone: 1 });
    api.close();
    opened.pop();

    const again = await makeApi(name);
    expect(await again.listNotebooks()).toHaveLength(1);
    expect(await again.listTemplates()).toHaveLength(6);
    expect(await again.listNotes({})).toHaveLength(1);
  });

  it('makes a default notebook when a note finds none', async () => {
    const api = await makeApi();
    for (const nb of await api.db.getAll('notebooks')) await api.db.put('notebooks', { ...nb, deleted: true });
    const note = await api.createNote({ title: '  Neu  ', notebookId: 'gibt-es-nicht' });
    const notebooks = await api.listNotebooks();
    expect(notebooks.map((n) => [n.name, n.isDefault])).toEqual([['Erstes Notizbuch', true]]);
    expect(note.notebookId).toBe(notebooks[0].id);
    expect(note.title).toBe('Neu');
  });
});

describe('notes', () => {
  it('keeps one version per five minutes of edits and at most 50', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'A', content: '<p>1</p>' });
    tick();
    await api.updateNote(note.id, { content: '<p>2</p>' });
    tick(60_000);
    await api.updateNote(note.id, { content: '<p>3</p>' });
    expect((await api.listVersions(note.id)).map((v) => v.content)).toEqual(['<p>1</p>']);
    tick(300_000);
    await api.updateNote(note.id, { content: '<p>4</p>' });
    expect((await api.listVersions(note.id)).map((v) => v.content)).toEqual(['<p>3</p>', '<p>1</p>']);
    expect(await api.snapshotNote(note.id)).toBe(true);
    expect(await api.snapshotNote(note.id)).toBe(false);
    for (let i = 0; i < 60; i++) {
      tick();
      await api.updateNote(note.id, { title: 'T' + i });
      await api.snapshotNote(note.id);
    }
    const versions = await api.listVersions(note.id);
    expect(versions).toHaveLength(50);
    expect(versions[0].title).toBe('T59');
    expect(versions[0].savedAt).toBeGreaterThan(versions[49].savedAt);
    const restored = await api.restoreVersion(versions[49].id);
    expect(restored.title).toBe(versions[49].title);
    await expect(api.restoreVersion('nope')).rejects.toThrow('Version nicht gefunden');
  });

  it('patches: tag repeats removed in order, reminder reset, content sanitised, time moves on', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'A' });
    const a = await api.createTag('a');
    const b = await api.createTag('b');
    const c = await api.createTag('c');
    const patched = await api.updateNote(note.id, {
      tagIds: [b.id, a.id, b.id, c.id, a.id],
      content: '<p onclick="x()">Hallo<script>alert(1)</script></p>',
      reminderAt: clock - 10,
    });
    expect(patched.tagIds).toEqual([b.id, a.id, c.id]);
    expect(patched.content).toBe('<p>Hallo</p>');
    expect(patched.text).toBe('Hallo');
    expect(patched.updatedAt).toBe(note.updatedAt + 1);
    await api.updateNote(note.id, { reminderDone: true });
    const redone = await api.updateNote(note.id, { reminderAt: clock + 1000 });
    expect(redone.reminderDone).toBe(false);
    await expect(api.updateNote('fehlt', { title: 'x' })).rejects.toThrow('Notiz nicht gefunden');
  });

  it('finds tags without regard to case and a leading "#"', async () => {
    const api = await makeApi();
    const tag = await api.createTag('Arbeit');
    expect((await api.createTag('  #arBEIT ')).id).toBe(tag.id);
    await expect(api.createTag('  # ')).rejects.toThrow('Tag-Name ist leer');
    const note = await api.createNote({ title: 'x' });
    const once = await api.addTagToNote(note.id, '#ARBEIT');
    const twice = await api.addTagToNote(note.id, 'arbeit');
    expect(once.tagIds).toEqual([tag.id]);
    expect(twice.updatedAt).toBe(once.updatedAt);
    await expect(api.addTagToNote('fehlt', 'a')).rejects.toThrow('Notiz nicht gefunden');
    await expect(api.renameTag(tag.id, '  ')).rejects.toThrow('Tag-Name ist leer');
    await expect(api.renameTag(tag.id, ' ## ')).rejects.toThrow('Tag-Name ist leer');
    // Renamed, a tag's name loses its leading "#" as when it is made.
    await api.renameTag(tag.id, ' #Büro ');
    expect((await api.listTags()).map((t) => t.name)).toContain('Büro');
    expect((await api.createTag('#büro')).id).toBe(tag.id);
  });

  it('refuses to rename a tag to the name of another in another case', async () => {
    const api = await makeApi();
    const alpha = await api.createTag('Alpha');
    const beta = await api.createTag('beta');
    for (const name of ['alpha', 'ALPHA', ' Alpha\u200b', '#Alpha', '# alpha']) {
      await expect(api.renameTag(beta.id, name)).rejects.toThrow('Ein Tag mit diesem Namen gibt es schon');
    }
    await api.renameTag(beta.id, 'BETA');
    await api.renameTag(alpha.id, 'alpha');
    expect((await api.listTags()).map((t) => t.name).sort()).toEqual(['BETA', 'alpha']);
    await api.deleteTag(alpha.id);
    await api.renameTag(beta.id, 'Alpha');
  });

  it('makes tags without invisible characters and refuses names beyond 100 characters', async () => {
    const api = await makeApi();
    const tag = await api.createTag('Pro\u0001jekt\u001f');
    expect(tag.name).toBe('Projekt');
    expect((await api.createTag('\u200bProjekt')).id).toBe(tag.id);
    expect((await api.createTag('a\tb\nc')).name).toBe('a b c');
    expect((await api.createTag('👩\u200d💻 ❤\ufe0f')).name).toBe('👩\u200d💻 ❤\ufe0f');
    await expect(api.createTag('\u0001\u200b')).rejects.toThrow('Tag-Name ist leer');
    const longest = '😀'.repeat(100);
    expect((await api.createTag(longest)).name).toBe(longest);
    await expect(api.createTag(longest + 'x')).rejects.toThrow('Der Tag-Name ist zu lang (höchstens 100 Zeichen)');
    await expect(api.renameTag(tag.id, longest + 'x')).rejects.toThrow('Der Tag-Name ist zu lang (höchstens 100 Zeichen)');
    await api.renameTag(tag.id, 'Neu\u0002');
    expect((await api.listTags()).map((t) => t.name)).toContain('Neu');
  });

  it('keeps a title of 1,000 characters and starts the content with the rest of a longer one', async () => {
    const api = await makeApi();
    const longest = '😀'.repeat(1000);
    const note = await api.createNote({ title: longest + 'x\ny', content: '<p>Inhalt</p>' });
    expect(note.title).toBe(longest);
    expect(note.content).toBe('<p>x<br>y</p><p>Inhalt</p>');
    const titled = await api.updateNote(note.id, { title: longest + 'z' });
    expect(titled.title).toBe(longest);
    expect(titled.content).toBe('<p>z</p><p>x<br>y</p><p>Inhalt</p>');
    const both = await api.updateNote(note.id, { title: longest + 'w', content: '<p>neu</p>' });
    expect(both.content).toBe('<p>w</p><p>neu</p>');
    // The same title again: its rest is there already.
    const again = await api.updateNote(note.id, { title: longest + 'w' });
    expect(again.content).toBe('<p>w</p><p>neu</p>');
    const withContent = await api.updateNote(note.id, { title: longest + 'w', content: '<p>w</p><p>neu</p>' });
    expect(withContent.content).toBe('<p>w</p><p>neu</p>');
    const fits = await api.updateNote(note.id, { title: longest });
    expect(fits.content).toBe('<p>w</p><p>neu</p>');
    expect((await api.listNotes({})).map((n) => n.title)).toContain(longest);
  });

  it('refuses tag cycles and stops on a cycle already stored', async () => {
    const api = await makeApi();
    const a = await api.createTag('a');
    const b = await api.createTag('b');
    const c = await api.createTag('c');
    await api.setTagParent(b.id, a.id);
    await api.setTagParent(c.id, b.id);
    await expect(api.setTagParent(a.id, c.id)).rejects.toThrow('Ein Tag kann nicht unter sich selbst liegen.');
    await expect(api.setTagParent(a.id, a.id)).rejects.toThrow('Ein Tag kann nicht unter sich selbst liegen.');
    // A loop that came in through the sync: x <-> y.
    const x = await api.createTag('x');
    const y = await api.createTag('y');
    await api.db.put('tags', { ...(await api.db.get('tags', x.id))!, parentId: y.id });
    await api.db.put('tags', { ...(await api.db.get('tags', y.id))!, parentId: x.id });
    await api.setTagParent(a.id, x.id);
    expect((await api.listTags()).find((t) => t.id === a.id)?.parentId).toBe(x.id);
    const note = await api.createNote({ title: 'n', tagIds: [y.id] });
    expect((await api.listNotes({ tagId: x.id })).map((n) => n.id)).toEqual([note.id]);
  });

  it('deleting the default notebook moves its notes to the trash of the next one', async () => {
    const api = await makeApi();
    const [first] = await api.listNotebooks();
    const other = await api.createNotebook('Berichte');
    await api.createNotebook('Zettel');
    const live = await api.createNote({ title: 'lebt', notebookId: first.id });
    tick();
    await api.trashNote((await api.createNote({ title: 'alt', notebookId: first.id })).id);
    const trashedAt = (await api.listNotes({ trashed: true }))[0].trashedAt;
    tick(5000);
    await api.deleteNotebook(first.id);
    const notebooks = await api.listNotebooks();
    expect(notebooks.map((n) => [n.name, n.isDefault])).toEqual([['Berichte', true], ['Zettel', false]]);
    const trash = await api.listNotes({ trashed: true });
    expect(trash.map((n) => n.notebookId)).toEqual([other.id, other.id, other.id]);
    expect(trash.find((n) => n.title === 'alt')?.trashedAt).toBe(trashedAt);
    expect(trash.find((n) => n.id === live.id)?.trashedAt).toBe(clock);
    await api.deleteNotebook(other.id);
    const [last] = await api.listNotebooks();
    await expect(api.deleteNotebook(last.id)).rejects.toThrow('Das letzte Notizbuch kann nicht gelöscht werden.');
    await expect(api.moveNotebookToSpace(last.id, 'space-1')).rejects.toThrow(
      'Das Standard-Notizbuch bleibt privat. Lege im Space ein neues Notizbuch an.',
    );
  });

  it('counts, trash, restore, purge and empty trash', async () => {
    const api = await makeApi();
    const nb = (await api.listNotebooks())[0];
    const tag = await api.createTag('t');
    const a = await api.createNote({ title: 'a', tagIds: [tag.id], reminderAt: clock + 5 });
    const b = await api.createNote({ title: 'b' });
    await api.updateNote(b.id, { pinned: true, shareToken: 'tok' });
    const counts = await api.counts();
    expect(counts).toMatchObject({ all: 3, trash: 0, reminders: 1, pinned: 1, shared: 1 });
    expect(counts.perNotebook[nb.id]).toBe(3);
    expect(counts.perTag[tag.id]).toBe(1);
    await api.trashNote(b.id);
    expect((await api.getNote(b.id))?.pinned).toBe(false);
    expect((await api.counts()).trash).toBe(1);
    await api.restoreNote(b.id);
    await api.restoreNote('fehlt');
    expect((await api.getNote(b.id))?.trashedAt).toBeNull();
    await api.trashNote(a.id);
    await api.trashNote(b.id);
    await api.addAttachment(a.id, new Blob(['x'], { type: 'text/plain' }), 'x.txt');
    expect(await api.emptyTrash()).toBe(2);
    expect(await api.getNote(a.id)).toBeNull();
    const tomb = await api.db.get('notes', a.id);
    expect(tomb).toMatchObject({ deleted: true, title: '', content: '', tagIds: [], dirty: 1 });
    const atts = await api.db.getAllFromIndex('attachments', 'noteId', a.id);
    expect(atts.map((x) => [x.deleted, 'blob' in x])).toEqual([[true, false]]);
    await expect(api.trashNote('fehlt')).rejects.toThrow('Nicht gefunden');
  });

  it('duplicates a note with its image attachment', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'Bild' });
    const att = await api.addAttachment(note.id, new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }), 'b.png');
    expect(att).toMatchObject({ name: 'b.png', mime: 'image/png', size: 3, hash: '5289df737df57326fcdd22597afb1fac' });
    await api.updateNote(note.id, {
      content: `<p><img src="att:${att.id}" data-attachment-id="${att.id}"></p>`,
      sourceUrl: 'https://x.example/',
      pinned: true,
    });
    const copy = await api.duplicateNote(note.id);
    expect(copy.title).toBe('Bild (Kopie)');
    expect(copy.pinned).toBe(false);
    expect(copy.sourceUrl).toBeNull();
    const copied = await api.listAttachments(copy.id);
    expect(copied).toHaveLength(1);
    expect(copied[0].id).not.toBe(att.id);
    expect([copied[0].name, copied[0].mime, copied[0].size, copied[0].hash]).toEqual(['b.png', 'image/png', 3, att.hash]);
    expect(copy.content).toContain(`data-attachment-id="${copied[0].id}"`);
    expect(copy.content).not.toContain(att.id);
    await expect(api.duplicateNote('fehlt')).rejects.toThrow('Notiz nicht gefunden');
  });

  it('backlinks and task notes', async () => {
    const api = await makeApi();
    const target = await api.createNote({ title: 'Ziel' });
    const from = await api.createNote({ title: 'Quelle', content: `<p><a href="note:${target.id}">x</a></p>` });
    const tasks = await api.listTaskNotes();
    expect(tasks.map((t) => t.title)).toEqual(['Willkommen bei Pelvarix']);
    expect(await api.backlinks(target.id)).toEqual([
      { id: from.id, title: 'Quelle', notebookId: from.notebookId, updatedAt: from.updatedAt },
    ]);
  });

  it('stacks and attachments that are gone', async () => {
    const api = await makeApi();
    const stack = await api.createStack('  ');
    expect(stack.name).toBe('Neuer Stapel');
    const nb = await api.createNotebook('', stack.id);
    expect(nb.name).toBe('Neues Notizbuch');
    expect(nb.stackId).toBe(stack.id);
    const spaced = await api.createNotebook('S', stack.id, 'space-1');
    expect([spaced.stackId, spaced.spaceId]).toEqual([null, 'space-1']);
    await api.renameStack(stack.id, ' ');
    expect((await api.listStacks())[0].name).toBe('Stapel');
    await api.deleteStack(stack.id);
    expect(await api.listStacks()).toEqual([]);
    expect((await api.listNotebooks()).find((n) => n.id === nb.id)?.stackId).toBeNull();
    await api.removeAttachment('fehlt');
    await api.setAttachmentRecognition('fehlt', 'x');
    await api.setAttachmentRecognitionFailure('fehlt', 'x');
    await api.setAttachmentAnnotations('fehlt', '{}');
    await expect(api.attachmentUrl('fehlt')).rejects.toThrow('Anhang nicht gefunden');
  });

  it('a file marked unreadable leaves the pending list; the mark stays on this device', async () => {
    const api = await makeApi();
    const note = await api.createNote({ notebookId: null, title: 'Scan', content: '', tagIds: [] });
    const pdf = await api.addAttachment(note.id, new Blob(['%PDF-kaputt'], { type: 'application/pdf' }), 'scan.pdf');
    const png = await api.addAttachment(note.id, new Blob(['png'], { type: 'image/png' }), 'leer.png');
    await api.db.put('attachments', { ...(await api.db.get('attachments', pdf.id))!, dirty: 0 });
    const pending = async () => (await api.pendingRecognition()).map((a) => a.id).sort();
    expect(await pending()).toEqual([pdf.id, png.id].sort());

    const before = (await api.db.get('attachments', pdf.id))!;
    tick();
    await api.setAttachmentRecognitionFailure(pdf.id, 'Seite 1: Ungültiger Inhalt');
    await api.setAttachmentRecognition(png.id, '');
    expect(await pending()).toEqual([]);
    const marked = (await api.db.get('attachments', pdf.id))!;
    expect(marked).toMatchObject({ recognition: null, recognitionFailure: 'Seite 1: Ungültiger Inhalt' });
    expect([marked.updatedAt, marked.dirty]).toEqual([before.updatedAt, 0]);
    const [listed] = (await api.listAttachments(note.id)).filter((a) => a.id === pdf.id);
    expect(listed).not.toHaveProperty('recognitionFailure');
    // A read file takes no mark; stored text ends one.
    await api.setAttachmentRecognitionFailure(png.id, 'zu spät');
    expect((await api.db.get('attachments', png.id))!.recognitionFailure).toBeUndefined();
    await api.setAttachmentRecognition(pdf.id, 'Betrag 42');
    expect((await api.db.get('attachments', pdf.id))!).not.toHaveProperty('recognitionFailure');
  });
});

describe('reminders', () => {
  it('announces a passed reminder once until it changes', async () => {
    const api = await makeApi();
    const seen: string[] = [];
    api.onReminder((n) => seen.push(n.title));
    const note = await api.createNote({ title: 'Zahnarzt', reminderAt: clock + 100 });
    await api.checkReminders();
    expect(seen).toEqual([]);
    tick();
    await api.checkReminders();
    await api.checkReminders();
    expect(seen).toEqual(['Zahnarzt']);
    const stored = await api.db.get('notes', note.id);
    expect(stored?.reminderNotifiedAt).toBe(clock);
    await api.updateNote(note.id, { reminderAt: clock - 1 });
    await api.checkReminders();
    expect(seen).toEqual(['Zahnarzt', 'Zahnarzt']);
  });
});

describe('outside world', () => {
  it('opens only web, mail and phone addresses', async () => {
    const api = await makeApi();
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await api.openExternal('https://example.org/');
    await api.openExternal('mailto:a@b.de');
    await api.openExternal('mailto:a@b.de?subject=Hallo&Attach=/etc/passwd');
    for (const bad of ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', 'HTTPS://x', ' http://x']) {
      await expect(api.openExternal(bad)).rejects.toThrow('Not allowed to open url');
    }
    expect(open.mock.calls.map((c) => c[0])).toEqual([
      'https://example.org/',
      'mailto:a@b.de',
      'mailto:a@b.de?subject=Hallo',
    ]);
    expect(externalAllowed('tel:+49')).toBe(true);
  });

  // Records as another device may have stored them: the names keep
  // invisible characters, the declared types lie.
  it('asks before a file of no known harmless type; a harmless one opens in a tab under its own type', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'x' });
    const cases: [string, string, string, string, { ask: string; name: string } | null][] = [
      ['Rechnung.desktop\u0000.pdf', 'application/pdf', '[Desktop Entry]\nExec=false\n', 'Rechnung.desktop.pdf', { ask: 'content', name: 'Rechnung.desktop.pdf' }],
      ['Rechnung.pdf\u200b', 'application/pdf', '<html><script>alert(1)</script>', 'Rechnung.pdf', { ask: 'content', name: 'Rechnung.pdf' }],
      ['Rechnung', 'application/pdf', '<html><script>alert(1)</script>', 'Rechnung', { ask: 'type', name: 'Rechnung' }],
      ['Kontoauszug', 'text/plain', '#!/bin/sh\n', 'Kontoauszug', { ask: 'type', name: 'Kontoauszug' }],
      ['Bild.png\u2060', 'image/png', '<svg><script>alert(1)</script></svg>', 'Bild.png', { ask: 'content', name: 'Bild.png' }],
      ['a.html', 'text/html', '<script>alert(1)</script>', 'a.html', { ask: 'type', name: 'a.html' }],
      ['skript.s\u00adh', 'text/plain', 'exit 0', 'skript.sh', { ask: 'type', name: 'skript.sh' }],
      ['Bild.png', 'text/html', '\x89PNG\r\n\x1a\n<script>alert(1)</script>', 'Bild.png', null],
      ['Rechnung.pdf', 'text/html', '%PDF-1.4\n', 'Rechnung.pdf', null],
    ]; // prettier-ignore
    const ids: string[] = [];
    for (const [name, mime, bytes] of cases) {
      const latin = Uint8Array.from(bytes, (c) => c.charCodeAt(0));
      const att = await api.addAttachment(note.id, new Blob([latin], { type: mime }), 'x');
      await api.db.put('attachments', { ...(await api.db.get('attachments', att.id))!, name, mime });
      ids.push(att.id);
    }
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const urlApi = URL as unknown as { createObjectURL?: unknown; revokeObjectURL?: unknown };
    const saved = [urlApi.createObjectURL, urlApi.revokeObjectURL];
    const types: string[] = [];
    urlApi.createObjectURL = (b: Blob) => {
      types.push(b.type);
      return 'blob:x/' + types.length;
    };
    urlApi.revokeObjectURL = () => undefined;
    const downloads: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push(this.download);
    });
    try {
      const answers = [];
      for (const id of ids) answers.push(await api.openAttachment(id));
      expect(answers).toEqual(cases.map((c) => c[4]));
      expect(downloads).toEqual([]);
      expect(open.mock.calls.map((c) => c[0])).toEqual(['blob:x/1', 'blob:x/2']);
      expect(types).toEqual(['image/png', 'application/pdf']);
      // Confirmed: downloaded without a type, under the visible name.
      for (const [i, id] of ids.entries()) if (cases[i][4]) expect(await api.openAttachment(id, true)).toBeNull();
      expect(downloads).toEqual(cases.filter((c) => c[4]).map((c) => c[3]));
      expect(types.slice(2)).toEqual(cases.filter((c) => c[4]).map(() => 'application/octet-stream'));
      expect(open).toHaveBeenCalledTimes(2);
      // Saving: the visible name; a type only for a harmless file.
      await api.saveAttachment(ids[0]);
      await api.saveAttachment(ids[7]);
      expect(downloads.slice(-2)).toEqual(['Rechnung.desktop.pdf', 'Bild.png']);
      expect(types.slice(-2)).toEqual(['application/octet-stream', 'image/png']);
    } finally {
      click.mockRestore();
      [urlApi.createObjectURL, urlApi.revokeObjectURL] = saved;
    }
  });

  const FAMILY = '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}';
  it.each([
    ['a/b:c*d?e"f<g>h|i', 'a_b_c_d_e_f_g_h_i'],
    ['  ', 'Ohne Titel'],
    ['\u200b\u2060\u00a0\u200e', 'Ohne Titel'],
    ['x\u0001y', 'x_y'],
    ['z'.repeat(130), 'z'.repeat(120)],
    // Cut between two user-perceived characters.
    ['z'.repeat(118) + FAMILY, 'z'.repeat(118)],
    ['z'.repeat(113) + FAMILY + FAMILY, 'z'.repeat(113) + FAMILY],
    ['z'.repeat(119) + '\u0915\u094d\u0937', 'z'.repeat(119)],
    ['z'.repeat(117) + '\u0915\u094d\u0937', 'z'.repeat(117) + '\u0915\u094d\u0937'],
    ['z' + '\u05e9\u05b8\u05c1'.repeat(40), 'z' + '\u05e9\u05b8\u05c1'.repeat(39)],
    ['z'.repeat(119) + '\u0628\u064e\u0647', 'z'.repeat(119)],
    ['\u6f22'.repeat(119) + '\u845b\u{E0100}', '\u6f22'.repeat(119)],
    ['z'.repeat(119) + '\u{1F1E9}\u{1F1EA}', 'z'.repeat(119)],
  ])('file name of %j', (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});

const blobText = (b: Blob) => b.text();

describe('export', () => {
  async function capture(run: () => Promise<unknown>) {
    const blobs: Blob[] = [];
    const names: string[] = [];
    const urlApi = URL as unknown as { createObjectURL?: unknown; revokeObjectURL?: unknown };
    const saved = [urlApi.createObjectURL, urlApi.revokeObjectURL];
    urlApi.createObjectURL = (b: Blob) => {
      blobs.push(b);
      return 'blob:x/' + blobs.length;
    };
    urlApi.revokeObjectURL = () => undefined;
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
      expect(this.isConnected).toBe(true);
    });
    try {
      const result = await run();
      return { result, names, blobs };
    } finally {
      click.mockRestore();
      [urlApi.createObjectURL, urlApi.revokeObjectURL] = saved;
    }
  }

  it('writes one Markdown or HTML download per note with safe names', async () => {
    const api = await makeApi();
    const a = await api.createNote({ title: 'Plan: A/B', content: '<h2>Ziel</h2><p>eins</p>' });
    const b = await api.createNote({ title: '', content: '<p>zwei</p>' });
    const c = await api.createNote({ title: 'Drei <x>', content: '<p>drei</p>' });
    const md = await capture(() => api.exportInteractive([a.id, 'fehlt', b.id, c.id], 'markdown'));
    expect(md.result).toBe(3);
    expect(md.names).toEqual(['Plan_ A_B.md', 'Ohne Titel.md', 'Drei _x_.md']);
    expect(md.blobs[0].type).toBe('text/markdown');
    expect(await blobText(md.blobs[0])).toContain('Ziel');
    const html = await capture(() => api.exportInteractive([c.id], 'html'));
    expect(html.names).toEqual(['Drei _x_.html']);
    expect(await blobText(html.blobs[0])).toBe(
      '<!doctype html><meta charset="utf-8"><title>Drei &lt;x&gt;</title><h1>Drei &lt;x&gt;</h1><p>drei</p>',
    );
  });

  // The heading and page title of a note whose title shows nothing is
  // "Ohne Titel", of any other its title as the note holds it.
  it.each(SHOWN_TITLES)('exports the title "$name" as the program does', async ({ title, shows }) => {
    const api = await makeApi();
    const note = await api.createNote({ title, content: '<p>Inhalt</p>' });
    const shown = shows ? note.title : 'Ohne Titel';
    const md = await capture(() => api.exportInteractive([note.id], 'markdown'));
    const text = await blobText(md.blobs[0]);
    expect(text.slice(0, shown.length + 4)).toBe(`# ${shown}\n\n`);
    expect(text.trimEnd().endsWith('Inhalt')).toBe(true);
    const html = await capture(() => api.exportInteractive([note.id], 'html'));
    expect(await blobText(html.blobs[0])).toContain(`<title>${shown}</title><h1>${shown}</h1>`);
  });

  it('writes one ENEX file with tags and attachment bytes', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'Mit Bild' });
    const att = await api.addAttachment(note.id, new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }), 'b.png');
    await api.updateNote(note.id, { content: `<p>x</p><p><img src="att:${att.id}" data-attachment-id="${att.id}"></p>` });
    await api.addTagToNote(note.id, 'Reise');
    const out = await capture(() => api.exportInteractive([note.id], 'enex'));
    expect(out.result).toBe(1);
    expect(out.names).toEqual(['Pelvarix-Export.enex']);
    expect(out.blobs[0].type).toBe('application/xml');
    const text = await blobText(out.blobs[0]);
    expect(text).toContain('<title>Mit Bild</title>');
    expect(text).toContain('<tag>Reise</tag>');
    expect(text).toContain('AQID');
    expect(text).toContain(att.hash);
  });
});

// One turn of the fake database's scheduler.
const turn = () => new Promise<void>((r) => setImmediate(r));
const turns = async (n: number) => {
  for (let i = 0; i < n; i++) await turn();
};
const until = async (what: string, ok: () => boolean) => {
  for (let i = 0; i < 2_000 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  if (!ok()) throw new Error('timed out waiting for ' + what);
};

describe('saves against the stored note', () => {
  // The note holds "<p>A</p>" titled "A"; each save carries a base.
  const cases: { name: string; patch: NotePatch; base?: SaveBase; kept: boolean }[] = [
    { name: 'no base', patch: { content: '<p>B</p>' }, kept: true },
    { name: 'the stored content as base', patch: { content: '<p>B</p>' }, base: { content: '<p>A</p>' }, kept: true },
    { name: 'an older content as base', patch: { content: '<p>B</p>' }, base: { content: '<p>0</p>' }, kept: false },
    { name: 'an older base, the stored content wanted', patch: { content: '<p>A</p>' }, base: { content: '<p>0</p>' }, kept: true },
    { name: 'an older title as base', patch: { title: 'B' }, base: { title: 'Alt' }, kept: false },
    { name: 'an older title as base, only the content sent', patch: { content: '<p>B</p>' }, base: { title: 'Alt', content: '<p>A</p>' }, kept: true },
    { name: 'a pin with an older base', patch: { pinned: true }, base: { content: '<p>0</p>' }, kept: true },
  ]; // prettier-ignore

  it.each(cases)('$name: saved $kept', async ({ patch, base, kept }) => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'A', content: '<p>A</p>' });
    tick();
    const answer = await api.updateNote(note.id, patch, base).then(
      (n) => n,
      (err: unknown) => err,
    );
    const stored = await api.getNote(note.id);
    // The save keeps the text before it as a version; a refused one keeps its own text too.
    const versions = (await api.listVersions(note.id)).map((v) => [v.title, v.content]).sort();
    if (kept) {
      expect(answer).toMatchObject(patch);
      expect(stored).toMatchObject(patch);
      expect(versions).toEqual([['A', '<p>A</p>']]);
    } else {
      expect(answer).toBeInstanceOf(SaveConflict);
      expect((answer as Error).message).toBe(SAVE_CONFLICT_TEXT);
      expect(stored).toMatchObject({ title: 'A', content: '<p>A</p>', updatedAt: note.updatedAt });
      expect(versions).toEqual([['A', '<p>A</p>'], [patch.title ?? 'A', patch.content ?? '<p>A</p>']].sort());
    }
  });
});

describe('saves into a note that is gone', () => {
  // The note "Plan" / <p>Plan</p> in "Reise" with two tags; then it goes.
  // Where the save sends the title and tags the note is shown with, the copy
  // takes them for those it does not change.
  type How = 'purged' | 'pulled as deleted' | 'removed' | 'trashed';
  type TagName = 'kept' | 'gone';
  type Shown = { title: string; tags: TagName[] };
  const cases: { how: How; patch: NotePatch; shown?: Shown; copy?: { title: string; content: string; inTrip: boolean; tags: TagName[] } }[] = [
    { how: 'purged', patch: { content: '<p>Plan</p><p>neu</p>' }, copy: { title: '', content: '<p>Plan</p><p>neu</p>', inTrip: true, tags: [] } },
    { how: 'purged', patch: { content: '<p>Plan</p><p>neu</p>' }, shown: { title: 'Plan', tags: ['kept', 'gone'] }, copy: { title: 'Plan', content: '<p>Plan</p><p>neu</p>', inTrip: true, tags: ['kept', 'gone'] } },
    { how: 'pulled as deleted', patch: { title: 'Plan B' }, copy: { title: 'Plan B', content: '<p>Plan</p>', inTrip: false, tags: ['kept'] } },
    { how: 'pulled as deleted', patch: { title: 'Plan B', content: '<p>neu</p>' }, shown: { title: 'Plan', tags: ['gone', 'kept'] }, copy: { title: 'Plan B', content: '<p>neu</p>', inTrip: false, tags: ['kept'] } },
    { how: 'removed', patch: { title: 'Plan C', content: '<p>neu</p>' }, copy: { title: 'Plan C', content: '<p>neu</p>', inTrip: false, tags: [] } },
    { how: 'removed', patch: { content: '<p>neu</p>' }, shown: { title: 'Plan', tags: [] }, copy: { title: 'Plan', content: '<p>neu</p>', inTrip: false, tags: [] } },
    { how: 'trashed', patch: { title: 'Plan D', content: '<p>neu</p>' }, shown: { title: 'Plan', tags: [] } },
  ]; // prettier-ignore

  it.each(cases)('$how, shown: $shown.title: the typed text is kept', async ({ how, patch, shown, copy }) => {
    const api = await makeApi();
    const trip = await api.createNotebook('Reise');
    const note = await api.createNote({ title: 'Plan', content: '<p>Plan</p>', notebookId: trip.id });
    await api.addTagToNote(note.id, 'Bleibt');
    const tagged = await api.addTagToNote(note.id, 'Weg');
    const [kept, gone] = tagged.tagIds;
    tick();
    if (how === 'purged') await api.deleteNoteForever(note.id);
    if (how === 'trashed') await api.trashNote(note.id);
    if (how === 'removed') await api.db.delete('notes', note.id);
    if (how === 'pulled as deleted') {
      // As a pull leaves it: the note and its notebook deleted with their fields, one tag gone.
      await api.db.put('notes', { ...(await api.db.get('notes', note.id))!, deleted: true, dirty: 0 });
      await api.db.put('notebooks', { ...(await api.db.get('notebooks', trip.id))!, deleted: true, dirty: 0 });
      await api.db.put('tags', { ...(await api.db.get('tags', gone))!, deleted: true, dirty: 0 });
    }
    const before = (await api.db.getAll('notes')).length;
    const ids = { kept, gone };
    const base: SaveBase = { ...(patch.title !== undefined ? { title: 'Plan' } : {}), ...(patch.content !== undefined ? { content: '<p>Plan</p>' } : {}) };
    if (shown) base.shown = { title: shown.title, tagIds: shown.tags.map((t) => ids[t]) };
    const answer = await api.updateNote(note.id, patch, base).then(
      (n) => n,
      (err: unknown) => err,
    );
    if (!copy) {
      expect(answer).toMatchObject(patch);
      expect(await api.getNote(note.id)).toMatchObject(patch);
      expect((await api.db.getAll('notes')).length).toBe(before);
      return;
    }
    // Named by the conflict-copy rule at the time of the save.
    const title = conflictTitle(copy.title, clock);
    expect(answer).toBeInstanceOf(SaveConflict);
    const copies = (answer as SaveConflict).copies;
    expect(copies).toEqual([{ id: expect.any(String), title, noteTitle: patch.title ?? shown?.title ?? '' }]);
    const made = await api.getNote(copies[0].id);
    const defaultNotebook = (await api.listNotebooks()).find((nb) => nb.isDefault)!;
    expect(made).toMatchObject({ title, content: copy.content, notebookId: copy.inTrip ? trip.id : defaultNotebook.id });
    expect(made!.tagIds).toEqual(copy.tags.map((t) => ids[t]));
    expect((await api.db.get('notes', made!.id))!.dirty).toBe(1);
    expect((await api.db.getAll('notes')).length).toBe(before + 1);
  });

  // Named by the title the note was shown with: "Ohne Titel" for one that
  // shows nothing, a long one cut before the time so that the whole title
  // fits; the typed text is the copy's content as it is, nothing added.
  it.each(SHOWN_TITLES)('a copy of "$name" is named within the longest title', async ({ title: given, shows }) => {
    // The title as a note holds it.
    const title = Array.from(given).slice(0, 1000).join('');
    const api = await makeApi();
    const note = await api.createNote({ title: 'Plan', content: '<p>Plan</p>' });
    await api.db.delete('notes', note.id);
    const time = conflictTitle('x', clock).slice(1);
    expect(time).toMatch(/^ \(Konflikt vom \d\d\.\d\d\.\d{4}, \d\d:\d\d\)$/);
    const answer = await api.updateNote(note.id, { content: '<p>getippt</p>' }, { content: '<p>y</p>', shown: { title, tagIds: [] } }).catch((err: unknown) => err);
    expect(answer).toBeInstanceOf(SaveConflict);
    const [named] = (answer as SaveConflict).copies;
    const made = (await api.getNote(named.id))!;
    expect(made.title).toBe(named.title);
    expect(made.content).toBe('<p>getippt</p>');
    const chars = Array.from(title);
    if (!shows) expect(made.title).toBe('Ohne Titel' + time);
    else if (chars.length + time.length <= 1000) expect(made.title).toBe(title + time);
    else expect(made.title).toBe(chars.slice(0, 1000 - time.length).join('') + time);
    expect(Array.from(made.title).length).toBeLessThanOrEqual(1000);
  });

  it('answers not found without a base, or when it types nothing', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'Plan', content: '<p>Plan</p>' });
    await api.deleteNoteForever(note.id);
    const before = (await api.db.getAll('notes')).length;
    await expect(api.updateNote(note.id, { title: 'Plan B' })).rejects.toThrow('Notiz nicht gefunden');
    await expect(api.updateNote(note.id, { pinned: true }, { title: 'Plan' })).rejects.toThrow('Notiz nicht gefunden');
    expect((await api.db.getAll('notes')).length).toBe(before);
  });
});

describe('two pages on one database', () => {
  it('a write of one page reaches the other as a change event, never its own', async () => {
    const name = `pages${++counter}`;
    const a = await makeApi(name);
    const b = await makeApi(name);
    let heardA = 0;
    let heardB = 0;
    a.onChange(() => (heardA += 1));
    b.onChange(() => (heardB += 1));
    const note = await a.createNote({ title: 'Eins', content: '<p>1</p>' });
    await until('the change event in the other page', () => heardB > 0);
    expect(await b.getNote(note.id)).toMatchObject({ content: '<p>1</p>' });
    const before = heardB;
    await a.updateNote(note.id, { content: '<p>2</p>' }, { content: '<p>1</p>' });
    await until('the second change event', () => heardB > before);
    // The other page's save from the old text is refused and kept as a version.
    await expect(b.updateNote(note.id, { content: '<p>1b</p>' }, { content: '<p>1</p>' })).rejects.toThrow(SAVE_CONFLICT_TEXT);
    expect(await a.getNote(note.id)).toMatchObject({ content: '<p>2</p>' });
    expect((await a.listVersions(note.id)).map((v) => v.content)).toContain('<p>1b</p>');
    await turns(20);
    expect(heardA).toBe(0);
  });
});

describe('reminders against saves and other pages', () => {
  it('a save landing while the check runs is kept, at every offset', async () => {
    const api = await makeApi();
    let announced = 0;
    api.onReminder(() => (announced += 1));
    const reverted: number[] = [];
    for (let offset = -40; offset < 40; offset++) {
      const note = await api.createNote({ title: 'T', content: '<p>alt</p>', reminderAt: clock - 1 });
      // The kept notes hold the new note, as in a running page.
      await api.listNotes({});
      tick();
      const text = `<p>neu ${offset}</p>`;
      const save = () => api.updateNote(note.id, { content: text });
      const check = () => api.checkReminders();
      const [first, second] = offset < 0 ? [check, save] : [save, check];
      const one = first();
      await turns(Math.abs(offset));
      await Promise.all([one, second()]);
      const stored = await api.db.get('notes', note.id);
      if (stored?.content !== text) reverted.push(offset);
      expect(stored?.reminderNotifiedAt).toBe(clock);
    }
    expect(reverted).toEqual([]);
    expect(announced).toBe(80);
  });

  it('two pages announce a due reminder once', async () => {
    const name = `remind${++counter}`;
    const a = await makeApi(name);
    const b = await makeApi(name);
    const seen: string[] = [];
    a.onReminder((n) => seen.push('a:' + n.title));
    b.onReminder((n) => seen.push('b:' + n.title));
    await a.createNote({ title: 'Zahnarzt', reminderAt: clock - 1 });
    await b.listNotes({});
    await a.listNotes({});
    tick();
    await Promise.all([a.checkReminders(), b.checkReminders()]);
    await Promise.all([a.checkReminders(), b.checkReminders()]);
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatch(/^[ab]:Zahnarzt$/);
  });
});

describe('the database connection', () => {
  it('a page closes its connection for a newer version and says so', async () => {
    const name = `upgrade${++counter}`;
    const told: string[] = [];
    const api = await createWebApi(name, {
      timers: false, now: () => clock, lifecycle: { blocking: (text) => void told.push(text) },
    }); // prettier-ignore
    opened.push(api);
    await api.ready;
    const newer = await new Promise<string>((resolve) => {
      const req = indexedDB.open(name, DB_VERSION + 1);
      req.onsuccess = () => {
        req.result.close();
        resolve('opened');
      };
      req.onblocked = () => setTimeout(() => resolve('blocked'), 1_000);
    });
    expect(newer).toBe('opened');
    expect(told).toEqual([DB_BLOCKING_TEXT]);
  });

  it('a page waiting on an older one says so and opens once it lets go', async () => {
    const name = `waiting${++counter}`;
    const old = await new Promise<IDBDatabase>((resolve) => {
      const req = indexedDB.open(name, DB_VERSION);
      req.onsuccess = () => resolve(req.result);
    });
    // An old page that does not let go by itself.
    old.onversionchange = null;
    const told: string[] = [];
    let ready = false;
    const opening = openCompanionDb(name, { blocked: (text) => void told.push(text) }, DB_VERSION + 1).then((db) => {
      ready = true;
      return db;
    });
    await until('the blocked notice', () => told.length > 0);
    expect(told).toEqual([DB_BLOCKED_TEXT]);
    expect(ready).toBe(false);
    old.close();
    const db = await opening;
    expect(db.version).toBe(DB_VERSION + 1);
    db.close();
  });
});

describe('attachment URLs', () => {
  it('are made once while held and revoked when the last use is given back', async () => {
    const api = await makeApi();
    const note = await api.createNote({ title: 'x' });
    const png = await api.addAttachment(note.id, new Blob([Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10])], { type: 'image/png' }), 'c.png');
    const made: string[] = [];
    const revoked: string[] = [];
    const urlApi = URL as unknown as { createObjectURL?: unknown; revokeObjectURL?: unknown };
    const saved = [urlApi.createObjectURL, urlApi.revokeObjectURL];
    urlApi.createObjectURL = () => {
      made.push('blob:x/' + (made.length + 1));
      return made[made.length - 1];
    };
    urlApi.revokeObjectURL = (url: string) => void revoked.push(url);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const [one, two] = await Promise.all([api.attachmentUrl(png.id), api.audioUrl(png.id)]);
      expect([one, two]).toEqual(['blob:x/1', 'blob:x/1']);
      api.releaseUrl!(one);
      expect(revoked).toEqual([]);
      api.releaseUrl!(two);
      expect(revoked).toEqual(['blob:x/1']);
      // A URL handed to a new tab lives a while, then goes.
      await api.openAttachment(png.id);
      expect(open.mock.calls[0][0]).toBe('blob:x/2');
      vi.advanceTimersByTime(OPENED_URL_MS);
      expect(revoked).toEqual(['blob:x/1', 'blob:x/2']);
      // Closing the adapter revokes what is still held.
      await api.attachmentUrl(png.id);
      api.close();
      opened.splice(opened.indexOf(api), 1);
      expect(revoked).toEqual(['blob:x/1', 'blob:x/2', 'blob:x/3']);
    } finally {
      vi.useRealTimers();
      [urlApi.createObjectURL, urlApi.revokeObjectURL] = saved;
    }
  });
});
