// Note HTML between the store and the editor in Chromium against the dev
// host: the shared table of tests/fixtures/note_html.json through the real
// store and the real editor, typed white space across a reload, and the
// page's sanitiser in the real browser.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { start, waitUntil } from './harness.mjs';
import { openNote as openNoteEditor } from './ui-helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(await readFile(join(here, '../../tests/fixtures/note_html.json'), 'utf8'));

const editorSel = '.editor-pane .ProseMirror';

async function startApp(t) {
  const ctx = await start(t);
  await ctx.page.goto(ctx.host.url);
  await ctx.page.waitForSelector('.app');
  return ctx;
}

// The editor's HTML, or null while no editor is drawn.
const editorHtml = (page) => page.evaluate((sel) => document.querySelector(sel)?.editor?.getHTML() ?? null, editorSel);

// Opens a note through the deep link; waits until the editor holds its
// content (it differs from what the editor showed before).
async function openNote(page, id) {
  const before = await editorHtml(page);
  await openNoteEditor(page, id);
  await waitUntil(async () => {
    const html = await editorHtml(page);
    return html !== null && html !== before && html !== '<p></p>';
  }, 'the content of the note in the editor');
}

// Puts the cursor at the end of the note, once the editor has the focus.
async function cursorToEnd(page) {
  await page.evaluate((sel) => document.querySelector(sel).editor.commands.focus('end'), editorSel);
  await waitUntil(
    () =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const { selection, doc } = el.editor.state;
        return document.activeElement === el && selection.empty && selection.to >= doc.content.size - 2;
      }, editorSel),
    'the cursor at the end of the note',
  );
}

// Types a letter at the end of the note and takes it back, then sends the
// save at once; what is stored is the editor's writing of the note.
async function editAndSave(page) {
  await cursorToEnd(page);
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  await page.evaluate(() => window.__pelvarixFlush());
}

const stored = async (host, id) => (await host.ipc('get_note', { id })).content;

test('stored notes come back unchanged after opening and saving in the editor', async (t) => {
  const { host, page, errors } = await startApp(t);
  const saves = [];
  page.on('request', (req) => {
    if (req.url().includes('/__ipc/update_note')) saves.push(JSON.parse(req.postData() ?? '{}').id);
  });
  assert.ok(table.roundTrip.length > 10);
  for (const c of table.roundTrip) {
    const note = await host.ipc('create_note', { note: { title: c.name, content: c.html } });
    assert.equal(note.content, c.stored, `the store keeps: ${c.name}`);
    await openNote(page, note.id);
    const count = saves.length;
    await editAndSave(page);
    assert.ok(saves.length > count && saves.at(-1) === note.id, `a save of ${c.name}`);
    assert.equal(await stored(host, note.id), c.stored, `after the editor: ${c.name}`);
  }
  // The attachments that the samples name do not exist: their images and
  // audio fail to load, and nothing else does. An att: address without an
  // attachment id stays as it is, and this browser has no such scheme.
  const missing = /status of 404|Loading media from +'att:a1'|net::ERR_UNKNOWN_URL_SCHEME/;
  assert.deepEqual(
    errors.filter((e) => !missing.test(e)),
    [],
  );
});

test('typed runs of blanks and leading blanks survive saving, reloading and saving again', async (t) => {
  const { host, page, errors } = await startApp(t);
  const note = await host.ipc('create_note', { note: { title: 'Leer', content: '<p>Start</p>' } });
  await openNote(page, note.id);
  await cursorToEnd(page);
  await page.keyboard.type('   drei  zwei', { delay: 20 });
  await page.keyboard.press('Enter');
  await page.keyboard.type('  eingerückt', { delay: 20 });
  await page.evaluate(() => window.__pelvarixFlush());
  const typed = '<p>Start   drei  zwei</p><p>  eingerückt</p>';
  assert.equal(await stored(host, note.id), typed);

  // A new start opens the note that was open before, into an empty editor.
  await page.reload();
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  await waitUntil(async () => ((await editorHtml(page)) ?? '<p></p>') !== '<p></p>', 'the note after the reload');
  const text = await page.evaluate((sel) => document.querySelector(sel).editor.getText(), editorSel);
  assert.equal(text, 'Start   drei  zwei\n\n  eingerückt');
  await editAndSave(page);
  assert.equal(await stored(host, note.id), typed);
  assert.deepEqual(errors, []);
});

// The page's sanitiser, compiled from its source, in a blank page of the browser.
async function sanitizerPage(context) {
  const source = await readFile(join(here, '../src/note/sanitize.ts'), 'utf8');
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  const page = await context.newPage();
  await page.setContent('<!doctype html><html><head><title>s</title></head><body></body></html>');
  await page.addScriptTag({ type: 'module', content: js + '\nwindow.sanitizeNoteHtml = sanitizeNoteHtml;' });
  await page.waitForFunction(() => typeof window.sanitizeNoteHtml === 'function');
  return (html) => page.evaluate((h) => window.sanitizeNoteHtml(h), html);
}

const HOSTILE = [
  '<img src=x onerror=alert(1)//',
  '<svg><p><style><img src=x onerror=alert(1)></style></p></svg>',
  '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>',
  '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>',
  '<noscript><p title="</noscript><img src=x onerror=alert(1)>">',
  '<a href="/1">a<a href="/2">b<a href="/3">c</a></a></a>',
  '<table><a href="javascript:x">t</a><tr><td>c</td></tr></table><table><caption>c</caption><tr><td>x</td></tr></table>',
  '<select><option>o<svg><a href="javascript:x">s</a></svg></select>',
  '<template><script>alert(1)</script><b>t</b></template>',
  '<textarea></textarea><img src=x onerror=alert(1)></textarea>',
  '<!--><img src=x onerror=alert(1)>-->',
  '<p>a<div>b<p>c</div>d<b><i>x</b>y</i><u><s>z',
  '<pre>\n\n\nx</pre><pre><pre>\ny</pre></pre>',
];

test('the page sanitiser in Chromium: the store\'s results, stable, and no clobbering', async (t) => {
  const { context } = await start(t);
  const sanitize = await sanitizerPage(context);

  // Chromium drops a form whose inputs are named like DOM properties when
  // a sanitiser trusts the element's properties; this one keeps its content.
  assert.equal(
    await sanitize('<form><input name="nodeName"><input name="attributes"><p>Inhalt bleibt</p></form>'),
    '<input><input><p>Inhalt bleibt</p>',
  );
  for (const name of ['firstChild', 'nextSibling', 'childNodes', 'localName', 'getAttributeNames', 'parentNode', 'removeChild']) {
    assert.equal(await sanitize(`<form><input name="${name}"><b>${name}</b></form>`), `<input><b>${name}</b>`);
  }

  assert.ok(table.sanitize.length > 20);
  for (const c of [...table.sanitize, ...table.roundTrip]) {
    const out = await sanitize(c.html);
    assert.equal(out, c.stored, c.name);
    assert.equal(await sanitize(out), out, `stable: ${c.name}`);
  }

  for (const html of HOSTILE) {
    const out = await sanitize(html);
    assert.equal(await sanitize(out), out, `stable: ${html}`);
    assert.doesNotMatch(out, /<(script|style|svg|math|form|noscript|template|iframe)|\son\w+=|javascript:/i, html);
  }
});
