// A note's title as the page shows it: one that shows nothing is "Ohne Titel".
import { describe, expect, it } from 'vitest';
import { reminderParts } from '../frame/notices';
import { shownTitle, UNTITLED } from './texts';

describe('a title as shown', () => {
  it.each([
    ['empty', '', UNTITLED],
    ['blanks', '  \t', UNTITLED],
    ['a zero-width space', '\u200b', UNTITLED],
    ['a joiner alone', '\u200d', UNTITLED],
    ['word joiner, no-break space and direction marks', '\u2060\u00a0\u200e\u200f', UNTITLED],
    ['overrides, isolates and a byte order mark', '\u202e\u2066\u2069\ufeff', UNTITLED],
    ['a blank braille pattern', '\u2800', UNTITLED],
    ['a soft hyphen and a variation selector', '\u00ad\ufe0f', UNTITLED],
    ['a joined emoji', '\u{1f469}\u200d\u{1f4bb}', '\u{1f469}\u200d\u{1f4bb}'],
    ['a letter with an invisible character', 'a\u200b', 'a\u200b'],
    ['a title', ' Einkauf ', ' Einkauf '],
  ])('%s', (_what, title, shown) => {
    expect(shownTitle(title)).toBe(shown);
    expect(reminderParts({ title })[1]).toEqual({ name: shown });
  });
});
