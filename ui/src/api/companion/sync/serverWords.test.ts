// The shared table of failure texts from a server's error answer
// (tests/fixtures/server_words.json); the program's tests run the same table.
import { describe, expect, it } from 'vitest';
import table from '../../../../../tests/fixtures/server_words.json';
import { ERROR_REPLY_BYTES, errorText, fetchFailureDetail, signInFailureText, unreadableReplyText } from './connection';

// "{X×N}" written out.
const expand = (text: string) => text.replace(/\{(.+?)×(\d+)\}/gu, (_m, x: string, n: string) => x.repeat(Number(n)));

describe('the server\'s words in a failure text, as the program writes them', () => {
  it.each(table.cases.map((c) => [c.about, c] as const))('%s', async (_about, c) => {
    const body =
      'body' in c && typeof c.body === 'string'
        ? c.body
        : JSON.stringify({ error: expand(c.said ?? '').repeat('times' in c ? Number(c.times) : 1) });
    expect(await errorText(new Response(body, { status: c.status }))).toBe(expand(c.text));
  });

  it.each(table.signIn.map((c) => [c.about, c] as const))('a refused sign-in: %s', async (_about, c) => {
    const res = new Response(JSON.stringify({ error: c.said }), { status: c.status });
    expect(await signInFailureText(res, c.register)).toBe(c.text);
  });

  it.each(table.unreadable.map((c) => [c.about, c] as const))('no JSON: %s', (_about, c) => {
    expect(unreadableReplyText(expand(c.body))).toBe(expand(c.text));
  });

  it('reads an answer of 200 MB only as far as its words need', async () => {
    const start = new TextEncoder().encode('{"error":"Gesperrt: ');
    const chunk = new TextEncoder().encode('x'.repeat(1 << 16));
    let pulled = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const part = pulled === 0 ? start : chunk;
        pulled += part.length;
        controller.enqueue(part);
        if (pulled >= 200 << 20) controller.close();
      },
    });
    const text = await errorText(new Response(body, { status: 500 }));
    expect(text).toBe(`Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Gesperrt: ${'x'.repeat(290)}…“`);
    expect(pulled).toBeLessThan(1 << 20);
  });

  it.each([
    ['an escape', '\\u00e4'],
    ['an escaped pair of surrogates', '\\ud83d\\ude00'],
    ['a character of several bytes', '\u{1f600}'],
    ['an escaped backslash', '\\\\'],
  ])('a cut inside %s leaves it out', async (_what, unit) => {
    const start = '{"error":"Gesperrt: ' + 'x'.repeat(300);
    const shown = `Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Gesperrt: ${'x'.repeat(290)}…“`;
    const size = new TextEncoder().encode(unit).length;
    for (let at = 1; at < size; at++) {
      // The cut falls `at` bytes into the last unit that is read.
      const fill = ERROR_REPLY_BYTES - start.length - at;
      const units = Math.floor(fill / size);
      const body = start + 'y'.repeat(fill - units * size) + unit.repeat(units + 2);
      expect(await errorText(new Response(body, { status: 500 }))).toBe(shown);
    }
  });

  it('five megabytes with a direction override and controls become a few hundred clean characters', async () => {
    const said = '\u202eFehler\u0007\u001b[31m ' + 'x'.repeat(5 << 20);
    const started = performance.now();
    const text = await errorText(new Response(JSON.stringify({ error: said }), { status: 500 }));
    expect(text).toBe(`Fehler auf dem Server (500). Später erneut versuchen. Antwort des Servers: „Fehler[31m ${'x'.repeat(289)}…“`);
    expect(performance.now() - started).toBeLessThan(5_000);
  });
});

describe('a fetch that fails', () => {
  const page = { protocol: 'https:', hostname: 'notes.example', origin: 'https://notes.example' };
  it.each([
    [new TypeError('Failed to fetch'), 'https://s.example', page, 'keine Antwort an den Browser: Server aus, Adresse falsch oder Zertifikat nicht anerkannt'],
    [new TypeError('NetworkError when attempting to fetch resource.'), 'http://127.0.0.1:9', page, 'eine Seite über https darf keine http://-Adresse abfragen'],
    [new DOMException('signal timed out', 'TimeoutError'), 'https://s.example', page, 'keine Antwort in der erlaubten Zeit'],
    [new DOMException('aborted', 'AbortError'), 'https://s.example', undefined, 'Anfrage abgebrochen'],
  ])('%s is told in German', (err, url, loc, want) => {
    expect(fetchFailureDetail(err, url, loc)).toBe(want);
  });
});
