import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterEach, describe, expect, it } from 'vitest';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;
import { createWebApi, type WebApi } from './web';

// Names that show one type and are another, and the names stored for them.
const HOSTILE: [string, string][] = [
  ['Rechnung.desktop\u0000.pdf', 'Rechnung.desktop.pdf'],
  ['Rechnung.pdf\u200b', 'Rechnung.pdf'],
  ['Rechnung.pdf\u202e', 'Rechnung.pdf'],
  ['Rechnung.pdf\u200e', 'Rechnung.pdf'],
  ['Rech\u00adnung.pdf', 'Rechnung.pdf'],
  ['Bild.png\u2060', 'Bild.png'],
  ['Bild\ufe0f.png', 'Bild.png'],
  ['\u3164Bild.png', 'Bild.png'],
  ['Liste\t.txt\n', 'Liste .txt'],
  ['\u200b', 'Anhang'],
];

const SERVER = 'http://127.0.0.1:9';
const EMPTY = { stacks: [], notebooks: [], tags: [], notes: [], attachments: [], templates: [], savedSearches: [] };
let counter = 0;
const opened: WebApi[] = [];

interface Pushed {
  attachments: { id: string; name: string }[];
}

// A companion signed in to a scripted server that answers `pull` and keeps
// what each sync request pushed.
async function signedIn(pull: () => unknown[], name = `names${++counter}`) {
  const pushes: Pushed[] = [];
  const fetchFn = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    let json: unknown = { error: 'Unbekannt' };
    let status = 404;
    if (url.endsWith('/api/auth/login')) {
      status = 200;
      json = { token: 'tok-1', email: 'anna@example.org' };
    } else if (url.endsWith('/api/sync')) {
      pushes.push((JSON.parse(String(init.body)) as { changes: Pushed }).changes);
      status = 200;
      json = { rev: 1, changes: { ...EMPTY, attachments: pull() }, missingBlobs: [] };
    }
    return new Response(JSON.stringify(json), { status });
  }) as typeof fetch;
  const api = await createWebApi(name, {
    timers: false,
    fetch: fetchFn,
    location: { protocol: 'http:', hostname: '127.0.0.1', origin: 'http://127.0.0.1:5173' },
  });
  opened.push(api);
  await api.ready;
  await api.login(SERVER, 'anna@example.org', 'geheim123', false);
  pushes.splice(0);
  return { api, pushes };
}

afterEach(() => {
  for (const api of opened.splice(0)) api.close();
});

describe('attachment names in the companion', () => {
  it('are cleaned when a file is added', async () => {
    const { api } = await signedIn(() => []);
    const note = await api.createNote({ title: 'Dateien' });
    for (const [given, stored] of HOSTILE) {
      const att = await api.addAttachment(note.id, new Blob(['x'], { type: 'application/pdf' }), given);
      expect(att.name, JSON.stringify(given)).toBe(stored);
      expect((await api.db.get('attachments', att.id))?.name).toBe(stored);
    }
  });

  it('are cleaned when pulled, and pushed clean when stored before', async () => {
    const pulled = HOSTILE.map(([given], i) => ({
      id: `att${i}`, noteId: 'n1', name: given, mime: 'application/pdf', size: 1, hash: 'h', createdAt: 1,
      updatedAt: 2, deleted: false,
    })); // prettier-ignore
    let pull: unknown[] = pulled;
    const { api, pushes } = await signedIn(() => pull);
    for (const [i, [given, stored]] of HOSTILE.entries()) {
      expect((await api.db.get('attachments', `att${i}`))?.name, JSON.stringify(given)).toBe(stored);
    }
    // A record an earlier version stored as it came goes out clean.
    pull = [];
    for (const [i, [given]] of HOSTILE.entries()) {
      const rec = (await api.db.get('attachments', `att${i}`))!;
      await api.db.put('attachments', { ...rec, name: given, updatedAt: 3, dirty: 1 });
    }
    await api.syncNow();
    const sent = pushes.flatMap((p) => p.attachments);
    expect(sent.map((a) => a.name)).toEqual(HOSTILE.map(([, stored]) => stored));
  });

  it('stored by an earlier version are cleaned once when the database opens', async () => {
    const name = `names${++counter}`;
    const first = await createWebApi(name, { timers: false });
    await first.ready;
    const note = await first.createNote({ title: 'Alt' });
    for (const [i, [given]] of HOSTILE.entries()) {
      await first.db.put('attachments', {
        id: `old${i}`, noteId: note.id, name: given, mime: 'application/pdf', size: 1, hash: 'h', recognition: null,
        annotations: null, createdAt: 1, updatedAt: 5 + i, deleted: false, dirty: i % 2 ? 1 : 0, uploaded: 1,
      }); // prettier-ignore
    }
    await first.db.delete('meta', 'attachmentNamesClean');
    first.close();

    const api = await createWebApi(name, { timers: false });
    opened.push(api);
    await api.ready;
    const listed = await api.listAttachments(note.id);
    expect(listed.map((a) => a.name).sort()).toEqual(HOSTILE.map(([, stored]) => stored).sort());
    for (const [i] of HOSTILE.entries()) {
      // Only the name changes: the record's time and sync state stay.
      expect(await api.db.get('attachments', `old${i}`)).toMatchObject({ updatedAt: 5 + i, dirty: i % 2 });
    }
  });
});
