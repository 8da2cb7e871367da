// The shared tables of note titles the program's tests read as well.
import shown from '../../../tests/fixtures/shown_titles.json';

// A text of a shared table: a string, or [text, count] pairs one after the other.
export type TableText = string | (string | number)[][];
export const tableText = (v: TableText): string =>
  typeof v === 'string' ? v : v.map(([text, count]) => String(text).repeat(Number(count))).join('');

// tests/fixtures/shown_titles.json: titles and whether they show anything.
export const SHOWN_TITLES: { name: string; title: string; shows: boolean }[] = shown.cases.map((c) => ({
  name: c.name,
  title: tableText(c.title as TableText),
  shows: c.shows,
}));
