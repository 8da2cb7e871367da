// The drag payload of note rows: a JSON array of note ids.
export const NOTES_MIME = 'application/x-tarvellon-notes';

export interface DataCarrier {
  readonly types: readonly string[] | DOMStringList;
  getData(type: string): string;
  setData?(type: string, data: string): void;
}

export function writeNotesPayload(dt: DataTransfer, ids: readonly string[]): void {
  dt.setData(NOTES_MIME, JSON.stringify(ids));
  dt.effectAllowed = 'move';
}

export function carriesNotes(dt: Pick<DataCarrier, 'types'> | null | undefined): boolean {
  if (!dt) return false;
  return Array.from(dt.types as ArrayLike<string>).includes(NOTES_MIME);
}

// The note ids of a drop; an absent or malformed payload counts as no notes.
export function readNotesPayload(dt: Pick<DataCarrier, 'getData'> | null | undefined): string[] {
  if (!dt) return [];
  let text: string;
  try {
    text = dt.getData(NOTES_MIME);
  } catch {
    return [];
  }
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value) || !value.every((v) => typeof v === 'string' && v !== '')) return [];
  return value as string[];
}
