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
const SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;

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

// A date (eight digits, separators allowed) or a unit with an optional
// count: "day", "week", "month", "year", "week-2"; local time.
export function parseDateTerm(raw: string, now: number = Date.now()): number | null {
  const value = raw.trim().toLowerCase();
  const digits = value.replace(/\D/g, '');
  if (digits.length === 8 && !value.includes('day')) {
    const y = Number(digits.slice(0, 4));
    const m = Number(digits.slice(4, 6));
    const d = Number(digits.slice(6, 8));
    return new Date(y, m - 1, d).getTime();
  }
  const parts = value.split('-');
  const unit = parts[0];
  let n = 0;
  if (parts.length > 1 && parts[1] !== '') {
    const m = /^\s*\+?(\d+)/.exec(parts[1]);
    if (!m) return null;
    n = Number(m[1]);
  }
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  switch (unit) {
    case 'day':
      return new Date(today.getFullYear(), today.getMonth(), today.getDate() - n).getTime();
    case 'week': {
      const back = (today.getDay() + 6) % 7;
      return new Date(today.getFullYear(), today.getMonth(), today.getDate() - back - 7 * n).getTime();
    }
    case 'month':
      return new Date(today.getFullYear(), today.getMonth() - n, 1).getTime();
    case 'year':
      return new Date(today.getFullYear() - n, 0, 1).getTime();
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
  inTitle: string[];
  excluded: string[];
}

export function prepareSearch(parsed: ParsedQuery): PreparedSearch {
  return {
    any: parsed.any,
    words: parsed.words.map(foldText),
    phrases: parsed.phrases.map(foldText),
    inTitle: parsed.inTitle.map(foldText),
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
  for (const f of q.inTitle) {
    if (!titleWords.some((x) => x.startsWith(f))) return false;
  }
  for (const f of q.excluded) {
    if (all.includes(f)) return false;
  }
  return true;
}

export function matchSearch(parsed: ParsedQuery, title: string, haystack: string): boolean {
  const t = foldText(title);
  const all = t + '\n' + foldText(haystack);
  return matchPrepared(prepareSearch(parsed), all, wordsOf(all), wordsOf(t));
}
