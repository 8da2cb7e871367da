// The server's words in a failure shown apart from the program's sentence,
// for the shared table of refused sign-ins and the other forms both hosts
// write.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/server_words.json';
import { failureParts } from './failureText';
import { showError, ToastLayer, useToastStore } from './toasts';

beforeEach(() => useToastStore.setState({ toasts: [] }));
afterEach(cleanup);

// What a shown error toast holds: the program's sentence (the text outside
// the server's element), the label and the words in their own element.
function shown(text: string) {
  render(<ToastLayer />);
  act(() => {
    showError(text);
  });
  const toast = document.querySelector('.toast-error .toast-text')!;
  const words = toast.querySelector('.server-words');
  const own = Array.from(toast.childNodes)
    .filter((n) => n !== words)
    .map((n) => n.textContent)
    .join('');
  return {
    own,
    label: words?.querySelector('.server-words-label')?.textContent ?? null,
    words: words?.querySelector('.server-words-text')?.textContent ?? null,
    direction: words?.querySelector('.server-words-text')?.getAttribute('dir') ?? null,
  };
}

describe("a failure with the server's words", () => {
  it.each(table.signIn.map((c) => [c.about, c] as const))('%s', (_about, c) => {
    expect(failureParts(c.text)).toEqual({ own: c.own, words: c.words });
    expect(shown(c.text)).toEqual(
      c.words === null
        ? { own: c.own, label: null, words: null, direction: null }
        : { own: c.own, label: 'Antwort des Servers:', words: c.words, direction: 'auto' },
    );
  });

  it.each([
    ['Server ausgelastet (Antwort des Servers: „Zu viele Verbindungen“)', 'Server ausgelastet', 'Zu viele Verbindungen'],
    [
      'Die Antwort des Servers ist nicht lesbar: Sie ist kein JSON. Bitte später erneut versuchen. (Antwort des Servers: „<b>“)“)',
      'Die Antwort des Servers ist nicht lesbar: Sie ist kein JSON. Bitte später erneut versuchen.',
      '<b>“)',
    ],
    ['Fehler auf dem Server (500). Antwort des Servers: „a“ b', 'Fehler auf dem Server (500).', 'a“ b'],
    ['Der Server ist nicht erreichbar. (keine Verbindung)', 'Der Server ist nicht erreichbar. (keine Verbindung)', null],
  ])('%s', (text, own, words) => {
    expect(failureParts(text)).toEqual({ own, words });
    expect(shown(text)).toMatchObject({ own, words });
  });
});
