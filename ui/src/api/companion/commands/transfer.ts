// Import of files and export of notes as ENEX, Markdown or HTML downloads.
import { shownTitle, UNTITLED } from '../../../note/texts';
import { showsSomething } from '../../attachmentName';
import { graphemeStart } from '../../noteNames';
import type { AppApi, Attachment, ExportFormat, Note } from '../../types';
import type { CompanionContext } from '../context';
import { publicRecord } from '../db';
import { blobBytes, downloadFile } from '../files';
import { attachmentBlob } from './attachments';

// Every character that file systems refuse becomes "_"; at most 120
// characters (code points), cut between two user-perceived characters.
export function exportFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  let name = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim();
  if (!showsSomething(name)) name = UNTITLED;
  return graphemeStart(name, 120);
}

const exportNotes = async (ctx: CompanionContext, ids: string[], format: ExportFormat): Promise<number> => {
  const { db } = ctx;
  const notes: Note[] = [];
  for (const id of ids) {
    const n = await db.get('notes', id);
    if (n && !n.deleted) notes.push(publicRecord(n) as Note);
  }
  if (format === 'enex') {
    const { exportEnex } = await import('../exporter');
    const tags = new Map((await db.getAll('tags')).filter((t) => !t.deleted).map((t) => [t.id, t.name]));
    const items = [];
    for (const note of notes) {
      const atts: { record: Attachment; data: Uint8Array }[] = [];
      for (const a of await db.getAllFromIndex('attachments', 'noteId', note.id)) {
        if (a.deleted) continue;
        try {
          atts.push({ record: publicRecord(a), data: await blobBytes(await attachmentBlob(ctx, a.id)) });
        } catch {
          // Left out when its bytes cannot be had.
        }
      }
      items.push({ note, tagNames: note.tagIds.map((t) => tags.get(t)).filter((n): n is string => !!n), atts });
    }
    downloadFile('Pelvarix-Export.enex', await exportEnex(items, ctx.now()), 'application/xml');
  } else if (format === 'markdown') {
    const { exportMarkdown } = await import('../exporter');
    for (const note of notes) {
      const title = shownTitle(note.title);
      downloadFile(exportFileName(title) + '.md', await exportMarkdown(note.content, title), 'text/markdown');
    }
  } else {
    const { escapeHtml } = await import('../../../note/noteHtml');
    for (const note of notes) {
      const title = shownTitle(note.title);
      const text =
        '<!doctype html><meta charset="utf-8"><title>' + escapeHtml(title) + '</title><h1>' + escapeHtml(title) +
        '</h1>' + note.content; // prettier-ignore
      downloadFile(exportFileName(title) + '.html', text, 'text/html');
    }
  }
  return notes.length;
};

type TransferCommands = Pick<AppApi, 'importInteractive' | 'importFiles' | 'exportInteractive'>;

// The importer works through the whole adapter, `api`, once it is made.
export function transferCommands(ctx: CompanionContext, api: () => AppApi): TransferCommands {
  let importer: Promise<typeof import('../../importGeneric')> | null = null;
  return {
    importInteractive: (notebookId, onProgress) =>
      new Promise((resolve, reject) => {
        const input = document.createElement('input');
        input.type = 'file';
        input.multiple = true;
        input.accept = '.enex,.md,.markdown,.txt,.html,.htm,image/*,application/pdf';
        input.style.display = 'none';
        input.addEventListener('change', () => {
          const files = Array.from(input.files ?? []);
          input.remove();
          if (files.length === 0) resolve(null);
          else api().importFiles(files, notebookId, onProgress).then(resolve, reject);
        });
        input.addEventListener('cancel', () => {
          input.remove();
          resolve(null);
        });
        document.body.appendChild(input);
        input.click();
      }),
    importFiles: async (files, notebookId, onProgress) => {
      importer ??= import('../../importGeneric');
      const mod = await importer.catch((err) => {
        importer = null;
        throw err;
      });
      return mod.importFilesGeneric(api(), files, notebookId, onProgress);
    },
    exportInteractive: (ids, format) => exportNotes(ctx, ids, format),
  };
}
