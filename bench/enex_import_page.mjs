// Page benchmark of the file import: a generated ENEX file (default 10,000
// notes, 1,000 of them with an image) chosen in the import dialog of the
// built page in Debian's Chromium against the dev host, imported by the
// import_files command while the page shows its progress. Prints the time
// from the click to the success toast, the progress texts the page showed
// and the note count; asserts nothing. Run by hand, it is no part of
// `make test`:
//
//   cmake --build build/test --target pelvarix-devhost enex_import_timing
//   (cd ui && ./scripts/ensure-dist.sh)
//   node bench/enex_import_page.mjs
//
// Environment: PELVARIX_BENCH_NOTES (10000), PELVARIX_BENCH_IMAGES (1000).
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, startHost, textOf, waitUntil } from '../ui/e2e/harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const notes = process.env.PELVARIX_BENCH_NOTES ?? '10000';
const images = process.env.PELVARIX_BENCH_IMAGES ?? '1000';

const host = await startHost();
const browser = await openBrowser(host);
const { page, errors } = browser;
try {
  const file = join(host.dir, 'import.enex');
  execFileSync(join(root, 'build/test/bench/enex_import_timing'), ['--generate', file, notes, images]);
  await page.goto(host.url);
  await page.waitForSelector('.home-pane');
  await waitUntil(async () => (await host.log()).sseClients >= 1, 'the event stream');
  await host.answerDialogs([file]);
  const started = Date.now();
  await page.locator('button[aria-label="Weitere Optionen"]').click();
  await page.locator('.menu-item', { hasText: 'Dateien importieren…' }).click();
  const shown = [];
  let toasts = [];
  for (;;) {
    const panel = page.locator('[data-testid="import-progress"]');
    if ((await panel.count()) > 0) {
      const text = await panel.textContent();
      if (shown[shown.length - 1] !== text) shown.push(text);
    }
    toasts = await textOf(page, '.toast-text');
    if (toasts.some((t) => /importiert/.test(t))) break;
    if (Date.now() - started > 900_000) throw new Error('no answer within 15 minutes');
    await new Promise((r) => setTimeout(r, 100));
  }
  const seconds = (Date.now() - started) / 1000;
  const counts = await host.ipc('counts');
  console.log(JSON.stringify({ notes: Number(notes), images: Number(images), seconds, toasts, allNotes: counts.all,
    progressTexts: shown.length, firstTexts: shown.slice(0, 3), lastTexts: shown.slice(-3), pageErrors: errors }, null, 2));
} finally {
  await browser.context.close();
  await host.stop();
}
