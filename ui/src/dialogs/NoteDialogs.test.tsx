// The note dialogs against a fake adapter: quick reminder times on a fixed
// clock in a fixed time zone, saves that fail (the dialog stays open with the
// error and the input), version restore, sharing and the note information.
process.env.TZ = 'Europe/Berlin';

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Attachment, Note, NoteVersion } from '../api/types';
import { useToastStore } from '../frame/toasts';
import { bumpVersion } from '../state/store';
import { fakeApi, type FakeOverrides } from '../testing/fakeApi';
import { NoteInfoDialog, ReminderDialog, ShareDialog, shareLink, TaskDueDialog, VersionHistoryDialog } from './NoteDialogs';
import { dayAt, fileStamp, fromDateTimeInput, REMINDER_QUICK_TIMES } from './time';

// Rendering is slow when the whole suite runs in parallel.
vi.setConfig({ testTimeout: 30_000 });

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

function makeNote(fields: Partial<Note> = {}): Note {
  return {
    id: 'n1',
    notebookId: 'nb1',
    title: 'Einkauf',
    content: '<p>Milch und Brot</p>',
    text: 'Milch  und\nBrot',
    tagIds: [],
    pinned: false,
    reminderAt: null,
    reminderDone: false,
    trashedAt: null,
    sourceUrl: null,
    shareToken: null,
    createdAt: local(2026, 3, 1, 12),
    updatedAt: local(2026, 3, 2, 8, 30),
    deleted: false,
    ...fields,
  };
}

const toasts = () => useToastStore.getState().toasts.map((t) => `${t.kind}:${t.text}`);
const button = (name: string) => screen.getByRole('button', { name });
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => vi.advanceTimersByTimeAsync(0));
};

beforeEach(() => {
  useToastStore.setState({ toasts: [] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setApiForTests(null);
});

describe('reminder quick times', () => {
  // Weekday of "now" in the name; Europe/Berlin, summer and winter time.
  const table: { now: number; label: string; want: number }[] = [
    { now: local(2026, 6, 1, 19, 30), label: 'In 1 Stunde', want: local(2026, 6, 1, 20, 30) },
    // Chosen after 18:00: today's 18:00, already due.
    { now: local(2026, 6, 1, 19, 30), label: 'Heute Abend (18:00)', want: local(2026, 6, 1, 18) },
    { now: local(2026, 6, 1, 8), label: 'Heute Abend (18:00)', want: local(2026, 6, 1, 18) },
    { now: local(2026, 6, 1, 23, 59), label: 'Morgen früh (9:00)', want: local(2026, 6, 2, 9) },
    // Monday → the Monday a week ahead; Sunday → the next day; Saturday → two days.
    { now: local(2026, 6, 1, 10), label: 'Nächsten Montag', want: local(2026, 6, 8, 9) },
    { now: local(2026, 6, 7, 10), label: 'Nächsten Montag', want: local(2026, 6, 8, 9) },
    { now: local(2026, 6, 6, 10), label: 'Nächsten Montag', want: local(2026, 6, 8, 9) },
    { now: local(2026, 6, 3, 10), label: 'Nächsten Montag', want: local(2026, 6, 8, 9) },
    { now: local(2026, 6, 1, 10), label: 'In einer Woche', want: local(2026, 6, 8, 9) },
    // Across the change to winter time (25 Oct 2026): still 9:00 local.
    { now: local(2026, 10, 24, 10), label: 'Morgen früh (9:00)', want: local(2026, 10, 25, 9) },
    { now: local(2026, 10, 20, 10), label: 'In einer Woche', want: local(2026, 10, 27, 9) },
    // Across the change to summer time (29 Mar 2026) by the hour: plain 3,600,000 ms.
    { now: local(2026, 3, 29, 1, 30), label: 'In 1 Stunde', want: local(2026, 3, 29, 1, 30) + 3_600_000 },
  ];

  it.each(table)('$label at $now', async ({ now, label, want }) => {
    vi.useFakeTimers({ now });
    const q = REMINDER_QUICK_TIMES.find((x) => x.label === label)!;
    expect(q.at(new Date())).toBe(want);
    const saved: unknown[] = [];
    const onClose = vi.fn();
    render(<ReminderDialog note={makeNote()} onSave={(p) => saved.push(p)} onClose={onClose} />);
    fireEvent.click(button(label));
    await settle();
    expect(saved).toEqual([{ reminderAt: want }]);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('the winter time table really is in winter: 9:00 is 08:00 UTC', () => {
    expect(new Date(local(2026, 10, 27, 9)).toISOString()).toBe('2026-10-27T08:00:00.000Z');
    expect(new Date(dayAt(1, 9, 0, new Date(local(2026, 6, 30, 22)))).toISOString()).toBe('2026-07-01T07:00:00.000Z');
  });
});

describe('ReminderDialog', () => {
  it('starts at tomorrow 9:00 or the set reminder, saves the typed time, offers remove and done', async () => {
    vi.useFakeTimers({ now: local(2026, 6, 1, 10) });
    const saved: unknown[] = [];
    const { container, unmount } = render(<ReminderDialog note={makeNote()} onSave={(p) => saved.push(p)} onClose={vi.fn()} />);
    const input = container.ownerDocument.querySelector('input[type="datetime-local"]') as HTMLInputElement;
    expect(input.value).toBe('2026-06-02T09:00');
    expect(screen.queryByRole('button', { name: 'Entfernen' })).toBeNull();
    fireEvent.change(input, { target: { value: '' } });
    expect((button('Speichern') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: '2026-12-24T17:45' } });
    fireEvent.click(button('Speichern'));
    await settle();
    expect(saved).toEqual([{ reminderAt: local(2026, 12, 24, 17, 45) }]);
    unmount();

    saved.length = 0;
    render(
      <ReminderDialog note={makeNote({ reminderAt: local(2026, 7, 3, 7, 5), reminderDone: true })} onSave={(p) => saved.push(p)} onClose={vi.fn()} />,
    );
    expect((document.querySelector('input[type="datetime-local"]') as HTMLInputElement).value).toBe('2026-07-03T07:05');
    fireEvent.click(button('Wieder öffnen'));
    await settle();
    fireEvent.click(button('Entfernen'));
    await settle();
    expect(saved).toEqual([{ reminderDone: false }, { reminderAt: null }]);
  });

  it('a failed save stays open with the error and the typed time', async () => {
    vi.useFakeTimers({ now: local(2026, 6, 1, 10) });
    const onClose = vi.fn();
    let fail = true;
    const onSave = vi.fn(async () => {
      if (fail) throw 'Nicht gefunden: Notiz n1';
    });
    render(<ReminderDialog note={makeNote()} onSave={onSave} onClose={onClose} />);
    const input = document.querySelector('input[type="datetime-local"]') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '2026-12-24T17:45' } });
    fireEvent.click(button('Speichern'));
    await settle();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('Nicht gefunden: Notiz n1');
    expect(toasts()).toEqual(['error:Nicht gefunden: Notiz n1']);
    expect(input.value).toBe('2026-12-24T17:45');
    fail = false;
    fireEvent.click(button('Speichern'));
    await settle();
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe('VersionHistoryDialog', () => {
  const versions: NoteVersion[] = [
    { id: 'v2', noteId: 'n1', title: 'Neuer', content: '<p>zweite Fassung</p>', savedAt: local(2026, 3, 2, 9) },
    { id: 'v1', noteId: 'n1', title: '', content: '<p>erste <script>x()</script>Fassung</p>', savedAt: local(2026, 3, 1, 9) },
  ];

  function api(over: FakeOverrides = {}) {
    return fakeApi({
      listVersions: async () => versions,
      snapshotNote: async () => false,
      restoreVersion: async (id) => makeNote({ content: versions.find((v) => v.id === id)!.content }),
      ...over,
    });
  }

  it('lists, previews sanitised, restores the selected older version', async () => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    setApiForTests(api());
    const onRestored = vi.fn();
    const onClose = vi.fn();
    render(<VersionHistoryDialog note={{ id: 'n1' }} onRestored={onRestored} onClose={onClose} />);
    expect(screen.getByText('Lade…')).toBeTruthy();
    await settle();
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(options[1].textContent).toContain('Ohne Titel');
    expect(document.querySelector('.version-preview')!.textContent).toBe('zweite Fassung');
    fireEvent.click(options[1]);
    await settle();
    expect(document.querySelector('.version-preview')!.innerHTML).not.toContain('script');
    expect(document.querySelector('.version-preview')!.textContent).toBe('erste Fassung');
    fireEvent.click(button('Aktuellen Stand sichern'));
    await settle();
    expect(toasts()).toEqual(['info:Keine Änderung seit der letzten Version']);
    fireEvent.click(button('Diese Version wiederherstellen'));
    await settle();
    expect(onRestored.mock.calls[0][0].content).toContain('erste');
    expect(toasts()).toContain('success:Version wiederhergestellt');
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('follows no link of the preview on a plain click; web and mail links open with Ctrl', async () => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    const opened: string[] = [];
    const content =
      '<p><a href="https://example.org/a">web</a> <a href="mailto:a@b.de">post</a> <a href="tel:+4930">anruf</a> ' +
      '<a href="seite.html">relativ</a> <a href="/__ipc/x">wurzel</a> <a href="note:n2">notiz</a> ' +
      '<a href="att:f1" data-attachment-id="f1">anhang</a> <a href="https://example.org/x" data-attachment-id="f1">tarnung</a> ' +
      '<a href="https://example.org/b"><strong>fett</strong></a></p>';
    setApiForTests(
      api({
        listVersions: async () => [{ id: 'v1', noteId: 'n1', title: '', content, savedAt: local(2026, 3, 1, 9) }],
        openExternal: async (url: string) => void opened.push(url),
        openAttachment: async (id: string) => {
          opened.push('att ' + id);
          return null;
        },
      }),
    );
    render(<VersionHistoryDialog note={{ id: 'n1' }} onRestored={vi.fn()} onClose={vi.fn()} />);
    await settle();
    const link = (name: string) =>
      Array.from(document.querySelectorAll('.version-preview a')).find((a) => a.textContent === name)!;
    const ways: [way: string, type: string, init: MouseEventInit][] = [
      ['plain', 'click', {}],
      ['Ctrl', 'click', { ctrlKey: true }],
      ['Cmd', 'click', { metaKey: true }],
      ['middle', 'auxclick', { button: 1 }],
    ];
    const opens: Record<string, string | null> = {
      web: 'https://example.org/a',
      post: 'mailto:a@b.de',
      anruf: null,
      relativ: null,
      wurzel: null,
      notiz: null,
      anhang: null,
      tarnung: 'https://example.org/x',
      fett: 'https://example.org/b',
    };
    for (const [name, url] of Object.entries(opens)) {
      for (const [way, type, init] of ways) {
        opened.length = 0;
        const target = name === 'fett' ? link(name).firstElementChild! : link(name);
        const event = new MouseEvent(type, { bubbles: true, cancelable: true, ...init });
        act(() => {
          target.dispatchEvent(event);
        });
        await settle();
        const want = url !== null && (way === 'Ctrl' || way === 'Cmd') ? [url] : [];
        expect({ name, way, prevented: event.defaultPrevented, opened }).toEqual({ name, way, prevented: true, opened: want });
      }
    }
  });

  it('an empty history says so; a failed restore stays open', async () => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    setApiForTests(api({ listVersions: async () => [] }));
    render(<VersionHistoryDialog note={{ id: 'n1' }} onRestored={vi.fn()} onClose={vi.fn()} />);
    await settle();
    expect(screen.getByText(/Noch keine älteren Versionen/)).toBeTruthy();
    expect((button('Diese Version wiederherstellen') as HTMLButtonElement).disabled).toBe(true);
    cleanup();

    setApiForTests(api({ restoreVersion: async () => Promise.reject('Nicht gefunden: Version v2') }));
    const onClose = vi.fn();
    render(<VersionHistoryDialog note={{ id: 'n1' }} onRestored={vi.fn()} onClose={onClose} />);
    await settle();
    fireEvent.click(button('Diese Version wiederherstellen'));
    await settle();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('Nicht gefunden: Version v2');
  });
});

describe('ShareDialog', () => {
  it('builds the link from the server without a doubled slash', () => {
    expect(shareLink('https://sync.example/', 'tok')).toBe('https://sync.example/s/tok');
    expect(shareLink('https://sync.example', 'tok')).toBe('https://sync.example/s/tok');
  });

  it('shares, shows the link, unshares; failures keep the state', async () => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    let shareFails = true;
    let token: string | null = null;
    const opened: string[] = [];
    setApiForTests(
      fakeApi({
        accountStatus: async () => ({ loggedIn: true, email: 'a@x', server: 'http://h:1/', lastSyncAt: null, pending: 0 }),
        shareNote: async () => {
          if (shareFails) throw 'Server nicht erreichbar: weg';
          token = 'neu';
          return 'http://h:1/s/neu';
        },
        unshareNote: async () => Promise.reject('Server antwortet mit 500'),
        getNote: async () => makeNote({ shareToken: token }),
        openExternal: async (url) => void opened.push(url),
      }),
    );
    const onChanged = vi.fn();
    render(<ShareDialog note={makeNote({ title: 'A & B' })} onChanged={onChanged} onClose={vi.fn()} />);
    await settle();
    fireEvent.click(button('Öffentlichen Link erstellen'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Server nicht erreichbar: weg');
    expect(screen.getByRole('button', { name: 'Öffentlichen Link erstellen' })).toBeTruthy();
    shareFails = false;
    fireEvent.click(button('Öffentlichen Link erstellen'));
    await settle();
    expect((document.querySelector('input.share-link') as HTMLInputElement).value).toBe('http://h:1/s/neu');
    expect(onChanged).toHaveBeenCalledWith(expect.objectContaining({ shareToken: 'neu' }));
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(button('Per E-Mail senden'));
    expect(opened).toEqual(['mailto:?subject=A%20%26%20B&body=http%3A%2F%2Fh%3A1%2Fs%2Fneu']);
    fireEvent.click(button('Freigabe beenden'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Server antwortet mit 500');
    expect((document.querySelector('input.share-link') as HTMLInputElement).value).toBe('http://h:1/s/neu');
  });

  it('an already shared note shows its link at once; signed out it says how to sign in', async () => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    let loggedIn = true;
    setApiForTests(
      fakeApi({
        accountStatus: async () => ({ loggedIn, email: null, server: 'https://s.example/', lastSyncAt: null, pending: 0 }),
        getNote: async () => makeNote({ shareToken: 'alt' }),
      }),
    );
    render(<ShareDialog note={makeNote({ shareToken: 'alt' })} onChanged={vi.fn()} onClose={vi.fn()} />);
    await settle();
    expect((document.querySelector('input.share-link') as HTMLInputElement).value).toBe('https://s.example/s/alt');
    // Signed in, nothing speaks of having no account.
    expect(document.querySelector('.hint')!.textContent).toBe('Ohne Link: Inhalt als Text kopieren und selbst weitergeben.');
    expect(document.body.textContent).not.toContain('Konto');
    cleanup();
    loggedIn = false;
    render(<ShareDialog note={makeNote()} onChanged={vi.fn()} onClose={vi.fn()} />);
    await settle();
    expect(document.body.textContent).toContain('Zum Teilen per Link brauchst du ein Konto.');
    expect(document.querySelector('.hint')!.textContent).toBe('Ohne Konto: Inhalt als Text kopieren und selbst weitergeben.');
  });
});

describe('ShareDialog and a share ended elsewhere', () => {
  // What the store holds when the dialog opens, and after a change event.
  const cases: { name: string; given: string | null; atOpen: string | null; later: string | null }[] = [
    { name: 'ended before the dialog opened', given: 'alt', atOpen: null, later: null },
    { name: 'ended while the dialog is open', given: 'alt', atOpen: 'alt', later: null },
    { name: 'made elsewhere while the dialog is open', given: null, atOpen: null, later: 'neu' },
  ];
  it.each(cases)('$name: the link follows the stored share', async ({ given, atOpen, later }) => {
    vi.useFakeTimers({ now: local(2026, 3, 3) });
    let stored = atOpen;
    setApiForTests(
      fakeApi({
        accountStatus: async () => ({ loggedIn: true, email: 'a@x', server: 'https://s.example', lastSyncAt: null, pending: 0 }),
        getNote: async () => makeNote({ shareToken: stored }),
      }),
    );
    const linkShown = () => (document.querySelector('input.share-link') as HTMLInputElement | null)?.value ?? null;
    const expected = (token: string | null) => (token ? 'https://s.example/s/' + token : null);
    render(<ShareDialog note={makeNote({ shareToken: given })} onChanged={vi.fn()} onClose={vi.fn()} />);
    await settle();
    expect(linkShown()).toBe(expected(atOpen));
    stored = later;
    act(() => bumpVersion());
    await settle();
    expect(linkShown()).toBe(expected(later));
    expect(screen.queryByRole('button', { name: 'Öffentlichen Link erstellen' }) !== null).toBe(later === null);
  });
});

describe('NoteInfoDialog', () => {
  const att = (size: number) => ({ size }) as Attachment;

  it('shows the table of a note', () => {
    render(
      <NoteInfoDialog
        note={makeNote({ reminderAt: local(2026, 4, 1, 9), reminderDone: true, shareToken: 't', text: 'eins  zwei\ndrei ' + 'x'.repeat(1200) })}
        lib={{ notebooks: [{ id: 'nb1', name: 'Haushalt' } as never] }}
        attachments={[att(1000), att(2000), att(500)]}
        onClose={vi.fn()}
      />,
    );
    const rows = Array.from(document.querySelectorAll('.info-row')).map((r) => [
      r.querySelector('dt')!.textContent,
      r.querySelector('dd')!.textContent,
    ]);
    expect(Object.fromEntries(rows)).toMatchObject({
      Notizbuch: 'Haushalt',
      Wörter: '4',
      Zeichen: '1.216',
      Anhänge: '3 (3,4 KB)',
      Erinnerung: expect.stringMatching(/ \(erledigt\)$/),
      Quelle: '–',
      Geteilt: 'ja, per Link',
    });
    expect(rows.map((r) => r[0])).toEqual(['Notizbuch', 'Erstellt', 'Geändert', 'Wörter', 'Zeichen', 'Anhänge', 'Erinnerung', 'Quelle', 'Geteilt']);
    cleanup();
    render(<NoteInfoDialog note={makeNote({ notebookId: 'weg' })} lib={{ notebooks: [] }} attachments={[]} onClose={vi.fn()} />);
    const values = Array.from(document.querySelectorAll('.info-row dd')).map((d) => d.textContent);
    expect(values[0]).toBe('–');
    expect(values[5]).toBe('keine');
    expect(values[6]).toBe('keine');
    expect(values[8]).toBe('nein');
  });
});

describe('TaskDueDialog', () => {
  it('opens with date and time of the due, hands over the date alone without time', async () => {
    vi.useFakeTimers({ now: local(2026, 6, 1, 10) });
    const saved: unknown[] = [];
    render(<TaskDueDialog due="2026-12-24T09:30" onSave={(d) => saved.push(d)} onClose={vi.fn()} />);
    const date = document.querySelector('input[type="date"]') as HTMLInputElement;
    const time = document.querySelector('input[type="time"]') as HTMLInputElement;
    expect([date.value, time.value]).toEqual(['2026-12-24', '09:30']);
    fireEvent.change(time, { target: { value: '' } });
    fireEvent.click(button('Übernehmen'));
    await settle();
    fireEvent.click(button('Morgen'));
    fireEvent.change(time, { target: { value: '07:15' } });
    fireEvent.click(button('Übernehmen'));
    await settle();
    fireEvent.click(button('Entfernen'));
    await settle();
    expect(saved).toEqual(['2026-12-24', '2026-06-02T07:15', null]);
  });

  it('without a due starts today, has no remove; a failed save keeps the input', async () => {
    vi.useFakeTimers({ now: local(2026, 6, 1, 10) });
    render(<TaskDueDialog due={null} onSave={() => Promise.reject('Speichern fehlgeschlagen')} onClose={vi.fn()} />);
    const date = document.querySelector('input[type="date"]') as HTMLInputElement;
    expect(date.value).toBe('2026-06-01');
    expect(screen.queryByRole('button', { name: 'Entfernen' })).toBeNull();
    fireEvent.click(button('In einer Woche'));
    fireEvent.click(button('Übernehmen'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Speichern fehlgeschlagen');
    expect(date.value).toBe('2026-06-08');
    fireEvent.change(date, { target: { value: '' } });
    expect((button('Übernehmen') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('time helpers', () => {
  it('reads date-time inputs and stamps file names', () => {
    expect(fromDateTimeInput('2026-12-24T17:45')).toBe(local(2026, 12, 24, 17, 45));
    expect(fromDateTimeInput('')).toBeNull();
    expect(fromDateTimeInput('24.12.2026')).toBeNull();
    expect(fileStamp(new Date(2026, 11, 12, 9, 5, 33))).toBe('12.12.2026, 09-05-33');
  });
});
