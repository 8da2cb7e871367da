// A tag on many notes renamed in the sidebar: the notes follow in batches,
// and meanwhile the tag and its list say how many are done; when the last
// batch is written the text goes and a word search by the new name finds
// every note of the tag.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { DEVHOST, start, textOf, waitUntil } from './harness.mjs';
import { answerPrompt, menu, navItem, openView } from './ui-helpers.mjs';

const NOTES = 8000;
const DATAGEN = process.env.PELVARIX_DATAGEN ?? join(dirname(DEVHOST), '..', 'datagen', 'pelvarix-datagen');
const NEW_NAME = 'Kirschbaum';
const FOLLOWING = /^Notizen folgen: ([\d.]+) von ([\d.]+)$/;

const run = promisify(execFile);
const german = (n) => new Intl.NumberFormat('de-DE').format(n);
const number = (text) => Number(text.replaceAll('.', ''));

test('the notes of a renamed tag follow, and the page says how far they are', async (t) => {
  assert.ok(existsSync(DATAGEN), `the data generator is not built (${DATAGEN})`);
  const { host, page, errors } = await start(
    t,
    {},
    { prepare: (dataDir) => run(DATAGEN, ['--vocab', 'realistic', dataDir, String(NOTES)]) },
  );
  // The tag on the most notes.
  const [tags, counts] = await Promise.all([host.ipc('list_tags'), host.ipc('counts')]);
  const tag = tags.reduce((a, b) => ((counts.perTag[b.id] ?? 0) > (counts.perTag[a.id] ?? 0) ? b : a));
  const shown = counts.perTag[tag.id];
  assert.ok(shown > 1000, `${tag.name} on ${shown} notes`);
  assert.equal(counts.following, undefined);

  await page.goto(host.url);
  await openView(page, tag.name, '#' + tag.name);
  // Every text the page shows about the following notes, however briefly.
  await page.evaluate(() => {
    window.__following = [];
    const seen = () => {
      for (const e of document.querySelectorAll('.nav-note, .list-following')) {
        window.__following.push(`${e.className}|${e.textContent}`);
      }
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  await menu(page, navItem(page, tag.name), 'Umbenennen');
  await answerPrompt(page, NEW_NAME);
  await navItem(page, NEW_NAME).waitFor();
  await waitUntil(async () => (await page.evaluate(() => window.__following.length)) > 0, 'the text of the following notes');

  // The write ends: the text goes, the search finds all of them.
  await waitUntil(
    async () => (await textOf(page, '.nav-note')).length === 0 && (await textOf(page, '.list-following')).length === 0,
    'the end of the following notes',
  );
  assert.equal(await host.ipc('count_notes', { query: { search: NEW_NAME.toLowerCase() } }), shown);
  assert.equal((await host.ipc('counts')).following, undefined);

  const seen = await page.evaluate(() => window.__following);
  const parsed = seen.map((s) => {
    const [where, text] = s.split('|');
    const m = FOLLOWING.exec(text);
    assert.ok(m, text);
    assert.equal(m[2], german(shown), text);
    return { where, done: number(m[1]) };
  });
  for (const where of ['nav-note', 'list-following']) {
    const done = parsed.filter((p) => p.where === where).map((p) => p.done);
    assert.ok(done.length > 0, `shown in ${where}`);
    assert.ok(done.every((d) => d < shown), `${where}: ${done.join(', ')}`);
  }
  assert.deepEqual(errors, []);
});
