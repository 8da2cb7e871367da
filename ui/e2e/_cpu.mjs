import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startHost, openBrowser, waitUntil, textOf } from './harness.mjs';
const run = promisify(execFile);
const host = await startHost({ prepare: (d) => run('/work/main/build/ui10/tools/datagen/pelvarix-datagen', [d, '5000']) });
const { context, page } = await openBrowser(host);
try {
  await page.addInitScript(() => {
    const RO = window.ResizeObserver;
    window.__ro = { calls: 0, entries: 0 };
    window.ResizeObserver = class extends RO { constructor(cb) { super((e, o) => { window.__ro.calls++; window.__ro.entries += e.length; cb(e, o); }); } };
  });
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await page.locator('.nav-item', { hasText: 'Alle Notizen' }).click();
  await waitUntil(async () => (await textOf(page, '.list-head .count'))[0]?.startsWith('47'), 'list', 30000);
  if (process.env.CSS) await page.addStyleTag({ content: process.env.CSS });
  await page.waitForTimeout(1000);
  await page.evaluate(() => { window.__ro.calls = 0; window.__ro.entries = 0; });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const frames = await page.evaluate(() => new Promise((resolve) => {
    const list = document.querySelector('.list-scroll'); const d = []; let last = null; let n = 0;
    let work = 0;
    const tick = (now) => { if (last !== null) d.push(now - last); last = now; if (n++ > 400) { resolve(d); return; } const t = performance.now(); list.scrollTop += 600; work += performance.now() - t; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }));
  const { profile } = await cdp.send('Profiler.stop');
  console.log('ro', await page.evaluate(() => window.__ro));
  const self = new Map(); const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas; let total = 0;
  profile.samples.forEach((id, i) => { const n = byId.get(id); const k = n.callFrame.functionName + ' ' + n.callFrame.url.split('/').pop() + ':' + n.callFrame.lineNumber + ':' + n.callFrame.columnNumber; self.set(k, (self.get(k) ?? 0) + dt[i] / 1000); total += dt[i] / 1000; });
  console.log('total ms', total.toFixed(0), 'frames', frames.length, 'over20', frames.filter((x) => x > 20).length);
  console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => v.toFixed(1) + ' ' + k).join('\n'));
} finally { await context.close(); await host.stop(); }
