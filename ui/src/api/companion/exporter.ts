// ENEX and Markdown texts of the companion's export, written by the page's
// converters (loaded with the importer on first use).
import type { Attachment, Note } from '../types';

export interface EnexItem {
  note: Note;
  tagNames: string[];
  atts: { record: Attachment; data: Uint8Array }[];
}

export async function exportEnex(items: EnexItem[], now: number = Date.now()): Promise<Blob> {
  const { buildEnex } = await import('../importGeneric');
  return buildEnex(
    items.map(({ note, tagNames, atts }) => ({
      title: note.title,
      content: note.content,
      createdAt: note.createdAt,
      updatedAt: note.updatedAt,
      reminderAt: note.reminderAt,
      sourceUrl: note.sourceUrl,
      tags: tagNames,
      attachments: atts.map(({ record, data }) => ({
        id: record.id,
        name: record.name,
        mime: record.mime,
        hash: record.hash,
        data,
      })),
    })),
    now,
  );
}

export async function exportMarkdown(html: string, title: string): Promise<string> {
  const { noteHtmlToMarkdown } = await import('../importGeneric');
  return noteHtmlToMarkdown(html, title);
}
