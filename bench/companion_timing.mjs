// Companion benchmark: the browser companion's note list and search over
// its IndexedDB database in Debian's Chromium, with 10,000 and 50,000
// generated notes. The adapter's module is loaded from Vite's dev server
// (so its exports keep their names); the notes are written straight into
// the database. Times listNotes for the default list, a notebook, a tag and
// several searches, and the list and searches right after a save of one
// note; prints medians and p95; asserts nothing. Run by hand,
// it is no part of `make test`:
//
//   node bench/companion_timing.mjs
//
// Environment: PELVARIX_BENCH_SIZES ("10000,50000"), PELVARIX_BENCH_RUNS (7),
// and the harness's PELVARIX_CHROMIUM.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { openBrowser } from '../ui/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// Vite lives with the page's packages.
const { createServer } = await import(pathToFileURL(resolve(here, '../ui/node_modules/vite/dist/node/index.js')).href);
const SIZES = (process.env.PELVARIX_BENCH_SIZES ?? '10000,50000').split(',').map(Number);
const RUNS = Number(process.env.PELVARIX_BENCH_RUNS ?? 7);

const QUERIES = [
  ['all notes', {}],
  ['one notebook', { notebookId: 'nb-3' }],
  ['one tag and below', { tagId: 'tag-2' }],
  ['search: one word', { search: 'projekt' }],
  ['search: two words', { search: 'angebot kunde' }],
  ['search: phrase', { search: '"neue idee"' }],
  ['search: rare word', { search: 'zebrastreifen' }],
  ['search: tag and notebook', { search: 'tag:thema-1* notebook:Notizbuch-2' }],
  ['search: todo and date', { search: 'todo:true created:year' }],
  ['search: excluded word', { search: 'idee -kunde' }],
];

// Listed once right after a save of one note.
const SAVE_QUERIES = [
  ['all notes', {}],
  ['search: one word', { search: 'projekt' }],
  ['search: two words', { search: 'angebot kunde' }],
];

const server = await createServer({ root: resolve(here, '../ui'), server: { port: 0, host: '127.0.0.1' }, logLevel: 'error' });
await server.listen();
const base = server.resolvedUrls.local[0].replace(/\/$/, '');
const dir = await mkdtemp(join(tmpdir(), 'pelvarix-companion-bench-'));
const { context, page } = await openBrowser({ dir });
try {
  await page.goto(base + '/favicon-64.png');
  for (const size of SIZES) {
    const result = await page.evaluate(
      async ({ size, runs, queries, saveQueries }) => {
        const { createWebApi } = await import('/src/api/companion/web.ts');
        const api = await createWebApi('bench-' + size, { timers: false });
        await api.ready;
        const words = ['projekt', 'angebot', 'kunde', 'neue', 'idee', 'termin', 'rechnung', 'urlaub', 'einkauf', 'bericht'];
        const t0 = performance.now();
        const tx = api.db.transaction(['notebooks', 'tags', 'notes'], 'readwrite');
        for (let i = 0; i < 10; i++) {
          tx.objectStore('notebooks').put({
            id: 'nb-' + i, name: 'Notizbuch-' + i, stackId: null, isDefault: i === 0, spaceId: null,
            createdAt: 0, updatedAt: 0, deleted: false, dirty: 0,
          });
        }
        for (let i = 0; i < 20; i++) {
          tx.objectStore('tags').put({
            id: 'tag-' + i, name: 'thema-' + i, parentId: i > 10 ? 'tag-' + (i - 10) : null,
            createdAt: 0, updatedAt: 0, deleted: false, dirty: 0,
          });
        }
        const now = Date.now();
        for (let i = 0; i < size; i++) {
          const w = (k) => words[(i * 7 + k * 3) % words.length];
          const body = `${w(1)} ${w(2)} ${i % 97 === 0 ? 'zebrastreifen' : w(3)} ${w(4)} nummer ${i}`;
          const task = i % 5 === 0
            ? `<ul data-type="taskList"><li data-type="taskItem" data-checked="${i % 2 ? 'true' : 'false'}"><p>${w(5)}</p></li></ul>`
            : '';
          tx.objectStore('notes').put({
            id: 'note-' + String(i).padStart(6, '0'), notebookId: 'nb-' + (i % 10), title: `${w(0)} ${i}`,
            content: `<p>${body}</p><p>${w(6)} ${w(7)}</p>${task}`, text: `${body}\n${w(6)} ${w(7)}`,
            tagIds: ['tag-' + (i % 20)], pinned: i % 500 === 0, reminderAt: null, reminderDone: false,
            trashedAt: null, sourceUrl: null, shareToken: null, createdAt: now - i * 60000,
            updatedAt: now - i * 30000, deleted: false, dirty: 0,
          });
        }
        await tx.done;
        const fill = performance.now() - t0;
        const out = [];
        for (const [label, query] of queries) {
          const times = [];
          let count = 0;
          for (let r = 0; r < runs; r++) {
            const s = performance.now();
            count = (await api.listNotes(query)).length;
            times.push(performance.now() - s);
          }
          times.sort((a, b) => a - b);
          const at = (p) => +times[Math.min(times.length - 1, Math.round(p * (times.length - 1)))].toFixed(1);
          out.push({ label, count, median: at(0.5), p95: at(0.95) });
        }
        // Each run saves a note (as the editor's autosave does), then lists once.
        for (const [label, query] of saveQueries) {
          const times = [];
          let count = 0;
          for (let r = 0; r < runs; r++) {
            const id = 'note-' + String(r * 13).padStart(6, '0');
            await api.updateNote(id, { content: `<p>projekt gespeichert ${label} ${r}</p>` });
            const s = performance.now();
            count = (await api.listNotes(query)).length;
            times.push(performance.now() - s);
          }
          times.sort((a, b) => a - b);
          const at = (p) => +times[Math.min(times.length - 1, Math.round(p * (times.length - 1)))].toFixed(1);
          out.push({ label: 'after a save: ' + label, count, median: at(0.5), p95: at(0.95) });
        }
        api.close();
        return { fill: +fill.toFixed(0), out };
      },
      { size, runs: RUNS, queries: QUERIES, saveQueries: SAVE_QUERIES },
    );
    console.log(`\n${size} notes (written in ${result.fill} ms)`);
    for (const r of result.out) {
      console.log(`  ${r.label.padEnd(28)} ${String(r.count).padStart(6)} notes  median ${r.median} ms  p95 ${r.p95} ms`);
    }
  }
} finally {
  await context.close();
  await server.close();
  await rm(dir, { recursive: true, force: true });
}
