// The live channel in Chromium against a WebSocket server of the test: the
// account answers come from the test, so the channel's own behaviour is seen
// from the server's side: sync on "hello" and "changed", the own presence and
// its echo, the chip, reconnecting after a drop, a fresh socket after an
// account switch and none after logout.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { WebSocketServer } from 'ws';
import { start, waitUntil } from './harness.mjs';

async function liveServer(t) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  const conns = [];
  wss.on('connection', (ws, req) => {
    const c = { ws, url: req.url, got: [], at: Date.now(), closed: false };
    ws.on('message', (m) => c.got.push(String(m)));
    ws.on('close', () => (c.closed = true));
    conns.push(c);
  });
  t.after(() => new Promise((r) => wss.close(r)));
  return { url: `ws://127.0.0.1:${wss.address().port}/api/live?token=`, conns };
}

test('the page keeps one live channel per account, syncs on its messages and shows the presence', async (t) => {
  const live = await liveServer(t);
  const { host, page, errors } = await start(t);
  const note = await host.ipc('create_note', { note: { title: 'Gemeinsam', content: '<p>x</p>' } });
  const account = { loggedIn: true, email: 'anna@example.org' };
  let syncs = 0;
  const answer = (route, value) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
  await page.route('**/__ipc/account_status', (route) =>
    answer(route, { ...account, server: 'http://sync.test', lastSyncAt: null, pending: 0 }),
  );
  await page.route('**/__ipc/sync_now', (route) => {
    syncs++;
    return answer(route, { pushed: 0, pulled: 0, uploaded: 0, downloaded: 0 });
  });
  await page.route('**/__ipc/server_request', (route) => answer(route, []));
  await page.route('**/__ipc/live_url', (route) => answer(route, account.loggedIn ? live.url + account.email.split('@')[0] : null));
  await page.goto(host.url);
  await page.waitForSelector('.app');

  // The first sync opens the channel; "hello" and "changed" each sync again.
  await waitUntil(() => live.conns.length === 1, 'the first connection');
  const first = live.conns[0];
  assert.equal(first.url, '/api/live?token=anna');
  await waitUntil(() => syncs >= 1, 'the start sync');
  const before = syncs;
  first.ws.send(JSON.stringify({ type: 'hello' }));
  await waitUntil(() => syncs === before + 1, 'a sync on hello');
  first.ws.send('kein json');
  first.ws.send(JSON.stringify({ type: 'changed' }));
  await waitUntil(() => syncs === before + 2, 'a sync on changed');
  // The syncs reuse the open socket.
  assert.equal(live.conns.length, 1);

  // Opening a note announces it; another user's presence shows as the chip.
  await page.evaluate((id) => {
    location.hash = 'note=' + id;
  }, note.id);
  await page.waitForSelector(`.editor-content[data-note-id="${note.id}"]`);
  const editing = JSON.stringify({ type: 'presence', noteId: note.id, state: 'editing' });
  await waitUntil(() => first.got.includes(editing), 'the own presence');
  const sentBefore = first.got.length;
  first.ws.send(JSON.stringify({ type: 'presence', noteId: note.id, email: 'ben@example.org', state: 'editing' }));
  const chip = page.locator('.editor-header .presence-chip');
  await chip.waitFor();
  assert.equal(await chip.innerText(), 'ben');
  assert.equal(await chip.getAttribute('title'), 'ben@example.org bearbeitet gerade');
  // The echo: the own presence once more.
  await waitUntil(() => first.got.length === sentBefore + 1 && first.got.at(-1) === editing, 'the echo');
  first.ws.send(JSON.stringify({ type: 'presence', noteId: note.id, email: 'ben@example.org', state: 'idle' }));
  await chip.waitFor({ state: 'detached' });

  // A dropped connection comes back after about 2 s and announces the note again.
  const dropped = Date.now();
  first.ws.terminate();
  await waitUntil(() => live.conns.length === 2, 'the reconnection', 10_000);
  const second = live.conns[1];
  const gap = second.at - dropped;
  assert.ok(gap >= 1500 && gap < 5000, `reconnected after ${gap} ms`);
  await waitUntil(() => second.got.includes(editing), 'the note announced on the new socket');

  // Another account: the old socket closes and a fresh one opens.
  account.email = 'ben@example.org';
  await page.locator('.sync-btn').click();
  await waitUntil(() => live.conns.length === 3 && second.closed, 'a fresh socket for the other account', 10_000);
  assert.equal(live.conns[2].url, '/api/live?token=ben');

  // Logout: the socket closes and nothing connects again.
  account.loggedIn = false;
  account.email = null;
  await page.locator('.sync-btn').click();
  await waitUntil(() => live.conns[2].closed, 'the socket closed on logout', 10_000);
  await page.waitForTimeout(4000);
  assert.equal(live.conns.length, 3);
  assert.deepEqual(errors.filter((e) => !/WebSocket/.test(e)), []);
});
