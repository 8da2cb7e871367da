// Page benchmark: the built page in Debian's Chromium against the dev host,
// on a store of generated notes (default 100,000 with the realistic
// vocabulary). Times, to the frame after the one that shows the result:
// the start up to the first painted list, counts and editor; a click on a
// note to its painted editor (notes one after another, two notes in turn,
// and clicks without a pause); Arrow Down to the next note; a note with
// many backlinks opened by its link; typing a word into the search field
// to the painted first rows of the results (afterPause) and to the whole
// list with its count (completeAfterPause), from the list request that
// follows the 150 ms pause after the last key (and from the last key). Each
// measurement but the hurried clicks starts when no request is running.
// Also the commands alone, from Node, among them each search's list request
// (commandAlone); listRequest spans the page's list requests, firstRequest
// is the first of them. Prints medians and p95; asserts nothing. Figures:
// bench/page_timing.md. Run by hand, it is no part of `make test`:
//
//   cmake --build build/test --target pelvarix-devhost pelvarix-datagen
//   (cd ui && ./scripts/ensure-dist.sh)
//   node bench/page_timing.mjs
//
// Environment: PELVARIX_BENCH_NOTES (100000), PELVARIX_BENCH_VOCAB
// (realistic), PELVARIX_BENCH_RUNS (repetitions, 7), PELVARIX_BENCH_DATA (a
// data folder made earlier with `pelvarix-datagen --vocab realistic FOLDER
// 100000`; it is copied, never changed), PELVARIX_DATAGEN, and the
// harness's PELVARIX_DEVHOST, PELVARIX_UI_DIST, PELVARIX_CHROMIUM.
import { execFile } from 'node:child_process';
import { cp } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { DEVHOST, openBrowser, startHost } from '../ui/e2e/harness.mjs';

const NOTES = Number(process.env.PELVARIX_BENCH_NOTES ?? 100000);
const VOCAB = process.env.PELVARIX_BENCH_VOCAB ?? 'realistic';
const RUNS = Number(process.env.PELVARIX_BENCH_RUNS ?? 7);
const DATA = process.env.PELVARIX_BENCH_DATA;
const DATAGEN = process.env.PELVARIX_DATAGEN ?? join(dirname(DEVHOST), '..', 'datagen', 'pelvarix-datagen');
const DEBOUNCE_MS = 150;
const GERMAN = new Intl.NumberFormat('de-DE');

const run = promisify(execFile);

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return null;
  const at = (p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
  return { n: v.length, median: +at(0.5).toFixed(1), p95: +at(0.95).toFixed(1), max: +v[v.length - 1].toFixed(1) };
}

async function timeCommand(host, command, args, runs = RUNS) {
  const times = [];
  let answer;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    answer = await host.ipc(command, args);
    times.push(performance.now() - t0);
  }
  return { stats: stats(times), answer };
}

// Page-side helpers, installed before the page's own script runs: a frame
// loop that waits for a condition and resolves one frame later (after the
// frame that painted it), and the moments of the last keys.
function installProbes() {
  performance.setResourceTimingBufferSize(100000);
  window.__bench = { keys: [], inflight: 0 };
  // Requests still running, so that a measurement can start when the host
  // is idle (it runs one command at a time).
  const realFetch = window.fetch.bind(window);
  window.fetch = (...args) => {
    window.__bench.inflight++;
    const done = () => window.__bench.inflight--;
    const p = realFetch(...args);
    p.then(done, done);
    return p;
  };
  window.__benchIdle = (quietMs = 200) =>
    new Promise((resolve) => {
      let since = performance.now();
      const tick = () => {
        if (window.__bench.inflight > 0) since = performance.now();
        if (performance.now() - since >= quietMs) resolve();
        else setTimeout(tick, 20);
      };
      tick();
    });
  window.addEventListener('keydown', () => window.__bench.keys.push(performance.now()), true);
  window.__benchPainted = (check, ms = 60000) =>
    new Promise((resolve, reject) => {
      const until = performance.now() + ms;
      const tick = () => {
        let ok = false;
        try {
          ok = check();
        } catch {
          ok = false;
        }
        if (ok) requestAnimationFrame(() => resolve(performance.now()));
        else if (performance.now() > until) reject(new Error('not shown in time'));
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  window.__benchRequests = (command, after) =>
    performance
      .getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/__ipc/' + command) && e.startTime >= after)
      .map((e) => ({ start: e.startTime, end: e.responseEnd }));
  // The start: first list rows, the count of all notes, the open note.
  const start = {};
  window.__bench.start = start;
  const watch = () => {
    const now = performance.now();
    const mark = (key, ok) => {
      if (start[key] === undefined && ok) start[key] = 'pending';
    };
    mark('list', document.querySelectorAll('.note-row').length > 0);
    mark('counts', !!document.querySelector('.sidebar .nav-item .nav-count'));
    mark('editor', !!document.querySelector('.editor-content[data-note-id]:not([data-note-id=""]) .ProseMirror p'));
    requestAnimationFrame(() => {
      for (const k of Object.keys(start)) if (start[k] === 'pending') start[k] = performance.now();
      if (['list', 'counts', 'editor'].some((k) => start[k] === undefined) && now < 120000) watch();
    });
  };
  document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(watch));
}

// Until the editor shows note `id` (its title field and new text).
function editorShows(page, id, title, t0Expr) {
  return page.evaluate(
    async ({ id, title, t0Expr }) => {
      const t0 = t0Expr === 'key' ? window.__bench.keys.at(-1) : window.__benchT0;
      const before = window.__benchBefore;
      const t1 = await window.__benchPainted(() => {
        const pane = document.querySelector(`.editor-content[data-note-id="${id}"]`);
        if (!pane) return false;
        const body = pane.querySelector('.ProseMirror');
        const titleField = document.querySelector('#note-title');
        return (title === null || titleField?.value === title) && body && body.innerHTML !== before && body.textContent !== '';
      });
      return t1 - t0;
    },
    { id, title, t0Expr },
  );
}

const idle = (page) => page.evaluate(() => window.__benchIdle());

// Clicks the row of note `id` and times it to the painted editor; first
// waits until no request is running unless `hurry`.
async function clickOpen(page, id, title, hurry = false) {
  if (!hurry) await idle(page);
  await page.evaluate((id) => {
    window.__benchBefore = document.querySelector('.editor-content .ProseMirror')?.innerHTML ?? '';
    const row = document.querySelector(`.note-row[data-note-id="${id}"]`);
    window.__benchT0 = performance.now();
    row.click();
  }, id);
  return editorShows(page, id, title, 't0');
}

// JSON with every object of plain values on one line.
function format(value, indent = '') {
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  const entries = Array.isArray(value) ? value.map((v) => [null, v]) : Object.entries(value);
  const flat = entries.every(([, v]) => v === null || typeof v !== 'object');
  const item = ([k, v], inner) => (k === null ? '' : JSON.stringify(k) + ': ') + format(v, inner);
  const [open, close] = Array.isArray(value) ? ['[', ']'] : ['{', '}'];
  if (flat) return open + entries.map((e) => item(e, '')).join(', ') + close;
  const inner = indent + '  ';
  return open + '\n' + entries.map((e) => inner + item(e, inner)).join(',\n') + '\n' + indent + close;
}

async function main() {
  if (!existsSync(DEVHOST)) throw new Error(`the dev host is not built (${DEVHOST})`);
  if (!DATA && !existsSync(DATAGEN)) throw new Error(`the data generator is not built (${DATAGEN})`);
  const figures = { notes: NOTES, vocab: DATA ? `folder ${DATA}` : VOCAB, runs: RUNS };
  let words;
  const host = await startHost({
    prepare: async (dataDir) => {
      const t0 = Date.now();
      if (DATA) await cp(DATA, dataDir, { recursive: true });
      else await run(DATAGEN, ['--vocab', VOCAB, dataDir, String(NOTES)], { maxBuffer: 1 << 20 });
      figures.prepareMs = Date.now() - t0;
      words = JSON.parse((await run(DATAGEN, ['--words', dataDir])).stdout);
    },
  });
  let browser;
  try {
    browser = await openBrowser(host);
    const { page, context } = browser;
    await context.addInitScript(installProbes);
    figures.words = words;

    // The commands alone.
    const all = await timeCommand(host, 'list_notes', { query: { sort: 'updatedDesc' } });
    const commands = { list_notes_all: { rows: all.answer.length, ...all.stats } };
    commands.counts = (await timeCommand(host, 'counts')).stats;
    const firstId = all.answer[0].id;
    commands.get_note = (await timeCommand(host, 'get_note', { id: firstId })).stats;
    commands.backlinks = (await timeCommand(host, 'backlinks', { id: firstId })).stats;
    if (words.mostLinked?.id) {
      const b = await timeCommand(host, 'backlinks', { id: words.mostLinked.id });
      commands.backlinks_most_linked = { rows: b.answer.length, ...b.stats };
    }
    figures.commands = commands;

    // The start, in the view of all notes without an open note.
    await page.goto(host.url);
    await page.waitForSelector('.app');
    const starts = { list: [], counts: [], editor: [], listRequest: [], countsRequest: [] };
    for (let i = 0; i < RUNS; i++) {
      await idle(page);
      await page.evaluate(() => {
        localStorage.setItem('tarvellon.view', JSON.stringify({ kind: 'all' }));
        localStorage.removeItem('tarvellon.selected');
      });
      await page.goto(host.url);
      const s = await page.evaluate(async () => {
        await window.__benchPainted(() => ['list', 'counts', 'editor'].every((k) => typeof window.__bench.start[k] === 'number'));
        const req = (c) => window.__benchRequests(c, 0).map((r) => r.end - r.start);
        return { ...window.__bench.start, listRequest: Math.max(...req('list_notes')), countsRequest: Math.max(...req('counts')) };
      });
      for (const k of Object.keys(starts)) starts[k].push(s[k]);
    }
    figures.start = Object.fromEntries(Object.entries(starts).map(([k, v]) => [k, stats(v)]));

    // A click on a note to its painted editor.
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('.note-row')].map((r) => ({
        id: r.dataset.noteId,
        title: r.querySelector('.note-row-title-text')?.textContent ?? '',
      })),
    );
    const titleOf = (r) => (r.title === 'Ohne Titel' ? '' : r.title);
    const n = Math.min(rows.length - 1, RUNS);
    const consecutive = [];
    for (let i = 1; i <= n; i++) consecutive.push(await clickOpen(page, rows[i].id, titleOf(rows[i])));
    const alternating = [];
    for (let i = 0; i < RUNS; i++) alternating.push(await clickOpen(page, rows[i % 2].id, titleOf(rows[i % 2])));
    // The next click as soon as the editor shows a note: it waits for the
    // commands that the previous open started (backlinks, attachments).
    const hurried = [];
    for (let i = n; i >= 1; i--) hurried.push(await clickOpen(page, rows[i - 1].id, titleOf(rows[i - 1]), true));
    figures.openByClick = {
      oneAfterAnother: stats(consecutive),
      twoInTurn: stats(alternating),
      withoutPause: stats(hurried),
    };

    // Arrow Down: the next note of the list, from the key to the painted editor.
    await page.locator(`.note-row[data-note-id="${rows[0].id}"]`).click();
    await editorShows(page, rows[0].id, null, 't0').catch(() => 0);
    const arrows = [];
    for (let i = 1; i <= RUNS && i < rows.length; i++) {
      await idle(page);
      await page.evaluate(() => {
        window.__benchBefore = document.querySelector('.editor-content .ProseMirror')?.innerHTML ?? '';
      });
      await page.keyboard.press('ArrowDown');
      arrows.push(await editorShows(page, rows[i].id, null, 'key'));
    }
    figures.openByArrowDown = stats(arrows);

    // A linked note opened through its link, to the painted list of backlinks.
    const linkOpen = {};
    for (const key of ['mostLinked', 'typicalLinked']) {
      const target = words[key];
      if (!target?.id) continue;
      const times = [];
      for (let i = 0; i < Math.min(RUNS, 5); i++) {
        // Away first, so each open is a fresh one.
        await clickOpen(page, rows[i % 2].id, titleOf(rows[i % 2]));
        await idle(page);
        times.push(
          await page.evaluate(
            async ({ id, n }) => {
              const t0 = performance.now();
              location.hash = 'note=' + id;
              const t1 = await window.__benchPainted(
                () =>
                  !!document.querySelector(`.editor-content[data-note-id="${id}"] .ProseMirror p`) &&
                  document.querySelectorAll('.backlinks .backlink').length === n,
              );
              history.replaceState(null, '', location.pathname + location.search);
              return t1 - t0;
            },
            { id: target.id, n: target.backlinks },
          ),
        );
      }
      linkOpen[key] = { backlinks: target.backlinks, ...stats(times) };
    }
    figures.openWithBacklinks = linkOpen;

    // Typing into the search field to the painted results.
    const queries = [
      ['word near 90%', words.common.word],
      ['word near 1%', words.onePercent.word],
      ['rare word', words.rare.word],
      ['one letter', words.common.word.slice(0, 1)],
      ['two letters', words.common.word.slice(0, 2)],
    ];
    const search = {};
    for (const [label, text] of queries) {
      // The same request from Node: the store's own time beside the page's.
      const alone = await timeCommand(host, 'list_notes', { query: { search: text, sort: 'updatedDesc' } });
      const answer = alone.answer;
      // The header's count as the page writes it ("5.000 Notizen").
      const count = `${GERMAN.format(answer.length)} ${answer.length === 1 ? 'Notiz' : 'Notizen'}`;
      const firstShown = answer[0]?.id ?? null;
      const afterPause = [];
      const completeAfterPause = [];
      const fromKey = [];
      const request = [];
      const firstRequest = [];
      for (let i = 0; i < RUNS; i++) {
        await page.locator('#global-search').click();
        await page.keyboard.press('Escape');
        await page.evaluate((id) => window.__benchPainted(() => document.querySelector('.note-row')?.dataset.noteId === id), rows[0].id);
        await idle(page);
        await page.keyboard.type(text, { delay: 60 });
        const r = await page.evaluate(
          async ({ count, firstShown }) => {
            const lastKey = window.__bench.keys.at(-1);
            const first = () => firstShown === null || document.querySelector('.note-row')?.dataset.noteId === firstShown;
            // The first rows of the answer, then the whole answer with its count.
            const t0 = await window.__benchPainted(
              () => first() || (document.querySelector('.list-head .count')?.textContent ?? '').startsWith('0 '),
            );
            const t1 = await window.__benchPainted(
              () => (document.querySelector('.list-head .count')?.textContent ?? '').startsWith(count.split(' ')[0] + ' ') && first(),
            );
            const reqs = window.__benchRequests('list_notes', lastKey);
            const req = reqs[0];
            return {
              fromKey: t0 - lastKey,
              afterPause: req ? t0 - req.start : null,
              completeAfterPause: req ? t1 - req.start : null,
              request: req ? reqs.at(-1).end - req.start : null,
              firstRequest: req ? req.end - req.start : null,
            };
          },
          { count, firstShown },
        );
        fromKey.push(r.fromKey);
        if (r.afterPause !== null) afterPause.push(r.afterPause);
        if (r.completeAfterPause !== null) completeAfterPause.push(r.completeAfterPause);
        if (r.request !== null) request.push(r.request);
        if (r.firstRequest !== null) firstRequest.push(r.firstRequest);
      }
      search[label] = {
        text,
        rows: answer.length,
        afterPause: stats(afterPause),
        completeAfterPause: stats(completeAfterPause),
        fromLastKey: stats(fromKey),
        listRequest: stats(request),
        firstRequest: stats(firstRequest),
        commandAlone: alone.stats,
      };
    }
    figures.search = search;
    figures.searchPauseMs = DEBOUNCE_MS;
    figures.pageErrors = browser.errors.filter((e) => !/404/.test(e));
  } finally {
    try {
      await browser?.context.close();
    } finally {
      await host.stop();
    }
  }
  console.log(format(figures));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
