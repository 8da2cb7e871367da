// Texts the page shows for a note wherever it names one.
import { showsSomething } from '../api/attachmentName';

// A note without a title is shown, linked, exported and copied under this.
export const UNTITLED = 'Ohne Titel';

// The title as the page shows it: UNTITLED when it shows nothing (only
// white space and invisible characters).
export function shownTitle(title: string): string {
  return showsSomething(title) ? title : UNTITLED;
}

// " (Konflikt vom DD.MM.YYYY, HH:MM)" at the end of a conflict copy's title.
export const CONFLICT_SUFFIX = / \(Konflikt vom (\d{2})\.(\d{2})\.(\d{4}), (\d{2}):(\d{2})\)$/;

// A title as its text before the conflict suffix and the suffix ("" when
// it has none).
export function splitConflictTitle(title: string): [string, string] {
  const m = CONFLICT_SUFFIX.exec(title);
  return m ? [title.slice(0, m.index), title.slice(m.index)] : [title, ''];
}
