import { describe, expect, it } from 'vitest';
import { carriesNotes, NOTES_MIME, readNotesPayload } from './dnd';

const carrier = (data: Record<string, string>) => ({
  types: Object.keys(data),
  getData: (type: string) => data[type] ?? '',
});

describe('note drag payload', () => {
  it('reads a JSON array of ids', () => {
    expect(readNotesPayload(carrier({ [NOTES_MIME]: '["a","b"]' }))).toEqual(['a', 'b']);
  });

  it.each([
    ['absent', {}],
    ['empty', { [NOTES_MIME]: '' }],
    ['not JSON', { [NOTES_MIME]: '[a, b' }],
    ['an object', { [NOTES_MIME]: '{"ids":["a"]}' }],
    ['a string', { [NOTES_MIME]: '"a"' }],
    ['numbers', { [NOTES_MIME]: '[1,2]' }],
    ['mixed', { [NOTES_MIME]: '["a",null]' }],
    ['an empty id', { [NOTES_MIME]: '["a",""]' }],
  ])('counts a %s payload as no notes', (_name, data) => {
    expect(readNotesPayload(carrier(data))).toEqual([]);
  });

  it('counts a failing read as no notes', () => {
    expect(
      readNotesPayload({
        getData: () => {
          throw new Error('denied');
        },
      }),
    ).toEqual([]);
    expect(readNotesPayload(null)).toEqual([]);
  });

  it('accepts drags that carry the notes type only', () => {
    expect(carriesNotes(carrier({ [NOTES_MIME]: '[]' }))).toBe(true);
    expect(carriesNotes(carrier({ Files: '', 'text/plain': 'x' }))).toBe(false);
    expect(carriesNotes(null)).toBe(false);
  });
});
