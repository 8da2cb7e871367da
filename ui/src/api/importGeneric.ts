// The page importer, loaded on first use: files to notes over the adapter,
// the ENEX and Markdown writers of the browser companion's exports, and
// the converters they are made of.
export { importFilesGeneric } from '../importer/importFiles';
export {
  buildEnex,
  enmlToNoteHtml,
  formatEnexTime,
  noteHtmlToEnml,
  parseEnex,
  parseEnexTime,
} from '../importer/enex';
export { markdownInline, markdownToNoteHtml, noteHtmlToMarkdown, textToNoteHtml } from '../importer/markdown';
export { md5Hex } from '../importer/bytes';
