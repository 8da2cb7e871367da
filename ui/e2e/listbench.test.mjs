// Benchmark: a store of 5,000 generated notes. Reports the time from choosing
// a view to the painted list, and the frame times while the list scrolls.
// It checks only what must hold (counts, bounded rows, the last note is
// reachable); the figures are printed, not asserted.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { DEVHOST, start, textOf, waitUntil } from './harness.mjs';

const NOTES = Number(process.env.PELVARIX_BENCH_NOTES ?? 5000);
const DATAGEN = process.env.PELVARIX_DATAGEN ?? join(dirname(DEVHOST), '..', 'datagen', 'pelvarix-datagen');

const run = promisify(execFile);

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  const sum = v.reduce((a, b) => a + b, 0);
  return {
    n: v.length,
    mean: +(sum / v.length).toFixed(2),
    p50: +at(0.5).toFixed(2),
    p95: +at(0.95).toFixed(2),
    p99: +at(0.99).toFixed(2),
    max: +v[v.length - 1].toFixed(2),
  };
}

// Clicks a sidebar entry and resolves with the time until the frame after
// the one in which the list shows `title` with `count`.
function timeView(page, label, title, count) {
  return page.evaluate(
    ({ label, title, count }) =>
      new Promise((resolve, reject) => {
        const item = [...document.querySelectorAll('.sidebar .nav-item')].find(
          (e) => e.querySelector('.nav-label')?.textContent === label,
        );
        if (!item) return reject(new Error('no entry ' + label));
        const t0 = performance.now();
        item.click();
        const until = t0 + 30_000;
        const check = () => {
          const shownTitle = document.querySelector('.list-title')?.textContent;
          const shownCount = document.querySelector('.list-head .count')?.textContent;
          const rows = document.querySelectorAll('.note-row').length;
          if (shownTitle === title && shownCount === count && rows > 0) {
            // The next frame starts after this one was painted.
            requestAnimationFrame(() => resolve(performance.now() - t0));
          } else if (performance.now() > until) {
            reject(new Error(`list not shown: ${shownTitle} ${shownCount}`));
          } else {
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      }),
    { label, title, count },
  );
}

// Scrolls the list by `step` pixels per frame for `frames` frames (or to the
// end) and returns the frame intervals, long tasks and the largest row count.
function scrollFrames(page, step, frames) {
  return page.evaluate(
    ({ step, frames }) =>
      new Promise((resolve) => {
        const list = document.querySelector('.list-scroll');
        const longTasks = [];
        let observer = null;
        try {
          observer = new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration)));
          observer.observe({ type: 'longtask', buffered: false });
        } catch {
          observer = null;
        }
        const deltas = [];
        let maxRows = 0;
        let last = null;
        let n = 0;
        const tick = (now) => {
          if (last !== null) deltas.push(now - last);
          last = now;
          maxRows = Math.max(maxRows, document.querySelectorAll('.note-row').length);
          const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
          if (n++ >= frames || (step > 0 && atEnd)) {
            observer?.disconnect();
            resolve({ deltas, longTasks, maxRows, scrollTop: list.scrollTop, scrollHeight: list.scrollHeight });
            return;
          }
          list.scrollTop += step;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { step, frames },
  );
}

test(`benchmark: a list of ${NOTES} notes`, async (t) => {
  if (!existsSync(DATAGEN)) {
    t.skip(`the data generator is not built (${DATAGEN})`);
    return;
  }
  let generated = 0;
  const { host, page, errors } = await start(
    t,
    {},
    {
      prepare: async (dataDir) => {
        const started = Date.now();
        await run(DATAGEN, [dataDir, String(NOTES)]);
        generated = Date.now() - started;
      },
    },
  );
  const figures = { notes: NOTES, generateMs: generated, views: {}, scroll: {} };

  const counts = await host.ipc('counts');
  const notebooks = await host.ipc('list_notebooks');
  const biggest = notebooks.reduce((a, b) => ((counts.perNotebook[b.id] ?? 0) > (counts.perNotebook[a.id] ?? 0) ? b : a));
  const allCount = Math.min(counts.all, 5000);
  const nbCount = counts.perNotebook[biggest.id];

  // The command alone, for comparison with the page.
  const ipcTimes = [];
  for (let i = 0; i < 3; i++) {
    const started = performance.now();
    await host.ipc('list_notes', { query: { sort: 'updatedDesc' } });
    ipcTimes.push(performance.now() - started);
  }
  figures.listNotesCommandMs = stats(ipcTimes);

  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await waitUntil(async () => (await textOf(page, '.nav-item .nav-label')).includes(biggest.name), 'the library');

  // Counts as the page writes them: German thousands separators, one in the singular.
  const notes = (n) => `${String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '.')} ${n === 1 ? 'Notiz' : 'Notizen'}`;
  const views = [
    ['Alle Notizen', 'Alle Notizen', notes(allCount)],
    [biggest.name, biggest.name, notes(nbCount)],
    ['Papierkorb', 'Papierkorb', notes(counts.trash)],
  ];
  const first = await timeView(page, ...views[0]);
  figures.views['Alle Notizen (from home, first)'] = +first.toFixed(1);
  const samples = { 'Alle Notizen': [], [biggest.name]: [], Papierkorb: [] };
  for (let round = 0; round < 3; round++) {
    for (const v of [views[2], views[1], views[0]]) samples[v[0]].push(await timeView(page, ...v));
  }
  for (const [k, v] of Object.entries(samples)) figures.views[k] = stats(v);
  assert.equal((await textOf(page, '.list-head .count'))[0], notes(allCount));

  // Idle frames for comparison; steady scrolling (60 px a frame), fast
  // scrolling (600 px a frame) and jumps.
  const idle = await scrollFrames(page, 0, 200);
  const steady = await scrollFrames(page, 60, 400);
  const fast = await scrollFrames(page, 600, 400);
  await page.evaluate(() => (document.querySelector('.list-scroll').scrollTop = 0));
  const jumps = await scrollFrames(page, 25_000, 100);
  for (const [name, r] of Object.entries({ idle, steady, fast, jumps })) {
    figures.scroll[name] = {
      frames: stats(r.deltas),
      over20ms: r.deltas.filter((d) => d > 20).length,
      over50ms: r.deltas.filter((d) => d > 50).length,
      longTasks: r.longTasks.length,
      longestTaskMs: r.longTasks.length ? +Math.max(...r.longTasks).toFixed(1) : 0,
      maxRowsInDom: r.maxRows,
    };
    assert.ok(r.maxRows < 150, `only the visible rows exist (${r.maxRows})`);
  }

  // The end of the list is reachable and shows the last note of the answer.
  const all = await host.ipc('list_notes', { query: { sort: 'updatedDesc' } });
  await page.evaluate(() => {
    const l = document.querySelector('.list-scroll');
    l.scrollTop = l.scrollHeight;
  });
  const lastTitle = all.at(-1).title || 'Ohne Titel';
  await waitUntil(async () => (await textOf(page, '.note-row .note-row-title')).at(-1) === lastTitle, 'the last note');

  // A Shift-range near the end of the list, to the frame after it is painted.
  const visible = await page.evaluate(() => {
    const box = document.querySelector('.list-scroll').getBoundingClientRect();
    return [...document.querySelectorAll('.note-row')]
      .filter((r) => r.getBoundingClientRect().top >= box.top && r.getBoundingClientRect().bottom <= box.bottom)
      .map((r) => r.dataset.noteId);
  });
  assert.ok(visible.length >= 5, 'five rows in view');
  await page.locator(`.note-row[data-note-id="${visible[0]}"]`).click();
  figures.shiftRangeMs = +(await page.evaluate(
    (id) =>
      new Promise((resolve) => {
        const row = document.querySelector(`.note-row[data-note-id="${id}"]`);
        const t0 = performance.now();
        row.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
        const check = () => {
          if (document.querySelector('.bulk-bar')) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    visible[4],
  )).toFixed(1);
  assert.equal((await textOf(page, '.bulk-bar > span'))[0], '5 ausgewählt');

  const text = JSON.stringify(figures, null, 2);
  for (const line of text.split('\n')) t.diagnostic(line);
  console.log('list benchmark ' + text);
  // Thumbnails of generated attachment rows without files answer 404.
  assert.deepEqual(errors.filter((e) => !/404/.test(e)), []);
});
