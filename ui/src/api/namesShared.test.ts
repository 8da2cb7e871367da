// The shared table of tests/fixtures/names.json, which the program's tests
// read too: tag and attachment names follow one rule on both sides.
import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/names.json';
import { attachmentName, nameWithoutInvisible } from './attachmentName';
import { tagNameFromInput } from '../editor/TagEditor';
import { cleanTagName } from './noteNames';

describe('names', () => {
  it('has the table', () => expect(table.cases.length).toBeGreaterThan(30));

  it.each(table.cases.map((c) => [c.what, c.name, c.clean]))('%s: %j is stored as %j', (_, name, clean) => {
    expect(nameWithoutInvisible(clean)).toBe(clean);
    expect(attachmentName(name)).toBe(clean === '' ? 'Anhang' : clean);
    expect(cleanTagName(name)).toBe(clean);
  });

  it.each(table.tagCases.map((c) => [c.what, c.name, c.clean]))('%s: %j is a tag named %j', (_, name, clean) => {
    expect(cleanTagName(name)).toBe(clean);
    expect(cleanTagName(clean)).toBe(clean);
    expect(attachmentName(name)).toContain('#');
  });

  it.each(table.keycaps.names.map((c) => [c.what, c.name, c.clean]))('%s: %j is a tag named %j', (_, name, clean) => {
    expect(cleanTagName(name)).toBe(clean);
    expect(cleanTagName(clean)).toBe(clean);
    expect(nameWithoutInvisible(clean)).toBe(clean);
    // Typed into a note's tag field: the field's commit, then the store's rule.
    expect(cleanTagName(tagNameFromInput(name))).toBe(clean);
  });

  it.each([
    ...table.sameTag.map(([a, b]) => [a, b, true] as const),
    ...table.differentTags.map(([a, b]) => [a, b, false] as const),
  ])('%j and %j are one tag: %s', (a, b, same) => {
    expect(cleanTagName(a) === cleanTagName(b)).toBe(same);
  });
});
