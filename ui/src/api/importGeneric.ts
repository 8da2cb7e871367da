// The page importer, loaded on first use: files to notes over the adapter,
// and the ENEX and Markdown writers of the browser companion's exports.
export { importFilesGeneric } from '../importer/importFiles';
export { buildEnex } from '../importer/enex';
export { noteHtmlToMarkdown } from '../importer/markdown';
