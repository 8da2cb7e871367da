import { describe, expect, it, vi } from 'vitest';
import type { ShellBridge } from './bridge';
import { createDesktopApi, IMPORT_EXTENSIONS } from './desktop';
import { RoundErrors } from './roundErrors';
import { isSaveConflict, type AppApi, type SaveConflict, type SyncSummary } from './types';

interface Call {
  command: string;
  payload: unknown;
  options?: unknown;
}

function fakeBridge(answer: (command: string, payload: unknown) => unknown = () => null) {
  const calls: Call[] = [];
  const callbacks = new Map<number, (p: unknown) => void>();
  const unregistered: [string, number][] = [];
  let nextId = 1;
  const bridge: ShellBridge = {
    invoke: vi.fn(async (command: string, payload?: object | Uint8Array, options?: object) => {
      calls.push(options === undefined ? { command, payload } : { command, payload, options });
      const a = answer(command, payload);
      if (a instanceof Error) throw a.message;
      return a;
    }),
    transformCallback: (fn) => {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterListener: (event, eventId) => {
      unregistered.push([event, eventId]);
    },
    convertFileSrc: (path, protocol) => `${protocol}://localhost/${encodeURIComponent(path)}`,
  };
  return { bridge, calls, callbacks, unregistered };
}

type Case = [string, (api: AppApi) => Promise<unknown>, string, object];

const cases: Case[] = [
  ['listStacks', (a) => a.listStacks(), 'list_stacks', {}],
  ['createStack', (a) => a.createStack('S'), 'create_stack', { name: 'S' }],
  ['renameStack', (a) => a.renameStack('s1', 'T'), 'rename_stack', { id: 's1', name: 'T' }],
  ['deleteStack', (a) => a.deleteStack('s1'), 'delete_stack', { id: 's1' }],
  ['listNotebooks', (a) => a.listNotebooks(), 'list_notebooks', {}],
  ['createNotebook', (a) => a.createNotebook('N'), 'create_notebook', { name: 'N', stackId: null, spaceId: null }],
  ['createNotebook with ids', (a) => a.createNotebook('N', 's1', 'sp'), 'create_notebook', { name: 'N', stackId: 's1', spaceId: 'sp' }],
  ['renameNotebook', (a) => a.renameNotebook('n1', 'M'), 'rename_notebook', { id: 'n1', name: 'M' }],
  ['moveNotebookToStack', (a) => a.moveNotebookToStack('n1', null), 'move_notebook_to_stack', { id: 'n1', stackId: null }],
  ['moveNotebookToSpace', (a) => a.moveNotebookToSpace('n1', 'sp'), 'move_notebook_to_space', { id: 'n1', spaceId: 'sp' }],
  ['setDefaultNotebook', (a) => a.setDefaultNotebook('n1'), 'set_default_notebook', { id: 'n1' }],
  ['deleteNotebook', (a) => a.deleteNotebook('n1'), 'delete_notebook', { id: 'n1' }],
  ['listTags', (a) => a.listTags(), 'list_tags', {}],
  ['createTag', (a) => a.createTag('#x'), 'create_tag', { name: '#x' }],
  ['renameTag', (a) => a.renameTag('t1', 'y'), 'rename_tag', { id: 't1', name: 'y' }],
  ['setTagParent', (a) => a.setTagParent('t1', null), 'set_tag_parent', { id: 't1', parentId: null }],
  ['deleteTag', (a) => a.deleteTag('t1'), 'delete_tag', { id: 't1' }],
  ['listNotes', (a) => a.listNotes({ sort: 'titleAsc', limit: 1 }), 'list_notes', { query: { sort: 'titleAsc', limit: 1 }, listTicket: null }],
  ['listNotes', (a) => a.listNotes({}, 7), 'list_notes', { query: {}, listTicket: 7 }],
  ['countNotes', (a) => a.countNotes({ search: 'x' }), 'count_notes', { query: { search: 'x' }, listTicket: null }],
  ['countNotes', (a) => a.countNotes({ search: 'x' }, 7), 'count_notes', { query: { search: 'x' }, listTicket: 7 }],
  ['counts', (a) => a.counts(), 'counts', {}],
  ['getNote', (a) => a.getNote('n'), 'get_note', { id: 'n' }],
  ['createNote', (a) => a.createNote({ notebookId: null, title: '', content: '', tagIds: [] }), 'create_note',
    { note: { notebookId: null, title: '', content: '', tagIds: [] } }],
  ['updateNote', (a) => a.updateNote('n', { reminderAt: null }), 'update_note', { id: 'n', patch: { reminderAt: null } }],
  ['addTagToNote', (a) => a.addTagToNote('n', 'Arbeit'), 'add_tag_to_note', { id: 'n', tag: 'Arbeit' }],
  ['trashNote', (a) => a.trashNote('n'), 'trash_note', { id: 'n' }],
  ['restoreNote', (a) => a.restoreNote('n'), 'restore_note', { id: 'n' }],
  ['deleteNoteForever', (a) => a.deleteNoteForever('n'), 'delete_note_forever', { id: 'n' }],
  ['emptyTrash', (a) => a.emptyTrash(), 'empty_trash', {}],
  ['duplicateNote', (a) => a.duplicateNote('n'), 'duplicate_note', { id: 'n' }],
  ['backlinks', (a) => a.backlinks('n'), 'backlinks', { id: 'n' }],
  ['listTaskNotes', (a) => a.listTaskNotes(), 'list_task_notes', {}],
  ['listVersions', (a) => a.listVersions('n'), 'list_versions', { noteId: 'n' }],
  ['snapshotNote', (a) => a.snapshotNote('n'), 'snapshot_note', { id: 'n' }],
  ['restoreVersion', (a) => a.restoreVersion('v'), 'restore_version', { versionId: 'v' }],
  ['listAttachments', (a) => a.listAttachments('n'), 'list_attachments', { noteId: 'n' }],
  ['removeAttachment', (a) => a.removeAttachment('a'), 'remove_attachment', { id: 'a' }],
  ['setAttachmentRecognition', (a) => a.setAttachmentRecognition('a', ''), 'set_attachment_recognition', { id: 'a', text: '' }],
  ['setAttachmentRecognitionFailure', (a) => a.setAttachmentRecognitionFailure('a', 'kaputt'), 'set_attachment_recognition', { id: 'a', failure: 'kaputt' }],
  ['setAttachmentAnnotations', (a) => a.setAttachmentAnnotations('a', '{}'), 'set_attachment_annotations', { id: 'a', json: '{}' }],
  ['pendingRecognition', (a) => a.pendingRecognition(), 'pending_recognition', {}],
  ['openAttachment', (a) => a.openAttachment('a'), 'open_attachment', { id: 'a' }],
  ['listTemplates', (a) => a.listTemplates(), 'list_templates', {}],
  ['createTemplate', (a) => a.createTemplate('V', '<p>x</p>'), 'create_template', { name: 'V', content: '<p>x</p>' }],
  ['deleteTemplate', (a) => a.deleteTemplate('t'), 'delete_template', { id: 't' }],
  ['listSavedSearches', (a) => a.listSavedSearches(), 'list_saved_searches', {}],
  ['createSavedSearch', (a) => a.createSavedSearch('S', 'tag:x'), 'create_saved_search', { name: 'S', query: 'tag:x' }],
  ['deleteSavedSearch', (a) => a.deleteSavedSearch('s'), 'delete_saved_search', { id: 's' }],
  ['clipUrl', (a) => a.clipUrl!('https://x', null, true), 'clip_url', { url: 'https://x', notebookId: null, fullPage: true }],
  ['accountStatus', (a) => a.accountStatus(), 'account_status', {}],
  ['login', (a) => a.login('srv', 'a@b', 'pw', false), 'account_login', { server: 'srv', email: 'a@b', password: 'pw', register: false, attempt: null }],
  ['logout', (a) => a.logout(), 'account_logout', {}],
  ['syncNow', (a) => a.syncNow(), 'sync_now', {}],
  ['shareNote', (a) => a.shareNote('n'), 'share_note', { id: 'n' }],
  ['unshareNote', (a) => a.unshareNote('n'), 'unshare_note', { id: 'n' }],
  ['liveUrl', (a) => a.liveUrl(), 'live_url', {}],
  ['mailSettings', (a) => a.mailSettings!(), 'mail_settings', {}],
  ['checkMailNow', (a) => a.checkMailNow!(), 'check_mail_now', {}],
  ['createSpace', (a) => a.createSpace('Team'), 'server_request', { method: 'POST', path: '/api/spaces', body: { name: 'Team' } }],
  ['renameSpace', (a) => a.renameSpace('a/b', 'X'), 'server_request', { method: 'PATCH', path: '/api/spaces/a%2Fb', body: { name: 'X' } }],
  ['addSpaceMember', (a) => a.addSpaceMember('s', 'x@y'), 'server_request', { method: 'POST', path: '/api/spaces/s/members', body: { email: 'x@y' } }],
  ['openExternal', (a) => a.openExternal('https://example.org'), 'plugin:opener|open_url', { url: 'https://example.org', with: null }],
];

describe('desktop adapter', () => {
  it('is the desktop kind with the desktop-only members', () => {
    const api = createDesktopApi(fakeBridge().bridge);
    expect(api.kind).toBe('desktop');
    expect(typeof api.clipUrl).toBe('function');
    expect(typeof api.mailSettings).toBe('function');
    expect(typeof api.saveMailSettings).toBe('function');
    expect(typeof api.checkMailNow).toBe('function');
  });

  it.each(cases)('%s sends its command with the exact arguments', async (_name, run, command, args) => {
    const { bridge, calls } = fakeBridge();
    await run(createDesktopApi(bridge));
    expect(calls).toEqual([{ command, payload: args }]);
  });

  it('sends the whole mail settings object', async () => {
    const { bridge, calls } = fakeBridge();
    const settings = {
      enabled: true, host: 'h', port: 993, user: 'u', password: '', folder: 'INBOX',
      notebookId: null, lastCheckAt: null, lastError: null,
    };
    await createDesktopApi(bridge).saveMailSettings!(settings);
    expect(calls).toEqual([{ command: 'save_mail_settings', payload: { settings } }]);
  });

  it('answers the command result unchanged', async () => {
    const list = [{ id: 'x', name: 'Y' }];
    const { bridge } = fakeBridge(() => list);
    expect(await createDesktopApi(bridge).listStacks()).toBe(list);
  });

  it('sends a save with its base and answers the note, or refuses it naming the conflict copy', async () => {
    const note = { id: 'n', title: 'T' };
    const copy = { id: 'k', title: 'T (Konflikt vom 14.12.2026, 18:03)', noteTitle: 'T' };
    for (const conflictCopy of [null, copy]) {
      const { bridge, calls } = fakeBridge(() => ({ note, conflictCopy }));
      const saved = createDesktopApi(bridge).updateNote('n', { content: 'x' }, { content: 'y' });
      if (conflictCopy) {
        const err = await saved.catch((e: unknown) => e);
        expect(isSaveConflict(err)).toBe(true);
        expect((err as SaveConflict).copies).toEqual([copy]);
      } else {
        expect(await saved).toEqual(note);
      }
      expect(calls).toEqual([
        { command: 'update_note', payload: { id: 'n', patch: { content: 'x' }, base: { content: 'y' } } },
      ]);
    }
  });

  it('passes failure strings through unchanged', async () => {
    const text = 'Nicht gefunden: Notiz 42';
    const { bridge } = fakeBridge(() => new Error(text));
    const api = createDesktopApi(bridge);
    await expect(api.getNote('42')).rejects.toBe(text);
    await expect(api.trashNote('42')).rejects.toBe(text);
    await expect(api.listNotes({})).rejects.toBe(text);
  });

  it('uploads attachments as raw bytes with URI-encoded headers', async () => {
    const { bridge, calls } = fakeBridge(() => ({ id: 'a1', name: 'Grüße 1.txt', mime: 'text/plain' }));
    const api = createDesktopApi(bridge);
    const file = new Blob([new Uint8Array([1, 2, 3])], { type: 'text/plain' });
    const att = await api.addAttachment('n 1', file, 'Grüße 1.txt');
    expect(att.id).toBe('a1');
    expect(calls).toHaveLength(1);
    expect(calls[0].command).toBe('add_attachment');
    expect(calls[0].payload).toBeInstanceOf(Uint8Array);
    expect(Array.from(calls[0].payload as Uint8Array)).toEqual([1, 2, 3]);
    expect(calls[0].options).toEqual({
      headers: { 'x-note-id': 'n%201', 'x-name': 'Gr%C3%BC%C3%9Fe%201.txt', 'x-mime': 'text%2Fplain' },
    });
  });

  it('sends an empty x-mime for a file without a type', async () => {
    const { bridge, calls } = fakeBridge(() => ({ id: 'a1' }));
    await createDesktopApi(bridge).addAttachment('n', new Blob(['x']), 'x');
    expect((calls[0].options as { headers: Record<string, string> }).headers['x-mime']).toBe('');
  });

  it('makes attachment URLs without a command', async () => {
    const { bridge, calls } = fakeBridge();
    expect(await createDesktopApi(bridge).attachmentUrl('a b')).toBe('att://localhost/a%20b');
    expect(calls).toEqual([]);
  });

  it('plays audio from a blob: URL made from the fetched bytes', async () => {
    const { bridge } = fakeBridge();
    const fetchMock = vi.fn(async () => new Response(new Uint8Array([9, 9]), { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const created = vi.fn(() => 'blob:x');
    const revoked = vi.fn();
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: created, revokeObjectURL: revoked }));
    const api = createDesktopApi(bridge);
    expect(await api.audioUrl('a1')).toBe('blob:x');
    expect(await api.audioUrl('a1')).toBe('blob:x');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock).toHaveBeenCalledWith('att://localhost/a1');
    // Revoked when both uses are given back; att: addresses are left alone.
    api.releaseUrl!('blob:x');
    api.releaseUrl!('att://localhost/a1');
    expect(revoked).not.toHaveBeenCalled();
    api.releaseUrl!('blob:x');
    expect(revoked.mock.calls).toEqual([['blob:x']]);
    vi.unstubAllGlobals();
  });

  it('saves an attachment after the save dialog and not when cancelled', async () => {
    let answer: unknown = '/tmp/x.pdf';
    const { bridge, calls } = fakeBridge((c) => (c === 'plugin:dialog|save' ? answer : null));
    const api = createDesktopApi(bridge);
    await api.saveAttachment('a1');
    expect(calls).toEqual([
      { command: 'plugin:dialog|save', payload: { options: { title: 'Anhang speichern' } } },
      { command: 'save_attachment_as', payload: { id: 'a1', path: '/tmp/x.pdf' } },
    ]);
    calls.length = 0;
    answer = null;
    await api.saveAttachment('a1');
    expect(calls.map((c) => c.command)).toEqual(['plugin:dialog|save']);
  });

  it('imports through the file picker, wrapping one path in a list', async () => {
    let answer: unknown = '/home/u/a.enex';
    const { bridge, calls } = fakeBridge((c) =>
      c === 'plugin:dialog|open' ? answer : { noteIds: ['n1'], errors: [] },
    );
    const api = createDesktopApi(bridge);
    expect(await api.importInteractive(null)).toEqual({ noteIds: ['n1'], errors: [] });
    expect(calls[0]).toEqual({
      command: 'plugin:dialog|open',
      payload: {
        options: {
          multiple: true,
          title: 'Dateien importieren',
          filters: [
            { name: 'Notizen & Dateien', extensions: IMPORT_EXTENSIONS },
            { name: 'Alle Dateien', extensions: ['*'] },
          ],
        },
      },
    });
    expect(IMPORT_EXTENSIONS.join(',')).toBe('enex,md,markdown,txt,html,htm,png,jpg,jpeg,gif,webp,pdf,docx,xlsx,zip');
    expect(calls[1]).toEqual({ command: 'import_files', payload: { paths: ['/home/u/a.enex'], notebookId: null } });

    calls.length = 0;
    answer = ['/a', '/b'];
    await api.importInteractive('nb');
    expect(calls[1]).toEqual({ command: 'import_files', payload: { paths: ['/a', '/b'], notebookId: 'nb' } });

    calls.length = 0;
    answer = null;
    expect(await api.importInteractive('nb')).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it('exports ENEX through the save dialog and other formats into a folder', async () => {
    let answer: unknown = '/x/Pelvarix-Export.enex';
    const { bridge, calls } = fakeBridge((c) => (c.startsWith('plugin:dialog') ? answer : 2));
    const api = createDesktopApi(bridge);
    expect(await api.exportInteractive(['a', 'b'], 'enex')).toBe(2);
    expect(calls).toEqual([
      {
        command: 'plugin:dialog|save',
        payload: {
          options: {
            title: 'Als ENEX exportieren',
            defaultPath: 'Pelvarix-Export.enex',
            filters: [{ name: 'ENEX', extensions: ['enex'] }],
          },
        },
      },
      { command: 'export_notes', payload: { ids: ['a', 'b'], format: 'enex', path: '/x/Pelvarix-Export.enex' } },
    ]);

    calls.length = 0;
    answer = ['/ziel', '/anders'];
    await api.exportInteractive(['a'], 'markdown');
    expect(calls).toEqual([
      { command: 'plugin:dialog|open', payload: { options: { directory: true, title: 'Zielordner für den Export wählen' } } },
      { command: 'export_notes', payload: { ids: ['a'], format: 'markdown', path: '/ziel' } },
    ]);

    calls.length = 0;
    answer = null;
    expect(await api.exportInteractive(['a'], 'html')).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it('lists spaces only when signed in', async () => {
    let loggedIn = false;
    const { bridge, calls } = fakeBridge((c) =>
      c === 'account_status' ? { loggedIn, email: 'me@x.de', server: 's', lastSyncAt: null, pending: 0 } : [{ id: 's' }],
    );
    const api = createDesktopApi(bridge);
    expect(await api.listSpaces()).toEqual([]);
    expect(calls.map((c) => c.command)).toEqual(['account_status']);
    calls.length = 0;
    loggedIn = true;
    expect(await api.listSpaces()).toEqual([{ id: 's' }]);
    expect(calls[1]).toEqual({ command: 'server_request', payload: { method: 'GET', path: '/api/spaces', body: null } });
  });

  it('leaves a space for the own address in any letter case, else deletes the member', async () => {
    const { bridge, calls } = fakeBridge((c) =>
      c === 'account_status' ? { loggedIn: true, email: 'Me@X.de', server: 's', lastSyncAt: null, pending: 0 } : null,
    );
    const api = createDesktopApi(bridge);
    await api.removeSpaceMember('sp', 'me@x.DE');
    expect(calls[1]).toEqual({ command: 'leave_space', payload: { id: 'sp' } });
    calls.length = 0;
    await api.removeSpaceMember('sp', 'other+1@x.de');
    expect(calls[1]).toEqual({
      command: 'server_request',
      payload: { method: 'DELETE', path: '/api/spaces/sp/members/other%2B1%40x.de', body: null },
    });
  });

  it('a round that left something undone answers its lines as RoundErrors', async () => {
    const summary = (errors: string[]): SyncSummary => ({
      pushed: 1, pulled: 0, uploaded: 0, downloaded: 0, skipped: 0, errors,
    }); // prettier-ignore
    let answer = summary(['Vom Server abgelehnt und übersprungen: „scan.pdf“']);
    const { bridge } = fakeBridge((c) => (c === 'sync_now' ? answer : null));
    const api = createDesktopApi(bridge);
    const err = await api.syncNow().then(() => null, (e: unknown) => e);
    expect(err).toBeInstanceOf(RoundErrors);
    expect((err as RoundErrors).message).toBe('Vom Server abgelehnt und übersprungen: „scan.pdf“');
    expect((err as RoundErrors).summary.pushed).toBe(1);
    answer = { ...summary([]), conflicts: ['Einkauf (Konflikt vom 14.12.2025, 10:05)'] };
    // A finished round answers its summary, conflict copies included.
    await expect(api.syncNow()).resolves.toEqual(answer);
  });

  it('deletes a space and syncs, ignoring a failing sync', async () => {
    const { bridge, calls } = fakeBridge((c) => (c === 'sync_now' ? new Error('Nicht angemeldet') : null));
    await createDesktopApi(bridge).deleteSpace('sp');
    expect(calls).toEqual([
      { command: 'server_request', payload: { method: 'DELETE', path: '/api/spaces/sp', body: null } },
      { command: 'sync_now', payload: {} },
    ]);
  });

  it('reads and resets the calendar link', async () => {
    const { bridge, calls } = fakeBridge(() => ({ url: 'https://cal/1' }));
    const api = createDesktopApi(bridge);
    expect(await api.calendarUrl()).toBe('https://cal/1');
    expect(await api.calendarUrl(true)).toBe('https://cal/1');
    expect(calls.map((c) => c.payload)).toEqual([
      { method: 'GET', path: '/api/calendar', body: null },
      { method: 'POST', path: '/api/calendar/reset', body: null },
    ]);
  });

  it('subscribes to events and unsubscribes after the event id is known', async () => {
    const { bridge, calls, callbacks, unregistered } = fakeBridge((c) => (c === 'plugin:event|listen' ? 7 : null));
    const api = createDesktopApi(bridge);
    const changed = vi.fn();
    const reminded = vi.fn();
    const offChange = api.onChange(changed);
    api.onReminder(reminded);
    expect(calls[0]).toEqual({
      command: 'plugin:event|listen',
      payload: { event: 'data-changed', target: { kind: 'Any' }, handler: 1 },
    });
    expect(calls[1]).toEqual({
      command: 'plugin:event|listen',
      payload: { event: 'reminder', target: { kind: 'Any' }, handler: 2 },
    });
    callbacks.get(1)!({ event: 'data-changed', id: 7, payload: null });
    expect(changed).toHaveBeenCalledWith();
    const summary = { id: 'n1', title: 'T' };
    callbacks.get(2)!({ event: 'reminder', id: 7, payload: summary });
    expect(reminded).toHaveBeenCalledWith(summary);

    offChange();
    await new Promise((r) => setTimeout(r, 0));
    expect(unregistered).toEqual([['data-changed', 7]]);
    expect(calls[2]).toEqual({ command: 'plugin:event|unlisten', payload: { event: 'data-changed', eventId: 7 } });
  });

  it('passes the import progress events on', () => {
    const { bridge, calls, callbacks } = fakeBridge((c) => (c === 'plugin:event|listen' ? 3 : null));
    const seen = vi.fn();
    createDesktopApi(bridge).onImportProgress!(seen);
    expect(calls[0]).toEqual({
      command: 'plugin:event|listen',
      payload: { event: 'import-progress', target: { kind: 'Any' }, handler: 1 },
    });
    const progress = { file: 1, files: 2, notes: 40, done: 10, total: 20 };
    callbacks.get(1)!({ event: 'import-progress', id: 3, payload: progress });
    expect(seen).toHaveBeenCalledWith(progress);
  });

  it("passes the program's conflict copies of every round on", () => {
    const { bridge, calls, callbacks } = fakeBridge((c) => (c === 'plugin:event|listen' ? 4 : null));
    const seen = vi.fn();
    createDesktopApi(bridge).onSyncConflicts!(seen);
    expect(calls[0]).toEqual({
      command: 'plugin:event|listen',
      payload: { event: 'sync-conflicts', target: { kind: 'Any' }, handler: 1 },
    });
    const copies = [{ id: 'c1', title: 'Einkauf (Konflikt vom 14.12.2025, 10:05)', noteTitle: 'Einkauf' }];
    callbacks.get(1)!({ event: 'sync-conflicts', id: 4, payload: copies });
    expect(seen).toHaveBeenCalledWith(copies);
  });

  it('imports dropped files with the page importer when the window knows no paths for them', async () => {
    const cases: { listed: unknown; name: string }[] = [
      { listed: null, name: 'no answer' },
      { listed: new Error('Command plugin:drop|files not allowed by ACL'), name: 'an older shell' },
      { listed: [], name: 'no drag seen' },
      { listed: [{ path: '/home/a/liste.txt', name: 'liste.txt', size: 5 }], name: 'another size' },
      { listed: [{ path: '/home/a/andere.txt', name: 'andere.txt', size: 4 }], name: 'another name' },
    ];
    for (const c of cases) {
      const { bridge, calls } = fakeBridge((command) =>
        command === 'plugin:drop|files' ? c.listed : command === 'create_note' ? { id: 'n9' } : null,
      );
      const seen = vi.fn();
      const result = await createDesktopApi(bridge).importFiles([new File(['Eins'], 'liste.txt')], 'nb1', seen);
      expect(result, c.name).toEqual({ noteIds: ['n9'], errors: [] });
      expect(calls, c.name).toEqual([
        { command: 'plugin:drop|files', payload: {} },
        { command: 'create_note', payload: { note: { notebookId: 'nb1', title: 'liste', content: '<p>Eins</p>' } } },
      ]);
      expect(seen, c.name).toHaveBeenCalledWith({ file: 1, files: 1, notes: 0, done: 0, total: 0, bytesDone: 0, bytesTotal: 4 });
    }
  });

  it('has the program import dropped files by their paths, as chosen ones', async () => {
    const answer = { noteIds: ['a', 'b'], errors: [] };
    const { bridge, calls } = fakeBridge((command) =>
      command === 'plugin:drop|files'
        ? [
            { path: '/home/a/zwei.md', name: 'zwei.md', size: 3 },
            { path: '/home/a/gross.enex', name: 'gross.enex', size: 6 },
            { path: '/home/a/nicht gezogen.txt', name: 'nicht gezogen.txt', size: 1 },
          ]
        : answer,
    );
    const files = [new File(['<enex>'], 'gross.enex'), new File(['# Z'], 'zwei.md')];
    const result = await createDesktopApi(bridge).importFiles(files, null);
    expect(result).toEqual(answer);
    expect(calls).toEqual([
      { command: 'plugin:drop|files', payload: {} },
      { command: 'import_files', payload: { paths: ['/home/a/gross.enex', '/home/a/zwei.md'], notebookId: null } },
    ]);
  });
});
