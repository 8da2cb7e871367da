// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { foldText, globMatch, matchPrepared, parseDateTerm, parseSearch, prepareSearch, tokenize, wordsOf } from './search';

// Wednesday 2026-03-18 15:30 local time.
const NOW = new Date(2026, 2, 18, 15, 30).getTime();
const local = (y: number, m: number, d: number) => new Date(y, m - 1, d).getTime();

describe('tokens', () => {
  it.each([
    ['a b  c', ['a', 'b', 'c']],
    ['notebook:"Meine Projekte" x', ['notebook:"Meine Projekte"', 'x']],
    ['"ein satz" -"zwei"', ['"ein satz"', '-"zwei"']],
    ['  ', []],
    ['"offen bis zum ende', ['"offen bis zum ende']],
  ])('%j', (text, tokens) => {
    expect(tokenize(text)).toEqual(tokens);
  });
});

describe('parseSearch', () => {
  it('reads every kind of term', () => {
    const q = parseSearch(
      'any: apfel "grüner tee" -birne -"rote beete" intitle:plan notebook:"Meine Projekte" stack:Arbeit ' +
        'tag:wichtig -tag:alt todo:false reminder:true created:20260301 updated:week',
      NOW,
    );
    expect(q).toEqual({
      words: ['apfel'],
      phrases: ['grüner tee'],
      excluded: ['birne', 'rote beete'],
      inTitle: ['plan'],
      notebooks: ['Meine Projekte'],
      stacks: ['Arbeit'],
      tags: ['wichtig'],
      excludedTags: ['alt'],
      todo: 'done',
      reminder: true,
      createdAfter: local(2026, 3, 1),
      updatedAfter: local(2026, 3, 16),
      any: true,
    });
  });

  it.each([
    ['todo:false', 'done'],
    ['todo:False', 'open'],
    ['todo:true', 'open'],
    ['todo:', 'open'],
    ['todo:*', 'any'],
    ['todo:x todo:false', 'done'],
  ])('%s gives todo %s', (text, todo) => {
    expect(parseSearch(text, NOW).todo).toBe(todo);
  });

  it.each([
    ['reminder:true', true],
    ['reminder:', true],
    ['reminder:false', false],
    ['reminder:False', true],
  ])('%s gives reminder %s', (text, reminder) => {
    expect(parseSearch(text, NOW).reminder).toBe(reminder);
  });

  it('"any:" counts only as the first token', () => {
    const later = parseSearch('apfel any:', NOW);
    expect(later.any).toBe(false);
    expect(later.words).toEqual(['apfel', 'any:']);
    expect(parseSearch('ANY: a', NOW).any).toBe(true);
  });

  it('a "-" before notebook, stack or intitle changes nothing', () => {
    const q = parseSearch('-notebook:Arbeit -stack:S -intitle:x', NOW);
    expect(q.notebooks).toEqual(['Arbeit']);
    expect(q.stacks).toEqual(['S']);
    expect(q.inTitle).toEqual(['x']);
    expect(q.excluded).toEqual([]);
  });

  it('keeps empty tag values, unknown keys and a lone "-" as words', () => {
    const q = parseSearch('tag: foo:bar - :x "a:b"', NOW);
    expect(q.tags).toEqual(['']);
    expect(q.words).toEqual(['foo:bar', '-', ':x']);
    expect(q.phrases).toEqual(['a:b']);
  });

  it('drops an empty phrase and strips every quote at each end of a term', () => {
    const q = parseSearch('"" "abc', NOW);
    expect(q.phrases).toEqual([]);
    expect(q.words).toEqual(['abc']);
    const doubled = parseSearch('""ab"" c"" tag:""x"" -""d""', NOW);
    expect(doubled.phrases).toEqual(['ab']);
    expect(doubled.words).toEqual(['c']);
    expect(doubled.tags).toEqual(['x']);
    expect(doubled.excluded).toEqual(['d']);
  });
});

describe('parseDateTerm', () => {
  it.each([
    ['20260301', local(2026, 3, 1)],
    ['2026-03-01', local(2026, 3, 1)],
    [' 2026.03.01 ', local(2026, 3, 1)],
    ['day', local(2026, 3, 18)],
    ['day-2', local(2026, 3, 16)],
    ['DAY-+3', local(2026, 3, 15)],
    ['DAY-+3x', null],
    ['day- 3', null],
    ['day--1', local(2026, 3, 19)],
    ['week', local(2026, 3, 16)],
    ['week-1', local(2026, 3, 9)],
    ['month', local(2026, 3, 1)],
    ['month-1', local(2026, 2, 1)],
    ['month-3', local(2025, 12, 1)],
    ['year', local(2026, 1, 1)],
    ['year-1', local(2025, 1, 1)],
    ['week-', null],
    ['week-1-2', null],
    ['month-14', local(2025, 1, 1)],
    ['month--9', local(2026, 12, 1)],
    ['month--10', null],
    ['2026-02-29', null],
    ['2024-02-29', local(2024, 2, 29)],
    ['2026-13-01', null],
    ['2026-00-10', null],
    ['00990101', new Date(2000, 0, 1).setFullYear(99, 0, 1)],
    ['\u00852026-03-01\u3000', local(2026, 3, 1)],
    ['week-x', null],
    ['gestern', null],
    ['', null],
    ['day20260301', null],
  ])('%j', (value, expected) => {
    expect(parseDateTerm(value, NOW)).toBe(expected);
  });

  it.each([
    'day-9223372036854775807',
    'day--9223372036854775808',
    'day-99999999999',
    'week-1317624576693539401',
    'month-9223372036854775807',
    'month--9223372036854775808',
    'year-9223372036854775807',
    'year-300000',
    'year--300000',
  ])('%j is out of range', (value) => {
    expect(parseDateTerm(value, NOW)).toBeNull();
  });

  it('reaches far but not too far', () => {
    expect(parseDateTerm('year-200000', NOW)).not.toBeNull();
    expect(parseDateTerm('day-36500000', NOW)).not.toBeNull();
  });

  it.each([
    // Summer time began at 00:00 on 2018-11-04: that midnight never happened.
    ['America/Sao_Paulo', '2018-11-04', 0, null],
    ['America/Sao_Paulo', '2018-11-03', 0, 1541214000000],
    ['America/Sao_Paulo', '2018-11-05', 0, 1541383200000],
    ['America/Sao_Paulo', 'day', 1541340000000, null],
    ['America/Sao_Paulo', 'day-1', 1541340000000, 1541214000000],
    ['Asia/Beirut', '2024-03-31', 0, null],
    ['Asia/Beirut', '2024-03-30', 0, 1711749600000],
    // Clocks went back from 01:00 to 00:00 on 2023-11-05: midnight twice.
    ['America/Havana', '2023-11-05', 0, null],
    ['America/Havana', '2023-11-04', 0, 1699070400000],
    ['America/Havana', '2023-11-06', 0, 1699246800000],
  ])('in %s, %j at %d is %s', (zone, value, now, expected) => {
    vi.stubEnv('TZ', zone);
    try {
      expect(parseDateTerm(value, now)).toBe(expected);
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it('goes back to Monday also on a Sunday', () => {
    expect(parseDateTerm('week', new Date(2026, 2, 22, 9).getTime())).toBe(local(2026, 3, 16));
  });
});

describe('foldText and globMatch', () => {
  it('folds case and accents', () => {
    expect(foldText('Ärger Über CAFÉ')).toBe('arger uber cafe');
  });

  it.each([
    ['projekte', 'Projekte', true],
    ['proj*', 'Projekte Alt', true],
    ['proj', 'Projekte', false],
    ['*alt', 'Projekte Alt', true],
    ['cafe', 'Café', true],
    ['a.b', 'axb', false],
    ['a.b', 'a.b', true],
    ['(x)+', '(x)+', true],
    ['', '', true],
    ['', 'x', false],
  ])('%j against %j', (pattern, name, expected) => {
    expect(globMatch(pattern, name)).toBe(expected);
  });
});

describe('matchPrepared', () => {
  // Title and haystack folded and split as the note list does.
  const m = (text: string, title: string, haystack: string) => {
    const t = foldText(title);
    const all = t + '\n' + foldText(haystack);
    return matchPrepared(prepareSearch(parseSearch(text, NOW)), all, wordsOf(all), wordsOf(t));
  };

  it.each([
    ['appel', 'Einkauf', 'Äpfel und Birnen', false],
    ['apf bir', 'Einkauf', 'Äpfel und Birnen', true],
    ['apf kirsch', 'Einkauf', 'Äpfel und Birnen', false],
    ['any: apf kirsch', 'Einkauf', 'Äpfel und Birnen', true],
    ['any: melone kirsch', 'Einkauf', 'Äpfel und Birnen', false],
    ['apfel any:', 'Einkauf', 'apfel', false],
    ['ein', 'Einkauf', '', true],
    ['kauf', 'Einkauf', '', false],
    ['"nd bir"', 'Einkauf', 'Äpfel und Birnen', true],
    ['e-mail', 'x', 'e-mail schreiben', false],
    ['"e-mail"', 'x', 'e-mail schreiben', true],
    ['v1.2', 'x', 'version v1.2', false],
    ['-birn', 'Einkauf', 'Äpfel und Birnen', false],
    ['-kirsch', 'Einkauf', 'Äpfel und Birnen', true],
    ['apf -"und bir"', 'Einkauf', 'Äpfel und Birnen', false],
    ['intitle:ein', 'Einkauf', '', true],
    ['intitle:apf', 'Einkauf', 'Äpfel', false],
    ['intitle:"wochen ein"', 'Großer Wochen-Einkauf', '', true],
    ['intitle:"ein wochen"', 'Großer Wochen-Einkauf', '', false],
    ['intitle:!!', 'Einkauf', '', true],
    ['tag:x', 'irgendwas', '', true],
  ])('%j in (%j, %j) is %s', (text, title, haystack, expected) => {
    expect(m(text, title, haystack)).toBe(expected);
  });
});
