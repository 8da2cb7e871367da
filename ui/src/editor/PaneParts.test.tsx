import { describe, expect, it } from 'vitest';
import type { Attachment } from '../api/types';
import { presenceLabel, reminderText, splitAttachments, wordText } from './PaneParts';

const att = (id: string, mime: string): Attachment => ({
  id,
  noteId: 'n',
  name: id,
  mime,
  size: 1,
  hash: '',
  recognition: null,
  annotations: null,
  createdAt: 0,
  updatedAt: 0,
  deleted: false,
});

describe('pane parts', () => {
  it('lists loose attachments and the PDFs used in the content apart', () => {
    const list = [att('img1', 'image/png'), att('pdf1', 'application/pdf'), att('pdf2', 'application/pdf'), att('txt1', 'text/plain')];
    const content = '<img src="att:img1" data-attachment-id="img1"><p><a href="att:pdf1" data-attachment-id="pdf1">📎 a.pdf</a></p>';
    const { loose, pdfs } = splitAttachments(list, content);
    expect(loose.map((a) => a.id)).toEqual(['pdf2', 'txt1']);
    expect(pdfs.map((a) => a.id)).toEqual(['pdf1']);
  });

  it('names one editor by the part of the address before the at sign, several by their number', () => {
    expect(presenceLabel([{ email: 'anna@example.org', at: 0 }])).toBe('anna');
    expect(presenceLabel([{ email: 'anna@example.org', at: 0 }, { email: 'ben@example.org', at: 0 }])).toBe('2 Personen');
  });

  it('counts words with Wort and Wörter', () => {
    expect(wordText(0)).toBe('0 Wörter');
    expect(wordText(1)).toBe('1 Wort');
    expect(wordText(2)).toBe('2 Wörter');
  });

  it('shows the reminder time, marked when done', () => {
    const at = new Date(2026, 2, 2, 9, 5).getTime();
    expect(reminderText({ reminderAt: at, reminderDone: false })).toBe('Mo., 02.03., 09:05');
    expect(reminderText({ reminderAt: at, reminderDone: true })).toBe('✓ Mo., 02.03., 09:05');
    expect(reminderText({ reminderAt: null, reminderDone: false })).toBe('');
  });
});
