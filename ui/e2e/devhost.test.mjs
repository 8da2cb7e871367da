// The dev host's HTTP server itself, spoken to over plain sockets (no
// browser): which files it serves, how it decodes command paths, how it
// refuses oversized requests and how many connections it serves at once.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startHost } from './harness.mjs';

// Sends the request text on a new connection and reads until the host
// closes it (or `waitMs` passes): { status, body, closed }.
function raw(host, text, { waitMs = 10_000, body } = {}) {
  const { port } = new URL(host.base);
  return new Promise((resolve) => {
    const sock = net.connect(Number(port), '127.0.0.1');
    const chunks = [];
    let closed = false;
    const done = () => {
      const all = Buffer.concat(chunks).toString('utf8');
      const end = all.indexOf('\r\n\r\n');
      const head = end < 0 ? all : all.slice(0, end);
      resolve({ status: Number(head.split(' ')[1] ?? 0), body: end < 0 ? '' : all.slice(end + 4), closed });
    };
    const timer = setTimeout(() => {
      sock.destroy();
      done();
    }, waitMs);
    sock.on('connect', () => {
      sock.write(text);
      if (body) sock.write(body);
    });
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => {
      closed = true;
      clearTimeout(timer);
      done();
    });
  });
}

function request(host, method, path, { headers = {}, length } = {}) {
  const { host: authority } = new URL(host.base);
  const lines = [`${method} ${path} HTTP/1.1`, `Host: ${authority}`, `x-devhost-secret: ${host.secret}`, 'Connection: close'];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  if (length !== undefined) lines.push(`Content-Length: ${length}`);
  return lines.join('\r\n') + '\r\n\r\n';
}

async function ipcRaw(host, command, bodyText) {
  const body = Buffer.from(bodyText);
  const text = request(host, 'POST', '/__ipc/' + command, {
    headers: { 'Content-Type': 'application/json' },
    length: body.length,
  });
  return raw(host, text, { body, waitMs: 60_000 });
}

async function peakMemoryMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

test('only files below the page folder are served, links out of it included', async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-dist-'));
  const dist = join(dir, 'dist');
  const outside = join(dir, 'draussen');
  await mkdir(join(dist, 'assets'), { recursive: true });
  await mkdir(outside);
  await writeFile(join(dist, 'index.html'), '<html><head></head><body>Seite</body></html>');
  await writeFile(join(dist, 'assets', 'app.js'), 'console.log("app")');
  await writeFile(join(outside, 'geheim.txt'), 'GEHEIM');
  await symlink(join(outside, 'geheim.txt'), join(dist, 'link.txt'));
  await symlink(outside, join(dist, 'ordner'));
  await symlink(join(dist, 'assets', 'app.js'), join(dist, 'innen.js'));
  const host = await startHost({ dist });
  t.after(async () => {
    await host.stop();
    await rm(dir, { recursive: true, force: true });
  });

  const ok = await raw(host, request(host, 'GET', '/assets/app.js'));
  assert.equal(ok.status, 200);
  assert.equal(ok.body, 'console.log("app")');
  // A link that stays inside is served.
  assert.equal((await raw(host, request(host, 'GET', '/innen.js'))).body, 'console.log("app")');

  const refused = [
    '//etc/passwd',
    '///etc/passwd',
    '/%2Fetc%2Fpasswd',
    '/assets//../../draussen/geheim.txt',
    '/../draussen/geheim.txt',
    '/assets/..%2F..%2Fdraussen%2Fgeheim.txt',
    '/./assets/app.js',
    '/link.txt',
    '/ordner/geheim.txt',
    '/assets%5C..%5Cindex.html',
  ];
  for (const path of refused) {
    const res = await raw(host, request(host, 'GET', path));
    assert.equal(res.status, 404, path);
    assert.ok(!res.body.includes('root:') && !res.body.includes('GEHEIM'), path);
  }
  // Page routes fall back to the page itself.
  const page = await raw(host, request(host, 'GET', '/notiz/123'));
  assert.equal(page.status, 200);
  assert.match(page.body, /Seite/);
});

test('attachments come with the program\'s policy and no cross-origin access', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  const note = await host.ipc('create_note', { note: { title: 'Anhang', content: '' } });
  const added = await fetch(host.base + '/__ipc/add_attachment', {
    method: 'POST',
    headers: {
      'x-devhost-secret': host.secret,
      'content-type': 'application/octet-stream',
      'x-note-id': encodeURIComponent(note.id),
      'x-name': encodeURIComponent('seite.html'),
      'x-mime': encodeURIComponent('text/html'),
    },
    body: '<script>parent.bad = 1</script>',
  });
  assert.equal(added.status, 200, await added.clone().text());
  const { id } = await added.json();
  const res = await fetch(`${host.base}/att/${id}`, { headers: { 'x-devhost-secret': host.secret } });
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '<script>parent.bad = 1</script>');
  assert.equal(res.headers.get('content-type'), 'text/html');
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(res.headers.get('content-security-policy'), "default-src 'none'; sandbox");
  assert.equal(res.headers.get('access-control-allow-origin'), null);
});

// The shared table that the window's tests run through its own decoding:
// every path names the same command here, or is refused as there.
test('command paths are decoded as the window decodes them', async (t) => {
  const table = JSON.parse(await readFile(new URL('../../tests/fixtures/ipc_paths.json', import.meta.url), 'utf8'));
  assert.ok(table.paths.length > 0);
  const host = await startHost();
  t.after(() => host.stop());
  for (const { path, command } of table.paths) {
    const body = Buffer.from('{}');
    const text = request(host, 'POST', path, { headers: { 'Content-Type': 'application/json' }, length: body.length });
    const res = await raw(host, text, { body });
    if (command === null) {
      assert.equal(res.status, 404, path);
      assert.equal(JSON.parse(res.body), 'Diese Aktion kennt das Programm nicht.', path);
    } else {
      assert.equal(res.status, 400, path);
      assert.equal(JSON.parse(res.body), 'Diese Aktion kennt das Programm nicht.', path);
    }
  }
});

test('a header over 8 KB is answered with 431', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  const res = await raw(host, request(host, 'GET', '/', { headers: { 'X-Polster': 'x'.repeat(9000) } }));
  assert.equal(res.status, 431);
  assert.equal(JSON.parse(res.body), 'Die Kopfzeilen der Anfrage sind zu groß (höchstens 8 KiB)');
  assert.ok(res.closed);
  // A header of normal size on the next connection is served.
  assert.equal((await raw(host, request(host, 'GET', '/__devhost/log'))).status, 200);
});

test('a body over the command\'s limit is refused before it is read', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  // Only the header is sent: the answer must not wait for the 100 MB.
  for (const [command, limit] of [
    ['counts', 1],
    ['get_note', 1],
    ['create_note', 128],
    ['add_attachment', 512],
  ]) {
    const res = await raw(host, request(host, 'POST', '/__ipc/' + command, { length: 600_000_000 }), { waitMs: 5_000 });
    assert.equal(res.status, 413, command);
    assert.equal(JSON.parse(res.body), `Die Anfrage an ${command} ist zu groß (höchstens ${limit} MiB)`);
    assert.ok(res.closed, command);
  }
  // Without a declared length the body is cut off at the limit.
  const chunk = 'x'.repeat(1 << 20);
  const chunked =
    request(host, 'POST', '/__ipc/get_note', { headers: { 'Transfer-Encoding': 'chunked' } }) +
    `${(chunk.length).toString(16)}\r\n${chunk}\r\n`.repeat(2);
  const cut = await raw(host, chunked, { waitMs: 5_000 });
  assert.equal(cut.status, 413);
  // A stranger is turned away before the body, too.
  const stranger = request(host, 'POST', '/__ipc/add_attachment', { length: 100_000_000 }).replace(
    `x-devhost-secret: ${host.secret}\r\n`,
    '',
  );
  assert.equal((await raw(host, stranger, { waitMs: 5_000 })).status, 403);

  // Note content above the small limit still passes.
  const content = '<p>' + 'y'.repeat(3_000_000) + '</p>';
  const note = await host.ipc('create_note', { note: { title: 'Groß', content } });
  assert.equal(note.content.length, content.length);
});

test('nested and oversized JSON arguments are refused without harm to the host', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  const deep = await ipcRaw(host, 'create_note', '['.repeat(2_000_000));
  assert.equal(deep.status, 400);
  assert.equal(JSON.parse(deep.body), 'JSON ist zu tief verschachtelt (mehr als 128 Ebenen)');

  // 100 MB of values for a command that takes a handful of them.
  const many = await ipcRaw(host, 'create_note', '{"note":{"tagIds":[' + '0,'.repeat(50_000_000) + '0]}}');
  assert.equal(many.status, 400);
  assert.equal(JSON.parse(many.body), 'JSON enthält zu viele Werte (mehr als 100000)');
  assert.ok((await peakMemoryMiB(host.pid)) < 1024, 'peak memory stays near the size of the body');

  const plugin = await ipcRaw(host, 'plugin:dialog|open', '{"options":' + '['.repeat(1000) + ']'.repeat(1000) + '}');
  assert.equal(plugin.status, 400);
  assert.equal(JSON.parse(plugin.body), 'JSON ist zu tief verschachtelt (mehr als 128 Ebenen)');

  const counts = await host.ipc('counts');
  assert.equal(counts.all, 1);
});

test('connections beyond the limit wait until one is free', async (t) => {
  const host = await startHost();
  const { port } = new URL(host.base);
  const idle = [];
  t.after(async () => {
    for (const s of idle) s.destroy();
    await host.stop();
  });
  for (let i = 0; i < 32; i++) {
    const s = net.connect(Number(port), '127.0.0.1');
    s.on('error', () => {});
    await new Promise((r) => s.once('connect', r));
    idle.push(s);
  }
  const waiting = raw(host, request(host, 'GET', '/__devhost/log'), { waitMs: 15_000 });
  const early = await Promise.race([waiting, new Promise((r) => setTimeout(() => r(null), 800))]);
  assert.equal(early, null, 'the 33rd connection is not served while 32 are open');
  idle.pop().destroy();
  const res = await waiting;
  assert.equal(res.status, 200);
});
