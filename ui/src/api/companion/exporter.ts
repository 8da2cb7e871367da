// ENEX and Markdown texts of the companion's export; the page's converters
// arrive with the page importer.
import type { Attachment, Note } from '../types';

export interface EnexItem {
  note: Note;
  tagNames: string[];
  atts: { record: Attachment; data: Uint8Array }[];
}

export async function exportEnex(_items: EnexItem[]): Promise<string> {
  throw new Error('Noch nicht verfügbar');
}

export async function exportMarkdown(_html: string, _title: string): Promise<string> {
  throw new Error('Noch nicht verfügbar');
}
