// The shared table of searches (tests/fixtures/search_queries.json), which
// the store's tests check too: its notes are stored through the companion's
// own functions and every search must list exactly the notes it names. The
// cases marked for the desktop alone are where the companion answers
// differently on purpose: it must list the notes the case gives for it,
// which differ from the store's, so that a marker cannot outlive the
// difference.
import 'fake-indexeddb/auto';
import { Blob as NodeBlob } from 'node:buffer';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import table from '../../../../tests/fixtures/search_queries.json';
import { createWebApi, type WebApi } from './web';

// The database clones what it stores; jsdom's Blob cannot be cloned, Node's can.
globalThis.Blob = NodeBlob as unknown as typeof Blob;

interface SharedCase {
  search: string;
  matches: string[];
  only?: string;
  why?: string;
  // What the companion lists instead, in a case for the desktop alone.
  companion?: string[];
}

// "YYYY-MM-DD HH:MM" in the table's zone, in ms.
function localMs(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(text);
  if (!m) throw new Error(`not a time: ${text}`);
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])).getTime();
}

let api: WebApi;
let clock = 0;
const names = new Map<string, string>(); // companion id -> table id

beforeAll(async () => {
  vi.stubEnv('TZ', table.zone);
  api = await createWebApi('search-shared', { timers: false, now: () => clock });
  await api.ready;
  for (const welcome of await api.listNotes({ limit: -1 })) await api.deleteNoteForever(welcome.id);

  const stacks = new Map<string, string>();
  for (const name of table.stacks) stacks.set(name, (await api.createStack(name)).id);
  const notebooks = new Map<string, string>();
  for (const nb of table.notebooks as { name: string; stack?: string }[]) {
    notebooks.set(nb.name, (await api.createNotebook(nb.name, nb.stack ? stacks.get(nb.stack)! : null)).id);
  }
  const tags = new Map<string, string>();
  for (const t of table.tags as { name: string; parent?: string }[]) {
    const tag = await api.createTag(t.name);
    tags.set(t.name, tag.id);
    if (t.parent) await api.setTagParent(tag.id, tags.get(t.parent)!);
  }

  for (const n of table.notes as {
    id: string; title: string; content: string; notebook: string; tags?: string[]; pinned?: boolean;
    reminder?: string; source?: string; trashed?: boolean; created: string; updated: string;
    attachments?: { name: string; mime: string; recognition?: string }[];
  }[]) { // prettier-ignore
    clock = localMs(n.created);
    const note = await api.createNote({
      title: n.title,
      content: n.content,
      notebookId: notebooks.get(n.notebook)!,
      tagIds: (n.tags ?? []).map((t) => tags.get(t)!),
      reminderAt: n.reminder ? localMs(n.reminder) : null,
      sourceUrl: n.source ?? null,
    });
    names.set(note.id, n.id);
    // Later changes, all at the time the note was last updated.
    clock = localMs(n.updated);
    if (n.updated !== n.created || n.pinned) {
      await api.updateNote(note.id, n.pinned ? { title: n.title, pinned: true } : { title: n.title });
    }
    for (const a of n.attachments ?? []) {
      const att = await api.addAttachment(note.id, new Blob(['x'], { type: a.mime }), a.name);
      if (a.recognition !== undefined) await api.setAttachmentRecognition(att.id, a.recognition);
    }
    if (n.trashed) await api.trashNote(note.id);
  }
  clock = localMs(table.now);
});

afterAll(() => {
  api?.close();
  vi.unstubAllEnvs();
});

describe('the shared searches', () => {
  it('stored the notes with the times of the table', async () => {
    const listed = [...(await api.listNotes({ limit: -1 })), ...(await api.listNotes({ limit: -1, trashed: true }))];
    expect(listed.map((s) => names.get(s.id)).sort()).toEqual(table.notes.map((n) => n.id).sort());
    for (const s of listed) {
      const n = table.notes.find((x) => x.id === names.get(s.id))!;
      expect(s.createdAt, n.id).toBe(localMs(n.created));
      expect(s.updatedAt, n.id).toBeGreaterThanOrEqual(localMs(n.updated));
      expect(s.updatedAt, n.id).toBeLessThan(localMs(n.updated) + 60_000);
    }
  });

  const cases = table.queries as SharedCase[];
  it('has cases', () => {
    expect(cases.length).toBeGreaterThan(100);
    // Only the desktop may be named, with a reason and the companion's own
    // answer, which differs from the store's; the companion's answer goes
    // with that marker alone.
    for (const c of cases) {
      if (c.only === undefined) {
        expect(c.companion, c.search).toBeUndefined();
        continue;
      }
      expect([c.only, !!c.why, Array.isArray(c.companion)], c.search).toEqual(['desktop', true, true]);
      expect([...c.companion!].sort(), c.search).not.toEqual([...c.matches].sort());
    }
  });
  for (const c of cases) {
    it(JSON.stringify(c.search) + (c.only ? ` (${c.only} only)` : ''), async () => {
      const found = (await api.listNotes({ search: c.search, limit: -1 })).map((s) => names.get(s.id) ?? `?${s.id}`);
      const want = c.only === 'desktop' ? c.companion! : c.matches;
      expect(found.sort(), c.why).toEqual([...want].sort());
      expect(await api.countNotes({ search: c.search })).toBe(want.length);
    });
  }
});
