// The sync server's address as the sign-in takes it, and the texts of an
// address that cannot be used.

export const FALLBACK_SERVER = 'https://sync.pelvarix.app';

export interface PageLocation {
  protocol: string;
  hostname: string;
  origin: string;
}

// A companion served over the web comes from its sync server (also one on
// this machine), so its own origin is the address proposed first.
export function defaultServerAddress(loc: PageLocation | undefined): string {
  if (!loc) return FALLBACK_SERVER;
  const web = loc.protocol === 'http:' || loc.protocol === 'https:';
  return web ? loc.origin : FALLBACK_SERVER;
}

// The sign-in did not reach the server at `address`.
export function unreachableAtLogin(address: string): string {
  return `Server nicht erreichbar: bitte die Serveradresse prüfen (${address})`;
}

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '[::1]' || h === '::1') return true;
  return /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.test(h) && h.split('.').every((p) => Number(p) <= 255);
}

// An address that is none.
export const BAD_ADDRESS = 'Die Adresse ist ungültig. Bitte die Serveradresse prüfen.';
export const PLAIN_HTTP_REFUSED =
  'Unverschlüsselte Verbindung abgelehnt: http:// ist nur für diesen Rechner erlaubt, bitte eine https://-Adresse verwenden';

// Login address: trimmed, no trailing "/", "https://" when no scheme is given.
export function completeServerAddress(text: string, fallback: string): string {
  let address = text.trim().replace(/\/+$/, '');
  if (!address) address = fallback;
  if (!/^https?:\/\//i.test(address)) address = 'https://' + address;
  return address;
}
