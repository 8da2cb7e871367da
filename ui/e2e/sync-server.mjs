// A real pelvarix-server on 127.0.0.1 with a port of its own choosing and a
// fresh database, for the tests that sign in.
import { spawn } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { cleanup, DEVHOST, removeFolder } from './harness.mjs';

export const SERVER = process.env.PELVARIX_SERVER ?? resolve(DEVHOST, '../../../server/pelvarix-server');

// options.args: further command-line options (e.g. --static DIR).
export async function startServer(t, options = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'pelvarix-e2e-server-'));
  const proc = spawn(
    SERVER,
    ['--listen', '127.0.0.1:0', '--db', join(dir, 'server.db'), '--quiet', '--threads', '2', '--auth-attempts', '1000', ...(options.args ?? [])],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  const exited = new Promise((r) => proc.once('exit', r));
  const stop = async () => {
    proc.kill('SIGTERM');
    await exited;
    await removeFolder(dir);
  };
  cleanup(t, stop);
  const port = await new Promise((resolvePort, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the server printed no port: ' + text)), 20_000);
    proc.stderr.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolvePort(Number(text.slice(0, nl).trim().split(' ').pop()));
      }
    });
    proc.once('exit', () => reject(new Error('the server ended: ' + text)));
  });
  return { base: `http://127.0.0.1:${port}`, stop };
}

// A port on 127.0.0.1 where nothing listens.
export async function closedPort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}
