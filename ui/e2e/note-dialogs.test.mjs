// The note dialogs, the sketch and the voice memo in Chromium against the
// dev host: each main flow, and a failing save that keeps its dialog open.
// The voice memo records from Chromium's fake microphone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { start, waitUntil } from './harness.mjs';
import { openNote, waitToast } from './ui-helpers.mjs';

const editorSel = '.editor-pane .ProseMirror';
const FAKE_MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

async function startWithNotes(t, notes, options = {}) {
  const ctx = await start(t, options);
  const made = [];
  for (const n of notes) made.push(await ctx.host.ipc('create_note', { note: n }));
  await ctx.page.goto(ctx.host.url);
  await ctx.page.waitForSelector('.app');
  return { ...ctx, notes: made };
}

const dialog = (page) => page.getByRole('dialog');
const inDialog = (page, name) => dialog(page).getByRole('button', { name, exact: true });

// Every call of the command answers the failure text, until undone.
async function failCommand(page, command, text) {
  const pattern = `**/__ipc/${command}`;
  await page.route(pattern, (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(text) }),
  );
  return () => page.unroute(pattern);
}

async function fromMenu(page, label) {
  await page.getByRole('button', { name: 'Weitere Aktionen' }).click();
  await page.locator('.menu .menu-item', { hasText: label }).first().click();
}

test('reminder: a quick time is stored; a failed save keeps the dialog with the error', async (t) => {
  const { host, page, notes } = await startWithNotes(t, [{ title: 'Termin', content: '<p>x</p>' }]);
  await openNote(page, notes[0]);
  const undo = await failCommand(page, 'update_note', 'Nicht gefunden: Notiz weg');
  await page.getByRole('button', { name: 'Erinnerung', exact: true }).click();
  await inDialog(page, 'Morgen früh (9:00)').click();
  await dialog(page).getByRole('alert').waitFor();
  assert.equal(await dialog(page).getByRole('alert').textContent(), 'Nicht gefunden: Notiz weg');
  await undo();
  await inDialog(page, 'Morgen früh (9:00)').click();
  await dialog(page).waitFor({ state: 'detached' });
  const want = await page.evaluate(() => {
    const d = new Date();
    d.setHours(0, 0, 0, 0);
    d.setDate(d.getDate() + 1);
    d.setHours(9, 0, 0, 0);
    return d.getTime();
  });
  assert.equal((await host.ipc('get_note', { id: notes[0].id })).reminderAt, want);
  // The button shows the set reminder; "Entfernen" takes it away again.
  await page.getByRole('button', { name: 'Erinnerung', exact: true }).click();
  await inDialog(page, 'Entfernen').click();
  await dialog(page).waitFor({ state: 'detached' });
  await waitUntil(async () => (await host.ipc('get_note', { id: notes[0].id })).reminderAt === null, 'the reminder removed');
});

test('reminder: Enter in the date field saves the typed time', async (t) => {
  const { host, page, notes } = await startWithNotes(t, [{ title: 'Termin', content: '<p>x</p>' }]);
  await openNote(page, notes[0]);
  await page.getByRole('button', { name: 'Erinnerung', exact: true }).click();
  const field = dialog(page).getByLabel('Datum und Uhrzeit');
  await field.fill('2031-05-06T07:08');
  await field.press('Enter');
  await dialog(page).waitFor({ state: 'detached' });
  const want = await page.evaluate(() => new Date(2031, 4, 6, 7, 8).getTime());
  await waitUntil(async () => (await host.ipc('get_note', { id: notes[0].id })).reminderAt === want, 'the typed reminder stored');
});

test('dialogs take the focus, keep Tab inside and give the focus back on closing', async (t) => {
  const { page, notes } = await startWithNotes(t, [{ title: 'Termin', content: '<p>x</p>' }]);
  await openNote(page, notes[0]);
  const focusIn = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      const box = document.querySelector('[role="dialog"]');
      return { inside: !!box && !!a && box.contains(a), label: a?.getAttribute('aria-label') ?? a?.tagName ?? '' };
    });
  for (const [opener, title] of [
    ['Erinnerung', 'Erinnerung'],
    ['Teilen', 'Notiz teilen'],
    ['Einstellungen', 'Einstellungen'],
  ]) {
    const button = page.getByRole('button', { name: opener, exact: true });
    await button.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: title }).waitFor();
    await waitUntil(async () => (await focusIn()).inside, `${title}: the focus inside the dialog`);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(key);
        assert.ok((await focusIn()).inside, `${title}: ${key} ${i + 1} stays inside`);
      }
    }
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal((await focusIn()).label, opener, `${title}: the focus back on its button`);
  }
});

test('the share dialog draws its separator as a thin line in the page colours', async (t) => {
  const { page, notes } = await startWithNotes(t, [{ title: 'Termin', content: '<p>x</p>' }]);
  await openNote(page, notes[0]);
  await page.getByRole('button', { name: 'Teilen', exact: true }).click();
  await dialog(page).getByRole('button', { name: 'Inhalt kopieren' }).waitFor();
  const got = await dialog(page)
    .locator('hr')
    .evaluate((hr) => {
      const s = getComputedStyle(hr);
      const probe = document.createElement('div');
      probe.style.background = 'var(--line-2)';
      document.body.append(probe);
      const line = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return {
        height: hr.getBoundingClientRect().height,
        borders: [s.borderTopStyle, s.borderBottomStyle, s.borderLeftStyle, s.borderRightStyle],
        colour: s.backgroundColor === line,
      };
    });
  assert.deepEqual(got, { height: 1, borders: ['none', 'none', 'none', 'none'], colour: true });
});

test('version history: restoring brings back the older text; a failed restore stays open', async (t) => {
  const { host, page, notes } = await startWithNotes(t, [{ title: 'Entwurf', content: '<p>Erste Fassung</p>' }]);
  const id = notes[0].id;
  assert.equal(await host.ipc('snapshot_note', { id }), true);
  await host.ipc('update_note', { id, patch: { content: '<p>Zweite Fassung</p>' } });
  await openNote(page, notes[0]);
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === 'Zweite Fassung', 'the newer text');

  await fromMenu(page, 'Versionsverlauf');
  const options = dialog(page).getByRole('option');
  await options.first().waitFor();
  // The version whose preview is the first text.
  const count = await options.count();
  let found = false;
  for (let i = 0; i < count && !found; i++) {
    await options.nth(i).click();
    found = await waitUntil(async () => (await dialog(page).locator('.version-preview').textContent()) === 'Erste Fassung', 'preview', 1000).catch(() => false);
  }
  assert.ok(found, 'a version with the first text');
  const undo = await failCommand(page, 'restore_version', 'Nicht gefunden: Version x');
  await inDialog(page, 'Diese Version wiederherstellen').click();
  await dialog(page).getByRole('alert').waitFor();
  await undo();
  await inDialog(page, 'Diese Version wiederherstellen').click();
  await dialog(page).waitFor({ state: 'detached' });
  await waitToast(page, 'Version wiederhergestellt');
  await waitUntil(async () => (await page.locator(editorSel).textContent()) === 'Erste Fassung', 'the restored text in the editor');
  assert.equal((await host.ipc('get_note', { id })).content, '<p>Erste Fassung</p>');
  // The restored text is no user change: nothing is saved over it.
  await page.waitForTimeout(900);
  assert.equal((await host.ipc('get_note', { id })).content, '<p>Erste Fassung</p>');
});

test('note information, signed-out sharing and the task due date', async (t) => {
  const { host, page, notes } = await startWithNotes(t, [
    {
      title: 'Liste',
      content: '<ul data-type="taskList"><li data-type="taskItem" data-checked="false"><p>Geschenke kaufen</p></li></ul>',
    },
  ]);
  const id = notes[0].id;
  await openNote(page, notes[0]);

  await fromMenu(page, 'Notizinfo');
  const rows = await dialog(page)
    .locator('.info-row')
    .evaluateAll((els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
  assert.deepEqual(Object.fromEntries(rows.filter(([k]) => ['Wörter', 'Anhänge', 'Erinnerung', 'Geteilt'].includes(k))), {
    Wörter: '2',
    Anhänge: 'keine',
    Erinnerung: 'keine',
    Geteilt: 'nein',
  });
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Teilen', exact: true }).click();
  await dialog(page).getByText('Zum Teilen per Link brauchst du ein Konto.', { exact: false }).waitFor();
  await inDialog(page, 'Schließen').click();

  await page.locator(`${editorSel} li p`, { hasText: 'Geschenke kaufen' }).click();
  await page.getByRole('button', { name: 'Fälligkeit setzen' }).click();
  await dialog(page).locator('input[type="date"]').fill('2026-12-24');
  await dialog(page).locator('input[type="time"]').fill('09:30');
  await inDialog(page, 'Übernehmen').click();
  await dialog(page).waitFor({ state: 'detached' });
  await page.evaluate(() => window.__pelvarixFlush());
  await waitUntil(async () => (await host.ipc('get_note', { id })).content.includes('data-due="2026-12-24T09:30"'), 'the stored due');
});

test('the sketch inserts a PNG whose pixels show the stroke; a failed upload keeps the drawing', async (t) => {
  const { host, page, notes } = await startWithNotes(t, [{ title: 'Skizze', content: '<p>Plan</p>' }]);
  await openNote(page, notes[0]);
  await page.locator(editorSel).click();
  await page.getByRole('button', { name: 'Skizze oder Handschrift' }).click();
  const canvas = dialog(page).locator('canvas');
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.5, { steps: 25 });
  await page.mouse.up();

  const undo = await failCommand(page, 'add_attachment', 'Anhang konnte nicht gespeichert werden');
  await inDialog(page, 'In die Notiz einfügen').click();
  await dialog(page).getByRole('alert').waitFor();
  assert.equal(await inDialog(page, 'Rückgängig').isEnabled(), true, 'the stroke is still there');
  await undo();
  await inDialog(page, 'In die Notiz einfügen').click();
  await dialog(page).waitFor({ state: 'detached' });

  const img = page.locator(`${editorSel} img[data-attachment-id]`);
  await img.waitFor();
  const atts = await host.ipc('list_attachments', { noteId: notes[0].id });
  assert.equal(atts.length, 1);
  assert.equal(atts[0].mime, 'image/png');
  assert.match(atts[0].name, /^Skizze \d{2}\.\d{2}\.\d{4}, \d{2}-\d{2}-\d{2}\.png$/);
  const pixels = await img.evaluate(async (el) => {
    const image = new Image();
    image.src = el.src;
    await image.decode();
    const c = document.createElement('canvas');
    c.width = image.naturalWidth;
    c.height = image.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(image, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    return { w: c.width, h: c.height, mid: at(800, 500), left: at(340, 500), above: at(800, 400), corner: at(5, 5) };
  });
  assert.deepEqual([pixels.w, pixels.h], [1600, 1000]);
  // The pen's first colour #141a26 along the stroke, white elsewhere, nothing transparent.
  for (const p of [pixels.mid, pixels.left]) assert.ok(p[0] < 60 && p[1] < 60 && p[2] < 80 && p[3] === 255, String(p));
  assert.deepEqual(pixels.above, [255, 255, 255, 255]);
  assert.deepEqual(pixels.corner, [255, 255, 255, 255]);
  await page.evaluate(() => window.__pelvarixFlush());
  await waitUntil(async () => (await host.ipc('get_note', { id: notes[0].id })).content.includes(`src="att:${atts[0].id}"`), 'the stored image');
});

test('the voice memo records from the fake microphone and inserts a playable audio element', async (t) => {
  const { host, page, notes, errors } = await startWithNotes(t, [{ title: 'Memo', content: '<p>Hören</p>' }], {
    extraArgs: FAKE_MEDIA,
  });
  await openNote(page, notes[0]);
  await page.locator(editorSel).click();
  await page.getByRole('button', { name: 'Sprachnotiz aufnehmen' }).click();
  await inDialog(page, 'Aufnahme starten').click();
  await inDialog(page, 'Aufnahme beenden').waitFor();
  await page.waitForTimeout(1600);
  assert.match(await dialog(page).locator('.voice-time').textContent(), /^00:0[1-3]$/);
  await inDialog(page, 'Aufnahme beenden').click();
  await dialog(page).locator('audio').waitFor();
  assert.equal(await dialog(page).getByRole('alert').count(), 0);
  await inDialog(page, 'In die Notiz einfügen').click();
  await dialog(page).waitFor({ state: 'detached' });

  const audio = page.locator(`${editorSel} audio[data-attachment-id]`);
  await audio.waitFor();
  const atts = await host.ipc('list_attachments', { noteId: notes[0].id });
  assert.equal(atts.length, 1);
  assert.equal(atts[0].mime, 'audio/webm');
  assert.match(atts[0].name, /^Sprachnotiz .*\.webm$/);
  assert.ok(atts[0].size > 1000, `recorded ${atts[0].size} bytes`);
  const played = await audio.evaluate(
    (el) =>
      new Promise((resolve) => {
        const done = (v) => resolve({ v, state: el.readyState, error: el.error && el.error.code });
        if (el.readyState >= 2) return done('ready');
        el.addEventListener('canplay', () => done('canplay'));
        el.addEventListener('error', () => done('error'));
        el.load();
        setTimeout(() => done('timeout'), 8000);
      }),
  );
  assert.ok(played.state >= 2 && !played.error, JSON.stringify(played));
  assert.deepEqual(errors, []);
});

test('the voice memo dialog says so when the microphone is refused', async (t) => {
  const { page, notes } = await startWithNotes(t, [{ title: 'Stumm', content: '<p>x</p>' }]);
  await openNote(page, notes[0]);
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('nein', 'NotAllowedError'));
  });
  await page.getByRole('button', { name: 'Sprachnotiz aufnehmen' }).click();
  await inDialog(page, 'Aufnahme starten').click();
  await dialog(page).getByRole('alert').waitFor();
  assert.equal(
    await dialog(page).getByRole('alert').textContent(),
    'Kein Zugriff auf das Mikrofon. Bitte die Berechtigung erlauben und erneut versuchen.',
  );
  assert.equal(await inDialog(page, 'In die Notiz einfügen').isDisabled(), true);
});

test('the sketch asks before a drawing is thrown away; an empty one closes at once', async (t) => {
  const { host, page, notes, errors } = await startWithNotes(t, [{ title: 'Skizze', content: '<p>Plan</p>' }]);
  await openNote(page, notes[0]);
  await page.locator(editorSel).click();
  const sketch = page.getByRole('dialog', { name: 'Skizze und Handschrift' });
  const openSketch = async () => {
    await page.getByRole('button', { name: 'Skizze oder Handschrift' }).click();
    await sketch.waitFor();
  };
  await openSketch();
  await page.keyboard.press('Escape');
  await sketch.waitFor({ state: 'detached' });

  await openSketch();
  const box = await sketch.locator('canvas').boundingBox();
  await page.mouse.move(box.x + 50, box.y + 50);
  await page.mouse.down();
  await page.mouse.move(box.x + 200, box.y + 120, { steps: 10 });
  await page.mouse.up();
  const ask = page.getByRole('dialog', { name: 'Zeichnung verwerfen?' });
  const closers = [
    () => page.keyboard.press('Escape'),
    () => page.mouse.click(5, 5),
    () => sketch.getByRole('button', { name: 'Abbrechen', exact: true }).click(),
  ];
  for (const close of closers) {
    await close();
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Weiter zeichnen' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await sketch.getByRole('button', { name: 'Rückgängig' }).isEnabled(), true, 'the drawing is still there');
  }
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Verwerfen' }).click();
  await sketch.waitFor({ state: 'detached' });
  assert.deepEqual(await host.ipc('list_attachments', { noteId: notes[0].id }), []);
  assert.deepEqual(errors, []);
});

test('the voice memo starts one recording at a time and leaves the microphone off after closing', async (t) => {
  const { page, notes, errors } = await startWithNotes(t, [{ title: 'Memo', content: '<p>Hören</p>' }], {
    extraArgs: FAKE_MEDIA,
  });
  await openNote(page, notes[0]);
  // The microphone answers slowly; every stream it gave is kept for the check.
  await page.evaluate(() => {
    const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    window.__streams = [];
    navigator.mediaDevices.getUserMedia = async (c) => {
      await new Promise((r) => setTimeout(r, 600));
      const s = await ask(c);
      window.__streams.push(s);
      return s;
    };
  });
  const live = () => page.evaluate(() => window.__streams.flatMap((s) => s.getTracks()).filter((tr) => tr.readyState === 'live').length);
  const memo = page.getByRole('dialog', { name: 'Sprachnotiz aufnehmen' });
  const ask = page.getByRole('dialog', { name: 'Aufnahme verwerfen?' });

  await page.getByRole('button', { name: 'Sprachnotiz aufnehmen' }).click();
  await inDialog(page, 'Aufnahme starten').dblclick();
  await inDialog(page, 'Aufnahme beenden').waitFor();
  await page.waitForTimeout(800);
  assert.equal(await page.evaluate(() => window.__streams.length), 1, 'one microphone request');
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Zurück zur Aufnahme' }).click();
  assert.equal(await inDialog(page, 'Aufnahme beenden').isVisible(), true, 'still recording');
  await page.keyboard.press('Escape');
  await ask.getByRole('button', { name: 'Verwerfen' }).click();
  await memo.waitFor({ state: 'detached' });
  await waitUntil(async () => (await live()) === 0, 'the microphone off');

  // Closed while the microphone is still being asked for: nothing was made,
  // it closes at once, and the late microphone is stopped.
  await page.getByRole('button', { name: 'Sprachnotiz aufnehmen' }).click();
  await inDialog(page, 'Aufnahme starten').click();
  await page.keyboard.press('Escape');
  await memo.waitFor({ state: 'detached' });
  await waitUntil(async () => (await page.evaluate(() => window.__streams.length)) === 2, 'the late microphone');
  await page.waitForTimeout(200);
  assert.equal(await live(), 0);
  assert.deepEqual(errors, []);
});
