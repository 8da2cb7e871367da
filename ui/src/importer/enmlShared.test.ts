// The shared table of tests/fixtures/enml.json: the page's ENEX writer makes
// the same ENML body of each stored note as the program's writer.
import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/enml.json';
import { noteHtmlToEnml } from './enex';

const attachments = new Map(table.attachments.map((a) => [a.id, { mime: a.mime, hash: a.hash }] as const));

describe('ENML of the shared table', () => {
  it.each(table.cases.map((c) => [c.name, c.html, c.enml] as const))('%s', (_name, html, enml) => {
    expect(noteHtmlToEnml(html, attachments)).toBe(enml);
  });
});
