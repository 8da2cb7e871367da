// The companion's search language: tokens, terms and the matcher that the
// note list applies to each note.

export type TodoFilter = null | 'open' | 'done' | 'any';

export interface ParsedQuery {
  words: string[];
  phrases: string[];
  excluded: string[];
  inTitle: string[];
  notebooks: string[];
  stacks: string[];
  tags: string[];
  excludedTags: string[];
  todo: TodoFilter;
  reminder: boolean;
  createdAfter: number | null;
  updatedAfter: number | null;
  any: boolean;
}

// White space as the store's search reads it (Unicode White_Space), which
// is not quite JavaScript's \s: U+0085 counts, U+FEFF does not.
const SPACE_CLASS = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const SPACE = new RegExp(`^${SPACE_CLASS}$`, 'u');

// Quoted values stay one token, quotes included; NUL characters are dropped.
export function tokenize(text: string): string[] {
  const tokens: string[] = [];
  let current = '';
  let quoted = false;
  for (const ch of text) {
    if (ch === '\0') continue;
    if (ch === '"') {
      quoted = !quoted;
      current += ch;
    } else if (!quoted && SPACE.test(ch)) {
      if (current) tokens.push(current);
      current = '';
    } else {
      current += ch;
    }
  }
  if (current) tokens.push(current);
  return tokens;
}

// Every double quote at either end goes; inner ones stay.
function stripQuotes(s: string): string {
  return s.replace(/^"+/, '').replace(/"+$/, '');
}

export function parseSearch(text: string, now: number = Date.now()): ParsedQuery {
  const q: ParsedQuery = {
    words: [], phrases: [], excluded: [], inTitle: [], notebooks: [], stacks: [], tags: [], excludedTags: [],
    todo: null, reminder: false, createdAfter: null, updatedAfter: null, any: false,
  }; // prettier-ignore
  tokenize(text).forEach((token, position) => {
    if (position === 0 && token.toLowerCase() === 'any:') {
      q.any = true;
      return;
    }
    const excluded = token.startsWith('-') && token.length > 1;
    const term = excluded ? token.slice(1) : token;
    const colon = term.indexOf(':');
    if (colon > 0 && !term.startsWith('"')) {
      const key = term.slice(0, colon).toLowerCase();
      const value = stripQuotes(term.slice(colon + 1));
      switch (key) {
        case 'tag':
          (excluded ? q.excludedTags : q.tags).push(value);
          return;
        case 'notebook':
          q.notebooks.push(value);
          return;
        case 'stack':
          q.stacks.push(value);
          return;
        case 'intitle':
          q.inTitle.push(value);
          return;
        case 'todo':
          q.todo = value === 'false' ? 'done' : value === '*' ? 'any' : 'open';
          return;
        case 'reminder':
          q.reminder = value !== 'false';
          return;
        case 'created':
          q.createdAfter = parseDateTerm(value, now);
          return;
        case 'updated':
          q.updatedAfter = parseDateTerm(value, now);
          return;
        default:
          break;
      }
    }
    if (term.length > 1 && term.startsWith('"') && term.endsWith('"')) {
      const phrase = stripQuotes(term);
      if (phrase) (excluded ? q.excluded : q.phrases).push(phrase);
      return;
    }
    const word = stripQuotes(term);
    if (word) (excluded ? q.excluded : q.words).push(word);
  });
  return q;
}

// Dates beyond these years give no bound, as in the store.
const MIN_YEAR = -262144;
const MAX_YEAR = 262143;

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function daysInMonth(year: number, month: number): number {
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  return month === 2 && leap ? 29 : MONTH_DAYS[month - 1];
}

// The local midnight of a day (month 0-11; day and month may run over into
// the next or previous ones), when that local time exists exactly once; null
// outside the years above or when a clock change skips or repeats it. Years
// below 100 are years, not 19xx.
function midnight(year: number, month: number, day: number): number | null {
  const d = new Date(2000, 0, 1);
  d.setFullYear(year, month, day);
  const [y, m, dd] = [d.getFullYear(), d.getMonth(), d.getDate()];
  if (Number.isNaN(y) || y < MIN_YEAR || y > MAX_YEAR) return null;
  // Every instant whose local time is that midnight lies within a day of the
  // midnight read as UTC, so the offsets seen around it are the candidates.
  const wall = new Date(0).setUTCFullYear(y, m, dd);
  const offsets = new Set<number>();
  for (let h = -27; h <= 27; h += 1) offsets.add(new Date(wall + h * 3_600_000).getTimezoneOffset());
  const found = new Set<number>();
  for (const off of offsets) {
    const t = new Date(wall + off * 60_000);
    if (t.getFullYear() === y && t.getMonth() === m && t.getDate() === dd && t.getHours() === 0 &&
        t.getMinutes() === 0 && t.getSeconds() === 0 && t.getMilliseconds() === 0) found.add(t.getTime()); // prettier-ignore
  }
  return found.size === 1 ? [...found][0] : null;
}

const EDGE_SPACE = new RegExp(`^${SPACE_CLASS}+|${SPACE_CLASS}+$`, 'gu');

// A date (eight digits, separators allowed; an impossible date gives null)
// or a unit with an optional count: "day", "week", "month", "year",
// "week-2", "day--1"; the count is a whole number with an optional sign and
// nothing else. Local time.
export function parseDateTerm(raw: string, now: number = Date.now()): number | null {
  const value = raw.replace(EDGE_SPACE, '').toLowerCase();
  const digits = value.replace(/\D/g, '');
  if (digits.length === 8 && !value.includes('day')) {
    const y = Number(digits.slice(0, 4));
    const m = Number(digits.slice(4, 6));
    const d = Number(digits.slice(6, 8));
    if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return null;
    return midnight(y, m - 1, d);
  }
  const dash = value.indexOf('-');
  const unit = dash < 0 ? value : value.slice(0, dash);
  let n = 0;
  if (dash >= 0) {
    const count = value.slice(dash + 1);
    if (!/^[+-]?\d+$/.test(count)) return null;
    n = Number(count);
  }
  const today = new Date(now);
  const y = today.getFullYear();
  const m = today.getMonth();
  const d = today.getDate();
  switch (unit) {
    case 'day':
      return midnight(y, m, d - n);
    case 'week':
      return midnight(y, m, d - ((today.getDay() + 6) % 7) - 7 * n);
    case 'month':
      // A negative count may not carry past December.
      return m + 1 - n > 12 ? null : midnight(y, m - n, 1);
    case 'year':
      return midnight(y - n, 0, 1);
    default:
      return null;
  }
}

export function foldText(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

const REGEX_SPECIAL = /[.+?^${}()|[\]\\]/g;

export function globMatch(pattern: string, name: string): boolean {
  const source = foldText(pattern)
    .replace(REGEX_SPECIAL, '\\$&')
    .replace(/\*/g, '[\\s\\S]*');
  return new RegExp('^' + source + '$', 'u').test(foldText(name));
}

const NON_WORD = /[^\p{L}\p{N}]+/u;

export function wordsOf(folded: string): string[] {
  return folded.split(NON_WORD).filter((w) => w !== '');
}

// The query's free terms folded once for a whole list.
export interface PreparedSearch {
  any: boolean;
  words: string[];
  phrases: string[];
  // The words of each title term; a term without words is left out.
  inTitle: string[][];
  excluded: string[];
}

export function prepareSearch(parsed: ParsedQuery): PreparedSearch {
  return {
    any: parsed.any,
    words: parsed.words.map(foldText),
    phrases: parsed.phrases.map(foldText),
    inTitle: parsed.inTitle.map((t) => wordsOf(foldText(t))).filter((w) => w.length > 0),
    excluded: parsed.excluded.map(foldText),
  };
}

// t: the folded title; all: the folded title, a line feed and the folded
// haystack; words: the words of all; titleWords: those of t.
export function matchPrepared(q: PreparedSearch, all: string, words: readonly string[], titleWords: readonly string[]): boolean {
  if (q.words.length > 0 || q.phrases.length > 0) {
    const wordHit = (f: string) => words.some((x) => x.startsWith(f));
    const phraseHit = (f: string) => all.includes(f);
    const hit = q.any
      ? q.words.some(wordHit) || q.phrases.some(phraseHit)
      : q.words.every(wordHit) && q.phrases.every(phraseHit);
    if (!hit) return false;
  }
  // A title term's words follow one another in the title, the last one as
  // the beginning of a word.
  for (const term of q.inTitle) {
    const last = term.length - 1;
    const at = (i: number) =>
      term.every((w, k) => (k === last ? titleWords[i + k].startsWith(w) : titleWords[i + k] === w));
    let found = false;
    for (let i = 0; i + last < titleWords.length && !found; i += 1) found = at(i);
    if (!found) return false;
  }
  for (const f of q.excluded) {
    if (all.includes(f)) return false;
  }
  return true;
}
