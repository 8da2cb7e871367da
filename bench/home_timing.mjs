// Home view benchmark: the built page in Debian's Chromium against the dev
// host, on a store of 5,000 notes of which 500 are pinned, 300 carry an open
// reminder and 1,000 hold two open task items each (2,000 open tasks, some
// due within the week). Times, to the frame after the one that shows them:
// a click on "Startseite" from the list of all notes until every widget
// shows what the store holds (the eight most recent notes whoever is pinned,
// eight pinned notes, eight open reminders, the tasks due soon and the count
// of open tasks); and the page's start on the home view until the same.
// Also the home view's commands alone, from Node. Prints medians and p95;
// asserts nothing. Run by hand, it is no part of `make test`:
//
//   cmake --build build/test --target pelvarix-devhost
//   (cd ui && ./scripts/ensure-dist.sh)
//   node bench/home_timing.mjs
//
// Environment: PELVARIX_BENCH_RUNS (repetitions, 15), and the harness's
// PELVARIX_DEVHOST, PELVARIX_UI_DIST, PELVARIX_CHROMIUM.
import { existsSync } from 'node:fs';
import { DEVHOST, openBrowser, startHost } from '../ui/e2e/harness.mjs';

const RUNS = Number(process.env.PELVARIX_BENCH_RUNS ?? 15);
const NOTES = 5000;
const PINNED = 500;
const REMINDERS = 300;
const TASK_NOTES = 1000;
const MIN = 60_000;

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
  return { n: v.length, median: +at(0.5).toFixed(1), p95: +at(0.95).toFixed(1), max: +v[v.length - 1].toFixed(1) };
}

const pad = (n) => String(n).padStart(2, '0');
const dayFromToday = (n) => {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

// Note i of the store: the first 500 pinned, the next 300 with a reminder,
// every fifth note holds two open task items (the first of them due within
// the week for every fourth such note) and a done one.
function noteArgs(i, start) {
  const note = { title: `Notiz ${i}`, content: `<p>Text der Notiz ${i} mit ein paar Wörtern.</p>` };
  if (i >= PINNED && i < PINNED + REMINDERS) note.reminderAt = start + (i - PINNED + 1) * MIN;
  if (i % 5 === 0) {
    const k = i / 5;
    const due = k % 4 === 0 ? ` data-due="${dayFromToday(k % 7)}"` : '';
    note.content +=
      '<ul data-type="taskList">' +
      `<li data-type="taskItem" data-checked="false"${due}><p>Aufgabe ${i} a</p></li>` +
      `<li data-type="taskItem" data-checked="false"><p>Aufgabe ${i} b</p></li>` +
      `<li data-type="taskItem" data-checked="true"><p>Aufgabe ${i} c</p></li></ul>`;
  }
  return note;
}

function installProbes() {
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
  // True once every widget shows what the store holds.
  window.__homeShows = (want) => {
    const titles = (id) => Array.from(document.querySelectorAll(`.widget-${id} .widget-entry-title`)).map((e) => e.textContent);
    const totals = document.querySelector('.home-totals')?.textContent ?? '';
    return (
      JSON.stringify(titles('recent')) === JSON.stringify(want.recent) &&
      JSON.stringify(titles('reminders')) === JSON.stringify(want.reminders) &&
      titles('pinned').length === 8 &&
      titles('tasks').length === 8 &&
      totals.endsWith(` · ${want.all} Notizen · ${want.openTasks} offene Aufgaben`)
    );
  };
}

async function main() {
  if (!existsSync(DEVHOST)) throw new Error(`the dev host is not built (${DEVHOST})`);
  const host = await startHost();
  let browser;
  try {
    const t0 = Date.now();
    const start = Date.now() + 24 * 60 * MIN;
    const ids = [];
    for (let i = 0; i < NOTES; i++) ids.push((await host.ipc('create_note', { note: noteArgs(i, start) })).id);
    for (let i = 0; i < PINNED; i++) await host.ipc('update_note', { id: ids[i], patch: { pinned: true } });
    // The newest changes: two unpinned notes, after every pin.
    for (const i of [NOTES - 2, NOTES - 1]) await host.ipc('update_note', { id: ids[i], patch: { title: `Notiz ${i} neu` } });
    const prepareMs = Date.now() - t0;

    const recent = (await host.ipc('list_notes', { query: { sort: 'updatedDesc', pinnedFirst: false, limit: 8 } })).map((n) => n.title);
    const reminders = (await host.ipc('list_notes', { query: { remindersOnly: true, sort: 'reminderAsc', pinnedFirst: false, limit: 8 } }))
      .filter((n) => !n.reminderDone)
      .map((n) => n.title);
    const all = (await host.ipc('counts')).all;
    const taskNotes = await host.ipc('list_task_notes');
    const openTasks = taskNotes.reduce((n, t) => n + t.content.split('data-checked="false"').length - 1, 0);
    const want = { recent, reminders, all, openTasks };

    const commands = {};
    for (const [name, command, args] of [
      ['list_notes recent', 'list_notes', { query: { sort: 'updatedDesc', pinnedFirst: false, limit: 8 } }],
      ['list_notes pinned', 'list_notes', { query: { pinnedOnly: true, sort: 'updatedDesc', limit: 8 } }],
      ['list_notes reminders', 'list_notes', { query: { remindersOnly: true, sort: 'reminderAsc', pinnedFirst: false, limit: 8 } }],
      ['list_task_notes', 'list_task_notes', {}],
    ]) {
      const times = [];
      for (let r = 0; r < RUNS; r++) {
        const c0 = performance.now();
        await host.ipc(command, args);
        times.push(performance.now() - c0);
      }
      commands[name] = stats(times);
    }

    browser = await openBrowser(host);
    const { page, context } = browser;
    await context.addInitScript(installProbes);
    await page.goto(host.url);
    await page.waitForSelector('.home-pane');

    const startTimes = [];
    const openTimes = [];
    for (let r = 0; r < RUNS; r++) {
      // The start of the page on the home view.
      await page.evaluate(() => localStorage.setItem('tarvellon.view', '{"kind":"home"}'));
      await page.goto(host.url);
      startTimes.push(await page.evaluate((w) => window.__benchPainted(() => window.__homeShows(w)), want));

      // From the list of all notes to the home view.
      await page.locator('.sidebar .nav-item', { hasText: 'Alle Notizen' }).first().click();
      await page.waitForSelector('.note-row');
      await page.waitForTimeout(300);
      openTimes.push(
        await page.evaluate(
          async (w) => {
            const item = Array.from(document.querySelectorAll('.sidebar .nav-item')).find((e) => e.textContent.includes('Startseite'));
            const c0 = performance.now();
            item.click();
            return (await window.__benchPainted(() => window.__homeShows(w))) - c0;
          },
          want,
        ),
      );
    }
    console.log(
      JSON.stringify(
        {
          notes: NOTES, pinned: PINNED, reminders: REMINDERS, openTasks, taskNotes: taskNotes.length, prepareMs, runs: RUNS,
          commands,
          openHomeFromList: stats(openTimes),
          pageStartToHome: stats(startTimes),
        },
        null,
        2,
      ),
    );
  } finally {
    await browser?.context.close();
    await host.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
