// The shared table of tests/fixtures/attachment_open.json, which the
// program's tests read too: both decide alike.
import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/attachment_open.json';
import { urlForOpener } from './companion/commands/host';
import { withoutInvisible } from './attachmentName';
import { checkFileToOpen, copyName, harmlessType } from './openCheck';

const bytesOf = (c: { text?: string; bytes?: string }): Uint8Array =>
  c.text !== undefined ? new TextEncoder().encode(c.text) : Uint8Array.from(c.bytes!, (ch) => ch.charCodeAt(0));

describe('opening attachments', () => {
  it.each(table.copyName.map((c) => [c.name, c.copy]))('the file of %j is written as %j', (name, copy) => {
    expect(copyName(name)).toBe(copy);
  });

  it.each(table.copyNameCut.map((c) => [c.what, c.name, c.copy]))(
    '%s: cut to its own extension or none',
    (_, name, copy) => {
      expect(copyName(name)).toBe(copy);
    },
  );

  it.each(table.openCheck.map((c) => [c.name, c.want, c] as const))('%j with its bytes: %s', (name, want, c) => {
    expect(checkFileToOpen(name, bytesOf(c))).toBe(want);
  });

  it.each(table.openerUrl.map((c) => [c.url, c.opened]))('%j reaches the opener as %j', (url, opened) => {
    expect(urlForOpener(url)).toBe(opened);
  });

  it('replaces a lone surrogate as invalid UTF-8 is replaced', () => {
    expect(withoutInvisible('a\uD800b\uDC00.txt\u200B')).toBe('a\uFFFDb\uFFFD.txt');
    expect(withoutInvisible('\u{1F600}\u{E0041}')).toBe('\u{1F600}');
  });

  it('shows a harmless file under the type its name says', () => {
    expect(harmlessType('a.PDF')).toBe('application/pdf');
    expect(harmlessType('a.txt')).toBe('text/plain;charset=utf-8');
    expect(harmlessType('a.html')).toBeNull();
    expect(harmlessType('a.pdf.')).toBeNull();
  });
});
