// Bytes of blobs, their MD5 and downloads handed to the browser.

export function downloadFile(name: string, data: BlobPart | Blob, type: string): void {
  const blob = data instanceof Blob ? new Blob([data], { type }) : new Blob([data], { type });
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

export async function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}
