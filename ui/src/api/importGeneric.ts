// The page importer of dropped files; it arrives with a later step.
import type { AppApi, ImportResult } from './types';

export async function importFilesGeneric(
  _api: AppApi,
  _files: File[],
  _notebookId: string | null,
): Promise<ImportResult> {
  throw 'Noch nicht verfügbar';
}
