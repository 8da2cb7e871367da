// Which attachment files may be handed to the system, or to a tab of the
// browser, without asking first: the program's rule (open_attachment) for
// the page and the companion. A file is harmless when its name's last
// extension is one of a few document and media types and its bytes are of
// that type, since openers go by the content as well as by the name.

import { withoutInvisible } from './attachmentName';

// The longest file name in UTF-8 bytes, and the longest extension (with
// its dot) a shortened name keeps.
const NAME_MAX_BYTES = 255;
const EXTENSION_MAX_BYTES = 16;

const utf8Bytes = (text: string): number => new TextEncoder().encode(text).length;

let graphemes: Intl.Segmenter | null = null;

// The text cut to at most `max` UTF-8 bytes between two user-perceived
// characters (a joined emoji or a conjunct stays whole); when even the
// first is longer, at the end of a code point.
function cutUtf8(text: string, max: number): string {
  graphemes ??= new Intl.Segmenter('und', { granularity: 'grapheme' });
  let out = '';
  let bytes = 0;
  for (const { segment } of graphemes.segment(text)) {
    const n = utf8Bytes(segment);
    if (bytes + n <= max) {
      out += segment;
      bytes += n;
      continue;
    }
    if (out !== '') break;
    for (const ch of segment) {
      if (bytes + utf8Bytes(ch) > max) break;
      out += ch;
      bytes += utf8Bytes(ch);
    }
    break;
  }
  return out;
}

// The name under which an attachment's file is written: without invisible
// characters, and \ / : * ? " < > | each replaced by "_". An empty name,
// "." and ".." become "Anhang"; a name longer than 255 bytes is cut before
// its extension, which it keeps. A cut name has no other extension: without
// one to keep, its dots become "_"; nor does it start with a dot.
export function copyName(name: string): string {
  const out = withoutInvisible(name).replace(/[\\/:*?"<>|]/g, '_');
  if (out === '' || out === '.' || out === '..') return 'Anhang';
  const size = utf8Bytes(out);
  if (size <= NAME_MAX_BYTES) return out;
  const dot = out.lastIndexOf('.');
  const ext = dot > 0 ? out.slice(dot) : '';
  const cut =
    ext === '' || utf8Bytes(ext) > EXTENSION_MAX_BYTES
      ? cutUtf8(out, NAME_MAX_BYTES).replace(/\./g, '_')
      : cutUtf8(out.slice(0, dot), NAME_MAX_BYTES - utf8Bytes(ext)) + ext;
  return cut.startsWith('.') ? '_' + cut.slice(1) : cut;
}

export type OpenCheck = 'harmless' | 'type' | 'content';

const at = (b: Uint8Array, offset: number, magic: string): boolean =>
  b.length >= offset + magic.length && [...magic].every((ch, i) => b[offset + i] === ch.charCodeAt(0));

const pdf = (b: Uint8Array) => at(b, 0, '%PDF-');
const png = (b: Uint8Array) => at(b, 0, '\x89PNG\r\n\x1A\n');
const jpeg = (b: Uint8Array) => at(b, 0, '\xFF\xD8\xFF');
const gif = (b: Uint8Array) => at(b, 0, 'GIF87a') || at(b, 0, 'GIF89a');
const webp = (b: Uint8Array) => at(b, 0, 'RIFF') && at(b, 8, 'WEBP');
const wav = (b: Uint8Array) => at(b, 0, 'RIFF') && at(b, 8, 'WAVE');
const mp4 = (b: Uint8Array) => at(b, 4, 'ftyp');
const ogg = (b: Uint8Array) => at(b, 0, 'OggS');
const webm = (b: Uint8Array) => at(b, 0, '\x1A\x45\xDF\xA3');
const flac = (b: Uint8Array) => at(b, 0, 'fLaC');
// A tag, or the sync bits of a frame header.
const mp3 = (b: Uint8Array) => at(b, 0, 'ID3') || (b.length >= 2 && b[0] === 0xff && (b[1] & 0xe0) === 0xe0);

const CONTROL = /[\x00-\x08\x0B\x0E-\x1F\x7F-\x9F]/;
const ASCII_SPACE = /^[ \t\n\r\f]+|[ \t\n\r\f]+$/g;

// Text that no opener reads as a program, a page or a desktop entry: UTF-8
// without controls, and in its first 4 KiB (what openers read) no "#!"
// start, no markup and no section header such as "[Desktop Entry]".
function plainText(b: Uint8Array): boolean {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(b);
  } catch {
    return false;
  }
  if (CONTROL.test(text)) return false;
  const head = new TextDecoder('utf-8').decode(b.subarray(0, 4096));
  if (head.replace(/^[ \t\n\r\f]+/, '').startsWith('#!')) return false;
  if (/<[A-Za-z!?/]/.test(head)) return false;
  return !head.split(/[\r\n]/).some((line) => {
    const l = line.replace(ASCII_SPACE, '');
    return l.length >= 2 && l.startsWith('[') && l.endsWith(']');
  });
}

interface Harmless {
  content(b: Uint8Array): boolean;
  // The type a browser tab shows it as.
  type: string;
}

const HARMLESS: ReadonlyMap<string, Harmless> = new Map([
  ['pdf', { content: pdf, type: 'application/pdf' }],
  ['png', { content: png, type: 'image/png' }],
  ['jpg', { content: jpeg, type: 'image/jpeg' }],
  ['jpeg', { content: jpeg, type: 'image/jpeg' }],
  ['gif', { content: gif, type: 'image/gif' }],
  ['webp', { content: webp, type: 'image/webp' }],
  ['txt', { content: plainText, type: 'text/plain;charset=utf-8' }],
  ['mp3', { content: mp3, type: 'audio/mpeg' }],
  ['m4a', { content: mp4, type: 'audio/mp4' }],
  ['mp4', { content: mp4, type: 'video/mp4' }],
  ['ogg', { content: ogg, type: 'audio/ogg' }],
  ['oga', { content: ogg, type: 'audio/ogg' }],
  ['opus', { content: ogg, type: 'audio/ogg' }],
  ['wav', { content: wav, type: 'audio/wav' }],
  ['webm', { content: webm, type: 'video/webm' }],
  ['flac', { content: flac, type: 'audio/flac' }],
]);

// The name's last extension, ASCII letters lower-cased; "" after a trailing
// dot or without a dot.
function lastExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// "harmless", or why the user is asked first: "type" when the name's
// extension is not a harmless type, "content" when the bytes are not of it.
// `name` is the name as written (see copyName).
export function checkFileToOpen(name: string, bytes: Uint8Array): OpenCheck {
  const harmless = HARMLESS.get(lastExtension(name));
  if (!harmless) return 'type';
  return harmless.content(bytes) ? 'harmless' : 'content';
}

// The type under which a harmless file is shown; null for any other name.
export function harmlessType(name: string): string | null {
  return HARMLESS.get(lastExtension(name))?.type ?? null;
}
