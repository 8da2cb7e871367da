// Bytes of blobs, their MD5 and downloads handed to the browser.
import { readBytes as blobBytes } from '../readBytes';

export function downloadFile(name: string, data: BlobPart | Blob, type: string): void {
  const blob = new Blob([data], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// The MD5 routine arrives with the page importer, loaded on first use.
export async function md5Of(blob: Blob): Promise<string> {
  const [{ md5Hex }, bytes] = await Promise.all([import('../importGeneric'), blobBytes(blob)]);
  return md5Hex(bytes);
}

export { blobBytes };
