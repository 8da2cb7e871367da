import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { setApiForTests } from '../api/select';
import type { Note } from '../api/types';
import { useToastStore } from '../frame/toasts';
import { initialState, useAppStore } from '../state/store';
import { deferred, fakeApi, fakeNote, type Command } from '../testing/fakeApi';
import { isClipAddress, WebClipDialog } from './WebClipDialog';

let clipUrl: Mock<Command<'clipUrl'>>;
let onClose: ReturnType<typeof vi.fn>;

function open(notebookId: string | null = null) {
  render(<WebClipDialog notebookId={notebookId} onClose={onClose as unknown as () => void} />);
  return screen.getByPlaceholderText('https://…') as HTMLInputElement;
}
const save = () => screen.getByRole('button', { name: /Speichern|Lade…/ }) as HTMLButtonElement;
const toasts = () => useToastStore.getState().toasts.map((t) => [t.kind, t.text]);

beforeEach(() => {
  useAppStore.setState(initialState());
  useToastStore.setState({ toasts: [] });
  clipUrl = vi.fn(async () => fakeNote('neu'));
  onClose = vi.fn();
  setApiForTests(fakeApi({ clipUrl }));
});
afterEach(cleanup);

describe('WebClipDialog', () => {
  it('checks the address like the program does', () => {
    const cases: [string, boolean][] = [
      ['', false], ['https://', false], ['https://  ', false], ['ftp://x', false], ['HTTPS://x', false],
      ['https://x', true], ['  http://x.de/a ', true],
    ];
    for (const [address, ok] of cases) expect([address, isClipAddress(address)]).toEqual([address, ok]);
  });

  it('lays out the field, the switch and the hint, and keeps Speichern off for a bad address', () => {
    const input = open();
    expect(screen.getByText('Webseite clippen')).toBeTruthy();
    expect(document.activeElement).toBe(input);
    expect(screen.getByText('Adresse der Seite')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Nur Artikel' }).className).toBe('active');
    expect(screen.getByText(/„Nur Artikel“ entfernt Menüs, Werbung und Fußzeilen/)).toBeTruthy();
    expect(save().disabled).toBe(true);
    fireEvent.change(input, { target: { value: 'mailto:x' } });
    expect(save().disabled).toBe(true);
    fireEvent.change(input, { target: { value: '  https://example.org' } });
    expect(save().disabled).toBe(false);
  });

  it('clips the address as typed, selects the new note and closes', async () => {
    const input = open('nb1');
    const before = useAppStore.getState().version;
    fireEvent.change(input, { target: { value: '  https://example.org' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ganze Seite' }));
    await act(async () => fireEvent.click(save()));
    expect(clipUrl).toHaveBeenCalledWith('  https://example.org', 'nb1', true);
    expect(useAppStore.getState().selectedId).toBe('neu');
    expect(useAppStore.getState().version).toBe(before + 1);
    expect(toasts()).toEqual([['success', 'Webseite gespeichert']]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows the refusal and stays open; Enter sends without the check and only once', async () => {
    const answer = deferred<Note>();
    clipUrl.mockImplementation(() => answer.promise);
    const input = open();
    fireEvent.change(input, { target: { value: 'ftp://x' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(clipUrl).toHaveBeenCalledTimes(1);
    expect(save().textContent).toContain('Lade…');
    expect(save().disabled).toBe(true);
    await act(async () => answer.reject('Bitte eine Adresse mit http:// oder https:// angeben'));
    expect(toasts()).toEqual([['error', 'Bitte eine Adresse mit http:// oder https:// angeben']]);
    expect(onClose).not.toHaveBeenCalled();
    expect(input.value).toBe('ftp://x');
    expect(save().textContent).toContain('Speichern');
  });
});
