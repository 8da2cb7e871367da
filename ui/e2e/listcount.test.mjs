// The note list's header when the list is cut at its length: "5.000 von
// N Notizen" for a view, a notebook and a search, in a 1280×800, a 900×800
// and an 800×600 window, against the dev host with notes imported from ENEX.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { SCREENSHOT_DIR, start, textOf, waitUntil } from './harness.mjs';
import { openView, waitCount } from './ui-helpers.mjs';

const IMPORTED = 5010;
const SIZES = [
  { width: 1280, height: 800 },
  { width: 900, height: 800 },
  { width: 800, height: 600 },
];

function enex(count) {
  const notes = [];
  for (let i = 0; i < count; i++) {
    notes.push(`<note><title>Apfel ${i}</title><content><![CDATA[<en-note><div>Apfel Nummer ${i}${i === 17 ? ' Quitte' : ''}</div></en-note>]]></content></note>`);
  }
  return `<?xml version="1.0" encoding="UTF-8"?>\n<en-export>${notes.join('\n')}</en-export>\n`;
}

// The header's count once it reads `text`, fully inside the header and the window.
async function expectHeader(page, text, what) {
  await waitUntil(async () => (await textOf(page, '.list-head .count'))[0] === text, `${what}: "${text}"`).catch(
    async (err) => {
      throw new Error(`${err.message}; shown: ${JSON.stringify(await textOf(page, '.list-head .count'))}`);
    },
  );
  const box = await page.evaluate(() => {
    const r = (el) => {
      const b = el.getBoundingClientRect();
      return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
    };
    const count = document.querySelector('.list-head .count');
    const title = document.querySelector('.list-head .list-title');
    return {
      title: title.textContent,
      titleCut: title.scrollWidth > title.clientWidth,
      count: r(count),
      head: r(document.querySelector('.list-head')),
      tools: r(document.querySelector('.list-head .list-tools')),
      clipped: count.scrollWidth > count.clientWidth,
      window: { width: window.innerWidth, height: window.innerHeight },
    };
  });
  const detail = `${what}: ${JSON.stringify(box)}`;
  assert.ok(!box.clipped, detail);
  assert.ok(!box.titleCut, `the title is whole: ${detail}`);
  assert.ok(box.count.bottom - box.count.top < 40, `at most two lines: ${detail}`);
  assert.ok(box.count.left >= box.head.left && box.count.right <= box.head.right, detail);
  assert.ok(box.count.right <= box.tools.left, detail);
  assert.ok(box.count.left >= 0 && box.count.right <= box.window.width, detail);
  assert.ok(box.count.top >= 0 && box.count.bottom <= box.window.height, detail);
}

test('a cut list says how many of how many notes it shows', async (t) => {
  const { host, page, errors } = await start(t);
  const archive = await host.ipc('create_notebook', { name: 'Archiv' });
  const file = join(host.dir, 'viele.enex');
  await writeFile(file, enex(IMPORTED));
  const imported = await host.ipc('import_files', { paths: [file], notebookId: archive.id });
  assert.deepEqual(imported.errors, []);
  assert.equal(imported.noteIds.length, IMPORTED);
  await mkdir(SCREENSHOT_DIR, { recursive: true });

  await page.goto(host.url);
  const all = IMPORTED + 1; // and the welcome note
  await waitCount(page, 'Alle Notizen', '5.011');

  const views = [
    { what: 'all notes', open: () => openView(page, 'Alle Notizen'), text: `5.000 von ${all.toLocaleString('de-DE')} Notizen` },
    { what: 'the notebook', open: () => openView(page, 'Archiv'), text: '5.000 von 5.010 Notizen' },
    {
      what: 'a search',
      open: async () => {
        await openView(page, 'Alle Notizen');
        await page.locator('#global-search').fill('apfel');
      },
      text: '5.000 von 5.010 Notizen',
    },
    {
      what: 'a search that is not cut',
      open: () => page.locator('#global-search').fill('quitte'),
      text: '1 Notiz',
    },
  ];
  for (const view of views) {
    await page.setViewportSize(SIZES[0]);
    await view.open();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      // The title keeps its room: the count goes below it.
      await expectHeader(page, view.text, `${view.what} at ${size.width}×${size.height}`);
    }
    if (view.what === 'the notebook') await page.screenshot({ path: join(SCREENSHOT_DIR, 'list-count-800x600.png') });
  }

  // A search typed key by key into a cut list: one count per search the
  // list was read for, asked after its first rows; the header shows no
  // list length as the total meanwhile.
  await page.setViewportSize(SIZES[0]);
  await openView(page, 'Archiv');
  await expectHeader(page, '5.000 von 5.010 Notizen', 'the notebook again');
  const asked = [];
  page.on('request', (req) => {
    const m = /\/__ipc\/(list_notes|count_notes)$/.exec(req.url());
    if (!m) return;
    const { query } = JSON.parse(req.postData() ?? '{}');
    asked.push(`${m[1] === 'count_notes' ? 'count' : query.limit ? 'first' : 'list'} ${query.search ?? ''}`);
  });
  await page.evaluate(() => {
    const count = document.querySelector('.list-head .count');
    window.__counts = [];
    new MutationObserver(() => window.__counts.push(count.textContent)).observe(count, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  await page.locator('#global-search').click();
  await page.keyboard.type('apfel', { delay: 40 });
  await expectHeader(page, '5.000 von 5.010 Notizen', 'the typed search');
  await new Promise((r) => setTimeout(r, 500));
  const searches = [...new Set(asked.map((a) => a.slice(a.indexOf(' ') + 1)))];
  t.diagnostic(`asked: ${JSON.stringify(asked)}`);
  assert.ok(searches.includes('apfel'), JSON.stringify(asked));
  for (const search of searches) {
    const mine = asked.filter((a) => a.endsWith(' ' + search));
    const counts = mine.filter((a) => a.startsWith('count'));
    assert.ok(counts.length <= 1, `one count for "${search}": ${JSON.stringify(asked)}`);
    if (counts.length === 1) {
      assert.ok(mine.indexOf('first ' + search) < mine.indexOf('count ' + search), JSON.stringify(asked));
      assert.ok(mine.indexOf('list ' + search) < mine.indexOf('count ' + search), JSON.stringify(asked));
    }
  }
  assert.equal(asked.filter((a) => a === 'count apfel').length, 1, JSON.stringify(asked));
  const shown = await page.evaluate(() => window.__counts);
  assert.ok(!shown.includes('5.000 Notizen'), JSON.stringify(shown));
  assert.deepEqual(errors, []);
});
