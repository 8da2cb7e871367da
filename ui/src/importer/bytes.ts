// Bytes of files: reading them, Base64 both ways and their MD5.
import SparkMD5 from 'spark-md5';

import { readBytes } from '../api/readBytes';

export { readBytes };

// The file's text as UTF-8 (a byte order mark is dropped, invalid bytes
// read as U+FFFD).
export async function readText(file: Blob): Promise<string> {
  return new TextDecoder('utf-8').decode(await readBytes(file));
}

// "UTF-16" or "UTF-32" when the first bytes are the byte order mark of one
// of them, or the start XML has in one ("<?" in UTF-16, "<" in UTF-32);
// null otherwise.
export function wideEncoding(bytes: Uint8Array): 'UTF-16' | 'UTF-32' | null {
  const at = (i: number) => (i < bytes.length ? bytes[i] : -1);
  if ((at(0) === 0xff && at(1) === 0xfe && at(2) === 0 && at(3) === 0) || (at(0) === 0 && at(1) === 0 && at(2) === 0xfe && at(3) === 0xff))
    return 'UTF-32';
  if ((at(0) === 0xff && at(1) === 0xfe) || (at(0) === 0xfe && at(1) === 0xff)) return 'UTF-16';
  // Without a mark, only the patterns XML gives its first characters; other
  // zero bytes are no sign of either.
  const lt = 0x3c;
  const q = 0x3f;
  if ((at(0) === 0 && at(1) === 0 && at(2) === 0 && at(3) === lt) || (at(0) === lt && at(1) === 0 && at(2) === 0 && at(3) === 0))
    return 'UTF-32';
  if ((at(0) === 0 && at(1) === lt && at(2) === 0 && at(3) === q) || (at(0) === lt && at(1) === 0 && at(2) === q && at(3) === 0))
    return 'UTF-16';
  return null;
}

// Base64 text to bytes; every white-space character is ignored. Invalid
// Base64 fails with the browser's own error.
export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text.replace(/\s+/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Bytes are turned into a binary string this many at a time.
export const BASE64_CHUNK = 32_768;
// One piece of Base64 text covers this many bytes: a multiple of three, so
// the pieces join without padding in between.
const PIECE = BASE64_CHUNK * 3;

// The Base64 of the bytes as pieces that join to one line.
export function base64Pieces(bytes: Uint8Array): string[] {
  const pieces: string[] = [];
  for (let start = 0; start < bytes.length; start += PIECE) {
    const end = Math.min(start + PIECE, bytes.length);
    let binary = '';
    for (let at = start; at < end; at += BASE64_CHUNK) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, Math.min(at + BASE64_CHUNK, end)) as unknown as number[]);
    }
    pieces.push(btoa(binary));
  }
  return pieces;
}

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
export function md5Hex(bytes: Uint8Array): string {
  const spark = new SparkMD5.ArrayBuffer();
  for (let at = 0; at < bytes.length; at += 1 << 20) {
    const part = bytes.subarray(at, Math.min(at + (1 << 20), bytes.length));
    spark.append(part.buffer.slice(part.byteOffset, part.byteOffset + part.byteLength) as ArrayBuffer);
  }
  return spark.end();
}

// The message of a failure: its message when it has one, else its text form.
export function messageOf(err: unknown): string {
  if (err !== null && typeof err === 'object' && 'message' in err && typeof err.message === 'string') {
    return err.message;
  }
  return String(err);
}
