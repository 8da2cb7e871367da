// blob: URLs handed out per key and counted: each use is given back once
// with release(), and the URL is revoked when its last use is given back.
// Uses of one key while it is held share one URL.

interface Entry {
  url: Promise<string>;
  uses: number;
}

export class ObjectUrlPool {
  private byKey = new Map<string, Entry>();
  private keyOf = new Map<string, string>();

  acquire(key: string, make: () => Promise<Blob>): Promise<string> {
    const known = this.byKey.get(key);
    if (known) {
      known.uses += 1;
      return known.url;
    }
    const entry: Entry = { url: Promise.resolve(''), uses: 1 };
    entry.url = make().then(
      (blob) => {
        const url = URL.createObjectURL(blob);
        this.keyOf.set(url, key);
        return url;
      },
      (err: unknown) => {
        if (this.byKey.get(key) === entry) this.byKey.delete(key);
        throw err;
      },
    );
    this.byKey.set(key, entry);
    return entry.url;
  }

  // URLs this pool did not make are left alone.
  release(url: string): void {
    const key = this.keyOf.get(url);
    if (key === undefined) return;
    const entry = this.byKey.get(key);
    if (entry) entry.uses -= 1;
    if (entry && entry.uses > 0) return;
    this.byKey.delete(key);
    this.keyOf.delete(url);
    URL.revokeObjectURL(url);
  }

  // The number of URLs alive.
  size(): number {
    return this.keyOf.size;
  }

  // Revokes every URL, for a page that closes its adapter.
  clear(): void {
    for (const url of this.keyOf.keys()) URL.revokeObjectURL(url);
    this.keyOf.clear();
    this.byKey.clear();
  }
}
