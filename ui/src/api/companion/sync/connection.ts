// Requests to the sync server on behalf of the signed-in account: the
// address and token kept in the database, and what an answer that is no
// success becomes.
import { nameWithoutInvisible } from '../../attachmentName';
import type { SyncSummary } from '../../types';
import type { CompanionCore } from '../context';
import type { CompanionDb } from '../db';
import { defaultServerAddress, type PageLocation } from './address';

// The server no longer knows the token (401): the token is gone and every
// step of the round stops.
export class SessionExpiredError extends Error {
  constructor() {
    super('Sitzung abgelaufen, bitte neu anmelden');
    this.name = 'SessionExpiredError';
  }
}

// Set with the token's removal when the server refused it; cleared by the
// next sign-in or the user's sign-out.
export const SESSION_ENDED = 'syncSessionEnded';

// A request that never reached the server.
export const UNREACHABLE = 'Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen.';

// Why a fetch failed, in German: the browser's own words differ from browser
// to browser and never name the cause, so this says what the page can know.
export function fetchFailureDetail(err: unknown, url: string, loc?: PageLocation): string {
  const name = err instanceof Error || err instanceof DOMException ? err.name : '';
  if (name === 'TimeoutError') return 'keine Antwort in der erlaubten Zeit';
  if (name === 'AbortError') return 'Anfrage abgebrochen';
  if (typeof navigator !== 'undefined' && navigator.onLine === false) return 'keine Internetverbindung';
  if (loc?.protocol === 'https:' && url.toLowerCase().startsWith('http:')) {
    return 'eine Seite über https darf keine http://-Adresse abfragen';
  }
  return 'keine Antwort an den Browser: Server aus, Adresse falsch oder Zertifikat nicht anerkannt';
}

// The characters of the server's words a failure text shows at most, and
// the characters read to find them: what lies beyond only makes the text end
// in "…".
export const SERVER_WORDS_CHARS = 300;
export const SERVER_WORDS_READ = 16_384;
const SPACES = /\p{White_Space}+/gu;
let graphemes: Intl.Segmenter | null = null;

// The first `n` code points of the text, and whether there is more.
function codePointStart(text: string, n: number): [string, boolean] {
  let end = 0;
  for (let taken = 0; end < text.length; taken++) {
    if (taken === n) return [text.slice(0, end), true];
    end += (text.codePointAt(end) ?? 0) > 0xffff ? 2 : 1;
  }
  return [text, false];
}

// The text in one line: invisible characters removed, white space as single
// blanks, at most `max` characters (code points), cut between two
// user-perceived characters with "…"; `wentOn` (the text went on beyond
// what arrived) ends it in "…" too. Empty when nothing shows.
function oneLine(text: string, max: number, wentOn = false): string {
  const [read, beyond] = codePointStart(text, SERVER_WORDS_READ);
  const more = wentOn || beyond;
  const line = nameWithoutInvisible(read).replace(SPACES, ' ').trim();
  if (line === '') return '';
  const [start, longer] = codePointStart(line, max);
  if (!longer) return more ? line + '…' : line;
  graphemes ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  let end = 0;
  let taken = 0;
  for (const { segment, index } of graphemes.segment(line)) {
    const n = Array.from(segment).length;
    if (taken + n > max) {
      // Even the first character is longer: its first code points.
      if (index === 0) end = start.length;
      break;
    }
    taken += n;
    end = index + segment.length;
  }
  return line.slice(0, end).trimEnd() + '…';
}

// The server's own words as a failure text shows them, marked as the
// server's: "Antwort des Servers: „…“". Controls, direction and other
// invisible characters are removed, white space becomes single blanks, and
// beyond SERVER_WORDS_CHARS the words are cut between two characters and
// end in "…". Empty when nothing shows.
export function serverWords(said: string, wentOn = false): string {
  const line = oneLine(said, SERVER_WORDS_CHARS, wentOn);
  return line ? `Antwort des Servers: „${line}“` : '';
}

// One path segment: ids and tokens from synced data never reach other paths.
export const seg = (value: string) => encodeURIComponent(value);

// What a status outside 200 to 299 means and what to do, "{}" standing for
// the code; the first row that holds the status counts.
const STATUS_MEANINGS: readonly [from: number, to: number, text: string][] = [
  [401, 401, 'Der Server lehnt die Anmeldung ab ({}). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.'],
  [403, 403, 'Der Server lehnt die Anmeldung ab ({}). Bitte in den Einstellungen unter „Konto & Sync“ neu anmelden.'],
  [404, 404, 'Der Server kennt diese Anfrage nicht ({}). Bitte die Serveradresse prüfen.'],
  [413, 413, 'Die Daten sind zu groß für den Server ({}). Bitte große Anhänge verkleinern oder entfernen.'],
  [429, 429, 'Zu viele Anfragen an den Server ({}). Bitte kurz warten und erneut versuchen.'],
  [400, 499, 'Der Server lehnt die Anfrage ab ({}). Bitte die Serveradresse prüfen und das Programm aktualisieren.'],
  [502, 504, 'Der Server ist gerade nicht erreichbar ({}). Später erneut versuchen.'],
  [500, 599, 'Fehler auf dem Server ({}). Später erneut versuchen.'],
];
const UNEXPECTED_STATUS = 'Unerwartete Antwort des Servers ({}). Bitte die Serveradresse prüfen.';

export function serverStatusText(status: number): string {
  const row = STATUS_MEANINGS.find(([from, to]) => status >= from && status <= to);
  return (row ? row[2] : UNEXPECTED_STATUS).replace('{}', String(status).padStart(3, '0'));
}

// The program's sentence before the server's words: what the status says,
// without the advice the words may contradict. Waiting and trying again
// later stay: no words make them wrong.
function statusSentence(status: number): string {
  // Refused or not found, of a request the server knows.
  if (status === 403 || status === 404) return `Der Server lehnt die Anfrage ab (${status}).`;
  const text = serverStatusText(status);
  if (status === 429 || (status >= 500 && status <= 599)) return text;
  const end = text.indexOf('. ');
  return end < 0 ? text : text.slice(0, end + 1);
}

// The text of a failed answer from its status and the server's "error":
// the program's sentence first, then the server's words; `wentOn`: the
// error went on beyond what was read.
export function statusText(status: number, said: unknown, wentOn = false): string {
  const words = typeof said === 'string' ? serverWords(said, wentOn) : '';
  if (!words) return serverStatusText(status);
  // The server's own 503 (too many connections from one address, or in
  // all) says so; a 503 without it comes from a proxy in front.
  if (status === 503) return `Server ausgelastet (${words})`;
  return `${statusSentence(status)} ${words}`;
}

// statusText for a refused sign-in (or registration): a refusal that the
// e-mail address, the password or an existing account explains says what
// to check.
export function signInStatusText(status: number, register: boolean, said: unknown, wentOn = false): string {
  const refused = `Der Server lehnt ${register ? 'das neue Konto' : 'die Anmeldung'} ab (${String(status).padStart(3, '0')}). `;
  let own: string;
  if (status === 400 || status === 401) own = refused + 'Bitte E-Mail-Adresse und Passwort prüfen.';
  else if (status === 403) own = refused + 'Bitte beim Betreiber des Servers nachfragen.';
  // No sign-in there: the address is not the sync server's.
  else if (status === 404) own = serverStatusText(404);
  else if (status === 409 && register) {
    own = refused + 'Bitte mit dem bestehenden Konto anmelden oder eine andere E-Mail-Adresse verwenden.';
  } else return statusText(status, said, wentOn);
  const words = typeof said === 'string' ? serverWords(said, wentOn) : '';
  return words ? `${own} ${words}` : own;
}

// An answer of success that is no JSON: what is wrong with it and its
// start as serverWords shows it.
export function unreadableReplyText(body: string): string {
  const problem = body.trim() === '' ? 'Sie ist leer.' : 'Sie ist kein JSON.';
  const text = `Die Antwort des Servers ist nicht lesbar: ${problem} Bitte später erneut versuchen und sonst die Serveradresse prüfen.`;
  const words = serverWords(body);
  return words ? `${text} (${words})` : text;
}

// The JSON of an answer of success, or its unreadableReplyText.
export function readJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(unreadableReplyText(text));
  }
}

// The bytes read at most of a successful answer that has no reason to be
// large: sign-in, sharing, spaces, the calendar link. A sync page and a
// file may be large and are read otherwise.
export const SMALL_REPLY_BYTES = 4 << 20;

export const replyTooLargeText = (max: number) => `Antwort des Servers zu groß (über ${max >> 20} MB)`;

// The body of a successful answer, read as it arrives and given up as soon
// as it goes beyond `max` bytes.
export async function limitedText(res: Response, max: number = SMALL_REPLY_BYTES): Promise<string> {
  const declared = Number(res.headers.get('Content-Length') ?? '');
  if (Number.isFinite(declared) && declared > max) {
    void res.body?.cancel().catch(() => undefined);
    throw new Error(replyTooLargeText(max));
  }
  const reader = res.body?.getReader();
  if (!reader) return '';
  const decoder = new TextDecoder();
  let text = '';
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return text + decoder.decode();
    size += value.length;
    if (size > max) {
      void reader.cancel().catch(() => undefined);
      throw new Error(replyTooLargeText(max));
    }
    text += decoder.decode(value, { stream: true });
  }
}

// The bytes read of an answer outside 200 to 299: its words, written as JSON
// escapes of up to 12 bytes a character, fit in them. The rest is not read.
export const ERROR_REPLY_BYTES = 16 * SERVER_WORDS_READ;

// The start of an answer's body, at most `max` bytes, and whether there was
// more; a character the cut splits is left out.
async function bodyStart(res: Response, max: number): Promise<[string, boolean]> {
  const reader = res.body?.getReader();
  if (!reader) return ['', false];
  const decoder = new TextDecoder();
  let text = '';
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return [text + decoder.decode(), false];
    if (size + value.length > max) {
      void reader.cancel().catch(() => undefined);
      return [text + decoder.decode(value.subarray(0, max - size), { stream: true }), true];
    }
    size += value.length;
    text += decoder.decode(value, { stream: true });
  }
}

// The "error" text of a body cut short, when the body is an object whose
// first member it is: as far as it arrived, and whether it went on.
function cutErrorText(body: string): [string, boolean] | null {
  const start = /^[ \t\r\n]*\{[ \t\r\n]*"error"[ \t\r\n]*:[ \t\r\n]*"/.exec(body);
  if (!start) return null;
  const open = start[0].length - 1;
  let i = open + 1;
  while (i < body.length && body[i] !== '"') i += body[i] === '\\' ? 2 : 1;
  const parse = (literal: string) => {
    try {
      const said: unknown = JSON.parse(literal);
      return typeof said === 'string' ? said : null;
    } catch {
      return null;
    }
  };
  if (i < body.length) {
    const whole = parse(body.slice(open, i + 1));
    return whole === null ? null : [whole, false];
  }
  // Cut inside the string: without the escape the cut split (an escaped
  // pair of surrogates is 12 characters).
  const arrived = body.slice(open);
  for (let drop = 0; drop <= 12 && drop < arrived.length; drop++) {
    const part = parse(arrived.slice(0, arrived.length - drop) + '"');
    if (part !== null) return [part, true];
  }
  return null;
}

// The server's "error" of an answer outside 200 to 299, read only as far
// as its words need, and whether it went on beyond what was read.
async function errorSaid(res: Response): Promise<[unknown, boolean]> {
  const [body, cut] = await bodyStart(res, ERROR_REPLY_BYTES);
  if (cut) return cutErrorText(body) ?? [null, false];
  try {
    const parsed = JSON.parse(body) as { error?: unknown } | null;
    return [parsed ? parsed.error : null, false];
  } catch {
    // Not JSON.
    return [null, false];
  }
}

export async function errorText(res: Response): Promise<string> {
  const [said, wentOn] = await errorSaid(res);
  return statusText(res.status, said, wentOn);
}

export async function signInFailureText(res: Response, register: boolean): Promise<string> {
  const [said, wentOn] = await errorSaid(res);
  return signInStatusText(res.status, register, said, wentOn);
}

export interface ConnectionOptions {
  fetch?: typeof fetch;
  location?: PageLocation;
}

export interface SyncConnection {
  core: CompanionCore;
  db: CompanionDb;
  fetch: typeof fetch;
  // The address proposed when none is stored.
  fallbackServer(): string;
  serverAddress(): Promise<string>;
  token(): Promise<string | null>;
  // A request that does not reach the server says so, with the browser's
  // own words in brackets.
  reach(url: string, init: RequestInit): Promise<Response>;
  // Forgets the token the server no longer knows and throws SessionExpiredError.
  expire(): Promise<never>;
  // A request with the token; any answer but a success is thrown.
  authorisedFetch(path: string, init?: RequestInit): Promise<Response>;
  jsonRequest<T>(method: string, path: string, body?: unknown): Promise<T>;
}

// The connection with a way to run a round, as sign-in, sharing and spaces
// need it.
export interface SyncContext extends SyncConnection {
  syncNow(): Promise<SyncSummary>;
}

export function createConnection(core: CompanionCore, opts: ConnectionOptions = {}): SyncConnection {
  const doFetch: typeof fetch = opts.fetch ?? ((input, init) => fetch(input, init));
  const loc = opts.location ?? (typeof location !== 'undefined' ? location : undefined);
  const fallbackServer = () => defaultServerAddress(loc);
  const serverAddress = async () => (await core.getMeta<string | null>('syncServer', null)) ?? fallbackServer();
  const token = () => core.getMeta<string | null>('syncToken', null);

  const reach = async (url: string, init: RequestInit): Promise<Response> => {
    try {
      return await doFetch(url, init);
    } catch (err) {
      throw new Error(`${UNREACHABLE} (${fetchFailureDetail(err, url, loc)})`);
    }
  };

  const expire = async (): Promise<never> => {
    await core.setMeta('syncToken', null);
    await core.setMeta(SESSION_ENDED, true);
    throw new SessionExpiredError();
  };

  const authorisedFetch = async (path: string, init: RequestInit = {}): Promise<Response> => {
    const current = await token();
    if (!current) throw new Error('Nicht angemeldet');
    const headers = new Headers(init.headers);
    headers.set('Authorization', 'Bearer ' + current);
    const res = await reach((await serverAddress()) + path, { ...init, headers, redirect: 'error' });
    if (res.status === 401) await expire();
    if (res.status < 200 || res.status > 299) throw new Error(await errorText(res));
    return res;
  };

  const jsonRequest = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await authorisedFetch(path, init);
    // A sync page grows with the account; every other answer is small.
    const text = path === '/api/sync' ? await res.text() : await limitedText(res);
    return (text ? readJson(text) : null) as T;
  };

  return {
    core, db: core.db, fetch: doFetch, fallbackServer, serverAddress, token, reach, expire, authorisedFetch, jsonRequest,
  }; // prettier-ignore
}
