// Requests to the sync server on behalf of the signed-in account: the
// address and token kept in the database, and what an answer that is no
// success becomes.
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

// A request that never reached the server.
export const UNREACHABLE = 'Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen.';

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

// The text of a failed answer from its status and the server's "error".
export function statusText(status: number, said: unknown): string {
  const text = typeof said === 'string' && said ? said : null;
  // The server's own 503 (too many connections from one address, or in
  // all) says so; a 503 without it comes from a proxy in front.
  if (status === 503 && text) return `Server ausgelastet (${text})`;
  return text ?? serverStatusText(status);
}

export async function errorText(res: Response): Promise<string> {
  let said: unknown = null;
  try {
    const body = (await res.json()) as { error?: unknown };
    if (body) said = body.error;
  } catch {
    // Not JSON.
  }
  return statusText(res.status, said);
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
      throw new Error(`${UNREACHABLE} (${err instanceof Error ? err.message : String(err)})`);
    }
  };

  const expire = async (): Promise<never> => {
    await core.setMeta('syncToken', null);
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
    const text = await res.text();
    return (text ? JSON.parse(text) : null) as T;
  };

  return {
    core, db: core.db, fetch: doFetch, fallbackServer, serverAddress, token, reach, expire, authorisedFetch, jsonRequest,
  }; // prettier-ignore
}
